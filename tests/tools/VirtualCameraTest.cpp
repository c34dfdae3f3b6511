// The virtual camera's path from the link to its sinks: real H.264 (libx264) decoded and handed
// on picture by picture with its capture time, through a resolution change and a lost
// connection, into a V4L2 output device in memory.

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "tools/FakeCamera.h"
#include "tools/FakeV4l2Output.h"
#include "vistrelo-tv/Recorder.h"
#include "vistrelo-tv/V4l2Sink.h"
#include "vistrelo-tv/VirtualCamera.h"

namespace vistrelo::tv::test {
namespace {

using testtools::encodedClip;

// Keeps what it is given: each picture's size, time and mean luma.
class RecordingSink final : public PictureSink {
  public:
    struct Seen {
        int width, height;
        double time;
        double meanLuma;
    };
    std::vector<Seen>* seen;
    int* gone;
    RecordingSink(std::vector<Seen>* s, int* g) : seen(s), gone(g) {}
    void onPicture(const PictureView& p) override {
        double sum = 0;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) sum += p.planes[0][y * p.strides[0] + x];
        seen->push_back({p.width, p.height, p.cameraTime, sum / (p.width * p.height)});
    }
    void onCameraGone() override { ++*gone; }
};

// Sends a clip as the session would: its configuration, then its frames at 30 a second.
void play(VirtualCamera& camera, const testtools::EncodedClip& clip, double start) {
    camera.onVideoConfig(clip.avcC, clip.width, clip.height);
    for (size_t i = 0; i < clip.frames.size(); ++i) {
        const auto& unit = clip.frames[i];
        camera.onVideoFrame(unit, start + double(i) / 30, start + double(i) / 30 + 0.01,
                            accessUnitHasIdr(unit, 4));
    }
}

TEST(VirtualCamera, EveryFrameBecomesAPictureWithItsTimeAcrossAResolutionChange) {
    std::vector<RecordingSink::Seen> seen;
    int gone = 0;
    std::vector<std::unique_ptr<PictureSink>> sinks;
    sinks.push_back(std::make_unique<RecordingSink>(&seen, &gone));
    VirtualCamera camera(std::move(sinks));
    const auto& big = encodedClip(320, 240, 10);
    const auto& small = encodedClip(160, 120, 10);
    play(camera, big, 100.0);
    play(camera, small, 101.0);
    camera.onLost();
    play(camera, big, 200.0);  // the camera came back

    ASSERT_EQ(seen.size(), 30u);
    EXPECT_EQ(camera.pictures(), 30u);
    EXPECT_EQ(gone, 1);
    for (size_t i = 0; i < seen.size(); ++i) {
        const bool isSmall = i >= 10 && i < 20;
        EXPECT_EQ(seen[i].width, isSmall ? 160 : 320) << i;
        EXPECT_EQ(seen[i].height, isSmall ? 120 : 240) << i;
        const double start = i < 10 ? 100.0 : i < 20 ? 101.0 : 200.0;
        EXPECT_DOUBLE_EQ(seen[i].time, start + double(i % 10) / 30) << i;
        EXPECT_GT(seen[i].meanLuma, 20) << "picture " << i << " is black";
    }
}

TEST(VirtualCamera, AV4l2DeviceHeldByAReaderGetsEveryPictureAtItsFirstSize) {
    auto device = std::make_shared<FakeV4l2Output>();
    device->holdsFirstFormat = true;
    std::string error;
    auto sink = V4l2Sink::open(device->path, error, device);
    ASSERT_TRUE(sink) << error;
    std::vector<std::unique_ptr<PictureSink>> sinks;
    sinks.push_back(std::move(sink));
    VirtualCamera camera(std::move(sinks));
    play(camera, encodedClip(320, 240, 10), 10.0);
    play(camera, encodedClip(160, 120, 10), 11.0);

    ASSERT_EQ(device->setFormats.size(), 1u);
    EXPECT_EQ(device->setFormats[0].fmt.pix.pixelformat, uint32_t(V4L2_PIX_FMT_YUV420));
    EXPECT_EQ(device->setFormats[0].fmt.pix.width, 320u);
    const size_t frame = 320 * 240 * 3 / 2;
    ASSERT_EQ(device->written.size(), 20 * frame);
    // The scaled pictures are the camera's too, not black.
    const uint8_t* last = device->written.data() + 19 * frame;
    double sum = 0;
    for (size_t i = 0; i < 320 * 240; ++i) sum += last[i];
    EXPECT_GT(sum / (320 * 240), 20);
}

}  // namespace
}  // namespace vistrelo::tv::test
