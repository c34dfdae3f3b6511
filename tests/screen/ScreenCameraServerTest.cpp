// The receiver's commands over a loopback socket against the real capture singleton with the
// synthetic cameras, libx264 and libturbojpeg, through the screen's controller.

#include <gtest/gtest.h>

#include "ScreenTestSupport.h"
#include "capture/CameraServer.h"
#include "platform/linux/TurboJpegEncoder.h"
#include "platform/linux/X264Compression.h"
#include "platform/sim/SyntheticCaptureSystem.h"

namespace vistrelo::screentest {
namespace {

using link::LinkMessageType;
using testsupport::LinkTestClient;
using testsupport::ReceivedFrame;

class ScreenCameraServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capture::CaptureBackends backends;
        backends.captureSystem = platform::sim::makeSyntheticCaptureSystem();
        backends.compression = std::make_shared<platform::linux_backend::X264CompressionFactory>();
        backends.jpeg = platform::linux_backend::makeTurboJpegEncoder();
        server().setBackends(backends);
        server().setHasPreviousSession(false);
        server().setIsPhotoCaptureMode(false);
        h.deps.camera = serverCamera();
        ASSERT_NO_FATAL_FAILURE(h.load());
    }
    void TearDown() override {
        client.close();
        h.onMain([&] { h.controller->stopServer(); });
        server().setVistreloViewController({});
        server().setBackends({});
    }
    static capture::CameraServer& server() { return capture::CameraServer::server(); }

    // The next frame that is not media.
    std::optional<ReceivedFrame> nextStatus(std::chrono::milliseconds t = 10s) {
        return client.waitUntil(
            [](const ReceivedFrame& f) {
                return !f.is(LinkMessageType::VideoFrame) && !f.is(LinkMessageType::AudioSamples) &&
                       !f.is(LinkMessageType::VideoConfig) && !f.is(LinkMessageType::AudioConfig);
            },
            t);
    }

    ScreenHarness h;
    LinkTestClient client;
};

TEST_F(ScreenCameraServerTest, CommandsAgainstTheSyntheticCameras) {
    ASSERT_NO_FATAL_FAILURE(h.connect(client));
    // The stream starts: a configuration and pictures.
    ASSERT_TRUE(client.waitFor(LinkMessageType::VideoConfig, 20s));
    ASSERT_TRUE(client.waitFor(LinkMessageType::VideoFrame, 20s));

    // The preview stands in the camera view and shows the capture's pictures.
    h.drainMain();
    auto preview = std::dynamic_pointer_cast<platform::headless::HeadlessPreviewLayer>(
        h.controller->previewLayer());
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->hostView(), h.views().cameraView);
    ASSERT_TRUE(eventually([&] { return preview->framesPresented() > 0; }, 20s));

    // The back camera has a torch.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::TorchOn));
    auto frame = nextStatus();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->is(LinkMessageType::TorchOn));

    // To the front camera: no torch, then the focus point; a torch request there is refused.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::SwapCamera));
    frame = nextStatus();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->is(LinkMessageType::TorchUnavailable));
    frame = nextStatus();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->is(LinkMessageType::FocusPoint));
    h.drainMain();
    EXPECT_TRUE(h.views().buttonCameraFlash->isHidden());
    ASSERT_TRUE(client.sendCommand(LinkMessageType::TorchOn));
    frame = nextStatus();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->is(LinkMessageType::TorchOff));

    ASSERT_TRUE(client.sendCommand(LinkMessageType::SwapCamera));
    frame = nextStatus();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->is(LinkMessageType::TorchAvailable));

    // A new resolution: a new configuration of that size follows.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::Resolution640x480));
    const auto config = client.waitUntil(
        [](const ReceivedFrame& f) {
            if (!f.is(LinkMessageType::VideoConfig) || f.payload.size() < 4) return false;
            const uint32_t w = link::getU16(f.payload.data());
            const uint32_t hgt = link::getU16(f.payload.data() + 2);
            return w * hgt == 640u * 480u;
        },
        20s);
    ASSERT_TRUE(config);

    // A still.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::TakePhoto));
    const auto still = client.waitFor(LinkMessageType::PhotoJpeg, 20s);
    ASSERT_TRUE(still);
    ASSERT_GE(still->payload.size(), 4u);
    EXPECT_EQ(still->payload[0], 0xFF);
    EXPECT_EQ(still->payload[1], 0xD8);

    // The mirror, remote: the focus point comes back; the preview flips.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::ToggleMirroring));
    frame = nextStatus();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->is(LinkMessageType::FocusPoint));
    h.drainMain();
    EXPECT_FALSE(preview->affineTransform().isIdentity());
}

TEST_F(ScreenCameraServerTest, ReconnectionAfterTheStreamRanResumes) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        LinkTestClient peer;
        ASSERT_NO_FATAL_FAILURE(h.connect(peer));
        ASSERT_TRUE(peer.waitFor(LinkMessageType::VideoFrame, 20s));
        ASSERT_TRUE(peer.sendCommand(LinkMessageType::TorchOff));
        ASSERT_TRUE(peer.waitFor(LinkMessageType::TorchOff, 20s));
        peer.close();
        ASSERT_TRUE(eventually([&] { return !h.controller->isConnected(); }, 20s));
        ASSERT_TRUE(eventually(
            [&] {
                h.drainMain();
                return !h.views().viewMessage->isHidden();
            },
            20s));
    }
}

}  // namespace
}  // namespace vistrelo::screentest
