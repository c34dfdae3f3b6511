/*
 * Shows the feed's pictures with a status line, and turns clicks, wheel, pinches, keys and toolbar
 * buttons into commands for the camera. A posted call makes the picture widget take the newest
 * picture and paint it at once, and the painting records how old it was. A timer polls the feed's
 * snapshot every 250 ms and derives messages, button states and screen-saver blocking from it.
 * Input goes out through `send`, which the owner sets after construction, so it is checked at each
 * use. All of this runs on the main thread.
 */
#include "vistrelo-tv/ViewWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "link/LinkProtocol.h"
#include "platform/Log.h"
#include "platform/qt/QtIdleTimer.h"

namespace vistrelo::tv {

namespace {

std::optional<double> quantile(std::vector<double> values, double q) {
    if (values.empty()) return std::nullopt;
    const size_t at = std::min(values.size() - 1, size_t(q * double(values.size())));
    std::nth_element(values.begin(), values.begin() + ptrdiff_t(at), values.end());
    return values[at];
}

QString millis(std::optional<double> seconds) {
    return seconds ? QString::number(std::lround(*seconds * 1000)) + " ms" : QStringLiteral("-");
}

}  // namespace

// ---- PictureWidget ----------------------------------------------------------------------

PictureWidget::PictureWidget(ViewFeed& feed, std::function<double()> clock, QWidget* parent)
    : QWidget(parent), _feed(feed), _clock(std::move(clock)) {
    // Qt does not clear the background with this attribute, so paintEvent() has to cover the whole
    // widget, which its black fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(160, 90);
    setCursor(Qt::CrossCursor);
    setFocusPolicy(Qt::NoFocus);  // the window takes the keys
}

void PictureWidget::takeNewPicture() {
    auto picture = _feed.takePicture();
    // The slot can be empty if an earlier call has already taken the picture.
    if (!picture) return;
    _picture = std::move(picture);
    // Lets the next paintEvent() record this picture's age, once.
    _drawn = false;
    const FitRect r = pictureRect();
    if (r.x != _lastRect.x || r.y != _lastRect.y || r.width != _lastRect.width ||
        r.height != _lastRect.height) {
        // Remembered so that `onPictureMoved` runs on a change of place or size and not for each
        // picture.
        _lastRect = r;
        if (onPictureMoved) onPictureMoved();
    }
    // Repaint now rather than at the next turn of the loop: the age counts to the drawing.
    repaint();
    if (_firstOfConnection) {
        _firstOfConnection = false;
        platform::logLine("View: first picture of connection %d", _connection);
    }
}

void PictureWidget::setConnection(int count) {
    // Arms the log line that takeNewPicture() writes after the next picture.
    _connection = count;
    _firstOfConnection = true;
}

// In the widget's logical pixels, and computed from the camera's size rather than the converted
// one. Drawing and click positions therefore agree even while a picture made for an older window
// size is on show.
FitRect PictureWidget::pictureRect() const {
    if (!_picture) return {};
    return fitPicture(_picture->sourceWidth, _picture->sourceHeight, width(), height());
}

void PictureWidget::setMessage(const QString& text) {
    // Callers repeat the same text from their timers; returning here spares a repaint each time.
    // An empty text removes the message.
    if (text == _message) return;
    _message = text;
    update();
}

// Covers the second before the newest drawing, not before this call, because paintEvent() is what
// drops old entries. Gives nothing until a picture has been drawn.
std::optional<double> PictureWidget::recentDisplayAge(double q) const {
    std::vector<double> ages;
    for (const auto& [at, age] : _recent) ages.push_back(age);
    return quantile(std::move(ages), q);
}

void PictureWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (_picture) {
        const FitRect r = pictureRect();
        // The picture is made in device pixels (a high-density screen has more than the
        // widget's logical ones).
        const double ratio = devicePixelRatioF();
        // The image refers to the picture's own buffer without copying it, so `_picture` must not
        // be replaced while `image` is in use.
        QImage image(_picture->pixels.data(), _picture->width, _picture->height,
                     _picture->width * 4, QImage::Format_RGB32);
        image.setDevicePixelRatio(ratio);
        // image.width() counts device pixels whatever the ratio. At ratio 2 a 1200x675 place needs
        // a 2400x1350 image, which is then drawn pixel for pixel without another scaling.
        if (image.width() == std::lround(r.width * ratio) &&
            image.height() == std::lround(r.height * ratio)) {
            painter.drawImage(QPointF(r.x, r.y), image);
        } else {
            // Made for another size (the window is being resized): scaled here until the next.
            painter.drawImage(QRectF(r.x, r.y, r.width, r.height), image);
        }
        // Repaints for other reasons, such as a resize or a new message, draw the same picture
        // again and must not add a second, larger age.
        if (!_drawn) {
            _drawn = true;
            const double now = _clock();
            const double age = now - _picture->cameraTime;
            _displayAges.push_back(age);
            // Pushed together with `_displayAges`, so equal indexes in the two lists belong to the
            // same picture.
            _shownArrivalAges.push_back(_picture->arrivalTime - _picture->cameraTime);
            _recent.emplace_back(now, age);
            while (!_recent.empty() && _recent.front().first < now - 1.0) _recent.pop_front();
        }
    }
    if (!_message.isEmpty()) {
        QFont font = painter.font();
        // The text grows with the widget: 720 pixels of height give 24 points, and below 300 it
        // stays at 10.
        font.setPointSizeF(std::max(10.0, height() / 30.0));
        painter.setFont(font);
        // In the upper part, clear of a dialog in the middle.
        const QRect box = rect().adjusted(20, 20, -20, -height() / 2);
        // The dark copy, one pixel down and to the right, keeps the white text readable on a
        // bright picture.
        painter.setPen(QColor(0, 0, 0, 180));
        painter.drawText(box.translated(1, 1), Qt::AlignCenter | Qt::TextWordWrap, _message);
        painter.setPen(Qt::white);
        painter.drawText(box, Qt::AlignCenter | Qt::TextWordWrap, _message);
    }
}

