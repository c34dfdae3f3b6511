#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Dialogs.h"

namespace vistrelo::privatemode {

// The three modal dialogs that guard the application password (create, ask, change) and the
// three error alerts. Class operations, so any screen can present them: each builds its alert,
// presents it from the given screen and returns at once; the outcome arrives later through
// the handlers.
//
// Threading: main thread only. The presenter runs the button handlers on the main thread, so
// the completion and cancel handlers run there too.
//
// Texts: titles, button words and messages go through the string table; placeholders are set
// as they stand. Every field is masked. Comparisons are exact (no trimming or case folding).
class PasswordDialogs {
  public:
    using Completion = std::function<void()>;  // required
    using Cancel = std::function<void()>;      // may be empty

    // Two fields; "OK" stores a non-empty password typed twice alike, then runs `completion`.
    // An empty first field, then a mismatch, get their alert and the cancel handler.
    static void createApplicationPasswordWithCompletion(
        Completion completion, Cancel oncanceled,
        const std::shared_ptr<platform::AlertPresenter>& viewController);

    // One field; "OK" runs `completion` when it holds the stored password exactly, else the
    // wrong-password alert and the cancel handler. "Change Password..." cancels, then opens
    // the change dialog.
    static void requestApplicationPasswordWithCompletion(
        Completion completion, Cancel oncanceled,
        const std::shared_ptr<platform::AlertPresenter>& viewController);

    // Three fields: the current password, the new one twice. A wrong current password ends
    // the dialog without a word; then emptiness of the new one, then the match are checked.
    static void requestChangeApplicationPassword(
        const std::shared_ptr<platform::AlertPresenter>& viewController);

    // An alert with a single "OK" button (cancel style) that only closes it.
    static void showAlertWithTitle(const std::string& title, const std::string& message,
                                   const std::shared_ptr<platform::AlertPresenter>& viewController);
    static void showAlertEmptyPasswordEntered(
        const std::shared_ptr<platform::AlertPresenter>& viewController);
    static void showAlertConfirmPasswordNotMatchEntered(
        const std::shared_ptr<platform::AlertPresenter>& viewController);
    static void showAlertWrongPasswordEntered(
        const std::shared_ptr<platform::AlertPresenter>& viewController);
};

}  // namespace vistrelo::privatemode
