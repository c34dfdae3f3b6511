// The screen's texts through the string table: German with LANGUAGE=de, English (the key)
// for a language without a catalogue. Binds the build tree's compiled catalogues.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Localize.h"
#include "platform/Log.h"
#include "platform/headless/HeadlessDialogs.h"
#include "privatemode/PasswordDialogs.h"
#include "screen/ScreenTestSupport.h"

namespace vistrelo::packaging {
namespace {

using platform::headless::HeadlessAlertPresenter;
using privatemode::PasswordDialogs;
using screentest::eventually;
using screentest::ScreenHarness;

// A publication that succeeds at once under a fixed name, answered on the callback queue.
class PublishingNetService final : public platform::NetService {
  public:
    PublishingNetService(std::string domain, std::string type, int port,
                         std::shared_ptr<platform::SerialQueue> queue)
        : domain_(std::move(domain)),
          type_(std::move(type)),
          port_(port),
          queue_(std::move(queue)) {}
    // Tells a publication still waiting on the queue that the service is gone; the queued task
    // holds its own reference to the flag, so it can read it after this.
    ~PublishingNetService() override { *alive_ = false; }
    void setDelegate(std::weak_ptr<platform::NetServiceDelegate> d) override { delegate_ = d; }
    void publish() override {
        // Answers later rather than from inside publish(). The delegate is copied at this point,
        // so it must be set beforehand, and it is held weakly so that a pending answer doesn't
        // prolong its life. The flag is tested before the raw this pointer is used.
        queue_->async([this, alive = alive_, delegate = delegate_] {
            auto d = delegate.lock();
            if (*alive && d) d->netServiceDidPublish(*this);
        });
    }
    bool setTXTRecordData(const std::vector<uint8_t>&) override { return true; }
    void stop() override {}
    std::string domain() const override { return domain_; }
    std::string type() const override { return type_; }
    // Fixed whatever name was asked for, because the expected camera message below contains it
    // literally.
    std::string name() const override { return "Testkamera"; }
    int port() const override { return port_; }