void PictureWidget::resizeEvent(QResizeEvent*) {
    // The feed scales to device pixels: a widget 1200 wide at ratio 1.5 asks for 1800. Pictures
    // converted from now on use the new size.
    _feed.setTargetSize(int(std::lround(width() * devicePixelRatioF())),
                        int(std::lround(height() * devicePixelRatioF())));
    const FitRect r = pictureRect();
    // Without a picture the rectangle is all zeros, which must not be reported as a move.
    if (_picture && (r.x != _lastRect.x || r.y != _lastRect.y || r.width != _lastRect.width ||
                     r.height != _lastRect.height)) {
        _lastRect = r;
        if (onPictureMoved) onPictureMoved();
    }
}

void PictureWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !_picture || !onClick) return;
    const FitRect r = pictureRect();
    const QPointF p = event->position();
    if (r.width <= 0 || p.x() < r.x || p.y() < r.y || p.x() >= r.x + r.width ||
        p.y() >= r.y + r.height)
        return;  // on the black around the picture
    // The pixel's centre, as a fraction of the picture.
    const double x = (std::floor(p.x() - r.x) + 0.5) / r.width;
    const double y = (std::floor(p.y() - r.y) + 0.5) / r.height;
    onClick(float(std::clamp(x, 0.0, 1.0)), float(std::clamp(y, 0.0, 1.0)));
}

void PictureWidget::wheelEvent(QWheelEvent* event) {
    // One step per notch (120 eighths of a degree); finer wheels add up to one.
    _wheelAngle += event->angleDelta().y();
    // The remainder stays in `_wheelAngle` for the next event. Three turns of 50 add up to 150,
    // which makes one step and leaves 30; turning back uses up that rest first.
    int steps = 0;
    while (_wheelAngle >= 120) {
        _wheelAngle -= 120;
        ++steps;
    }
    while (_wheelAngle <= -120) {
        _wheelAngle += 120;
        --steps;
    }
    if (steps != 0 && onZoom) onZoom(steps);
    event->accept();
}

