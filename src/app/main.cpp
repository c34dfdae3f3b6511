// vistrelo: the camera program. The composition root: the only place that picks backends.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/AccessCheck.h"
#include "app/Composition.h"
#include "app/Options.h"
#include "app/PasscodeCommand.h"
#include "app/RtspStreaming.h"
#include "app/SignalWatcher.h"
#ifdef VISTRELO_WITH_QT
#include "app/QtShell.h"
#endif
#include "platform/BundleInfo.h"
#include "platform/IdleTimer.h"
#include "platform/Localize.h"
#include "platform/Log.h"
#include "platform/headless/HeadlessScreen.h"
#include "platform/linux/AllocatorSettings.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/linux/AtomicFile.h"
#include "platform/linux/AvahiNetService.h"
#include "platform/linux/FileStores.h"
#include "platform/linux/LinuxDeviceStatus.h"
#include "platform/linux/ResourceLimits.h"
#include "privatemode/PasswordStore.h"
#include "screen/VistreloViewController.h"

#ifndef VISTRELO_LOCALEDIR
// Fallback for builds that don't define the catalogue directory. The environment variable of the
// same name, read in main, takes precedence over it at run time.
#define VISTRELO_LOCALEDIR "/usr/share/locale"
#endif

using namespace vistrelo;
using platform::logLine;

namespace {

// Registers the secret store and the preferences store, both backed by files at their default
// paths. main calls this before the passcode commands and before the camera run, but not for help
// or version, which end without it.
void installFileStores() {
    privatemode::SettingsViewController::installStores(
        std::make_shared<platform::linux_backend::FileSecretStore>(
            platform::linux_backend::defaultKeychainPath()),
        std::make_shared<platform::linux_backend::FilePreferences>(
            platform::linux_backend::defaultPreferencesPath()));
}

// The lifecycle receiver: background stops the service, foreground starts it again.
class VistreloAppDelegate {
  public:
    // Shares ownership of the controller and the idle timer, so both stay valid for as long as the
    // delegate exists, even after runCamera drops its own controller pointer.
    VistreloAppDelegate(std::shared_ptr<screen::VistreloViewController> root,
                        std::shared_ptr<platform::IdleTimer> idleTimer)
        : root_(std::move(root)), idleTimer_(std::move(idleTimer)) {}
    bool applicationDidFinishLaunchingWithOptions() { return true; }
    void applicationWillResignActive() {}
    void applicationDidEnterBackground() { root_->stopServer(); }
    void applicationWillEnterForeground() { root_->startServer(); }
    // Keeps the idle timer disabled while the program is in front. runCamera calls this once at
    // startup and again on each return to the foreground; going to the background does not undo
    // it.
    void applicationDidBecomeActive() { idleTimer_->setIdleTimerDisabled(true); }
    void applicationWillTerminate() { root_->stopServer(); }

