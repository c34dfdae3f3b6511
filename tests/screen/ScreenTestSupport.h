/*
 * Runs the real view controller against scripted devices, so a test can drive it from three sides:
 * view calls on the main queue, link messages over a socket, and camera or motion events delivered
 * from the fakes. The fakes record requests under a mutex, because the controller's threads and
 * the test's thread both touch them. A harness is used in order: construct it, call load(), then
 * connect() with a client. Results arrive asynchronously, so a test drains the queue concerned,
 * capture or main, before it checks anything.
 */
#pragma once

// Doubles and a harness for the camera screen's tests: a camera that remembers what it was
// asked, a motion manager the test feeds, and the controller over headless views with a main
// queue of its own and real loopback sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/CameraServer.h"
#include "link/LinkProtocol.h"
#include "platform/IdleTimer.h"
#include "platform/Log.h"
#include "platform/headless/HeadlessScreen.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/sim/MemoryStores.h"
#include "platform/sim/SimDeviceStatus.h"
#include "privatemode/PasswordStore.h"
#include "screen/VistreloViewController.h"
#include "support/Eventually.h"
#include "support/LinkTestClient.h"

namespace vistrelo::screentest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using testsupport::eventually;

// The capture singleton as the screen and the link hold it; nothing owns it.
inline std::shared_ptr<capture::CameraServer> serverCamera() {
    // The empty deleter keeps the last copy from deleting an object that server() only lends by
    // reference. Each call makes its own reference count, so a weak_ptr taken from one result
    // expires with that result's copies, although the singleton lives on.
    return std::shared_ptr<capture::CameraServer>(&capture::CameraServer::server(),
                                                  [](capture::CameraServer*) {});
}

// The capture's preview pictures, which the test never draws.
class FakePreviewSurface final : public platform::PreviewSurface {
  public:
    // The callback is stored but never invoked, and latestFrame() returns null, so no picture ever
    // arrives through this surface.
    void setFrameCallback(FrameCallback callback) override {
        std::lock_guard lock(m_);
        callback_ = std::move(callback);
    }
    std::shared_ptr<const platform::VideoFrameBuffer> latestFrame() const override {
        return nullptr;
    }
    void setVideoGravity(platform::VideoGravity gravity) override {
        std::lock_guard lock(m_);
        gravity_ = gravity;
    }
    platform::VideoGravity videoGravity() const override {
        std::lock_guard lock(m_);
        return gravity_;
    }

  private:
    mutable std::mutex m_;
    FrameCallback callback_;
    platform::VideoGravity gravity_{};
};

// A camera with a torch on the back only, remembering every request. Resolution changes and
// stills come back through the controller from a capture thread, as the real capture does.
class FakeScreenCamera final : public capture::CameraControls {
  public:
    FakeScreenCamera() : capture_(platform::makeThreadQueue("test-capture")) {}

    // capture::CameraCommands
    void startup() override {
        std::lock_guard lock(m);
        ++startups;
        // The surface is made on the first start and kept after that: getPreviewLayer() returns
        // null before startup(), and the same object after a shutdown and restart.
        if (!preview) preview = std::make_shared<FakePreviewSurface>();
    }
    void shutdown() override {
        std::lock_guard lock(m);
        ++shutdowns;
    }
    void setHasPreviousSession(bool) override {}
    bool hasTorch() override {
        std::lock_guard lock(m);
        return hasTorchLocked();
    }
    bool isFontCamera() override {
        std::lock_guard lock(m);
        return !back;
    }
    // The front camera is mirrored by default; the user's mirroring inverts that.
    bool isRealMirroring() override {
        std::lock_guard lock(m);
        // Two flips cancel out: the front camera with mirroring on gives true != true, so false;
        // the back camera with mirroring on gives false != true, so true.
        return (!back) != mirroring;
    }
    void focusCameraAtPoint(double x, double y) override {
        std::lock_guard lock(m);
        focusRequests.push_back({x, y});
        focus = {x, y};
    }
    void requestKeyFrame() override {
        std::lock_guard lock(m);
        ++keyFrames;
    }
    void setBitrateLimit(int32_t) override {}