bool PictureWidget::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // A touchpad pinch: a step for each fifth of the scale gained or lost.
            _pinch += gesture->value();
            // Works like the wheel: two changes of 0.15 make 0.3, so one step is sent and 0.1 is
            // kept.
            int steps = 0;
            while (_pinch >= 0.2) {
                _pinch -= 0.2;
                ++steps;
            }
            while (_pinch <= -0.2) {
                _pinch += 0.2;
                --steps;
            }
            if (steps != 0 && onZoom) onZoom(steps);
            return true;
        }
    }
    // This has to be reached for other events, because QWidget::event() is what calls the paint,
    // resize, mouse and wheel handlers above.
    return QWidget::event(event);
}

// ---- ViewWindow -------------------------------------------------------------------------

ViewWindow::ViewWindow(ViewFeed& feed, ViewWindowOptions options, std::function<double()> clock)
    : _feed(feed), _options(std::move(options)), _clock(std::move(clock)) {
    setWindowTitle(QString::fromStdString(_options.cameraName) + " - vistrelo-tv");
    _picture = new PictureWidget(_feed, _clock, this);
    setCentralWidget(_picture);
    _picture->setMessage("Connecting to " + QString::fromStdString(_options.cameraName) + " ...");
    // The widget knows nothing of commands; these three handlers connect it to `send` and the log.
    _picture->onClick = [this](float x, float y) {
        if (!send) return;
        Command c;
        c.kind = Command::Kind::Send;
        char name[48];
        // The name carries three decimals, while the frame below gets the unrounded position.
        std::snprintf(name, sizeof name, "focus=%.3f:%.3f", double(x), double(y));
        c.name = name;
        c.frame = link::focusPointFrame(x, y);
        send(c);
    };
    _picture->onZoom = [this](int steps) {
        // One command goes out for each step, so a fast turn of the wheel sends several.
        for (int i = 0; i < std::abs(steps); ++i) sendNamed(steps > 0 ? "zoom-in" : "zoom-out");
    };
    _picture->onPictureMoved = [this] {
        const FitRect r = _picture->pictureRect();
        const QPoint global = _picture->mapToGlobal(QPoint(r.x, r.y));
        platform::logLine("View: picture %dx%d at %d,%d on the screen", r.width, r.height,
                          global.x(), global.y());
    };

    _status = new QLabel(this);
    _status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusBar()->addWidget(_status, 1);
    buildToolbar();

    _screenSaver = platform::qt::makeScreenSaverIdleTimer();
    _statusTimer = new QTimer(this);
    QObject::connect(_statusTimer, &QTimer::timeout, this, [this] { refreshStatus(); });
    // Polling a copy keeps the session's thread away from the widgets; a change shows up within
    // about a quarter of a second.
    _statusTimer->start(250);
    _durationTimer = new QTimer(this);
    QObject::connect(_durationTimer, &QTimer::timeout, this, [this] {
        if (!_recording || !send) return;
        Command c;
        c.name = "duration";
        // Computed from the start time and not by counting ticks, so late ticks do not add up to
        // an error; 12.7 s is sent as 12.
        c.frame = link::recordDurationFrame(int32_t(_clock() - _recordStarted));
        send(c);
    });
    // Must follow buildToolbar() and the creation of the label, since it sets the state of the
    // toolbar's actions and the text of `_status`.
    refreshStatus();
    resize(1200, 720);
}

ViewWindow::~ViewWindow() = default;

void ViewWindow::setCameraModel(const std::string& model) {
    // Just stored; the next refreshStatus() puts it on the status line.
    _model = model;
}

void ViewWindow::sendNamed(const std::string& name) {
    std::string error;
    // An unknown name is logged and nothing is sent. A known one is dropped without a message
    // while `send` is not set.
    auto command = parseCommand(name, error);
    if (!command) {
        platform::logLine("%s", error.c_str());
        return;
    }
    if (send) send(*command);
}

