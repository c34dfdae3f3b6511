/*
 * Supplies what the Qt screen tests stand on: one QApplication, a pump for its event loop, a
 * recording camera double, a four-colour test picture and the harness. The harness wires memory
 * stores, shell, camera double and controller together and shows the window. Its input helpers
 * turn view coordinates into viewport events, and its link helpers read the resulting frames from
 * a test client. Tests run on the Qt thread, so a wait must pump events, and blocking client work
 * such as the handshake goes to a helper thread.
 */
#include "qt/QtTestSupport.h"

#include <QApplication>
#include <QGraphicsItem>
#include <QTest>
#include <QWheelEvent>
#include <cstdlib>
#include <thread>

#include "platform/Log.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/sim/MemoryStores.h"
#include "privatemode/PasswordStore.h"

namespace vistrelo::qttest {
namespace {

// One QApplication for the whole process; it is never destroyed.
int gArgc = 1;
// QApplication keeps referring to argc and argv after its constructor, so these live at namespace
// scope. The name is an array because argv needs writable characters.
char gArg0[] = "vistrelo-qt-test";
char* gArgv[] = {gArg0, nullptr};

}  // namespace

// Checks done before the clock, so a condition that already holds succeeds even with a limit of
// zero. The deadline is looked at only between calls, so a slow done can overrun it.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // processEvents leaves objects passed to deleteLater waiting when no exec loop is running,
        // so their deletion is sent by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    // The extra second keeps the limit behind the end time, so the wait normally ends through its
    // condition.
    pumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, duration + 1s);
}

// --- The camera double ------------------------------------------------------------------------

namespace {

// The capture's preview pictures: the tests give the controller's preview layer its pictures
// themselves.
class QuietPreviewSurface final : public platform::PreviewSurface {
  public:
    void setFrameCallback(FrameCallback) override {}
    std::shared_ptr<const platform::VideoFrameBuffer> latestFrame() const override {
        return nullptr;
    }
    void setVideoGravity(platform::VideoGravity) override {}
    platform::VideoGravity videoGravity() const override {
        return platform::VideoGravity::ResizeAspect;
    }
};

}  // namespace

// The double keeps its state under m, because the tests read the same fields while the code under
// test may call in from another thread.
void QtTestCamera::startup() {
    std::lock_guard lock(m);
    started = true;
}
void QtTestCamera::shutdown() {
    std::lock_guard lock(m);
    started = false;
}
bool QtTestCamera::hasTorch() {
    std::lock_guard lock(m);
    return back;
}
bool QtTestCamera::isFontCamera() {
    std::lock_guard lock(m);
    return !back;
}
bool QtTestCamera::isRealMirroring() {
    std::lock_guard lock(m);
    // The front camera counts as mirrored by itself and the switch inverts that: front without the
    // switch is true, front with it false, back with it true.
    return (!back) != mirroring;
}
void QtTestCamera::focusCameraAtPoint(double x, double y) {
    std::lock_guard lock(m);
    focusRequests.push_back({x, y});
}
void QtTestCamera::requestKeyFrame() {}
bool QtTestCamera::swapCamera() {
    std::lock_guard lock(m);
    back = !back;
    // In this double the torch belongs to the back camera, so a swap in either direction puts it
    // out.
    torchOn = false;
    return back;
}
void QtTestCamera::rotateCamera() {
    std::lock_guard lock(m);
    ++rotations;
}
bool QtTestCamera::toggleCameraMirroring() {
    std::lock_guard lock(m);
    mirroring = !mirroring;
    return (!back) != mirroring;
}
bool QtTestCamera::isMirroring() {
    std::lock_guard lock(m);
    return mirroring;
}
platform::PointOfInterest QtTestCamera::currentFocusPoint() {
    return {0.5, 0.5};
}
void QtTestCamera::zoomCameraToScale(float scale) {
    std::lock_guard lock(m);
    // The request is recorded as it came and only the zoom is limited: a request of 7 is stored as
    // 7 and leaves the zoom at 5.
    zoomRequests.push_back(scale);
    zoom = std::clamp(scale, 1.0f, 5.0f);
}
float QtTestCamera::cameraZoomScale() {
    std::lock_guard lock(m);
    return zoom;
}
void QtTestCamera::zoomWithChangeValue(float change) {
    std::lock_guard lock(m);
    // Relative changes move the zoom but are not added to zoomRequests, so tests see only the
    // absolute requests there.
    zoom = std::clamp(zoom + change, 1.0f, 5.0f);
}
bool QtTestCamera::toggleCameraFlash() {
    std::lock_guard lock(m);
    // With the front camera in use the result is false, whatever the torch was before.
    torchOn = back && !torchOn;
    return torchOn;
}
bool QtTestCamera::turnOnCameraFlash(bool on) {
    std::lock_guard lock(m);
    torchOn = on && back;
    return torchOn;
}
bool QtTestCamera::isTorchOn() {
    std::lock_guard lock(m);
    return torchOn;
}
void QtTestCamera::setCameraPhotoMode(bool p) {
    std::lock_guard lock(m);
    photo = p;
}
bool QtTestCamera::isPhotoCaptureMode() {
    std::lock_guard lock(m);
    return photo;
}
void QtTestCamera::captureNow() {
    std::lock_guard lock(m);
    ++captures;
}
std::shared_ptr<platform::PreviewSurface> QtTestCamera::getPreviewLayer() {
    return preview;
}