  private:
    std::string domain_, type_;
    int port_;
    std::shared_ptr<platform::SerialQueue> queue_;
    std::weak_ptr<platform::NetServiceDelegate> delegate_;
    // Read and written on the callback queue (the service lives and dies there).
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class PublishingFactory final : public platform::NetServiceFactory {
  public:
    std::unique_ptr<platform::NetService> makeService(
        const std::string& domain, const std::string& type, const std::string&, int port,
        std::shared_ptr<platform::SerialQueue> queue) override {
        // The requested name is dropped here; the service reports its own.
        return std::make_unique<PublishingNetService>(domain, type, port, std::move(queue));
    }
};

// The English key and its German translation.
struct Text {
    // Compared character for character, so spaces at the end and line breaks count too.
    const char* english;
    const char* german;
};

// The finished message with the published name already filled in, not the bare key. Both languages
// end in a space.
const Text kCameraName = {
    "Camera name: Testkamera.\n\nPlease make sure that your AppleTV is ON and \"Parnovis\" app "
    "is running on it. ",
    "Kameraname: Testkamera.\n\nBitte stellen Sie sicher, dass Ihr Apple TV eingeschaltet ist "
    "und die App „Parnovis“ darauf läuft. "};
const Text kDenied = {"Authorization Denied", "Zugriff verweigert"};
const Text kDeniedMessage = {
    "This application does not have Camera access permission. Please open Settings "
    "application then turn on \"Privacy > Camera > Vistrelo\".",
    "Diese Anwendung darf nicht auf die Kamera zugreifen. Bitte öffnen Sie die Einstellungen "
    "und schalten Sie „Datenschutz > Kamera > Vistrelo“ ein."};
const Text kCreate = {"Create application password.", "Anwendungspasswort anlegen."};
const Text kAsk = {"Enter application password.", "Anwendungspasswort eingeben."};
const Text kChange = {"Change application password.", "Anwendungspasswort ändern."};
const Text kCancel = {"Cancel", "Abbrechen"};
const Text kOK = {"OK", "OK"};
// Differs from kOK in English alone. The change dialog uses this spelling, so the English cases
// tell the two apart while the German ones can't.
const Text kOk = {"Ok", "OK"};
const Text kChangePassword = {"Change Password...", "Passwort ändern..."};
const Text kInvalid = {"Invalid Password", "Ungültiges Passwort"};
const Text kEmpty = {"Password can't be empty.", "Das Passwort darf nicht leer sein."};
const Text kMismatch = {"Confirm password must be matched with password.",
                        "Die Bestätigung muss mit dem Passwort übereinstimmen."};
const Text kWrong = {"Wrong password entered.", "Falsches Passwort eingegeben."};

struct LanguageCase {
    const char* language;  // LANGUAGE
    bool german;           // the German texts are expected, else the English keys
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter of a
// failed case; it has to stay in the namespace of LanguageCase.
void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << "LANGUAGE=" << c.language;
}

class LocalizationTest : public ::testing::TestWithParam<LanguageCase> {
  protected:
    // LC_ALL and LC_MESSAGES take precedence over LANG, so both are removed or a value from the
    // caller's environment would decide the locale. The catalogues are bound once the variables
    // are in place.
    void SetUp() override {
        // LANGUAGE counts only outside the C locale; C.UTF-8 is always there.
        ::setenv("LANG", "C.UTF-8", 1);
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANGUAGE", GetParam().language, 1);
        platform::initLocalization(VISTRELO_TEST_LOCALEDIR);
    }
    // The environment belongs to the whole process, so the case's language is removed and
    // localization set up again before another test runs.
    void TearDown() override {
        ::unsetenv("LANGUAGE");
        platform::initLocalization(VISTRELO_TEST_LOCALEDIR);
    }
    std::string expected(const Text& text) const {
        return GetParam().german ? text.german : text.english;
    }
    // Keeps the order given, so button order is checked as well. A single braced text, as in
    // expected({kOK}), also selects this overload and yields a vector of one.
    std::vector<std::string> expected(std::initializer_list<Text> texts) const {
        std::vector<std::string> out;
        for (const auto& t : texts) out.push_back(expected(t));
        return out;
    }
};

std::vector<std::string> actionTitles(const platform::headless::PresentedAlert& alert) {
    std::vector<std::string> titles;
    for (const auto& [title, style] : alert.actions) titles.push_back(title);
    return titles;
}

std::vector<std::string> placeholders(const platform::headless::PresentedAlert& alert) {
    std::vector<std::string> out;
    for (const auto& field : alert.textFields) out.push_back(field.placeholder);
    return out;
}

TEST_P(LocalizationTest, PublishedCameraNameShowsInTheScreensMessageAndItsLogLine) {
    std::mutex m;
    std::vector<std::string> lines;
    // The sink can be called from other threads than the test's, so the lines are collected under
    // a mutex.
    platform::setLogSink([&](const std::string& line) {
        std::lock_guard lock(m);
        lines.push_back(line);
    });
    {
        // The inner scope ends the harness before the sink is taken away, so whatever it logs
        // while closing is still collected.
        ScreenHarness harness;
        // Has to be in place before load(), so that the screen gets the fake publication instead
        // of a real one.
        harness.deps.link.netServices = std::make_shared<PublishingFactory>();
        harness.load();
        const auto label = platform::headless::asHeadless(harness.views().labelMessage);
        ASSERT_TRUE(label);
        // The name arrives through the callback queue, so the label is polled until it shows the
        // message.
        EXPECT_TRUE(eventually([&] { return label->text() == expected(kCameraName); }))
            << label->text();
    }
    platform::setLogSink({});
    // The headless label logs its text on one line, line breaks written as "\n".
    std::string logged = "Screen: labelMessage: ";
    for (const char c : expected(kCameraName))
        logged += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::lock_guard lock(m);
    bool found = false;
    // Searches within each line, as a log line may carry more than the label's text.
    for (const auto& line : lines) found = found || line.find(logged) != std::string::npos;
    EXPECT_TRUE(found) << "no log line with: " << logged;
}

TEST_P(LocalizationTest, RefusedCameraShowsTitleAndInstructionWithTheDisplayName) {
    ScreenHarness harness;
    harness.load();
    // The labels are read straight afterwards without polling, which relies on the call having
    // finished when onMain() returns.
    harness.onMain([&] { harness.controller->showNoCameraAccessPermissionError(); });
    const auto title = platform::headless::asHeadless(harness.views().labelMessageTitle);
    const auto message = platform::headless::asHeadless(harness.views().labelMessage);
    ASSERT_TRUE(title && message);
    EXPECT_EQ(title->text(), expected(kDenied));
    EXPECT_EQ(message->text(), expected(kDeniedMessage));
}

TEST_P(LocalizationTest, PasswordDialogsAndTheirAlerts) {
    // Empty stores for each language, so no password left by an earlier case can make the later
    // "x" correct.
    privatemode::SettingsViewController::installStores(
        std::make_shared<platform::sim::MemorySecretStore>(),
        std::make_shared<platform::sim::MemoryPreferences>());
    // One presenter serves all the dialogs, so its history numbers their alerts in a single
    // sequence.
    auto screen = std::make_shared<HeadlessAlertPresenter>();

    // Create: two different entries, then an empty one.
    for (const auto& [first, second] : {std::pair{"a", "b"}, std::pair{"", ""}}) {
        PasswordDialogs::createApplicationPasswordWithCompletion([] {}, nullptr, screen);
        // Field 0 is the password and field 1 its confirmation. "a" and "b" fail as a mismatch;
        // two empty entries match each other and so reach the check for emptiness.
        ASSERT_TRUE(screen->setFieldText(0, first));
        ASSERT_TRUE(screen->setFieldText(1, second));
        ASSERT_TRUE(screen->press(expected(kOK)));
        ASSERT_TRUE(screen->press(expected(kOK)));  // the error alert's only button
    }
    // Ask: a wrong password (none is stored).
    PasswordDialogs::requestApplicationPasswordWithCompletion([] {}, nullptr, screen);
    ASSERT_TRUE(screen->setFieldText(0, "x"));
    ASSERT_TRUE(screen->press(expected(kOK)));
    ASSERT_TRUE(screen->press(expected(kOK)));
    // Change: shown, then cancelled.
    PasswordDialogs::requestChangeApplicationPassword(screen);
    ASSERT_TRUE(screen->press(expected(kCancel)));
    // Cancelling must close the dialog without opening an error alert in its place.
    EXPECT_EQ(screen->currentAlert(), nullptr);

    const auto& shown = screen->history();
    // Two rounds of create dialog plus error make 0 to 3, the ask dialog and its error 4 and 5,
    // and the change dialog 6. The count is asserted first because the indexes below depend on it.
    ASSERT_EQ(shown.size(), 7u);
    EXPECT_EQ(shown[0].title, expected(kCreate));
    EXPECT_EQ(actionTitles(shown[0]), expected({kCancel, kOK}));
    // Placeholders are set as they stand, without a look-up.
    EXPECT_EQ(placeholders(shown[0]),
              (std::vector<std::string>{"Type password", "Retype password"}));
    EXPECT_EQ(shown[1].title, expected(kInvalid));
    EXPECT_EQ(shown[1].message, expected(kMismatch));
    EXPECT_EQ(actionTitles(shown[1]), expected({kOK}));
    EXPECT_EQ(shown[3].message, expected(kEmpty));
    EXPECT_EQ(shown[4].title, expected(kAsk));
    EXPECT_EQ(actionTitles(shown[4]), expected({kCancel, kOK, kChangePassword}));
    EXPECT_EQ(shown[5].title, expected(kInvalid));
    EXPECT_EQ(shown[5].message, expected(kWrong));
    EXPECT_EQ(shown[6].title, expected(kChange));
    // The confirming button here reads "Ok" in English, unlike the "OK" of the other dialogs.
    EXPECT_EQ(actionTitles(shown[6]), expected({kCancel, kOk}));
}

// LANGUAGE is a priority list separated by colons. "de_DE" falls back to the "de" catalogue, and
// "eo:de" passes over the missing "eo" to reach it; "eo" alone has nothing to fall back on and
// shows the keys.
INSTANTIATE_TEST_SUITE_P(Languages, LocalizationTest,
                         ::testing::Values(LanguageCase{"de", true}, LanguageCase{"de_DE", true},
                                           LanguageCase{"eo:de", true}, LanguageCase{"eo", false},
                                           LanguageCase{"fr", false}, LanguageCase{"en", false}),
                         [](const auto& info) {
                             // Test names may hold letters, digits and underscores, so "eo:de"
                             // becomes "eo_de". The results must also stay distinct from one
                             // another.
                             std::string name = info.param.language;
                             for (char& c : name)
                                 if (c == ':') c = '_';
                             return name;
                         });

// Without a bound catalogue directory nothing is translated: the key is the text.
TEST(LocalizationFallbackTest, UnknownCatalogueDirectoryGivesTheEnglishText) {
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("LANGUAGE", "de", 1);
    // German is requested here as well, so an English answer can come from the missing directory
    // alone.
    platform::initLocalization("/nonexistent/vistrelo-locale");
    EXPECT_EQ(platform::localized("Cancel"), "Cancel");
    EXPECT_EQ(platform::localized("Not a key in any catalogue"), "Not a key in any catalogue");
    // Binding the real directory later in the same process must take effect despite the failed
    // look-ups before it. It also leaves the working catalogues bound for tests that follow.
    platform::initLocalization(VISTRELO_TEST_LOCALEDIR);
    EXPECT_EQ(platform::localized("Cancel"), "Abbrechen");
    // A key absent from a catalogue that was found comes back unchanged, just as it did without
    // one.
    EXPECT_EQ(platform::localized("Not a key in any catalogue"), "Not a key in any catalogue");
    ::unsetenv("LANGUAGE");
}

}  // namespace
}  // namespace vistrelo::packaging
