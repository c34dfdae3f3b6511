// The camera screen's controller over headless views: set-up, modes, buttons, gestures and
// orientation, and the receiver's commands over a real loopback socket.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "ScreenTestSupport.h"

namespace vistrelo::screentest {
namespace {

using link::LinkMessageType;
using platform::AffineTransform;
using platform::GestureState;
using testsupport::LinkTestClient;
using testsupport::ReceivedFrame;

// Used for the expected quarter and half turns of the buttons.
constexpr double kPi = 3.141592653589793;

// The four linear parts get a tolerance because the sine and cosine of these angles are not exact
// in floating point; cos(pi/2) comes out near 6e-17 and not 0. The translation is compared
// exactly, as a pure turn has none.
bool near(const AffineTransform& a, const AffineTransform& b) {
    return std::abs(a.a - b.a) < 1e-9 && std::abs(a.b - b.b) < 1e-9 && std::abs(a.c - b.c) < 1e-9 &&
           std::abs(a.d - b.d) < 1e-9 && a.tx == b.tx && a.ty == b.ty;
}

// The screen is loaded but has no receiver yet. Tests that need one call connect(), which also
// reads the accept sequence, so the next status frame belongs to the test's own action.
class ScreenControllerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(h.load()); }

    // The next frame of `client` that is not video, audio or a still.
    std::optional<ReceivedFrame> nextStatus(LinkTestClient& c, std::chrono::milliseconds t = 5s) {
        // A configuration is returned like a status here, so a test that changes the resolution
        // waits for VideoConfig by type instead.
        return c.waitUntil(
            [](const ReceivedFrame& f) {
                return !f.is(LinkMessageType::VideoFrame) && !f.is(LinkMessageType::AudioSamples);
            },
            t);
    }
    // Sends a TorchOff and reads up to its answer, so everything sent before (and everything
    // the main thread was handed) has been handled and its messages read into `before`.
    void sync(LinkTestClient& c, std::vector<ReceivedFrame>* before = nullptr) {
        h.drainMain();  // what the main thread was handed has been sent
        // TorchOff suits as a marker because it is answered with TorchOff whether or not the
        // camera has a torch. It does switch a lit torch off. The answer itself does not go into
        // `before`, so a quiet stretch leaves that list empty.
        ASSERT_TRUE(c.sendCommand(LinkMessageType::TorchOff));
        ASSERT_TRUE(c.waitFor(LinkMessageType::TorchOff, 5s, before));
        // The commands just handled may have queued view changes; after this second drain the
        // views can be checked.
        h.drainMain();
    }
    void connect() { ASSERT_NO_FATAL_FAILURE(h.connect(client)); }

    ScreenHarness h;
    LinkTestClient client;
};

// --- Set-up and modes ----------------------------------------------------------------------

TEST_F(ScreenControllerTest, AfterSetUpWithoutConnection) {
    // Set-up also hands work to the main thread, so the views are read after it has run.
    h.drainMain();
    const auto& v = h.views();
    EXPECT_FALSE(v.viewMessage->isHidden());
    EXPECT_EQ(v.viewMessage->cornerRadius(), 8.0);
    EXPECT_EQ(v.viewMessage->backgroundColor(), platform::Color::white(0.8, 1.0));
    // Without a receiver these buttons are disabled, while the settings button below stays usable.
    for (const auto& b : {v.buttonRecord, v.buttonMirror, v.buttonSwapCamera, v.buttonRotateCamera,
                          v.buttonCameraFlash}) {
        EXPECT_FALSE(b->isEnabled());
    }
    EXPECT_TRUE(v.buttonSettings->isEnabled());
    EXPECT_FALSE(v.buttonSettings->isHidden());
    EXPECT_TRUE(v.labelRecordTime->isHidden());
    EXPECT_TRUE(v.buttonTakePhotoWhileRecord->isHidden());
    EXPECT_EQ(v.buttonRecord->imageName(), "takevideo");
    EXPECT_FALSE(v.contentsView->isHidden());
    EXPECT_EQ(h.view(v.gesturesView)->recognizerCount(), 4u);  // tap, pinch, two swipes
    EXPECT_EQ(h.view(v.rootView)->recognizerCount(), 1u);      // the double tap
    // The motion double's fields are guarded by its mutex. The checks cover both 0.2 intervals, a
    // single start, and delivery of the samples on the main queue.
    std::lock_guard lock(h.motion->m);
    EXPECT_EQ(h.motion->accelerometerInterval, 0.2);
    EXPECT_EQ(h.motion->gyroInterval, 0.2);
    EXPECT_EQ(h.motion->starts, 1);
    EXPECT_EQ(h.motion->queue, h.main);
}

TEST(ScreenSetUp, PrivateModeStoredOnStartsHidden) {
    ScreenHarness h;
    // Stored before load(), because set-up reads the flag to decide whether the content starts
    // hidden.
    privatemode::SettingsViewController::setPrivateModeFlag(true);
    ASSERT_NO_FATAL_FAILURE(h.load());
    h.drainMain();
    EXPECT_TRUE(h.views().contentsView->isHidden());
}

TEST_F(ScreenControllerTest, AcceptanceShowsThePreviewAndDisconnectionTheMessage) {
    connect();
    const auto& v = h.views();
    // The pointer is kept so that the same layer can be examined after the disconnection, when it
    // has to be without a host view.
    auto preview = h.controller->previewLayer();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->hostView(), v.cameraView);
    EXPECT_EQ(preview->frame(), v.cameraView->bounds());
    EXPECT_EQ(preview->connectionOrientation(), 1);
    EXPECT_TRUE(v.viewMessage->isHidden());
    for (const auto& b : {v.buttonRecord, v.buttonMirror, v.buttonSwapCamera, v.buttonRotateCamera,
                          v.buttonCameraFlash}) {
        EXPECT_TRUE(b->isEnabled());
    }
    // Recording, then the receiver goes away: recording mode ends with the connection.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::RecordStart));
    ASSERT_TRUE(client.sendCommand(LinkMessageType::HideControls));
    sync(client);
    EXPECT_FALSE(v.labelRecordTime->isHidden());
    client.close();
    // The server notices the closed socket in its own time and changes the views through the main
    // thread, so the condition is polled with a drain in each round.
    ASSERT_TRUE(eventually([&] {
        h.drainMain();
        return !v.viewMessage->isHidden();
    }));
    h.drainMain();
    EXPECT_EQ(preview->hostView(), nullptr);
    EXPECT_TRUE(v.labelRecordTime->isHidden());
    EXPECT_FALSE(v.buttonRecord->isEnabled());
    EXPECT_FALSE(v.viewTopControls->isHidden());  // control is given back
}

