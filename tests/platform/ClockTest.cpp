#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "platform/sim/ManualClock.h"
#include "support/Eventually.h"

namespace vistrelo::platform {
namespace {

using testsupport::eventually;

// What the timers did, in the order they ran, and on which queue.
struct Record {
    std::mutex mutex;
    std::vector<int> order;
    bool allOnQueue = true;
    void note(int id, const SerialQueue& queue) {
        std::lock_guard lock(mutex);
        order.push_back(id);
        if (!queue.isCurrent()) allOnQueue = false;
    }
    std::vector<int> taken() {
        std::lock_guard lock(mutex);
        return order;
    }
};

// Holds a queue busy until released, so that ticks pile up behind it.
class QueueBlocker {
  public:
    explicit QueueBlocker(SerialQueue& queue) {
        queue.async([future = _release.get_future().share()] { future.wait(); });
    }
    ~QueueBlocker() { release(); }
    void release() {
        if (!_released) _release.set_value();
        _released = true;
    }

  private:
    std::promise<void> _release;
    bool _released = false;
};

class ManualClockTest : public ::testing::Test {
  protected:
    void advanceAndDrain(double seconds) {
        clock->advance(seconds);
        queue->sync([] {});
    }
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SerialQueue> queue = makeThreadQueue("manual-clock-test");
    Record record;
};

TEST_F(ManualClockTest, TimersFireInDueOrderOnTheirQueueAndNotBefore) {
    // Armed out of order; 2 and 3 fall due together and keep the order they were armed in.
    const double delays[] = {0.3, 0.1, 0.2, 0.2, 0.0};
    for (int id = 0; id < 5; ++id) {
        clock->runAfter(delays[id], queue, [this, id] { record.note(id, *queue); });
    }
    advanceAndDrain(0.0);
    EXPECT_EQ(record.taken(), (std::vector<int>{4}));
    advanceAndDrain(0.0999);
    EXPECT_EQ(record.taken(), (std::vector<int>{4}));
    EXPECT_NEAR(clock->nextTimerIn(), 0.0001, 1e-9);
    advanceAndDrain(0.5);
    EXPECT_EQ(record.taken(), (std::vector<int>{4, 1, 2, 3, 0}));
    EXPECT_TRUE(record.allOnQueue);
    EXPECT_EQ(clock->pendingTimers(), 0u);
    EXPECT_LT(clock->nextTimerIn(), 0.0);
}

TEST_F(ManualClockTest, CancelDropsATimerBeforeAndAfterItWasPosted) {
    auto before = clock->runAfter(1.0, queue, [this] { record.note(1, *queue); });
    auto posted = clock->runAfter(1.0, queue, [this] { record.note(2, *queue); });
    clock->runAfter(1.0, queue, [this] { record.note(3, *queue); });
    EXPECT_EQ(clock->pendingTimers(), 3u);
    before->cancel();
    EXPECT_EQ(clock->pendingTimers(), 2u);
    {
        QueueBlocker blocker(*queue);
        clock->advance(2.0);  // 2 and 3 are posted behind the blocker
        posted->cancel();     // posted but not yet run
        before->cancel();     // twice is harmless
    }
    queue->sync([] {});
    posted->cancel();  // after it would have run: nothing happens
    EXPECT_EQ(record.taken(), (std::vector<int>{3}));
}

TEST_F(ManualClockTest, RunEveryTicksEachIntervalAndSkipsWhatItMissedWithoutBursting) {
    int ticks = 0;
    auto every = clock->runEvery(0.1, queue, [&] { ++ticks; });
    advanceAndDrain(0.05);
    EXPECT_EQ(ticks, 0);
    for (int i = 1; i <= 5; ++i) {
        advanceAndDrain(0.1);
        EXPECT_EQ(ticks, i);
    }
    // The queue is held up for ten intervals: one late tick, not ten.
    {
        QueueBlocker blocker(*queue);
        clock->advance(1.0);
    }
    queue->sync([] {});
    EXPECT_EQ(ticks, 6);
    // The phase is kept: the next tick falls on the next multiple of the interval.
    EXPECT_NEAR(clock->nextTimerIn(), 0.05, 1e-9);
    advanceAndDrain(0.05);
    EXPECT_EQ(ticks, 7);
    every->cancel();
    advanceAndDrain(1.0);
    EXPECT_EQ(ticks, 7);
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(ManualClockTest, RunEveryGoesOnWithoutItsHandleUntilATickCancelsIt) {
    int ticks = 0;
    std::weak_ptr<DelayedTask> every;
    every = clock->runEvery(1.0, queue, [&] {
        if (++ticks == 3) every.lock()->cancel();
    });
    for (int i = 0; i < 5; ++i) advanceAndDrain(1.0);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(clock->pendingTimers(), 0u);
    EXPECT_TRUE(every.expired());  // nothing keeps a cancelled repeater alive
}

TEST_F(ManualClockTest, WallTimeMovesWithMonotonicTimeAndNeitherStartsAtZero) {
    const double now = clock->now();
    const double wall = clock->wallNow();
    EXPECT_GT(now, 0.0);
    EXPECT_GT(wall, 1.6e9);
    clock->advance(12.5);
    EXPECT_DOUBLE_EQ(clock->now() - now, 12.5);
    EXPECT_DOUBLE_EQ(clock->wallNow() - wall, 12.5);
}

TEST_F(ManualClockTest, SleepForReturnsOnlyOnceTheClockHasPassedItsDeadline) {
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock->sleepFor(1.0);
        woke = true;
    });
    ASSERT_TRUE(eventually([&] { return clock->sleepingThreads() == 1; }));
    clock->advance(0.6);
    clock->advance(0.3);
    // Still asleep at 0.9 s: give the thread every chance to wake wrongly.
    std::this_thread::yield();
    EXPECT_FALSE(woke);
    EXPECT_EQ(clock->sleepingThreads(), 1u);
    clock->advance(0.1);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock->sleepingThreads(), 0u);
    clock->sleepFor(0.0);  // no time to wait: returns at once
}

