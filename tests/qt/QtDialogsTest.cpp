/*
 * Runs the password dialogs and the settings screen as real Qt widgets. Windows are looked up
 * among the application's top-level widgets by object name, and their fields and buttons by
 * numbered names. The helper answer types and clicks as a user would, then gives pending work a
 * moment to run, so the checks that follow see the next state. One test compares the layout of the
 * dialogs, a parameterized one follows each answer to its handler and to the stored password, and
 * the last goes through the whole path from the settings button to leaving private mode.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "privatemode/PasswordDialogs.h"
#include "privatemode/PasswordStore.h"
#include "qt/QtTestSupport.h"

namespace vistrelo::qttest {
namespace {

using privatemode::kAccountName;
using privatemode::kAppPasswordService;
using privatemode::kTvPasscodeService;
using privatemode::PasswordDialogs;
using privatemode::SettingsViewController;

QWidget* shownTopLevel(const char* objectName) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Qt also lists hidden top-level widgets, and a closed dialog may exist for a while before
        // it is deleted. Without the visibility check such a dialog could be taken for the showing
        // one.
        if (widget->objectName() == objectName && widget->isVisible()) return widget;
    }
    return nullptr;
}

QDialog* alert() {
    // Gives null when no alert shows, since qobject_cast passes null through. Callers use that as
    // the sign that the dialog has closed.
    return qobject_cast<QDialog*>(shownTopLevel("vistreloAlert"));
}

std::string titleOf(QWidget* dialog) {
    // Accepts null, so titleOf(alert()) gives "" when nothing shows. The tables use "" for exactly
    // that.
    auto* label = dialog ? dialog->findChild<QLabel*>("alertTitle") : nullptr;
    return label ? label->text().toStdString() : "";
}

std::string messageOf(QWidget* dialog) {
    auto* label = dialog ? dialog->findChild<QLabel*>("alertMessage") : nullptr;
    return label ? label->text().toStdString() : "";
}

// Collects alertField0, alertField1 and so on until a number is missing, so the result is in field
// order and a gap in the numbering would end it early. The dialog must not be null.
std::vector<QLineEdit*> fieldsOf(QWidget* dialog) {
    std::vector<QLineEdit*> fields;
    for (int i = 0;; ++i) {
        auto* field = dialog->findChild<QLineEdit*>(QString("alertField%1").arg(i));
        if (!field) return fields;
        fields.push_back(field);
    }
}

// Walks the numbered names like fieldsOf, so comparing the result with a list checks the order of
// the buttons as well as their titles.
std::vector<std::string> buttonsOf(QWidget* dialog) {
    std::vector<std::string> titles;
    for (int i = 0;; ++i) {
        auto* button = dialog->findChild<QPushButton*>(QString("alertButton%1").arg(i));
        if (!button) return titles;
        titles.push_back(button->text().toStdString());
    }
}

// Types into the showing alert's fields and clicks one of its buttons.
void answer(const std::vector<std::string>& texts, const std::string& button) {
    QDialog* dialog = alert();
    ASSERT_NE(dialog, nullptr);
    const auto fields = fieldsOf(dialog);
    // Fewer texts than fields is fine, and the remaining fields stay untouched. More texts would
    // index past the end in the loop below.
    ASSERT_GE(fields.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        // Key clicks add to what a field already holds, so this relies on the fields being empty
        // when the alert opens.
        QTest::keyClicks(fields[i], QString::fromStdString(texts[i]));
    }
    // Ends in one of two ways: at the button whose text matches exactly, or at the first missing
    // number, where the assertion reports the title that was not found and leaves the helper.
    for (int i = 0;; ++i) {
        auto* b = dialog->findChild<QPushButton*>(QString("alertButton%1").arg(i));
        ASSERT_NE(b, nullptr) << "no button " << button;
        if (b->text().toStdString() == button) {
            QTest::mouseClick(b, Qt::LeftButton);
            // The dialog may be gone after the click, so the loop must not look for further
            // buttons in it.
            break;
        }
    }
    // The caller's next checks look for called handlers, closed dialogs or a following alert, so
    // pending work gets time to run first.
    pumpFor(5ms);
}

std::optional<std::string> appPassword() {
    return SettingsViewController::getPasswordForUsername(kAccountName, kAppPasswordService);
}

class QtDialogsTest : public ::testing::Test {
  protected:
    // Runs while the harness still exists. Rejecting one alert can bring up another, so the loop
    // looks again each time until none is visible.
    void TearDown() override {
        // Close whatever a failed case left open.
        while (QDialog* dialog = alert()) dialog->reject();
        pumpFor(5ms);
    }
    QtScreenHarness h;
    // Members rather than locals of a test, because a handler may still run when TearDown rejects
    // a dialog, after the test body has returned.
    int completions = 0;
    int cancels = 0;
};

TEST_F(QtDialogsTest, DialogsShowMaskedFieldsWithPlaceholdersAndButtonsInOrder) {
    // Pairs a way to open a dialog with the texts it must show. The two lists are in display
    // order.
    struct Case {
        std::function<void()> open;
        const char* title;
        std::vector<std::string> placeholders;
        std::vector<std::string> buttons;
    };
    auto screen = h.shell().alertPresenter();
    // The create and ask rows pass a null cancel handler, so pressing Cancel below also checks
    // that the handler can be left out. The change dialog spells its button "Ok", unlike the "OK"
    // of the other two, and since buttons are found by exact text the difference matters to a test
    // that presses it.
    const std::vector<Case> cases = {
        {[&] { PasswordDialogs::createApplicationPasswordWithCompletion([] {}, nullptr, screen); },
         "Create application password.",
         {"Type password", "Retype password"},
         {"Cancel", "OK"}},
        {[&] { PasswordDialogs::requestApplicationPasswordWithCompletion([] {}, nullptr, screen); },
         "Enter application password.",
         {"Enter application password"},
         {"Cancel", "OK", "Change Password..."}},
        {[&] { PasswordDialogs::requestChangeApplicationPassword(screen); },
         "Change application password.",
         {"Type current password", "Type new password", "Retype new password"},
         {"Cancel", "Ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        c.open();
        QDialog* dialog = alert();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isModal());
        EXPECT_EQ(titleOf(dialog), c.title);
        EXPECT_EQ(messageOf(dialog), "");
        const auto fields = fieldsOf(dialog);
        // The sizes must agree before the loop, which uses the same index for both lists.
        ASSERT_EQ(fields.size(), c.placeholders.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(fields[i]->placeholderText().toStdString(), c.placeholders[i]);
            EXPECT_EQ(fields[i]->echoMode(), QLineEdit::Password);
        }
        EXPECT_EQ(buttonsOf(dialog), c.buttons);
        // Each row has to close its dialog, or alert() could return the old one for the next row.
        answer({}, "Cancel");
        EXPECT_EQ(alert(), nullptr);
    }
}

// One dialog, one answer and what must follow. The rows fill the fields by position, so their
// order here matters. The name becomes part of the test's name, which GoogleTest allows to hold
// just letters, digits and underscores and which must be unique in the suite.
struct FlowCase {
    const char* name;
    std::optional<std::string> stored;
    const char* dialog;  // "create", "ask"
    std::vector<std::string> texts;
    const char* button;
    int completions;
    int cancels;
    const char* followingTitle;    // "" for none
    const char* followingMessage;  // "" for none
    std::optional<std::string> storedAfter;
};
// GoogleTest finds this through the parameter's namespace and prints the short name in its
// messages. Without it, a struct with no output operator is printed as raw bytes.
void PrintTo(const FlowCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds the table parameter to the common fixture, so these cases share its harness, counters and
// teardown while the plain tests run without a parameter.
class QtDialogFlowTest : public QtDialogsTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(QtDialogFlowTest, OutcomesReachTheHandlersOnTheMainThread) {
    const FlowCase& c = GetParam();
    if (c.stored) {
        SettingsViewController::saveUserName(std::string(kAccountName), *c.stored,
                                             std::string(kAppPasswordService));
    }
    auto screen = h.shell().alertPresenter();
    auto completion = [&] {
        EXPECT_TRUE(h.shell().mainQueue()->isCurrent());
        EXPECT_EQ(alert(), nullptr);  // the dialog closed before its handling
        ++completions;
    };
    // Has no check that the alert is gone, unlike the completion: each row that expects a cancel
    // also expects another alert to follow.
    auto cancel = [&] {
        EXPECT_TRUE(h.shell().mainQueue()->isCurrent());
        ++cancels;
    };
    // Any value other than "create" opens the ask dialog.
    if (std::string(c.dialog) == "create") {
        PasswordDialogs::createApplicationPasswordWithCompletion(completion, cancel, screen);
    } else {
        PasswordDialogs::requestApplicationPasswordWithCompletion(completion, cancel, screen);
    }
    answer(c.texts, c.button);
    // Each row expects exactly one handler to run once, so a call to both or a repeated call fails
    // here.
    EXPECT_EQ(completions, c.completions);
    EXPECT_EQ(cancels, c.cancels);
    EXPECT_EQ(titleOf(alert()), c.followingTitle);
    EXPECT_EQ(messageOf(alert()), c.followingMessage);
    EXPECT_EQ(appPassword(), c.storedAfter);
}

// CreateTrailingSpace shows that the two entries are compared as typed: "s3cret" and "s3cret "
// differ by a space, so the cancel handler runs and nothing is stored. AskWrongCase does the same
// for case, with "tulip7" against "Tulip7". AskNoneStored requires an unfilled field to be refused
// when there is no password, instead of passing as a match. AskChangePassword counts as a cancel
// for the caller, and the stored password stays while the change dialog is open.
INSTANTIATE_TEST_SUITE_P(
    Cases, QtDialogFlowTest,
    ::testing::Values(FlowCase{"CreateEqual",
                               std::nullopt,
                               "create",
                               {"s3cret", "s3cret"},
                               "OK",
                               1,
                               0,
                               "",
                               "",
                               "s3cret"},
                      FlowCase{"CreateEmpty",
                               std::nullopt,
                               "create",
                               {"", ""},
                               "OK",
                               0,
                               1,
                               "Invalid Password",
                               "Password can't be empty.",
                               std::nullopt},
                      FlowCase{"CreateTrailingSpace",
                               std::nullopt,
                               "create",
                               {"s3cret", "s3cret "},
                               "OK",
                               0,
                               1,
                               "Invalid Password",
                               "Confirm password must be matched with password.",
                               std::nullopt},
                      FlowCase{
                          "AskRight", "Tulip7", "ask", {"Tulip7"}, "OK", 1, 0, "", "", "Tulip7"},
                      FlowCase{"AskWrongCase",
                               "Tulip7",
                               "ask",
                               {"tulip7"},
                               "OK",
                               0,
                               1,
                               "Invalid Password",
                               "Wrong password entered.",
                               "Tulip7"},
                      FlowCase{"AskNoneStored",
                               std::nullopt,
                               "ask",
                               {""},
                               "OK",
                               0,
                               1,
                               "Invalid Password",
                               "Wrong password entered.",
                               std::nullopt},
                      FlowCase{"AskChangePassword",
                               "Tulip7",
                               "ask",
                               {},
                               "Change Password...",
                               0,
                               1,
                               "Change application password.",
                               "",
                               "Tulip7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QtDialogsTest, SettingsScreenEntersPrivateModeAndTheDoubleTapLeavesIt) {
    const auto& v = h.views();
    h.click(v.buttonSettings);
    QWidget* settings = shownTopLevel("vistreloSettings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->size(), QSize(320, 300));
    auto* toggle = settings->findChild<QAbstractButton*>("switchPrivateMode");
    auto* info = settings->findChild<QLabel*>("labelPrivateModeInfo");
    auto* passcode = settings->findChild<QLineEdit*>("textPasscode");
    // The pointers are used without further checks below, so a missing widget has to stop the test
    // here.
    ASSERT_TRUE(toggle && info && passcode);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_TRUE(info->isHidden());
    EXPECT_EQ(passcode->echoMode(), QLineEdit::Password);

    // Switch on, cancel the create dialog: the switch goes back to off.
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(titleOf(alert()), "Create application password.");
    answer({}, "Cancel");
    EXPECT_FALSE(toggle->isChecked());
    // isHidden tells whether the view itself was hidden, whatever the state of its parents, so it
    // can be checked while another window is in front.
    EXPECT_FALSE(v.contentsView->isHidden());

    // Switch on and create the password: private mode.
    QTest::mouseClick(toggle, Qt::LeftButton);
    answer({"pw", "pw"}, "OK");
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_FALSE(info->isHidden());
    EXPECT_TRUE(v.contentsView->isHidden());
    EXPECT_FALSE(h.shownOnScreen(v.viewMessage));
    EXPECT_EQ(SettingsViewController::isPrivateMode(), true);
    EXPECT_EQ(appPassword(), "pw");

    // The passcode field stores at the end of editing (Return), and again when the focus
    // leaves without a change.
    settings->activateWindow();
    // A widget gets the keyboard focus only in the active window, and activation depends on the
    // window system, so both are waited for before typing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(settings));
    passcode->setFocus();
    ASSERT_TRUE(pumpUntil([&] { return passcode->hasFocus(); }));
    QTest::keyClicks(passcode, "2468");
    QTest::keyClick(passcode, Qt::Key_Return);
    // Checked while the screen is still open, so the value must come from Return and not from
    // closing with Done.
    EXPECT_EQ(SettingsViewController::getPasswordForUsername(kAccountName, kTvPasscodeService),
              "2468");

    auto* done = settings->findChild<QPushButton*>("buttonDone");
    ASSERT_NE(done, nullptr);
    QTest::mouseClick(done, Qt::LeftButton);
    // Closing needs time to take effect before the window is looked up again. The widget pointers
    // taken from the settings window are not used after this.
    pumpFor(5ms);
    EXPECT_EQ(shownTopLevel("vistreloSettings"), nullptr);

    // The double tap asks for the password; a wrong one keeps private mode.
    h.doubleClick(v.rootView);
    EXPECT_EQ(titleOf(alert()), "Enter application password.");
    // Differs from "pw" only in case and must be refused.
    answer({"PW"}, "OK");
    EXPECT_EQ(messageOf(alert()), "Wrong password entered.");
    // Dismisses the message about the wrong password. It has to go before the next double tap, so
    // that the alert found afterwards is the new request.
    answer({}, "OK");
    EXPECT_TRUE(v.contentsView->isHidden());
    h.doubleClick(v.rootView);
    answer({"pw"}, "OK");
    EXPECT_FALSE(v.contentsView->isHidden());
    EXPECT_FALSE(SettingsViewController::isPrivateMode());
    // Outside private mode the double tap asks nothing.
    h.doubleClick(v.rootView);
    EXPECT_EQ(alert(), nullptr);
}

}  // namespace
}  // namespace vistrelo::qttest
