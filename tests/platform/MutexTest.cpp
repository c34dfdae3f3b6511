/*
 * Checks the mutex wrappers, their scoped lock and the condition variable by asking from a second
 * thread whether the mutex is free. The waiting tests hand a plain variable back and forth under
 * the mutex, so they also show that a wait releases it and holds it again on return.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/Mutex.h"

namespace vistrelo::platform {
namespace {

// True when another thread can take `mutex` at this moment (and lets it go again).
template <typename M>
bool freeElsewhere(M& mutex) {
    // The attempt has to come from another thread: a recursive mutex would let its owner in again,
    // and try_lock on a plain mutex one already holds is not allowed. get() waits for the answer.
    return std::async(std::launch::async,
                      [&mutex] {
                          if (!mutex.try_lock()) {
                              return false;
                          }
                          mutex.unlock();
                          return true;
                      })
        .get();
}

TEST(Mutex, ScopedLockHoldsUntilUnlockedAndTakesItAgain) {
    Mutex mutex;
    {
        MutexLock lock(mutex);
        EXPECT_FALSE(freeElsewhere(mutex));
        lock.unlock();
        EXPECT_TRUE(freeElsewhere(mutex));
        lock.lock();
        EXPECT_FALSE(freeElsewhere(mutex));
    }
    EXPECT_TRUE(freeElsewhere(mutex));
}

TEST(Mutex, RecursiveMutexIsTakenAgainOnItsThreadAndHeldUntilTheOuterScopeEnds) {
    RecursiveMutex mutex;
    {
        MutexLock outer(mutex);
        {
            MutexLock inner(mutex);
            EXPECT_FALSE(freeElsewhere(mutex));
        }
        // Leaving the inner scope gives back one level only; the outer lock still holds the mutex.
        EXPECT_FALSE(freeElsewhere(mutex));
    }
    EXPECT_TRUE(freeElsewhere(mutex));
}

TEST(ConditionVariable, WaiterSeesTheChangeAndHoldsTheMutexAgain) {
    Mutex mutex;
    ConditionVariable changed;
    int stage = 0;
    std::thread waiter([&] {
        MutexLock lock(mutex);
        // The loop covers spurious wake-ups, and also a change made before this thread first took
        // the mutex, when no notification would reach it.
        while (stage != 1) {
            changed.wait(mutex);
        }
        stage = 2;  // written with the mutex held again
        changed.notifyAll();
    });
    {
        MutexLock lock(mutex);
        stage = 1;
        changed.notifyAll();
        while (stage != 2) {
            changed.wait(mutex);
        }
    }
    waiter.join();
    EXPECT_EQ(stage, 2);
}

TEST(ConditionVariable, TimedWaitsReportTheTimeOutAndReturnHoldingTheMutex) {
    Mutex mutex;
    ConditionVariable never;
    MutexLock lock(mutex);
    EXPECT_FALSE(never.waitFor(mutex, std::chrono::milliseconds(5)));
    EXPECT_FALSE(freeElsewhere(mutex));
    // The deadline has already passed, so this reports a time-out at once.
    EXPECT_FALSE(never.waitUntil(mutex, std::chrono::steady_clock::now()));
    EXPECT_FALSE(freeElsewhere(mutex));
}

TEST(ConditionVariable, TimedWaitEndsEarlyOnANotification) {
    Mutex mutex;
    ConditionVariable changed;
    bool ready = false;
    std::thread notifier([&] {
        MutexLock lock(mutex);
        ready = true;
        changed.notifyOne();
    });
    MutexLock lock(mutex);
    bool notified = true;
    // If the notifier ran first, ready is already true and no wait takes place. That is why
    // notified starts as true.
    while (!ready && notified) {
        notified = changed.waitFor(mutex, std::chrono::seconds(60));
    }
    EXPECT_TRUE(ready);
    EXPECT_TRUE(notified);
    // Released before the join, because after a time-out the notifier could still be waiting for
    // this mutex and the join would never return.
    lock.unlock();
    notifier.join();
}

}  // namespace
}  // namespace vistrelo::platform
