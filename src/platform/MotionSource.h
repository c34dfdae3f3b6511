#pragma once

// The accelerometer as the screen's orientation tracking sees it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace vistrelo::platform {

// Acceleration along the device axes in units of standard gravity: x towards the right edge,
// y towards the top edge of the screen held in portrait, z out of the screen. An axis that
// points straight up reads -1, so a device upright in portrait reads y = -1.
struct Acceleration {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct AccelerometerData {
    Acceleration acceleration;
};

// A motion manager: delivers accelerometer samples to a queue at a set interval.
// Threading: configured and started on the main thread; the handler runs on the queue given
// to startAccelerometerUpdates, one sample at a time.
class MotionManager {
  public:
    // A sample, or an error text (then the sample is meaningless). Updates go on after an error.
    using AccelerometerHandler =
        std::function<void(const AccelerometerData& data, const std::optional<std::string>& error)>;

    virtual ~MotionManager() = default;
    virtual void setAccelerometerUpdateInterval(double seconds) = 0;
    virtual void setGyroUpdateInterval(double seconds) = 0;  // kept; no source starts a gyro
    virtual void startAccelerometerUpdates(std::shared_ptr<SerialQueue> queue,
                                           AccelerometerHandler handler) = 0;
    // Stops the updates; no handler call starts after this returns. Main thread.
    virtual void stopAccelerometerUpdates() = 0;
};

// Makes a new motion manager (the sensor backend chosen at start-up). Main thread.
using MotionManagerFactory = std::function<std::unique_ptr<MotionManager>()>;

}  // namespace vistrelo::platform

namespace vistrelo::platform {

// A motion manager that reads one sample per update interval with `read` (on the delivery
// queue) and hands it to the handler there. `read` returns the sample, or none with `error`
// set (handed on as the error), or none with `error` empty (the interval passes quietly). The
// interval defaults to 0.2 s and is measured on `clock`. The building block of the sysfs and
// fixed-gravity sources.
using AccelerometerReader = std::function<std::optional<AccelerometerData>(std::string& error)>;
std::unique_ptr<MotionManager> makePollingMotionManager(AccelerometerReader read,
                                                        std::shared_ptr<Clock> clock);

}  // namespace vistrelo::platform
