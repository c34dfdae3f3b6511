#pragma once

// The device's battery as the device status code sees it.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/SerialQueue.h"

namespace vistrelo::platform {

// Battery state codes, numbered as the link sends them.
enum class BatteryState : int64_t {
    Unknown = 0,
    Unplugged = 1,
    Charging = 2,
    Full = 3,
};

// Battery monitoring with change notifications.
// Threading: batteryState and batteryLevel may be called from any thread; the observers are
// registered on the main thread and called on the queue given with them.
class BatteryMonitor {
  public:
    using Observer = std::function<void()>;

    virtual ~BatteryMonitor() = default;
    // While off, the state reads Unknown and the level -1.0, and no change is reported.
    virtual void setBatteryMonitoringEnabled(bool enabled) = 0;
    virtual BatteryState batteryState() = 0;
    // 0.0 to 1.0, or -1.0 when unknown.
    virtual float batteryLevel() = 0;
    // Called whenever the level changes.
    virtual void observeBatteryLevelDidChange(std::shared_ptr<SerialQueue> queue,
                                              Observer observer) = 0;
    // Called whenever the state changes.
    virtual void observeBatteryStateDidChange(std::shared_ptr<SerialQueue> queue,
                                              Observer observer) = 0;
};

}  // namespace vistrelo::platform
