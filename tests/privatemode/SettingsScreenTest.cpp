/*
 * Tests the settings screen against a headless panel that stands in for the user interface. The
 * fixture opens a screen on a new panel, the tests toggle, type and press on that panel, and the
 * results are read back from the panel, the installed stores and the recorded calls to the main
 * screen. At most one screen is meant to be open at a time: opening closes the previous one, and
 * teardown closes the last. The table tests run SetUp again for each row, so that no row inherits
 * stored values from the one before.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/headless/HeadlessDialogs.h"
#include "privatemode/PrivateModeFixture.h"
#include "privatemode/SettingsScreen.h"

namespace vistrelo::privatemode {
namespace {

using platform::headless::HeadlessSettingsPanel;

class SettingsScreenTest : public testing::PrivateModeFixture {
  protected:
    // A shown screen keeps itself alive until Done.
    void TearDown() override {
        // Closing comes first because Done stores an edit in progress, and that write must go to
        // this test's stores rather than to the replacements the base class installs.
        close();
        PrivateModeFixture::TearDown();
    }
    void close() {
        // The panel is null until the first open, and a test may already have pressed Done itself.
        // Both cases are skipped here, so close can be called at any time.
        if (panel && panel->isPresented()) panel->pressDone();
    }
    void open() {
        // The earlier screen holds on to itself while shown, so replacing the pointers alone would
        // leave it alive with a callback into this fixture.
        close();
        panel = std::make_shared<HeadlessSettingsPanel>();
        // The callback captures this, so the screen must be closed before the fixture goes away.
        // TearDown sees to that.
        screen = SettingsScreen::open(panel, [this](bool on) { mainScreenCalls.push_back(on); });
    }
    // The showing alert's title, or "" when none shows.
    std::string showingTitle() {
        // Needs an open panel: the pointer is used without a check.
        const auto* alert = panel->alerts().currentAlert();
        return alert ? alert->title : std::string();
    }
    // Fills the alert's fields from the first one on and presses the button with exactly this
    // title. Fields beyond the given texts stay as they are. A failed assertion returns from this
    // helper only, so the calling test carries on and may report further failures.
    void answer(const std::vector<std::string>& texts, const std::string& button) {
        for (size_t i = 0; i < texts.size(); ++i) {
            ASSERT_TRUE(panel->alerts().setFieldText(i, texts[i]));
        }
        ASSERT_TRUE(panel->alerts().press(button)) << button;
    }
    // Works only while no application password is stored: the two texts fit the create dialog,
    // which has a field to type the password and one to retype it.
    void turnPrivateModeOnWith(const std::string& password) {
        panel->headlessSwitch().toggleByUser();
        answer({password, password}, "OK");
    }

    std::shared_ptr<HeadlessSettingsPanel> panel;
    std::shared_ptr<SettingsScreen> screen;
    std::vector<bool> mainScreenCalls;  // gotoPrivateMode of the main screen
};

// Shows which stored value decides the switch. A stored flag wins: with false the switch is off
// although "pw" exists, and with true it is on without any password. With no flag, the presence of
// an application password decides, so "pw" alone gives on and a fresh store gives off.
TEST_F(SettingsScreenTest, LoadsTheControlsFromTheStores) {
    struct Case {
        const char* name;
        std::optional<bool> flag;
        std::optional<std::string> appPassword;
        std::optional<std::string> passcode;
        bool switchOn;
        std::string field;
    };
    const std::vector<Case> cases = {
        {"fresh", std::nullopt, std::nullopt, std::nullopt, false, ""},
        {"password, no flag", std::nullopt, "pw", "1234", true, "1234"},
        {"flag off", false, "pw", "", false, ""},
        {"flag on", true, std::nullopt, "9", true, "9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New empty stores for this row. Otherwise the "pw" of an earlier row would still be there
        // for "flag on", which is meant to run without a password.
        SetUp();
        if (c.flag) SettingsViewController::setPrivateModeFlag(*c.flag);
        if (c.appPassword) storeAppPassword(*c.appPassword);
        if (c.passcode) {
            SettingsViewController::saveUserName(std::string(kAccountName), *c.passcode,
                                                 std::string(kTvPasscodeService));
        }
        open();
        EXPECT_TRUE(panel->isPresented());
        EXPECT_EQ(panel->switchPrivateMode().isOn(), c.switchOn);
        EXPECT_EQ(panel->isPrivateModeInfoHidden(), !c.switchOn);
        EXPECT_EQ(panel->textPasscode().text(), c.field);
        EXPECT_TRUE(panel->textPasscode().isSecureTextEntry());
        EXPECT_EQ(panel->preferredWidth(), 320);
        EXPECT_EQ(panel->preferredHeight(), 300);
        // Loading the switch from the stores must not count as a user toggle: it neither calls the
        // main screen nor opens a dialog.
        EXPECT_TRUE(mainScreenCalls.empty());
        EXPECT_EQ(showingTitle(), "");
    }
}

TEST_F(SettingsScreenTest, FirstUseSwitchOnCreatesThePasswordAndEntersPrivateMode) {
    open();
    panel->headlessSwitch().toggleByUser();
    EXPECT_EQ(showingTitle(), "Create application password.");
    answer({"pw", "pw"}, "OK");
    EXPECT_EQ(appPassword(), "pw");
    // Compares the whole record, so a second call or a call with false would fail as well.
    EXPECT_EQ(mainScreenCalls, std::vector<bool>{true});
    EXPECT_FALSE(panel->isPrivateModeInfoHidden());
    EXPECT_EQ(privateModeFlag(), true);
    EXPECT_TRUE(panel->switchPrivateMode().isOn());
}

// Every rejected or cancelled dialog turns the switch back, without animation, and leaves
// private mode and the flag as they were.
TEST_F(SettingsScreenTest, SwitchTable) {
    // One toggle of the switch and its outcome. An empty flagAfter means that the key was never
    // written, which differs from a stored false. mainCalls lists the complete sequence of calls
    // expected, not just the last.
    struct Case {
        const char* name;
        bool startOn;                         // private mode before the toggle
        std::optional<std::string> password;  // stored application password
        const char* dialog;                   // expected title, "" for none
        std::vector<std::string> texts;
        const char* button;
        bool switchAfter;
        std::vector<bool> mainCalls;
        std::optional<bool> flagAfter;
        const char* followingAlert;  // title of what shows after, "" for none
    };
    // Take "on, stored, wrong": the flag is set to false, the toggle opens the ask dialog, and
    // "PW" does not equal "pw". The switch returns to off, the main screen is not called, the flag
    // stays false and "Invalid Password" shows. In "off, none stored" there is nothing to ask for,
    // so the switch goes off with no dialog.
    const std::vector<Case> cases = {
        {"on, none stored, cancel",
         false,
         std::nullopt,
         "Create application password.",
         {},
         "Cancel",
         false,
         {},
         std::nullopt,
         ""},
        {"on, none stored, mismatch",
         false,
         std::nullopt,
         "Create application password.",
         {"a", "b"},
         "OK",
         false,
         {},
         std::nullopt,
         "Invalid Password"},
        {"on, stored, right",
         false,
         "pw",
         "Enter application password.",
         {"pw"},
         "OK",
         true,
         {true},
         true,
         ""},
        {"on, stored, wrong",
         false,
         "pw",
         "Enter application password.",
         {"PW"},
         "OK",
         false,
         {},
         false,
         "Invalid Password"},
        {"off, stored, right",
         true,
         "pw",
         "Enter application password.",
         {"pw"},
         "OK",
         false,
         {false},
         false,
         ""},
        {"off, stored, cancel",
         true,
         "pw",
         "Enter application password.",
         {},
         "Cancel",
         true,
         {},
         true,
         ""},
        {"off, stored, change password",
         true,
         "pw",
         "Enter application password.",
         {},
         "Change Password...",
         true,
         {},
         true,
         "Change application password."},
        {"off, none stored", true, std::nullopt, "", {}, "", false, {}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        mainScreenCalls.clear();
        if (c.password) storeAppPassword(*c.password);
        // The flag decides the starting state: "off" cases start with it set to true.
        if (c.startOn) SettingsViewController::setPrivateModeFlag(true);
        // A password without a flag would load the switch as on, so rows that start off with a
        // password need an explicit false. Rows without a password leave the flag unset, which
        // lets them check that it stays unset.
        if (!c.startOn && c.password) SettingsViewController::setPrivateModeFlag(false);
        // Read before the screen opens, so a change made by opening would be noticed too.
        const std::optional<bool> flagBefore = privateModeFlag();
        open();
        ASSERT_EQ(panel->switchPrivateMode().isOn(), c.startOn);
        panel->headlessSwitch().toggleByUser();
        EXPECT_EQ(showingTitle(), c.dialog);
        // Tests the first character, which is the terminator for "", so rows that expect no dialog
        // skip the answer.
        if (*c.dialog) answer(c.texts, c.button);
        EXPECT_EQ(panel->switchPrivateMode().isOn(), c.switchAfter);
        // The user's toggle moved the switch away, so ending where it started means the screen set
        // it back. That is the set whose animation is checked.
        if (c.switchAfter == c.startOn && *c.dialog) {
            EXPECT_EQ(panel->headlessSwitch().lastSetAnimated(), false);
        }
        EXPECT_EQ(mainScreenCalls, c.mainCalls);
        EXPECT_EQ(privateModeFlag(), c.flagAfter);
        if (c.mainCalls.empty()) {
            EXPECT_EQ(privateModeFlag(), flagBefore);
        }
        EXPECT_EQ(showingTitle(), c.followingAlert);
        // The info text follows the last call made to the main screen: after true it shows, after
        // false it is hidden.
        if (!c.mainCalls.empty()) {
            EXPECT_EQ(panel->isPrivateModeInfoHidden(), !c.mainCalls.back());
        }
        // No row changes the stored password. "Change Password..." merely opens the next dialog,
        // which is left unanswered.
        EXPECT_EQ(appPassword(), c.password);
    }
}

TEST_F(SettingsScreenTest, SwitchOffWithTheRightPasswordShowsTheContentAgain) {
    open();
    turnPrivateModeOnWith("pw");
    panel->headlessSwitch().toggleByUser();
    answer({"pw"}, "OK");
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(mainScreenCalls, (std::vector<bool>{true, false}));
    EXPECT_TRUE(panel->isPrivateModeInfoHidden());
    EXPECT_EQ(privateModeFlag(), false);
    EXPECT_FALSE(SettingsViewController::isPrivateMode());
}

TEST_F(SettingsScreenTest, PasscodeFieldStoresAtEveryEndOfEditing) {
    SettingsViewController::saveUserName(std::string(kAccountName), std::string("1234"),
                                         std::string(kTvPasscodeService));
    open();
    auto& field = panel->headlessPasscode();
    // Taken after the setup above has already written the passcode, so the later checks count just
    // the writes caused by editing.
    const int writesBefore = passcodeWrites();

    // Ending without a change stores the same text again.
    field.beginEditing();
    field.endEditing();
    EXPECT_EQ(passcodeWrites(), writesBefore + 1);
    EXPECT_EQ(tvPasscode(), "1234");

    // Return gives up the keyboard, which ends editing and stores.
    field.beginEditing();
    field.type("5678");
    field.pressReturn();
    EXPECT_FALSE(field.isEditing());
    EXPECT_EQ(tvPasscode(), "5678");

    // Emptied: the empty text is stored (not removed), which turns the passcode off.
    field.beginEditing();
    field.type("");
    field.endEditing();
    EXPECT_EQ(tvPasscode(), std::optional<std::string>(""));
    // Three ends of editing make three writes, so Return stored once and not a second time when
    // the field gave up the keyboard.
    EXPECT_EQ(passcodeWrites(), writesBefore + 3);
    EXPECT_EQ(appPassword(), std::nullopt);  // no application password needed for it
}

TEST_F(SettingsScreenTest, DoneClosesAnimatedStoresAnEditAndLetsTheScreenGo) {
    open();
    std::weak_ptr<SettingsScreen> weak = screen;
    // Drops the fixture's own reference. From here the screen lives only through what it holds
    // itself, and the last check can tell whether Done released that.
    screen.reset();
    ASSERT_FALSE(weak.expired());  // kept alive while shown
    panel->headlessPasscode().beginEditing();
    panel->headlessPasscode().type("42");
    // Pressed with the field still in editing, so "42" reaches the store without a separate end of
    // editing. The fixture still holds the panel, which can therefore be asked about its state
    // after closing.
    panel->pressDone();
    EXPECT_FALSE(panel->isPresented());
    EXPECT_EQ(panel->dismissedAnimated(), true);
    EXPECT_EQ(tvPasscode(), "42");
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vistrelo::privatemode
