/*
 * Checks that the Qt main queue runs tasks from other threads on the Qt thread, in each poster's
 * order, and that sync blocks a foreign thread but runs inline on its own. The test thread is the
 * Qt thread, so queued tasks run only while it pumps events.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/qt/QtMainQueue.h"
#include "qt/QtTestSupport.h"

namespace vistrelo::qttest {
namespace {

TEST(QtMainQueueTest, TasksFromManyThreadsRunOnTheQtThreadInTheirOrder) {
    ensureApplication();
    auto queue = platform::qt::makeQtMainQueue();
    EXPECT_TRUE(queue->isCurrent());
    constexpr int kThreads = 4;
    constexpr int kTasks = 500;
    std::vector<std::vector<int>> seen(kThreads);  // written on the Qt thread only
    std::atomic<int> offThread{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            EXPECT_FALSE(queue->isCurrent());
            for (int i = 0; i < kTasks; ++i) {
                // t and i are copied because the task runs after the posting loop has moved on.
                queue->async([&, t, i] {
                    if (!queue->isCurrent()) ++offThread;
                    seen[t].push_back(i);
                });
            }
        });
    }
    // Joining without pumping works because async does not wait for its task; the tasks run in
    // pumpUntil below.
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& s : seen) {
            if (s.size() != size_t(kTasks)) return false;
        }
        return true;
    }));
    EXPECT_EQ(offThread, 0);
    for (const auto& s : seen) {
        for (int i = 0; i < kTasks; ++i) ASSERT_EQ(s[size_t(i)], i);
    }
}

TEST(QtMainQueueTest, SyncFromAnotherThreadReturnsAfterTheTaskRanAndInlineOnItsOwn) {
    ensureApplication();
    auto queue = platform::qt::makeQtMainQueue();
    bool ranInline = false;
    queue->sync([&] { ranInline = true; });  // on the Qt thread: at once, no deadlock
    EXPECT_TRUE(ranInline);

    std::atomic<bool> done{false};
    int value = 0;
    std::thread worker([&] {
        queue->sync([&] { value = 42; });
        EXPECT_EQ(value, 42);  // the task ran before sync returned
        done = true;
    });
    // Pumping comes before join: the worker's sync needs this thread's event loop, so joining
    // first would deadlock.
    EXPECT_TRUE(pumpUntil([&] { return done.load(); }));
    worker.join();
}

}  // namespace
}  // namespace vistrelo::qttest
