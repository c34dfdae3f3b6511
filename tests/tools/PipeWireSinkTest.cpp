// The PipeWire video source: its node as readers see it, the pictures GStreamer's pipewiresrc
// receives in each format it can ask for, and a change of picture size while a reader reads.
// Runs under with-private-pipewire.sh (a daemon of its own); the frame-rate meter runs anywhere.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "support/Eventually.h"
#include "support/TempDir.h"
#include "tools/TestPictures.h"
#include "vistrelo-tv/PipeWireSink.h"

namespace vistrelo::tv::test {
namespace {

using testsupport::eventually;

TEST(FrameRateMeter, TakesTheMedianIntervalOfTheFirstPictures) {
    struct Case {
        const char* what;
        std::vector<double> intervals;
        FrameRate want;
    };
    auto steady = [](double interval) {
        return std::vector<double>(FrameRateMeter::kIntervals, interval);
    };
    // In the jitter row the middle values are 0.0333 and 0.034 s, close to 30 fps, while the mean
    // of 0.0362 s would give about 27.6. In the late-frame row 0.07 and 0.01 fall at the two ends
    // and leave 0.04 s, 25 fps.
    const Case cases[] = {
        {"30 fps", steady(1 / 30.0), {30, 1}},
        {"30 fps with jitter and a dropped frame",
         {0.031, 0.035, 0.0667, 0.032, 0.0345, 0.033, 0.0315, 0.036, 0.034, 0.0333, 0.0325, 0.035},
         {30, 1}},
        {"a late frame and the early one after it",
         {0.04, 0.04, 0.07, 0.01, 0.04, 0.04, 0.04, 0.04, 0.04, 0.04, 0.04, 0.04},
         {25, 1}},
        {"a slow start",
         {0.036, 0.035, 0.034, 0.034, 0.034, 0.0335, 0.0334, 0.0334, 0.0333, 0.0333, 0.0333,
          0.0333},
         {30, 1}},
        {"NTSC", steady(1001 / 30000.0), {30000, 1001}},
        {"15 fps", steady(1 / 15.0), {15, 1}},
        {"12.5 fps", steady(0.08), {12500, 1000}},
        {"59.94 fps", steady(1001 / 60000.0), {60000, 1001}},
    };
    for (const auto& c : cases) {
        // The rows written out by hand hold 12 intervals, so a change of kIntervals stops the test
        // here until they are adapted.
        ASSERT_EQ(int(c.intervals.size()), FrameRateMeter::kIntervals) << c.what;
        FrameRateMeter meter;
        double t = 1000.0;  // capture times do not start at zero
        // The first time has nothing before it to measure from: N intervals take N + 1 times. The
        // rate is therefore due from the call that completes the last interval, and from no
        // earlier one.
        EXPECT_FALSE(meter.add(t)) << c.what;
        for (size_t i = 0; i < c.intervals.size(); ++i) {
            t += c.intervals[i];
            const auto rate = meter.add(t);
            EXPECT_EQ(rate.has_value(), i + 1 == c.intervals.size()) << c.what << " at " << i;
        }
        ASSERT_TRUE(meter.rate()) << c.what;
        EXPECT_EQ(*meter.rate(), c.want)
            << c.what << ": " << meter.rate()->num << "/" << meter.rate()->den;
    }
}

TEST(FrameRateMeter, ACaptureClockThatGoesBackStartsAgain) {
    FrameRateMeter meter;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(meter.add(50.0 + i / 10.0));
    // The clock falls from 50.4 to 2.0. These kIntervals times make one interval too few for a
    // rate; if the intervals of 0.1 s from before the jump still counted, a rate would come out
    // early, inside this loop.
    for (int i = 0; i < FrameRateMeter::kIntervals; ++i) EXPECT_FALSE(meter.add(2.0 + i / 25.0));
    ASSERT_TRUE(meter.add(2.0 + FrameRateMeter::kIntervals / 25.0));
    EXPECT_EQ(*meter.rate(), (FrameRate{25, 1}));
}

// Standard output of a shell command, and its exit status.
std::string run(const std::string& command, int* status = nullptr) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    // When the shell cannot be started, `status` is left as it was, so callers set it to -1
    // beforehand.
    if (!pipe) return out;
    char buffer[4096];
    // Reads to the end of the output before closing, so the command is never cut off by a closed
    // pipe. Only standard output arrives here; commands whose errors matter add 2>&1 themselves.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

class PipeWireSinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip, like a fatal failure below, leaves out the test's body but not TearDown, which
        // must therefore cope with no sink and no running thread.
        if (!std::getenv("VISTRELO_PRIVATE_PIPEWIRE"))
            GTEST_SKIP() << "runs under tests/tools/with-private-pipewire.sh (a daemon of its own)";
        std::string error;
        sink = PipeWireSink::create("Test Camera 1", error);
        ASSERT_TRUE(sink) << error;
    }
    void TearDown() override {
        // The feeding thread calls into the sink through its raw address, so it has to be joined
        // before the sink is destroyed.
        stopFeeding();
        sink.reset();
    }

