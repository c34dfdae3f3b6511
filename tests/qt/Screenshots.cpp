// Takes the documentation's pictures of the camera screen: every mode, the settings screen,
// each dialog and a landscape orientation. Run under an X server (Xvfb) with ImageMagick's
// `import`:  vistrelo_qt_screenshots <output directory>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/Localize.h"
#include "privatemode/PasswordDialogs.h"
#include "qt/QtTestSupport.h"

using namespace vistrelo;
using namespace vistrelo::qttest;
using link::LinkMessageType;

namespace {

// main sets this before the first snap, which builds each file path from it. Nothing here creates
// the directory, so it has to exist already.
std::string gDirectory;
// Counts pictures that could not be written. The run goes on after such a failure, and main turns
// a non-zero count into exit status 1.
int gFailures = 0;

// A landscape camera picture: sky, sun, hills and a caption, as NV12.
platform::VideoFrameBuffer scenePicture(int width, int height) {
    // The 32-bit format lets the conversion below read a scan line directly as an array of QRgb.
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0.0, QColor(70, 130, 210));
    sky.setColorAt(1.0, QColor(190, 220, 245));
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 214, 90));
    p.drawEllipse(QPointF(width * 0.78, height * 0.25), height * 0.1, height * 0.1);
    p.setBrush(QColor(60, 140, 70));
    // The centres of both hills lie below the bottom edge, so just their tops show. At height 720
    // this one is centred at y = 756 with a radius of 324, and its top is at y = 432.
    p.drawEllipse(QPointF(width * 0.2, height * 1.05), width * 0.45, height * 0.45);
    p.setBrush(QColor(40, 110, 55));
    p.drawEllipse(QPointF(width * 0.75, height * 1.1), width * 0.5, height * 0.45);
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setPixelSize(height / 14);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(0, height * 0.05, width * 0.6, height * 0.15), Qt::AlignCenter,
               "camera picture");
    p.end();

    auto frame = platform::VideoFrameBuffer::make(width, height);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            const int r = qRed(row[x]), g = qGreen(row[x]), b = qBlue(row[x]);
            // Integer weights scaled by 256, with 128 added to round. White gives (220 * 255 +
            // 128) >> 8 = 219, plus 16 is 235; black gives 16.
            frame.y[size_t(y) * frame.yStride + x] =
                uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
            // NV12 holds one U and V pair per 2x2 block, taken here from the block's top left
            // pixel. As x is even it is also the byte offset of the pair: x = 6 writes bytes 6 and
            // 7 of the row.
            if (y % 2 == 0 && x % 2 == 0) {
                uint8_t* uv = frame.uv.data() + size_t(y / 2) * frame.uvStride + x;
                // The weights in each chroma line add up to zero, so a grey pixel gives 128, the
                // neutral value, in both bytes.
                uv[0] = uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
                uv[1] = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
            }
        }
    }
    return frame;
}

// Everything shown on the screen, as one rectangle.
QRect shownArea() {
    QRect area;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Dialogs and the settings screen are top-level widgets of their own, so joining the
        // frames keeps them in the picture when they reach beyond the main window.
        if (widget->isVisible()) area = area.united(widget->frameGeometry());
    }
    // Adds a 12-pixel margin, then cuts off negative coordinates. With the window at the origin
    // the margin would start at -12, which the "+x+y" crop text is not built for.
    return area.adjusted(-12, -12, 12, 12).intersected(QRect(0, 0, 4096, 4096));
}

// Saves what is on the X screen now as a PNG named after the step. It photographs the root window
// rather than rendering a widget, so whatever overlaps the area is in the picture too.
void snap(const char* name) {
    pumpFor(std::chrono::milliseconds(450));  // animations (0.2 s) and repaints have finished
    const QRect area = shownArea();
    const QString crop =
        QString("%1x%2+%3+%4").arg(area.width()).arg(area.height()).arg(area.x()).arg(area.y());
    const QString path = QString::fromStdString(gDirectory + "/" + name + ".png");
    // Blocks until `import` exits, and Qt handles no events meanwhile, so painting has to be done
    // by now. A program that cannot be started or crashes gives a negative code, which also counts
    // as a failure.
    const int rc = QProcess::execute("import", {"-window", "root", "-crop", crop, "+repage", path});
    std::printf("%s %s (%s)\n", rc == 0 ? "wrote" : "FAILED", path.toUtf8().constData(),
                crop.toUtf8().constData());
    if (rc != 0) ++gFailures;
}

// Finds the visible alert by object name, or gives null. Hidden dialogs are skipped because a
// closed one may still be listed as a top-level widget.
QDialog* alert() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "vistreloAlert" && widget->isVisible()) {
            return qobject_cast<QDialog*>(widget);
        }
    }
    return nullptr;
}

// Types texts[i] into the field named "alertField" plus i, so the order of the texts is the order
// of the fields. Without an alert, or for a field that is not there, it does nothing and reports
// nothing.
void typeInto(const std::vector<std::string>& texts) {
    QDialog* dialog = alert();
    if (!dialog) return;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (auto* field = dialog->findChild<QLineEdit*>(QString("alertField%1").arg(i))) {
            QTest::keyClicks(field, QString::fromStdString(texts[i]));
        }
    }
}

