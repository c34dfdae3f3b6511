#include "vistrelo-tv/ViewMode.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMetaObject>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/qt/QtMainQueue.h"
#include "vistrelo-tv/AudioPlayer.h"
#include "vistrelo-tv/CameraBrowser.h"
#include "vistrelo-tv/ReceiverSession.h"
#include "vistrelo-tv/Terminal.h"
#include "vistrelo-tv/ViewFeed.h"
#include "vistrelo-tv/ViewWindow.h"

namespace vistrelo::tv {

namespace {

// A text that one thread writes and another reads.
class SharedText {
  public:
    void set(std::string text) {
        std::lock_guard lock(_mutex);
        _text = std::move(text);
    }
    std::string get() const {
        std::lock_guard lock(_mutex);
        return _text;
    }

  private:
    mutable std::mutex _mutex;
    std::string _text;  // guarded by _mutex
};

std::optional<double> quantile(std::vector<double> values, double q) {
    if (values.empty()) return std::nullopt;
    const size_t at = std::min(values.size() - 1, size_t(q * double(values.size())));
    std::nth_element(values.begin(), values.begin() + ptrdiff_t(at), values.end());
    return values[at];
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The list of cameras on the network, browsed again every few seconds while it is open.
// Threading: the dialog on the main thread; the browsing on a thread of its own, which hands
// each result to the main thread and is joined before the dialog goes.
std::optional<CameraService> chooseCamera(double timeout) {
    QDialog dialog;
    dialog.setWindowTitle("Cameras - vistrelo-tv");
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel("Looking for cameras on the network ...", &dialog);
    layout->addWidget(label);
    auto* list = new QListWidget(&dialog);
    list->setMinimumSize(420, 200);
    layout->addWidget(list);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText("Connect");
    buttons->button(QDialogButtonBox::Ok)->setEnabled(false);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    std::vector<CameraService> shown;  // the main thread's, in the list's order
    std::optional<std::string> loggedNames;
    // By name: the service, and how many browses in a row have missed it.
    std::map<std::string, std::pair<CameraService, int>> known;
    // The title names the camera chosen, so that a script sees what Return would connect to.
    QObject::connect(list, &QListWidget::currentRowChanged, &dialog, [&, buttons](int row) {
        buttons->button(QDialogButtonBox::Ok)->setEnabled(row >= 0);
        dialog.setWindowTitle(row >= 0 && size_t(row) < shown.size()
                                  ? QString::fromStdString(shown[size_t(row)].name) +
                                        " - Cameras - vistrelo-tv"
                                  : QString("Cameras - vistrelo-tv"));
    });
    auto update = [&](const std::vector<CameraService>& found, const std::string& error) {
        // One row a name (a name may come with several addresses, or a restarted camera's last
        // run); the viewer looks the name up again when it connects. A camera missing from one
        // browse (its answer came late) stays until it is missing from two in a row.
        for (auto& [name, entry] : known) ++entry.second;
        for (const auto& c : found)
            if (auto it = known.find(c.name); it == known.end() || it->second.second > 0)
                known[c.name] = {c, 0};
        std::vector<CameraService> byName;
        for (auto it = known.begin(); it != known.end();) {
            if (it->second.second >= 2) {
                it = known.erase(it);
            } else {
                byName.push_back(it->second.first);
                ++it;
            }
        }
        // A line whenever the list changes, for scripts and tests.
        std::string names;
        for (const auto& c : byName) names += (names.empty() ? "" : ", ") + c.name;
        if (!loggedNames || names != *loggedNames)
            platform::logLine("Cameras on the network: %s",
                              names.empty() ? "none yet" : names.c_str());
        const bool same = loggedNames && names == *loggedNames;
        loggedNames = names;
        if (!same) {  // the rows stay as they are otherwise, with the user's choice and typing
            const int row = list->currentRow();
            const std::string current =
                row >= 0 && size_t(row) < shown.size() ? shown[size_t(row)].name : "";
            list->clear();
            shown = byName;  // before the rows, which name their camera in the title
            for (const auto& c : byName) {
                QString text = QString::fromStdString(c.name);
                if (!c.device.empty()) text += "  (" + QString::fromStdString(c.device) + ")";
                text += "  " + QString::fromStdString(c.address) + ":" + QString::number(c.port);
                list->addItem(text);
                if (c.name == current) list->setCurrentRow(list->count() - 1);
            }
        }
        if (list->currentRow() < 0 && list->count() > 0) list->setCurrentRow(0);
        label->setText(!error.empty()  ? QString::fromStdString(error)
                       : shown.empty() ? "No cameras found yet; still looking ..."
                       : shown.size() == 1
                           ? "One camera on the network:"
                           : QString("%1 cameras on the network:").arg(shown.size()));
    };

    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;  // guarded by mutex
    std::thread browser([&] {
        const auto clock = platform::systemClock();
        std::unique_lock lock(mutex);
        while (!stop) {
            lock.unlock();
            std::string error;
            auto found = browseCameras(*clock, std::min(timeout, 2.0), error);
            std::sort(found.begin(), found.end(),
                      [](const auto& a, const auto& b) { return a.name < b.name; });
            QMetaObject::invokeMethod(
                &dialog, [&update, found, error] { update(found, error); }, Qt::QueuedConnection);
            lock.lock();
            wake.wait_for(lock, std::chrono::seconds(2), [&] { return stop; });
        }
    });
    const int answer = dialog.exec();
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    wake.notify_all();
    browser.join();
    QCoreApplication::removePostedEvents(&dialog);  // results the browser posted at the end
    const int row = list->currentRow();
    if (answer != QDialog::Accepted || row < 0 || size_t(row) >= shown.size()) return std::nullopt;
    return shown[size_t(row)];
}

// SIGINT and SIGTERM close the window as its own close button does: the handler writes a byte
// to a pipe that the main loop watches.
int gSignalPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(gSignalPipe[1], &byte, 1);
}

std::string defaultStillsFolder() {
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QDir(pictures).exists()) return pictures.toStdString();
    return QDir::currentPath().toStdString();
}

}  // namespace