void ViewWindow::buildToolbar() {
    QToolBar* bar = addToolBar("Camera");
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto add = [&](const QString& text, const QString& tip, auto handler) {
        QAction* action = bar->addAction(text);
        action->setToolTip(tip);
        // `triggered` comes from the user's activation and not from setChecked(). That is why
        // refreshStatus(), setRecordDisplay() and the keys can update the buttons without sending
        // a command again.
        QObject::connect(action, &QAction::triggered, this, handler);
        return action;
    };
    add("Swap", "Switch between the back and the front camera (s)", [this] { sendNamed("swap"); });
    add("Rotate", "Turn the picture a quarter turn (r)", [this] { sendNamed("rotate"); });
    add("Mirror", "Mirror the picture (m)", [this] { sendNamed("mirror"); });
    _torchAction = add("Torch", "Torch on or off (t)", [this] { sendNamed("torch"); });
    // A click flips the mark at once, but the next refresh sets it to what the camera reports.
    _torchAction->setCheckable(true);
    add("Zoom +", "Zoom in (+, the wheel, a pinch)", [this] { sendNamed("zoom-in"); });
    add("Zoom -", "Zoom out (-)", [this] { sendNamed("zoom-out"); });

    auto* resolution = new QToolButton(bar);
    resolution->setText("Resolution");
    resolution->setToolTip("The camera's capture size (1, 2, 3)");
    resolution->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(resolution);
    QObject::connect(menu->addAction("High (1)"), &QAction::triggered, this,
                     [this] { sendNamed("res-high"); });
    QObject::connect(menu->addAction("1280x720 (2)"), &QAction::triggered, this,
                     [this] { sendNamed("res-720"); });
    QObject::connect(menu->addAction("640x480 (3)"), &QAction::triggered, this,
                     [this] { sendNamed("res-480"); });
    resolution->setMenu(menu);
    bar->addWidget(resolution);

    add("Key frame", "Ask for a key frame (k)", [this] { sendNamed("key-frame"); });
    add("Still", "Take a still; it is saved in the stills folder (p)",
        [this] { sendNamed("photo"); });
    _photoModeAction = add("Photo mode", "Photo mode on the camera (o), video mode (v)", [this] {
        // Qt flips a checkable action before it emits `triggered`, so isChecked() is already the
        // state the user asked for.
        sendNamed(_photoModeAction->isChecked() ? "photo-mode" : "video-mode");
    });
    _photoModeAction->setCheckable(true);
    _recordAction = add("Record display", "Show a recording's time on the camera (d)",
                        [this] { setRecordDisplay(_recordAction->isChecked()); });
    _recordAction->setCheckable(true);
    _controlsAction = add("Controls", "Show (c) or hide (h) the camera's own controls", [this] {
        _controlsShown = _controlsAction->isChecked();
        sendNamed(_controlsShown ? "show-controls" : "hide-controls");
    });
    _controlsAction->setCheckable(true);
    // The starting assumption is that the camera shows its controls; nothing is sent for it.
    _controlsAction->setChecked(true);
    add("Auto-lock", "Let the camera's screen lock again when idle (a)",
        [this] { sendNamed("allow-auto-lock"); });
    bar->addSeparator();
    add("Stills folder...", "Choose where stills are saved", [this] { chooseStillsFolder(); });
    _fullScreenAction =
        add("Full screen", "Full screen (f, F11; Esc leaves)", [this] { toggleFullScreen(); });
    add("Keys", "The keys (?)", [this] { showKeys(); });
}

void ViewWindow::setRecordDisplay(bool on) {
    _recording = on;
    // Needed when the d key or closing the window got here, as the button has then not been
    // flipped by a click.
    _recordAction->setChecked(on);
    if (on) {
        _recordStarted = _clock();
        sendNamed("record-start");
        // The timer's first tick comes after a second, so the zero is sent by hand.
        sendNamed("duration=0");
        _durationTimer->start(1000);
    } else {
        _durationTimer->stop();
        sendNamed("record-stop");
    }
}

void ViewWindow::chooseStillsFolder() {
    const QString folder = QFileDialog::getExistingDirectory(
        this, "Folder for the stills", QString::fromStdString(_options.stillsFolder));
    // An empty name means the dialog was cancelled; the old folder stays.
    if (folder.isEmpty()) return;
    _options.stillsFolder = folder.toStdString();
    platform::logLine("Stills go to %s", _options.stillsFolder.c_str());
    // Hands the folder to the session as well; `_options` alone just feeds the status line and the
    // next dialog.
    if (onStillsFolder) onStillsFolder(_options.stillsFolder);
    refreshStatus();
}

