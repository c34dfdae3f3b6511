/*
 * Drives a rate controller with invented samples of a network path on a clock moved by hand, and
 * checks the video bit rate it settles on. The longer tests repeat one cycle: move the clock,
 * report the video bytes sent, feed a sample to onSample(), then compare the returned change with
 * bitrate(). Earlier samples shape the answer to later ones, so the steps of a test can't be
 * reordered or dropped. Timing counts as much as the values: a cut waits for the last one to take
 * effect, and a raise waits for a stretch of clear path.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "link/VideoRateController.h"
#include "platform/H264EncoderSettings.h"
#include "platform/sim/ManualClock.h"

namespace vistrelo::link {
namespace {

constexpr int32_t k1080p = platform::kLiveLinkEncoder.bitrateFor(1920, 1080, 30);  // 5225472
// Comes off the usable 85% of the path before video gets any: 0.6 Mbit/s leaves 510000 - 705600,
// below zero, so the table expects the floor there.
constexpr int32_t kPcm = 44100 * 16;                                               // mono
// Samples carry bytes per second but bit rates are in bits: a delivery of 2 reaches the controller
// as 250000, while its fit is worked out from 2e6.
constexpr double kMbit = 1e6 / 8;  // bytes per second

class VideoRateControllerTest : public ::testing::Test {
  protected:
    void SetUp() override { rate.start(k1080p, kPcm); }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // Built from clock, which therefore has to stay declared above it: members are initialised in
    // declaration order.
    VideoRateController rate{clock};
};

// One look at the path: the time since the row before, what the kernel reports, and the bit rate
// the controller is to hold afterwards.
struct Row {
    double after;         // seconds
    double deliveryMbit;  // the kernel's estimate
    bool appLimited;
    double queueDelay;  // seconds
    // When this equals the rate before the row, onSample() must return no change at all.
    int32_t bitrate;
    const char* why;
    double used = 1.0;  // of the rate, by the encoder since the row before
};

TEST_F(VideoRateControllerTest, FollowsTheTableOfSamples) {
    const int32_t fitTwo = static_cast<int32_t>(0.85 * 2e6) - kPcm;     // 994400
    const int32_t cutAgain = static_cast<int32_t>(fitTwo * 0.8);        // 795520
    const int32_t floor = k1080p / VideoRateController::kFloorDivisor;  // 261273
    // The rows are one continuous run, so inserting or retiming one shifts what the later ones
    // should expect. The rate goes 5225472, 994400, 795520, 994400, 1243000, 994400, 1243000,
    // 1553750, 261273, 326591.
    const Row rows[] = {
        {0.1, 50, true, 0, k1080p, "a fast path: the formula's rate"},
        {5.0, 50, true, 0, k1080p, "and it stays there"},
        {0.1, 2, false, 0.08, fitTwo, "congested: 85% of 2 Mbit/s less the audio"},
        {0.05, 1, false, 0.3, fitTwo, "too soon after the last look: not looked at"},
        {0.2, 1.9, false, 0.12, fitTwo, "a cut waits for the one before to take effect"},
        {0.4, 1.9, false, 0.10, fitTwo, "the best rate of the last second gives the same fit"},
        {0.5, 1.9, false, 0.15, cutAgain, "a second on, the queue no younger: a fifth more off"},
        {0.1, 0.9, true, 0.03, cutAgain, "neither congested nor clear"},
        {0.5, 0.9, true, 0, cutAgain, "clear, but not for the hold yet"},
        {0.5, 0.9, true, 0, static_cast<int32_t>(cutAgain * 1.25), "clear a second: raised"},
        {1.0, 1.0, true, 0, static_cast<int32_t>(cutAgain * 1.25 * 1.25), "and again"},
        {0.5, 2, false, 0.07, fitTwo, "the raise met congestion: back to the fit"},
        {0.1, 1.0, true, 0, fitTwo, "clear"},
        {1.5, 1.0, true, 0, fitTwo, "the failed raise doubled the hold to 2 s"},
        {0.5, 1.0, true, 0, static_cast<int32_t>(fitTwo * 1.25), "2 s clear: raised"},
        {2.5, 1.5, true, 0, static_cast<int32_t>(fitTwo * 1.25 * 1.25), "that raise went through"},
        {0.1, 0.6, false, 0.5, floor, "slower than the audio alone: the floor"},
        {0.6, 0.5, false, 1.5, floor, "nothing below the floor"},
        {2.5, 0.5, true, 0, floor, "clear, but the encoder used a third of its rate", 0.3},
        {0.5, 0.5, true, 0, static_cast<int32_t>(floor * 1.25), "now it uses it: raised"},
    };
    for (const Row& row : rows) {
        clock->advance(row.after);
        const int32_t before = rate.bitrate();
        // Bits become bytes, and at most one second's worth is reported: the 5 s row at 5225472
        // bit/s sends 653184 bytes, not five times that.
        rate.onVideoSent(static_cast<size_t>(row.used * before * std::min(row.after, 1.0) / 8));
        const auto change =
            rate.onSample({row.deliveryMbit * kMbit, row.appLimited, row.queueDelay});
        EXPECT_EQ(rate.bitrate(), row.bitrate) << row.why;
        EXPECT_EQ(change.has_value(), row.bitrate != before) << row.why;
        if (change) {
            EXPECT_EQ(change->from, before) << row.why;
            EXPECT_EQ(change->to, row.bitrate) << row.why;
            // A cut says what the path delivered; a raise does not.
            EXPECT_EQ(change->pathRate > 0, row.bitrate < before && !row.appLimited) << row.why;
        }
        EXPECT_LE(rate.bitrate(), k1080p) << row.why;
        EXPECT_EQ(rate.limited(), rate.bitrate() < k1080p) << row.why;
    }
}

TEST_F(VideoRateControllerTest, AClearPathRaisesFromTheFloorToTheCeilingAndNoFurther) {
    clock->advance(0.1);
    // 85% of 0.5 Mbit/s is less than the audio, so a single sample takes the rate from the ceiling
    // to the floor.
    ASSERT_TRUE(rate.onSample({0.5 * kMbit, false, 0.5}));
    ASSERT_EQ(rate.bitrate(), rate.floor());
    double reachedNinetyPercent = -1;
    const double start = clock->now();
    int32_t previous = rate.bitrate();
    for (int i = 0; i < 400; ++i) {  // 40 s of clear path
        clock->advance(0.1);
        rate.onVideoSent(static_cast<size_t>(rate.bitrate() * 0.1 / 8));
        if (const auto change = rate.onSample({20 * kMbit, true, 0})) {
            EXPECT_GT(change->to, change->from);
            // A raise may be a quarter or 50000 bit/s, whichever is more. From 200000 upwards the
            // quarter is the larger, so it sets the limit throughout this climb.
            EXPECT_LE(change->to, std::max<int32_t>(static_cast<int32_t>(change->from * 1.25),
                                                    change->from + 50000));
        }
        EXPECT_LE(rate.bitrate(), k1080p);
        EXPECT_GE(rate.bitrate(), previous);
        previous = rate.bitrate();
        if (reachedNinetyPercent < 0 && rate.bitrate() >= 0.9 * k1080p)
            reachedNinetyPercent = clock->now() - start;
    }
    EXPECT_EQ(rate.bitrate(), k1080p);
    EXPECT_FALSE(rate.limited());
    // From the floor, a raise a second once the first hold has passed.
    EXPECT_GT(reachedNinetyPercent, 0);
    // Thirteen raises by a quarter multiply the floor by about 18.2, giving some 4.75 Mbit/s
    // against the 4.70 that make 90%. At one a second that leaves about two seconds to spare.
    EXPECT_LE(reachedNinetyPercent, 15.0);
}

TEST_F(VideoRateControllerTest, RepeatedFailedRaisesProbeEverMoreRarely) {
    // A path of 3 Mbit/s that fills whenever the video goes above its fit.
    const double path = 3;
    const int32_t fit = static_cast<int32_t>(0.85 * 3e6) - kPcm;
    clock->advance(0.1);
    ASSERT_TRUE(rate.onSample({path * kMbit, false, 0.1}));
    ASSERT_EQ(rate.bitrate(), fit);
    std::vector<double> raisedAt;
    for (int i = 0; i < 600; ++i) {  // a minute
        clock->advance(0.1);
        rate.onVideoSent(static_cast<size_t>(rate.bitrate() * 0.1 / 8));
        // Taken before onSample(), so the sample describes the rate held during the step just
        // passed. At the fit of 1844400 the path looks clear; after a raise to 2305500 it shows a
        // queue.
        const bool over = rate.bitrate() > fit;
        const auto change = rate.onSample({path * kMbit, !over, over ? 0.1 : 0});
        if (change && change->to > change->from) raisedAt.push_back(clock->now());
    }
    ASSERT_GE(raisedAt.size(), 3u);
    for (size_t i = 2; i < raisedAt.size(); ++i) {
        // Gaps between raises may grow or stay equal. The 0.15 s of slack absorbs the 0.1 s
        // sampling step, which can move a raise by one round.
        EXPECT_GE(raisedAt[i] - raisedAt[i - 1], raisedAt[i - 1] - raisedAt[i - 2] - 0.15);
    }
    EXPECT_NEAR(rate.raiseHold(), VideoRateController::kLongestRaiseHold, 1e-9);
    EXPECT_LE(rate.bitrate(), static_cast<int32_t>(fit * 1.25) + 1);
}

// A long wait on a path the sender does not fill (the kernel's estimate limited by the sender,
// nothing queued in the link) is the receiver's acknowledgements, not a full path: no cut. The
// same wait with the link's queue holding bytes is one.
TEST_F(VideoRateControllerTest, AWaitCountsOnlyWhenTheSenderIsShortOfPath) {
    clock->advance(0.1);
    EXPECT_FALSE(rate.onSample({100 * kMbit, true, 0.2, false}));
    EXPECT_EQ(rate.bitrate(), k1080p);
    clock->advance(0.1);
    // Still limited by the sender, and with no delivery estimate to compute a fit from, so the cut
    // is a plain factor: 5225472 becomes 4180377.
    const auto change = rate.onSample({0, true, 0.2, true});
    ASSERT_TRUE(change);
    EXPECT_EQ(change->to, static_cast<int32_t>(k1080p * VideoRateController::kStillCongestedFactor))
        << "without a measured path rate, a fifth off";
}

TEST_F(VideoRateControllerTest, TheCeilingFollowsThePictureSize) {
    const int32_t k720p = platform::kLiveLinkEncoder.bitrateFor(1280, 720, 30);  // 2322432
    rate.setCeiling(k720p);
    EXPECT_EQ(rate.bitrate(), k720p) << "a rate at the ceiling follows it";
    EXPECT_FALSE(rate.limited());
    clock->advance(0.1);
    ASSERT_TRUE(rate.onSample({1.5 * kMbit, false, 0.2}));
    const int32_t limited = rate.bitrate();
    EXPECT_EQ(limited, static_cast<int32_t>(0.85 * 1.5e6) - kPcm);
    rate.setCeiling(k1080p);
    EXPECT_EQ(rate.bitrate(), limited) << "a limit the path set stays";
    // The path's limit of 569400 lies above this ceiling, so the rate is clamped. limited()
    // compares with the current ceiling, hence false although the path had forced a cut earlier.
    rate.setCeiling(400000);
    EXPECT_EQ(rate.bitrate(), 400000) << "and stays under a lower ceiling";
    EXPECT_FALSE(rate.limited());
    rate.start(k1080p, kPcm);
    EXPECT_EQ(rate.bitrate(), k1080p) << "a new receiver starts at the ceiling";
}

TEST_F(VideoRateControllerTest, WithoutAPictureSizeNothingChanges) {
    rate.start(0, kPcm);
    clock->advance(0.1);
    // Slow delivery, a full second of delay and a filled queue would force a cut at any real
    // ceiling; with a ceiling of 0 the sample must be ignored.
    EXPECT_FALSE(rate.onSample({1 * kMbit, false, 1.0, true}));
    EXPECT_EQ(rate.bitrate(), 0);
    EXPECT_FALSE(rate.limited());
}

}  // namespace
}  // namespace vistrelo::link