    // capture::CameraControls
    void setVistreloViewController(std::weak_ptr<capture::CaptureDelegate> c) override {
        std::lock_guard lock(m);
        delegate = std::move(c);
    }
    bool swapCamera() override {
        std::lock_guard lock(m);
        back = !back;
        std::swap(torchOn, otherTorchOn);  // each camera keeps its torch, as a device does
        // Tells whether the camera now in use has a torch, not whether it is lit. The Locked
        // variant is needed because m is already held, and hasTorch() would lock it a second time.
        return hasTorchLocked();
    }
    void rotateCamera() override {
        std::lock_guard lock(m);
        ++rotations;
    }
    void autoRotateVideoOrientation(int64_t o) override {
        std::lock_guard lock(m);
        autoRotations.push_back(o);
    }
    bool toggleCameraMirroring() override {
        std::lock_guard lock(m);
        mirroring = !mirroring;
        return (!back) != mirroring;
    }
    bool isMirroring() override {
        std::lock_guard lock(m);
        return mirroring;
    }
    void changeCameraResolution(uint8_t code) override {
        {
            // The lock ends with this block because delegateCopy() below takes m itself, and a
            // std::mutex must not be locked twice by one thread.
            std::lock_guard lock(m);
            resolutions.push_back(code);
        }
        // Any code other than 30 and 31 reports this size, so an unexpected code still produces a
        // callback; the code itself can be checked in resolutions.
        int32_t w = 1920, h = 1080;
        if (code == 30) w = 1280, h = 720;
        if (code == 31) w = 640, h = 480;
        // The delegate is picked when the request is made, not when the task runs. The task holds
        // it weakly and does not capture the camera, so if the controller has gone by then, the
        // callback is simply dropped.
        capture_->async([weak = delegateCopy(), w, h] {
            if (auto d = weak.lock()) {
                const Bytes record = {1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 0};
                d->onVideoCodecExtraData(record, w, h);
            }
        });
    }
    platform::PointOfInterest currentFocusPoint() override {
        std::lock_guard lock(m);
        return {focus.x, focus.y};
    }
    void zoomCameraToScale(float scale) override {
        std::lock_guard lock(m);
        zoomRequests.push_back(scale);
        // The list keeps the raw request while the state is limited: a scale of 8 is recorded as 8
        // but leaves zoom at 5, and 0.5 leaves it at 1.
        zoom = std::clamp(scale, 1.0f, 5.0f);
    }
    float cameraZoomScale() override {
        std::lock_guard lock(m);
        return zoom;
    }
    void zoomWithChangeValue(float change) override {
        std::lock_guard lock(m);
        zoomChanges.push_back(change);
        // The change is added to the limited value, so overshoot is not remembered: from 4.5, +1
        // gives 5, and a following -1 gives 4, not 4.5.
        zoom = std::clamp(zoom + change, 1.0f, 5.0f);
    }
    bool toggleCameraFlash() override {
        std::lock_guard lock(m);
        // Without a torch on the camera in use the result is false whatever the state was, so
        // toggling there can never light it.
        torchOn = hasTorchLocked() && !torchOn;
        return torchOn;
    }
    bool turnOnCameraFlash(bool on) override {
        std::lock_guard lock(m);
        // Returns the resulting state, not the request: asking for on while the front camera is in
        // use returns false with the default settings.
        torchOn = on && hasTorchLocked();
        return torchOn;
    }
    bool isTorchOn() override {
        std::lock_guard lock(m);
        return torchOn;
    }
    void setCameraPhotoMode(bool p) override {
        std::lock_guard lock(m);
        photo = p;
    }
    bool isPhotoCaptureMode() override {
        std::lock_guard lock(m);
        return photo;
    }
    void captureNow() override {
        {
            // Counted at the call, before the still is delivered, so a test may see the count rise
            // while the photo is still waiting on the capture queue.
            std::lock_guard lock(m);
            ++captures;
        }
        capture_->async([weak = delegateCopy()] {
            if (auto d = weak.lock()) {
                const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
                d->onCapturePhoto(jpeg);
            }
        });
    }
    std::shared_ptr<platform::PreviewSurface> getPreviewLayer() override {
        std::lock_guard lock(m);
        return preview;
    }

