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

// The capture server is one object for the whole process and outlives each test's harness. SetUp
// therefore resets the flags an earlier test may have changed, and TearDown takes this test's
// controller and backends out of it again.
class ScreenCameraServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capture::CaptureBackends backends;
        backends.captureSystem = platform::sim::makeSyntheticCaptureSystem();
        backends.compression = std::make_shared<platform::linux_backend::X264CompressionFactory>();
        backends.jpeg = platform::linux_backend::makeTurboJpegEncoder();
        // Backends, flags and deps.camera are in place before h.load(), since the screen is built
        // on top of them.
        server().setBackends(backends);
        server().setHasPreviousSession(false);
        server().setIsPhotoCaptureMode(false);
        h.deps.camera = serverCamera();
        // A fatal assertion in a helper leaves just that helper. The macro makes it end SetUp too,
        // and the test body is then not run.
        ASSERT_NO_FATAL_FAILURE(h.load());
    }
    void TearDown() override {
        client.close();
        // The controller is used on the main thread, so stopping goes through onMain(). The server
        // is stopped before its controller and its backends are taken away.
        h.onMain([&] { h.controller->stopServer(); });
        server().setVistreloViewController({});
        server().setBackends({});
    }
    static capture::CameraServer& server() { return capture::CameraServer::server(); }

    // The next frame that is not media.
    std::optional<ReceivedFrame> nextStatus(std::chrono::milliseconds t = 10s) {
        // Configurations are skipped along with pictures and sound, because the running stream
        // sends them at moments the test does not control. Frames passed over are consumed; an
        // empty result means that nothing suitable came in time.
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

// The steps share one connection and build on each other: the torch answers depend on which camera
// the previous swap selected.
TEST_F(ScreenCameraServerTest, CommandsAgainstTheSyntheticCameras) {
    ASSERT_NO_FATAL_FAILURE(h.connect(client));
    // The stream starts: a configuration and pictures.
    ASSERT_TRUE(client.waitFor(LinkMessageType::VideoConfig, 20s));
    ASSERT_TRUE(client.waitFor(LinkMessageType::VideoFrame, 20s));

    // The preview stands in the camera view and shows the capture's pictures.
    h.drainMain();
    // The cast gives access to framesPresented(), which the test needs to see that pictures really
    // arrive. It yields null for another kind of layer, hence the assertion.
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
    // The refusal is answered with TorchOff, the state the torch is in, and not with a second
    // TorchUnavailable.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::TorchOn));
    frame = nextStatus();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->is(LinkMessageType::TorchOff));

    // Back to the first camera. Only the first answer is checked; what else the swap sends is
    // passed over while the next wait looks for a VideoConfig.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::SwapCamera));
    frame = nextStatus();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->is(LinkMessageType::TorchAvailable));

    // A new resolution: a new configuration of that size follows.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::Resolution640x480));
    // A configuration of the former size may still be on its way, so the wait goes on until the
    // size fits. The payload starts with two 16-bit numbers, width and height, and the length
    // check guards their reading. Comparing the product, 307200, accepts 640x480 as well as
    // 480x640.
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
    // FF D8 is the marker that opens a JPEG file.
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

// Three receivers in turn use the same controller and capture server. A picture shows that the
// stream started again, and the TorchOff exchange shows that commands are read on the new
// connection too.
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
        // The message view is changed by work on the main thread, so each poll drains it first.
        // The next round starts only after the screen is back in its unconnected state.
        ASSERT_TRUE(eventually(
            [&] {
                h.drainMain();
                return !h.views().viewMessage->isHidden();
            },
            20s));
    }
}

// What a receiver knows of the torch and the focus point from the messages it was sent.
struct ReceiverView {
    // AvailableStateUnknown is what TorchAvailable leaves behind. No comparison expects it, so a
    // swap to a camera with a torch must also send the torch's state.
    enum class Torch { Unknown, AvailableStateUnknown, On, Off, Unavailable };
    Torch torch = Torch::Unknown;
    std::optional<std::pair<float, float>> focus;

    void take(const ReceivedFrame& f) {
        if (f.is(LinkMessageType::TorchUnavailable)) torch = Torch::Unavailable;
        if (f.is(LinkMessageType::TorchAvailable)) torch = Torch::AvailableStateUnknown;
        if (f.is(LinkMessageType::TorchOn)) torch = Torch::On;
        if (f.is(LinkMessageType::TorchOff)) {
            // A camera without a torch answers TorchOn with TorchOff, which must not make the
            // receiver believe in a torch: Unavailable stays Unavailable, while
            // AvailableStateUnknown becomes Off.
            torch = torch == Torch::Unavailable ? Torch::Unavailable : Torch::Off;
        }
        if (f.is(LinkMessageType::FocusPoint)) focus = focusPayload(f);
    }
};

enum class Step {
    RemoteTorchOn,
    RemoteTorchOff,
    RemoteSwap,
    ButtonTorch,
    ButtonSwap,
    RemoteFocus,  // (0.25, 0.75); the screen's orientation is 0, so the camera gets that point
};

struct TorchCase {
    // Becomes part of the test's name, so it must be unique in the suite and hold only letters and
    // digits.
    const char* name;
    std::vector<Step> steps;
};

