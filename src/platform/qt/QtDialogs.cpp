/*
 * Builds modal alerts and the settings screen out of Qt widgets, behind the platform's dialog
 * interfaces. Alerts pass through a queue: one dialog is open at a time, and its closing brings up
 * the next. Nothing blocks while a dialog is open, so choices come back through handlers. The
 * settings panel wraps its switch and passcode field in small adapters that turn Qt signals and
 * focus events into handler and delegate calls, and it has its own alert queue so that alerts open
 * over the panel. Widgets belong to their dialogs, and guarded pointers let the wrappers outlive
 * them.
 */
#include "platform/qt/QtDialogs.h"

#include <QAbstractButton>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/Localize.h"

namespace vistrelo::platform::qt {
namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The dialog's content inside a framed panel, so it stands out over the camera screen with or
// without a window manager's decorations.
QVBoxLayout* framedLayout(QDialog* dialog) {
    // Constructing a layout with the dialog installs it there, so this may be called only once per
    // dialog. Callers add their rows to the returned inner layout, which belongs to the frame.
    auto* outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(dialog);
    frame->setObjectName("vistreloFrame");
    // The selector names the frame's object, so the border and background are not inherited by the
    // labels and fields inside it.
    frame->setStyleSheet(
        "#vistreloFrame { border: 1px solid #8c8c8c; border-radius: 10px; background: #f4f4f4; }");
    outer->addWidget(frame);
    return new QVBoxLayout(frame);
}

// Shows queued alerts one after another. It must be owned by a shared_ptr, because the dialogs'
// callbacks reach it through weak_from_this(). They hold it weakly, so an open dialog does not
// keep the presenter alive.
class QtAlertPresenter final : public AlertPresenter,
                               public std::enable_shared_from_this<QtAlertPresenter> {
  public:
    explicit QtAlertPresenter(QWidget* parent) : parent_(parent) {}
    ~QtAlertPresenter() override {
        // Deferred deletion, since the presenter may be released from inside one of this dialog's
        // own signals.
        if (showing_) showing_->deleteLater();
    }

    // Opens the alert at once when none is showing, otherwise leaves it queued until the ones
    // before it are closed.
    void presentAlert(Alert alert) override {
        waiting_.push_back(std::move(alert));
        showNext();
    }

  private:
    void showNext() {
        // The guarded pointer also turns null when the parent window destroys the dialog, so a
        // lost dialog does not block later alerts.
        if (showing_ || waiting_.empty()) return;
        Alert alert = std::move(waiting_.front());
        waiting_.pop_front();

        auto* dialog = new QDialog(parent_.data());
        dialog->setObjectName("vistreloAlert");
        dialog->setWindowTitle(qs(alert.title));
        dialog->setMinimumWidth(300);
        auto* layout = framedLayout(dialog);
        auto* title = new QLabel(qs(alert.title), dialog);
        title->setObjectName("alertTitle");
        QFont bold = title->font();
        bold.setBold(true);
        bold.setPointSizeF(bold.pointSizeF() * 1.15);
        title->setFont(bold);
        title->setAlignment(Qt::AlignCenter);
        title->setWordWrap(true);
        layout->addWidget(title);
        // An empty message gets no label, so it leaves no gap between the title and what follows.
        if (!alert.message.empty()) {
            auto* message = new QLabel(qs(alert.message), dialog);
            message->setObjectName("alertMessage");
            message->setAlignment(Qt::AlignCenter);
            message->setWordWrap(true);
            layout->addWidget(message);
        }
        std::vector<QLineEdit*> fields;
        for (size_t i = 0; i < alert.textFields.size(); ++i) {
            auto* field = new QLineEdit(dialog);
            field->setObjectName(QString("alertField%1").arg(i));
            field->setPlaceholderText(qs(alert.textFields[i].placeholder));
            if (alert.textFields[i].secureTextEntry) field->setEchoMode(QLineEdit::Password);
            layout->addWidget(field);
            fields.push_back(field);
        }
        auto* row = new QHBoxLayout();
        layout->addLayout(row);
        // Shared, because the closure below is copied into a connection for each button and one
        // for rejection. The buttons are built from the same list, so index i means the same
        // action everywhere.
        auto actions = std::make_shared<std::vector<AlertAction>>(std::move(alert.actions));
        std::weak_ptr<QtAlertPresenter> weak = weak_from_this();
        QPointer<QDialog> guard(dialog);
        // Closes the dialog, then runs the chosen button's handler.
        auto finish = [weak, guard, fields, actions](size_t index) {
            // A press and a rejection can both arrive for one dialog. The property marks it as
            // answered, so only the first of them runs a handler.
            if (!guard || guard->property("vistreloDone").toBool()) return;
            guard->setProperty("vistreloDone", true);
            std::vector<std::string> texts;
            // Read while the dialog still exists: the field pointers are plain ones, valid only as
            // long as their parent dialog. The texts keep the order of the alert's fields.
            for (QLineEdit* field : fields) texts.push_back(field->text().toStdString());
            guard->hide();
            // Not a direct delete, because this runs inside a signal of the dialog or of one of
            // its buttons.
            guard->deleteLater();
            // The strong reference keeps the presenter alive through the handler, even if the
            // handler drops the last outside one.
            auto self = weak.lock();
            // Cleared before the handler runs, so an alert presented by the handler need not wait
            // for it to return. With B queued behind A, a handler of A that presents C makes the
            // queue B, C and opens B; the showNext() at the end then finds B showing and does
            // nothing.
            if (self) self->showing_ = nullptr;
            // A copy, so the callable survives even if the dialog and the closures that hold the
            // actions are destroyed while it runs.
            const AlertAction::Handler handler = (*actions)[index].handler;
            if (handler) handler(texts);
            if (self) self->showNext();
        };
        bool defaultSet = false;
        std::optional<size_t> cancelIndex;
        for (size_t i = 0; i < actions->size(); ++i) {
            const AlertAction& action = (*actions)[i];
            auto* button = new QPushButton(qs(action.title), dialog);
            button->setObjectName(QString("alertButton%1").arg(i));
            // Push buttons inside a QDialog are auto-default unless told otherwise, and Return
            // would then press whichever has the focus. With this off, only the button chosen
            // below is the default.
            button->setAutoDefault(false);
            if (action.style == AlertActionStyle::Default && !defaultSet) {
                button->setDefault(true);
                defaultSet = true;
            }
            // Only the first cancel-style action is remembered. Without one the index stays empty
            // and rejecting the dialog chooses nothing.
            if (action.style == AlertActionStyle::Cancel && !cancelIndex) cancelIndex = i;
            QObject::connect(button, &QPushButton::clicked, dialog, [finish, i] { finish(i); });
            row->addWidget(button);
        }
        // QDialog has already hidden itself when rejected() arrives, so an alert that must stay
        // has to be shown again.
        QObject::connect(dialog, &QDialog::rejected, dialog, [finish, cancelIndex, guard] {
            if (cancelIndex) {
                finish(*cancelIndex);
            } else if (guard && !guard->property("vistreloDone").toBool()) {
                guard->show();  // an alert without a cancel button closes only by a button
            }
        });
        // Set before open(), which returns immediately, so that an alert presented from now on is
        // queued instead of opening a second dialog.
        showing_ = dialog;
        dialog->open();
        dialog->activateWindow();
        // Typing can start at once in the first field.
        if (!fields.empty()) fields.front()->setFocus();
    }

    QPointer<QWidget> parent_;
    QPointer<QDialog> showing_;
    std::deque<Alert> waiting_;
};

// An on/off switch drawn as a rounded track with a knob.
class SwitchWidget final : public QAbstractButton {
  public:
    explicit SwitchWidget(QWidget* parent) : QAbstractButton(parent) {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    QSize sizeHint() const override { return {52, 32}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Inset by one pixel so the antialiased edge is not cut off. At the hinted size of 52 by
        // 32 the track is 50 by 30 with end radius 15, and the knob is 26 wide; its left edge is
        // at 3 when off and at 51 - 2 - 26 = 23 when on.
        const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
        const double r = track.height() / 2.0;
        p.setPen(Qt::NoPen);
        p.setBrush(isChecked() ? QColor(52, 199, 89) : QColor(200, 200, 204));
        p.drawRoundedRect(track, r, r);
        const double knob = track.height() - 4.0;
        const double x = isChecked() ? track.right() - 2.0 - knob : track.left() + 2.0;
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(x, track.top() + 2.0, knob, knob));
    }
};

// Adapts the drawn switch to the platform's interface. The dialog owns the widget, so a switch
// whose widget is gone reads as off and ignores changes.
class QtSwitch final : public Switch {
  public:
    explicit QtSwitch(SwitchWidget* widget) : widget_(widget) {
        // clicked() comes after the check state has flipped, so the handler reads the new value
        // from isOn().
        QObject::connect(widget, &QAbstractButton::clicked, widget, [this](bool) {
            if (handler_) handler_(*this);
        });
    }
    bool isOn() const override { return widget_ && widget_->isChecked(); }
    void setOn(bool on, bool /*animated*/) override {
        if (widget_) widget_->setChecked(on);  // no clicked(): the handler does not run
    }
    void setValueChangedHandler(std::function<void(Switch&)> handler) override {
        handler_ = std::move(handler);
    }

