/*
 * Shows a phone-like screen of fixed size in a desktop window, as one root widget in a graphics
 * scene. Turning the device rotates that root inside the scene, and a view transform then scales
 * the scene to the viewport, so the screen's own coordinates stay the same at any window size or
 * turn. Mouse, wheel and gesture events go to the gesture recognizer. Minimizing, hiding and
 * showing the window become background and foreground callbacks, with one flag keeping the two in
 * strict alternation.
 */
#include "platform/qt/QtCameraWindow.h"

#include <QEvent>
#include <QGestureEvent>
#include <QGraphicsScene>
#include <QGraphicsWidget>
#include <QIcon>
#include <QResizeEvent>
#include <QScreen>
#include <algorithm>

#include "platform/BundleInfo.h"
#include "platform/Log.h"
#include "platform/qt/QtDialogs.h"
#include "platform/qt/QtGestures.h"
#include "platform/qt/QtScreenFactory.h"
#include "platform/qt/QtViews.h"

namespace vistrelo::platform::qt {

QtCameraWindow::QtCameraWindow(Size screenSize, QWidget* parent)
    : QGraphicsView(parent),
      _screenSize(screenSize),
      _scene(new QGraphicsScene(this)),
      _root(new QGraphicsWidget()) {
    setObjectName("vistreloCameraWindow");
    setWindowTitle(BundleInfo::kDisplayName);
    setWindowIcon(QIcon(":/icons/vistrelo.svg"));
    setScene(_scene);
    // The scene takes ownership of the root here, and the view owns the scene as its parent, so
    // neither is deleted by hand.
    _scene->addItem(_root);
    // Must come before setDisplayOrientation below, which derives the scene's rectangle from the
    // root's size.
    _root->resize(_screenSize.width, _screenSize.height);
    setBackgroundBrush(Qt::black);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform |
                   QPainter::TextAntialiasing);
    setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
    // Touch and gestures are set on the viewport, because that child widget receives the input of
    // a scroll area, not the view itself.
    viewport()->setAttribute(Qt::WA_AcceptTouchEvents);
    viewport()->grabGesture(Qt::PinchGesture);
    _gestures = std::make_unique<QtGestureRecognizer>(this, _root);
    _alerts = makeQtAlertPresenter(this);
    setDisplayOrientation(1);
    resize(int(_screenSize.width), int(_screenSize.height));
}

QtCameraWindow::~QtCameraWindow() = default;

std::shared_ptr<ScreenFactory> QtCameraWindow::screenFactory() {
    return std::make_shared<QtScreenFactory>(this, _screenSize);
}

std::shared_ptr<AlertPresenter> QtCameraWindow::alertPresenter() {
    return _alerts;
}

std::shared_ptr<SettingsPanelFactory> QtCameraWindow::settingsPanelFactory() {
    return makeQtSettingsPanelFactory(this);
}

QGraphicsWidget* QtCameraWindow::screenRoot() const {
    return _root;
}

// Values other than 2, 3 and 4 are stored as 1, upright. The old orientation is compared before it
// is overwritten, and the new one is stored before fitToScreen, which reads it.
void QtCameraWindow::setDisplayOrientation(int64_t orientation) {
    double degrees = 0.0;
    switch (orientation) {
        case 3:
            degrees = -90.0;  // home button on the right: the screen's top is on the left
            break;
        case 4:
            degrees = 90.0;
            break;
        case 2:
            degrees = 180.0;
            break;
        default:
            orientation = 1;
            break;
    }
    const bool wasLandscape = _displayOrientation == 3 || _displayOrientation == 4;
    _displayOrientation = orientation;
    const QPointF centre(_screenSize.width / 2.0, _screenSize.height / 2.0);
    // QTransform applies the left factor first: move the centre to the origin, rotate, move back.
    // A 390x844 root turned by 90 degrees then covers x -227 to 617 and y 227 to 617 in the scene,
    // so the scene rectangle has to be taken anew as 844x390.
    _root->setTransform(QTransform::fromTranslate(-centre.x(), -centre.y()) *
                        QTransform().rotate(degrees) *
                        QTransform::fromTranslate(centre.x(), centre.y()));
    _scene->setSceneRect(_root->mapRectToScene(_root->rect()));
    const bool landscape = orientation == 3 || orientation == 4;
    // Changes between 1 and 2, or 3 and 4, keep the window's shape. A window still at its
    // automatic size is fitted again; one the user sized just swaps its sides.
    if (landscape != wasLandscape) {
        if (_fitsScreen) {
            fitToScreen();
        } else {
            resize(height(), width());
        }
    }
    // Needed even without a resize: a half turn leaves the window size alone, and a hidden window
    // gets its resize event later.
    fitScreen();
}

