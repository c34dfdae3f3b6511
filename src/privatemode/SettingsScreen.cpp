/*
 * Connects the settings panel's controls to the stored secrets and to the main screen's private
 * mode. A moved switch is treated as a wish: a password dialog follows, and its completion applies
 * and records the mode while its cancel handler moves the switch back. The passcode field takes no
 * such path and is saved whenever its editing ends. Callbacks given to the panel and the dialogs
 * hold the screen weakly, and self_ is the reference that keeps it alive between open and onDone.
 */
#include "privatemode/SettingsScreen.h"

#include <cassert>
#include <optional>
#include <string>
#include <utility>

#include "privatemode/PasswordDialogs.h"
#include "privatemode/PasswordStore.h"

namespace vistrelo::privatemode {

// The wiring is done here because no weak_ptr to the screen exists until make_shared has returned.
// The panel keeps these handlers and the screen owns the panel, so a strong capture would form a
// cycle. The controls are filled before the panel is presented.
std::shared_ptr<SettingsScreen> SettingsScreen::open(std::shared_ptr<platform::SettingsPanel> panel,
                                                     GotoPrivateMode mainScreenGotoPrivateMode) {
    auto screen =
        std::make_shared<SettingsScreen>(std::move(panel), std::move(mainScreenGotoPrivateMode));
    std::weak_ptr<SettingsScreen> weak = screen;
    screen->panel_->switchPrivateMode().setValueChangedHandler([weak](platform::Switch& sender) {
        if (auto self = weak.lock()) self->onSwitchPrivateMode(sender);
    });
    screen->panel_->setDoneHandler([weak] {
        if (auto self = weak.lock()) self->onDone();
    });
    screen->panel_->textPasscode().setDelegate(screen.get());
    screen->viewDidLoad();
    screen->self_ = screen;
    screen->panel_->present();
    return screen;
}

SettingsScreen::SettingsScreen(std::shared_ptr<platform::SettingsPanel> panel,
                               GotoPrivateMode mainScreenGotoPrivateMode)
    : panel_(std::move(panel)), mainScreenGotoPrivateMode_(std::move(mainScreenGotoPrivateMode)) {
    assert(panel_);
}

// The panel is shared and may outlive the screen, while the field was given a plain pointer to it;
// clearing that pointer keeps the field from calling a destroyed delegate.
SettingsScreen::~SettingsScreen() {
    panel_->textPasscode().setDelegate(nullptr);
}

void SettingsScreen::viewDidLoad() {
    const bool on = SettingsViewController::isPrivateMode();
    panel_->switchPrivateMode().setOn(on, false);
    panel_->setPrivateModeInfoHidden(!on);
    auto& field = panel_->textPasscode();
    field.setSecureTextEntry(true);
    field.setText(SettingsViewController::getPasswordForUsername(kAccountName, kTvPasscodeService)
                      .value_or(std::string()));
    panel_->setPreferredContentSize(kPreferredWidth, kPreferredHeight);
}

// `keepAlive` covers a direct call too: resetting self_ might otherwise destroy the object while
// its own method is running.
void SettingsScreen::onDone() {
    // Closing ends the passcode field's editing, which stores it; then the screen lets go.
    auto keepAlive = shared_from_this();
    // Must precede the reset of self_, because the passcode is saved by this object as the field's
    // delegate.
    panel_->dismiss(true);
    self_.reset();
}

// The switch has already moved when this runs. On with a password asks for it, on without one
// creates it, and off with one asks for it.
void SettingsScreen::onSwitchPrivateMode(platform::Switch& sender) {
    const bool wanted = sender.isOn();
    const bool stored =
        SettingsViewController::getPasswordForUsername(kAccountName, kAppPasswordService)
            .has_value();
    std::weak_ptr<SettingsScreen> weak = weak_from_this();
    // Turns a member function into a dialog completion that does nothing once the screen is gone.
    auto onSelf = [weak](void (SettingsScreen::*step)()) {
        return [weak, step] {
            if (auto self = weak.lock()) (self.get()->*step)();
        };
    };
    if (wanted) {
        // Also runs when the user picks "Change Password...", so the switch returns to off before
        // that dialog opens.
        auto back = [weak] {
            if (auto self = weak.lock()) self->setSwitchBack(false);
        };
        if (stored) {
            PasswordDialogs::requestApplicationPasswordWithCompletion(
                onSelf(&SettingsScreen::enterPrivateMode), back, panel_);
        } else {
            PasswordDialogs::createApplicationPasswordWithCompletion(
                onSelf(&SettingsScreen::enterPrivateMode), back, panel_);
        }
    } else if (stored) {
        PasswordDialogs::requestApplicationPasswordWithCompletion(
            onSelf(&SettingsScreen::leavePrivateMode),
            [weak] {
                if (auto self = weak.lock()) self->setSwitchBack(true);
            },
            panel_);
    }
    // Off with no password stored: only the switch moved; private mode and the flag stay.
}

// The flag is written on this path and not in gotoPrivateMode, so applying the mode alone does not
// record it. Once written, it overrides the password-based default in isPrivateMode.
void SettingsScreen::enterPrivateMode() {
    gotoPrivateMode(true);
    SettingsViewController::setPrivateModeFlag(true);
}

void SettingsScreen::leavePrivateMode() {
    gotoPrivateMode(false);
    SettingsViewController::setPrivateModeFlag(false);
}

void SettingsScreen::setSwitchBack(bool on) {
    panel_->switchPrivateMode().setOn(on, false);
}

void SettingsScreen::gotoPrivateMode(bool on) {
    if (mainScreenGotoPrivateMode_) mainScreenGotoPrivateMode_(on);
    panel_->setPrivateModeInfoHidden(!on);
}

// Giving up focus ends the editing, and that in turn saves the passcode through
// textFieldDidEndEditing.
bool SettingsScreen::textFieldShouldReturn(platform::TextField& field) {
    field.resignFirstResponder();
    return true;
}

// Nothing is validated here, so a blank field may be left as well.
bool SettingsScreen::textFieldShouldEndEditing(platform::TextField&) {
    return true;
}

void SettingsScreen::textFieldDidEndEditing(platform::TextField& field) {
    // Stored at every end of editing, changed or not; the empty text turns the passcode off.
    SettingsViewController::saveUserName(std::string(kAccountName), field.text(),
                                         std::string(kTvPasscodeService));
}

}  // namespace vistrelo::privatemode