  private:
    QPointer<SwitchWidget> widget_;
    std::function<void(Switch&)> handler_;
};

// A line edit as a text field: editing begins with the focus and ends when the focus leaves
// (Return gives it up through the delegate), whether the text changed or not.
class QtTextField final : public QObject, public TextField {
  public:
    // The filter sees the edit's events before the edit does, which makes focus tracking and
    // swallowing Return possible without subclassing QLineEdit.
    explicit QtTextField(QLineEdit* edit) : edit_(edit) { edit->installEventFilter(this); }
    ~QtTextField() override {
        if (edit_) edit_->removeEventFilter(this);
    }

    std::string text() const override { return edit_ ? edit_->text().toStdString() : ""; }
    void setText(const std::string& text) override {
        if (edit_) edit_->setText(qs(text));
    }
    void setPlaceholder(const std::string& placeholder) override {
        if (edit_) edit_->setPlaceholderText(qs(placeholder));
    }
    void setSecureTextEntry(bool secure) override {
        if (edit_) edit_->setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
    }
    bool isSecureTextEntry() const override {
        return edit_ && edit_->echoMode() == QLineEdit::Password;
    }
    void resignFirstResponder() override {
        // Clearing the focus sends a FocusOut through the filter, which normally ends the editing
        // already. The next line covers an edit that no longer has the focus while editing is
        // still open.
        if (edit_ && edit_->hasFocus()) edit_->clearFocus();
        if (editing_) endEditing();  // also when the window lost the focus first
    }
    // Not owned. The delegate must be cleared before it is destroyed, as the panel does on
    // dismissal.
    void setDelegate(TextFieldDelegate* delegate) override { delegate_ = delegate; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != edit_) return false;
        switch (event->type()) {
            case QEvent::FocusIn:
                editing_ = true;
                break;
            case QEvent::FocusOut:
                // Switching to another window or opening a popup such as the context menu takes
                // the focus only for a while, so editing stays open and the delegate is not told.
                if (static_cast<QFocusEvent*>(event)->reason() != Qt::ActiveWindowFocusReason &&
                    static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
                    endEditing();
                }
                break;
            case QEvent::KeyPress: {
                const int key = static_cast<QKeyEvent*>(event)->key();
                if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                    if (delegate_) delegate_->textFieldShouldReturn(*this);
                    return true;  // Return does not reach the dialog's default button
                }
                break;
            }
            default:
                break;
        }
        return false;
    }

  private:
    // Ends one editing session at most once. A delegate that refuses leaves the session open, so
    // the next loss of focus asks it again.
    void endEditing() {
        if (!editing_) return;
        if (delegate_ && !delegate_->textFieldShouldEndEditing(*this)) return;
        // Cleared before the delegate hears of it, so giving up the focus again from that call
        // does not report a second end.
        editing_ = false;
        if (delegate_) delegate_->textFieldDidEndEditing(*this);
    }

    QPointer<QLineEdit> edit_;
    TextFieldDelegate* delegate_ = nullptr;
    bool editing_ = false;
};

