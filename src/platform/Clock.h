#pragma once

#include <functional>
#include <memory>

namespace vistrelo::platform {

class SerialQueue;

// A task waiting on a clock. cancel() before it runs drops it; after, it does nothing. Dropping
// the handle does not cancel: the clock keeps the task until it has run or been cancelled.
class DelayedTask {
  public:
    virtual ~DelayedTask() = default;
    virtual void cancel() = 0;
};

// The one source of time for everything that reads the time or waits. The program runs on
// systemClock(), which the composition root hands to every object that needs time; tests
// substitute a ManualClock (platform/sim) and advance it instead of sleeping.
//
// Threading: every member may be called from any thread. Timer tasks run on the queue they
// were given, never on the caller's thread; tasks due at the same time run in the order they
// were armed.
class Clock {
  public:
    using Task = std::function<void()>;
    virtual ~Clock() = default;

    // Seconds on the monotonic clock (the capture clock); does not start at zero.
    virtual double now() const = 0;
    // Seconds since the Unix epoch, for stamps a peer reads as wall time (RTCP's NTP time).
    // Moves with now(), so the two can be compared over an interval.
    virtual double wallNow() const = 0;
    // Posts `task` to `queue` once `seconds` (<= 0: at once) have passed on this clock.
    virtual std::shared_ptr<DelayedTask> runAfter(double seconds,
                                                  std::shared_ptr<SerialQueue> queue,
                                                  Task task) = 0;
    // Blocks the calling thread until `seconds` have passed on this clock. Only for code that
    // owns a thread of its own and polls (the AAC encode thread); everything else arms a timer.
    virtual void sleepFor(double seconds) = 0;

    // Posts `task` to `queue` every `interval` seconds (> 0), the first time one interval from
    // now, until the returned handle is cancelled. Ticks keep their phase (the n-th is due n
    // intervals after the start), but a tick that runs late never bursts to catch up: the ticks
    // missed meanwhile are skipped, and the next is the first one due after the late one ran.
    std::shared_ptr<DelayedTask> runEvery(double interval, std::shared_ptr<SerialQueue> queue,
                                          Task task);
};

// CLOCK_MONOTONIC in seconds. Code that is given a clock reads the clock instead.
double monotonicSeconds();
// The real clock: CLOCK_MONOTONIC, CLOCK_REALTIME and one process-wide timer thread.
std::shared_ptr<Clock> systemClock();

}  // namespace vistrelo::platform
