#include "platform/Scheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vistrelo::platform {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

class Entry final : public DelayedTask {
  public:
    Entry(std::shared_ptr<SerialQueue> queue, std::function<void()> task)
        : queue_(std::move(queue)), task_(std::move(task)) {}
    void cancel() override { cancelled_ = true; }
    void fire() {
        if (cancelled_) return;
        queue_->async([self = this->shared(), task = task_] {
            if (!self->cancelled_) task();
        });
    }
    std::shared_ptr<Entry> shared() { return self_.lock(); }
    std::weak_ptr<Entry> self_;

  private:
    std::shared_ptr<SerialQueue> queue_;
    std::function<void()> task_;
    std::atomic<bool> cancelled_{false};
};

// The process-wide timer thread. Lives until exit.
class TimerThread {
  public:
    TimerThread() {
        std::thread([this] { loop(); }).detach();
    }
    void add(SteadyTime when, std::shared_ptr<Entry> entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.emplace(when, std::move(entry));
        }
        wake_.notify_one();
    }

  private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (entries_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto first = entries_.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                wake_.wait_until(lock, first->first);
                continue;
            }
            auto entry = std::move(first->second);
            entries_.erase(first);
            lock.unlock();
            entry->fire();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<SteadyTime, std::shared_ptr<Entry>> entries_;  // guarded by mutex_
};

TimerThread& timerThread() {
    static auto* thread = new TimerThread();  // never destroyed: the thread is detached
    return *thread;
}

}  // namespace

std::shared_ptr<DelayedTask> runAfter(double seconds, std::shared_ptr<SerialQueue> queue,
                                      std::function<void()> task) {
    auto entry = std::make_shared<Entry>(std::move(queue), std::move(task));
    entry->self_ = entry;
    const auto when = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    timerThread().add(when, entry);
    return entry;
}

}  // namespace vistrelo::platform
