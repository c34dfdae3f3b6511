#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capture/CameraControls.h"
#include "link/LinkService.h"
#include "platform/Battery.h"
#include "platform/DeviceModel.h"
#include "platform/MotionSource.h"
#include "platform/Screen.h"

namespace vistrelo::screen {

class VistreloViewController;

// Everything the main screen's controller works with, chosen by the composition root.
struct ScreenDependencies {
    // The link's environment. `link.camera` may stay empty: `camera` then serves the link too.
    link::LinkEnvironment link;
    // The capture singleton (CameraServer) in the application.
    std::shared_ptr<capture::CameraControls> camera;
    std::shared_ptr<platform::ScreenFactory> screens;
    platform::MotionManagerFactory motionManagers;  // none: no orientation tracking
    std::shared_ptr<platform::BatteryMonitor> battery;
    std::shared_ptr<platform::HardwareModel> hardwareModel;
    // The camera and microphone access check that ends in startServer (main thread). None:
    // startServer at once.
    std::function<void(VistreloViewController&)> checkGrantAccessThenStartServer;
    // Asks the user for the application password over this screen (main thread); calls
    // `completion` after the right password, `canceled` otherwise. None: nothing is asked.
    std::function<void(std::function<void()> completion, std::function<void()> canceled)>
        requestApplicationPassword;
    // Opens the settings screen from the settings button (main thread). None: nothing.
    std::function<void()> openSettings;
};

// The main screen's controller: the link service (its base) plus the camera screen: modes,
// buttons, gestures, orientation from the accelerometer and device status.
//
// Threading: views are touched only on the main thread (the queue `link.mainQueue`). The link
// calls the command wrappers on its socket queue while it holds the controller lock; they do
// their camera work and send their answers there, in arrival order, and hand every view change
// to the main queue without waiting, so the lock is never held while waiting for the main
// thread. The main thread's handlers send through the senders, which take the lock for each
// frame. `orientationLast` is written on the main thread and read anywhere (atomic). `_scale`
// is main-thread only.
class VistreloViewController : public link::LinkService {
  public:
    // Creates the controller and its views. Main thread. Then call viewDidLoad().
    static std::shared_ptr<VistreloViewController> create(ScreenDependencies dependencies);
    ~VistreloViewController() override;

    // The screen's set-up (main thread): access check and link start, camera registration,
    // message panel, motion manager, modes, gestures, battery, private mode.
    void viewDidLoad();

    // Main thread unless said otherwise.
    void updateUIForConnectedMode(bool connected);
    void startPreview() override;
    void stopPreview() override;
    void allowControl(bool allow) override;  // any thread; hands over without waiting
    void updateUIForRecordMode(bool recording);
    void setupUIForCameraMode(bool photo);
    void setupUIForOrientation(int64_t orientation);
    void gotoPrivateMode(bool on);
    void showNoCameraAccessPermissionError();

    void onButtonSwapCamera();
    void onButtonCameraFlash();
    void onButtonRotateCamera();
    void onButtonRecord();
    void onButtonTakePhoto();
    void onButtonMirror() override;
    void onButtonSettings();

    // Screen-side camera operations: the commands that change the screen too (the link calls
    // them on the socket queue; those marked "any thread" also run on the main thread). The
    // commands that are camera operations alone go from the link to the camera directly.
    void swapCamera() override;
    void turnOnCameraFlash(bool on) override;
    void setCameraPhotoMode(bool photo) override;  // any thread
    void onStartStopRecord(bool start) override;
    void onUpdateRecordDuration(int32_t seconds) override;
    void autoRotateVideoOrientation(int64_t orientation);  // main thread
    void updateCameraMirroring() override;  // any thread; the preview changes on the main thread
    void updateFocusPosition() override;    // any thread

    // The preview layer on the screen, showing the capture's preview pictures; null before the
    // capture's first start. Any thread.
    std::shared_ptr<platform::PreviewLayer> previewLayer();

    // Gestures (main thread).
    void tapSent(const platform::TapGesture& tap);
    void pinchToZoom(const platform::PinchGesture& pinch);
    void handleSwipe(const platform::SwipeGesture& swipe);
    void doDoubleTap();

    // Orientation (main thread, except the getter).
    void initializeMotionManager();
    void outputAccelertionData(const platform::Acceleration& acceleration);
    int64_t orientationLast() const override;  // any thread
    void setOrientationLast(int64_t orientation);

    // Device status.
    void updateBatteryState() override;  // any thread
    void batteryLevelChanged();          // main thread
    void batteryStateChanged();          // main thread
    std::string platformString() override;

    // The views (main thread; the headless views may also be read from tests).
    const platform::CameraScreenViews& views() const { return views_; }

    // Pure rules, for tests and tools.
    // The orientation code of a sample, or none inside the dead zone.
    static std::optional<int64_t> orientationForAcceleration(double x, double y);
    // "%02d:%02d" of the seconds the receiver reports.
    static std::string recordTimeText(int32_t seconds);
    // The model name of a hardware identifier; an unknown identifier is its own name.
    static std::string modelNameForIdentifier(std::string_view identifier);
    // The BatteryStatus payload: the state's low 32 bits, then the level, little-endian.
    static std::vector<uint8_t> batteryStatusPayload(int64_t state, float level);
    // The point sent to the receiver for a tap at (u, v) of the gestures view.
    static platform::Point focusPointForTap(float u, float v, int64_t orientation);

  protected:
    explicit VistreloViewController(ScreenDependencies dependencies);
    void setMessageText(const std::string& text) override;  // main thread

  private:
    // Runs `work` on the main queue without waiting; dropped once the controller is gone.
    void onMain(std::function<void(VistreloViewController&)> work);
    bool isOnMainThread() const;
    bool isRecordingMode() const;  // main thread
    // The torch button for the camera in use: hidden without a torch, lit while the torch is.
    void showTorch(bool available, bool lit);  // main thread

    ScreenDependencies deps_;
    platform::CameraScreenViews views_;
    std::unique_ptr<platform::MotionManager> motionManager;  // main thread
    std::atomic<int64_t> orientationLast_{0};
    float _scale = 1.0f;  // main thread
    std::mutex _previewMutex;
    std::shared_ptr<platform::PreviewLayer> _previewLayer;     // guarded by _previewMutex
    std::shared_ptr<platform::PreviewSurface> _previewSource;  // guarded by _previewMutex
};

}  // namespace vistrelo::screen
