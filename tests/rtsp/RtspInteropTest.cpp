// Real players against the RTSP server on 127.0.0.1: ffprobe, ffmpeg and GStreamer over UDP
// decode a real H.264 stream at the camera's size. The time from a player's start to its
// first decoded frame is printed and recorded as a test property.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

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
                                 static_cast<double>(n) / kFps);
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

}  // namespace
}  // namespace vistrelo::rtsp
