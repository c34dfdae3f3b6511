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
    std::lock_guard lock(_mutex);
    return _now;
}

double ManualClock::wallNow() const {
    std::lock_guard lock(_mutex);
    return _now + _wallOffset;
}

std::shared_ptr<DelayedTask> ManualClock::runAfter(double seconds,
                                                   std::shared_ptr<SerialQueue> queue, Task task) {
    auto timer = std::make_shared<Timer>(std::move(queue), std::move(task));
    std::lock_guard lock(_mutex);
    _timers.emplace(_now + (seconds > 0 ? seconds : 0), timer);
    return timer;
}

void ManualClock::sleepFor(double seconds) {
    std::unique_lock lock(_mutex);
    const double until = _now + (seconds > 0 ? seconds : 0);
    ++_sleepers;
    _moved.wait(lock, [&] { return _now >= until; });
    --_sleepers;
}

void ManualClock::advance(double seconds) {
    std::unique_lock lock(_mutex);
    const double target = _now + (seconds > 0 ? seconds : 0);
    while (!_timers.empty() && _timers.begin()->first <= target) {
        const auto first = _timers.begin();
        if (first->first > _now) _now = first->first;
        auto timer = std::move(first->second);
        _timers.erase(first);
        if (timer->cancelled) continue;
        lock.unlock();  // the queue may run the task at once and arm a new timer
        _moved.notify_all();
        timer->queue->async([timer] {
            if (!timer->cancelled) timer->task();
        });
        lock.lock();
    }
    _now = target;
    lock.unlock();
    _moved.notify_all();
}

std::size_t ManualClock::pendingTimers() const {
    std::lock_guard lock(_mutex);
    std::size_t count = 0;
    for (const auto& [due, timer] : _timers) {
        if (!timer->cancelled) ++count;
    }
    return count;
}

double ManualClock::nextTimerIn() const {
    std::lock_guard lock(_mutex);
    for (const auto& [due, timer] : _timers) {
        if (!timer->cancelled) return due - _now;
    }
    return -1.0;
}

std::size_t ManualClock::sleepingThreads() const {
    std::lock_guard lock(_mutex);
    return _sleepers;
}

}  // namespace vistrelo::platform
