#pragma once

// Embedded device-status sources: fixed gravity for a chosen orientation, a battery that
// reports what it is told (unknown by default) and a fixed hardware identifier.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Battery.h"
#include "platform/DeviceModel.h"
#include "platform/MotionSource.h"

namespace vistrelo::platform::sim {

// The gravity reading of a device held in orientation `code` (1 portrait, 2 upside down,
// 3 home button on the right, 4 home button on the left); any other code reads flat (z -1).
Acceleration gravityForOrientation(int64_t code);

// The gravity that fixed-gravity motion managers report. Thread safety: any thread.
class FixedGravity {
  public:
    static constexpr int64_t kDefaultOrientation = 3;  // the camera's natural landscape
    FixedGravity() : acceleration_(gravityForOrientation(kDefaultOrientation)) {}

    void setOrientation(int64_t code) { setAcceleration(gravityForOrientation(code)); }
    void setAcceleration(const Acceleration& acceleration) {
        std::lock_guard lock(mutex_);
        acceleration_ = acceleration;
    }
    Acceleration acceleration() const {
        std::lock_guard lock(mutex_);
        return acceleration_;
    }

  private:
    mutable std::mutex mutex_;
    Acceleration acceleration_;  // guarded by mutex_
};

// Motion managers that report `gravity` every update interval of `clock`.
MotionManagerFactory makeFixedGravityMotionManagerFactory(std::shared_ptr<FixedGravity> gravity,
                                                          std::shared_ptr<Clock> clock);

// A battery that reports what set() tells it; unknown (state 0, level -1.0) until then.
// Thread safety: any thread; observers run on the queue given with them, after each set()
// that changes their value while monitoring is on.
class SimBattery final : public BatteryMonitor {
  public:
    void setBatteryMonitoringEnabled(bool enabled) override;
    BatteryState batteryState() override;
    float batteryLevel() override;
    void observeBatteryLevelDidChange(std::shared_ptr<SerialQueue> queue,
                                      Observer observer) override;
    void observeBatteryStateDidChange(std::shared_ptr<SerialQueue> queue,
                                      Observer observer) override;

    void set(BatteryState state, float level);

  private:
    struct Registration {
        std::shared_ptr<SerialQueue> queue;
        Observer observer;
    };
    std::mutex mutex_;
    bool enabled_ = false;                        // guarded by mutex_
    BatteryState state_ = BatteryState::Unknown;  // guarded by mutex_
    float level_ = -1.0f;                         // guarded by mutex_
    std::vector<Registration> levelObservers_;    // guarded by mutex_
    std::vector<Registration> stateObservers_;    // guarded by mutex_
};

// A fixed hardware identifier ("x86_64" by default, which the model table names "Simulator").
class FixedHardwareModel final : public HardwareModel {
  public:
    explicit FixedHardwareModel(std::string identifier = "x86_64")
        : identifier_(std::move(identifier)) {}
    std::string machineIdentifier() override { return identifier_; }

  private:
    const std::string identifier_;
};

}  // namespace vistrelo::platform::sim
