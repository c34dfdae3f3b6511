/*
 * Builds the password alerts and decides in their button handlers whether a typed password is
 * accepted. An entry method returns once its alert is presented; the handlers then compare the
 * typed texts with each other or with the stored password, which is read and written through
 * SettingsViewController, and report by running the caller's completion or cancel handler. The
 * handlers outlive the call that made them, so they capture the callbacks by value and the screen
 * weakly. An error alert needs that screen again, whereas saving and the callbacks work without
 * it. No state is kept here between dialogs.
 */
#include "privatemode/PasswordDialogs.h"

#include <cassert>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Localize.h"
#include "privatemode/PasswordStore.h"

namespace vistrelo::privatemode {
namespace {

using platform::Alert;
using platform::AlertAction;
using platform::AlertActionStyle;
using platform::AlertPresenter;
using platform::AlertTextField;
using platform::localized;

using Texts = std::vector<std::string>;

// The presenter runs the handlers while it is alive; the dialogs hold it weakly so that an
// alert left open never keeps its screen alive.
using WeakPresenter = std::weak_ptr<AlertPresenter>;

AlertTextField maskedField(const char* placeholder) {
    return AlertTextField{placeholder, true};
}

// Takes the untranslated text, since the lookup happens here; a caller that localized first would
// have the result looked up a second time.
AlertAction button(const char* english, AlertActionStyle style, AlertAction::Handler handler) {
    return AlertAction{localized(english), style, std::move(handler)};
}

// The cancel handler may be empty, and calling an empty std::function throws
// std::bad_function_call.
void runIfSet(const PasswordDialogs::Cancel& handler) {
    if (handler) handler();
}

// A field missing from the list counts as a field left blank. The fallback is static because a
// reference is returned; otherwise the result lives no longer than `texts`, so the handlers use it
// before they return.
const std::string& textAt(const Texts& texts, size_t index) {
    static const std::string kEmpty;
    return index < texts.size() ? texts[index] : kEmpty;
}

std::optional<std::string> storedApplicationPassword() {
    return SettingsViewController::getPasswordForUsername(kAccountName, kAppPasswordService);
}

// With assertions compiled out, a null screen shows nothing, and then neither the completion nor
// the cancel handler runs, because they are called from the alert's buttons alone.
void present(const std::shared_ptr<AlertPresenter>& viewController, Alert alert) {
    assert(viewController && "a dialog needs a screen to show on");
    if (viewController) viewController->presentAlert(std::move(alert));
}

}  // namespace

void PasswordDialogs::createApplicationPasswordWithCompletion(
    Completion completion, Cancel oncanceled,
    const std::shared_ptr<AlertPresenter>& viewController) {
    assert(completion && "the completion handler is required");
    WeakPresenter weak = viewController;
    Alert alert;
    alert.title = localized("Create application password.");
    alert.textFields = {maskedField("Type password"), maskedField("Retype password")};
    alert.actions.push_back(button("Cancel", AlertActionStyle::Cancel,
                                   [oncanceled](const Texts&) { runIfSet(oncanceled); }));
    alert.actions.push_back(
        button("OK", AlertActionStyle::Default, [completion, oncanceled, weak](const Texts& texts) {
            const std::string& password = textAt(texts, 0);
            const std::string& confirm = textAt(texts, 1);
            // The emptiness test is needed because two blank fields are equal and would otherwise
            // be saved as a password. With `abc` and `abd` nothing is stored and the mismatch
            // alert follows; with a blank first field the empty-password alert is chosen, whatever
            // the second field holds.
            if (!password.empty() && password == confirm) {
                // The write precedes the completion, so that whatever the caller does next already
                // comes after it.
                SettingsViewController::saveUserName(std::string(kAccountName), password,
                                                     std::string(kAppPasswordService));
                completion();
                return;
            }
            // A screen that is gone costs the alert and nothing else; the cancel handler below
            // still runs.
            if (auto screen = weak.lock()) {
                if (password.empty()) {
                    showAlertEmptyPasswordEntered(screen);
                } else {
                    showAlertConfirmPasswordNotMatchEntered(screen);
                }
            }
            runIfSet(oncanceled);  // at once, not after the alert's "OK"
        }));
    present(viewController, std::move(alert));
}

void PasswordDialogs::requestApplicationPasswordWithCompletion(
    Completion completion, Cancel oncanceled,
    const std::shared_ptr<AlertPresenter>& viewController) {
    assert(completion && "the completion handler is required");
    WeakPresenter weak = viewController;
    Alert alert;
    alert.title = localized("Enter application password.");
    alert.actions.push_back(button("Cancel", AlertActionStyle::Cancel,
                                   [oncanceled](const Texts&) { runIfSet(oncanceled); }));
    alert.actions.push_back(
        button("OK", AlertActionStyle::Default, [completion, oncanceled, weak](const Texts& texts) {
            // Read at the tap, not while the alert is built, so a password changed in the meantime
            // is the one compared.
            const std::optional<std::string> stored = storedApplicationPassword();
            // With nothing stored no text is accepted, not even a blank field: an absent password
            // is not the same as an empty one.
            if (stored && *stored == textAt(texts, 0)) {
                completion();
                return;
            }
            if (auto screen = weak.lock()) showAlertWrongPasswordEntered(screen);
            runIfSet(oncanceled);
        }));
    alert.actions.push_back(
        button("Change Password...", AlertActionStyle::Default, [oncanceled, weak](const Texts&) {
            // Cancelling first lets the caller undo its pending step before the next alert opens.
            // The change dialog takes no callbacks, so a successful change does not resume this
            // request; the user has to begin it again.
            runIfSet(oncanceled);
            if (auto screen = weak.lock()) requestChangeApplicationPassword(screen);
        }));
    alert.textFields = {maskedField("Enter application password")};
    present(viewController, std::move(alert));
}

void PasswordDialogs::requestChangeApplicationPassword(
    const std::shared_ptr<AlertPresenter>& viewController) {
    WeakPresenter weak = viewController;
    Alert alert;
    alert.title = localized("Change application password.");
    alert.textFields = {maskedField("Type current password"), maskedField("Type new password"),
                        maskedField("Retype new password")};
    alert.actions.push_back(button("Cancel", AlertActionStyle::Cancel, nullptr));
    // With `old` stored, the texts `old`, `new`, `new` replace it, while `old`, `new`, `nwe` raise
    // the mismatch alert and leave `old` in place.
    alert.actions.push_back(button("Ok", AlertActionStyle::Default, [weak](const Texts& texts) {
        const std::optional<std::string> stored = storedApplicationPassword();
        if (!stored || *stored != textAt(texts, 0)) return;  // closes without a word
        const std::string& fresh = textAt(texts, 1);
        const std::string& confirm = textAt(texts, 2);
        // Locked once for both alerts. The save below does not depend on it, so a valid change is
        // stored even when the screen has gone.
        auto screen = weak.lock();
        if (fresh.empty()) {
            if (screen) showAlertEmptyPasswordEntered(screen);
        } else if (fresh == confirm) {
            SettingsViewController::saveUserName(std::string(kAccountName), fresh,
                                                 std::string(kAppPasswordService));
        } else {
            if (screen) showAlertConfirmPasswordNotMatchEntered(screen);
        }
    }));
    present(viewController, std::move(alert));
}

void PasswordDialogs::showAlertWithTitle(const std::string& title, const std::string& message,
                                         const std::shared_ptr<AlertPresenter>& viewController) {
    Alert alert;
    alert.title = title;
    alert.message = message;
    alert.actions.push_back(button("OK", AlertActionStyle::Cancel, nullptr));
    present(viewController, std::move(alert));
}

void PasswordDialogs::showAlertEmptyPasswordEntered(
    const std::shared_ptr<AlertPresenter>& viewController) {
    showAlertWithTitle(localized("Invalid Password"), localized("Password can't be empty."),
                       viewController);
}

void PasswordDialogs::showAlertConfirmPasswordNotMatchEntered(
    const std::shared_ptr<AlertPresenter>& viewController) {
    showAlertWithTitle(localized("Invalid Password"),
                       localized("Confirm password must be matched with password."),
                       viewController);
}

void PasswordDialogs::showAlertWrongPasswordEntered(
    const std::shared_ptr<AlertPresenter>& viewController) {
    showAlertWithTitle(localized("Invalid Password"), localized("Wrong password entered."),
                       viewController);
}

}  // namespace vistrelo::privatemode
