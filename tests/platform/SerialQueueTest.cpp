/*
 * Checks that a thread queue runs its blocks one at a time and in posting order, and that delayed
 * work runs on the queue unless it is cancelled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"

namespace vistrelo::platform {
namespace {

TEST(SerialQueue, RunsInOrderWithoutOverlapAndSyncFromItselfDoesNotDeadlock) {
    auto queue = makeThreadQueue("test");
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                queue->async([&, t, i] {
                    // A count other than zero means that another block was still running.
                    if (running.fetch_add(1) != 0) overlapped = true;
                    // Order is defined only within one posting thread, so a single poster records
                    // its numbers. The vector needs no lock as long as blocks do not overlap.
                    if (t == 0) order.push_back(i);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& p : posters) p.join();
    bool inside = false;
    // The outer sync also waits for the 1000 blocks posted before it. The inner one has to run in
    // place, since waiting for its own queue would never end.
    queue->sync([&] { queue->sync([&] { inside = queue->isCurrent(); }); });
    EXPECT_TRUE(inside);
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 250u);
    for (int i = 0; i < 250; ++i) EXPECT_EQ(order[i], i);
}

TEST(Scheduler, RunsLaterOnTheQueueAndCancelDrops) {
    auto queue = makeThreadQueue("timer-test");
    std::promise<bool> fired;
    std::atomic<bool> cancelledRan{false};
    auto cancelled = runAfter(0.01, queue, [&] { cancelledRan = true; });
    cancelled->cancel();
    runAfter(0.05, queue, [&] { fired.set_value(queue->isCurrent()); });
    EXPECT_TRUE(fired.get_future().get());
    // Lets work already queued finish before the flag is read.
    queue->sync([] {});
    EXPECT_FALSE(cancelledRan);
}

}  // namespace
}  // namespace vistrelo::platform
