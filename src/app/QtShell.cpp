/*
 * Builds the Qt side of the program and ties it to a screen controller that is created later. The
 * constructor sets up the application, main queue, window and idle timer; prepare() then hands
 * these to the dependencies from which the controller is made. attach() fills in a shared weak
 * reference that the settings callback already holds, which closes the circle without the shell
 * owning the controller.
 */
#include "app/QtShell.h"

#include <QApplication>
#include <cstdlib>
#include <utility>

#include "platform/BundleInfo.h"
#include "platform/Log.h"
#include "platform/qt/QtCameraWindow.h"
#include "platform/qt/QtIdleTimer.h"
#include "platform/qt/QtMainQueue.h"
#include "platform/qt/QtTurningMotion.h"
#include "privatemode/PasswordDialogs.h"
#include "privatemode/SettingsScreen.h"

namespace vistrelo::app {

bool qtDisplayAvailable() {
    // A variable that is set but empty counts as absent; one non-empty name is enough.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

QtShell::QtShell(int& argc, char** argv)
    : controller_(std::make_shared<std::weak_ptr<screen::VistreloViewController>>()) {
    // An application made elsewhere is used but not owned, so application_ stays null and the
    // shell does not destroy it.
    if (!QApplication::instance()) application_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName("vistrelo");
    QApplication::setApplicationDisplayName(platform::BundleInfo::kDisplayName);
    mainQueue_ = platform::qt::makeQtMainQueue();
    platform::installMainQueue(mainQueue_);
    window_ = std::make_unique<platform::qt::QtCameraWindow>();
    idleTimer_ = platform::qt::makeScreenSaverIdleTimer();
}

QtShell::~QtShell() {
    // The window goes first, by hand, so that the event pass below still comes before application_
    // is destroyed with the members.
    window_.reset();
    QApplication::processEvents();  // let deferred deletions run while the application exists
}

std::shared_ptr<platform::AlertPresenter> QtShell::alertPresenter() const {
    return window_->alertPresenter();
}

void QtShell::prepare(screen::ScreenDependencies& deps, bool turnWithoutAccelerometer) {
    deps.link.mainQueue = mainQueue_;
    deps.link.idleTimer = idleTimer_;
    deps.screens = window_->screenFactory();
    auto alerts = window_->alertPresenter();
    deps.requestApplicationPassword = [alerts](std::function<void()> completion,
                                               std::function<void()> canceled) {
        privatemode::PasswordDialogs::requestApplicationPasswordWithCompletion(
            std::move(completion), std::move(canceled), alerts);
    };
    auto panels = window_->settingsPanelFactory();
    auto controller = controller_;
    // The lambda copies the pointer to the shared cell, not the weak pointer inside, which is
    // still empty at this point. The cell is read when settings open, and the controller is locked
    // only when the switch changes; if it is gone, the change is dropped.
    deps.openSettings = [panels, controller] {
        std::weak_ptr<screen::VistreloViewController> main = *controller;
        privatemode::SettingsScreen::open(panels->makeSettingsPanel(), [main](bool on) {
            if (auto screen = main.lock()) screen->gotoPrivateMode(on);
        });
    };
    // Wraps the motion managers already in deps, so they must be set before prepare() is called.
    if (turnWithoutAccelerometer && deps.motionManagers) {
        deps.motionManagers = platform::qt::turningMotionManagers(
            std::move(deps.motionManagers), window_.get(), [](const platform::Acceleration& a) {
                return screen::VistreloViewController::orientationForAcceleration(a.x, a.y);
            });
    }
}

void QtShell::attach(const std::shared_ptr<screen::VistreloViewController>& controller,
                     std::function<void()> didEnterBackground,
                     std::function<void()> willEnterForeground) {
    *controller_ = controller;
    window_->setLifecycleHandlers(std::move(didEnterBackground), std::move(willEnterForeground));
}

void QtShell::show() {
    window_->fitToScreen();
    window_->show();
}

int QtShell::run() {
    return mainQueue_->run();
}

}  // namespace vistrelo::app