TEST_F(ScreenControllerTest, AllowControlFromABackgroundThreadHidesBothBars) {
    // Joining first guarantees that the call has returned and its main-thread work is queued; the
    // drain then runs that work before the bars are checked.
    std::thread([&] { h.controller->allowControl(false); }).join();
    h.drainMain();
    EXPECT_TRUE(h.views().viewTopControls->isHidden());
    EXPECT_TRUE(h.views().viewBottomControls->isHidden());
    h.onMain([&] { h.controller->allowControl(true); });
    EXPECT_FALSE(h.views().viewTopControls->isHidden());
    EXPECT_FALSE(h.views().viewBottomControls->isHidden());
}

TEST_F(ScreenControllerTest, SetupUIForOrientationTurnsTheButtonsAndThePanel) {
    const auto& v = h.views();
    // The buttons and the message panel turn in place. The bars, the gestures view and the record
    // time, checked further down, must keep their transform.
    const std::vector<std::shared_ptr<platform::View>> turned = {
        v.buttonSwapCamera,           v.buttonRotateCamera, v.buttonCameraFlash, v.buttonRecord,
        v.buttonTakePhotoWhileRecord, v.buttonMirror,       v.buttonSettings,    v.viewMessage};
    // The angle belongs to the code and does not add up: 3 after 2 gives pi/2, not 3pi/2. Codes 1
    // and 0 each follow a turned state, so they have to bring the views back to the identity and
    // cannot pass by doing nothing.
    const std::pair<int64_t, AffineTransform> rows[] = {
        {2, AffineTransform::rotation(kPi)},      {3, AffineTransform::rotation(kPi / 2)},
        {4, AffineTransform::rotation(-kPi / 2)}, {1, AffineTransform::identity()},
        {2, AffineTransform::rotation(kPi)},      {0, AffineTransform::identity()},
    };
    for (const auto& [code, expected] : rows) {
        const int begun = h.animations()->begun();
        // The code is captured by an initialiser because C++17 lambdas cannot capture a structured
        // binding directly.
        h.onMain([&, code = code] { h.controller->setupUIForOrientation(code); });
        // One call opens one animation block and, as the depth of 0 shows, closes it again.
        EXPECT_EQ(h.animations()->begun(), begun + 1);
        EXPECT_EQ(h.animations()->depth(), 0);
        for (const auto& view : turned) EXPECT_TRUE(near(view->transform(), expected)) << code;
        for (const auto& still : {v.viewTopControls, v.viewBottomControls, v.gesturesView}) {
            EXPECT_TRUE(still->transform().isIdentity());
        }
        EXPECT_TRUE(v.labelRecordTime->transform().isIdentity());
    }
}

TEST_F(ScreenControllerTest, MirroredPreviewFollowsTheOrientationAxis) {
    h.camera->startup();  // the preview exists from the first capture start
    auto preview = h.controller->previewLayer();
    const auto flipX = AffineTransform::scale(-1, 1);
    const auto flipY = AffineTransform::scale(1, -1);
    // Not mirrored: stays the identity whatever the orientation.
    h.onMain([&] {
        // The mirroring takes its axis from the stored orientation, so that is set before the
        // views are updated.
        h.controller->setOrientationLast(3);
        h.controller->setupUIForOrientation(3);
    });
    EXPECT_TRUE(preview->affineTransform().isIdentity());
    // Mirrored in portrait, then turned to 3 and back to 1.
    h.onMain([&] {
        h.controller->setOrientationLast(1);
        // The camera owns the mirroring flag. It is toggled first, and updateCameraMirroring()
        // then brings the preview in line with it.
        h.camera->toggleCameraMirroring();
        h.controller->updateCameraMirroring();
    });
    EXPECT_EQ(preview->affineTransform(), flipX);
    h.onMain([&] {
        h.controller->setOrientationLast(3);
        h.controller->setupUIForOrientation(3);
    });
    // The preview layer does not turn with the device. Held sideways, what the user sees as left
    // and right is the layer's vertical axis, so the flip moves from x to y.
    EXPECT_EQ(preview->affineTransform(), flipY);
    h.onMain([&] {
        h.controller->setOrientationLast(1);
        h.controller->setupUIForOrientation(1);
    });
    EXPECT_EQ(preview->affineTransform(), flipX);
}

TEST_F(ScreenControllerTest, PrivateModeHidesTheContentWhileTheStreamGoesOn) {
    connect();
    h.onMain([&] { h.controller->gotoPrivateMode(true); });
    EXPECT_TRUE(h.views().contentsView->isHidden());
    const Bytes au = {0, 0, 0, 2, 0x65, 0x88};
    // Hands a picture straight to the controller, as the capture side would. The frame's payload
    // must begin with the same six bytes even though the content is hidden.
    h.controller->onVideoData(au, 2.5);
    const auto frame = client.waitFor(LinkMessageType::VideoFrame);
    ASSERT_TRUE(frame);
    EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.begin() + 6), au);
}

