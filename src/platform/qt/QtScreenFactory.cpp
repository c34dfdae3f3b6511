/*
 * Lays out the camera screen as a tree of scene items under the window's screen root and returns
 * handles to them. Positions are worked out once from the screen size given at construction, in
 * the scene's own units, and nothing here recomputes them later. Raw items are created first,
 * parents before children, and then each one returned is wrapped in the view, label or button type
 * that the screen logic uses. Preview layers are made separately and touch neither the window nor
 * this tree.
 */
#include "platform/qt/QtScreenFactory.h"

#include <QApplication>
#include <QGraphicsWidget>

#include "platform/BundleInfo.h"
#include "platform/qt/QtViews.h"

namespace vistrelo::platform::qt {

namespace {

// The size is set in pixels, which keeps text in the same units as the fixed label rectangles
// whatever the display's DPI. The conversion drops fractions, so 14.9 would give 14, and sizes
// must be at least 1.
QFont fontOf(double pointSize, bool bold) {
    QFont font = QApplication::font();
    font.setPixelSize(int(pointSize));
    font.setBold(bold);
    return font;
}

}  // namespace

QtScreenFactory::QtScreenFactory(QtCameraWindow* window, Size screenSize)
    : _window(window), _screenSize(screenSize) {}

// Each call gives a new layer with no parent view, so it works even after the window has gone.
std::shared_ptr<PreviewLayer> QtScreenFactory::makePreviewLayer() {
    return std::make_shared<QtPreviewLayer>();
}

// Call it once per window: every call adds another complete tree under the same screen root.
// Siblings with equal Z stack in creation order, so moving a block can change what covers what.
CameraScreenViews QtScreenFactory::makeCameraScreen() {
    CameraScreenViews v;
    if (!_window) return v;
    const double w = _screenSize.width;
    const double h = _screenSize.height;
    constexpr double kTopBar = 60.0;
    constexpr double kBottomBar = 96.0;
    constexpr double kButton = 44.0;
    constexpr double kRecord = 64.0;
    QGraphicsItem* top = _window->screenRoot();

    auto* root = new ViewItem(top, QRectF(0, 0, w, h), "rootView");
    root->setBackground(Qt::black);
    auto* contents = new ViewItem(root, QRectF(0, 0, w, h), "contentsView");
    // The picture and its gestures take the room between the bars, so that no button covers
    // it; the bars' translucent backgrounds lie over the black of the screen only.
    const QRectF pictureArea(0, kTopBar, w, h - kTopBar - kBottomBar);
    auto* camera = new ViewItem(contents, pictureArea, "cameraView");
    // Clipping keeps child items larger than the picture area from spilling over the bars.
    camera->setFlag(QGraphicsItem::ItemClipsChildrenToShape);
    camera->setBackground(QColor(16, 16, 16));
    // Same rectangle as the camera view but a sibling created after it, so it is not clipped by or
    // hidden with that view.
    auto* gestures = new ViewItem(contents, pictureArea, "gesturesView");

    // Centred on the whole screen, not on the picture area: at 320 x 568 it starts at (20, 179).
    const QRectF panel((w - 280.0) / 2.0, (h - 210.0) / 2.0, 280.0, 210.0);
    auto* message = new ViewItem(contents, panel, "viewMessage");
    auto* title =
        new LabelItem(message, QRectF(10, 14, 260, 30), "labelMessageTitle", fontOf(18, true),
                      QColor(20, 20, 20), Qt::AlignHCenter | Qt::AlignVCenter);
    title->setText(BundleInfo::kDisplayName);
    auto* text =
        new LabelItem(message, QRectF(10, 48, 260, 154), "labelMessage", fontOf(14, false),
                      QColor(40, 40, 40), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap);

    auto* topBar = new ViewItem(contents, QRectF(0, 0, w, kTopBar), "viewTopControls");
    topBar->setBackground(QColor(0, 0, 0, 110));
    // Centres the buttons in the bar: (60 - 44) / 2 leaves 8 above and below.
    const double by = (kTopBar - kButton) / 2.0;
    auto* flash = new ButtonItem(topBar, QRectF(10, by, kButton, kButton), "buttonCameraFlash");
    // Mirror and rotate sit 16 either side of the middle: at width 320 they span 100 to 144 and
    // 176 to 220.
    auto* mirror = new ButtonItem(topBar, QRectF(w * 0.5 - kButton - 16, by, kButton, kButton),
                                  "buttonMirror");
    auto* rotate =
        new ButtonItem(topBar, QRectF(w * 0.5 + 16, by, kButton, kButton), "buttonRotateCamera");
    auto* swap =
        new ButtonItem(topBar, QRectF(w - 10 - kButton, by, kButton, kButton), "buttonSwapCamera");

    // A child of the contents view, not of the bottom bar, so hiding that bar leaves it visible.
    // At height 568 it spans 438 to 466, ending 6 above the bar.
    auto* time = new LabelItem(contents, QRectF((w - 90) / 2.0, h - kBottomBar - 34, 90, 28),
                               "labelRecordTime", fontOf(17, true), Qt::white, Qt::AlignCenter);
    time->setBackground(QColor(200, 30, 30, 200));
    time->setCornerRadius(6.0);

    auto* bottomBar =
        new ViewItem(contents, QRectF(0, h - kBottomBar, w, kBottomBar), "viewBottomControls");
    bottomBar->setBackground(QColor(0, 0, 0, 110));
    const double sy = (kBottomBar - kButton) / 2.0;
    auto* settings = new ButtonItem(bottomBar, QRectF(20, sy, kButton, kButton), "buttonSettings");
    // Larger than its neighbours, so it needs its own vertical offset: 16 here against 26 for the
    // 44-high buttons.
    auto* record = new ButtonItem(
        bottomBar, QRectF((w - kRecord) / 2.0, (kBottomBar - kRecord) / 2.0, kRecord, kRecord),
        "buttonRecord");
    auto* photo = new ButtonItem(bottomBar, QRectF(w - 20 - kButton, sy, kButton, kButton),
                                 "buttonTakePhotoWhileRecord");

    flash->setImageName("flash_light");
    mirror->setImageName("mirror");
    rotate->setImageName("rotate_camera");
    swap->setImageName("swap_camera");
    settings->setImageName("settings");
    record->setImageName("takevideo");
    photo->setImageName("takephoto_small");

    v.rootView = std::make_shared<QtView>(root);
    v.contentsView = std::make_shared<QtView>(contents);
    v.cameraView = std::make_shared<QtView>(camera);
    v.gesturesView = std::make_shared<QtView>(gestures);
    v.viewTopControls = std::make_shared<QtView>(topBar);
    v.viewBottomControls = std::make_shared<QtView>(bottomBar);
    v.viewMessage = std::make_shared<QtView>(message);
    v.labelMessageTitle = std::make_shared<QtLabel>(title);
    v.labelMessage = std::make_shared<QtLabel>(text);
    v.buttonSwapCamera = std::make_shared<QtButton>(swap);
    v.buttonRotateCamera = std::make_shared<QtButton>(rotate);
    v.buttonCameraFlash = std::make_shared<QtButton>(flash);
    v.buttonRecord = std::make_shared<QtButton>(record);
    v.buttonTakePhotoWhileRecord = std::make_shared<QtButton>(photo);
    v.buttonMirror = std::make_shared<QtButton>(mirror);
    v.buttonSettings = std::make_shared<QtButton>(settings);
    v.labelRecordTime = std::make_shared<QtLabel>(time);
    v.animations = std::make_shared<QtAnimations>();
    return v;
}

}  // namespace vistrelo::platform::qt
