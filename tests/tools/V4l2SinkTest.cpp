// The V4L2 output sink: opening checks, format negotiation with devices that take, adjust or
// refuse formats and sizes, the bytes of each picture, a resolution change, write errors; and
// the same against a real v4l2loopback device where this machine has one.

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tools/FakeV4l2Output.h"
#include "tools/TestPictures.h"
#include "vistrelo-tv/V4l2Sink.h"

namespace vistrelo::tv::test {
namespace {

// The bytes the device should get for picture `n` of this size in this format.
std::vector<uint8_t> expectedFrame(uint32_t fourcc, int width, int height, int n,
                                   uint32_t bytesPerLine) {
    // Halves are rounded down here but up in TestPicture, so the two agree for even sizes, which
    // is what the tests use.
    const int cw = width / 2, ch = height / 2;
    if (fourcc == V4L2_PIX_FMT_YUYV) {
        std::vector<uint8_t> out(size_t(bytesPerLine) * size_t(height), 0);
        for (int y = 0; y < height; ++y) {
            uint8_t* line = out.data() + size_t(y) * bytesPerLine;
            // Two pixels share four bytes, and two lines share one chroma row. For x = 2, y = 3,
            // bytes 4 to 7 of the line are luma (2,3), Cb (1,1), luma (3,3) and Cr (1,1).
            for (int x = 0; x < width; x += 2) {
                line[2 * x + 0] = lumaAt(x, y, n);
                line[2 * x + 1] = cbAt(x / 2, y / 2, n);
                line[2 * x + 2] = lumaAt(x + 1, y, n);
                line[2 * x + 3] = crAt(x / 2, y / 2, n);
            }
        }
        return out;
    }
    // Chroma lines are half as long as luma lines, padding included. With 128 bytes per line and
    // 48 lines, U starts at 6144, V at 7680, and the whole picture is 9216 bytes.
    const uint32_t chromaLine = bytesPerLine / 2;
    std::vector<uint8_t> out(size_t(bytesPerLine) * size_t(height) * 3 / 2, 0);
    uint8_t* u = out.data() + size_t(bytesPerLine) * size_t(height);
    uint8_t* v = u + size_t(chromaLine) * size_t(ch);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) out[size_t(y) * bytesPerLine + size_t(x)] = lumaAt(x, y, n);
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            u[size_t(y) * chromaLine + size_t(x)] = cbAt(x, y, n);
            v[size_t(y) * chromaLine + size_t(x)] = crAt(x, y, n);
        }
    }
    return out;
}

// Planar 4:2:0 with lines longer than the picture: the padding is not part of it, compare the
// rest line by line.
void expectSamePlanarPicture(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                             uint32_t bytesPerLine, int width, int height) {
    // The sizes must match before the loops index both buffers. A failure here leaves this helper,
    // not the test that called it.
    ASSERT_EQ(got.size(), want.size());
    // Mismatches are counted and reported once, so a wrong picture gives one failure instead of
    // thousands.
    size_t mismatches = 0;
    auto compare = [&](size_t offset, uint32_t line, int visible, int lines) {
        for (int y = 0; y < lines; ++y)
            for (int x = 0; x < visible; ++x) {
                const size_t i = offset + size_t(y) * line + size_t(x);
                mismatches += got[i] != want[i];
            }
    };
    const size_t luma = size_t(bytesPerLine) * size_t(height);
    const size_t chroma = size_t(bytesPerLine / 2) * size_t(height / 2);
    compare(0, bytesPerLine, width, height);
    compare(luma, bytesPerLine / 2, width / 2, height / 2);
    compare(luma + chroma, bytesPerLine / 2, width / 2, height / 2);
    EXPECT_EQ(mismatches, 0u);
}

// Opens a sink on the fake, which stays shared with the test so that its settings can be changed
// and its records read afterwards. ASSERT cannot be used in a function that returns a value, so a
// failed open comes back as null and callers must check the result.
std::unique_ptr<V4l2Sink> openFake(const std::shared_ptr<FakeV4l2Output>& device) {
    std::string error;
    auto sink = V4l2Sink::open(device->path, error, device);
    EXPECT_TRUE(sink) << error;
    return sink;
}