// The settings screen. The panel deletes its dialog, but the parent window may destroy it earlier,
// so uses of the dialog after construction check for null.
class QtSettingsPanel final : public SettingsPanel {
  public:
    explicit QtSettingsPanel(QWidget* parent) {
        dialog_ = new QDialog(parent);
        dialog_->setObjectName("vistreloSettings");
        dialog_->setWindowTitle(qs(localized("Settings")));
        auto* layout = framedLayout(dialog_);

        auto* title = new QLabel(qs(localized("Settings")), dialog_);
        QFont bold = title->font();
        bold.setBold(true);
        bold.setPointSizeF(bold.pointSizeF() * 1.2);
        title->setFont(bold);
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);

        auto* row = new QHBoxLayout();
        auto* caption = new QLabel(qs(localized("Private mode")), dialog_);
        auto* toggle = new SwitchWidget(dialog_);
        toggle->setObjectName("switchPrivateMode");
        caption->setBuddy(toggle);
        row->addWidget(caption);
        row->addStretch();
        row->addWidget(toggle);
        layout->addLayout(row);

        info_ = new QLabel(qs(localized("Private mode is on: the screen hides its content while "
                                        "the camera goes on streaming. Double-tap the screen "
                                        "and enter the application password to show it again.")),
                           dialog_);
        info_->setObjectName("labelPrivateModeInfo");
        info_->setWordWrap(true);
        QFont small = info_->font();
        small.setPointSizeF(small.pointSizeF() * 0.9);
        info_->setFont(small);
        layout->addWidget(info_);