TEST(ScreenSetUp, DoubleTapAsksForThePasswordOnlyInPrivateMode) {
    // Has its own harness because the password hook must be set before load(), which the fixture
    // has already called by the time a test body runs.
    ScreenHarness local;
    int asked = 0;
    std::function<void()> unlock;
    // The dialog is the application's; here a hook that remembers the completion.
    local.deps.requestApplicationPassword = [&](std::function<void()> completion,
                                                std::function<void()>) {
        ++asked;
        // Keeping the completion lets the test choose the moment of the right password and look at
        // the screen before and after it.
        unlock = std::move(completion);
    };
    ASSERT_NO_FATAL_FAILURE(local.load());
    const auto root = local.view(local.views().rootView);
    // The recogniser fires, as the 1 shows, but its handler asks for nothing while private mode is
    // off.
    local.onMain([&] { EXPECT_EQ(root->tap({10, 10}, 2), 1); });
    EXPECT_EQ(asked, 0);  // private mode is off
    privatemode::SettingsViewController::setPrivateModeFlag(true);
    local.onMain([&] {
        // The stored flag and the hidden content are two things, so the test sets both before it
        // taps.
        local.controller->gotoPrivateMode(true);
        root->tap({10, 10}, 2);
    });
    ASSERT_EQ(asked, 1);
    // Asking alone reveals nothing; the content stays hidden until the completion runs.
    EXPECT_TRUE(local.views().contentsView->isHidden());
    // Runs on the main thread because it changes views. It shows the content and also clears the
    // stored flag.
    local.onMain([&] { unlock(); });
    EXPECT_FALSE(local.views().contentsView->isHidden());
    EXPECT_FALSE(privatemode::SettingsViewController::isPrivateMode());
}

TEST_F(ScreenControllerTest, PlatformStringUsesTheModelTable) {
    EXPECT_EQ(h.controller->platformString(), "iPhone 6");
}

// --- Buttons -------------------------------------------------------------------------------

TEST_F(ScreenControllerTest, RecordButtonTwiceInVideoMode) {
    connect();
    const auto& v = h.views();
    // onMain() returns after the work has run, so the views can be checked without another drain.
    h.onMain([&] { EXPECT_TRUE(h.button(v.buttonRecord)->press()); });
    auto frame = nextStatus(client);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->is(LinkMessageType::RecordStart));
    EXPECT_FALSE(v.labelRecordTime->isHidden());
    EXPECT_EQ(v.labelRecordTime->text(), "00:00");
    // While recording, the buttons that would change the picture or leave the screen are hidden,
    // and the button for a still takes their place. The second press has to undo exactly this.
    for (const auto& b : {v.buttonSwapCamera, v.buttonMirror, v.buttonSettings, v.buttonCameraFlash,
                          v.buttonRotateCamera}) {
        EXPECT_TRUE(b->isHidden());
    }
    EXPECT_FALSE(v.buttonTakePhotoWhileRecord->isHidden());
    EXPECT_EQ(v.buttonRecord->imageName(), "takingvideo");

    h.onMain([&] { EXPECT_TRUE(h.button(v.buttonRecord)->press()); });
    frame = nextStatus(client);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->is(LinkMessageType::RecordStop));
    EXPECT_TRUE(v.labelRecordTime->isHidden());
    for (const auto& b : {v.buttonSwapCamera, v.buttonMirror, v.buttonSettings, v.buttonCameraFlash,
                          v.buttonRotateCamera}) {
        EXPECT_FALSE(b->isHidden());
    }
    EXPECT_TRUE(v.buttonTakePhotoWhileRecord->isHidden());
    EXPECT_EQ(v.buttonRecord->imageName(), "takevideo");
}

TEST_F(ScreenControllerTest, RecordButtonInPhotoModeTakesAStill) {
    connect();
    // The mode is set on the camera alone. The record button must ask the camera at the moment of
    // the press and not rely on an earlier swipe.
    h.camera->setCameraPhotoMode(true);
    h.onMain([&] { EXPECT_TRUE(h.button(h.views().buttonRecord)->press()); });
    // The still is asked for before TakePhoto is sent; the double camera delivers it on its own
    // thread at once, so the two may reach the wire in either order.
    bool sawTakePhoto = false, sawJpeg = false;
    ASSERT_TRUE(client.waitUntil(
        [&](const ReceivedFrame& f) {
            sawTakePhoto = sawTakePhoto || f.is(LinkMessageType::TakePhoto);
            sawJpeg = sawJpeg || f.is(LinkMessageType::PhotoJpeg);
            return sawTakePhoto && sawJpeg;
        },
        5s));
    // One press gives one still, and no record time appears since nothing is recorded.
    EXPECT_EQ(h.camera->with([](auto& c) { return c.captures; }), 1);
    EXPECT_TRUE(h.views().labelRecordTime->isHidden());
}

TEST_F(ScreenControllerTest, TorchAndSwapButtons) {
    connect();
    const auto& v = h.views();
    // The same button switches on and then off; the receiver is told the new state, and the image
    // follows it.
    h.onMain([&] { h.button(v.buttonCameraFlash)->press(); });
    auto frame = nextStatus(client);
    ASSERT_TRUE(frame && frame->is(LinkMessageType::TorchOn));
    EXPECT_EQ(v.buttonCameraFlash->imageName(), "flash_light_on");
    h.onMain([&] { h.button(v.buttonCameraFlash)->press(); });
    frame = nextStatus(client);
    ASSERT_TRUE(frame && frame->is(LinkMessageType::TorchOff));
    EXPECT_EQ(v.buttonCameraFlash->imageName(), "flash_light");

    // To the front camera, which has no torch.
    // To the front camera, which has no torch; like the remote swap, the focus point follows.
    h.onMain([&] { h.button(v.buttonSwapCamera)->press(); });
    frame = nextStatus(client);
    ASSERT_TRUE(frame && frame->is(LinkMessageType::TorchUnavailable));
    frame = nextStatus(client);
    ASSERT_TRUE(frame && frame->is(LinkMessageType::FocusPoint));
    EXPECT_TRUE(v.buttonCameraFlash->isHidden());
    // Back to the camera with the torch, which takes three messages: the torch exists, it is off,
    // and the focus point. They are read in this order, so a changed order fails here.
    h.onMain([&] { h.button(v.buttonSwapCamera)->press(); });
    frame = nextStatus(client);
    ASSERT_TRUE(frame && frame->is(LinkMessageType::TorchAvailable));
    frame = nextStatus(client);
    ASSERT_TRUE(frame && frame->is(LinkMessageType::TorchOff));
    frame = nextStatus(client);
    ASSERT_TRUE(frame && frame->is(LinkMessageType::FocusPoint));
    EXPECT_FALSE(v.buttonCameraFlash->isHidden());
}

