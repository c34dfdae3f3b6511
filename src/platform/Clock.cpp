#include "platform/Clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <thread>

#include "platform/Mutex.h"
#include "platform/SerialQueue.h"

namespace vistrelo::platform {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

double secondsOf(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One armed timer of the system clock. Threading: cancel() from any thread; fire() on the
// timer thread; the task on its queue.
class Entry final : public DelayedTask, public std::enable_shared_from_this<Entry> {
  public:
    Entry(std::shared_ptr<SerialQueue> queue, Clock::Task task)
        : _queue(std::move(queue)), _task(std::move(task)) {}
    void cancel() override { _cancelled = true; }
    void fire() {
        if (_cancelled) return;
        _queue->async([self = shared_from_this()] {
            if (!self->_cancelled) self->_task();
        });
    }

  private:
    const std::shared_ptr<SerialQueue> _queue;
    const Clock::Task _task;
    std::atomic<bool> _cancelled{false};
};

// The process-wide timer thread: waits for the earliest entry and posts it to its queue.
// Entries due at the same time fire in the order they were added (multimap keeps insertion
// order among equal keys). Lives until exit.
class TimerThread {
  public:
    TimerThread() {
        std::thread([this] { loop(); }).detach();
    }
    void add(SteadyTime when, std::shared_ptr<Entry> entry) {
        {
            MutexLock lock(_mutex);
            _entries.emplace(when, std::move(entry));
        }
        _wake.notifyOne();
    }

  private:
    void loop() {
        MutexLock lock(_mutex);
        for (;;) {
            if (_entries.empty()) {
                _wake.wait(_mutex);
                continue;
            }
            const auto first = _entries.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                _wake.waitUntil(_mutex, first->first);
                continue;
            }
            auto entry = std::move(first->second);
            _entries.erase(first);
            lock.unlock();
            entry->fire();
            lock.lock();
        }
    }

    Mutex _mutex;
    ConditionVariable _wake;
    std::multimap<SteadyTime, std::shared_ptr<Entry>> _entries GUARDED_BY(_mutex);
};

TimerThread& timerThread() {
    static auto* thread = new TimerThread();  // never destroyed: the thread is detached
    return *thread;
}

class SystemClock final : public Clock {
  public:
    double now() const override { return monotonicSeconds(); }
    double wallNow() const override { return secondsOf(CLOCK_REALTIME); }
    std::shared_ptr<DelayedTask> runAfter(double seconds, std::shared_ptr<SerialQueue> queue,
                                          Task task) override {
        auto entry = std::make_shared<Entry>(std::move(queue), std::move(task));
        const auto when = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds > 0 ? seconds : 0));
        timerThread().add(when, entry);
        return entry;
    }
    void sleepFor(double seconds) override {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
};

// A repeating timer: each tick arms the next one on the same clock, at the first multiple of
// the interval (counted from the start) that lies after the time the tick ran.
//
// Threading: cancel() from any thread; tick() on the timer's queue. The armed timer holds the
// repeater (so it runs until cancelled, like a one-shot timer); the repeater holds the armed
// timer only weakly, so nothing is kept alive in a cycle when a clock goes away.
class Repeater final : public DelayedTask, public std::enable_shared_from_this<Repeater> {
  public:
    Repeater(Clock& clock, double interval, std::shared_ptr<SerialQueue> queue, Clock::Task task)
        : _clock(clock),
          _interval(interval),
          _start(clock.now()),
          _queue(std::move(queue)),
          _task(std::move(task)) {}

    void cancel() override {
        std::weak_ptr<DelayedTask> next;
        {
            MutexLock lock(_mutex);
            _cancelled = true;
            next = std::move(_next);
        }
        if (auto armed = next.lock()) armed->cancel();
    }

    // Arms the first tick. Called once, right after construction.
    void start() {
        MutexLock lock(_mutex);
        armLocked(_clock.now());
    }

  private:
    void tick() {
        {
            MutexLock lock(_mutex);
            if (_cancelled) return;
        }
        _task();
        MutexLock lock(_mutex);
        if (!_cancelled) armLocked(_clock.now());
    }

    void armLocked(double now) REQUIRES(_mutex) {
        auto n = static_cast<uint64_t>(std::floor((now - _start) / _interval)) + 1;
        if (n <= _ticksArmed) n = _ticksArmed + 1;
        while (_start + static_cast<double>(n) * _interval <= now) ++n;
        _ticksArmed = n;
        const double due = _start + static_cast<double>(n) * _interval;
        _next = _clock.runAfter(due - now, _queue, [self = shared_from_this()] { self->tick(); });
    }

    Clock& _clock;  // outlives the timer: the clock holds the armed timer, which holds this
    const double _interval;
    const double _start;
    const std::shared_ptr<SerialQueue> _queue;
    const Clock::Task _task;
    Mutex _mutex;
    bool _cancelled GUARDED_BY(_mutex) = false;
    uint64_t _ticksArmed GUARDED_BY(_mutex) = 0;
    std::weak_ptr<DelayedTask> _next GUARDED_BY(_mutex);
};

}  // namespace

std::shared_ptr<DelayedTask> Clock::runEvery(double interval, std::shared_ptr<SerialQueue> queue,
                                             Task task) {
    auto repeater = std::make_shared<Repeater>(*this, interval, std::move(queue), std::move(task));
    repeater->start();
    return repeater;
}

double monotonicSeconds() {
    return secondsOf(CLOCK_MONOTONIC);
}

std::shared_ptr<Clock> systemClock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace vistrelo::platform