        auto* passcodeCaption = new QLabel(qs(localized("TV passcode")), dialog_);
        layout->addWidget(passcodeCaption);
        auto* passcode = new QLineEdit(dialog_);
        passcode->setObjectName("textPasscode");
        passcode->setPlaceholderText(qs(localized("No passcode")));
        passcode->setEchoMode(QLineEdit::Password);
        passcodeCaption->setBuddy(passcode);
        layout->addWidget(passcode);
        auto* note = new QLabel(qs(localized("The TV application must send this passcode before "
                                             "it may connect. Leave it empty to connect "
                                             "without one.")),
                                dialog_);
        note->setWordWrap(true);
        note->setFont(small);
        layout->addWidget(note);
        layout->addStretch();

        auto* done = new QPushButton(qs(localized("Done")), dialog_);
        done->setObjectName("buttonDone");
        done->setAutoDefault(false);
        auto* bottom = new QHBoxLayout();
        bottom->addStretch();
        bottom->addWidget(done);
        layout->addLayout(bottom);

        switch_ = std::make_unique<QtSwitch>(toggle);
        field_ = std::make_unique<QtTextField>(passcode);
        // Parented to this dialog rather than the main window, so alerts appear over the settings.
        alerts_ = makeQtAlertPresenter(dialog_);
        QObject::connect(done, &QPushButton::clicked, dialog_, [this] { runDone(); });
        // Escape or closing the window is Done.
        QObject::connect(dialog_, &QDialog::rejected, dialog_, [this] {
            // After dismiss() the panel no longer counts as presented, and a late rejection is
            // ignored.
            if (presented_) runDone();
        });
    }

    ~QtSettingsPanel() override {
        // Comes first, so that focus changes during teardown do not reach the delegate.
        field_->setDelegate(nullptr);
        if (dialog_) dialog_->deleteLater();
    }

    Switch& switchPrivateMode() override { return *switch_; }
    TextField& textPasscode() override { return *field_; }
    void setPrivateModeInfoHidden(bool hidden) override {
        if (info_) info_->setHidden(hidden);
    }
    // Asks for the label's own hidden state, since isVisible() is also false whenever the
    // surrounding dialog is not shown. A destroyed label counts as hidden.
    bool isPrivateModeInfoHidden() const override { return !info_ || info_->isHidden(); }
    void setDoneHandler(std::function<void()> handler) override { done_ = std::move(handler); }
    void setPreferredContentSize(int width, int height) override {
        if (dialog_) dialog_->setFixedSize(width, height);
    }
    void present() override {
        if (!dialog_) return;
        presented_ = true;
        dialog_->open();
        dialog_->activateWindow();
    }
    void dismiss(bool /*animated*/) override {
        // The order matters: an edit in progress is ended while the delegate is still set, so it
        // hears about the last passcode text. Only then are the handlers dropped and the dialog
        // hidden. The dialog itself stays until the panel is destroyed.
        field_->resignFirstResponder();
        presented_ = false;
        done_ = nullptr;
        switch_->setValueChangedHandler(nullptr);
        field_->setDelegate(nullptr);
        if (dialog_) dialog_->hide();
    }
    bool isPresented() const override { return presented_; }
    void presentAlert(Alert alert) override { alerts_->presentAlert(std::move(alert)); }

  private:
    void runDone() {
        if (!done_) return;
        // dismiss() clears done_, which would destroy the callable while it runs; the local copy
        // prevents that. No member is touched after the call, so the handler may also release the
        // panel.
        auto done = done_;  // may dismiss and clear itself
        done();
    }

    QPointer<QDialog> dialog_;
    QPointer<QLabel> info_;
    std::unique_ptr<QtSwitch> switch_;
    std::unique_ptr<QtTextField> field_;
    std::shared_ptr<AlertPresenter> alerts_;
    std::function<void()> done_;
    bool presented_ = false;
};

class QtSettingsPanelFactory final : public SettingsPanelFactory {
  public:
    explicit QtSettingsPanelFactory(QWidget* parent) : parent_(parent) {}
    std::shared_ptr<SettingsPanel> makeSettingsPanel() override {
        // Each call makes a new panel with its own dialog. If the window is already gone, the
        // parent is null and the dialog becomes a top-level window.
        return std::make_shared<QtSettingsPanel>(parent_.data());
    }

  private:
    QPointer<QWidget> parent_;
};

}  // namespace

std::shared_ptr<AlertPresenter> makeQtAlertPresenter(QWidget* parent) {
    // make_shared is required here, since the presenter takes weak references to itself.
    return std::make_shared<QtAlertPresenter>(parent);
}

std::shared_ptr<SettingsPanelFactory> makeQtSettingsPanelFactory(QWidget* parent) {
    return std::make_shared<QtSettingsPanelFactory>(parent);
}

}  // namespace vistrelo::platform::qt
