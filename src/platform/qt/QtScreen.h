#pragma once

// The camera screen on Qt 6 Widgets. The window is a graphics view whose scene holds the
// portrait screen as a tree of view items (so views can be turned, hidden and animated like
// the touch platform's views); dialogs and the settings screen are ordinary widgets.
//
// Input: a click is a tap, a double click a double tap, a drag a swipe, a touch pinch or
// Ctrl+wheel a pinch (began, changed..., ended after a short pause of the wheel).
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
class QTimer;

namespace vistrelo::platform::qt {

class ViewItem;

// The application window: one portrait screen of `screenSize` points, scaled to the window.
class QtCameraWindow : public QGraphicsView {
  public:
    static constexpr double kPortraitWidth = 320.0;
    static constexpr double kPortraitHeight = 568.0;
    // Ctrl+wheel pinch: the scale factor per wheel degree, and the pause that ends a pinch.
    static constexpr double kWheelScalePerDegree = 1.004;
    static constexpr int kWheelPinchEndMs = 300;
    // A press that moves less than this (in screen points) is a tap; more than kSwipeDistance
    // is a swipe.
    static constexpr double kTapSlop = 8.0;
    static constexpr double kSwipeDistance = 30.0;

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
    int64_t displayOrientation() const { return displayOrientation_; }

    // Lifecycle: minimised or hidden is the background, shown again the foreground. The first
    // show is the launch, not a return to the foreground.
    void setLifecycleHandlers(std::function<void()> didEnterBackground,
                              std::function<void()> willEnterForeground);
    bool isInBackground() const { return inBackground_; }

    // For tests and pictures: the window (viewport) point of a point in a view's own
    // coordinates, and the scene item behind a view.
    QPoint viewportPointOf(const std::shared_ptr<View>& view, Point local) const;
    QGraphicsItem* itemOf(const std::shared_ptr<View>& view) const;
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
    struct Tracking;
    ViewItem* hitViewItem(const QPoint& viewportPoint) const;
    void dispatchPinch(const QPoint& viewportPoint, GestureState state, double scale);
    void fitScreen();
    void enterBackground();
    void enterForeground();

    Size screenSize_;
    QGraphicsScene* scene_;
    QGraphicsWidget* root_;  // holds the portrait screen; turned by the display orientation
    int64_t displayOrientation_ = 1;
    std::unique_ptr<Tracking> tracking_;
    QTimer* wheelPinchEnd_;
    bool wheelPinching_ = false;
    double wheelScale_ = 1.0;
    QPoint wheelPoint_;
    bool touchPinching_ = false;
    bool everShown_ = false;
    bool inBackground_ = false;
    std::function<void()> didEnterBackground_;
    std::function<void()> willEnterForeground_;
    std::shared_ptr<AlertPresenter> alerts_;
};

}  // namespace vistrelo::platform::qt
