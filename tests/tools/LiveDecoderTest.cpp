// The live decoder against real libx264 streams (the fake camera's clips): a picture out for
// each unit in, with the pattern's content, through a resolution change.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tools/FakeCamera.h"
#include "vistrelo-tv/LiveDecoder.h"

namespace vistrelo::tv {
namespace {

using testtools::EncodedClip;
using testtools::encodedClip;

// The clip's frame n has luma (x + y + 4n) & 255, U 138 and V 148 (see FakeCamera.cpp).
void expectPattern(const DecodedPicture& picture, int n) {
    // The size is checked first because the plane offsets below index straight into the buffer. A
    // fatal failure returns from this helper only; the calling test goes on with its next frame.
    ASSERT_EQ(picture.i420.size(),
              size_t(picture.width) * size_t(picture.height) * 3 / 2);  // even sizes here
    // Points well away from the ramp's wrap at 255.
    for (const auto& [x, y] : {std::pair{8, 8}, std::pair{40, 20}, std::pair{20, 60}}) {
        // Frame 2 at (40, 20) gives 60 + 8 = 68. Over a 30-frame clip the highest value is at (20,
        // 60) in frame 29: 80 + 116 = 196, so the ramp has not wrapped at these points.
        const int expected = (x + y + 4 * n) & 0xFF;
        ASSERT_LT(expected, 240);
        // Coding is lossy, hence the tolerance of 10. Near the wrap a small error could turn 255
        // into 0 and miss by far more, which the limit of 240 keeps out.
        EXPECT_NEAR(picture.y()[size_t(y) * size_t(picture.width) + size_t(x)], expected, 10)
            << "frame " << n << " at " << x << "," << y;
    }
    // The sample in the middle of the chroma plane: for 320x240 the plane is 160x120, so the index
    // is 60 * 160 + 80 = 9680. U and V are flat, so one point is enough.
    const size_t c = size_t(picture.chromaHeight() / 2) * size_t(picture.chromaWidth()) +
                     size_t(picture.chromaWidth() / 2);
    EXPECT_NEAR(picture.u()[c], 138, 4);
    EXPECT_NEAR(picture.v()[c], 148, 4);
}

TEST(LiveDecoder, GivesEachUnitsPictureAtOnceWithItsTimes) {
    const EncodedClip& clip = encodedClip(320, 240);
    LiveDecoder decoder;
    ASSERT_TRUE(decoder.configure(clip.avcC, clip.width, clip.height)) << decoder.lastError();
    for (size_t n = 0; n < clip.frames.size(); ++n) {
        // The two times advance at different steps, 1/30 and 1, so swapped times, or a picture
        // handed out one call late, would show in the checks below.
        const auto picture =
            decoder.decode(clip.frames[n], 100.0 + double(n) / 30, 7.0 + double(n), n == 0);
        ASSERT_TRUE(picture) << "frame " << n << ": " << decoder.lastError();
        EXPECT_EQ(picture->width, 320);
        EXPECT_EQ(picture->height, 240);
        EXPECT_DOUBLE_EQ(picture->cameraTime, 100.0 + double(n) / 30);
        EXPECT_DOUBLE_EQ(picture->arrivalTime, 7.0 + double(n));
        expectPattern(*picture, int(n));
    }
    EXPECT_EQ(decoder.skippedFrames(), 0u);
}

TEST(LiveDecoder, WaitsForAKeyFrameAfterEachConfigurationAndReset) {
    const EncodedClip& clip = encodedClip(320, 240);
    LiveDecoder decoder;
    EXPECT_FALSE(decoder.decode(clip.frames[0], 0, 0, true)) << "not configured yet";
    ASSERT_TRUE(decoder.configure(clip.avcC, clip.width, clip.height));
    for (size_t n = 3; n < 6; ++n) EXPECT_FALSE(decoder.decode(clip.frames[n], 0, 0, false));
    // One unit was refused before the configuration and three while waiting for a key frame: 1 + 3
    // = 4. Both kinds of refusal count as skipped.
    EXPECT_EQ(decoder.skippedFrames(), 4u);
    ASSERT_TRUE(decoder.decode(clip.frames[0], 0, 0, true));
    ASSERT_TRUE(decoder.decode(clip.frames[1], 0, 0, false));

    // The same record sent again (a camera re-sends it) leaves the stream going.
    ASSERT_TRUE(decoder.configure(clip.avcC, clip.width, clip.height));
    // Frame 2 builds on frames 0 and 1. Had the repeated record restarted the decoder, this frame
    // would be refused for want of a key frame.
    auto picture = decoder.decode(clip.frames[2], 0, 0, false);
    ASSERT_TRUE(picture);
    expectPattern(*picture, 2);

    // A lost connection: the next run starts at its key frame.
    decoder.reset();
    // A reset drops the configuration as well as the pictures, so even an identical record has to
    // be given again, and this time it does start a new wait for a key frame.
    EXPECT_FALSE(decoder.configured());
    ASSERT_TRUE(decoder.configure(clip.avcC, clip.width, clip.height));
    EXPECT_FALSE(decoder.decode(clip.frames[3], 0, 0, false));
    picture = decoder.decode(clip.frames[0], 0, 0, true);
    ASSERT_TRUE(picture);
    expectPattern(*picture, 0);
}

TEST(LiveDecoder, GoesOnAcrossResolutionChanges) {
    LiveDecoder decoder;
    // The sizes go both up and down and end on the first one again, so returning to an earlier
    // size is covered too. The smallest, 176x144, still contains every point that expectPattern
    // reads.
    for (const auto& [w, h] : {std::pair{320, 240}, std::pair{640, 480}, std::pair{176, 144},
                               std::pair{1280, 720}, std::pair{320, 240}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const EncodedClip& clip = encodedClip(w, h);
        ASSERT_TRUE(decoder.configure(clip.avcC, clip.width, clip.height)) << decoder.lastError();
        for (size_t n = 0; n < 4; ++n) {
            // Each new size starts at its clip's IDR; the three frames after it show that
            // prediction works from pictures of the new size.
            const auto picture = decoder.decode(clip.frames[n], 0, 0, n == 0);
            ASSERT_TRUE(picture) << decoder.lastError();
            EXPECT_EQ(picture->width, w);
            EXPECT_EQ(picture->height, h);
            expectPattern(*picture, int(n));
        }
    }
}

TEST(LiveDecoder, RefusesARecordItCannotUse) {
    const EncodedClip& clip = encodedClip(320, 240);
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"too short", {1, 0x42, 0, 0x1e}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder for each record, so that the good configuration at the end of one case
        // cannot hide a failure in the next.
        LiveDecoder decoder;
        EXPECT_FALSE(decoder.configure(c.record, 320, 240));
        EXPECT_FALSE(decoder.lastError().empty());
        EXPECT_FALSE(decoder.configured());
        EXPECT_FALSE(decoder.decode(clip.frames[0], 0, 0, true));
        // A good record afterwards works.
        ASSERT_TRUE(decoder.configure(clip.avcC, 320, 240));
        // The same unit that was refused under the bad record now decodes: the failure leaves
        // nothing behind that blocks a later configuration.
        EXPECT_TRUE(decoder.decode(clip.frames[0], 0, 0, true));
    }
}

TEST(LiveDecoder, ARefusedFrameWaitsForTheNextKeyFrame) {
    const EncodedClip& clip = encodedClip(320, 240);
    LiveDecoder decoder;
    ASSERT_TRUE(decoder.configure(clip.avcC, clip.width, clip.height));
    ASSERT_TRUE(decoder.decode(clip.frames[0], 0, 0, true));
    // A unit whose NAL size runs past its end.
    const std::vector<uint8_t> broken = {0x00, 0x00, 0x10, 0x00, 0x41, 0x9a};
    // The four size bytes read 0x1000, which is 4096, while only two bytes follow.
    EXPECT_FALSE(decoder.decode(broken, 0, 0, false));
    // This unit is intact, but the refusal before it broke the chain of references, so it has to
    // be refused as well. Frame 0 then restarts the stream without a new configuration.
    EXPECT_FALSE(decoder.decode(clip.frames[2], 0, 0, false));
    auto picture = decoder.decode(clip.frames[0], 0, 0, true);
    ASSERT_TRUE(picture);
    expectPattern(*picture, 0);
}

}  // namespace
}  // namespace vistrelo::tv
