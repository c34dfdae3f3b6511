/*
 * Checks frame orientation, digital zoom and the synthetic microphone against results worked out
 * by plain arithmetic. The picture tests fill a source with known values, run one operation into a
 * scratch buffer and compare samples at computed positions. The microphone test gathers samples in
 * a callback, waits until it has a tenth of a second, then measures frequency and amplitude.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/sim/SyntheticMicrophone.h"
#include "platform/software/LibyuvFrameOps.h"

namespace vistrelo::platform::sim {
namespace {

// A frame whose every luma sample and every chroma pair is distinct.
VideoFrameBuffer numbered(int32_t w, int32_t h) {
    VideoFrameBuffer f = VideoFrameBuffer::make(w, h);
    // Samples are 8 bits wide, so the values stay distinct only in a small picture: 8x6 uses luma
    // 0 to 47.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) f.y[size_t(y * f.yStride + x)] = uint8_t(y * w + x);
    for (int32_t y = 0; y < h / 2; ++y)
        for (int32_t x = 0; x < w / 2; ++x) {
            // At 8x6 the first chroma byte runs from 100 up to 111 and the second from 200 down to
            // 189, so swapped bytes or a mixed-up plane show as a mismatch.
            f.uv[size_t(y * f.uvStride + 2 * x)] = uint8_t(100 + y * (w / 2) + x);
            f.uv[size_t(y * f.uvStride + 2 * x + 1)] = uint8_t(200 - y * (w / 2) - x);
        }
    return f;
}

TEST(LibyuvFrameOps, OrientationAndMirroringMovePixelsWhereTheyBelong) {
    // Unequal sides expose a missed exchange of width and height, and even ones halve exactly for
    // chroma.
    const int32_t w = 8, h = 6;
    const VideoFrameBuffer src = numbered(w, h);
    // For each case: the source position of destination (x, y) in a w' x h' picture.
    using Map = std::function<std::pair<int, int>(int x, int y, int dw, int dh)>;
    struct Row {
        Rotation rotation;
        bool mirror;
        Map map;
    } rows[] = {
        {Rotation::None, false,
         [](int x, int y, int, int) {
             return std::pair{x, y};
         }},
        {Rotation::None, true,
         [](int x, int y, int dw, int) {
             return std::pair{dw - 1 - x, y};
         }},
        {Rotation::Cw90, false,
         [](int x, int y, int dw, int) {
             // A clockwise turn brings the bottom left corner to the top left: with dw = 6,
             // destination (0, 0) reads source (0, 5).
             return std::pair{y, dw - 1 - x};
         }},
        {Rotation::Cw180, false,
         [](int x, int y, int dw, int dh) {
             return std::pair{dw - 1 - x, dh - 1 - y};
         }},
        {Rotation::Cw270, false,
         [](int x, int y, int, int dh) {
             return std::pair{dh - 1 - y, x};
         }},
        {Rotation::Cw90, true,
         [](int x, int y, int, int) {
             // The mirror applies after the turn: putting dw - 1 - x for x in the Cw90 map leaves
             // (y, x). Mirroring first would give another picture.
             return std::pair{y, x};
         }},
    };
    auto ops = software::makeLibyuvFrameOps();
    for (const auto& r : rows) {
        VideoFrameBuffer dst;
        VideoFrame in = src.view();
        in.time = 12.5;
        const VideoFrame out = ops->orient(in, r.rotation, r.mirror, dst);
        if (r.rotation == Rotation::None && !r.mirror) {
            // Nothing to do: the frame itself, not a copy.
            EXPECT_EQ(out.y.data(), in.y.data());
            EXPECT_EQ(out.uv.data(), in.uv.data());
            EXPECT_EQ(out.time, 12.5);
            EXPECT_TRUE(dst.y.empty()) << "the scratch buffer was written";
            // Fills dst so that the size, time and pixel checks below also serve the case that
            // left it empty.
            dst = VideoFrameBuffer::copyOf(out);
        } else {
            // The result is a view into dst, so dst has to outlive it.
            EXPECT_EQ(out.y.data(), dst.y.data());
        }
        const bool quarter = r.rotation == Rotation::Cw90 || r.rotation == Rotation::Cw270;
        ASSERT_EQ(dst.width, quarter ? h : w);
        ASSERT_EQ(dst.height, quarter ? w : h);
        EXPECT_EQ(dst.time, 12.5);
        for (int y = 0; y < dst.height; ++y)
            for (int x = 0; x < dst.width; ++x) {
                auto [sx, sy] = r.map(x, y, dst.width, dst.height);
                ASSERT_EQ(dst.y[size_t(y * dst.yStride + x)], src.y[size_t(sy * src.yStride + sx)])
                    << int(r.rotation) << (r.mirror ? " mirrored" : "") << " at " << x << "," << y;
            }
        for (int y = 0; y < dst.height / 2; ++y)
            for (int x = 0; x < dst.width / 2; ++x) {
                // The same map works on the half-size chroma grid when given its dimensions; both
                // bytes of a pair must move together.
                auto [sx, sy] = r.map(x, y, dst.width / 2, dst.height / 2);
                for (int c = 0; c < 2; ++c) {
                    ASSERT_EQ(dst.uv[size_t(y * dst.uvStride + 2 * x + c)],
                              src.uv[size_t(sy * src.uvStride + 2 * sx + c)])
                        << "chroma " << int(r.rotation) << " at " << x << "," << y;
                }
            }
    }
}

TEST(LibyuvFrameOps, DigitalZoomMagnifiesTheCentre) {
    const int32_t w = 640, h = 360;
    VideoFrameBuffer src = VideoFrameBuffer::make(w, h);
    // A horizontal ramp from 16 to 215, the same in every row, so a sample's value tells which
    // source column it came from.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) src.y[size_t(y * w + x)] = uint8_t(16 + x * 200 / w);
    auto ops = software::makeLibyuvFrameOps();
    VideoFrameBuffer dst;
    ops->zoom(src.view(), 2.0, dst);
    ASSERT_EQ(dst.width, w);
    ASSERT_EQ(dst.height, h);
    // At 2x, column x shows the source column w/4 + x/2.
    for (int x : {0, 100, 320, 500, 639}) {
        // For x = 320 the source column is 160 + 160 = 320, which gives 16 + 100 = 116. The
        // tolerance of 2 leaves room for interpolation and rounding.
        const int want = 16 + (w / 4 + x / 2) * 200 / w;
        EXPECT_NEAR(dst.y[size_t(h / 2 * w + x)], want, 2) << x;
    }
    // dst still holds the 2x picture, so equality also shows that it was fully overwritten.
    ops->zoom(src.view(), 1.0, dst);
    EXPECT_EQ(dst.y, src.y) << "no zoom: a copy";
}

TEST(SyntheticMicrophone, ToneIsSixteenBitMonoAt44100) {
    SyntheticMicrophone mic;
    EXPECT_EQ(mic.format().sampleRate, 44100.0);
    EXPECT_EQ(mic.format().channelsPerFrame, 1);
    EXPECT_EQ(mic.format().bitsPerChannel, 16);
    std::mutex m;
    std::condition_variable cv;
    std::vector<int16_t> samples;
    ASSERT_TRUE(mic.start([&](const AudioBuffer& b) {
        std::lock_guard lock(m);
        // The bound skips an odd last byte. Bytes 0x34, 0x12 make 0x1234, and the cast through
        // uint16_t to int16_t restores the sign.
        for (size_t i = 0; i + 1 < b.data.size(); i += 2) {
            samples.push_back(int16_t(uint16_t(b.data[i] | b.data[i + 1] << 8)));  // little-endian
        }
        cv.notify_all();
    }));
    {
        std::unique_lock lock(m);
        // 4410 samples are 0.1 s at 44100 Hz; the ten seconds are only a limit for a stalled
        // source.
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return samples.size() >= 4410; }));
    }
    // The samples are read without the lock from here on, so no callback may run once stop
    // returns.
    mic.stop();
    // 440 Hz: about 44 rising zero crossings in 0.1 s, and a real amplitude.
    int crossings = 0, peak = 0;
    for (size_t i = 1; i < 4410; ++i) {
        // Counts steps from negative to non-negative, one per period: 440 x 0.1 = 44, give or take
        // one for where the window cuts the wave.
        crossings += samples[i - 1] < 0 && samples[i] >= 0;
        peak = std::max(peak, std::abs(int(samples[i])));
    }
    EXPECT_NEAR(crossings, 44, 1);
    EXPECT_GT(peak, 4000);
}

}  // namespace
}  // namespace vistrelo::platform::sim
