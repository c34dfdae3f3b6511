// The movie writer's encoder follows its H264EncoderSettings: x264's own report of its options
// (the version SEI in the first sample) and the profile in the movie's avcC record.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>

#include "filetail/FiletailTestSupport.h"
#include "filetail/VideoEncoder.h"
#include "platform/linux/MovieWriterBackend.h"

namespace vistrelo::filetail {
namespace {

using testing::TempDir;

// "keyint=60 bframes=2 ..." from the x264 version SEI written into the file.
std::map<std::string, std::string> x264Options(const std::vector<uint8_t>& file) {
    // The whole movie goes into a string built from a range, which keeps zero bytes, so the search
    // can run over binary data.
    const std::string text(file.begin(), file.end());
    const size_t at = text.find("options: ");
    std::map<std::string, std::string> options;
    if (at == std::string::npos) return options;
    const size_t end = text.find('\0', at);
    // The text ends at a zero byte, and 9 is the length of "options: ". With no zero byte the
    // count becomes huge, and substr then stops at the end of the file.
    std::istringstream words(text.substr(at + 9, end - at - 9));
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        // Words without "=" are dropped; the others split at the first one, so "deblock=1:-1:-1"
        // keeps its whole value.
        if (eq != std::string::npos) options[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return options;
}

// Blocks until the completion handler has run, so the caller can read a finished file. The
// predicate covers a handler that runs before the wait starts.
void finish(VideoEncoder& encoder) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    encoder.finishWithCompletionHandler([&] {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
}

TEST(MovieWriterSettings, TheEncoderTakesPresetTuneProfileKeyFramesBFramesAndVbvFromThem) {
    platform::H264EncoderSettings other = platform::kMovieWriterEncoder;
    other.preset = "superfast";
    other.tune = "film";
    other.profile = platform::H264Profile::Main;
    other.keyFrameIntervalSeconds = 1;
    other.maxBFrames = 0;
    other.vbvSeconds = 1;
    // A bitrate of 0 selects constant quality. In the last case one second at 30 frames gives
    // keyint 30, and 500000 bit/s with a one-second buffer gives 500 for both vbv values, as x264
    // reports kilobits. Profile 100 is High and 77 is Main.
    const struct Case {
        const char* name;
        platform::H264EncoderSettings settings;
        int32_t bitrate;
        // x264's report, and the avcC's AVCProfileIndication.
        std::map<std::string, std::string> options;
        std::vector<std::string> absent;
        uint8_t profile;
    } cases[] = {
        {"movie writer, constant quality",
         platform::kMovieWriterEncoder,
         0,
         {{"keyint", "60"}, {"bframes", "2"}, {"subme", "2"}, {"rc", "crf"}},
         {"vbv_maxrate"},
         100},
        {"movie writer, average bit rate",
         platform::kMovieWriterEncoder,
         platform::kMovieWriterEncoder.bitrateFor(320, 240, 30),
         {{"keyint", "60"}, {"bframes", "2"}, {"rc", "abr"}, {"bitrate", "230"}},
         {"vbv_maxrate"},
         100},
        {"other settings",
         other,
         500000,
         {{"keyint", "30"},
          {"bframes", "0"},
          {"subme", "1"},
          {"deblock", "1:-1:-1"},
          {"rc", "cbr"},
          {"vbv_maxrate", "500"},
          {"vbv_bufsize", "500"}},
         {},
         77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("m.mov");
        platform::MovieWriterFactory factory = [&](const std::string& p,
                                                   const platform::MovieWriterSettings& s) {
            platform::MovieWriterSettings settings = s;
            // Checked before the swap below, since this is the one place that sees which encoder
            // settings VideoEncoder passes on by itself.
            EXPECT_STREQ(settings.encoder.preset, platform::kMovieWriterEncoder.preset);
            settings.encoder = c.settings;
            return platform::linux_backend::makeLibavMovieWriter(p, settings);
        };
        // The two size arguments stand in the opposite order from makeFrame's.
        VideoEncoder encoder(path, 240, 320, factory, {30, c.bitrate});
        for (int i = 0; i < 10; ++i) {
            auto frame = testing::makeFrame(320, 240, i, i / 30.0);
            EXPECT_TRUE(encoder.encodeFrame(frame.frame));
        }
        // The movie must be complete here: both the option text and the avcC record are read back
        // from the file.
        finish(encoder);
        const auto options = x264Options(testing::readFile(path));
        for (const auto& [key, value] : c.options) {
            // The placeholder turns a missing option into a readable mismatch, where at() would
            // throw.
            EXPECT_EQ(options.count(key) ? options.at(key) : "(none)", value) << key;
        }
        for (const auto& key : c.absent) EXPECT_EQ(options.count(key), 0u) << key;
        const auto avcC = testing::ffprobeExtradata(path);
        ASSERT_GT(avcC.size(), 1u);
        EXPECT_EQ(avcC[1], c.profile);
    }
}

// The two rules, at the sizes the paths use.
TEST(H264EncoderSettings, BitRateRulesAndKeyFrameIntervals) {
    using platform::kLiveLinkEncoder;
    using platform::kMovieWriterEncoder;
    // The rate is 0.084 bits per pixel: 1280 * 720 * 30 * 0.084 = 2322432.
    EXPECT_EQ(kLiveLinkEncoder.bitrateFor(1280, 720, 30), 2322432);
    EXPECT_EQ(kLiveLinkEncoder.bitrateFor(1920, 1080, 30), 5225472);
    // One second of the bit rate in bytes: 2322432 / 8.
    EXPECT_EQ(kLiveLinkEncoder.vbvBufferBytes(2322432), 290304);
    EXPECT_EQ(kLiveLinkEncoder.keyFrameInterval(30), 240);
    EXPECT_EQ(kMovieWriterEncoder.bitrateFor(1280, 720, 30), 2764800);
    // At 0.1 bits per pixel this would be about 26 bit/s, so the lower bound of 100000 applies;
    // the next line would reach about 199 million and meets the upper bound of 20000000.
    EXPECT_EQ(kMovieWriterEncoder.bitrateFor(16, 16, 1), 100000);
    EXPECT_EQ(kMovieWriterEncoder.bitrateFor(7680, 4320, 60), 20000000);
    EXPECT_EQ(kMovieWriterEncoder.vbvBufferBytes(2764800), 0);
    EXPECT_EQ(kMovieWriterEncoder.keyFrameInterval(30), 60);
}

}  // namespace
}  // namespace vistrelo::filetail
