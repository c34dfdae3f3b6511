/*
 * Checks when a growing send queue makes video frames and audio get dropped, and how sending
 * recovers at a key frame. A small builder makes synthetic access units, which go to the guard
 * with a timestamp and the queue's size or wait, and the tests compare the decision that comes
 * back. One guard carries its drop state from call to call, so the calls within a test must keep
 * their order. At the transitions the tests also read the start and end reports and the dropped
 * counts.
 */
#include <gtest/gtest.h>

#include <string>

#include "link/BacklogGuard.h"

namespace vistrelo::link {
namespace {

using Bytes = std::vector<uint8_t>;

// The size counts the header byte but not the four-byte length prefix, so the result holds size +
// 4 bytes. It must be at least 1, or the resize cuts the header off.
Bytes accessUnit(uint8_t nalType, size_t size) {
    Bytes unit = {0, 0, 0, 0, static_cast<uint8_t>(0x60 | nalType)};
    unit.resize(size + 4, 0x55);
    const auto n = static_cast<uint32_t>(size);
    // The length is big-endian: 1000 becomes 00 00 03 E8.
    unit[0] = static_cast<uint8_t>(n >> 24);
    unit[1] = static_cast<uint8_t>(n >> 16);
    unit[2] = static_cast<uint8_t>(n >> 8);
    unit[3] = static_cast<uint8_t>(n);
    return unit;
}

TEST(BacklogGuard, KeyFrameDetection) {
    EXPECT_TRUE(BacklogGuard::containsKeyFrame(accessUnit(5, 100)));
    EXPECT_FALSE(BacklogGuard::containsKeyFrame(accessUnit(1, 100)));
    // The key frame sits behind another NAL unit, so detection has to step over the first length
    // and payload to find it.
    Bytes spsThenIdr = accessUnit(7, 10);
    const Bytes idr = accessUnit(5, 50);
    spsThenIdr.insert(spsThenIdr.end(), idr.begin(), idr.end());
    EXPECT_TRUE(BacklogGuard::containsKeyFrame(spsThenIdr));
    // Too short to hold even a length prefix, which must count as no key frame.
    EXPECT_FALSE(BacklogGuard::containsKeyFrame(Bytes{0, 0}));
}

TEST(BacklogGuard, DropsPastTheCapAndResumesAtAKeyFrameAfterDraining) {
    BacklogGuard guard;
    const auto p = accessUnit(1, 1000);
    const auto i = accessUnit(5, 1000);
    const size_t cap = BacklogGuard::kMinimumCap;
    EXPECT_EQ(guard.cap(), cap);

    // A backlog of exactly the cap still sends; one byte more starts the drop.
    EXPECT_EQ(guard.onVideoFrame(p, 0.0, cap).verdict, BacklogGuard::Verdict::Send);
    EXPECT_EQ(guard.onVideoFrame(p, 0.1, cap + 1).verdict, BacklogGuard::Verdict::Drop);
    EXPECT_TRUE(guard.takeDropStarted());
    // The same backlog let video through before the drop began, but now the queue must first drain
    // below half.
    EXPECT_EQ(guard.onAudio(cap).verdict, BacklogGuard::Verdict::Drop);
    // Still above half: keep dropping.
    EXPECT_EQ(guard.onVideoFrame(i, 0.2, cap / 2 + 1).verdict, BacklogGuard::Verdict::Drop);

    // Drained below half: audio resumes, a key frame is asked for, P frames wait for it.
    const auto drained = guard.onVideoFrame(p, 0.3, cap / 2 - 1);
    EXPECT_TRUE(drained.requestKeyFrame);
    EXPECT_EQ(drained.verdict, BacklogGuard::Verdict::Drop);
    EXPECT_EQ(guard.onAudio(0).verdict, BacklogGuard::Verdict::Send);
    // Audio is back, but the drop is not over while video still waits for its key frame.
    EXPECT_FALSE(guard.takeDropEnded());
    EXPECT_EQ(guard.onVideoFrame(i, 0.4, 0).verdict, BacklogGuard::Verdict::Send);
    EXPECT_TRUE(guard.takeDropEnded());
    // The P frames at 0.1 and 0.3 and the key frame at 0.2.
    EXPECT_EQ(guard.droppedVideo(), 3u);
    EXPECT_EQ(guard.droppedAudio(), 1u);
    EXPECT_EQ(guard.onVideoFrame(p, 0.5, 0).verdict, BacklogGuard::Verdict::Send);
}

// By age: past the video budget only video goes, and it comes back at a key frame once the wait
// is short again; past the stall age audio goes too. Rows: what joins the queue, the wait then,
// and what the guard says.
TEST(BacklogGuard, BoundsTheWaitDroppingVideoFirstAndAudioOnlyPastTheStallAge) {
    enum Kind { P, I, Audio };
    struct Row {
        Kind kind;
        double wait;
        BacklogGuard::Verdict verdict;
        bool requestKeyFrame;
        const char* why;
    };
    using V = BacklogGuard::Verdict;
    const double budget = BacklogGuard::kVideoAgeBudget;
    // The rows run in order against one guard, so each verdict depends on the rows before it;
    // moving or inserting one can change later results and the counts checked below.
    const Row rows[] = {
        {P, budget, V::Send, false, "at the budget: sent"},
        {P, budget + 0.01, V::Drop, false, "past it: video dropped"},
        {Audio, budget + 0.1, V::Send, false, "audio goes on"},
        {I, 0.1, V::Drop, false, "a key frame too, until the wait is short"},
        {Audio, 0.1, V::Send, false, "audio still goes"},
        {P, BacklogGuard::kResumeAge - 0.01, V::Drop, true, "short again: a key frame asked for"},
        {P, 0, V::Drop, false, "P frames wait for it"},
        {I, 0, V::Send, false, "the key frame resumes video"},
        {P, 0, V::Send, false, "and what follows it"},
        {P, budget + 0.01, V::Drop, false, "late again"},
        {Audio, BacklogGuard::kStallAge + 0.01, V::Drop, false, "past the stall age: audio too"},
        {P, budget - 0.01, V::Drop, true, "under the budget: audio resumes, a key frame asked"},
        {Audio, budget - 0.01, V::Send, false, "audio resumed"},
        {I, 0, V::Send, false, "video at the key frame"},
    };
    BacklogGuard guard;
    const auto p = accessUnit(1, 1000);
    const auto i = accessUnit(5, 1000);
    double t = 0;
    for (const Row& row : rows) {
        t += 1.0 / 30;
        // The byte count stays far below the cap, so only the wait can trigger a drop here.
        const BacklogGuard::Queue queue{10000, row.wait};
        const auto decision = row.kind == Audio
                                  ? guard.onAudio(queue)
                                  : guard.onVideoFrame(row.kind == I ? i : p, t, queue);
        EXPECT_EQ(decision.verdict, row.verdict) << row.why;
        EXPECT_EQ(decision.requestKeyFrame, row.requestKeyFrame) << row.why;
        // These checks are found by the row's text, so rewording a row without changing the string
        // here silently skips them.
        if (std::string(row.why) == "the key frame resumes video") {
            EXPECT_TRUE(guard.takeVideoDropEnded()) << "one line for the video drop";
            EXPECT_FALSE(guard.takeDropEnded());
            EXPECT_EQ(guard.droppedVideo(), 4u);
            // Each dropped frame counts with its length prefix: 1000 + 4 bytes.
            EXPECT_EQ(guard.droppedVideoBytes(), 4u * 1004);
            EXPECT_NEAR(guard.ageAtVideoDrop(), budget + 0.01, 1e-9);
        }
        if (std::string(row.why) == "past the stall age: audio too") {
            EXPECT_TRUE(guard.takeDropStarted());
        }
        if (std::string(row.why) == "video at the key frame") {
            EXPECT_TRUE(guard.takeDropEnded()) << "the video drop grew into one of both";
            EXPECT_FALSE(guard.takeVideoDropEnded());
            EXPECT_EQ(guard.droppedAudio(), 1u);
            // Counting starts afresh for the second drop: two P frames, not six frames in total.
            EXPECT_EQ(guard.droppedVideo(), 2u);
        }
    }
}

TEST(BacklogGuard, CapFollowsTwoSecondsOfVideo) {
    BacklogGuard guard;
    // 30 fps of 200 kB frames: two seconds is 12 MB, above the 4 MiB floor.
    const auto big = accessUnit(1, 200000);
    for (int n = 0; n < 90; ++n) guard.onVideoFrame(big, n / 30.0, 0);
    // The last frame is at 89/30 s, so a two-second window reaches back to frame 29 and holds 61
    // frames. The tolerance of one frame allows for rounding at the window's edge.
    EXPECT_NEAR(static_cast<double>(guard.cap()), 61 * 200004.0, 200004.0);
}

}  // namespace
}  // namespace vistrelo::link