TEST_F(ScreenControllerTest, MirrorButtonFlipsThePreviewAndSendsTheFocusPoint) {
    connect();
    // An off-centre point makes the inversion visible: x is sent as 1 - 0.3 = 0.7, and y stays
    // 0.6.
    h.camera->focusCameraAtPoint(0.3, 0.6);
    h.onMain([&] { h.button(h.views().buttonMirror)->press(); });
    auto frame = nextStatus(client);
    ASSERT_TRUE(frame && frame->is(LinkMessageType::FocusPoint));
    const auto [x, y] = focusPayload(*frame);
    EXPECT_FLOAT_EQ(x, 0.7f);
    EXPECT_FLOAT_EQ(y, 0.6f);
    auto preview = h.controller->previewLayer();
    // No orientation was set, so the flip is the left-right one of an upright screen.
    EXPECT_EQ(preview->affineTransform(), AffineTransform::scale(-1, 1));
}

TEST_F(ScreenControllerTest, UpdateFocusPositionSendsTheCameraPointWithTheMirrorInversion) {
    connect();
    // The mirroring column alone decides the result: rows 1 and 3 send x as 0.3, rows 2 and 4 as 1
    // - 0.3 = 0.7. Changing the orientation from 1 to 3 or 4 makes no difference.
    struct Row {
        bool mirroring;
        int64_t o;
        float x, y;
    } rows[] = {
        {false, 1, 0.3f, 0.6f},
        {true, 1, 0.7f, 0.6f},
        {false, 3, 0.3f, 0.6f},  // not mapped by the orientation
        {true, 4, 0.7f, 0.6f},
    };
    h.camera->focusCameraAtPoint(0.3, 0.6);
    for (const auto& r : rows) {
        // Changed directly in the camera double, so no message goes out for it and the next status
        // frame is the one from updateFocusPosition().
        h.camera->with([&](auto& c) { return c.mirroring = r.mirroring; });
        h.onMain([&] {
            h.controller->setOrientationLast(r.o);
            h.controller->updateFocusPosition();
        });
        const auto frame = nextStatus(client);
        ASSERT_TRUE(frame && frame->is(LinkMessageType::FocusPoint));
        const auto [x, y] = focusPayload(*frame);
        EXPECT_FLOAT_EQ(x, r.x) << r.mirroring << " " << r.o;
        EXPECT_FLOAT_EQ(y, r.y) << r.mirroring << " " << r.o;
    }
}

TEST_F(ScreenControllerTest, DisabledButtonsAreNotPressed) {
    h.drainMain();
    // Without a receiver the record button is disabled; the press is refused and recording mode is
    // not entered.
    h.onMain([&] { EXPECT_FALSE(h.button(h.views().buttonRecord)->press()); });
    EXPECT_TRUE(h.views().labelRecordTime->isHidden());
}

// --- Commands over the socket --------------------------------------------------------------

TEST_F(ScreenControllerTest, TorchCommandsAnswerTheTorchState) {
    // The answer tells the torch's state and does not echo the command: without a torch, TorchOn
    // is answered with TorchOff, as the third row shows.
    struct Row {
        bool backTorch;
        LinkMessageType command, answer;
    } rows[] = {
        {true, LinkMessageType::TorchOn, LinkMessageType::TorchOn},
        {true, LinkMessageType::TorchOff, LinkMessageType::TorchOff},
        {false, LinkMessageType::TorchOn, LinkMessageType::TorchOff},
        {false, LinkMessageType::TorchOff, LinkMessageType::TorchOff},
    };
    connect();
    for (const auto& r : rows) {
        // Changes the torch under the open connection; the command has to look at the camera each
        // time it is handled.
        h.camera->with([&](auto& c) { return c.backTorch = r.backTorch; });
        ASSERT_TRUE(client.sendCommand(r.command));
        const auto frame = nextStatus(client);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->type, uint8_t(r.answer)) << int(r.command) << " " << r.backTorch;
    }
}

TEST_F(ScreenControllerTest, SwapCameraAnswersTorchAvailabilityThenFocusPoint) {
    connect();
    struct Row {
        std::vector<LinkMessageType> answers;
        bool flashHidden;
    };
    // The rows belong together and in this order: the first swap goes to the front camera, and the
    // second one returns from it.
    const Row rows[] = {
        {{LinkMessageType::TorchUnavailable}, true},  // to the front camera: no torch
        {{LinkMessageType::TorchAvailable, LinkMessageType::TorchOff}, false},
    };
    for (const auto& [answers, flashHidden] : rows) {
        ASSERT_TRUE(client.sendCommand(LinkMessageType::SwapCamera));
        std::optional<ReceivedFrame> frame;
        // The torch messages come before the focus point, so a receiver knows that the swap is
        // complete when the point arrives.
        for (const LinkMessageType answer : answers) {
            frame = nextStatus(client);
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->type, uint8_t(answer));
        }
        frame = nextStatus(client);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->is(LinkMessageType::FocusPoint));
        // The answer can be on the wire before the button has changed on the main thread, hence
        // the drain.
        h.drainMain();
        EXPECT_EQ(h.views().buttonCameraFlash->isHidden(), flashHidden);
    }
}

TEST_F(ScreenControllerTest, ToggleMirroringAnswersFocusPoint) {
    connect();
    // The remote command must send the same mirrored point as the button does: (0.3, 0.6) becomes
    // (0.7, 0.6).
    h.camera->focusCameraAtPoint(0.3, 0.6);
    ASSERT_TRUE(client.sendCommand(LinkMessageType::ToggleMirroring));
    const auto frame = nextStatus(client);
    ASSERT_TRUE(frame && frame->is(LinkMessageType::FocusPoint));
    const auto [x, y] = focusPayload(*frame);
    EXPECT_FLOAT_EQ(x, 0.7f);
    EXPECT_FLOAT_EQ(y, 0.6f);
    EXPECT_TRUE(h.camera->with([](auto& c) { return c.mirroring; }));
}