// Clicks the alert's button whose text equals the title exactly, so the titles passed must match
// the language on screen. Without a match it does nothing.
void press(const std::string& title) {
    QDialog* dialog = alert();
    if (!dialog) return;
    for (auto* button : dialog->findChildren<QPushButton*>()) {
        if (button->text().toStdString() == title) {
            QTest::mouseClick(button, Qt::LeftButton);
            // Lets Qt handle what the click set off before the next step looks for an alert.
            pumpFor(std::chrono::milliseconds(20));
            return;
        }
    }
}

QWidget* settingsScreen() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "vistreloSettings" && widget->isVisible()) return widget;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    gDirectory = argv[1];
    // Checked before the harness makes the QApplication, which would otherwise run offscreen and
    // leave `import` no screen to read.
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "needs an X display (run under Xvfb)\n");
        return 2;
    }
    QtScreenHarness h;
    const auto& v = h.views();
    // Puts the window at the corner where shownArea's clipping starts, so no part of it is cut
    // off.
    h.window().move(0, 0);
    // The text the link shows once it is advertised, with this machine's camera name.
    std::string text = platform::localized(
        "Camera name: %@.\n\nPlease make sure that your AppleTV is ON and \"Parnovis\" app is "
        "running on it. ");
    // The text must contain the placeholder: with none, find gives npos and replace throws.
    text.replace(text.find("%@"), 2, "vistrelo-laptop");
    v.labelMessage->setText(text);
    snap("not-connected");

    if (!h.connectReceiver()) {
        std::fprintf(stderr, "the receiver could not connect\n");
        return 1;
    }
    const auto picture = scenePicture(1280, 720);
    h.controller->previewLayer()->presentFrame(picture.view());
    snap("connected");

    h.click(v.buttonRecord);
    h.awaitFrame(LinkMessageType::RecordStart);
    // 75 seconds is shown as 01:15. The wait's result is not checked, so after its time limit the
    // picture is taken with whatever the label shows.
    h.client.sendRecordDuration(75);
    pumpUntil([&] { return v.labelRecordTime->text() == "01:15"; });
    snap("recording");
    h.click(v.buttonRecord);

    // A drag to the right switches to photo mode and the reverse drag below switches back. Waiting
    // for the link frame makes sure the switch was sent before the next step.
    h.drag(v.gesturesView, {60, 300}, {260, 300});
    h.awaitFrame(LinkMessageType::PhotoMode);
    snap("photo-mode");
    h.drag(v.gesturesView, {260, 300}, {60, 300});
    h.awaitFrame(LinkMessageType::VideoMode);

    // Settings, the create dialog, private mode.
    h.click(v.buttonSettings);
    snap("settings");
    if (QWidget* settings = settingsScreen()) {
        auto* toggle = settings->findChild<QAbstractButton*>("switchPrivateMode");
        QTest::mouseClick(toggle, Qt::LeftButton);
        // Fills both fields alike, so the password becomes "tulip". The dialogs further down
        // depend on it.
        typeInto({"tulip", "tulip"});
        snap("dialog-create");
        press("OK");
        snap("settings-private-mode-on");
        QTest::mouseClick(settings->findChild<QPushButton*>("buttonDone"), Qt::LeftButton);
    }
    snap("private-mode");

    // The ask dialog, the wrong-password alert, the change dialog.
    h.doubleClick(v.rootView);
    // One letter too many, to bring up the wrong-password alert.
    typeInto({"tulips"});
    snap("dialog-ask");
    press("OK");
    snap("alert-wrong-password");
    press("OK");
    h.doubleClick(v.rootView);
    press("Change Password...");
    // Current password first, then the new one twice. The dialog is cancelled after the picture,
    // so "tulip" still works for the last prompt.
    typeInto({"tulip", "rose", "rose"});
    snap("dialog-change");
    press("Cancel");
    // Shown directly through the presenter, without going through a dialog with an empty field.
    // The mismatch alert below is made the same way.
    privatemode::PasswordDialogs::showAlertEmptyPasswordEntered(h.shell().alertPresenter());
    snap("alert-empty-password");
    press("OK");
    privatemode::PasswordDialogs::showAlertConfirmPasswordNotMatchEntered(
        h.shell().alertPresenter());
    snap("alert-mismatch");
    press("OK");
    h.doubleClick(v.rootView);
    typeInto({"tulip"});
    press("OK");

    // Landscape, home button on the right: the window turns the portrait screen a quarter and
    // the buttons turn back upright.
    h.controller->setupUIForOrientation(3);
    h.window().setDisplayOrientation(3);
    snap("landscape");
    h.client.sendRecordDuration(0);
    h.click(v.buttonRecord);
    h.awaitFrame(LinkMessageType::RecordStart);
    h.client.sendRecordDuration(42);
    pumpUntil([&] { return v.labelRecordTime->text() == "00:42"; });
    snap("landscape-recording");
    return gFailures == 0 ? 0 : 1;
}