class TorchAgreementTest : public ScreenCameraServerTest,
                           public ::testing::WithParamInterface<TorchCase> {
  protected:
    // Runs one step and reads what it sends up to its last message.
    void run(Step step) {
        // A torch step ends with the torch's state. The swap steps replace this condition, because
        // they send the focus point after the torch messages.
        std::function<bool(const ReceivedFrame&)> last = [](const ReceivedFrame& f) {
            return f.is(LinkMessageType::TorchOn) || f.is(LinkMessageType::TorchOff);
        };
        const auto focusPoint = [](const ReceivedFrame& f) {
            return f.is(LinkMessageType::FocusPoint);
        };
        switch (step) {
            case Step::RemoteTorchOn:
                ASSERT_TRUE(client.sendCommand(LinkMessageType::TorchOn));
                break;
            case Step::RemoteTorchOff:
                ASSERT_TRUE(client.sendCommand(LinkMessageType::TorchOff));
                break;
            case Step::RemoteSwap:
                ASSERT_TRUE(client.sendCommand(LinkMessageType::SwapCamera));
                // Stopping at a torch message would leave the focus point unread, and a later swap
                // could then take it for its own end.
                last = focusPoint;
                break;
            case Step::ButtonTorch:
                h.onMain([&] { h.controller->onButtonCameraFlash(); });
                break;
            case Step::ButtonSwap:
                h.onMain([&] { h.controller->onButtonSwapCamera(); });
                last = focusPoint;
                break;
            case Step::RemoteFocus:
                ASSERT_TRUE(client.sendFocusPoint(0.25f, 0.75f));
                // The receiver chose this point itself and gets no message about it, so its view
                // is set by hand.
                receiver.focus = std::pair{0.25f, 0.75f};
                // No answer comes: the camera tells when the command has been handled.
                ASSERT_TRUE(eventually([&] {
                    const auto p = server().currentFocusPoint();
                    return std::abs(p.x - 0.25) < 1e-6 && std::abs(p.y - 0.75) < 1e-6;
                }));
                // Leaves before the common wait, which would run into its timeout as this command
                // has no answer.
                return;
        }
        const auto end = client.waitUntil(
            [&](const ReceivedFrame& f) {
                // The view takes in each frame before the end condition is tested, so the last
                // message counts as well.
                receiver.take(f);
                return last(f);
            },
            10s);
        ASSERT_TRUE(end) << "the step's last message did not come";
    }

    // The receiver's idea of the torch, the camera's real torch and the button say the same;
    // so do the receiver's focus point and the camera's.
    void expectAgreement() {
        h.drainMain();
        auto camera = server().currentCamera();
        ASSERT_TRUE(camera);
        const bool available = camera->hasTorch();
        // The mode counts only if there is a torch; without one the button is expected hidden and
        // with the unlit image.
        const bool lit = available && camera->torchMode() == platform::kTorchModeOn;
        using T = ReceiverView::Torch;
        const T expected = !available ? T::Unavailable : lit ? T::On : T::Off;
        EXPECT_EQ(static_cast<int>(receiver.torch), static_cast<int>(expected))
            << "receiver's torch (1 available but no state, 2 on, 3 off, 4 unavailable)";
        EXPECT_EQ(h.views().buttonCameraFlash->isHidden(), !available);
        EXPECT_EQ(h.button(h.views().buttonCameraFlash)->imageName(),
                  lit ? "flash_light_on" : "flash_light");
        // The first comparison runs before any step, so the accept sequence itself must have sent
        // a focus point.
        ASSERT_TRUE(receiver.focus);
        const auto p = server().currentFocusPoint();
        float x = static_cast<float>(p.x);
        // The camera keeps its point unmirrored while the receiver is told the mirrored one: a
        // camera x of 0.25 is expected as 0.75 there.
        if (server().isMirroring()) x = 1.0f - x;
        EXPECT_NEAR(receiver.focus->first, x, 1e-5);
        EXPECT_NEAR(receiver.focus->second, static_cast<float>(p.y), 1e-5);
    }

    ReceiverView receiver;
};

TEST_P(TorchAgreementTest, ReceiverCameraAndButtonAgreeAfterEveryStep) {
    // The accept sequence, read up to its end.
    ASSERT_TRUE(client.connect(h.port));
    ASSERT_TRUE(client.waitUntil(
        [&](const ReceivedFrame& f) {
            receiver.take(f);
            return f.is(LinkMessageType::BatteryStatus);
        },
        10s));
    ASSERT_TRUE(eventually([&] { return h.controller->isConnected(); }));
    expectAgreement();
    int index = 0;
    for (const Step step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        // Stops at the first step that fails fatally; later steps would start from an unknown
        // state.
        ASSERT_NO_FATAL_FAILURE(run(step));
        expectAgreement();
    }
}

using S = Step;
// The sequences mix remote commands with buttons, since both must keep the receiver, the camera
// and the button in step. Swaps come in pairs where the return to the camera with the torch
// matters: the torch state has to be told anew there.
INSTANTIATE_TEST_SUITE_P(
    Sequences, TorchAgreementTest,
    ::testing::Values(
        TorchCase{"RemoteTorchOnSwapSwapBack", {S::RemoteTorchOn, S::RemoteSwap, S::RemoteSwap}},
        TorchCase{"RemoteTorchOnButtonSwaps", {S::RemoteTorchOn, S::ButtonSwap, S::ButtonSwap}},
        TorchCase{"ButtonTorchRemoteSwaps", {S::ButtonTorch, S::RemoteSwap, S::RemoteSwap}},
        TorchCase{"RemoteOnThenButtonOff", {S::RemoteTorchOn, S::ButtonTorch, S::RemoteTorchOn}},
        TorchCase{
            "TorchRefusedOnTheFrontCamera",
            {S::RemoteTorchOn, S::RemoteSwap, S::RemoteTorchOn, S::ButtonSwap, S::RemoteTorchOff}},
        TorchCase{"FocusSurvivesSwaps",
                  {S::RemoteFocus, S::ButtonSwap, S::RemoteSwap, S::RemoteFocus, S::ButtonSwap,
                   S::ButtonSwap}}),
    [](const ::testing::TestParamInfo<TorchCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vistrelo::screentest
