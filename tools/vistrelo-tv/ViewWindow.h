#pragma once

// The viewer's window (Qt 6 Widgets): the live picture, kept at its aspect ratio in whatever
// size the window has, a toolbar and keys for every remote command, a click on the picture to
// focus there, the wheel (or a pinch) to zoom, and a status line with the camera's name and
// state and the stream's health, including each picture's age at the moment it is drawn.
//
// The screen saver is held off (org.freedesktop.ScreenSaver Inhibit, where the session bus has
// it) while a camera is connected.
//
// Threading: everything here runs on the Qt main thread, which must have the Qt main queue
// installed (the screen saver's D-Bus calls run on it). Pictures come from the ViewFeed,
// whose onPicture hands the news to this thread; commands leave through `send`, which must not
// block (the session's post()).

#include <QMainWindow>
#include <QWidget>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/IdleTimer.h"
#include "vistrelo-tv/Command.h"
#include "vistrelo-tv/ViewFeed.h"

class QAction;
class QLabel;
class QTimer;

namespace vistrelo::tv {

// The area the picture is drawn in: black around it, the newest picture scaled to fit.
class PictureWidget : public QWidget {
  public:
    PictureWidget(ViewFeed& feed, std::function<double()> clock, QWidget* parent = nullptr);

    // Takes the feed's newest picture and draws it (called on the main thread after onPicture).
    void takeNewPicture();
    // Where the picture is now, in this widget's coordinates (empty before the first one).
    FitRect pictureRect() const;
    bool hasPicture() const { return _picture.has_value(); }
    // A new connection (the count so far): its first picture is logged when it is shown.
    void setConnection(int count);
    // The message over the picture ("Connecting ..."), empty for none.
    void setMessage(const QString& text);

    // A click at a point of the picture: x and y from 0 to 1 across it.
    std::function<void(float x, float y)> onClick;
    // The wheel or a pinch: +1 a step in, -1 a step out.
    std::function<void(int steps)> onZoom;
    // The picture moved or changed size (for the log line tests and scripts read).
    std::function<void()> onPictureMoved;

    // Ages (seconds) at the moment each picture was drawn: capture to screen, capture to
    // arrival. One entry per picture drawn, in order.
    const std::vector<double>& displayAges() const { return _displayAges; }
    const std::vector<double>& shownArrivalAges() const { return _shownArrivalAges; }
    // The last second's display ages, for the status line.
    std::optional<double> recentDisplayAge(double quantile) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;

  private:
    ViewFeed& _feed;
    std::function<double()> _clock;
    std::optional<DisplayPicture> _picture;
    bool _drawn = true;  // the current picture's age has been counted
    int _connection = 0;
    bool _firstOfConnection = false;
    QString _message;
    int _wheelAngle = 0;
    double _pinch = 0;
    FitRect _lastRect;
    std::vector<double> _displayAges;
    std::vector<double> _shownArrivalAges;
    std::deque<std::pair<double, double>> _recent;  // (drawn at, age)
};

struct ViewWindowOptions {
    std::string cameraName;    // as the user gave it (a name or HOST:PORT)
    std::string stillsFolder;  // where stills go at first
};

class ViewWindow : public QMainWindow {
  public:
    ViewWindow(ViewFeed& feed, ViewWindowOptions options, std::function<double()> clock);
    ~ViewWindow() override;

    // Sends a command to the camera (set before show()).
    std::function<void(Command)> send;
    // The user picked another folder for the stills.
    std::function<void(const std::string& folder)> onStillsFolder;

    PictureWidget& picture() { return *_picture; }
    // The camera's model, when DNS-SD told it.
    void setCameraModel(const std::string& model);
    // Asks for the passcode in a dialog; `retry` after a wrong one. None when cancelled.
    std::optional<std::string> askPasscode(bool retry);
    void toggleFullScreen();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildToolbar();
    void sendNamed(const std::string& name);
    void setRecordDisplay(bool on);
    void chooseStillsFolder();
    void showKeys();
    void refreshStatus();
    QString statusText(const ViewSnapshot& s) const;

    ViewFeed& _feed;
    ViewWindowOptions _options;
    std::function<double()> _clock;
    PictureWidget* _picture = nullptr;
    QLabel* _status = nullptr;
    QTimer* _statusTimer = nullptr;
    QTimer* _durationTimer = nullptr;
    std::shared_ptr<platform::IdleTimer> _screenSaver;  // held off while the camera plays
    bool _fullScreen = false;
    QRect _normalGeometry;  // before full screen
    std::string _model;
    bool _wasConnected = false;
    bool _everConnected = false;
    double _recordStarted = 0;
    bool _recording = false;
    bool _controlsShown = true;
    QAction* _torchAction = nullptr;
    QAction* _photoModeAction = nullptr;
    QAction* _recordAction = nullptr;
    QAction* _controlsAction = nullptr;
    QAction* _fullScreenAction = nullptr;
};

}  // namespace vistrelo::tv