TEST_F(ScreenControllerTest, RecordStartForcesAKeyFrameAndShowsTheTime) {
    connect();
    // Counted after connecting, since accepting a receiver may ask for key frames itself; the
    // checks look at the difference alone.
    const int keyFrames = h.camera->with([](auto& c) { return c.keyFrames; });
    ASSERT_TRUE(client.sendCommand(LinkMessageType::RecordStart));
    sync(client);
    EXPECT_EQ(h.camera->with([](auto& c) { return c.keyFrames; }), keyFrames + 1);
    EXPECT_FALSE(h.views().labelRecordTime->isHidden());
    EXPECT_EQ(h.views().labelRecordTime->text(), "00:00");

    // Minutes are not carried into hours: 6000 seconds is 100:00. 75 is 1 * 60 + 15 and gives
    // 01:15, and 0 after it shows that the time may also go back.
    const std::pair<int32_t, const char*> durations[] = {
        {75, "01:15"}, {0, "00:00"}, {3599, "59:59"}, {6000, "100:00"}};
    for (const auto& [seconds, text] : durations) {
        ASSERT_TRUE(client.sendRecordDuration(seconds));
        sync(client);
        EXPECT_EQ(h.views().labelRecordTime->text(), text) << seconds;
    }
    ASSERT_TRUE(client.sendCommand(LinkMessageType::RecordStop));
    sync(client);
    EXPECT_TRUE(h.views().labelRecordTime->isHidden());
    // Still one more than at the start, so stopping and the duration messages asked for no key
    // frame.
    EXPECT_EQ(h.camera->with([](auto& c) { return c.keyFrames; }), keyFrames + 1);
}

TEST_F(ScreenControllerTest, ResolutionCommandsBringANewVideoConfig) {
    connect();
    const std::tuple<LinkMessageType, uint16_t, uint16_t> rows[] = {
        {LinkMessageType::ResolutionHigh, 1920, 1080},
        {LinkMessageType::Resolution1280x720, 1280, 720},
        {LinkMessageType::Resolution640x480, 640, 480},
    };
    for (const auto& [command, w, hgt] : rows) {
        ASSERT_TRUE(client.sendCommand(command));
        // The wait goes by type and passes over other frames. Width and height are the first two
        // 16-bit numbers of the payload, in that order.
        const auto frame = client.waitFor(LinkMessageType::VideoConfig, 5s);
        ASSERT_TRUE(frame);
        ASSERT_GE(frame->payload.size(), 4u);
        EXPECT_EQ(link::getU16(frame->payload.data()), w);
        EXPECT_EQ(link::getU16(frame->payload.data() + 2), hgt);
    }
    // The camera is handed the code of each command, in the order they were sent.
    EXPECT_EQ(h.camera->with([](auto& c) { return c.resolutions; }),
              (std::vector<uint8_t>{29, 30, 31}));
}