    // Pictures at 30 a second on a thread of their own, numbered from 0, at `width` x `height`
    // until `switchAfter` have gone to the graph, then at the second size.
    void feed(int width, int height, int width2 = 0, int height2 = 0, uint64_t switchAfter = 0) {
        // The sizes are copied because the thread outlives this call; the members are reached
        // through `this`. Call it once per test: assigning over a running thread ends the program,
        // and `stop` is not set back.
        feeder = std::thread([=, this] {
            for (int n = 0; !stop; ++n) {
                // Counts what the sink has sent, not the loop's own number, so the change of size
                // follows what went out to the graph. A second width of 0 means no change.
                const bool second = width2 && sink->picturesSent() >= switchAfter;
                // The capture times are exact thirtieths even when the sleep below runs long, so
                // the measured rate does not depend on how busy the machine is.
                TestPicture picture(second ? width2 : width, second ? height2 : height, n,
                                    500.0 + n / 30.0);
                sink->onPicture(picture.view());
                std::this_thread::sleep_for(std::chrono::microseconds(33333));
            }
        });
    }
    void stopFeeding() {
        // The flag has to be set before the join, or the loop would never end. The thread may not
        // exist, if the test was skipped or never fed.
        stop = true;
        if (feeder.joinable()) feeder.join();
    }
    bool nodeListed() {
        return run("pw-dump").find("\"node.name\": \"" + sink->nodeName() + "\"") !=
               std::string::npos;
    }

    std::unique_ptr<PipeWireSink> sink;
    std::thread feeder;
    std::atomic<bool> stop{false};
    testsupport::TempDir dir{"vistrelo-pw"};
};

TEST_F(PipeWireSinkTest, TheNodeIsAVideoSourceNamedAfterTheCamera) {
    EXPECT_EQ(sink->nodeName(), "vistrelo.Test-Camera-1");
    feed(320, 240);
    ASSERT_TRUE(eventually([&] { return nodeListed(); }));
    const std::string dump = run("pw-dump");
    const auto at = dump.find("\"node.name\": \"vistrelo.Test-Camera-1\"");
    // The properties of that node: from its object's start to the next object's.
    const auto start = dump.rfind("\n  {", at);
    // Objects at the top level of the dump are indented by two spaces and nested ones by more, so
    // these searches find the node's own braces and not those of a property inside it.
    const auto end = dump.find("\n  }", at);
    const std::string node = dump.substr(start, end - start);
    EXPECT_NE(node.find("\"media.class\": \"Video/Source\""), std::string::npos) << node;
    EXPECT_NE(node.find("\"media.role\": \"Camera\""), std::string::npos) << node;
    EXPECT_NE(node.find("\"node.description\": \"Vistrelo Test Camera 1\""), std::string::npos)
        << node;
    // The offered format: the pictures' size and the rate they come at.
    EXPECT_NE(node.find("\"width\": 320"), std::string::npos) << node;
    EXPECT_NE(node.find("\"num\": 30"), std::string::npos) << node;
}

// The bytes pipewiresrc should hand on for picture `n` in each format GStreamer knows
// (GStreamer's default strides: lines rounded up to 4 bytes; 320 wide needs none).
std::vector<uint8_t> expected(const std::string& format, int w, int h, int n) {
    std::vector<uint8_t> out;
    // Two pixels share four bytes, in the order Y, Cb, Y, Cr. The source has one chroma row for
    // two lines, so y / 2 uses each row twice. At 320x240 this makes 153600 bytes, against 115200
    // for the other formats.
    if (format == "YUY2") {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; x += 2) {
                out.push_back(lumaAt(x, y, n));
                out.push_back(cbAt(x / 2, y / 2, n));
                out.push_back(lumaAt(x + 1, y, n));
                out.push_back(crAt(x / 2, y / 2, n));
            }
        return out;
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.push_back(lumaAt(x, y, n));
    // One plane of Cb and Cr in turn; I420, below, has the whole Cb plane before the Cr plane.
    if (format == "NV12") {
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                out.push_back(cbAt(x, y, n));
                out.push_back(crAt(x, y, n));
            }
        return out;
    }
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) out.push_back(cbAt(x, y, n));
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) out.push_back(crAt(x, y, n));
    return out;
}