  private:
    std::shared_ptr<screen::VistreloViewController> root_;
    std::shared_ptr<platform::IdleTimer> idleTimer_;
};

// Wires the backends together, runs the main queue until something quits it, then shuts down in
// order. The result is the process exit code: 2 when the capture options are rejected, otherwise
// what run() returns, which quit() sets to 0 after a signal or 1 when RTSP streaming can't start.
int runCamera(int& argc, char** argv, const app::Options& options) {
    // The one time source: everything below that reads the time or waits is handed this clock.
    const auto clock = platform::systemClock();
    if (const auto error = app::configureCapture(options, clock); !error.empty()) {
        std::fprintf(stderr, "vistrelo: %s\n", error.c_str());
        return 2;
    }
    // Signals become a task on the main queue. Set up before any other thread exists (Qt starts
    // its own), and looking the queue up when a signal comes.
    app::SignalWatcher signalWatcher([](int signal) {
        // The callback runs on the watcher's thread, so it only posts. Logging and quitting then
        // happen on the main queue, in turn with the other tasks there.
        platform::mainQueue().async([signal] {
            logLine("signal %d: shutting down", signal);
            platform::mainQueue().quit(0);
        });
    });

    // Stays null until a backend supplies a queue, and that null is what selects the headless path
    // below.
    std::shared_ptr<platform::MainQueue> mainQueue;
#ifdef VISTRELO_WITH_QT
    std::unique_ptr<app::QtShell> shell;
    if (!options.headless && app::qtDisplayAvailable()) {
        shell = std::make_unique<app::QtShell>(argc, argv);
        mainQueue = shell->mainQueue();
    }
#else
    (void)argc;
    (void)argv;
#endif
    // Reached when headless was asked for, when no display is available, or in a build without Qt.
    // The log line is left out in the first case, because running headless is then what the user
    // chose.
    if (!mainQueue) {
        if (!options.headless) logLine("no display found: running headless");
        mainQueue = platform::makeHeadlessMainQueue();
        platform::installMainQueue(mainQueue);
    }

    // Gathers the backends the controller will use. The headless screens and the logging idle
    // timer set here are defaults that the Qt shell can replace in prepare().
    screen::ScreenDependencies deps;
    deps.link.sockets = platform::linux_backend::makeAsioSocketFacility();
    deps.link.netServices = platform::linux_backend::makeAvahiNetServiceFactory();
    deps.link.idleTimer = platform::makeLoggingIdleTimer();
    deps.link.mainQueue = mainQueue;
    deps.link.clock = clock;
    deps.screens = std::make_shared<platform::headless::HeadlessScreenFactory>();
    deps.motionManagers = app::makeMotionManagers(options, clock);
    deps.battery = app::makeBattery(clock);
    deps.hardwareModel = app::makeHardwareModel();
#ifdef VISTRELO_WITH_QT
    // The Qt screens, dialogs, settings and screen-saver idle timer; without an accelerometer
    // the window turns to the natural orientation.
    if (shell) shell->prepare(deps, !platform::linux_backend::findIioAccelerometer().has_value());
#endif
    deps.camera = app::cameraServer();
    // Read only after prepare(), so that the delegate and the controller work with the same timer,
    // whichever backend supplied it.
    const auto idleTimer = deps.link.idleTimer;
    const auto authorization = app::makeDeviceAuthorization(options.camera);
    deps.checkGrantAccessThenStartServer = [authorization,
                                            mainQueue](screen::VistreloViewController& controller) {
        // The actions may run after the controller has gone, as authorization can be answered
        // late. A weak pointer lets them do nothing in that case, and keeps a pending check from
        // holding the controller alive.
        auto weak = std::weak_ptr<link::LinkService>(controller.shared_from_this());
        app::AccessCheckActions actions;
        actions.startServer = [weak] {
            if (auto self = weak.lock()) self->startServer();
        };
        actions.showNoCameraAccessPermissionError = [weak] {
            if (auto self = weak.lock()) {
                // The downcast is valid because the weak pointer was made from a
                // VistreloViewController just above.
                std::static_pointer_cast<screen::VistreloViewController>(self)
                    ->showNoCameraAccessPermissionError();
            }
        };
        actions.onMainThread = [mainQueue](std::function<void()> work) {
            mainQueue->async(std::move(work));
        };
        app::checkGrantAccessThenStartServer(authorization, actions);
    };

    // Declared outside the startup task because they must outlive it: the task fills them in by
    // reference, and the code after run() tears them down.
    std::shared_ptr<screen::VistreloViewController> controller;
    std::unique_ptr<VistreloAppDelegate> delegate;
    std::unique_ptr<app::RtspStreaming> rtsp;
    // Startup is itself a task, so the controller is created and loaded on the main queue.
    // Capturing by reference is sound here because run() is called from this same frame, which
    // keeps the locals alive while the task executes.
    mainQueue->async([&] {
        if (options.rtsp) {
            // The RTSP server shares the link's socket facility: one I/O thread for both.
            rtsp = app::RtspStreaming::start(options.rtspPort, mainQueue, deps.link.sockets);
            // Without RTSP the program ends with exit code 1. Returning here leaves controller and
            // delegate null, which the shutdown code has to allow for.
            if (!rtsp) {
                mainQueue->quit(1);
                return;
            }
        }
        controller = screen::VistreloViewController::create(deps);
        delegate = std::make_unique<VistreloAppDelegate>(controller, idleTimer);
        delegate->applicationDidFinishLaunchingWithOptions();
#ifdef VISTRELO_WITH_QT
        if (shell) {
            // Both handlers go through delegate, so it must be set before they are attached.
            // Returning to the foreground restarts the service first and then disables the idle
            // timer again.
            shell->attach(
                controller, [&] { delegate->applicationDidEnterBackground(); },
                [&] {
                    delegate->applicationWillEnterForeground();
                    delegate->applicationDidBecomeActive();
                });
        }
#endif
        controller->viewDidLoad();
        delegate->applicationDidBecomeActive();
#ifdef VISTRELO_WITH_QT
        if (shell) shell->show();
#endif
    });
    // Blocks here for the life of the program; the startup task above runs inside this call.
    const int result = mainQueue->run();
    // Null when the startup task gave up early. Otherwise this stops the server before the RTSP
    // streaming and the shell are released.
    if (delegate) delegate->applicationWillTerminate();
    rtsp.reset();
    controller.reset();
#ifdef VISTRELO_WITH_QT
    shell.reset();
#endif
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    platform::linux_backend::applyAllocatorSettings();
    platform::linux_backend::raiseDescriptorLimit();
    // VISTRELO_LOCALEDIR points a run from the build tree at its catalogues (<build>/locale).
    const char* localeDirectory = std::getenv("VISTRELO_LOCALEDIR");
    // Only an absolute path is accepted from the environment: "/tmp/build/locale" is used, while
    // "build/locale", an empty value or an unset variable falls back to the compiled-in directory.
    platform::initLocalization(localeDirectory && localeDirectory[0] == '/' ? localeDirectory
                                                                            : VISTRELO_LOCALEDIR);
    // The program name in argv[0] is left out, so "vistrelo --x" passes just "--x". The file
    // reader and the environment are passed in as arguments, which keeps loadOptions free of
    // direct access to either.
    const auto loaded = app::loadOptions(
        std::vector<std::string>(argv + 1, argv + argc),
        [](const std::string& path) { return platform::linux_backend::readWholeFile(path); },
        app::ConfigEnvironment::fromProcess());
    // Both kinds of error exit with 2, but the hint about help is printed only when the command
    // line itself was wrong.
    if (!loaded.error.empty()) {
        std::fprintf(stderr, "vistrelo: %s\n", loaded.error.c_str());
        if (loaded.usageError) std::fprintf(stderr, "%s\n", app::kTryHelp);
        return 2;
    }
    const app::Options options = loaded.options;
    // Every command except Run finishes here, before any signal handling, queue or camera backend
    // is set up.
    switch (options.command) {
        case app::Options::Command::Help:
            std::fputs(app::usageText().c_str(), stdout);
            return 0;
        case app::Options::Command::Version:
            std::printf("vistrelo %s\n", platform::BundleInfo::version().c_str());
            return 0;
        case app::Options::Command::PasscodeSet:
            installFileStores();
            return app::runPasscodeSet(std::cin, std::cout, std::cerr);
        case app::Options::Command::PasscodeClear:
            installFileStores();
            return app::runPasscodeClear(std::cout);
        case app::Options::Command::Run:
            break;
    }
    installFileStores();
    return runCamera(argc, argv, options);
}
