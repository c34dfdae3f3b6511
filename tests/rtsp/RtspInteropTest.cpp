// Real players against the RTSP server on 127.0.0.1: ffprobe, ffmpeg and GStreamer over UDP
// decode a real H.264 stream at the camera's size. The time from a player's start to its
// first decoded frame is printed and recorded as a test property.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/linux/AsioSocketFacility.h"
#include "rtsp/Players.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/TestStreams.h"

namespace vistrelo::rtsp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Child;
using testing::PlayerResult;
using Bytes = std::vector<uint8_t>;

constexpr int kWidth = 640, kHeight = 480, kFps = 30, kKeyInterval = 60;
constexpr int kFramesToDecode = 3 * kFps + 5;  // a little over three seconds

const testing::H264Stream& stream() {
    static const testing::H264Stream s =
        testing::makeTestStream(kWidth, kHeight, kFps, 4, kKeyInterval);
    return s;
}

// Plays the stream into the server in real time, looping; with `keyOnPlay`, a PLAY makes the
// next frame the stream's next IDR picture (what the camera bridge asks of its encoder).
class Feeder {
  public:
    Feeder(std::shared_ptr<RTSPServer> server, bool keyOnPlay)
        : server_(std::move(server)), keyOnPlay_(keyOnPlay) {
        server_->setPlayHandler([this] {
            lastPlay_ = Clock::now().time_since_epoch().count();
            keyWanted_ = true;
        });
        thread_ = std::thread([this] { run(); });
    }
    ~Feeder() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        server_->setPlayHandler({});
    }

    // When the last PLAY was answered.
    Clock::time_point lastPlay() const {
        return Clock::time_point(Clock::duration(lastPlay_.load()));
    }

  private:
    void run() {
        const auto& frames = stream().frames;
        const auto start = Clock::now();
        // Presentation times on the capture clock, as the camera gives them.
        const double firstPts = platform::monotonicSeconds();
        size_t index = 0;
        for (int64_t n = 0;; ++n) {
            {
                std::unique_lock lock(mutex_);
                if (wake_.wait_until(lock, start + n * std::chrono::microseconds(1000000 / kFps),
                                     [&] { return stop_; })) {
                    return;
                }
            }
            if (keyOnPlay_ && keyWanted_.exchange(false)) {
                index = (index / kKeyInterval + 1) * kKeyInterval % frames.size();
            }
            const auto& frame = frames[index];
            std::vector<std::span<const uint8_t>> units(frame.begin(), frame.end());
            server_->onVideoData(std::span<const std::span<const uint8_t>>(units),
                                 firstPts + static_cast<double>(n) / kFps);
            index = (index + 1) % frames.size();
        }
    }

    std::shared_ptr<RTSPServer> server_;
    const bool keyOnPlay_;
    std::atomic<bool> keyWanted_{false};
    std::atomic<Clock::rep> lastPlay_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by mutex_
    std::thread thread_;
};

PlayerResult runFfmpeg(const std::string& url) {
    return testing::runFfmpeg(url, kFramesToDecode, kWidth, kHeight);
}
PlayerResult runGstreamer(const std::string& url) {
    return testing::runGstreamer(url, kFramesToDecode, kWidth, kHeight);
}

class RtspInteropTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::haveProgram("ffmpeg")) GTEST_SKIP() << "needs the ffmpeg command-line tool";
        ASSERT_FALSE(stream().frames.empty()) << "ffmpeg could not make the test stream";
        RTSPServerOptions options;
        options.port = 0;
        options.queue = queue_;
        options.sockets = sockets_;
        server_ = RTSPServer::setupListener(stream().avcC, options);
        server_->setBitrate(1500000);
        ASSERT_NE(server_->port(), 0);
        url_ = RTSPServer::urlFor("127.0.0.1", server_->port());
    }
    void TearDown() override {
        if (server_) server_->shutdownServer();
    }
    void report(const char* player, const PlayerResult& r, const Feeder& feeder) {
        const double afterPlay =
            std::chrono::duration<double>(r.firstFrameAt - feeder.lastPlay()).count();
        std::printf(
            "time to first frame, %s: %.3f s from the player's start, %.3f s from PLAY (%d "
            "frames of %dx%d)\n",
            player, r.firstFrame, afterPlay, r.frames, kWidth, kHeight);
        RecordProperty(std::string("first_frame_ms_") + player,
                       static_cast<int>(r.firstFrame * 1000));
        RecordProperty(std::string("first_frame_after_play_ms_") + player,
                       static_cast<int>(afterPlay * 1000));
    }

    std::shared_ptr<platform::SocketFacility> sockets_ =
        platform::linux_backend::makeAsioSocketFacility();
    std::shared_ptr<platform::SerialQueue> queue_ = platform::makeThreadQueue("rtsp-interop-main");
    std::shared_ptr<RTSPServer> server_;
    std::string url_;
};