    // Test-side helpers.
    template <typename F>
    auto with(F f) {
        // f runs with m held, so it must use the fields directly; calling one of the locking
        // methods from it would deadlock. The plain auto return type copies the result, so it
        // stays valid after the lock is released.
        std::lock_guard lock(m);
        return f(*this);
    }
    // Lets the capture thread's work so far reach the controller.
    void drainCapture() {
        // The queue is serial, so the empty task runs after everything queued earlier. Work that
        // the controller passes on to the main queue is not covered and needs drainMain() as well.
        capture_->sync([] {});
    }

    // Guards the public fields below. Tests that read them while the controller is running should
    // go through with().
    std::mutex m;
    bool back = true;
    bool backTorch = true;
    bool frontTorch = false;
    bool torchOn = false;       // the camera in use
    bool otherTorchOn = false;  // the other camera
    bool mirroring = false;
    bool photo = false;
    float zoom = 1.0f;
    platform::Point focus{0.5, 0.5};
    int startups = 0, shutdowns = 0, keyFrames = 0, rotations = 0, captures = 0;
    std::vector<int64_t> autoRotations;
    std::vector<uint8_t> resolutions;
    std::vector<float> zoomRequests;
    std::vector<float> zoomChanges;
    std::vector<platform::Point> focusRequests;
    std::shared_ptr<FakePreviewSurface> preview;
    std::weak_ptr<capture::CaptureDelegate> delegate;

  private:
    // The caller must hold m.
    bool hasTorchLocked() const { return back ? backTorch : frontTorch; }
    std::weak_ptr<capture::CaptureDelegate> delegateCopy() {
        std::lock_guard lock(m);
        return delegate;
    }
    std::shared_ptr<platform::SerialQueue> capture_;
};

// A motion manager whose samples the test delivers.
class ManualMotionManager final : public platform::MotionManager {
  public:
    // Kept apart from the manager so that the test can reach it after handing the manager over.
    // All managers made by one harness share it, so starts counts across them.
    struct Shared {
        std::mutex m;
        double accelerometerInterval = 0, gyroInterval = 0;
        std::shared_ptr<platform::SerialQueue> queue;
        AccelerometerHandler handler;
        int starts = 0;
    };
    explicit ManualMotionManager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void setAccelerometerUpdateInterval(double s) override {
        std::lock_guard lock(shared_->m);
        shared_->accelerometerInterval = s;
    }
    void setGyroUpdateInterval(double s) override {
        std::lock_guard lock(shared_->m);
        shared_->gyroInterval = s;
    }
    void startAccelerometerUpdates(std::shared_ptr<platform::SerialQueue> queue,
                                   AccelerometerHandler handler) override {
        std::lock_guard lock(shared_->m);
        shared_->queue = std::move(queue);
        shared_->handler = std::move(handler);
        ++shared_->starts;
    }
    void stopAccelerometerUpdates() override {
        std::lock_guard lock(shared_->m);
        // Only the handler is dropped; the queue and intervals stay readable. A sample already
        // queued still arrives, because its task holds a copy of the handler.
        shared_->handler = nullptr;
    }

    // Delivers one sample (or an error) on the queue the updates were started with.
    static void deliver(const std::shared_ptr<Shared>& shared, platform::Acceleration a,
                        std::optional<std::string> error = std::nullopt) {
        std::lock_guard lock(shared->m);
        // Fails if updates were never started or have been stopped. A fatal assertion only leaves
        // this function, so the calling test carries on.
        ASSERT_TRUE(shared->queue && shared->handler);
        // The handler is copied into the task and runs later without the lock, so it may stop or
        // restart updates itself. The caller has to drain that queue before checking the effect.
        shared->queue->async([handler = shared->handler, a, error] {
            handler(platform::AccelerometerData{a}, error);
        });
    }

  private:
    std::shared_ptr<Shared> shared_;
};