platform::VideoFrameBuffer quarterPicture(int32_t width, int32_t height) {
    auto picture = platform::VideoFrameBuffer::make(width, height);
    // Video-range BT.601 Y, Cb, Cr of red, green, blue and white.
    struct Yuv {
        uint8_t y, u, v;
    };
    const Yuv red{81, 90, 240}, green{145, 54, 34}, blue{41, 240, 110}, white{235, 128, 128};
    for (int32_t row = 0; row < height; ++row) {
        for (int32_t col = 0; col < width; ++col) {
            const bool right = col >= width / 2;
            const bool bottom = row >= height / 2;
            const Yuv c = bottom ? (right ? white : blue) : (right ? green : red);
            picture.y[size_t(row) * size_t(picture.yStride) + size_t(col)] = c.y;
            // Four pixels share one chroma pair, taken from the upper left pixel of each 2 by 2
            // block. An even column is also the byte offset of its pair: row 2, column 6 writes
            // bytes 6 and 7 of chroma row 1.
            if ((row % 2) == 0 && (col % 2) == 0) {
                uint8_t* uv =
                    picture.uv.data() + size_t(row / 2) * size_t(picture.uvStride) + size_t(col);
                uv[0] = c.u;
                uv[1] = c.v;
            }
        }
    }
    return picture;
}

// --- The harness ------------------------------------------------------------------------------

void ensureApplication() {
    // Any earlier application is kept, so each test may call this without creating a second one.
    if (QApplication::instance()) return;
    // Without a chosen platform or a display, Qt draws offscreen. The variable must be set before
    // the QApplication is built, which is when Qt reads it.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    new QApplication(gArgc, gArgv);
}

// The order counts: the application exists before any widget, the stores are in place before the
// controller is created, and the callbacks are attached before the window is first shown.
QtScreenHarness::QtScreenHarness() {
    ensureApplication();
    // Memory stores keep the tests from reading or changing the user's own settings and secrets.
    privatemode::SettingsViewController::installStores(
        std::make_shared<platform::sim::MemorySecretStore>(),
        std::make_shared<platform::sim::MemoryPreferences>());
    shell_ = std::make_unique<app::QtShell>(gArgc, gArgv);
    screen::ScreenDependencies deps;
    deps.link.sockets = platform::linux_backend::makeAsioSocketFacility();
    shell_->prepare(deps, false);
    camera = std::make_shared<QtTestCamera>();
    camera->preview = std::make_shared<QuietPreviewSurface>();
    // Set after prepare, so the controller gets the double whatever prepare may have put there.
    deps.camera = camera;
    controller = screen::VistreloViewController::create(deps);
    // Both callbacks capture this, so the shell must not outlive the harness; the destructor
    // resets it explicitly.
    shell_->attach(
        controller,
        [this] {
            ++backgrounds;
            controller->stopServer();
        },
        [this] {
            ++foregrounds;
            controller->startServer();
        });
    controller->viewDidLoad();
    shell_->show();
    // A window that is not exposed is only logged, and the test goes on to its own checks.
    if (!QTest::qWaitForWindowExposed(&window())) platform::logLine("the window was not exposed");
}

QtScreenHarness::~QtScreenHarness() {
    // The client closes first, then the server stops. Pumping before the reset lets work already
    // queued for the controller run while it still exists.
    client.close();
    if (controller) {
        controller->stopServer();
        pumpFor(20ms);
        controller.reset();
    }
    shell_.reset();
    pumpFor(10ms);
}

// One hidden ancestor is enough to make the view count as not shown. A view without an item skips
// the loop and gives false at the end.
bool QtScreenHarness::shownOnScreen(const std::shared_ptr<platform::View>& view) {
    for (QGraphicsItem* item = window().itemOf(view); item; item = item->parentItem()) {
        if (!item->isVisible()) return false;
    }
    return window().itemOf(view) != nullptr;
}

