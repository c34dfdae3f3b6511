#include "platform/sim/ManualClock.h"

#include <atomic>
#include <vector>

#include "platform/SerialQueue.h"

namespace vistrelo::platform {

struct ManualClock::Timer final : DelayedTask {
    Timer(std::shared_ptr<SerialQueue> q, Task t) : queue(std::move(q)), task(std::move(t)) {}
    void cancel() override { cancelled = true; }
    std::shared_ptr<SerialQueue> queue;
    Task task;
    std::atomic<bool> cancelled{false};
};

double ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

double ManualClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return now_ + wallOffset_;
}

std::shared_ptr<DelayedTask> ManualClock::runAfter(double seconds,
                                                   std::shared_ptr<SerialQueue> queue, Task task) {
    auto timer = std::make_shared<Timer>(std::move(queue), std::move(task));
    std::lock_guard lock(mutex_);
    timers_.emplace(now_ + (seconds > 0 ? seconds : 0), timer);
    return timer;
}

void ManualClock::advance(double seconds) {
    std::unique_lock lock(mutex_);
    const double target = now_ + (seconds > 0 ? seconds : 0);
    while (!timers_.empty() && timers_.begin()->first <= target) {
        const auto first = timers_.begin();
        if (first->first > now_) now_ = first->first;
        auto timer = std::move(first->second);
        timers_.erase(first);
        if (timer->cancelled) continue;
        lock.unlock();  // the queue may run the task at once and arm a new timer
        timer->queue->async([timer] {
            if (!timer->cancelled) timer->task();
        });
        lock.lock();
    }
    now_ = target;
}

std::size_t ManualClock::pendingTimers() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [due, timer] : timers_) {
        if (!timer->cancelled) ++count;
    }
    return count;
}

double ManualClock::nextTimerIn() const {
    std::lock_guard lock(mutex_);
    for (const auto& [due, timer] : timers_) {
        if (!timer->cancelled) return due - now_;
    }
    return -1.0;
}

}  // namespace vistrelo::platform
