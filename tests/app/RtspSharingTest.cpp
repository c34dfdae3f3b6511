// `--rtsp` beside the link, in one process as the program composes it: CameraServer with the
// synthetic cameras and libx264, the link service with a receiver on 127.0.0.1, and
// RtspStreaming with ffmpeg as the player over UDP. Nobody watching: nothing is encoded. A
// receiver and a player at once: both decode the stream of one encoder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/RtspStreaming.h"
#include "capture/CameraServer.h"
#include "capture/CaptureTestSupport.h"
#include "capture/H264Encode.h"
#include "link/LinkService.h"
#include "platform/SerialQueue.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/linux/TurboJpegEncoder.h"
#include "platform/linux/X264Compression.h"
#include "platform/sim/MemoryStores.h"
#include "platform/sim/SyntheticCaptureSystem.h"
#include "privatemode/PasswordStore.h"
#include "rtsp/Players.h"
#include "rtsp/RTSPServer.h"
#include "support/Eventually.h"
#include "support/LinkTestClient.h"
#include "support/QuietLink.h"

namespace vistrelo::app {
namespace {

using capture::CameraServer;
using capture::H264Encode;
using link::LinkMessageType;
using namespace std::chrono_literals;

// Reports orientation 3 as the screen's last reading, which makes the stream landscape: the test
// below counts only link pictures that decode at 1920x1080.
class Receiver final : public testsupport::QuietLinkService {
  public:
    using QuietLinkService::QuietLinkService;
    int64_t orientationLast() const override { return 3; }
};

class RtspSharing : public ::testing::Test {
  protected:
    // The order matters. CameraServer is one object for the whole process, so it is stopped and
    // loses its previous session before it gets new backends, and it is given the receiver before
    // the receiver starts to listen.
    void SetUp() override {
        privatemode::SettingsViewController::installStores(
            std::make_shared<platform::sim::MemorySecretStore>(),
            std::make_shared<platform::sim::MemoryPreferences>());
        auto& camera = CameraServer::server();
        camera.shutdown();
        camera.setHasPreviousSession(false);
        capture::CaptureBackends backends;
        backends.captureSystem = platform::sim::makeSyntheticCaptureSystem();
        backends.compression = std::make_shared<platform::linux_backend::X264CompressionFactory>();
        backends.jpeg = platform::linux_backend::makeTurboJpegEncoder();
        camera.setBackends(backends);
        link::LinkEnvironment env;
        env.sockets = platform::linux_backend::makeAsioSocketFacility();
        // The camera server is a singleton that no shared_ptr may delete, so this one gets a
        // deleter that does nothing.
        env.camera = std::shared_ptr<CameraServer>(&camera, [](CameraServer*) {});
        env.mainQueue = _queue;
        _receiver = std::make_shared<Receiver>(env);
        camera.setVistreloViewController(_receiver);
        _receiver->startServer();
        ASSERT_NE(_receiver->listeningPort(), 0);
        // Port 0 leaves the choice of a port to the system; the player's address is built later
        // from _rtsp->port().
        _rtsp = RtspStreaming::start(0, _queue, env.sockets);
        ASSERT_TRUE(_rtsp);
    }
    // Google Test calls this also after an ASSERT in SetUp has failed, so _rtsp may still be null,
    // which reset() allows. The RTSP side and the receiver go before the camera they both use is
    // stopped.
    void TearDown() override {
        _rtsp.reset();
        if (_receiver) _receiver->stopServer();
        CameraServer::server().shutdown();
        CameraServer::server().setVistreloViewController({});
    }

    // Declared first and so destroyed last: the receiver and the RTSP side were both handed this
    // queue.
    std::shared_ptr<platform::SerialQueue> _queue = platform::makeThreadQueue("rtsp-sharing-main");
    std::shared_ptr<Receiver> _receiver;
    std::unique_ptr<RtspStreaming> _rtsp;
};

TEST_F(RtspSharing, NothingIsEncodedForNobodyAndOneEncoderServesAReceiverAndAPlayer) {
    if (!rtsp::testing::haveProgram("ffmpeg")) GTEST_SKIP() << "needs the ffmpeg command-line tool";
    auto& camera = CameraServer::server();
    auto server = _rtsp->bridge()->server();
    // At start the camera runs only until the stream's parameter sets are known.
    ASSERT_TRUE(testsupport::eventually([&] { return !server->getConfigData().empty(); }, 20s));
    ASSERT_TRUE(testsupport::eventually([&] { return !camera.isRunning(); }, 20s))
        << "the camera still runs with nobody watching";
    // The count may already hold frames encoded while the parameter sets were found, so it is
    // compared with itself a second later and not with zero.
    const int64_t encodedBefore = H264Encode::framesEncoded();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(H264Encode::framesEncoded(), encodedBefore) << "frames encoded for nobody";
    EXPECT_EQ(H264Encode::runningEncoders(), 0);
    EXPECT_FALSE(camera.isRunning());

    testsupport::LinkTestClient client;
    ASSERT_TRUE(client.connect(_receiver->listeningPort()));
    const auto config = client.waitFor(LinkMessageType::VideoConfig, 20s);
    ASSERT_TRUE(config);
    ASSERT_GE(config->payload.size(), 4u);
    // The decoder takes the configuration without the payload's first four bytes, hence the size
    // check before subspan.
    capture::test::AvcDecoder linkDecoder(std::span<const uint8_t>(config->payload).subspan(4));
    ASSERT_TRUE(linkDecoder.opened());

    std::atomic<bool> playerDone{false};
    rtsp::testing::PlayerResult player;
    // The player gets its own thread because this one has to keep reading link frames. Until
    // join() nothing may return from the test, since destroying a joinable std::thread ends the
    // program; the loop below leaves only by its condition or by break.
    std::thread ffmpeg([&] {
        player = rtsp::testing::runFfmpeg(rtsp::RTSPServer::urlFor("127.0.0.1", _rtsp->port()), 60,
                                          1920, 1080);
        playerDone = true;
    });
    int linkDecoded = 0, mostEncoders = 0;
    bool bothWatched = false;
    while (!playerDone) {
        auto frame = client.waitFor(LinkMessageType::VideoFrame, 20s);
        if (!frame) break;
        // Encoders are counted only while a player is watching: one encoder shows sharing only
        // when both sides want frames.
        if (_rtsp->bridge()->watching()) {
            bothWatched = true;
            mostEncoders = std::max(mostEncoders, H264Encode::runningEncoders());
        }
        if (frame->payload.size() < 8) continue;
        int w = 0, h = 0;
        // The last eight bytes are cut off before decoding. Shorter payloads were skipped above,
        // so the length cannot wrap below zero.
        const auto au = std::span<const uint8_t>(frame->payload).first(frame->payload.size() - 8);
        linkDecoded += linkDecoder.decode(au, &w, &h) && w == 1920 && h == 1080;
    }
    ffmpeg.join();
    EXPECT_GE(player.frames, 60);
    EXPECT_EQ(player.wrongSize, 0);
    EXPECT_GE(linkDecoded, 60);
    EXPECT_TRUE(bothWatched) << "the player never played while the receiver watched";
    EXPECT_EQ(mostEncoders, 1) << "more than one encoder for the same picture";

    // The player has gone; the receiver goes too: the camera stops.
    client.close();
    EXPECT_TRUE(testsupport::eventually([&] { return !camera.isRunning(); }, 20s));
    EXPECT_EQ(H264Encode::runningEncoders(), 0);
}

}  // namespace
}  // namespace vistrelo::app