void ViewWindow::toggleFullScreen() {
    // The geometry is set too: without a window manager (a TV box running X alone) the full
    // screen state alone changes nothing.
    // Our own flag: without a window manager the window's state may not follow.
    if (_fullScreen) {
        _fullScreen = false;
        showNormal();
        if (_normalGeometry.isValid()) setGeometry(_normalGeometry);
    } else {
        _fullScreen = true;
        // Has to be read before the window grows, or leaving full screen would restore the
        // full-screen size.
        _normalGeometry = geometry();
        showFullScreen();
        if (screen()) setGeometry(screen()->geometry());
    }
}

void ViewWindow::showKeys() {
    QString text =
        "Click the picture to focus there; the wheel zooms.\n\n"
        "s  swap camera\nr  rotate\nm  mirror\nt  torch\n+ -  zoom in, out\n"
        "1 2 3  resolution high, 1280x720, 640x480\nk  key frame\np  still\n"
        "o v  photo mode, video mode\nd  record display on/off\nc h  show, hide the camera's "
        "controls\na  allow auto-lock\nf F11  full screen (Esc leaves)\nq  quit";
    // Blocks this method, but the box runs an event loop of its own, so pictures and the status
    // line go on behind it.
    QMessageBox::information(this, "Keys", text);
}