// The real clock, against the real time.
TEST(SystemClock, TimersFireInDueOrderOnTheirQueueNotEarlyAndCancelDrops) {
    const auto clock = systemClock();
    const auto queue = makeThreadQueue("system-clock-test");
    Record record;
    const double start = clock->now();
    std::vector<double> firedAfter(3, -1.0);
    const double delays[] = {0.06, 0.02, 0.04};
    for (int id = 0; id < 3; ++id) {
        clock->runAfter(delays[id], queue, [&, id] {
            firedAfter[id] = clock->now() - start;
            record.note(id, *queue);
        });
    }
    auto cancelled = clock->runAfter(0.01, queue, [&] { record.note(9, *queue); });
    cancelled->cancel();
    ASSERT_TRUE(eventually([&] { return record.taken().size() == 3; }));
    queue->sync([] {});
    EXPECT_EQ(record.taken(), (std::vector<int>{1, 2, 0}));
    EXPECT_TRUE(record.allOnQueue);
    for (int id = 0; id < 3; ++id) EXPECT_GE(firedAfter[id], delays[id]) << id;
}

TEST(SystemClock, RunEveryTicksRepeatedlyAndDoesNotBurstAfterADelay) {
    const auto clock = systemClock();
    const auto queue = makeThreadQueue("system-clock-every");
    std::atomic<int> ticks{0};
    auto every = clock->runEvery(0.01, queue, [&] { ++ticks; });
    ASSERT_TRUE(eventually([&] { return ticks >= 3; }));
    int afterBlock = 0;
    {
        QueueBlocker blocker(*queue);
        const int before = ticks;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // fifteen intervals
        blocker.release();
        // Only the tick armed before the hold-up was waiting: it runs, then the next is armed
        // for a later multiple of the interval, not for the fifteen that were missed.
        queue->sync([] {});
        afterBlock = ticks - before;
    }
    EXPECT_GE(afterBlock, 1);
    EXPECT_LE(afterBlock, 2);
    every->cancel();
    queue->sync([] {});
    const int stopped = ticks;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue->sync([] {});
    EXPECT_EQ(ticks, stopped);
}

TEST(SystemClock, WallTimeMovesWithMonotonicTimeAndSleepForWaits) {
    const auto clock = systemClock();
    const double now = clock->now();
    const double wall = clock->wallNow();
    EXPECT_GT(wall, 1.6e9);  // seconds since the epoch, not since boot
    clock->sleepFor(0.05);
    const double slept = clock->now() - now;
    EXPECT_GE(slept, 0.05);
    // The two clocks advance together (an NTP step meanwhile would be the only excuse).
    EXPECT_NEAR(clock->wallNow() - wall, clock->now() - now, 0.02);
}

}  // namespace
}  // namespace vistrelo::platform
