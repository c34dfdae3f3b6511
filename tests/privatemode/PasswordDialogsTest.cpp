/*
 * Drives the password dialogs through a headless presenter that records each alert and lets a test
 * fill its fields and press its buttons. A test opens a dialog, answers it, and then checks three
 * things: which handler ran, what password is stored, and which error alert followed. The create,
 * ask and change dialogs each have a table of cases run by one parameterized test. Handlers only
 * count their calls in the fixture, so a handler that runs twice shows up as clearly as one that
 * never runs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/headless/HeadlessDialogs.h"
#include "privatemode/PasswordDialogs.h"
#include "privatemode/PrivateModeFixture.h"

namespace vistrelo::privatemode {
namespace {

using platform::AlertActionStyle;
using platform::headless::HeadlessAlertPresenter;
using platform::headless::PresentedAlert;

constexpr const char* kEmptyMessage = "Password can't be empty.";
constexpr const char* kMismatchMessage = "Confirm password must be matched with password.";
constexpr const char* kWrongMessage = "Wrong password entered.";

// Counters rather than flags, so that a second call of the same handler is noticed.
struct Outcome {
    int completions = 0;
    int cancels = 0;
};

// The base fixture supplies the stored application password, and this class adds a fresh presenter
// and the call counters for each test. The base SetUp has to run as well, so the override calls it
// first.
class PasswordDialogsTest : public testing::PrivateModeFixture {
  protected:
    void SetUp() override {
        PrivateModeFixture::SetUp();
        screen = std::make_shared<HeadlessAlertPresenter>();
    }

    PasswordDialogs::Completion completion() {
        return [this] { ++outcome.completions; };
    }
    PasswordDialogs::Cancel cancel() {
        return [this] { ++outcome.cancels; };
    }

    // Fills the showing alert's fields and presses one of its buttons.
    void answer(const std::vector<std::string>& texts, const std::string& buttonTitle) {
        // A failed ASSERT leaves only this helper and not the calling test, which goes on to its
        // own checks.
        ASSERT_NE(screen->currentAlert(), nullptr);
        // Fields beyond the given texts stay untouched, so an empty list just presses the button.
        for (size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(screen->setFieldText(i, texts[i]));
        ASSERT_TRUE(screen->press(buttonTitle)) << buttonTitle;
    }

    // The error alert showing now, if any (its message), after which it is closed.
    std::optional<std::string> takeErrorAlert() {
        const auto* alert = screen->currentAlert();
        // No alert gives nullopt, which lets the tables state "no error expected" as a value and
        // compare it directly.
        if (!alert) return std::nullopt;
        EXPECT_EQ(alert->title, "Invalid Password");
        EXPECT_TRUE(alert->textFields.empty());
        EXPECT_EQ(alert->actions.size(), 1u);
        // Copied before the button is pressed, because pressing closes the alert that the pointer
        // refers to.
        std::string message = alert->message;
        EXPECT_TRUE(screen->press("OK"));
        return message;
    }

    std::shared_ptr<HeadlessAlertPresenter> screen;
    Outcome outcome;
};

// What each dialog shows: title, masked fields with their placeholders, buttons in order.
TEST_F(PasswordDialogsTest, DialogsShowTheirTitlesFieldsAndButtonsInOrder) {
    struct Expected {
        const char* title;
        std::vector<std::string> placeholders;
        std::vector<std::pair<std::string, AlertActionStyle>> buttons;
    };
    // All six alerts are opened without answering any of them. The presenter's history keeps them
    // in the order of the calls, and the two tables below follow that order.
    PasswordDialogs::createApplicationPasswordWithCompletion(completion(), cancel(), screen);
    PasswordDialogs::requestApplicationPasswordWithCompletion(completion(), cancel(), screen);
    PasswordDialogs::requestChangeApplicationPassword(screen);
    PasswordDialogs::showAlertEmptyPasswordEntered(screen);
    PasswordDialogs::showAlertConfirmPasswordNotMatchEntered(screen);
    PasswordDialogs::showAlertWrongPasswordEntered(screen);
    const auto cancelStyle = AlertActionStyle::Cancel;
    const auto defaultStyle = AlertActionStyle::Default;
    const std::vector<Expected> expected = {
        {"Create application password.",
         {"Type password", "Retype password"},
         {{"Cancel", cancelStyle}, {"OK", defaultStyle}}},
        {"Enter application password.",
         {"Enter application password"},
         {{"Cancel", cancelStyle}, {"OK", defaultStyle}, {"Change Password...", defaultStyle}}},
        {"Change application password.",
         {"Type current password", "Type new password", "Retype new password"},
         {{"Cancel", cancelStyle}, {"Ok", defaultStyle}}},
        {"Invalid Password", {}, {{"OK", cancelStyle}}},
        {"Invalid Password", {}, {{"OK", cancelStyle}}},
        {"Invalid Password", {}, {{"OK", cancelStyle}}},
    };
    // Matched with the expected alerts by index: the three dialogs with fields have no message,
    // the three error alerts share a title and differ only here.
    const std::vector<std::string> messages = {
        "", "", "", kEmptyMessage, kMismatchMessage, kWrongMessage};
    const auto& shown = screen->history();
    // The sizes have to agree before the loop uses one index for all three lists; the field count
    // is checked inside it for the same reason.
    ASSERT_EQ(shown.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        EXPECT_EQ(shown[i].title, expected[i].title);
        EXPECT_EQ(shown[i].message, messages[i]);
        ASSERT_EQ(shown[i].textFields.size(), expected[i].placeholders.size());
        for (size_t f = 0; f < shown[i].textFields.size(); ++f) {
            EXPECT_EQ(shown[i].textFields[f].placeholder, expected[i].placeholders[f]);
            // Each field has to be masked, those for new passwords as well as those for the
            // current one.
            EXPECT_TRUE(shown[i].textFields[f].secureTextEntry);
        }
        // Titles are compared exactly: the change dialog confirms with "Ok" and the others with
        // "OK", and the tests press buttons by these texts.
        EXPECT_EQ(shown[i].actions, expected[i].buttons);
    }
    // Showing a dialog must not run a handler; only an answer may.
    EXPECT_EQ(outcome.completions, 0);
    EXPECT_EQ(outcome.cancels, 0);
}

// One answer to the create dialog: the two entries, the button pressed, and whether the completion
// handler should run. When it should not, the cancel handler is expected instead.
struct CreateCase {
    const char* name;
    std::string first;
    std::string second;
    const char* button;
    bool completes;
    std::optional<std::string> alert;  // message of the error alert that follows
};
// GoogleTest finds this overload by the argument's type and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.name;
}

class CreateDialogTest : public PasswordDialogsTest,
                         public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateDialogTest, ChecksEmptinessThenMatch) {
    const CreateCase& c = GetParam();
    PasswordDialogs::createApplicationPasswordWithCompletion(
        [&] {
            // The password is stored before the completion handler runs.
            EXPECT_EQ(appPassword(), c.first);
            ++outcome.completions;
        },
        cancel(), screen);
    // The handlers run during the press, so the counters are final as soon as this returns.
    answer({c.first, c.second}, c.button);
    EXPECT_EQ(outcome.completions, c.completes ? 1 : 0);
    // A rejected entry ends in the cancel handler just as the Cancel button does; the error alert
    // is what tells the two apart.
    EXPECT_EQ(outcome.cancels, c.completes ? 0 : 1);
    // Nothing may be stored unless the dialog completes, neither after a rejected entry nor after
    // Cancel with two equal entries.
    EXPECT_EQ(appPassword(), c.completes ? std::optional<std::string>(c.first) : std::nullopt);
    EXPECT_EQ(takeErrorAlert(), c.alert);
    // With the error alert closed nothing is left on screen, so the dialog does not open again by
    // itself.
    EXPECT_EQ(screen->currentAlert(), nullptr);
}

// OnlySecondFilled breaks both rules, since "" is empty and also differs from "s3cret"; the
// expected message shows that emptiness is checked first. TrailingSpace shows that entries are
// compared without trimming. The names become parts of test names, so they may hold only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateDialogTest,
    ::testing::Values(CreateCase{"EqualEntries", "s3cret", "s3cret", "OK", true, std::nullopt},
                      CreateCase{"BothEmpty", "", "", "OK", false, kEmptyMessage},
                      CreateCase{"OnlySecondFilled", "", "s3cret", "OK", false, kEmptyMessage},
                      CreateCase{"TrailingSpace", "s3cret", "s3cret ", "OK", false,
                                 kMismatchMessage},
                      CreateCase{"Cancelled", "s3cret", "s3cret", "Cancel", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// One answer to the ask dialog. A case without a stored value starts with no application password
// at all, which is not the same as an empty one.
struct AskCase {
    const char* name;
    std::optional<std::string> stored;
    std::string typed;
    const char* button;
    bool completes;
    std::optional<std::string> alert;
};
void PrintTo(const AskCase& c, std::ostream* os) {
    *os << c.name;
}

class AskDialogTest : public PasswordDialogsTest, public ::testing::WithParamInterface<AskCase> {};

TEST_P(AskDialogTest, AcceptsOnlyTheStoredPasswordExactly) {
    const AskCase& c = GetParam();
    // Has to happen before the dialog is answered, as the entry is compared with the stored
    // password.
    if (c.stored) storeAppPassword(*c.stored);
    PasswordDialogs::requestApplicationPasswordWithCompletion(completion(), cancel(), screen);
    answer({c.typed}, c.button);
    EXPECT_EQ(outcome.completions, c.completes ? 1 : 0);
    EXPECT_EQ(outcome.cancels, c.completes ? 0 : 1);
    EXPECT_EQ(takeErrorAlert(), c.alert);
    EXPECT_EQ(screen->currentAlert(), nullptr);
    EXPECT_EQ(appPassword(), c.stored);  // asking never stores
}

// The comparison is exact in case and spaces. NoneStoredEmptyEntry is the edge case: an empty
// entry must not count as equal to a password that does not exist, so it is refused like a wrong
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, AskDialogTest,
    ::testing::Values(AskCase{"Right", "Tulip7", "Tulip7", "OK", true, std::nullopt},
                      AskCase{"WrongCase", "Tulip7", "tulip7", "OK", false, kWrongMessage},
                      AskCase{"TrailingSpace", "Tulip7", "Tulip7 ", "OK", false, kWrongMessage},
                      AskCase{"NoneStoredEmptyEntry", std::nullopt, "", "OK", false, kWrongMessage},
                      AskCase{"NoneStoredAnyEntry", std::nullopt, "Tulip7", "OK", false,
                              kWrongMessage},
                      AskCase{"Cancelled", "Tulip7", "Tulip7", "Cancel", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PasswordDialogsTest, ChangePasswordButtonCancelsFirstThenOpensTheChangeDialog) {
    storeAppPassword("old");
    size_t alertsWhenCancelled = 0;
    // The cancel handler notes how many alerts had been shown when it ran. A 1 means it ran before
    // the change dialog was presented; a 2 would mean after, and a 0 that it never ran.
    PasswordDialogs::requestApplicationPasswordWithCompletion(
        completion(), [&] { alertsWhenCancelled = screen->history().size(); }, screen);
    // The typed text is wrong on purpose. This button does not check it, so the change dialog
    // comes up and not the error alert.
    answer({"whatever"}, "Change Password...");
    EXPECT_EQ(outcome.completions, 0);
    EXPECT_EQ(alertsWhenCancelled, 1u);  // only the ask dialog had been shown
    ASSERT_NE(screen->currentAlert(), nullptr);
    EXPECT_EQ(screen->currentAlert()->title, "Change application password.");
}

// One answer to the change dialog. This dialog takes no handlers, so a case is judged by the
// password stored afterwards and by the error alert.
struct ChangeCase {
    const char* name;
    std::optional<std::string> stored;
    std::vector<std::string> fields;  // current, new, retyped
    const char* button;
    std::optional<std::string> storedAfter;
    std::optional<std::string> alert;
};
void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangeDialogTest : public PasswordDialogsTest,
                         public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeDialogTest, ChecksCurrentThenEmptinessThenMatch) {
    const ChangeCase& c = GetParam();
    if (c.stored) storeAppPassword(*c.stored);
    PasswordDialogs::requestChangeApplicationPassword(screen);
    answer(c.fields, c.button);
    // Compared as optionals, so "still none stored" is told apart from "an empty password was
    // stored".
    EXPECT_EQ(appPassword(), c.storedAfter);
    EXPECT_EQ(takeErrorAlert(), c.alert);
    EXPECT_EQ(screen->currentAlert(), nullptr);
}

// The cases fix the order of the checks. WrongCurrent also has an empty new password and a retyped
// one that differs, yet no alert follows, so the current password is checked before the others.
// NoneStored leaves the current field empty and must not be able to set a first password this way.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeDialogTest,
    ::testing::Values(
        ChangeCase{"Replaced", "old", {"old", "new", "new"}, "Ok", "new", std::nullopt},
        ChangeCase{"EmptyNew", "old", {"old", "", ""}, "Ok", "old", kEmptyMessage},
        ChangeCase{"NewMismatch", "old", {"old", "new", "New"}, "Ok", "old", kMismatchMessage},
        // A wrong current password closes the dialog without a word, even with a bad new one.
        ChangeCase{"WrongCurrent", "old", {"Old", "", "x"}, "Ok", "old", std::nullopt},
        ChangeCase{
            "NoneStored", std::nullopt, {"", "new", "new"}, "Ok", std::nullopt, std::nullopt},
        ChangeCase{"Cancelled", "old", {"old", "new", "new"}, "Cancel", "old", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PasswordDialogsTest, AfterAChangeOnlyTheNewPasswordIsAccepted) {
    storeAppPassword("old");
    PasswordDialogs::requestChangeApplicationPassword(screen);
    answer({"old", "new", "new"}, "Ok");
    for (const auto& [typed, accepted] :
         std::vector<std::pair<std::string, bool>>{{"old", false}, {"new", true}}) {
        // Reset for each round, so the counts belong to this entry alone.
        outcome = {};
        PasswordDialogs::requestApplicationPasswordWithCompletion(completion(), cancel(), screen);
        answer({typed}, "OK");
        EXPECT_EQ(outcome.completions, accepted ? 1 : 0) << typed;
        if (!accepted) {
            // Reading the message also closes the alert, which clears the screen for the dialog of
            // the next round.
            EXPECT_EQ(takeErrorAlert(), kWrongMessage);
        }
    }
}

// Without a cancel handler each path that would call it has to end quietly: a mismatch in the
// create dialog, a wrong password, the Cancel button and the change button. The error alerts and
// the change dialog must still appear.
TEST_F(PasswordDialogsTest, NullCancelHandlerEndsEveryCancelPath) {
    storeAppPassword("pw");
    PasswordDialogs::createApplicationPasswordWithCompletion(completion(), nullptr, screen);
    answer({"a", "b"}, "OK");
    EXPECT_EQ(takeErrorAlert(), kMismatchMessage);
    PasswordDialogs::requestApplicationPasswordWithCompletion(completion(), nullptr, screen);
    answer({"nope"}, "OK");
    EXPECT_EQ(takeErrorAlert(), kWrongMessage);
    PasswordDialogs::requestApplicationPasswordWithCompletion(completion(), nullptr, screen);
    answer({}, "Cancel");
    PasswordDialogs::requestApplicationPasswordWithCompletion(completion(), nullptr, screen);
    answer({}, "Change Password...");
    ASSERT_NE(screen->currentAlert(), nullptr);
    EXPECT_EQ(screen->currentAlert()->title, "Change application password.");
    EXPECT_EQ(outcome.completions, 0);
    // None of the four paths may touch the password stored at the start.
    EXPECT_EQ(appPassword(), "pw");
}

TEST_F(PasswordDialogsTest, AnAlertLeftOpenDoesNotKeepItsScreenAlive) {
    std::weak_ptr<HeadlessAlertPresenter> weak = screen;
    PasswordDialogs::createApplicationPasswordWithCompletion(completion(), cancel(), screen);
    // Drops the test's own reference while the alert is still open. If the button handlers held a
    // shared pointer to the presenter that holds them, the two would keep each other alive and the
    // weak pointer would not expire.
    screen.reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vistrelo::privatemode
