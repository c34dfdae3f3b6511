// A still must show what the video shows: the JPEG of a frame, decoded, against the same frame
// encoded by libx264 and decoded by the ffmpeg program.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "capture/H264Encode.h"
#include "platform/linux/TurboJpegEncoder.h"
#include "platform/linux/X264Compression.h"
#include "platform/sim/SyntheticCamera.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"

namespace vistrelo::capture {
namespace {

constexpr int kWidth = 640, kHeight = 480;

// A square in luma pixels with its top left corner at x, y. Position and size should be even,
// because one chroma pair covers 2x2 pixels and an odd edge would also recolour pixels outside the
// box.
struct Box {
    int x, y, size;
    uint8_t luma;
};
constexpr Box kBlack{32, 32, 96, 16};    // video-range black
constexpr Box kWhite{160, 32, 96, 235};  // video-range white

// Fills the box in an NV12 frame, without clipping, so it must lie inside the picture. Chroma has
// half the rows, with two bytes for every two columns: pixel row 33, column 35 uses chroma row 16,
// bytes 34 and 35. The value 128 is neutral, which leaves the box pure grey.
void paint(platform::VideoFrameBuffer& f, const Box& b) {
    for (int r = b.y; r < b.y + b.size; ++r) {
        for (int c = b.x; c < b.x + b.size; ++c) {
            f.y[size_t(r) * size_t(f.yStride) + size_t(c)] = b.luma;
            f.uv[size_t(r / 2) * size_t(f.uvStride) + size_t(c / 2) * 2] = 128;
            f.uv[size_t(r / 2) * size_t(f.uvStride) + size_t(c / 2) * 2 + 1] = 128;
        }
    }
}

// The synthetic camera's picture with a black and a white box on it.
platform::VideoFrameBuffer testPicture() {
    platform::sim::SyntheticCamera cam(platform::sim::backCameraTraits());
    auto scene = platform::VideoFrameBuffer::make(kWidth, kHeight);
    auto frame = platform::VideoFrameBuffer::make(kWidth, kHeight);
    platform::sim::SyntheticCamera::DrawState st;
    // A fixed frame number gives the same picture on every run.
    st.frameNumber = 42;
    cam.draw(st, scene, frame);
    paint(frame, kBlack);
    paint(frame, kWhite);
    return frame;
}

// Returns tightly packed RGB, three bytes per pixel, or an empty vector if the header or the image
// can't be decoded. The size comes from the JPEG's own header through w and h.
std::vector<uint8_t> decodeJpeg(const std::vector<uint8_t>& jpeg, int* w, int* h) {
    tjhandle t = tjInitDecompress();
    int sub = 0, cs = 0;
    std::vector<uint8_t> rgb;
    if (tjDecompressHeader3(t, jpeg.data(), jpeg.size(), w, h, &sub, &cs) == 0) {
        rgb.resize(size_t(*w) * size_t(*h) * 3);
        if (tjDecompress2(t, jpeg.data(), jpeg.size(), rgb.data(), *w, 0, *h, TJPF_RGB,
                          TJFLAG_ACCURATEDCT) != 0) {
            rgb.clear();
        }
    }
    tjDestroy(t);
    return rgb;
}

// An Annex B byte stream (start codes) from the avcC record and 4-byte-size access units.
std::vector<uint8_t> annexB(const std::vector<uint8_t>& avcC,
                            const std::vector<std::vector<uint8_t>>& units) {
    static const uint8_t kStart[] = {0, 0, 0, 1};
    std::vector<uint8_t> out;
    auto put = [&](const uint8_t* p, size_t n) {
        out.insert(out.end(), kStart, kStart + 4);
        out.insert(out.end(), p, p + n);
    };
    // Skips the five fixed bytes of the record; the next byte holds the SPS count.
    size_t i = 5;
    for (int list = 0; list < 2 && i < avcC.size(); ++list) {  // SPS, then PPS
        // The SPS count shares its byte with three reserved bits, so 0xE1 means one set. The PPS
        // count uses its whole byte.
        const int count = list == 0 ? (avcC[i] & 0x1F) : avcC[i];
        ++i;
        for (int k = 0; k < count && i + 2 <= avcC.size(); ++k) {
            // Sizes here are two bytes, high byte first: 0x00 0x19 is 25, and i then moves on by
            // 27.
            const size_t n = size_t(avcC[i]) << 8 | avcC[i + 1];
            put(avcC.data() + i + 2, n);
            i += 2 + n;
        }
    }
    for (const auto& au : units) {
        // One access unit can hold several NAL units. Each size leaves out its own four bytes,
        // hence the step of 4 + n.
        for (size_t j = 0; j + 4 <= au.size();) {
            const size_t n =
                size_t(au[j]) << 24 | size_t(au[j + 1]) << 16 | size_t(au[j + 2]) << 8 | au[j + 3];
            put(au.data() + j + 4, n);
            j += 4 + n;
        }
    }
    return out;
}

// Encodes the picture as `count` frames of a live stream and returns the last one as ffmpeg
// decodes it to RGB (repeating the picture lets the encoder refine it, as a still scene does).
std::vector<uint8_t> videoOf(const platform::VideoFrameBuffer& picture, int count) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint8_t> avcC;
    std::vector<std::vector<uint8_t>> units;
    {
        // The encoder lives in this inner block so that it is gone before avcC and units are read
        // below without the lock.
        H264Encode enc(std::make_shared<platform::linux_backend::X264CompressionFactory>(), kWidth,
                       kHeight, 30, liveBitrateForSize(kWidth, kHeight), true, 0,
                       [&](std::span<const uint8_t> d, bool config, double, double) {
                           // A configuration replaces the stored one, while each frame adds a new
                           // access unit.
                           std::lock_guard lock(m);
                           (config ? avcC : units.emplace_back()).assign(d.begin(), d.end());
                           cv.notify_all();
                       });
        for (int n = 0; n < count; ++n) {
            auto f = picture.view();
            f.time = double(n) / 30.0;
            enc.pushBuffer(f);
            std::unique_lock lock(m);  // one at a time, so none is dropped as "busy"
            // After frame n is pushed, n + 1 units must exist, so the encoder has to emit each
            // frame without waiting for the next. A timeout returns an empty picture, which the
            // test reports as a size mismatch.
            if (!cv.wait_for(lock, std::chrono::seconds(20),
                             [&] { return units.size() > size_t(n); })) {
                return {};
            }
        }
    }
    testsupport::TempDir dir("vistrelo-still");
    const std::string h264 = dir.file("video.h264"), rgb = dir.file("video.rgb");
    const auto stream = annexB(avcC, units);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(h264, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    int status = -1;
    testsupport::runCommand("ffmpeg -nostdin -v error -f h264 -i " + testsupport::shellQuote(h264) +
                                " -f rawvideo -pix_fmt rgb24 -y " + testsupport::shellQuote(rgb),
                            &status);
    std::ifstream in(rgb, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    const size_t frame = size_t(kWidth) * kHeight * 3;
    // Raw RGB has no headers, so the size proves the frame count: 640 x 480 x 3 is 921600 bytes a
    // frame, 7372800 for eight. A lost or extra frame is treated as a failure.
    if (status != 0 || all.size() != frame * size_t(count)) {
        return {};
    }
    return {all.end() - std::ptrdiff_t(frame), all.end()};
}

// Averages the three channels together over the box less 8 pixels on each side, where compression
// blurs the edge. A 96-pixel box leaves 80 x 80 pixels, or 19200 values. The size must be above
// 16, or nothing is summed and n stays 0.
double boxMean(const std::vector<uint8_t>& rgb, const Box& b) {
    double sum = 0;
    int n = 0;
    for (int r = b.y + 8; r < b.y + b.size - 8; ++r) {  // away from the edges
        for (int c = (b.x + 8) * 3; c < (b.x + b.size - 8) * 3; ++c) {
            sum += rgb[size_t(r) * kWidth * 3 + size_t(c)];
            ++n;
        }
    }
    return sum / n;
}

TEST(StillLevels, TheStillDecodesToTheVideoFramesPixels) {
    const auto picture = testPicture();
    auto jpegEncoder = platform::linux_backend::makeTurboJpegEncoder();
    // Quality 100 keeps JPEG loss small, so a difference found below points to the colour
    // conversion.
    const auto jpeg = jpegEncoder->encode(picture.view(), 100);
    int w = 0, h = 0;
    const auto still = decodeJpeg(jpeg, &w, &h);
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    ASSERT_EQ(still.size(), size_t(kWidth) * kHeight * 3);

    const auto video = videoOf(picture, 8);
    ASSERT_EQ(video.size(), still.size()) << "ffmpeg decoded the stream";

    double diff = 0;
    for (size_t i = 0; i < still.size(); ++i) {
        diff += std::abs(int(still[i]) - int(video[i]));
    }
    diff /= double(still.size());
    // An average over the whole picture can hide an error in a small area, so the boxes are also
    // checked on their own.
    EXPECT_LT(diff, 2.5) << "mean absolute difference per channel";

    // Video-range black and white are RGB 0 and 255 in both.
    EXPECT_LT(boxMean(still, kBlack), 2.0);
    // Video-range luma is stretched by 255/219 from 16. Without that step black would decode to 16
    // and white to 235, and both limits would fail.
    EXPECT_LT(boxMean(video, kBlack), 2.0);
    EXPECT_GT(boxMean(still, kWhite), 253.0);
    EXPECT_GT(boxMean(video, kWhite), 253.0);
    EXPECT_NEAR(boxMean(still, kBlack), boxMean(video, kBlack), 1.5);
    EXPECT_NEAR(boxMean(still, kWhite), boxMean(video, kWhite), 1.5);
}

}  // namespace
}  // namespace vistrelo::capture
