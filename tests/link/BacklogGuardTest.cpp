#include <gtest/gtest.h>

#include "link/BacklogGuard.h"

namespace vistrelo::link {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes accessUnit(uint8_t nalType, size_t size) {
    Bytes unit = {0, 0, 0, 0, static_cast<uint8_t>(0x60 | nalType)};
    unit.resize(size + 4, 0x55);
    const auto n = static_cast<uint32_t>(size);
    unit[0] = static_cast<uint8_t>(n >> 24);
    unit[1] = static_cast<uint8_t>(n >> 16);
    unit[2] = static_cast<uint8_t>(n >> 8);
    unit[3] = static_cast<uint8_t>(n);
    return unit;
}

TEST(BacklogGuard, KeyFrameDetection) {
    EXPECT_TRUE(BacklogGuard::containsKeyFrame(accessUnit(5, 100)));
    EXPECT_FALSE(BacklogGuard::containsKeyFrame(accessUnit(1, 100)));
    Bytes spsThenIdr = accessUnit(7, 10);
    const Bytes idr = accessUnit(5, 50);
    spsThenIdr.insert(spsThenIdr.end(), idr.begin(), idr.end());
    EXPECT_TRUE(BacklogGuard::containsKeyFrame(spsThenIdr));
    EXPECT_FALSE(BacklogGuard::containsKeyFrame(Bytes{0, 0}));
}

TEST(BacklogGuard, DropsPastTheCapAndResumesAtAKeyFrameAfterDraining) {
    BacklogGuard guard;
    const auto p = accessUnit(1, 1000);
    const auto i = accessUnit(5, 1000);
    const size_t cap = BacklogGuard::kMinimumCap;
    EXPECT_EQ(guard.cap(), cap);

    EXPECT_EQ(guard.onVideoFrame(p, 0.0, cap).verdict, BacklogGuard::Verdict::Send);
    EXPECT_EQ(guard.onVideoFrame(p, 0.1, cap + 1).verdict, BacklogGuard::Verdict::Drop);
    EXPECT_TRUE(guard.takeDropStarted());
    EXPECT_EQ(guard.onAudio(cap).verdict, BacklogGuard::Verdict::Drop);
    // Still above half: keep dropping.
    EXPECT_EQ(guard.onVideoFrame(i, 0.2, cap / 2 + 1).verdict, BacklogGuard::Verdict::Drop);

    // Drained below half: audio resumes, a key frame is asked for, P frames wait for it.
    const auto drained = guard.onVideoFrame(p, 0.3, cap / 2 - 1);
    EXPECT_TRUE(drained.requestKeyFrame);
    EXPECT_EQ(drained.verdict, BacklogGuard::Verdict::Drop);
    EXPECT_EQ(guard.onAudio(0).verdict, BacklogGuard::Verdict::Send);
    EXPECT_FALSE(guard.takeDropEnded());
    EXPECT_EQ(guard.onVideoFrame(i, 0.4, 0).verdict, BacklogGuard::Verdict::Send);
    EXPECT_TRUE(guard.takeDropEnded());
    EXPECT_EQ(guard.droppedVideo(), 3u);
    EXPECT_EQ(guard.droppedAudio(), 1u);
    EXPECT_EQ(guard.onVideoFrame(p, 0.5, 0).verdict, BacklogGuard::Verdict::Send);
}

TEST(BacklogGuard, CapFollowsTwoSecondsOfVideo) {
    BacklogGuard guard;
    // 30 fps of 200 kB frames: two seconds is 12 MB, above the 4 MiB floor.
    const auto big = accessUnit(1, 200000);
    for (int n = 0; n < 90; ++n) guard.onVideoFrame(big, n / 30.0, 0);
    EXPECT_NEAR(static_cast<double>(guard.cap()), 61 * 200004.0, 200004.0);
}

}  // namespace
}  // namespace vistrelo::link
