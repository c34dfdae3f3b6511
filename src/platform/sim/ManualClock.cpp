/*
 * Keeps a simulated time that advance moves forward, and drives timers and sleeping threads by it.
 * runAfter files a task under its due time; advance takes due timers out one by one, posts them to
 * their queues and wakes the threads blocked in sleepFor to check the time again. _mutex guards
 * the time, the timers and the sleeper count.
 */
#include "platform/sim/ManualClock.h"

#include <atomic>

#include "platform/SerialQueue.h"

namespace vistrelo::platform {

struct ManualClock::Timer final : DelayedTask {
    Timer(std::shared_ptr<SerialQueue> q, Task t) : queue(std::move(q)), task(std::move(t)) {}
    void cancel() override { cancelled = true; }
    const std::shared_ptr<SerialQueue> queue;
    const Task task;
    std::atomic<bool> cancelled{false};
};

double ManualClock::now() const {
    MutexLock lock(_mutex);
    return _now;
}

double ManualClock::wallNow() const {
    MutexLock lock(_mutex);
    return _now + _wallOffset;
}

std::shared_ptr<DelayedTask> ManualClock::runAfter(double seconds,
                                                   std::shared_ptr<SerialQueue> queue, Task task) {
    auto timer = std::make_shared<Timer>(std::move(queue), std::move(task));
    MutexLock lock(_mutex);
    // A delay of zero or less is due now, but still waits for the next advance.
    _timers.emplace(_now + (seconds > 0 ? seconds : 0), timer);
    return timer;
}

void ManualClock::sleepFor(double seconds) {
    MutexLock lock(_mutex);
    const double until = _now + (seconds > 0 ? seconds : 0);
    ++_sleepers;
    while (_now < until) _moved.wait(_mutex);
    --_sleepers;
}

void ManualClock::advance(double seconds) {
    MutexLock lock(_mutex);
    const double target = _now + (seconds > 0 ? seconds : 0);
    while (!_timers.empty() && _timers.begin()->first <= target) {
        const auto first = _timers.begin();
        // Time stops at each due moment: with timers due at 1 and 3, advance(5) from 0 goes
        // through 1 and 3 before 5.
        if (first->first > _now) _now = first->first;
        auto timer = std::move(first->second);
        _timers.erase(first);
        if (timer->cancelled) continue;
        lock.unlock();  // the queue may run the task at once and arm a new timer
        _moved.notifyAll();
        timer->queue->async([timer] {
            // Tested again because cancel may come between posting and running.
            if (!timer->cancelled) timer->task();
        });
        lock.lock();
    }
    _now = target;
    lock.unlock();
    _moved.notifyAll();
}

std::size_t ManualClock::pendingTimers() const {
    MutexLock lock(_mutex);
    std::size_t count = 0;
    for (const auto& [due, timer] : _timers) {
        if (!timer->cancelled) ++count;
    }
    return count;
}

double ManualClock::nextTimerIn() const {
    MutexLock lock(_mutex);
    for (const auto& [due, timer] : _timers) {
        // The first live timer is the nearest, as _timers is ordered by due time; cancelled ones
        // stay in it until advance reaches them.
        if (!timer->cancelled) return due - _now;
    }
    return -1.0;
}

std::size_t ManualClock::sleepingThreads() const {
    MutexLock lock(_mutex);
    return _sleepers;
}

}  // namespace vistrelo::platform