TEST_F(RtspInteropTest, FfprobeSeesTheStreamAtTheCameraSize) {
    if (!testing::haveProgram("ffprobe")) GTEST_SKIP() << "needs ffprobe";
    Feeder feeder(server_, true);
    Child child({"ffprobe", "-v", "error", "-rtsp_transport", "udp", "-select_streams", "v",
                 "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url_},
                true);
    const auto deadline = Clock::now() + 30s;
    std::string out;
    while (auto line = child.readLine(deadline)) out += *line;
    EXPECT_EQ(child.wait(deadline), 0) << child.stderrText();
    EXPECT_EQ(out, "h264,640,480");
}

TEST_F(RtspInteropTest, FfmpegDecodesThreeSecondsWithKeyFrameOnPlay) {
    Feeder feeder(server_, true);
    const auto r = runFfmpeg(url_);
    report("ffmpeg_key_on_play", r, feeder);
    EXPECT_GE(r.frames, kFramesToDecode);
    EXPECT_EQ(r.wrongSize, 0);
    // ffmpeg's RTCP reaches the server's announced port from the player's own one, and counts
    // as a sign of life.
    EXPECT_GT(server_->rtcpReportsReceived(), 0);
}

TEST_F(RtspInteropTest, FfmpegDecodesThreeSecondsWaitingForTheNextIdr) {
    Feeder feeder(server_, false);
    const auto r = runFfmpeg(url_);
    report("ffmpeg_wait_for_idr", r, feeder);
    EXPECT_GE(r.frames, kFramesToDecode);
    EXPECT_EQ(r.wrongSize, 0);
}

TEST_F(RtspInteropTest, GstreamerDecodesThreeSeconds) {
    if (!testing::haveProgram("gst-launch-1.0")) GTEST_SKIP() << "needs gst-launch-1.0";
    Feeder feeder(server_, true);
    const auto r = runGstreamer(url_);
    report("gstreamer_key_on_play", r, feeder);
    EXPECT_GE(r.frames, kFramesToDecode);
    EXPECT_EQ(r.wrongSize, 0);
    // GStreamer's first report comes 1.25-3.75 s in (RFC 3550's randomised first interval),
    // so within the three seconds it is not certain: recorded, not required.
    RecordProperty("rtcp_reports_gstreamer", std::to_string(server_->rtcpReportsReceived()));
}

// Over the RTSP connection, with a session time-out of 9 s that the server enforces: ffmpeg and
// GStreamer, at once, keep their sessions alive by themselves (keep-alive requests within the
// announced time-out, receiver reports in "$" frames) and each decodes 14 s, past it.
// (With a time-out of 3 s, GStreamer 1.22's session ended after about 4.5 s here, and with 6 s
// now and then: it does not keep up with short time-outs.)
TEST_F(RtspInteropTest, TcpPlayersKeepTheirSessionsPastTheTimeout) {
    if (!testing::haveProgram("gst-launch-1.0")) GTEST_SKIP() << "needs gst-launch-1.0";
    server_->shutdownServer();
    RTSPServerOptions options;
    options.port = 0;
    options.queue = queue_;
    options.sockets = sockets_;
    options.mediaPort = 0;
    options.sessionTimeout = 9;
    server_ = RTSPServer::setupListener(stream().avcC, options);
    server_->setBitrate(1500000);
    ASSERT_NE(server_->port(), 0);
    url_ = RTSPServer::urlFor("127.0.0.1", server_->port());
    std::atomic<int> timedOut{0};
    platform::setLogSink([&](const std::string& line) {
        if (line.find("timed out") != std::string::npos) ++timedOut;
    });
    constexpr int kFrames = 14 * kFps;
    {
        Feeder feeder(server_, true);
        PlayerResult gst;
        std::thread gstreamer(
            [&] { gst = testing::runGstreamer(url_, kFrames, kWidth, kHeight, "tcp"); });
        const auto ffmpeg = testing::runFfmpeg(url_, kFrames, kWidth, kHeight, "tcp");
        gstreamer.join();
        EXPECT_EQ(ffmpeg.frames, kFrames);
        EXPECT_GE(gst.frames, kFrames);
    }
    platform::setLogSink({});
    EXPECT_EQ(timedOut, 0);
    EXPECT_GT(server_->rtcpReportsReceived(), 0) << "receiver reports came in \"$\" frames";
}

TEST_F(RtspInteropTest, TwoPlayersAtOnceBothDecode) {
    if (!testing::haveProgram("gst-launch-1.0")) GTEST_SKIP() << "needs gst-launch-1.0";
    Feeder feeder(server_, true);
    PlayerResult a, b;
    std::thread first([&] { a = runFfmpeg(url_); });
    std::thread second([&] { b = runGstreamer(url_); });
    first.join();
    second.join();
    EXPECT_GE(a.frames, kFramesToDecode);
    EXPECT_GE(b.frames, kFramesToDecode);
    EXPECT_EQ(a.wrongSize + b.wrongSize, 0);
}

TEST_F(RtspInteropTest, APlayerThatTearsDownAndSetsUpAgainDecodesAgain) {
    Feeder feeder(server_, true);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto r = runFfmpeg(url_);
        EXPECT_GE(r.frames, kFramesToDecode);
        EXPECT_EQ(r.wrongSize, 0);
    }
}