// The controller over headless views, a main queue of its own and loopback sockets.
class ScreenHarness {
  public:
    ScreenHarness() {
        // Installed before any controller exists, and new for each harness, so settings and
        // secrets saved by one test do not show up in the next.
        privatemode::SettingsViewController::installStores(
            std::make_shared<platform::sim::MemorySecretStore>(),
            std::make_shared<platform::sim::MemoryPreferences>());
        main = platform::makeThreadQueue("test-main");
        camera = std::make_shared<FakeScreenCamera>();
        battery = std::make_shared<platform::sim::SimBattery>();
        motion = std::make_shared<ManualMotionManager::Shared>();
        idleTimer = platform::makeLoggingIdleTimer();
        deps.link.sockets = platform::linux_backend::makeAsioSocketFacility();
        deps.link.idleTimer = idleTimer;
        deps.link.mainQueue = main;
        deps.camera = camera;
        deps.screens = std::make_shared<platform::headless::HeadlessScreenFactory>();
        // Captures the shared state rather than the harness, so the factory stays valid wherever
        // deps is copied.
        deps.motionManagers = [shared = motion] {
            return std::make_unique<ManualMotionManager>(shared);
        };
        deps.battery = battery;
        deps.hardwareModel = std::make_shared<platform::sim::FixedHardwareModel>("iPhone7,2");
    }

    ~ScreenHarness() {
        // The controller is null if load() never ran. Otherwise the server is stopped on the main
        // queue, and a second pass lets the work this posted finish before the controller is
        // released. The last sync below does the same for anything the release itself queued.
        if (controller) {
            main->sync([&] { controller->stopServer(); });
            main->sync([] {});
            controller.reset();
        }
        main->sync([] {});
    }

    // create + viewDidLoad on the main queue, as the application does.
    void load() {
        main->sync([&] {
            controller = screen::VistreloViewController::create(deps);
            controller->viewDidLoad();
        });
        // On failure this leaves load() only, with port still 0, so the test goes on and a later
        // connect() has no listener to reach.
        ASSERT_TRUE(controller->isServing());
        port = controller->listeningPort();
    }

    // Connects a receiver and reads the accept sequence up to its BatteryStatus.
    void connect(testsupport::LinkTestClient& client) {
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.waitFor(link::LinkMessageType::ConnectionAccepted));
        ASSERT_TRUE(client.waitFor(link::LinkMessageType::BatteryStatus));
        // The client can see the accept messages before the controller's state is visible to this
        // thread, hence the polling. The drain then lets the rest of the accept work on the main
        // queue finish.
        ASSERT_TRUE(eventually([&] { return controller->isConnected(); }));
        drainMain();
    }

    template <typename F>
    void onMain(F f) {
        // Returns once f has finished, so f may capture the test's locals by reference. Its result
        // is discarded.
        main->sync(f);
    }
    void drainMain() {
        // Waits only for tasks queued before this one; whatever those tasks post in turn lands
        // behind it and needs another drain.
        main->sync([] {});
    }

    // Needs load() first, since controller is null until then; animations() depends on it too.
    const platform::CameraScreenViews& views() const { return controller->views(); }
    std::shared_ptr<platform::headless::HeadlessButton> button(
        const std::shared_ptr<platform::Button>& b) const {
        return platform::headless::asHeadless(b);
    }
    std::shared_ptr<platform::headless::HeadlessViewState> view(
        const std::shared_ptr<platform::View>& v) const {
        return platform::headless::asHeadless(v);
    }
    std::shared_ptr<platform::headless::HeadlessAnimations> animations() const {
        return std::dynamic_pointer_cast<platform::headless::HeadlessAnimations>(
            views().animations);
    }

    // Declared first and so destroyed last, after the controller and the dependencies that use it.
    std::shared_ptr<platform::SerialQueue> main;
    std::shared_ptr<FakeScreenCamera> camera;
    std::shared_ptr<platform::sim::SimBattery> battery;
    std::shared_ptr<ManualMotionManager::Shared> motion;
    std::shared_ptr<platform::IdleTimer> idleTimer;
    screen::ScreenDependencies deps;
    std::shared_ptr<screen::VistreloViewController> controller;
    uint16_t port = 0;
};

inline std::pair<float, float> focusPayload(const testsupport::ReceivedFrame& f) {
    // EXPECT records the failure but does not return, so the check below is what keeps a short
    // payload from being read past its end; it yields -1, -1. A longer payload fails here too, yet
    // its first eight bytes are still decoded as two floats, at offsets 0 and 4.
    EXPECT_EQ(f.payload.size(), 8u);
    if (f.payload.size() < 8) return {-1.0f, -1.0f};
    return {link::getF32(f.payload.data()), link::getF32(f.payload.data() + 4)};
}

}  // namespace vistrelo::screentest