TEST_F(ScreenControllerTest, ModeZoomRotateKeyFramePhotoAndAutoLockCommands) {
    connect();
    // sync() after a mode command lets the camera's mode and the image of the record button be
    // read without a race.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::PhotoMode));
    sync(client);
    EXPECT_TRUE(h.camera->isPhotoCaptureMode());
    EXPECT_EQ(h.views().buttonRecord->imageName(), "takephoto");
    ASSERT_TRUE(client.sendCommand(LinkMessageType::VideoMode));
    sync(client);
    EXPECT_FALSE(h.camera->isPhotoCaptureMode());
    EXPECT_EQ(h.views().buttonRecord->imageName(), "takevideo");

    // Each zoom command is one step of 0.2, with a minus sign for ZoomOut. The recorded list
    // checks size, sign and order together.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.sendCommand(LinkMessageType::ZoomIn));
    ASSERT_TRUE(client.sendCommand(LinkMessageType::ZoomOut));
    ASSERT_TRUE(client.sendCommand(LinkMessageType::RotateCamera));
    // The zoom and rotate commands may still be on their way at this point. That does not disturb
    // the count, as they ask for no key frame.
    const int keyFrames = h.camera->with([](auto& c) { return c.keyFrames; });
    ASSERT_TRUE(client.sendCommand(LinkMessageType::ForceKeyFrame));
    ASSERT_TRUE(client.sendCommand(LinkMessageType::AllowAutoLock));
    sync(client);
    EXPECT_EQ(h.camera->with([](auto& c) { return c.zoomChanges; }),
              (std::vector<float>{0.2f, 0.2f, 0.2f, -0.2f}));
    EXPECT_EQ(h.camera->with([](auto& c) { return c.rotations; }), 1);
    EXPECT_EQ(h.camera->with([](auto& c) { return c.keyFrames; }), keyFrames + 1);
    // AllowAutoLock hands the screen's sleep back to the system, so the idle timer is no longer
    // disabled.
    EXPECT_FALSE(h.idleTimer->isIdleTimerDisabled());

    ASSERT_TRUE(client.sendCommand(LinkMessageType::TakePhoto));
    const auto still = client.waitFor(LinkMessageType::PhotoJpeg, 5s);
    ASSERT_TRUE(still);
    // The camera double's still is just the markers that open and close a JPEG file, which must
    // arrive unaltered.
    EXPECT_EQ(still->payload, (Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
}

TEST_F(ScreenControllerTest, SkippedCodesAreNotAnsweredAndTheNextMessageIsRead) {
    connect();
    for (uint8_t code : {5, 6, 14, 15, 16, 17, 18, 23, 27, 28, 0, 32, 200, 255}) {
        // Each code carries 12 more bytes, so the reader has to use the length to get past the
        // message. Left in the stream, those bytes would be taken for the next message's length.
        const Bytes body = {code, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        // The length stands in front as four bytes, lowest first, and counts the code as well: 13
        // here.
        Bytes frame = {uint8_t(body.size()), 0, 0, 0};
        frame.insert(frame.end(), body.begin(), body.end());
        ASSERT_TRUE(client.sendRaw(frame));
        // A known command follows directly. Its answer must be the first status to come, which
        // shows both that the skipped code was not answered and that reading went on at the right
        // place.
        ASSERT_TRUE(client.sendCommand(LinkMessageType::TorchOn));
        const auto answer = nextStatus(client);
        ASSERT_TRUE(answer) << int(code);
        EXPECT_TRUE(answer->is(LinkMessageType::TorchOn)) << int(code) << " " << int(answer->type);
    }
}

TEST_F(ScreenControllerTest, HideControlsMakesTapsPinchesAndSwipesDoNothing) {
    connect();
    ASSERT_TRUE(client.sendCommand(LinkMessageType::HideControls));
    sync(client);
    ASSERT_TRUE(h.views().viewTopControls->isHidden());
    ASSERT_TRUE(h.views().viewBottomControls->isHidden());
    const auto gestures = h.view(h.views().gesturesView);
    // Taken as a starting value, since the camera may already have had focus requests; only new
    // ones would be wrong.
    const size_t focusBefore = h.camera->with([](auto& c) { return c.focusRequests.size(); });
    h.onMain([&] {
        // The gesture still reaches its recogniser and returns 1. It is the handler behind it that
        // does nothing while the controls are hidden.
        EXPECT_EQ(gestures->tap({100, 100}), 1);
        gestures->pinch(GestureState::Began, 1.0);
        gestures->pinch(GestureState::Changed, 2.0);
        EXPECT_EQ(gestures->swipe(platform::SwipeUp), 1);
    });
    std::vector<ReceivedFrame> seen;
    sync(client, &seen);
    // Reports the type of each unexpected frame, which says more than a failed check for an empty
    // list.
    for (const auto& f : seen) ADD_FAILURE() << "unexpected message " << int(f.type);
    EXPECT_EQ(h.camera->with([](auto& c) { return c.focusRequests.size(); }), focusBefore);
    EXPECT_TRUE(h.camera->with([](auto& c) { return c.zoomRequests.empty(); }));
    EXPECT_FALSE(h.camera->isPhotoCaptureMode());

    ASSERT_TRUE(client.sendCommand(LinkMessageType::ShowControls));
    sync(client);
    EXPECT_FALSE(h.views().viewTopControls->isHidden());
    EXPECT_FALSE(h.views().viewBottomControls->isHidden());
    // The swipe that was ignored a moment ago works again, so the silence before came from the
    // hidden controls and not from broken recognisers.
    h.onMain([&] { gestures->swipe(platform::SwipeUp); });
    const auto mode = nextStatus(client);
    ASSERT_TRUE(mode && mode->is(LinkMessageType::PhotoMode));
}

TEST_F(ScreenControllerTest, FocusPointCommandTransformTable) {
    // One point, (0.25, 0.75), is sent for each row. At code 1 the camera's axes lie across the
    // screen's, so mirroring moves the camera's y: 0.75 becomes 0.25. At code 3 they lie along it
    // and mirroring moves x: 0.25 becomes 0.75. There and at code 4 the front camera inverts both
    // coordinates. With code 0 the point passes unchanged, even for a mirrored front camera.
    struct Row {
        int64_t o;
        bool front, mirrored;
        double x, y;
    } rows[] = {
        {1, false, false, 0.75, 0.75}, {1, false, true, 0.75, 0.25},  {1, true, false, 0.75, 0.75},
        {1, true, true, 0.75, 0.25},   {2, false, false, 0.25, 0.25}, {2, false, true, 0.25, 0.75},
        {3, false, false, 0.25, 0.75}, {3, false, true, 0.75, 0.75},  {3, true, false, 0.75, 0.25},
        {3, true, true, 0.25, 0.25},   {4, false, false, 0.75, 0.25}, {4, false, true, 0.25, 0.25},
        {4, true, false, 0.25, 0.75},  {4, true, true, 0.75, 0.75},   {0, true, true, 0.25, 0.75},
    };
    connect();
    for (const auto& r : rows) {
        // The orientation belongs to the controller, so it is set on the main thread before the
        // command is sent.
        h.onMain([&] { h.controller->setOrientationLast(r.o); });
        h.camera->with([&](auto& c) {
            c.back = !r.front;
            // `mirrored` means that the user toggled it, so the flag is the exclusive or of the
            // two: front and untouched gives true, front and toggled gives false, back and toggled
            // gives true.
            c.mirroring = r.front != r.mirrored;  // the front camera is mirrored by default
            // Emptied for each row, so that the check below can demand exactly one request.
            c.focusRequests.clear();
            return 0;
        });
        ASSERT_TRUE(client.sendFocusPoint(0.25f, 0.75f));
        sync(client);
        const auto requests = h.camera->with([](auto& c) { return c.focusRequests; });
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NEAR(requests[0].x, r.x, 1e-6) << r.o << r.front << r.mirrored;
        EXPECT_NEAR(requests[0].y, r.y, 1e-6) << r.o << r.front << r.mirrored;
    }
}

TEST_F(ScreenControllerTest, BatteryChangeSendsBatteryStatus) {
    connect();
    // Each notification (level changed, state changed) sends a reading.
    struct Row {
        platform::BatteryState state;
        float level;
        int notifications;
        // The whole frame as bytes. The level closes it as a 32-bit float, lowest byte first: 0.5
        // is 00 00 00 3F and 1.0 is 00 00 80 3F.
        Bytes frame;
    } rows[] = {
        {platform::BatteryState::Charging,
         0.5f,
         2,
         {0x09, 0, 0, 0, 0x17, 0x02, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F}},
        {platform::BatteryState::Full,
         0.5f,
         1,
         {0x09, 0, 0, 0, 0x17, 0x03, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F}},
        {platform::BatteryState::Full,
         1.0f,
         1,
         {0x09, 0, 0, 0, 0x17, 0x03, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F}},
        {platform::BatteryState::Full, 1.0f, 0, {}},
    };
    for (const auto& r : rows) {
        h.battery->set(r.state, r.level);
        std::vector<ReceivedFrame> seen;
        // Collects what was sent before the sync answer, so that surplus readings are noticed as
        // well as absent ones.
        sync(client, &seen);
        ASSERT_EQ(seen.size(), size_t(r.notifications));
        for (const auto& f : seen) {
            // The frame is built again from its parsed type and payload and compared byte for
            // byte. Where two readings came, both must already hold the final values.
            EXPECT_EQ(link::buildFrame(f.messageType(), f.payload), r.frame);
        }
    }
}

TEST_F(ScreenControllerTest, AcceptSequenceEndsWithTheUnknownBattery) {
    // Uses the bare client, because connect() would already have read the battery message.
    ASSERT_TRUE(client.connect(h.port));
    const auto battery = client.waitFor(LinkMessageType::BatteryStatus);
    ASSERT_TRUE(battery);
    // An unknown battery is state 0 with a level of -1, which is 00 00 80 BF as a float.
    EXPECT_EQ(battery->payload, (Bytes{0, 0, 0, 0, 0x00, 0x00, 0x80, 0xBF}));
}

// --- Gestures ------------------------------------------------------------------------------

TEST_F(ScreenControllerTest, TapTable) {
    connect();
    const auto gestures = h.view(h.views().gesturesView);
    const auto size = h.views().gesturesView->bounds().size;
    // A tap yields two points. The receiver gets it turned upright: (0.25, 0.75) becomes (0.75,
    // 0.25) at code 2, whatever the mirroring. The camera gets the place touched in the picture,
    // which does not depend on the orientation unless mirrored: codes 0 to 4 give (0.75, 0.75). A
    // flip at code 1 changes the camera's y, at code 3 its x. The centre must stay (0.5, 0.5)
    // under each of these mappings.
    struct Row {
        double px, py;  // fractions of the bounds
        int64_t o;
        bool front, userMirrored;
        float sentX, sentY;
        double focusX, focusY;
    } rows[] = {
        {0.25, 0.75, 1, false, false, 0.25f, 0.75f, 0.75, 0.75},
        {0.25, 0.75, 0, false, false, 0.25f, 0.75f, 0.75, 0.75},
        {0.25, 0.75, 2, false, false, 0.75f, 0.25f, 0.75, 0.75},
        {0.25, 0.75, 3, false, false, 0.75f, 0.75f, 0.75, 0.75},
        {0.25, 0.75, 4, false, false, 0.25f, 0.25f, 0.75, 0.75},
        {0.25, 0.75, 1, true, false, 0.25f, 0.75f, 0.75, 0.25},
        {0.25, 0.75, 1, false, true, 0.25f, 0.75f, 0.75, 0.25},  // preview flipped left-right
        {0.25, 0.75, 3, false, true, 0.75f, 0.75f, 0.25, 0.75},  // flipped top-bottom
        {0.5, 0.5, 1, false, false, 0.5f, 0.5f, 0.5, 0.5},
        {0.5, 0.5, 2, true, false, 0.5f, 0.5f, 0.5, 0.5},
        {0.5, 0.5, 3, false, true, 0.5f, 0.5f, 0.5, 0.5},
        {0.5, 0.5, 4, true, true, 0.5f, 0.5f, 0.5, 0.5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.px << "," << r.py << " o=" << r.o
                                        << " front=" << r.front << " mirrored=" << r.userMirrored);
        h.camera->with([&](auto& c) {
            c.back = !r.front;
            c.mirroring = r.userMirrored;
            c.focusRequests.clear();
            return 0;
        });
        // The order counts: the flip's axis comes from the orientation, and the tap is mapped
        // through the flip. Tapping first would use the preview as the previous row left it.
        h.onMain([&] {
            h.controller->setOrientationLast(r.o);
            h.controller->updateCameraMirroring();
            // The fractions are scaled to the view's size, so the expected points do not depend on
            // it.
            gestures->tap({r.px * size.width, r.py * size.height});
        });
        const auto frame = nextStatus(client);
        ASSERT_TRUE(frame && frame->is(LinkMessageType::FocusPoint));
        const auto [x, y] = focusPayload(*frame);
        EXPECT_NEAR(x, r.sentX, 1e-6);
        EXPECT_NEAR(y, r.sentY, 1e-6);
        const auto requests = h.camera->with([](auto& c) { return c.focusRequests; });
        ASSERT_EQ(requests.size(), 1u);
        // A tighter tolerance than for the sent point, which has passed through a 32-bit float on
        // the wire.
        EXPECT_NEAR(requests[0].x, r.focusX, 1e-9);
        EXPECT_NEAR(requests[0].y, r.focusY, 1e-9);
    }
}

TEST_F(ScreenControllerTest, PinchFollowsTheScaleAdditively) {
    const auto gestures = h.view(h.views().gesturesView);
    // The zoom at the start of the pinch; the requests in the rows are measured from it.
    h.camera->with([](auto& c) { return c.zoom = 2.0f; });
    // The request is the zoom plus the change in scale. From 2.0, a scale of 1.5 asks for 2.0 +
    // 0.5 = 2.5, where multiplying would give 3.0, and 1.2 asks for 2.2. Ended and Cancelled ask
    // for nothing, not even with a scale of 3.0. The last row begins at scale 3.0 and keeps the
    // 2.2 reached before.
    struct Row {
        GestureState state;
        double scale;
        std::optional<float> requested;
    } rows[] = {
        {GestureState::Began, 1.0, 2.0f},
        {GestureState::Changed, 1.5, 2.5f},
        {GestureState::Changed, 1.2, 2.2f},
        {GestureState::Ended, 1.0, std::nullopt},
        {GestureState::Cancelled, 3.0, std::nullopt},
        {GestureState::Began, 3.0, 2.2f},  // a new pinch adds nothing at its start
    };
    for (const auto& r : rows) {
        // Cleared per row, so the count shows what this one event caused.
        h.camera->with([](auto& c) {
            c.zoomRequests.clear();
            return 0;
        });
        h.onMain([&] { gestures->pinch(r.state, r.scale); });
        const auto requests = h.camera->with([](auto& c) { return c.zoomRequests; });
        if (r.requested) {
            ASSERT_EQ(requests.size(), 1u) << r.scale;
            EXPECT_NEAR(requests[0], *r.requested, 1e-6) << r.scale;
        } else {
            EXPECT_TRUE(requests.empty()) << r.scale;
        }
    }
}

TEST_F(ScreenControllerTest, SwipesSwitchModeExceptWhileRecording) {
    connect();
    const auto gestures = h.view(h.views().gesturesView);
    // Up and right select photo mode, left and down video mode. The rows alternate, so each swipe
    // really changes the mode.
    const std::tuple<uint32_t, LinkMessageType, const char*> rows[] = {
        {platform::SwipeUp, LinkMessageType::PhotoMode, "takephoto"},
        {platform::SwipeLeft, LinkMessageType::VideoMode, "takevideo"},
        {platform::SwipeRight, LinkMessageType::PhotoMode, "takephoto"},
        {platform::SwipeDown, LinkMessageType::VideoMode, "takevideo"},
    };
    for (const auto& [direction, answer, image] : rows) {
        // A result of 1 means that a single recogniser took the swipe, so the mode is not switched
        // twice.
        h.onMain([&, direction = direction] { EXPECT_EQ(gestures->swipe(direction), 1); });
        const auto frame = nextStatus(client);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->type, uint8_t(answer));
        EXPECT_EQ(h.views().buttonRecord->imageName(), image);
    }
    h.onMain([&] { h.button(h.views().buttonRecord)->press(); });
    // Reads the RecordStart away first; otherwise it would turn up among the frames that must be
    // absent below.
    ASSERT_TRUE(client.waitFor(LinkMessageType::RecordStart));
    h.onMain([&] { gestures->swipe(platform::SwipeUp); });
    std::vector<ReceivedFrame> seen;
    sync(client, &seen);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(h.camera->isPhotoCaptureMode());
}

// --- Orientation ---------------------------------------------------------------------------

TEST_F(ScreenControllerTest, FirstPortraitSampleRunsBothStepsOnce) {
    connect();
    // Earlier animations are left out of the count, so the sample must add exactly one.
    const int begun = h.animations()->begun();
    // Gravity along -y gives code 1. The first sample counts as a change, so the views turn, the
    // camera is told the code and the focus point is sent.
    ManualMotionManager::deliver(h.motion, {0.0, -1.0, 0.0});
    auto frame = nextStatus(client);
    ASSERT_TRUE(frame && frame->is(LinkMessageType::FocusPoint));
    h.drainMain();
    EXPECT_EQ(h.controller->orientationLast(), 1);
    EXPECT_EQ(h.animations()->begun(), begun + 1);
    EXPECT_EQ(h.camera->with([](auto& c) { return c.autoRotations; }), (std::vector<int64_t>{1}));

    // The same code again, a dead-zone sample and an error change nothing.
    ManualMotionManager::deliver(h.motion, {0.1, -0.9, 0.0});
    ManualMotionManager::deliver(h.motion, {0.5, -0.5, 0.0});
    ManualMotionManager::deliver(h.motion, {1.0, 0.0, 0.0}, std::string("sensor gone"));
    std::vector<ReceivedFrame> seen;
    sync(client, &seen);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(h.controller->orientationLast(), 1);
    EXPECT_EQ(h.animations()->begun(), begun + 1);
    EXPECT_EQ(h.camera->with([](auto& c) { return c.autoRotations.size(); }), 1u);

    // Two samples of a new code: only the first runs the change.
    ManualMotionManager::deliver(h.motion, {-0.9, 0.0, 0.0});
    ManualMotionManager::deliver(h.motion, {-1.0, 0.1, 0.0});
    frame = nextStatus(client);
    ASSERT_TRUE(frame && frame->is(LinkMessageType::FocusPoint));
    // The focus point of the first sample has been read already, so a frame in `seen` could only
    // come from the second.
    sync(client, &seen);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(h.controller->orientationLast(), 3);
    EXPECT_EQ(h.camera->with([](auto& c) { return c.autoRotations; }),
              (std::vector<int64_t>{1, 3}));
    EXPECT_TRUE(near(h.views().buttonRecord->transform(), AffineTransform::rotation(kPi / 2)));
}

TEST_F(ScreenControllerTest, RecordingFreezesTheCameraOrientationNotTheButtons) {
    connect();
    ASSERT_TRUE(client.sendCommand(LinkMessageType::RecordStart));
    // Recording must have begun before the sample is delivered, or the camera would still follow
    // the turn.
    sync(client);
    ASSERT_FALSE(h.views().labelRecordTime->isHidden());
    ManualMotionManager::deliver(h.motion, {1.0, 0.0, 0.0});
    std::vector<ReceivedFrame> seen;
    sync(client, &seen);
    // The streamed part is evaluated only if the check fails, and then `seen` has a first element;
    // on success front() is not called on the empty list.
    EXPECT_TRUE(seen.empty()) << int(seen.front().type);
    // The controller still notes the new code and turns the buttons to -pi/2. What it holds back
    // is the camera's rotation and the focus point.
    EXPECT_EQ(h.controller->orientationLast(), 4);
    EXPECT_TRUE(near(h.views().buttonRecord->transform(), AffineTransform::rotation(-kPi / 2)));
    EXPECT_TRUE(h.camera->with([](auto& c) { return c.autoRotations.empty(); }));
}

}  // namespace
}  // namespace vistrelo::screentest