TEST_F(PipeWireSinkTest, PipewiresrcReceivesThePicturesInEachFormatItAsksFor) {
    constexpr int kWidth = 320, kHeight = 240, kFrames = 8;
    feed(kWidth, kHeight);
    ASSERT_TRUE(eventually([&] { return nodeListed(); }));
    for (const std::string format : {"I420", "NV12", "YUY2"}) {
        SCOPED_TRACE(format);
        const std::string file = dir.file(format + ".yuv");
        int status = -1;
        // The caps after the source force the format under test. The time limit turns a reader
        // that gets no pictures into a non-zero status instead of a test that hangs.
        const std::string out =
            run("timeout 15 gst-launch-1.0 -q pipewiresrc target-object=" + sink->nodeName() +
                    " num-buffers=" + std::to_string(kFrames) + " ! video/x-raw,format=" + format +
                    " ! filesink location=" + file + " 2>&1",
                &status);
        ASSERT_EQ(status, 0) << out;
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        const size_t frame = expected(format, kWidth, kHeight, 0).size();
        // The file is the buffers back to back with no headers, so an exact size also rules out
        // line padding and makes the slices below fall on picture borders.
        ASSERT_EQ(bytes.size(), kFrames * frame);
        // Which picture the first one is: its first luma sample is 7n (mod 256), and 7 has an
        // inverse mod 256 (183).
        const int first = (bytes[0] * 183) % 256;
        int previous = -1;
        for (int i = 0; i < kFrames; ++i) {
            const std::vector<uint8_t> got(bytes.begin() + long(i * frame),
                                           bytes.begin() + long((i + 1) * frame));
            // Picture 10 starts with luma 70, and 70 * 183 = 12810 = 50 * 256 + 10. Numbers are
            // known modulo 256 only.
            const int n = (got[0] * 183) % 256;
            // Pictures may be missing between two that arrive, as the reader need not keep up;
            // only the same number twice in a row fails.
            EXPECT_GT((n - previous + 256) % 256, 0) << "picture " << i << " repeated";
            previous = n;
            EXPECT_TRUE(got == expected(format, kWidth, kHeight, n))
                << "picture " << i << " (number " << n << ", the first " << first << ")";
        }
    }
}

// What fakesink saw of each buffer ("chain ******* (fakesink0:sink) (115200 bytes, dts: ...,
// pts: 0:00:01.234567890, ...").
struct Seen {
    int bytes;
    double pts;
};
std::vector<Seen> buffersSeen(const std::string& out) {
    // The groups are the size and the hours, minutes and seconds of the pts. A buffer without a
    // pts does not match and so is missing from the count that the callers check.
    std::regex chain(
        R"(chain\s+\*+ \(fakesink0:sink\) \((\d+) bytes, dts: [^,]*, pts: (\d+):(\d+):([\d.]+))");
    std::vector<Seen> seen;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), chain);
         it != std::sregex_iterator(); ++it) {
        const double pts =
            std::stod((*it)[2]) * 3600 + std::stod((*it)[3]) * 60 + std::stod((*it)[4]);
        seen.push_back({std::stoi((*it)[1]), pts});
    }
    return seen;
}

std::string readBuffers(const std::string& node, int count, int* status) {
    // Both -v and silent=false are needed for fakesink's line on each buffer to be printed. The
    // same output holds the negotiated caps, which the test searches for the width.
    return run("timeout 15 gst-launch-1.0 -v pipewiresrc target-object=" + node +
                   " num-buffers=" + std::to_string(count) +
                   " ! video/x-raw,format=I420 ! fakesink silent=false 2>&1",
               status);
}

TEST_F(PipeWireSinkTest, ANewSizeIsScaledForTheReaderThatReadsAndOfferedToTheNext) {
    // 320x240 until 15 pictures have gone out, then 160x120.
    feed(320, 240, 160, 120, 15);
    ASSERT_TRUE(eventually([&] { return nodeListed(); }));
    int status = -1;
    // The reader asks for 40 buffers and the size changes after 15 have been sent, so the change
    // falls while it is reading.
    const std::string first = readBuffers(sink->nodeName(), 40, &status);
    ASSERT_EQ(status, 0) << first;
    const auto seen = buffersSeen(first);
    ASSERT_EQ(seen.size(), 40u) << first.substr(0, 3000);
    // Every buffer keeps the negotiated 115200 bytes, although the later pictures come in at
    // 160x120; no caps with the new width may appear either.
    for (const auto& s : seen) EXPECT_EQ(s.bytes, 320 * 240 * 3 / 2);
    EXPECT_EQ(first.find("width=(int)160"), std::string::npos);
    // The times go up by the pictures' capture interval (1/30 s), on the reader's clock.
    std::vector<double> steps;
    for (size_t i = 1; i < seen.size(); ++i) steps.push_back(seen[i].pts - seen[i - 1].pts);
    std::sort(steps.begin(), steps.end());
    // The median, so that a dropped picture, which doubles one step, does not matter. After
    // sorting, the first step is the smallest: if it is above 0, the times rise throughout.
    EXPECT_NEAR(steps[steps.size() / 2], 1 / 30.0, 0.002);
    EXPECT_GT(steps.front(), 0);
    EXPECT_GE(seen.front().pts, 0);

    // A reader that connects after the change negotiates afresh and gets the new size unscaled:
    // 160 * 120 * 3 / 2 = 28800 bytes.
    const std::string second = readBuffers(sink->nodeName(), 5, &status);
    ASSERT_EQ(status, 0) << second;
    EXPECT_NE(second.find("width=(int)160, height=(int)120"), std::string::npos) << second;
    const auto seenNext = buffersSeen(second);
    ASSERT_EQ(seenNext.size(), 5u) << second.substr(0, 3000);
    for (const auto& s : seenNext) EXPECT_EQ(s.bytes, 160 * 120 * 3 / 2);
}

}  // namespace
}  // namespace vistrelo::tv::test
