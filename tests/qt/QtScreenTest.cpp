/*
 * Drives the camera screen through its real Qt window with simulated mouse, wheel and touch input.
 * Input enters at the window's viewport, passes through the views to the controller, and shows up
 * as calls recorded by the camera double and as link frames read by a test receiver. Tests that
 * need the camera buttons or frames call connectReceiver first, which also reads away the frames
 * sent on connecting. The camera double's fields are shared with the code under test, so they are
 * read under its mutex m, which must be free again before further input is sent.
 */
#include <gtest/gtest.h>

#include <QGraphicsItem>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <cmath>
#include <numbers>
#include <thread>

#include "platform/qt/QtGestures.h"
#include "platform/qt/QtTurningMotion.h"
#include "qt/QtTestSupport.h"

namespace vistrelo::qttest {
namespace {

using link::LinkMessageType;
using platform::AffineTransform;

// Googletest builds a new fixture for each test, so window, controller, camera double and receiver
// start afresh, while the QApplication stays the same for the whole process.
class QtScreenTest : public ::testing::Test {
  protected:
    QtScreenHarness h;
};

TEST_F(QtScreenTest, AfterSetUpTheMessagePanelShowsAndTheCameraButtonsAreDisabled) {
    const auto& v = h.views();
    EXPECT_TRUE(h.shownOnScreen(v.viewMessage));
    for (const auto& button : {v.buttonRecord, v.buttonMirror, v.buttonSwapCamera,
                               v.buttonRotateCamera, v.buttonCameraFlash}) {
        EXPECT_FALSE(button->isEnabled());
    }
    EXPECT_TRUE(v.buttonSettings->isEnabled());
    EXPECT_TRUE(h.shownOnScreen(v.buttonSettings));
    EXPECT_FALSE(h.shownOnScreen(v.labelRecordTime));
    EXPECT_EQ(v.buttonRecord->imageName(), "takevideo");
    EXPECT_DOUBLE_EQ(v.viewMessage->cornerRadius(), 8.0);
    EXPECT_EQ(v.viewMessage->backgroundColor(), platform::Color::white(0.8, 1.0));

    // A disabled button does not act: no recording mode from a click on the record button.
    h.click(v.buttonRecord);
    EXPECT_TRUE(v.labelRecordTime->isHidden());
}

// Clicks on the buttons send the button's link messages to a connected receiver.
TEST_F(QtScreenTest, ButtonClicksSendTheirLinkMessages) {
    ASSERT_TRUE(h.connectReceiver());
    const auto& v = h.views();
    ASSERT_TRUE(v.buttonRecord->isEnabled());

    struct Step {
        const char* name;
        std::shared_ptr<platform::Button> button;
        LinkMessageType expected;
    };
    // The order matters, as each step starts from the state the one before left: the torch is
    // switched off before the swap, the second swap brings back the camera with a torch, and the
    // photo button needs a running recording.
    const std::vector<Step> steps = {
        {"torch on", v.buttonCameraFlash, LinkMessageType::TorchOn},
        {"torch off", v.buttonCameraFlash, LinkMessageType::TorchOff},
        {"swap to the front camera", v.buttonSwapCamera, LinkMessageType::TorchUnavailable},
        {"swap back", v.buttonSwapCamera, LinkMessageType::TorchAvailable},
        {"mirror", v.buttonMirror, LinkMessageType::FocusPoint},
        {"record", v.buttonRecord, LinkMessageType::RecordStart},
        {"photo while recording", v.buttonTakePhotoWhileRecord, LinkMessageType::TakePhoto},
        {"stop", v.buttonRecord, LinkMessageType::RecordStop},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        h.click(step.button);
        // Frames of other types that arrive first are dropped by awaitFrame, so a step may send
        // more than the one expected here.
        EXPECT_TRUE(h.awaitFrame(step.expected).has_value());
    }
    // The rotate button turns the camera and sends nothing of its own.
    if (!v.buttonRotateCamera->isHidden()) {
        h.click(v.buttonRotateCamera);
        EXPECT_TRUE(pumpUntil([&] {
            // The lock is taken anew for each poll. Held across pumpUntil, it would block the
            // camera call this waits for.
            std::lock_guard lock(h.camera->m);
            return h.camera->rotations == 1;
        }));
        EXPECT_FALSE(h.anyFrame(150ms).has_value());
    }
    EXPECT_EQ(v.buttonCameraFlash->imageName(), "flash_light");
    EXPECT_TRUE(v.labelRecordTime->isHidden());
    EXPECT_EQ(v.buttonRecord->imageName(), "takevideo");
    std::lock_guard lock(h.camera->m);
    // One click on the mirror button leaves mirroring on, because swapping the double's cameras
    // does not touch that flag.
    EXPECT_TRUE(h.camera->mirroring);
    EXPECT_EQ(h.camera->captures, 1);
}

TEST_F(QtScreenTest, RecordingModeShowsTheTimeAndThePhotoButton) {
    ASSERT_TRUE(h.connectReceiver());
    const auto& v = h.views();
    h.click(v.buttonRecord);
    ASSERT_TRUE(h.awaitFrame(LinkMessageType::RecordStart));
    EXPECT_TRUE(h.shownOnScreen(v.labelRecordTime));
    EXPECT_EQ(v.labelRecordTime->text(), "00:00");
    EXPECT_TRUE(h.shownOnScreen(v.buttonTakePhotoWhileRecord));
    EXPECT_FALSE(h.shownOnScreen(v.buttonSettings));
    EXPECT_EQ(v.buttonRecord->imageName(), "takingvideo");
    // A hidden button does not act.
    h.click(v.buttonSettings);
    // FocusPoint is the frame a click taken as a focus tap would send.
    EXPECT_FALSE(h.frameArrives(LinkMessageType::FocusPoint, 100ms));
}

TEST_F(QtScreenTest, HideControlsHidesBothBarsAndGesturesThenDoNothing) {
    ASSERT_TRUE(h.connectReceiver());
    const auto& v = h.views();
    // The command comes from the receiver over the link, so the bars hide only after the event
    // loop has handled it; hence the wait below.
    ASSERT_TRUE(h.sendCommand(LinkMessageType::HideControls));
    ASSERT_TRUE(pumpUntil([&] { return v.viewTopControls->isHidden(); }));
    EXPECT_TRUE(v.viewBottomControls->isHidden());
    EXPECT_FALSE(h.shownOnScreen(v.buttonRecord));

    // The same kinds of input focus, switch the mode and zoom in
    // ClickFocusesDragSwitchesModeCtrlWheelPinches, so their silence here comes from the hidden
    // controls.
    h.click(v.gesturesView);
    h.drag(v.gesturesView, {100, 300}, {260, 300});
    h.ctrlWheel(v.gesturesView, 30);
    EXPECT_FALSE(h.frameArrives(LinkMessageType::FocusPoint, 200ms));
    EXPECT_FALSE(h.frameArrives(LinkMessageType::PhotoMode, 50ms));
    // The camera double is checked too, since it records a focus, zoom or mode change whether or
    // not a frame goes with it.
    std::lock_guard lock(h.camera->m);
    EXPECT_TRUE(h.camera->focusRequests.empty());
    EXPECT_TRUE(h.camera->zoomRequests.empty());
    EXPECT_FALSE(h.camera->photo);
}

TEST_F(QtScreenTest, ClickFocusesDragSwitchesModeCtrlWheelPinches) {
    ASSERT_TRUE(h.connectReceiver());
    const auto& v = h.views();
    const auto b = v.gesturesView->bounds().size;

    // A click at a quarter across and three quarters down, screen upright (orientation 0).
    h.click(v.gesturesView, platform::Point{b.width * 0.25, b.height * 0.75});
    auto focus = h.awaitFrame(LinkMessageType::FocusPoint);
    ASSERT_TRUE(focus);
    // The payload is two 32-bit floats, x then y, as fractions of the view. They are copied out
    // with memcpy because the bytes need not be aligned for a float.
    ASSERT_EQ(focus->payload.size(), 8u);
    float x = 0, y = 0;
    std::memcpy(&x, focus->payload.data(), 4);
    std::memcpy(&y, focus->payload.data() + 4, 4);
    EXPECT_NEAR(x, 0.25, 0.01);
    EXPECT_NEAR(y, 0.75, 0.01);
    {
        // The block releases m before the drag below, which makes the controller call the camera
        // again.
        std::lock_guard lock(h.camera->m);
        ASSERT_EQ(h.camera->focusRequests.size(), 1u);
        // With u = 0.25 and v = 0.75 the camera gets x = 0.75 and y = 1 - 0.25 = 0.75, while the
        // frame above carries the unturned 0.25 and 0.75.
        EXPECT_NEAR(h.camera->focusRequests[0].x, 0.75, 0.01);  // back camera: (v, 1 - u)
        EXPECT_NEAR(h.camera->focusRequests[0].y, 0.75, 0.01);
    }

    // A drag is a swipe: video to photo mode and back, any direction.
    h.drag(v.gesturesView, {60, 300}, {260, 300});
    ASSERT_TRUE(h.awaitFrame(LinkMessageType::PhotoMode));
    EXPECT_EQ(v.buttonRecord->imageName(), "takephoto");
    h.drag(v.gesturesView, {160, 400}, {160, 150});
    ASSERT_TRUE(h.awaitFrame(LinkMessageType::VideoMode));
    EXPECT_EQ(v.buttonRecord->imageName(), "takevideo");

    // Ctrl+wheel pinches: began re-requests the current zoom, each step adds the change.
    h.ctrlWheel(v.gesturesView, 60);
    std::vector<float> zooms;
    {
        // The requests are copied in a block of their own, as the next ctrlWheel leads to zoom
        // calls that take m on this same thread.
        std::lock_guard lock(h.camera->m);
        zooms = h.camera->zoomRequests;
    }
    // One wheel event gives two requests: the first from the pinch beginning, the second from its
    // change of scale.
    ASSERT_EQ(zooms.size(), 2u);
    EXPECT_FLOAT_EQ(zooms[0], 1.0f);
    // The scale grows by a constant factor per degree, so 60 degrees multiply it by that factor to
    // the power of 60, and 60 degrees back divide it by the same amount.
    const double grown = std::pow(platform::qt::QtGestureRecognizer::kWheelScalePerDegree, 60.0);
    EXPECT_NEAR(zooms[1], 1.0 + (grown - 1.0), 1e-4);
    h.ctrlWheel(v.gesturesView, -60);  // same pinch: back to scale 1, so back to zoom 1
    {
        std::lock_guard lock(h.camera->m);
        // Three and not four: a new pinch would have begun with a request of its own.
        ASSERT_EQ(h.camera->zoomRequests.size(), 3u);
        EXPECT_NEAR(h.camera->zoomRequests[2], 1.0, 1e-4);
    }
}

TEST_F(QtScreenTest, TwoFingerTouchPinchZooms) {
    ASSERT_TRUE(h.connectReceiver());
    const auto& v = h.views();
    // Static, so that repeated runs in one process share a single registered touch device.
    static QPointingDevice* device = QTest::createTouchDevice();
    QWidget* viewport = h.window().viewport();
    const auto b = v.gesturesView->bounds().size;
    const QPoint c = h.window().viewportPointOf(v.gesturesView, {b.width / 2, b.height / 2});
    // The temporary sequence sends its event when it is destroyed at the end of the statement, so
    // both fingers go down in one touch event. The moves and the release work the same way.
    QTest::touchEvent(viewport, device).press(0, c - QPoint(20, 0)).press(1, c + QPoint(20, 0));
    // The fingers start 20 pixels either side of the centre and move out to 80 in six steps, so
    // their distance grows from 40 to 160 pixels.
    for (int spread = 30; spread <= 80; spread += 10) {
        QTest::touchEvent(viewport, device)
            .move(0, c - QPoint(spread, 0))
            .move(1, c + QPoint(spread, 0));
        pumpFor(5ms);
    }
    QTest::touchEvent(viewport, device).release(0, c - QPoint(80, 0)).release(1, c + QPoint(80, 0));
    pumpFor(20ms);
    std::lock_guard lock(h.camera->m);
    // At least the beginning and one change; how many of the six moves become requests is left
    // open.
    ASSERT_GE(h.camera->zoomRequests.size(), 2u);
    EXPECT_FLOAT_EQ(h.camera->zoomRequests.front(), 1.0f);  // began: the current zoom
    // Measured from the press, the scale would reach 160 / 40 = 4. The bound of 1.5 leaves room
    // for a pinch that is recognised some steps later.
    EXPECT_GT(h.camera->zoomRequests.back(), 1.5f);         // the fingers spread to 4x apart
    EXPECT_TRUE(h.camera->focusRequests.empty());           // a pinch is not a tap
}

TEST_F(QtScreenTest, OrientationTurnsTheButtonsAndTheLandscapeWindowKeepsThemClickable) {
    ASSERT_TRUE(h.connectReceiver());
    const auto& v = h.views();
    // Turning the buttons and turning the window are separate calls: this one rotates the single
    // controls, setDisplayOrientation below rotates the whole scene.
    h.controller->setupUIForOrientation(3);
    EXPECT_EQ(v.buttonRecord->transform(), AffineTransform::rotation(std::numbers::pi / 2));
    EXPECT_EQ(v.viewMessage->transform(), AffineTransform::rotation(std::numbers::pi / 2));
    // The bar itself stays unrotated; the controls turn on their own within it.
    EXPECT_TRUE(v.viewTopControls->transform().isIdentity());

    h.window().setDisplayOrientation(3);
    pumpFor(300ms);  // the turn animates with the default duration
    EXPECT_GT(h.window().width(), h.window().height());
    // Turned a quarter anticlockwise, the portrait screen's bottom bar stands on the right.
    const QPoint record = h.window().viewportPointOf(v.buttonRecord, {32, 32});
    EXPECT_GT(record.x(), h.window().width() / 2);
    EXPECT_NEAR(record.y(), h.window().height() / 2, 4);
    // The click is mapped the same way, so it also shows that input still reaches the button after
    // the turn.
    h.click(v.buttonRecord);
    EXPECT_TRUE(h.awaitFrame(LinkMessageType::RecordStart));

    h.window().setDisplayOrientation(1);
    EXPECT_GT(h.window().height(), h.window().width());
}

// The window takes the screen's shape at three quarters of its free area, in either
// orientation, and turning keeps it fitted; the picture lies between the bars, no button on it.
TEST_F(QtScreenTest, TheWindowFitsItsScreenAndNoButtonCoversThePicture) {
    ASSERT_TRUE(h.connectReceiver());
    const auto& v = h.views();
    auto& w = h.window();
    w.setDisplayOrientation(1);
    // Called once, before the loop. The later passes rely on the window remembering that it was
    // fitted.
    w.fitToScreen();
    // Going back to 1 at the end checks the turn from landscape to portrait as well as the way
    // there.
    for (const int64_t orientation : {1, 3, 1}) {
        SCOPED_TRACE(orientation);
        w.setDisplayOrientation(orientation);  // a fitted window is fitted again when it turns
        h.controller->setupUIForOrientation(orientation);
        pumpFor(300ms);
        ASSERT_TRUE(w.screen());
        const QRect free = w.screen()->availableGeometry();
        const bool landscape = orientation == 3;
        // The screen is laid out as 320 by 568, so width over height is about 0.563 upright and
        // 1.775 in landscape.
        const double shape = landscape ? 568.0 / 320.0 : 320.0 / 568.0;
        EXPECT_NEAR(double(w.width()) / w.height(), shape, 0.01);
        const double wide = free.width() * 0.75, high = free.height() * 0.75;
        EXPECT_LE(w.width(), wide + 1);
        EXPECT_LE(w.height(), high + 1);
        // At least one side must reach its limit, or the window would be smaller than it could be.
        // With a free area of 1000 by 800 the limits are 750 and 600: upright the height fills 600
        // at about 338 wide, in landscape the width fills 750 at about 423 high. One pixel is
        // allowed for rounding.
        EXPECT_TRUE(std::abs(w.width() - wide) <= 1 || std::abs(w.height() - high) <= 1)
            << w.width() << "x" << w.height() << " on " << free.width() << "x" << free.height();
        const QRectF picture = w.itemOf(v.cameraView)->sceneBoundingRect();
        // The gestures view covers exactly the picture, so a fraction across the one is the same
        // fraction across the other.
        EXPECT_EQ(w.itemOf(v.gesturesView)->sceneBoundingRect(), picture);
        for (const auto& button :
             {v.buttonSwapCamera, v.buttonRotateCamera, v.buttonCameraFlash, v.buttonRecord,
              v.buttonTakePhotoWhileRecord, v.buttonMirror, v.buttonSettings}) {
            const QRectF r = w.itemOf(button)->sceneBoundingRect();
            // Rectangles that merely share an edge do not intersect for QRectF, so a button may
            // touch the picture. Hidden buttons are checked too, as their items keep their
            // geometry.
            EXPECT_FALSE(picture.intersects(r)) << "a button over the picture";
        }
    }
}

TEST_F(QtScreenTest, PreviewFillsTheCameraViewTurnedToPortraitAndMirrored) {
    ASSERT_TRUE(h.connectReceiver());
    const auto& v = h.views();
    auto preview = h.controller->previewLayer();
    ASSERT_EQ(preview->hostView(), v.cameraView);
    const auto picture = quarterPicture(1280, 720);
    // The frame is presented from another thread, as a capture would do it, and becomes visible
    // only when the Qt thread handles events in pumpFor.
    std::thread capture([&] { preview->presentFrame(picture.view()); });
    capture.join();
    pumpFor(50ms);

    // Colour at a point of the camera view, read from the window as drawn.
    auto colourAt = [&](double fx, double fy) {
        const QImage shot = h.window().grab().toImage();
        const auto b = v.cameraView->bounds().size;
        const QPoint p = h.window().viewportPointOf(v.cameraView, {b.width * fx, b.height * fy});
        return QColor(shot.pixel(p));
    };
    // The tolerance of 40 per channel absorbs rounding in the YUV conversion and the scaling, yet
    // keeps the four colours well apart.
    auto near = [](QColor c, int r, int g, int b) {
        return std::abs(c.red() - r) < 40 && std::abs(c.green() - g) < 40 &&
               std::abs(c.blue() - b) < 40;
    };
    // A landscape picture in the portrait preview stands up by a quarter turn clockwise:
    // its left edge is at the top. Sample between the bars.
    EXPECT_TRUE(near(colourAt(0.25, 0.3), 0, 0, 255)) << "bottom left quarter (blue)";
    EXPECT_TRUE(near(colourAt(0.75, 0.3), 255, 0, 0)) << "top left quarter (red)";
    EXPECT_TRUE(near(colourAt(0.25, 0.7), 255, 255, 255)) << "bottom right quarter (white)";
    EXPECT_TRUE(near(colourAt(0.75, 0.7), 0, 255, 0)) << "top right quarter (green)";

    // The mirror button flips the preview left to right in portrait.
    h.click(v.buttonMirror);
    ASSERT_TRUE(h.awaitFrame(LinkMessageType::FocusPoint));
    ASSERT_TRUE(pumpUntil([&] { return !preview->affineTransform().isIdentity(); }));
    EXPECT_EQ(preview->affineTransform(), AffineTransform::scale(-1, 1));
    pumpFor(50ms);
    // Flipping x makes 0.25 show what stood at 0.75, so red and blue change places while their
    // height stays the same.
    EXPECT_TRUE(near(colourAt(0.25, 0.3), 255, 0, 0));
    EXPECT_TRUE(near(colourAt(0.75, 0.3), 0, 0, 255));
}

// Without an accelerometer the fixed-gravity samples also turn the window.
TEST_F(QtScreenTest, TurningMotionTurnsTheWindowWithTheSamples) {
    // Keeps the handler that the wrapped manager was given, so the test can play the sensor. It is
    // shared because the factory's product owns the FedMotion and the test cannot reach into it.
    struct Feed {
        std::shared_ptr<platform::SerialQueue> queue;
        platform::MotionManager::AccelerometerHandler handler;
    };
    auto feed = std::make_shared<Feed>();
    class FedMotion final : public platform::MotionManager {
      public:
        explicit FedMotion(std::shared_ptr<Feed> f) : feed_(std::move(f)) {}
        void setAccelerometerUpdateInterval(double) override {}
        void setGyroUpdateInterval(double) override {}
        void startAccelerometerUpdates(std::shared_ptr<platform::SerialQueue> queue,
                                       AccelerometerHandler handler) override {
            feed_->queue = std::move(queue);
            feed_->handler = std::move(handler);
        }
        void stopAccelerometerUpdates() override { feed_->handler = nullptr; }

      private:
        std::shared_ptr<Feed> feed_;
    };
    std::vector<double> seen;  // what the screen's own handler got, in order
    // The wrapper stands between sensor and screen: each sample should turn the window and still
    // reach the handler passed to startAccelerometerUpdates.
    auto factory = platform::qt::turningMotionManagers(
        [feed] { return std::make_unique<FedMotion>(feed); }, &h.window(),
        [](const platform::Acceleration& a) {
            return screen::VistreloViewController::orientationForAcceleration(a.x, a.y);
        });
    auto manager = factory();
    manager->startAccelerometerUpdates(
        h.shell().mainQueue(),
        [&](const platform::AccelerometerData& d, const std::optional<std::string>&) {
            seen.push_back(d.acceleration.x);
        });
    ASSERT_TRUE(feed->handler);
    struct Sample {
        double x, y;
        int64_t window;
    };
    // The sample (0.1, 0.1) is too weak to tell a direction, so the window must keep orientation 3
    // from the sample before it.
    for (const Sample& s : {Sample{-1.0, 0.0, 3}, Sample{0.1, 0.1, 3}, Sample{0.0, -1.0, 1},
                            Sample{1.0, 0.0, 4}, Sample{0.0, 1.0, 2}}) {
        // The handler is called directly on the test's thread, not through the queue it came with.
        feed->handler({{s.x, s.y, 0.0}}, std::nullopt);
        pumpFor(5ms);
        EXPECT_EQ(h.window().displayOrientation(), s.window) << s.x << "," << s.y;
    }
    // The weak sample is in the list as well: it does not turn the window, but it is passed on.
    EXPECT_EQ(seen, (std::vector<double>{-1.0, 0.1, 0.0, 1.0, 0.0}));
    manager->stopAccelerometerUpdates();
}

TEST_F(QtScreenTest, HiddenWindowIsTheBackgroundShownAgainTheForeground) {
    ASSERT_TRUE(pumpUntil([&] { return h.controller->isServing(); }));
    h.window().hide();
    // Read without pumping, so the callback must have run inside hide. The same holds for show
    // below.
    EXPECT_EQ(h.backgrounds, 1);
    EXPECT_FALSE(h.controller->isServing());
    h.window().show();
    EXPECT_EQ(h.foregrounds, 1);
    // Serving again is waited for, since the restarted server may need turns of the event loop.
    EXPECT_TRUE(pumpUntil([&] { return h.controller->isServing(); }));
    h.window().showMinimized();
    pumpFor(20ms);
    h.window().showNormal();
    pumpFor(20ms);
    // Minimising counts where the platform reports it; it never counts twice.
    EXPECT_EQ(h.backgrounds, h.foregrounds);
    EXPECT_TRUE(h.controller->isServing());
}

}  // namespace
}  // namespace vistrelo::qttest
