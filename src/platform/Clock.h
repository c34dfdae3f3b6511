#pragma once

#include <functional>
#include <memory>

namespace vistrelo::platform {

class SerialQueue;

// A task waiting on a clock. cancel() before it runs drops it; after, it does nothing.
class DelayedTask {
  public:
    virtual ~DelayedTask() = default;
    virtual void cancel() = 0;
};

// The one source of time for everything that reads the time or waits. The program runs on
// systemClock(); tests substitute a ManualClock (platform/sim) and advance it instead of
// sleeping.
//
// Threading: every member may be called from any thread. Timer tasks run on the queue they
// were given, never on the caller's thread.
class Clock {
  public:
    using Task = std::function<void()>;
    virtual ~Clock() = default;

    // Seconds on the monotonic clock (the capture clock); does not start at zero.
    virtual double now() const = 0;
    // Seconds since the Unix epoch, for stamps a peer reads as wall time (RTCP's NTP time).
    virtual double wallNow() const = 0;
    // Posts `task` to `queue` once `seconds` (<= 0: at once) have passed on this clock.
    virtual std::shared_ptr<DelayedTask> runAfter(double seconds,
                                                  std::shared_ptr<SerialQueue> queue,
                                                  Task task) = 0;
    // Posts `task` to `queue` every `interval` seconds (> 0), the first time one interval from
    // now, until the returned handle is cancelled. A late tick never bursts to catch up.
    std::shared_ptr<DelayedTask> runEvery(double interval, std::shared_ptr<SerialQueue> queue,
                                          Task task);
};

// CLOCK_MONOTONIC in seconds.
double monotonicSeconds();
// The real clock: CLOCK_MONOTONIC, CLOCK_REALTIME and one process-wide timer thread.
std::shared_ptr<Clock> systemClock();

}  // namespace vistrelo::platform