TEST(V4l2Sink, OpeningTellsWhatIsWrongWithTheDevice) {
    struct Case {
        const char* what;
        const char* path;
        uint32_t capabilities;
        bool notV4l2;
        // A part of the message the user should see; the rest of the wording is free to change.
        const char* saying;
    };
    const Case cases[] = {
        {"no such device", "/dev/video-missing", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_READWRITE, false,
         "sudo modprobe v4l2loopback exclusive_caps=1 card_label=Vistrelo"},
        {"a camera", "/dev/fake-output", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, false,
         "is not a video output device: it is a capture device"},
        {"an output without write()", "/dev/fake-output",
         V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, false, "does not take pictures by write()"},
        {"not V4L2 at all", "/dev/fake-output", 0, true, "is not a V4L2 device"},
    };
    for (const auto& c : cases) {
        auto device = std::make_shared<FakeV4l2Output>();
        device->capabilities = c.capabilities;
        device->notV4l2 = c.notV4l2;
        std::string error;
        EXPECT_FALSE(V4l2Sink::open(c.path, error, device)) << c.what;
        EXPECT_NE(error.find(c.saying), std::string::npos) << c.what << ": " << error;
        // A device that was opened and then rejected must be closed again, or each failed try
        // would leak a descriptor.
        EXPECT_EQ(device->opens, device->closes) << c.what;
    }
}

TEST(V4l2Sink, NegotiatesAFormatTheDeviceTakesAndWritesEachPictureInIt) {
    struct Case {
        const char* what;
        std::set<uint32_t> formats;
        // Separates the two ways a device can turn down a format: answering with one of its own,
        // or failing the request. The sink has to end up with YUYV in both.
        bool refuseUnknown;
        uint32_t linePadding;
        uint32_t wantFourcc;
    };
    const Case cases[] = {
        {"planar 4:2:0 first",
         {V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YUYV},
         false,
         0,
         V4L2_PIX_FMT_YUV420},
        {"YUYV only, answering with it", {V4L2_PIX_FMT_YUYV}, false, 0, V4L2_PIX_FMT_YUYV},
        {"YUYV only, refusing the other", {V4L2_PIX_FMT_YUYV}, true, 0, V4L2_PIX_FMT_YUYV},
        {"planar 4:2:0 with padded lines", {V4L2_PIX_FMT_YUV420}, false, 64, V4L2_PIX_FMT_YUV420},
    };
    constexpr int kWidth = 64, kHeight = 48;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = std::make_shared<FakeV4l2Output>();
        device->formats = c.formats;
        device->refuseUnknownFormat = c.refuseUnknown;
        device->linePadding = c.linePadding;
        auto sink = openFake(device);
        ASSERT_TRUE(sink);
        // The temporary picture lives until the end of the statement, so its view is valid during
        // the call. Each number gives different samples, so repeated or swapped pictures would
        // show.
        for (int n = 0; n < 3; ++n) sink->onPicture(TestPicture(kWidth, kHeight, n).view());
        EXPECT_FALSE(sink->failed()) << sink->lastError();
        EXPECT_EQ(sink->pixelFormat(), c.wantFourcc);
        EXPECT_EQ(sink->width(), kWidth);
        EXPECT_EQ(sink->height(), kHeight);
        EXPECT_EQ(sink->framesWritten(), 3u);
        ASSERT_FALSE(device->setFormats.empty());
        // The last format set is the one the pictures were written in, so its sizeimage and
        // bytesperline are used to cut up the written bytes and to build the expected ones.
        const auto& pix = device->setFormats.back().fmt.pix;
        EXPECT_EQ(device->setFormats.back().type, V4L2_BUF_TYPE_VIDEO_OUTPUT);
        EXPECT_EQ(pix.field, uint32_t(V4L2_FIELD_NONE));
        // Exactly three pictures, with nothing before, between or after them; this also keeps the
        // slices below inside the buffer.
        ASSERT_EQ(device->written.size(), 3 * size_t(pix.sizeimage));
        for (int n = 0; n < 3; ++n) {
            const std::vector<uint8_t> got(device->written.begin() + long(n) * pix.sizeimage,
                                           device->written.begin() + long(n + 1) * pix.sizeimage);
            const auto want = expectedFrame(c.wantFourcc, kWidth, kHeight, n, pix.bytesperline);
            // The YUYV cases have no line padding, so whole buffers can be compared. Planar lines
            // may be padded, and those bytes are left out.
            if (c.wantFourcc == V4L2_PIX_FMT_YUYV)
                EXPECT_EQ(got, want) << "picture " << n;
            else
                expectSamePlanarPicture(got, want, pix.bytesperline, kWidth, kHeight);
        }
    }
}

