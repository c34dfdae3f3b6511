#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include "platform/Clock.h"
#include "platform/Mutex.h"

namespace vistrelo::platform {

// A clock that moves only when told to. advance() walks time forward to each timer that falls
// due on the way, in due order (ties in the order they were armed), and posts its task to its
// queue; it does not wait for the task to run: a test that needs the effect drains the queue,
// for example with queue->sync. A timer that a task arms while advance() is still walking fires
// in the same advance when it falls due before the target. Threads blocked in sleepFor() wake
// once the clock has passed their deadline.
// Monotonic time starts at 1000 s and wall time at 1,700,000,000 s, so that code which wrongly
// assumes either starts at zero is caught.
//
// Threading: every member may be called from any thread.
class ManualClock final : public Clock {
  public:
    double now() const override;
    double wallNow() const override;
    std::shared_ptr<DelayedTask> runAfter(double seconds, std::shared_ptr<SerialQueue> queue,
                                          Task task) override;
    void sleepFor(double seconds) override;

    // Moves both times forward by `seconds` (>= 0), firing the timers due on the way.
    void advance(double seconds);
    // Timers armed and not yet fired or cancelled.
    std::size_t pendingTimers() const;
    // Seconds until the next armed timer, or a negative value when none is armed.
    double nextTimerIn() const;
    // Threads blocked in sleepFor() right now.
    std::size_t sleepingThreads() const;

  private:
    struct Timer;
    mutable Mutex _mutex;
    ConditionVariable _moved;  // notified whenever _now moves
    double _now GUARDED_BY(_mutex) = 1000.0;
    const double _wallOffset = 1'700'000'000.0 - 1000.0;  // wall = _now + _wallOffset
    std::size_t _sleepers GUARDED_BY(_mutex) = 0;
    std::multimap<double, std::shared_ptr<Timer>> _timers GUARDED_BY(_mutex);
};

}  // namespace vistrelo::platform
