/*
 * Supplies simulated gravity and battery readings. The gravity factory builds polling motion
 * managers that all read one shared FixedGravity, so a change of orientation reaches them at their
 * next poll. The battery stores whatever set() gives it, but shows it and notifies observers only
 * while monitoring is enabled.
 */
#include "platform/sim/SimDeviceStatus.h"

namespace vistrelo::platform::sim {

Acceleration gravityForOrientation(int64_t code) {
    switch (code) {
        case 1:
            return {0.0, -1.0, 0.0};
        case 2:
            return {0.0, 1.0, 0.0};
        case 3:
            return {-1.0, 0.0, 0.0};
        case 4:
            return {1.0, 0.0, 0.0};
        default:
            return {0.0, 0.0, -1.0};
    }
}

MotionManagerFactory makeFixedGravityMotionManagerFactory(std::shared_ptr<FixedGravity> gravity,
                                                          std::shared_ptr<Clock> clock) {
    // The captured shared_ptrs keep gravity and clock alive as long as the factory exists. The
    // reader always returns a value, so it leaves the error string alone.
    return [gravity, clock]() {
        return makePollingMotionManager(
            [gravity](std::string&) -> std::optional<AccelerometerData> {
                return AccelerometerData{gravity->acceleration()};
            },
            clock);
    };
}

void SimBattery::setBatteryMonitoringEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
}

BatteryState SimBattery::batteryState() {
    std::lock_guard lock(mutex_);
    return enabled_ ? state_ : BatteryState::Unknown;
}

float SimBattery::batteryLevel() {
    std::lock_guard lock(mutex_);
    return enabled_ ? level_ : -1.0f;
}

void SimBattery::observeBatteryLevelDidChange(std::shared_ptr<SerialQueue> queue,
                                              Observer observer) {
    std::lock_guard lock(mutex_);
    levelObservers_.push_back({std::move(queue), std::move(observer)});
}

void SimBattery::observeBatteryStateDidChange(std::shared_ptr<SerialQueue> queue,
                                              Observer observer) {
    std::lock_guard lock(mutex_);
    stateObservers_.push_back({std::move(queue), std::move(observer)});
}

void SimBattery::set(BatteryState state, float level) {
    std::vector<Registration> notify;
    {
        std::lock_guard lock(mutex_);
        const bool stateChanged = state != state_;
        const bool levelChanged = level != level_;
        state_ = state;
        level_ = level;
        // The values are already stored, so enabling monitoring later shows them, but a change
        // made while it is off is not announced afterwards.
        if (!enabled_) return;
        if (levelChanged)
            notify.insert(notify.end(), levelObservers_.begin(), levelObservers_.end());
        if (stateChanged)
            notify.insert(notify.end(), stateObservers_.begin(), stateObservers_.end());
    }
    // Posted from copies after the lock is released, so an observer can call batteryLevel() or
    // set() without deadlocking on mutex_.
    for (const auto& r : notify) r.queue->async(r.observer);
}

}  // namespace vistrelo::platform::sim