// The PLAY answer's RTP-Info and the report before the first packet time the stream from its
// first packet: ffmpeg copies four seconds into Matroska, which refuses a packet without a
// time, and the copy starts with a timed key frame. ffprobe of the live stream times every
// packet after the first; its h264 parser leaves the very first one untimed whatever the
// server sends (gst-rtsp-server's streams show the same), so that one is not asked of it.
TEST_F(RtspInteropTest, ACopyToMatroskaWorksAndEveryPacketIsTimed) {
    if (!testing::haveProgram("ffprobe")) GTEST_SKIP() << "needs ffprobe";
    Feeder feeder(server_, true);
    Child probe(
        {"ffprobe", "-v", "error", "-rtsp_transport", "udp", "-select_streams", "v",
         "-read_intervals", "%+#8", "-show_entries", "packet=pts,flags", "-of", "csv=p=0", url_},
        true);
    auto deadline = Clock::now() + 30s;
    std::vector<std::string> packets;
    while (auto line = probe.readLine(deadline))
        if (!line->empty()) packets.push_back(*line);
    EXPECT_EQ(probe.wait(deadline), 0) << probe.stderrText();
    ASSERT_EQ(packets.size(), 8u) << probe.stderrText();
    EXPECT_EQ(packets[0].find(",K"), 0u + packets[0].find(',')) << "a key frame first";
    for (size_t i = 1; i < packets.size(); ++i)
        EXPECT_EQ(packets[i].rfind(std::to_string(3000 * i) + ",", 0), 0u)
            << "packet " << i << ": " << packets[i];

    char dir[] = "/tmp/vistrelo-rtsp-mkv-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string out = std::string(dir) + "/copy.mkv";
    Child copy({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp", "-i", url_, "-t",
                "4", "-c", "copy", "-y", out},
               true);
    deadline = Clock::now() + 30s;
    while (copy.readLine(deadline)) {
    }
    EXPECT_EQ(copy.wait(deadline), 0) << copy.stderrText();
    EXPECT_EQ(copy.stderrText(), "") << "ffmpeg -v error printed something";
    // The copy: about four seconds of whole pictures, the first a key frame at time 0.
    const auto lines = [&](std::vector<std::string> argv) {
        Child child(std::move(argv), true);
        const auto until = Clock::now() + 30s;
        std::vector<std::string> result;
        while (auto line = child.readLine(until))
            if (!line->empty()) result.push_back(*line);
        EXPECT_EQ(child.wait(until), 0) << child.stderrText();
        return result;
    };
    const auto counted =
        lines({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
               "stream=width,height,nb_read_frames", "-of", "csv=p=0", out});
    ASSERT_EQ(counted.size(), 1u);
    int width = 0, height = 0, frames = 0;
    EXPECT_EQ(std::sscanf(counted[0].c_str(), "%d,%d,%d", &width, &height, &frames), 3);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    EXPECT_GE(frames, 4 * kFps - 5) << counted[0];
    const auto first =
        lines({"ffprobe", "-v", "error", "-select_streams", "v", "-read_intervals", "%+#1",
               "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0", out});
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].rfind("0.000000,K", 0), 0u) << first[0];
    std::filesystem::remove_all(dir);
}

