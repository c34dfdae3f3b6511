#pragma once

// The camera screen on Qt 6 Widgets. The window is a graphics view whose scene holds the
// portrait screen as a tree of view items (QtViewItems.h, so views can be turned, hidden and
// animated like the touch platform's views); the views over them are in QtViews.h, the
// screen's layout in QtScreenFactory.h, the input in QtGestures.h. Dialogs and the settings
// screen are ordinary widgets (QtDialogs.h).
//
// Threading: main (GUI) thread only, except the preview layer's presentFrame.

#include <QGraphicsView>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Dialogs.h"
#include "platform/Screen.h"

class QGraphicsItem;
class QGraphicsWidget;

namespace vistrelo::platform::qt {

class QtGestureRecognizer;

// The application window: one portrait screen of `screenSize` points, scaled to the window.
class QtCameraWindow : public QGraphicsView {
  public:
    static constexpr double kPortraitWidth = 320.0;
    static constexpr double kPortraitHeight = 568.0;

    explicit QtCameraWindow(Size screenSize = {kPortraitWidth, kPortraitHeight},
                            QWidget* parent = nullptr);
    ~QtCameraWindow() override;

    // Builds the main screen's views into this window (one screen per window).
    std::shared_ptr<ScreenFactory> screenFactory();
    // Presents alerts over this window (the main screen's dialogs).
    std::shared_ptr<AlertPresenter> alertPresenter();
    // Makes settings screens shown over this window.
    std::shared_ptr<SettingsPanelFactory> settingsPanelFactory();

    // How the device is held (orientation code): the portrait screen is shown turned so that
    // it stands as a person holding the device that way sees it: 3 a quarter turn
    // anticlockwise, 4 a quarter turn clockwise, 2 half a turn, anything else upright.
    // For a desktop without an accelerometer; a device whose display turns by itself keeps 1.
    void setDisplayOrientation(int64_t orientation);
    int64_t displayOrientation() const { return _displayOrientation; }

    // Sizes the window for the screen it is on: the screen's shape in the current orientation,
    // as large as three quarters of the screen's free area allows, centred on it. Sizes are in
    // the screen's logical pixels, so a scaled display (device pixel ratio 2) gets the same
    // proportion; bars and buttons scale with the window. A later turn between portrait and
    // landscape fits it again, until the user resizes the window.
    void fitToScreen();

    // Lifecycle: minimised or hidden is the background, shown again the foreground. The first
    // show is the launch, not a return to the foreground.
    void setLifecycleHandlers(std::function<void()> didEnterBackground,
                              std::function<void()> willEnterForeground);

    // For tests and pictures: the window (viewport) point of a point in a view's own
    // coordinates, and the scene item behind a view.
    QPoint viewportPointOf(const std::shared_ptr<View>& view, Point local) const;
    QGraphicsItem* itemOf(const std::shared_ptr<View>& view) const;
    // The item that holds the portrait screen (the screen factory builds into it).
    QGraphicsWidget* screenRoot() const;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void fitScreen();
    void enterBackground();
    void enterForeground();

    Size _screenSize;
    QGraphicsScene* _scene;
    QGraphicsWidget* _root;  // holds the portrait screen; turned by the display orientation
    int64_t _displayOrientation = 1;
    std::unique_ptr<QtGestureRecognizer> _gestures;
    bool _everShown = false;
    bool _fitsScreen = false;  // sized by fitToScreen and not resized since
    bool _fitting = false;     // fitToScreen is resizing
    bool _inBackground = false;
    std::function<void()> _didEnterBackground;
    std::function<void()> _willEnterForeground;
    std::shared_ptr<AlertPresenter> _alerts;
};

}  // namespace vistrelo::platform::qt