namespace {
platform::Point centreOf(const std::shared_ptr<platform::View>& view) {
    const auto b = view->bounds();
    return {b.size.width / 2.0, b.size.height / 2.0};
}
}  // namespace

// The point is in the view's own coordinates and defaults to its centre. The event goes to the
// viewport, so hit testing decides who gets it, as for a real click.
void QtScreenHarness::click(const std::shared_ptr<platform::View>& view,
                            std::optional<platform::Point> at) {
    const QPoint point = window().viewportPointOf(view, at.value_or(centreOf(view)));
    QTest::mouseClick(window().viewport(), Qt::LeftButton, {}, point);
    pumpFor(5ms);
}

void QtScreenHarness::doubleClick(const std::shared_ptr<platform::View>& view) {
    const QPoint point = window().viewportPointOf(view, centreOf(view));
    QTest::mouseDClick(window().viewport(), Qt::LeftButton, {}, point);
    pumpFor(5ms);
}

void QtScreenHarness::drag(const std::shared_ptr<platform::View>& view, platform::Point from,
                           platform::Point to) {
    const QPoint a = window().viewportPointOf(view, from);
    const QPoint b = window().viewportPointOf(view, to);
    QTest::mousePress(window().viewport(), Qt::LeftButton, {}, a);
    // The stop halfway gives the gesture code a movement to follow before the end point is
    // reached.
    QTest::mouseMove(window().viewport(), (a + b) / 2);
    QTest::mouseMove(window().viewport(), b);
    QTest::mouseRelease(window().viewport(), Qt::LeftButton, {}, b);
    pumpFor(5ms);
}

void QtScreenHarness::ctrlWheel(const std::shared_ptr<platform::View>& view, int degrees) {
    const QPoint point = window().viewportPointOf(view, centreOf(view));
    // Qt counts wheel angles in eighths of a degree, so 60 degrees become 480. sendEvent delivers
    // at once, hence no pumping afterwards.
    QWheelEvent wheel(point, window().viewport()->mapToGlobal(point), QPoint(),
                      QPoint(0, degrees * 8), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase,
                      false);
    QCoreApplication::sendEvent(window().viewport(), &wheel);
}

// Returns true once the link is up and the message panel is gone, with the first frames read away,
// so a frame seen later belongs to what the test does next.
bool QtScreenHarness::connectReceiver() {
    if (!pumpUntil([&] { return controller->listeningPort() != 0; })) return false;
    const uint16_t port = controller->listeningPort();
    bool ok = false;
    // Connecting and shaking hands block, while the controller's side needs this thread's event
    // loop, so the client runs on a thread of its own. ok is read only after join.
    std::thread peer([&] { ok = client.connect(port) && client.handshake(); });
    // The accept sequence hands screen work to the main queue: keep the loop running.
    pumpUntil([&] { return controller->isConnected(); });
    peer.join();
    if (!ok || !pumpUntil([&] { return views().viewMessage->isHidden(); })) return false;
    // The accept sequence ends with the camera's state (mirroring, focus point, battery):
    // read it away until the link is quiet.
    pumpUntil([&] { return !client.readFrame(150ms).has_value(); });
    return true;
}

// Reads on until a frame of the wanted type comes, and drops the others for good. Successive calls
// must therefore ask for frames in the order they are sent.
std::optional<testsupport::ReceivedFrame> QtScreenHarness::awaitFrame(
    link::LinkMessageType type, std::chrono::milliseconds limit) {
    std::optional<testsupport::ReceivedFrame> found;
    pumpUntil(
        [&] {
            // The short read timeout returns control to the event loop often, without which the
            // controller could not send the awaited frame.
            while (auto frame = client.readFrame(2ms)) {
                if (frame->is(type)) {
                    found = std::move(frame);
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

// Takes the first frame of whatever type. An empty result means the link stayed silent for the
// whole window.
std::optional<testsupport::ReceivedFrame> QtScreenHarness::anyFrame(
    std::chrono::milliseconds window) {
    std::optional<testsupport::ReceivedFrame> found;
    pumpUntil(
        [&] {
            found = client.readFrame(2ms);
            return found.has_value();
        },
        window);
    return found;
}

// When no such frame comes, this takes the full time given, so checks for silence pass a short
// one.
bool QtScreenHarness::frameArrives(link::LinkMessageType type, std::chrono::milliseconds within) {
    return awaitFrame(type, within).has_value();
}

}  // namespace vistrelo::qttest
