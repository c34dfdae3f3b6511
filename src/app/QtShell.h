#pragma once

// The desktop shell of the camera program: Qt's application object, the main queue on Qt's
// event loop, the camera window, its dialogs and settings screen, the screen-saver idle timer
// and the window's lifecycle. Only the composition root (and the Qt tests) use it.
//
// Use, on the program's main thread:
//   if (!options.headless && app::qtDisplayAvailable()) {
//       app::QtShell shell(argc, argv);            // before any other thread uses the queue
//       shell.prepare(deps, /*turnWithoutAccelerometer=*/true);
//       auto controller = VistreloViewController::create(deps);   // on shell.mainQueue()
//       shell.attach(controller, onBackground, onForeground);
//       controller->viewDidLoad();
//       shell.show();
//       return shell.run();
//   }

#include <functional>
#include <memory>

#include "platform/Dialogs.h"
#include "platform/IdleTimer.h"
#include "platform/SerialQueue.h"
#include "screen/VistreloViewController.h"

class QApplication;

namespace vistrelo::platform::qt {
class QtCameraWindow;
}

namespace vistrelo::app {

// Whether a Qt screen can be opened: a display is named (DISPLAY or WAYLAND_DISPLAY), or a Qt
// platform is chosen explicitly (QT_QPA_PLATFORM, e.g. "offscreen" in tests).
bool qtDisplayAvailable();

class QtShell {
  public:
    // Makes the QApplication unless one exists (argc and argv must outlive the shell), installs
    // the Qt main
    // queue as the process's main queue and makes the window (not shown yet).
    QtShell(int& argc, char** argv);
    ~QtShell();
    QtShell(const QtShell&) = delete;
    QtShell& operator=(const QtShell&) = delete;

    std::shared_ptr<platform::MainQueue> mainQueue() const { return mainQueue_; }
    platform::qt::QtCameraWindow& window() const { return *window_; }
    std::shared_ptr<platform::AlertPresenter> alertPresenter() const;

    // Fills the screen's Qt parts: main queue, screens, idle timer (the screen-saver inhibit),
    // the application-password dialog over the window and the settings screen. With
    // `turnWithoutAccelerometer` (the motion source is the fixed-gravity default) the window
    // also turns the portrait screen to the orientation that the samples give.
    void prepare(screen::ScreenDependencies& deps, bool turnWithoutAccelerometer);

    // The controller made from those dependencies: the settings screen applies private mode
    // to it; the window's lifecycle runs the handlers (minimised or hidden: background; shown
    // again: foreground).
    void attach(const std::shared_ptr<screen::VistreloViewController>& controller,
                std::function<void()> didEnterBackground,
                std::function<void()> willEnterForeground);

    void show();
    int run();

  private:
    std::unique_ptr<QApplication> application_;
    std::shared_ptr<platform::MainQueue> mainQueue_;
    std::unique_ptr<platform::qt::QtCameraWindow> window_;
    std::shared_ptr<platform::IdleTimer> idleTimer_;
    std::shared_ptr<std::weak_ptr<screen::VistreloViewController>> controller_;
};

}  // namespace vistrelo::app