int runView(const ViewArgs& args) {
    // Log lines go to standard error; the last one is also shown while there is no picture.
    SharedText lastLog;
    platform::setLogSink([&lastLog](const std::string& line) {
        const std::string out = "vistrelo-tv: " + line + "\n";
        std::fwrite(out.data(), 1, out.size(), stderr);
        lastLog.set(line);
    });

    std::string program = args.program;
    int qtArgc = 1;
    char* qtArgv[] = {program.data(), nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setApplicationName("vistrelo-tv");
    platform::installMainQueue(platform::qt::makeQtMainQueue());

    std::string camera;
    SharedText model;
    if (args.camera) {
        camera = *args.camera;
    } else {
        auto chosen = chooseCamera(args.timeout);
        if (!chosen) {
            platform::setLogSink({});
            return 1;
        }
        camera = chosen->name;
        model.set(chosen->device);
        platform::logLine("Chose the camera %s", camera.c_str());
    }

    const auto clock = platform::systemClock();  // the clock the camera stamps frames with
    auto now = [clock] { return clock->now(); };
    std::unique_ptr<AudioPlayer> audio;
    if (args.audio) audio = std::make_unique<AudioPlayer>("vistrelo-tv");
    ViewFeed feed(now, audio.get());

    ViewWindowOptions windowOptions;
    windowOptions.cameraName = camera;
    windowOptions.stillsFolder = args.stillsFolder.value_or(defaultStillsFolder());
    ViewWindow window(feed, windowOptions, now);

    SessionOptions options;
    options.clock = clock;
    options.stillsPath =
        (std::filesystem::path(windowOptions.stillsFolder) / "vistrelo.jpg").string();
    options.statusInterval = 0.25;
    options.giveUpAfter = args.giveUp;
    options.reconnect = args.reconnect;
    if (args.wait) options.neverReachedGiveUp.reset();
    const double timeout = args.timeout;
    EndpointResolver resolver = [camera, timeout, clock, &model, attempt = size_t(0)](
                                    std::string& err) mutable -> std::optional<Endpoint> {
        if (auto endpoint = parseHostPort(camera)) return endpoint;
        if (auto c = pickByName(browseCameras(*clock, timeout, err, camera), camera, attempt++)) {
            model.set(c->device);
            return Endpoint{c->address, c->port};
        }
        if (err.empty()) err = "no camera named \"" + camera + "\" on the network";
        return std::nullopt;
    };

    std::atomic<bool> stopping{false};
    PasscodeSource passcode;
    if (args.passcodeStdin) {
        passcode = [](bool) { return readLine(STDIN_FILENO); };
    } else {
        // Asked on the main thread; the session's thread waits, but not past the window's end.
        passcode = [&window, &stopping](bool retry) -> std::optional<std::string> {
            auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
            auto future = answer->get_future();
            QMetaObject::invokeMethod(
                &window, [&window, answer, retry] { answer->set_value(window.askPasscode(retry)); },
                Qt::QueuedConnection);
            while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
                if (stopping.load()) return std::nullopt;
            return future.get();
        };
    }
    ReceiverSession session(resolver, passcode, options);
    session.addObserver(&feed);
    window.send = [&session](Command c) { session.post(std::move(c)); };
    window.onStillsFolder = [&session](const std::string& folder) {
        session.setStillsPath((std::filesystem::path(folder) / "vistrelo.jpg").string());
    };
    PictureWidget* picture = &window.picture();
    feed.onPicture = [picture] {
        QMetaObject::invokeMethod(
            picture, [picture] { picture->takeNewPicture(); }, Qt::QueuedConnection);
    };
    // The model and the last log line reach the window through its own timer.
    QTimer texts;
    QObject::connect(&texts, &QTimer::timeout, &window, [&] {
        window.setCameraModel(model.get());
        if (!feed.snapshot().connected && !picture->hasPicture()) {
            const std::string line = lastLog.get();
            if (!line.empty()) picture->setMessage(QString::fromStdString(line));
        }
    });
    texts.start(500);

    std::unique_ptr<QSocketNotifier> quitNotifier;
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        quitNotifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
        QObject::connect(quitNotifier.get(), &QSocketNotifier::activated, &window, [&window] {
            char drain[16];
            while (::read(gSignalPipe[0], drain, sizeof drain) > 0) {
            }
            window.close();
        });
        struct sigaction sa {};
        sa.sa_handler = onQuitSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }

    window.show();
    if (args.fullScreen) window.toggleFullScreen();
    const double cpuStart = cpuSeconds();
    auto result = ReceiverSession::Result::Done;
    std::thread sessionThread([&] {
        result = session.run();
        // The session ended by itself (no passcode, given up): so does the window.
        QMetaObject::invokeMethod(
            &app, [] { QApplication::quit(); }, Qt::QueuedConnection);
    });
    QApplication::exec();
    stopping = true;
    session.requestStop();
    sessionThread.join();
    const double cpu = cpuSeconds() - cpuStart;

    // What the window showed, for the user and for the benchmark.
    const auto& shown = picture->displayAges();
    const auto arrived = feed.arrivalAges();
    auto ms = [](std::optional<double> s) { return s ? *s * 1000 : -1.0; };
    platform::logLine(
        "View: %zu pictures shown of %zu frames received; frame age at display p50 %.1f ms "
        "p95 %.1f ms, at arrival p50 %.1f ms p95 %.1f ms; CPU %.2f ms a frame",
        shown.size(), arrived.size(), ms(quantile(shown, 0.5)), ms(quantile(shown, 0.95)),
        ms(quantile(arrived, 0.5)), ms(quantile(arrived, 0.95)),
        arrived.empty() ? 0.0 : cpu * 1000 / double(arrived.size()));
    platform::setLogSink({});
    return static_cast<int>(result);
}

}  // namespace vistrelo::tv