TEST(V4l2Sink, ADeviceThatCannotTakeThePictureSizeIsAnErrorAndNothingIsWritten) {
    auto device = std::make_shared<FakeV4l2Output>();
    device->maxWidth = 640;
    device->maxHeight = 480;
    auto sink = openFake(device);
    ASSERT_TRUE(sink);
    sink->onPicture(TestPicture(1280, 720).view());
    // A second picture after the refusal must neither reach the device nor clear the error.
    sink->onPicture(TestPicture(1280, 720, 1).view());
    EXPECT_TRUE(sink->failed());
    EXPECT_NE(sink->lastError().find("refuses pictures of 1280x720"), std::string::npos)
        << sink->lastError();
    EXPECT_NE(sink->lastError().find("offers YU12 640x480"), std::string::npos)
        << sink->lastError();
    EXPECT_TRUE(device->written.empty());
    EXPECT_EQ(sink->framesWritten(), 0u);
}

TEST(V4l2Sink, ANewPictureSizeSetsTheFormatAgain) {
    auto device = std::make_shared<FakeV4l2Output>();
    auto sink = openFake(device);
    ASSERT_TRUE(sink);
    sink->onPicture(TestPicture(64, 48, 0).view());
    sink->onPicture(TestPicture(64, 48, 1).view());
    sink->onPicture(TestPicture(32, 24, 2).view());
    // Three pictures but two formats: the second picture has the size of the first and must not
    // set the format again.
    ASSERT_EQ(device->setFormats.size(), 2u);
    EXPECT_EQ(device->setFormats[1].fmt.pix.width, 32u);
    EXPECT_EQ(device->setFormats[1].fmt.pix.height, 24u);
    EXPECT_EQ(sink->width(), 32);
    // 4608 and 1152 bytes, so the device should hold 10368 in all, with the small picture at the
    // end.
    const size_t big = 64 * 48 * 3 / 2, small = 32 * 24 * 3 / 2;
    ASSERT_EQ(device->written.size(), 2 * big + small);
    const std::vector<uint8_t> last(device->written.end() - long(small), device->written.end());
    EXPECT_EQ(last, expectedFrame(V4L2_PIX_FMT_YUV420, 32, 24, 2, 32));
}

TEST(V4l2Sink, ADeviceHeldAtItsSizeGetsThePicturesScaledToIt) {
    auto device = std::make_shared<FakeV4l2Output>();
    device->holdsFirstFormat = true;
    auto sink = openFake(device);
    ASSERT_TRUE(sink);
    // This first picture fixes the device at 64x48; the larger ones after it have to be scaled
    // down.
    sink->onPicture(TestPicture(64, 48).view());
    // Flat pictures stay flat under averaging, so the expected samples do not depend on the
    // scaling method. The two have different values, so a stale picture in the last frame would be
    // noticed.
    sink->onPicture(TestPicture::flat(128, 96, 100, 50, 200).view());
    sink->onPicture(TestPicture::flat(128, 96, 90, 60, 210).view());
    EXPECT_FALSE(sink->failed()) << sink->lastError();
    EXPECT_EQ(sink->width(), 64);
    EXPECT_EQ(sink->height(), 48);
    EXPECT_EQ(device->setFormats.size(), 1u);  // the change was refused, the size stayed
    // 4608, 3072 and 768 bytes. The last frame starts at 9216, with U at 3072 and V at 3840 within
    // it.
    const size_t frame = 64 * 48 * 3 / 2, luma = 64 * 48, chroma = 32 * 24;
    ASSERT_EQ(device->written.size(), 3 * frame);
    const uint8_t* last = device->written.data() + 2 * frame;
    EXPECT_EQ(std::count(last, last + luma, 90), long(luma));
    EXPECT_EQ(std::count(last + luma, last + luma + chroma, 60), long(chroma));
    EXPECT_EQ(std::count(last + luma + chroma, last + frame, 210), long(chroma));
}