void ViewWindow::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_F11) return toggleFullScreen();
    if (key == Qt::Key_Escape) {
        // In a normal window Esc does nothing and is not passed on.
        if (_fullScreen) toggleFullScreen();
        return;
    }
    const QString text = event->text();
    // Shift is allowed, since + and ? need it on many keyboards. Ctrl and Alt combinations go to
    // Qt and do not act as the plain letter.
    if (text.size() != 1 || event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) {
        QMainWindow::keyPressEvent(event);
        return;
    }
    const char c = text.at(0).toLatin1();
    // The cases that return are the window's own business. Other characters go on to
    // commandForKey(), and those without a command end in QMainWindow.
    switch (c) {
        case 'f':  // in the terminal f focuses the centre; here a click focuses anywhere
            return toggleFullScreen();
        case 'q':
            close();
            return;
        case '?':
            return showKeys();
        case 'd':
            return setRecordDisplay(!_recording);
        case 'c':
        case 'h':
            _controlsShown = c == 'c';
            _controlsAction->setChecked(_controlsShown);
            // No return here: c and h update the button and must still reach commandForKey() to be
            // sent.
            break;
        default:
            break;
    }
    if (auto command = commandForKey(c)) {
        if (send) send(*command);
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void ViewWindow::closeEvent(QCloseEvent* event) {
    // Posts the stop command while the session is still running; runView() asks the session to
    // stop after the event loop has ended.
    if (_recording) setRecordDisplay(false);
    event->accept();
}

// Runs on the main thread while the session's thread waits for the answer. Cancel gives no value,
// which differs from an empty passcode confirmed with OK.
std::optional<std::string> ViewWindow::askPasscode(bool retry) {
    const QString camera = QString::fromStdString(_options.cameraName);
    QInputDialog dialog(this);
    dialog.setWindowTitle(retry ? "Wrong passcode - vistrelo-tv" : "Passcode - vistrelo-tv");
    dialog.setLabelText(retry ? "That passcode was wrong. The passcode for " + camera + ":"
                              : "The camera " + camera + " asks for its passcode:");
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setInputMode(QInputDialog::TextInput);
    _picture->setMessage(retry ? "Wrong passcode" : "Waiting for the passcode");
    // The dialog has its own event loop, so timers and posted calls still run and may change the
    // message meanwhile.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    _picture->setMessage("Connecting to " + camera + " ...");
    return dialog.textValue().toStdString();
}

QString ViewWindow::statusText(const ViewSnapshot& s) const {
    QStringList parts;
    QString who = QString::fromStdString(_options.cameraName);
    if (!_model.empty()) who += " (" + QString::fromStdString(_model) + ")";
    parts << who;
    if (!s.connected) {
        // `_everConnected` tells a first attempt from a lost connection.
        parts << (_everConnected ? "the camera went away; reconnecting" : "connecting");
    } else if (s.width > 0) {
        parts << QString("%1x%2 %3 fps %4 Mbit/s")
                     .arg(s.width)
                     .arg(s.height)
                     .arg(s.framesPerSecond, 0, 'f', 1)
                     .arg(s.bitsPerSecond / 1e6, 0, 'f', 2);
        // The first pair is the age at arrival, from the session; the second is the age at
        // drawing, from the widget. Their difference is the time spent decoding, converting and
        // waiting here.
        parts << "age " + millis(s.ageP50) + " p95 " + millis(s.ageP95) + ", shown " +
                     millis(_picture->recentDisplayAge(0.5)) + " p95 " +
                     millis(_picture->recentDisplayAge(0.95));
    }
    switch (s.torch) {
        case ReceiverStatus::Torch::On:
            parts << "torch on";
            break;
        case ReceiverStatus::Torch::Off:
            parts << "torch off";
            break;
        case ReceiverStatus::Torch::Unavailable:
            parts << "no torch";
            break;
        case ReceiverStatus::Torch::Unknown:
            break;
    }
    if (s.focus)
        parts << QString("focus %1,%2")
                     .arg(s.focus->first, 0, 'f', 2)
                     .arg(s.focus->second, 0, 'f', 2);
    if (s.batteryState) {
        QString battery = "battery ";
        // A missing or negative level leaves out the percentage and shows the state alone; 0.87
        // gives "87% ".
        if (s.batteryLevel && *s.batteryLevel >= 0)
            battery += QString::number(std::lround(*s.batteryLevel * 100)) + "% ";
        battery += QString::fromStdString(batteryStateName(*s.batteryState));
        parts << battery;
    }
    if (s.photoMode && *s.photoMode) parts << "photo mode";
    if (_recording) {
        // 75.9 s shows as 01:15. Minutes are not carried into hours, so 3700 s shows as 61:40.
        const int seconds = int(_clock() - _recordStarted);
        parts << QString("REC %1:%2")
                     .arg(seconds / 60, 2, 10, QChar('0'))
                     .arg(seconds % 60, 2, 10, QChar('0'));
    }
    parts << "stills in " + QString::fromStdString(_options.stillsFolder);
    return parts.join("  |  ");
}

void ViewWindow::refreshStatus() {
    const ViewSnapshot s = _feed.snapshot();
    // Acts on the change alone. Doing this at each tick would clear messages set by others, such
    // as the passcode dialog's, four times a second.
    if (s.connected != _wasConnected) {
        _wasConnected = s.connected;
        if (s.connected) {
            _everConnected = true;
            _picture->setConnection(s.connections);
            _picture->setMessage({});
            _screenSaver->setIdleTimerDisabled(true);
            if (_recording) {  // a camera that came back shows the recording again
                // `_recordStarted` is kept, so the time goes on from the original start; the
                // running duration timer sends it at its next tick.
                sendNamed("record-start");
            }
        } else {
            _picture->setMessage("The camera went away; reconnecting ...");
            _screenSaver->setIdleTimerDisabled(false);
        }
    }
    if (s.connected && !_picture->hasPicture() && !s.decoderError.empty())
        _picture->setMessage("Cannot show the video: " + QString::fromStdString(s.decoderError));
    // The camera's report decides, whatever was clicked, and the torch button is greyed out when
    // the camera says it has none.
    _torchAction->setChecked(s.torch == ReceiverStatus::Torch::On);
    _torchAction->setEnabled(s.torch != ReceiverStatus::Torch::Unavailable);
    // Until the camera has reported its mode the button is left as it is.
    if (s.photoMode) _photoModeAction->setChecked(*s.photoMode);
    _status->setText(statusText(s));
}

}  // namespace vistrelo::tv
