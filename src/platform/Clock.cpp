#include "platform/Clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/SerialQueue.h"

namespace vistrelo::platform {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

class Entry final : public DelayedTask, public std::enable_shared_from_this<Entry> {
  public:
    Entry(std::shared_ptr<SerialQueue> queue, Clock::Task task)
        : queue_(std::move(queue)), task_(std::move(task)) {}
    void cancel() override { cancelled_ = true; }
    void fire() {
        if (cancelled_) return;
        queue_->async([self = shared_from_this()] {
            if (!self->cancelled_) self->task_();
        });
    }

  private:
    std::shared_ptr<SerialQueue> queue_;
    Clock::Task task_;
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

class SystemClock final : public Clock {
  public:
    double now() const override { return monotonicSeconds(); }
    double wallNow() const override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    std::shared_ptr<DelayedTask> runAfter(double seconds, std::shared_ptr<SerialQueue> queue,
                                          Task task) override {
        auto entry = std::make_shared<Entry>(std::move(queue), std::move(task));
        const auto when = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds > 0 ? seconds : 0));
        timerThread().add(when, entry);
        return entry;
    }
};

// A repeating timer: each tick schedules the next one on the same clock, from the time the
// tick ran, so a late tick delays the following ones instead of bursting.
class Repeater final : public DelayedTask, public std::enable_shared_from_this<Repeater> {
  public:
    Repeater(Clock& clock, double interval, std::shared_ptr<SerialQueue> queue, Clock::Task task)
        : clock_(clock), interval_(interval), queue_(std::move(queue)), task_(std::move(task)) {}

    void arm() {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        next_ = clock_.runAfter(interval_, queue_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->tick();
        });
    }
    void cancel() override {
        std::shared_ptr<DelayedTask> next;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            next = std::move(next_);
        }
        if (next) next->cancel();
    }

  private:
    void tick() {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
        }
        task_();
        arm();
    }

    Clock& clock_;  // outlives the timer: clocks are held by shared_ptr by their users
    const double interval_;
    const std::shared_ptr<SerialQueue> queue_;
    const Clock::Task task_;
    std::mutex mutex_;
    bool cancelled_ = false;             // guarded by mutex_
    std::shared_ptr<DelayedTask> next_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<DelayedTask> Clock::runEvery(double interval, std::shared_ptr<SerialQueue> queue,
                                             Task task) {
    // The repeater keeps itself alive through the handle only: the pending tick holds it weakly.
    auto repeater = std::make_shared<Repeater>(*this, interval, std::move(queue), std::move(task));
    repeater->arm();
    return repeater;
}

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::shared_ptr<Clock> systemClock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace vistrelo::platform