// What ffmpeg made of a stream: the size of every decoded picture in order (showinfo), and
// every line it logged at error level.
struct DecodeLog {
    std::vector<std::string> sizes;
    std::vector<std::string> errors;
    int status = -1;
};
DecodeLog decodeWithFfmpeg(const std::string& url, int frames) {
    Child child({"ffmpeg", "-nostdin", "-loglevel", "level+info", "-rtsp_transport", "udp", "-i",
                 url, "-frames:v", std::to_string(frames), "-vf", "showinfo", "-f", "null", "-"},
                true);
    const auto deadline = Clock::now() + 40s;
    while (child.readLine(deadline)) {
    }
    DecodeLog log;
    log.status = child.wait(deadline);
    std::istringstream lines(child.stderrText());
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("[error]") != std::string::npos || line.find("[fatal]") != std::string::npos)
            log.errors.push_back(line);
        const size_t at = line.find(" s:");
        if (line.find("Parsed_showinfo") != std::string::npos &&
            line.find(" n:") != std::string::npos && at != std::string::npos)
            log.sizes.push_back(line.substr(at + 3, line.find(' ', at + 3) - at - 3));
    }
    return log;
}

// A new configuration while a player watches (the link's receiver asks for another size, or
// the camera is swapped): the server describes it and sends its parameter sets before the new
// encoder's first IDR, which carries none itself. ffmpeg decodes on through both changes
// without an error line, each new size from its first picture.
TEST_F(RtspInteropTest, FfmpegDecodesThroughANewPictureSizeAndBack) {
    const auto& small = []() -> const testing::H264Stream& {
        static const testing::H264Stream s =
            testing::makeTestStream(320, 240, kFps, 2, kKeyInterval);
        return s;
    }();
    ASSERT_FALSE(small.frames.empty());
    // The frames of each encoder without the parameter sets the test streams carry in-band.
    const auto withoutSets = [](const std::vector<std::vector<Bytes>>& frames) {
        std::vector<std::vector<Bytes>> out;
        for (const auto& frame : frames) {
            out.emplace_back();
            for (const auto& unit : frame)
                if ((unit[0] & 0x1F) != 7 && (unit[0] & 0x1F) != 8) out.back().push_back(unit);
        }
        return out;
    };
    const auto large = withoutSets(stream().frames);
    const auto smallFrames = withoutSets(small.frames);
    std::atomic<bool> playing{false}, stop{false};
    server_->setPlayHandler([&] { playing = true; });
    std::thread feeder([&] {
        const double firstPts = platform::monotonicSeconds();
        const auto start = Clock::now();
        // 1.5 s of the large stream (from its key frame once PLAY came), 1.5 s of the small
        // one, then the large one again: each change starts a new encoder at its IDR.
        int64_t n = 0, sincePlay = -1;
        size_t index = 0;
        while (!stop) {
            std::this_thread::sleep_until(start + n * std::chrono::microseconds(1000000 / kFps));
            if (playing.exchange(false)) {
                sincePlay = 0;
                index = 0;
            }
            const int phase = sincePlay < 0 ? 0 : static_cast<int>(sincePlay / 45);
            const bool useSmall = phase == 1;
            if (sincePlay == 45 || sincePlay == 90) {
                server_->setConfigData(useSmall ? small.avcC : stream().avcC);
                index = 0;
            }
            const auto& frames = useSmall ? smallFrames : large;
            const auto& frame = frames[index % frames.size()];
            std::vector<std::span<const uint8_t>> units(frame.begin(), frame.end());
            server_->onVideoData(std::span<const std::span<const uint8_t>>(units),
                                 firstPts + static_cast<double>(n) / kFps);
            ++index;
            ++n;
            if (sincePlay >= 0) ++sincePlay;
        }
    });
    const DecodeLog log = decodeWithFfmpeg(url_, 135);
    stop = true;
    feeder.join();
    server_->setPlayHandler({});
    EXPECT_EQ(log.status, 0);
    EXPECT_TRUE(log.errors.empty())
        << log.errors.size()
        << " error lines, the first: " << (log.errors.empty() ? "" : log.errors[0]);
    // The sizes in order: the large, the small, the large again, each a run of pictures.
    std::vector<std::pair<std::string, int>> runs;
    for (const auto& size : log.sizes) {
        if (runs.empty() || runs.back().first != size) runs.emplace_back(size, 0);
        ++runs.back().second;
    }
    ASSERT_EQ(runs.size(), 3u) << log.sizes.size() << " pictures";
    EXPECT_EQ(runs[0].first, "640x480");
    EXPECT_EQ(runs[1].first, "320x240");
    EXPECT_EQ(runs[2].first, "640x480");
    // Every picture of the small encoder was decoded: none lost while the decoder waited.
    EXPECT_GE(runs[1].second, 44);
    EXPECT_GE(static_cast<int>(log.sizes.size()), 135);
    std::printf("pictures by size: %d, %d, %d\n", runs[0].second, runs[1].second, runs[2].second);
}

}  // namespace
}  // namespace vistrelo::rtsp