TEST(V4l2Sink, PartialWritesAddUpToThePictureAndAFailedWriteStopsTheSink) {
    auto device = std::make_shared<FakeV4l2Output>();
    // A picture of 4608 bytes then needs at least five writes, four of 1000 bytes and one of 608,
    // each going on where the one before stopped.
    device->writeLimit = 1000;
    auto sink = openFake(device);
    ASSERT_TRUE(sink);
    sink->onPicture(TestPicture(64, 48, 5).view());
    EXPECT_EQ(device->written, expectedFrame(V4L2_PIX_FMT_YUV420, 64, 48, 5, 64));

    device->writeErrno = ENOSPC;
    sink->onPicture(TestPicture(64, 48, 6).view());
    EXPECT_TRUE(sink->failed());
    EXPECT_NE(sink->lastError().find("cannot write to /dev/fake-output"), std::string::npos)
        << sink->lastError();
    // The device would take pictures again, but a failed sink stays stopped, so the count remains
    // at the one picture written before the error.
    device->writeErrno = 0;
    sink->onPicture(TestPicture(64, 48, 7).view());
    EXPECT_EQ(sink->framesWritten(), 1u);
}

// A v4l2loopback device of this machine, or empty.
std::string findLoopbackDevice() {
    // With the error code, a missing directory gives an empty loop instead of an exception, and
    // the result is then empty.
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/sys/devices/virtual/video4linux", ec)) {
        const std::string dev = "/dev/" + entry.path().filename().string();
        if (std::filesystem::exists(dev)) return dev;
    }
    return {};
}

// The real module: pictures written by the sink come out of the device read by ffmpeg as a
// camera. ffmpeg opens it while the sink writes (with exclusive_caps=1 the device turns into a
// capture device once its format is set).
TEST(V4l2Sink, ARealLoopbackDeviceGivesThePicturesToAReader) {
    const std::string device = findLoopbackDevice();
    if (device.empty()) {
        GTEST_SKIP() << "needs a v4l2loopback device (sudo modprobe v4l2loopback "
                        "exclusive_caps=1 card_label=Vistrelo); this machine has none";
    }
    std::string error;
    auto sink = V4l2Sink::open(device, error);
    ASSERT_TRUE(sink) << error;
    constexpr int kWidth = 320, kHeight = 240;
    // Sets the device's format before the reader starts; without it the device might not yet be
    // open to capture.
    sink->onPicture(TestPicture::flat(kWidth, kHeight, 120, 80, 160).view());
    ASSERT_FALSE(sink->failed()) << sink->lastError();
    std::atomic<bool> done{false};
    // While this thread runs, it alone uses the sink. 300 pictures at 33 ms apart last about ten
    // seconds, as long as the reader's time limit, and done ends it sooner.
    std::thread writer([&] {
        for (int n = 0; n < 300 && !done; ++n) {
            sink->onPicture(TestPicture::flat(kWidth, kHeight, 120, 80, 160).view());
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    // Error text is sent into the same pipe as the pictures so that a failure can print it.
    // Raising the log level would mix messages into the picture bytes and break the size check.
    const std::string command = "timeout 10 ffmpeg -nostdin -v error -f v4l2 -i " + device +
                                " -frames:v 5 -pix_fmt yuv420p -f rawvideo - 2>&1";
    FILE* reader = ::popen(command.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, reader)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + n);
    // Not zero when ffmpeg fails, and also when timeout has to stop it.
    const int status = ::pclose(reader);
    done = true;
    writer.join();
    ASSERT_EQ(status, 0) << std::string(bytes.begin(), bytes.end());
    // 115200 bytes, so five frames make 576000. The count below looks at the luma of the first
    // frame, 76800 samples.
    const size_t frame = kWidth * kHeight * 3 / 2;
    ASSERT_EQ(bytes.size(), 5 * frame);
    EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + kWidth * kHeight, 120),
              long(kWidth * kHeight));
}

}  // namespace
}  // namespace vistrelo::tv::test