void QtCameraWindow::fitToScreen() {
    QScreen* display = screen();
    if (!display) return;
    const QRect free = display->availableGeometry();
    const bool landscape = _displayOrientation == 3 || _displayOrientation == 4;
    const double shapeWidth = landscape ? _screenSize.height : _screenSize.width;
    const double shapeHeight = landscape ? _screenSize.width : _screenSize.height;
    constexpr double kShareOfScreen = 0.75;
    // The tighter side decides. With 1920x1080 free and an upright 390x844 screen, the factors are
    // 3.69 and 0.96, so the window becomes about 374x810.
    const double scale = std::min(free.width() * kShareOfScreen / shapeWidth,
                                  free.height() * kShareOfScreen / shapeHeight);
    const QSize size(int(shapeWidth * scale), int(shapeHeight * scale));
    // Marks the resize as the window's own, so that resizeEvent does not take it for the user's
    // choice.
    _fitting = true;
    resize(size);
    move(free.center() - QPoint(size.width() / 2, size.height() / 2));
    _fitting = false;
    _fitsScreen = true;
}

void QtCameraWindow::setLifecycleHandlers(std::function<void()> didEnterBackground,
                                          std::function<void()> willEnterForeground) {
    _didEnterBackground = std::move(didEnterBackground);
    _willEnterForeground = std::move(willEnterForeground);
}

QGraphicsItem* QtCameraWindow::itemOf(const std::shared_ptr<View>& view) const {
    auto* base = dynamic_cast<QtViewBase*>(view.get());
    return base ? base->viewItem() : nullptr;
}

// Goes from the view's local coordinates through the scene to viewport pixels, so rotation and
// scale are included. A view without a graphics item yields (0, 0).
QPoint QtCameraWindow::viewportPointOf(const std::shared_ptr<View>& view, Point local) const {
    QGraphicsItem* item = itemOf(view);
    if (!item) return {};
    return mapFromScene(item->mapToScene(QPointF(local.x, local.y)));
}

void QtCameraWindow::fitScreen() {
    // The whole screen, as large as the window allows, centred (fitInView would keep a margin).
    const QRectF area = _scene->sceneRect();
    const QSize room = viewport()->size();
    // An empty scene rectangle would mean dividing by zero below.
    if (area.isEmpty() || room.isEmpty()) return;
    const double scale = std::min(room.width() / area.width(), room.height() / area.height());
    // Replaces the previous scale instead of multiplying onto it, so repeated calls don't add up.
    // A 390x844 area in a 780x844 viewport gets factor 1, with 195 black pixels on either side.
    setTransform(QTransform::fromScale(scale, scale));
    centerOn(area.center());
}

// The base class is not called here or in the four handlers below, so QGraphicsView neither passes
// these events to scene items nor scrolls by itself.
void QtCameraWindow::mousePressEvent(QMouseEvent* event) {
    _gestures->mousePress(event);
}

void QtCameraWindow::mouseMoveEvent(QMouseEvent* event) {
    _gestures->mouseMove(event);
}

void QtCameraWindow::mouseReleaseEvent(QMouseEvent* event) {
    _gestures->mouseRelease(event);
}

void QtCameraWindow::mouseDoubleClickEvent(QMouseEvent* event) {
    _gestures->mouseDoubleClick(event);
}

void QtCameraWindow::wheelEvent(QWheelEvent* event) {
    _gestures->wheel(event);
}

bool QtCameraWindow::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Gesture) {
        _gestures->gesture(static_cast<QGestureEvent*>(event));
        return true;
    }
    return QGraphicsView::viewportEvent(event);
}

void QtCameraWindow::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    // A size the user chose is kept from then on; one of our own (fitToScreen, a turn) is not
    // a choice. Before the first show the window system has not sized anything yet.
    if (!_fitting && isVisible() && event->spontaneous()) _fitsScreen = false;
    fitScreen();
}

void QtCameraWindow::changeEvent(QEvent* event) {
    QGraphicsView::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    if (isMinimized()) {
        enterBackground();
    } else if (isVisible()) {
        enterForeground();
    }
}

void QtCameraWindow::showEvent(QShowEvent* event) {
    QGraphicsView::showEvent(event);
    fitScreen();
    // The first show is the start, not a return from the background, so it calls no handler.
    if (!_everShown) {
        _everShown = true;
        return;
    }
    if (!isMinimized()) enterForeground();
}

void QtCameraWindow::hideEvent(QHideEvent* event) {
    QGraphicsView::hideEvent(event);
    enterBackground();
}

// Minimizing can arrive both as a state change and as a hide event; the flag lets the first one
// through. It is set before the handler runs, so a nested call returns at once.
void QtCameraWindow::enterBackground() {
    if (_inBackground) return;
    _inBackground = true;
    logLine("Screen: window hidden, entering the background");
    if (_didEnterBackground) _didEnterBackground();
}

void QtCameraWindow::enterForeground() {
    if (!_inBackground) return;
    _inBackground = false;
    logLine("Screen: window shown, entering the foreground");
    if (_willEnterForeground) _willEnterForeground();
}

}  // namespace vistrelo::platform::qt
