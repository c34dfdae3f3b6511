#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sim/SyntheticCamera.h"
#include "platform/sim/SyntheticMicrophone.h"

namespace vistrelo::platform::sim {
namespace {

struct MarkCase {
    const char* what;
    double first;
    double step;
    int count;
    std::vector<int> marked;  // indices of the captures that carry the mark
};

TEST(SyncMarks, MarkTheCaptureNearestEachWholeSecond) {
    const double frame = 1.0 / 30.0;
    const MarkCase cases[] = {
        // 9.94 + 2/30 = 10.0067 is nearer 10 than 9.9733; 9.94 + 32/30 = 11.0067 nearer 11.
        {"frames across two seconds", 9.94, frame, 40, {2, 32}},
        {"a first capture on the second only starts the count", 7.0, frame, 20, {}},
        {"a clock that stands still", 5.0, 0.0, 100, {}},
        {"a capture per second", 3.2, 1.0, 4, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SyncMarks marks(c.step > 0 ? c.step : frame);
        std::vector<int> marked;
        for (int i = 0; i < c.count; ++i)
            if (marks.markAt(c.first + i * c.step)) marked.push_back(i);
        EXPECT_EQ(marked, c.marked) << c.what;
    }
}

// The real devices on the real clock: the camera's white frames and the microphone's clicks come
// at the same whole seconds.
TEST(SyncMarks, CameraFlashesAndMicrophoneClicksAtTheSameInstants) {
    auto clock = systemClock();
    SyntheticCamera camera(backCameraTraits(), clock);
    SyntheticMicrophone mic(clock);
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> flashes, clicks;
    double maxPlainLuma = 0;
    bool inClick = false;
    double clickStart = 0, lastLoud = -1;
    std::vector<double> clickLengths;

    ASSERT_TRUE(camera.startStreaming(SessionPreset::Low, [&](const VideoFrame& f) {
        double sum = 0;
        for (int32_t y = 0; y < f.height; ++y)
            for (int32_t x = 0; x < f.width; ++x) sum += f.y[size_t(y * f.yStride + x)];
        const double mean = sum / (double(f.width) * double(f.height));
        std::lock_guard lock(m);
        if (mean >= SyntheticCamera::kFlashLuma - 0.5) {
            flashes.push_back(f.time);
        } else {
            maxPlainLuma = std::max(maxPlainLuma, mean);
        }
        cv.notify_all();
    }));
    ASSERT_TRUE(mic.start([&](const AudioBuffer& b) {
        const double period = 1.0 / SyntheticMicrophone::kSampleRate;
        std::lock_guard lock(m);
        for (int32_t i = 0; i < b.frames; ++i) {
            const auto v =
                int16_t(uint16_t(b.data[size_t(i) * 2] | b.data[size_t(i) * 2 + 1] << 8));
            const double t = b.time - double(b.frames - 1 - i) * period;
            const bool loud = std::abs(int(v)) > 12000;  // three halves of the tone's amplitude
            if (loud && !inClick) {
                inClick = true;
                clickStart = t;
                clicks.push_back(t);
            }
            if (loud) lastLoud = t;
            if (inClick && !loud && t - lastLoud > 0.002) {  // past the last loud half-wave
                inClick = false;
                clickLengths.push_back(lastLoud - clickStart);
            }
        }
        cv.notify_all();
    }));
    {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(10),
                    [&] { return flashes.size() >= 2 && clickLengths.size() >= 2; });
    }
    camera.stopStreaming();
    mic.stop();

    std::lock_guard lock(m);
    ASSERT_GE(flashes.size(), 2u);
    ASSERT_GE(clickLengths.size(), 2u);
    EXPECT_LT(maxPlainLuma, 200.0) << "the pattern itself never looks like a flash";
    for (double t : flashes) EXPECT_LE(std::abs(t - std::round(t)), 0.5 / 30.0 + 0.005) << t;
    for (size_t i = 1; i < flashes.size(); ++i) EXPECT_NEAR(flashes[i] - flashes[i - 1], 1.0, 0.05);
    for (double t : clicks) EXPECT_LE(std::abs(t - std::round(t)), 0.001) << t;
    for (double length : clickLengths) {
        EXPECT_GT(length, 0.003);
        EXPECT_LT(length, 0.006);
    }
    // Each flash has its click at the same whole second.
    for (double f : flashes) {
        bool paired = false;
        for (double c : clicks) paired = paired || std::round(c) == std::round(f);
        EXPECT_TRUE(paired || std::round(f) > std::round(clicks.back()) ||
                    std::round(f) < std::round(clicks.front()))
            << "flash at " << f << " has no click";
    }
}

// The picture does not depend on the buffer it is drawn into: one of its shape, one with no
// shape yet, or a reused one that holds an earlier picture (a flash, another frame); and its
// colours are where the pattern puts them.
TEST(SyntheticCameraDraw, SamePictureWhateverBufferItIsDrawnInto) {
    struct DrawCase {
        const char* what;
        SyntheticCameraTraits traits;
        SyntheticCamera::DrawState state;
    };
    SyntheticCamera::DrawState plain;
    plain.frameNumber = 77;
    SyntheticCamera::DrawState lit = plain;
    lit.torchOn = true;
    lit.frameNumber = 119;
    lit.focus = {0.2, 0.7};
    const DrawCase cases[] = {
        {"back camera", backCameraTraits(), plain},
        {"torch on, focus moved", backCameraTraits(), lit},
        {"front camera", frontCameraTraits(), plain},
    };
    constexpr int32_t kWidth = 320, kHeight = 240;
    for (const auto& c : cases) {
        SyntheticCamera camera(c.traits);
        auto scene = VideoFrameBuffer::make(kWidth, kHeight);
        auto direct = VideoFrameBuffer::make(kWidth, kHeight);
        camera.draw(c.state, scene, direct);

        // The colours where the test pattern puts them: the camera's chroma behind the scene,
        // neutral chroma under the text, the focus cross's own colour at its centre.
        auto chromaAt = [&](int32_t x, int32_t y) {
            const size_t at = size_t(y / 2) * size_t(direct.uvStride) + size_t(x / 2) * 2;
            return std::pair<int, int>(direct.uv[at], direct.uv[at + 1]);
        };
        const bool back = c.traits.position == kCameraPositionBack;
        EXPECT_EQ(chromaAt(kWidth / 2, kHeight - 1),
                  back ? std::pair(160, 110) : std::pair(110, 165))
            << c.what;
        EXPECT_EQ(chromaAt(10, 10), std::pair(128, 128)) << c.what;
        const int32_t fx = int32_t(c.state.focus.x * (kWidth - 1)),
                      fy = int32_t(c.state.focus.y * (kHeight - 1));
        EXPECT_EQ(chromaAt(fx, fy), std::pair(90, 240)) << c.what;

        VideoFrameBuffer copied;  // no shape yet: drawing gives it one
        camera.draw(c.state, scene, copied);
        EXPECT_EQ(copied.y, direct.y) << c.what;
        EXPECT_EQ(copied.uv, direct.uv) << c.what;

        auto reused = VideoFrameBuffer::make(kWidth, kHeight);
        SyntheticCamera::DrawState flash;
        flash.syncFlash = true;
        camera.draw(flash, scene, reused);
        SyntheticCamera::DrawState other = c.state;
        other.frameNumber += 31;
        other.focus = {0.9, 0.1};
        camera.draw(other, scene, reused);
        camera.draw(c.state, scene, reused);
        EXPECT_EQ(reused.y, direct.y) << c.what;
        EXPECT_EQ(reused.uv, direct.uv) << c.what;
    }
}

}  // namespace
}  // namespace vistrelo::platform::sim
