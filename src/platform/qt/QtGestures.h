#pragma once

// The Qt screen's gesture recogniser: turns the window's mouse, wheel and touch events into
// the touch platform's gestures on the view items under the pointer. A click is a tap (or a
// button press, on a button), a double click a double tap, a drag a swipe, a touch pinch or
// Ctrl+wheel a pinch (began, changed..., ended after a short pause of the wheel).
//
// A gesture goes to the recognisers of the view hit and of every view above it, nearest
// first; a view that is hidden, or not interactive, is not hit.
//
// Threading: main (GUI) thread only.

#include <QPoint>
#include <QPointer>
#include <QTimer>

#include "platform/Screen.h"

class QGestureEvent;
class QGraphicsItem;
class QGraphicsView;
class QMouseEvent;
class QWheelEvent;

namespace vistrelo::platform::qt {

class ButtonItem;
class ViewItem;

class QtGestureRecognizer {
  public:
    // Ctrl+wheel pinch: the scale factor per wheel degree, and the pause that ends a pinch.
    static constexpr double kWheelScalePerDegree = 1.004;
    static constexpr int kWheelPinchEndMs = 300;
    // A press that moves less than this (in screen points) is a tap; more than kSwipeDistance
    // is a swipe.
    static constexpr double kTapSlop = 8.0;
    static constexpr double kSwipeDistance = 30.0;

    // `view` shows the scene; `screenRoot` holds the portrait screen, whose points measure the
    // distance a press has moved. Both outlive the recogniser.
    QtGestureRecognizer(QGraphicsView* view, QGraphicsItem* screenRoot);

    void mousePress(QMouseEvent* event);
    void mouseMove(QMouseEvent* event);
    void mouseRelease(QMouseEvent* event);
    void mouseDoubleClick(QMouseEvent* event);
    // Accepts a Ctrl+wheel event as a pinch step; ignores any other wheel event.
    void wheel(QWheelEvent* event);
    // A touch pinch recognised by Qt.
    void gesture(QGestureEvent* event);

  private:
    // One press, from the press to its release.
    struct Press {
        bool active = false;
        QPoint pressPoint;
        QPointer<ViewItem> hit;
        QPointer<ButtonItem> button;
        bool secondClick = false;  // the press was the second of a double click
    };

    ViewItem* hitViewItem(const QPoint& viewportPoint) const;
    void dispatchTaps(int taps, const QPoint& viewportPoint);
    void dispatchSwipe(uint32_t direction);
    void dispatchPinch(const QPoint& viewportPoint, GestureState state, double scale);

    QGraphicsView* _view;
    QGraphicsItem* _screenRoot;
    Press _press;
    QTimer _wheelPinchEnd;
    bool _wheelPinching = false;
    double _wheelScale = 1.0;
    QPoint _wheelPoint;
    bool _touchPinching = false;
};

}  // namespace vistrelo::platform::qt
