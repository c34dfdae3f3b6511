// The `--rtsp` path end to end: NV12 camera frames through the file-tailing encoder (real movie
// writer over libavformat/libx264) into the RTSP server, decoded by ffmpeg over UDP.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "platform/SerialQueue.h"
#include "platform/linux/MovieWriterBackend.h"
#include "rtsp/CameraRtspBridge.h"
#include "rtsp/Players.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/TestStreams.h"

namespace vistrelo::rtsp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640, kHeight = 480, kFps = 30;

// A moving picture at the camera's rate until stopped.
class CameraFeeder {
  public:
    explicit CameraFeeder(CameraRtspBridge& bridge) : bridge_(bridge) {
        thread_ = std::thread([this] { run(); });
    }
    ~CameraFeeder() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

  private:
    void run() {
        auto picture = platform::VideoFrameBuffer::make(kWidth, kHeight);
        const auto start = Clock::now();
        for (int n = 0;; ++n) {
            {
                std::unique_lock lock(mutex_);
                if (wake_.wait_until(lock, start + n * std::chrono::microseconds(1000000 / kFps),
                                     [&] { return stop_; })) {
                    return;
                }
            }
            for (int y = 0; y < kHeight; ++y) {
                for (int x = 0; x < kWidth; ++x) {
                    picture.y[size_t(y) * kWidth + x] = static_cast<uint8_t>(x + y + 4 * n);
                }
            }
            picture.time = 1000.0 + static_cast<double>(n) / kFps;
            bridge_.onCameraFrame(picture.view());
        }
    }

    CameraRtspBridge& bridge_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by mutex_
    std::thread thread_;
};

TEST(CameraRtspBridgeTest, FfmpegDecodesTheCameraSoonAfterPlay) {
    if (!testing::haveProgram("ffmpeg")) GTEST_SKIP() << "needs the ffmpeg command-line tool";
    char dir[] = "/tmp/vistrelo-rtsp-bridge-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    CameraRtspBridge::Options options;
    options.queue = platform::makeThreadQueue("rtsp-bridge-main");
    options.directory = dir;
    CameraRtspBridge bridge(platform::linux_backend::linuxMovieBackend(), options);
    ASSERT_TRUE(bridge.start(0, kWidth, kHeight, kFps));
    EXPECT_NE(bridge.url().find(":" + std::to_string(bridge.port()) + "/"), std::string::npos);
    auto server = bridge.server();
    {
        CameraFeeder feeder(bridge);
        // Wait for the configuration record before a player asks for the description.
        const auto deadline = Clock::now() + 20s;
        while (server->getConfigData().empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(server->getConfigData().empty()) << "the encoder gave no configuration";
        // Let the stream run past its first key frame, so the player joins mid-stream.
        std::this_thread::sleep_for(700ms);

        const std::string url = RTSPServer::urlFor("127.0.0.1", bridge.port());
        const auto viaFfmpeg = testing::runFfmpeg(url, 95, kWidth, kHeight);
        EXPECT_GE(viaFfmpeg.frames, 95);
        EXPECT_EQ(viaFfmpeg.wrongSize, 0);
        std::printf("time to first frame through the camera bridge, ffmpeg: %.3f s\n",
                    viaFfmpeg.firstFrame);
        RecordProperty("first_frame_ms_bridge_ffmpeg",
                       static_cast<int>(viaFfmpeg.firstFrame * 1000));
        if (testing::haveProgram("gst-launch-1.0")) {
            const auto viaGst = testing::runGstreamer(url, 95, kWidth, kHeight);
            EXPECT_GE(viaGst.frames, 95);
            EXPECT_EQ(viaGst.wrongSize, 0);
            std::printf("time to first frame through the camera bridge, GStreamer: %.3f s\n",
                        viaGst.firstFrame);
            RecordProperty("first_frame_ms_bridge_gstreamer",
                           static_cast<int>(viaGst.firstFrame * 1000));
        }
    }
    bridge.stop();
    EXPECT_EQ(bridge.url(), "");
    std::string rm = std::string("rm -rf ") + dir;
    std::system(rm.c_str());
}

TEST(CameraRtspBridgeTest, PortInUseFailsToStart) {
    auto queue = platform::makeThreadQueue("rtsp-bridge-bind");
    RTSPServerOptions options;
    options.port = 0;
    options.queue = queue;
    auto holder = RTSPServer::setupListener({}, options);
    ASSERT_NE(holder->port(), 0);
    CameraRtspBridge::Options bridgeOptions;
    bridgeOptions.queue = queue;
    CameraRtspBridge bridge(platform::linux_backend::linuxMovieBackend(), bridgeOptions);
    EXPECT_FALSE(bridge.start(holder->port(), kWidth, kHeight, kFps));
    EXPECT_EQ(bridge.url(), "");
}

}  // namespace
}  // namespace vistrelo::rtsp