namespace vistrelo::screentest {
namespace {

TEST(ScreenSetUp, HooksForAccessCheckSettingsAndTheRefusedCamera) {
    ScreenHarness h;
    int checks = 0, settings = 0;
    // With this hook set, the server starts only when the hook calls startServer(). The count
    // shows that loading asks once.
    h.deps.checkGrantAccessThenStartServer = [&](screen::VistreloViewController& c) {
        ++checks;
        c.startServer();
    };
    h.deps.openSettings = [&] { ++settings; };
    ASSERT_NO_FATAL_FAILURE(h.load());
    EXPECT_EQ(checks, 1);
    // The settings button works without a receiver, and its press goes straight to the
    // application's hook.
    h.onMain([&] { EXPECT_TRUE(h.button(h.views().buttonSettings)->press()); });
    EXPECT_EQ(settings, 1);

    // Called on the main thread because it writes to both labels of the message panel; the texts
    // can be read as soon as onMain() returns.
    h.onMain([&] { h.controller->showNoCameraAccessPermissionError(); });
    EXPECT_EQ(h.views().labelMessageTitle->text(), "Authorization Denied");
    EXPECT_EQ(h.views().labelMessage->text(),
              "This application does not have Camera access permission. Please open Settings "
              "application then turn on \"Privacy > Camera > Vistrelo\".");
}

}  // namespace
}  // namespace vistrelo::screentest
