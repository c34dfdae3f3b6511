/*
 * Turns a plain read function into a stream of samples. The manager forwards its calls to a shared
 * state object, whose ticks read one sample, hand it to the handler and only then schedule the
 * next tick, so reads never pile up. The period is thus the interval plus the time the read and
 * the handler take, and the first sample comes one interval after start.
 */
#include "platform/MotionSource.h"

#include <mutex>

namespace vistrelo::platform {
namespace {

// Threading: start/stop and the interval setters on the main thread; ticks run on the delivery
// queue. A generation number, bumped by every start and stop, retires the ticks of an earlier
// run. Fields guarded by mutex_.
class PollingState : public std::enable_shared_from_this<PollingState> {
  public:
    PollingState(AccelerometerReader read, std::shared_ptr<Clock> clock)
        : read_(std::move(read)), clock_(std::move(clock)) {}

    void setInterval(double seconds) {
        std::lock_guard lock(mutex_);
        // Zero and negative values leave the old interval. A tick already scheduled keeps its
        // delay; the new value counts from the next one.
        if (seconds > 0.0) interval_ = seconds;
    }

    void start(std::shared_ptr<SerialQueue> queue, MotionManager::AccelerometerHandler handler) {
        std::lock_guard lock(mutex_);
        retireLocked();
        queue_ = std::move(queue);
        handler_ = std::move(handler);
        scheduleLocked(generation_);
    }

    void stop() {
        std::lock_guard lock(mutex_);
        retireLocked();
        handler_ = nullptr;
        queue_.reset();
    }

  private:
    void retireLocked() {
        ++generation_;
        if (pending_) pending_->cancel();
        pending_.reset();
    }

    void scheduleLocked(uint64_t generation) {
        if (!queue_) return;
        // A weak reference, so a scheduled tick doesn't keep the state alive once its manager is
        // gone.
        std::weak_ptr<PollingState> weak = weak_from_this();
        pending_ = clock_->runAfter(interval_, queue_, [weak, generation] {
            if (auto self = weak.lock()) self->tick(generation);
        });
    }

    void tick(uint64_t generation) {
        // The handler is copied and called without the lock: it may call start or stop, which take
        // the same non-recursive mutex.
        MotionManager::AccelerometerHandler handler;
        {
            std::lock_guard lock(mutex_);
            // Cancelling may come too late for a tick already on its way. After start (generation
            // 1) and stop (generation 2), tick(1) ends here.
            if (generation != generation_) return;
            handler = handler_;
        }
        std::string error;
        const auto sample = read_(error);
        if (handler) {
            if (sample) {
                handler(*sample, std::nullopt);
            } else if (!error.empty()) {
                handler(AccelerometerData{}, error);
            }
        }
        std::lock_guard lock(mutex_);
        // Checked again because a stop or restart may have come while the lock was free;
        // scheduling regardless would revive a stopped run or overwrite the new run's pending_.
        if (generation == generation_) scheduleLocked(generation);
    }

    const AccelerometerReader read_;
    const std::shared_ptr<Clock> clock_;
    std::mutex mutex_;
    double interval_ = 0.2;
    uint64_t generation_ = 0;
    std::shared_ptr<SerialQueue> queue_;
    MotionManager::AccelerometerHandler handler_;
    std::shared_ptr<DelayedTask> pending_;
};

class PollingMotionManager final : public MotionManager {
  public:
    PollingMotionManager(AccelerometerReader read, std::shared_ptr<Clock> clock)
        : state_(std::make_shared<PollingState>(std::move(read), std::move(clock))) {}
    ~PollingMotionManager() override { state_->stop(); }

    void setAccelerometerUpdateInterval(double seconds) override { state_->setInterval(seconds); }
    void setGyroUpdateInterval(double) override {}
    void startAccelerometerUpdates(std::shared_ptr<SerialQueue> queue,
                                   AccelerometerHandler handler) override {
        state_->start(std::move(queue), std::move(handler));
    }
    void stopAccelerometerUpdates() override { state_->stop(); }

  private:
    std::shared_ptr<PollingState> state_;
};

}  // namespace

std::unique_ptr<MotionManager> makePollingMotionManager(AccelerometerReader read,
                                                        std::shared_ptr<Clock> clock) {
    return std::make_unique<PollingMotionManager>(std::move(read), std::move(clock));
}

}  // namespace vistrelo::platform
