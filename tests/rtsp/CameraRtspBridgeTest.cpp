// The camera bridge: the live encoder's stream (H264Encode over libx264) into the RTSP server,
// decoded by ffmpeg and GStreamer over UDP, and the players' demand for the camera.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "capture/CameraServer.h"
#include "platform/NetworkInterfaces.h"
#include "platform/SerialQueue.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/sim/ManualClock.h"
#include "rtsp/CameraFeeder.h"
#include "rtsp/CameraRtspBridge.h"
#include "rtsp/Players.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/RtspTestClient.h"
#include "rtsp/TestStreams.h"
#include "support/Eventually.h"

namespace vistrelo::rtsp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640, kHeight = 480, kFps = 30;

using testing::CameraFeeder;

CameraRtspBridge::Options bridgeOptions(const char* queueName) {
    CameraRtspBridge::Options options;
    options.queue = platform::makeThreadQueue(queueName);
    options.sockets = platform::linux_backend::makeAsioSocketFacility();
    return options;
}

TEST(CameraRtspBridgeTest, FfmpegDecodesTheCameraSoonAfterPlay) {
    if (!testing::haveProgram("ffmpeg")) GTEST_SKIP() << "needs the ffmpeg command-line tool";
    CameraRtspBridge bridge(bridgeOptions("rtsp-bridge-main"));
    {
        CameraFeeder feeder(bridge, kWidth, kHeight, kFps);
        ASSERT_TRUE(bridge.start(0, feeder.camera()));
        EXPECT_NE(bridge.url().find(":" + std::to_string(bridge.port()) + "/"), std::string::npos);
        auto server = bridge.server();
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
}

// A player session over our own client: DESCRIBE, SETUP and PLAY, then the RTP packets.
class Session {
  public:
    Session(uint16_t port, const std::string& url) : client_(port), url_(url) {}
    bool play() {
        if (!client_.connected()) return false;
        auto describe = client_.request(req("DESCRIBE", 1, ""));
        if (!describe || describe->find(" 200 ") == std::string::npos) return false;
        auto setup = client_.request(
            req("SETUP", 2,
                "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp_.port()) + "-" +
                    std::to_string(rtcp_.port()) + "\r\n"));
        if (!setup) return false;
        session_ = testing::headerValue(*setup, "Session");
        auto play = client_.request(req("PLAY", 3, "Session: " + session_ + "\r\n"));
        return play && play->find(" 200 ") != std::string::npos;
    }
    bool teardown() {
        auto answer = client_.request(req("TEARDOWN", 4, "Session: " + session_ + "\r\n"));
        return answer && answer->find(" 200 ") != std::string::npos;
    }
    // The next packet: whether it starts an IDR slice (whole or as the first FU-A piece) and
    // whether it carries the marker (the last packet of a frame). None after the deadline.
    struct Packet {
        bool idrStart = false;
        bool marker = false;
    };
    // Reads one whole frame (up to the marker): whether it holds an IDR slice. The key frame
    // a session starts with carries its parameter sets (and any SEI) before the slice.
    std::optional<bool> nextFrameIsKey() {
        bool key = false;
        while (auto packet = next()) {
            key = key || packet->idrStart;
            if (packet->marker) return key;
        }
        return std::nullopt;
    }
    std::optional<Packet> next(std::chrono::milliseconds timeout = 10s) {
        auto data = rtp_.receive(timeout);
        if (!data || data->size() < 14) return std::nullopt;
        const auto& d = *data;
        Packet packet;
        packet.marker = (d[1] & 0x80) != 0;
        const int type = d[12] & 0x1F;
        packet.idrStart = type == 5 || (type == 28 && (d[13] & 0x1F) == 5 && (d[13] & 0x80));
        return packet;
    }

  private:
    std::string req(const std::string& method, int cseq, const std::string& extra) {
        return method + " " + url_ + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra +
               "\r\n";
    }
    testing::RtspTestClient client_;
    testing::UdpReceiver rtp_, rtcp_;
    std::string url_;
    std::string session_;
};

// Every PLAY asks for a key frame at the camera's next frame: the new session's first packet
// starts an IDR slice, and a session already playing gets that IDR too, long before the key
// frame its group of pictures (eight seconds, 240 frames) would bring.
TEST(CameraRtspBridgeTest, PlayMakesTheNextFrameAKeyFrameForEverySession) {
    CameraRtspBridge bridge(bridgeOptions("rtsp-bridge-play"));
    {
        CameraFeeder feeder(bridge, kWidth, kHeight, kFps);
        ASSERT_TRUE(bridge.start(0, feeder.camera()));
        auto server = bridge.server();
        const std::string url = RTSPServer::urlFor("127.0.0.1", bridge.port());
        const auto deadline = Clock::now() + 20s;
        while (server->getConfigData().empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(server->getConfigData().empty()) << "the encoder gave no configuration";

        Session first(bridge.port(), url);
        ASSERT_TRUE(first.play());
        const auto firstKey = first.nextFrameIsKey();
        ASSERT_TRUE(firstKey) << "no RTP after PLAY";
        EXPECT_TRUE(*firstKey) << "the first frame after PLAY is not a key frame";
        // Ten frames into the first session's stream, a second player joins.
        int frames = 1;
        std::optional<Session::Packet> packet;
        while (frames < 10 && (packet = first.next())) frames += packet->marker ? 1 : 0;
        ASSERT_EQ(frames, 10);
        Session second(bridge.port(), url);
        ASSERT_TRUE(second.play());
        const auto secondKey = second.nextFrameIsKey();
        ASSERT_TRUE(secondKey) << "no RTP after the second PLAY";
        EXPECT_TRUE(*secondKey);
        // The first session meets the second session's key frame well inside its own group.
        bool keyAgain = false;
        while (!keyAgain && frames < 40 && (packet = first.next())) {
            keyAgain = packet->idrStart;
            frames += packet->marker ? 1 : 0;
        }
        EXPECT_TRUE(keyAgain) << "no key frame within 40 frames of the first IDR";
    }
    bridge.stop();
}

// The camera is watched while the bridge waits for its first configuration record (so that a
// DESCRIBE can be answered later), then only while a player plays: from its PLAY until it
// leaves, by TEARDOWN or by closing its connection.
TEST(CameraRtspBridgeTest, TheCameraIsWatchedOnlyWhileAPlayerPlays) {
    CameraRtspBridge bridge(bridgeOptions("rtsp-bridge-demand"));
    {
        CameraFeeder feeder(bridge, kWidth, kHeight, kFps);
        ASSERT_TRUE(bridge.start(0, feeder.camera()));
        auto server = bridge.server();
        const std::string url = RTSPServer::urlFor("127.0.0.1", bridge.port());
        ASSERT_TRUE(testsupport::eventually([&] { return !server->getConfigData().empty(); }));
        EXPECT_TRUE(testsupport::eventually([&] { return !feeder.watched(); }))
            << "still watched after the configuration record came";
        EXPECT_FALSE(bridge.watching());
        struct Leaving {
            const char* how;
            bool teardown;
        } cases[] = {{"TEARDOWN", true}, {"closing the connection", false}};
        for (const auto& c : cases) {
            auto player = std::make_unique<Session>(bridge.port(), url);
            ASSERT_TRUE(player->play());
            // The play handler runs on the control queue after the answer went out.
            EXPECT_TRUE(testsupport::eventually([&] { return feeder.watched(); }))
                << "a PLAY did not make the camera watched";
            ASSERT_TRUE(player->next()) << "no RTP after PLAY";
            if (c.teardown) {
                player->teardown();
            } else {
                player.reset();
            }
            EXPECT_TRUE(testsupport::eventually([&] { return !feeder.watched(); }))
                << "still watched after " << c.how;
        }
    }
    bridge.stop();
}

// An access unit as the live encoder gives it: each NAL unit after its 4-byte big-endian size.
std::vector<uint8_t> lengthPrefixed(const std::vector<testing::Bytes>& units) {
    std::vector<uint8_t> au;
    for (const auto& unit : units) {
        const auto n = static_cast<uint32_t>(unit.size());
        au.insert(au.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        au.insert(au.end(), unit.begin(), unit.end());
    }
    return au;
}

// After a configuration record (a new encoder, or the players switched between the shared and
// an own one) a playing session gets nothing before that stream's next key frame: the frames
// before it refer to pictures the session never had.
TEST(CameraRtspBridgeTest, AfterANewConfigurationFramesWaitForTheKeyFrame) {
    const auto stream = testing::makeTestStream(320, 240, kFps, 2, 30);
    if (stream.frames.empty()) GTEST_SKIP() << "needs the ffmpeg command-line tool with libx264";
    auto options = bridgeOptions("rtsp-bridge-gate");
    auto clock = std::make_shared<platform::ManualClock>();
    options.clock = clock;
    CameraRtspBridge bridge(options);
    ASSERT_TRUE(bridge.start(0, {}));
    bridge.onVideoConfig(stream.avcC, 500000);
    Session player(bridge.port(), RTSPServer::urlFor("127.0.0.1", bridge.port()));
    ASSERT_TRUE(player.play());
    double pts = clock->now() - 0.1;  // each frame packetised 1 ms to 0.1 s after its capture
    for (int f = 0; f < 3; ++f) bridge.onVideoFrame(lengthPrefixed(stream.frames[f]), pts += 0.033);
    for (int f = 0; f < 3; ++f) ASSERT_TRUE(player.nextFrameIsKey()) << "frame " << f;

    bridge.onVideoConfig(stream.avcC, 500000);
    for (int f = 3; f < 8; ++f) bridge.onVideoFrame(lengthPrefixed(stream.frames[f]), pts += 0.033);
    bridge.onVideoFrame(lengthPrefixed(stream.frames[30]), pts += 0.033);  // the next key frame
    const auto next = player.nextFrameIsKey();
    ASSERT_TRUE(next) << "nothing after the new configuration";
    EXPECT_TRUE(*next) << "a frame from before the key frame went out";
    bridge.stop();
}

// A new encoder's key frame that comes more than 0.1 s after its capture (the encoder opened
// while the frame waited) is passed over with the frames after it, and another is asked for:
// the stream starts at one sent in time. Passing over ends a second after it began.
TEST(CameraRtspBridgeTest, ANewEncodersLateKeyFrameIsPassedOver) {
    const auto stream = testing::makeTestStream(320, 240, kFps, 2, 30);
    if (stream.frames.empty()) GTEST_SKIP() << "needs the ffmpeg command-line tool with libx264";
    auto options = bridgeOptions("rtsp-bridge-late");
    auto clock = std::make_shared<platform::ManualClock>();
    options.clock = clock;
    CameraRtspBridge bridge(options);
    auto requests = std::make_shared<std::atomic<int>>(0);
    CameraRtspBridge::Camera camera;
    camera.requestKeyFrame = [requests] { ++*requests; };
    ASSERT_TRUE(bridge.start(0, camera));
    bridge.onVideoConfig(stream.avcC, 500000);
    Session player(bridge.port(), RTSPServer::urlFor("127.0.0.1", bridge.port()));
    ASSERT_TRUE(player.play());
    ASSERT_TRUE(testsupport::eventually([&] { return *requests == 1; })) << "PLAY asks for one";
    const auto idr = lengthPrefixed(stream.frames[0]);
    const auto slice = lengthPrefixed(stream.frames[1]);
    const auto sent = [&](const std::vector<uint8_t>& frame, double late) {
        bridge.onVideoFrame(frame, clock->now() - late);
        clock->advance(1.0 / kFps);
    };

    sent(idr, 0.3);  // passed over
    EXPECT_TRUE(testsupport::eventually([&] { return *requests == 2; }))
        << "no new key frame asked";
    sent(slice, 0.25);  // refers to the key frame passed over
    sent(idr, 0.09);    // in time
    sent(slice, 0.05);
    auto first = player.nextFrameIsKey();
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    auto second = player.nextFrameIsKey();
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_FALSE(player.next(300ms)) << "the late key frame or its slice went out";

    // Another encoder that stays late: its key frames are passed over for a second, then the
    // stream starts at the next one.
    bridge.onVideoConfig(stream.avcC, 500000);
    sent(idr, 0.3);
    clock->advance(1.0);
    sent(idr, 0.3);
    first = player.nextFrameIsKey();
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    EXPECT_FALSE(player.next(300ms)) << "the first late key frame went out too";
    EXPECT_TRUE(testsupport::eventually([&] { return *requests == 3; }));
    bridge.stop();
}

// CameraServer::getURL: the device's network address, and the running server's port when it
// is not the standard one. A player on this device reaches the same port on loopback.
TEST(CameraRtspBridgeTest, CameraServerUrlNamesTheRunningServer) {
    auto& camera = capture::CameraServer::server();
    const std::string address = platform::primaryIPv4Address().value_or("127.0.0.1");
    camera.setRtspPort(0);
    EXPECT_EQ(camera.getURL(), "rtsp://" + address + "/");

    CameraRtspBridge::Options options;
    options.queue = platform::makeThreadQueue("rtsp-bridge-url");
    options.sockets = platform::linux_backend::makeAsioSocketFacility();
    CameraRtspBridge bridge(options);
    ASSERT_TRUE(bridge.start(0, {}));
    ASSERT_NE(bridge.port(), RTSPServerOptions::kDefaultPort);
    camera.setRtspPort(bridge.port());
    EXPECT_EQ(camera.getURL(), "rtsp://" + address + ":" + std::to_string(bridge.port()) + "/");
    EXPECT_EQ(camera.getURL(), bridge.url());
    testing::RtspTestClient client(bridge.port());
    ASSERT_TRUE(client.connected());
    auto options200 = client.request("OPTIONS " + camera.getURL() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(options200);
    EXPECT_EQ(options200->rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << *options200;

    camera.setRtspPort(RTSPServerOptions::kDefaultPort);  // the standard port is left out
    EXPECT_EQ(camera.getURL(), "rtsp://" + address + "/");
    bridge.stop();
    camera.setRtspPort(0);
    EXPECT_EQ(camera.getURL(), "rtsp://" + address + "/");
}

TEST(CameraRtspBridgeTest, PortInUseFailsToStart) {
    auto queue = platform::makeThreadQueue("rtsp-bridge-bind");
    RTSPServerOptions options;
    options.port = 0;
    options.queue = queue;
    options.sockets = platform::linux_backend::makeAsioSocketFacility();
    auto holder = RTSPServer::setupListener({}, options);
    ASSERT_NE(holder->port(), 0);
    CameraRtspBridge::Options bridgeOptions;
    bridgeOptions.queue = queue;
    bridgeOptions.sockets = options.sockets;
    CameraRtspBridge bridge(bridgeOptions);
    EXPECT_FALSE(bridge.start(holder->port(), {}));
    EXPECT_EQ(bridge.url(), "");
}

}  // namespace
}  // namespace vistrelo::rtsp
