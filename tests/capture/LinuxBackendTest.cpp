#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/linux/PulseMicrophone.h"
#include "platform/linux/V4l2Camera.h"
#include "platform/sim/SoftwareCaptureSystem.h"

namespace vistrelo::platform::linux_backend {
namespace {

std::string firstVideoDevice() {
    std::error_code ec;
    for (int i = 0; i < 64; ++i) {
        const std::string p = "/dev/video" + std::to_string(i);
        if (std::filesystem::exists(p, ec)) return p;
    }
    return {};
}

TEST(V4l2Camera, AMissingDeviceIsLeftOut) {
    EXPECT_TRUE(openV4l2Cameras("v4l2:/dev/vistrelo-no-such-video").empty());
    std::string error;
    EXPECT_EQ(openV4l2Camera("/dev/null", 1, systemClock(), &error), nullptr);
    EXPECT_NE(error.find("/dev/null"), std::string::npos);
}

TEST(V4l2Camera, StreamsNv12FramesOfThePresetSize) {
    const std::string path = firstVideoDevice();
    if (path.empty()) {
        GTEST_SKIP() << "needs a V4L2 capture device (/dev/video*)";
    }
    auto cams = openV4l2Cameras("v4l2:" + path);
    if (cams.empty()) {
        GTEST_SKIP() << "needs a V4L2 capture device that can be opened: " << path;
    }
    auto& cam = cams.front();
    EXPECT_EQ(cam->position(), kCameraPositionBack);
    const PictureSize high = cam->formatForPreset(SessionPreset::High);
    ASSERT_GT(high.width, 0);
    EXPECT_LE(high.width, 1920);
    std::mutex m;
    std::condition_variable cv;
    int frames = 0;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(cam->startStreaming(SessionPreset::High, [&](const VideoFrame& f) {
        std::lock_guard lock(m);
        ++frames;
        w = f.width;
        h = f.height;
        cv.notify_all();
    }));
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return frames >= 3; }));
    }
    cam->stopStreaming();
    EXPECT_EQ(w, high.width);
    EXPECT_EQ(h, high.height);
    // Zoom: the device's range or digital zoom, never below 1.
    EXPECT_GE(cam->videoMaxZoomFactor(), 1.0);
    ASSERT_TRUE(cam->lockForConfiguration());
    cam->rampToVideoZoomFactor(100.0, 0.0f);
    EXPECT_DOUBLE_EQ(cam->videoZoomFactor(), cam->videoMaxZoomFactor());
    cam->unlockForConfiguration();
}

TEST(PulseMicrophone, DeliversMono44100Pcm) {
    auto mic = makePulseMicrophone();
    std::mutex m;
    std::condition_variable cv;
    int buffers = 0;
    AudioStreamDescription fmt;
    size_t bytes = 0;
    if (!mic->start([&](const AudioBuffer& b) {
            std::lock_guard lock(m);
            ++buffers;
            fmt = b.format;
            bytes = b.data.size();
            cv.notify_all();
        })) {
        GTEST_SKIP() << "needs a PulseAudio server with a recording source";
    }
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return buffers >= 2; }));
    }
    mic->stop();
    EXPECT_EQ(fmt.channelsPerFrame, 1);
    EXPECT_EQ(fmt.sampleRate, 44100.0);
    EXPECT_EQ(bytes, 2048u);
}

}  // namespace
}  // namespace vistrelo::platform::linux_backend
