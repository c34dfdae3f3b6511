#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/linux/FileStores.h"
#include "privatemode/PasswordStore.h"

namespace vistrelo::platform::linux_backend {
namespace {

namespace fs = std::filesystem;

class FileStoresTest : public ::testing::Test {
  protected:
    void SetUp() override {
        directory = fs::temp_directory_path() /
                    ("vistrelo-stores-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
    }
    void TearDown() override { fs::remove_all(directory); }

    static unsigned mode(const fs::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 0777;
    }

    fs::path directory;
};

TEST_F(FileStoresTest, SecretsRoundTripAreMode0600AndSurviveARestart) {
    const auto path = directory / "data" / "keychain";
    {
        FileSecretStore store(path);
        EXPECT_FALSE(store.password("vistr", "svc"));
        ASSERT_TRUE(store.setPassword("vistr", "first", "svc"));
        ASSERT_TRUE(store.setPassword("vistr", "tab\tnew\nline %41 = ü", "svc"));
        ASSERT_TRUE(store.setPassword("vistr", "", "other"));
    }
    EXPECT_EQ(mode(path), 0600u);
    FileSecretStore reopened(path);  // a new process would read the same file
    EXPECT_EQ(reopened.password("vistr", "svc"), "tab\tnew\nline %41 = ü");
    EXPECT_EQ(reopened.password("vistr", "other"), "");  // empty, not none
    EXPECT_FALSE(reopened.password("someone", "svc"));
}

TEST_F(FileStoresTest, PreferencesHaveThreeStates) {
    const auto path = directory / "config" / "preferences";
    FilePreferences prefs(path);
    EXPECT_FALSE(prefs.boolForKey("PRIVATE_MODE"));
    ASSERT_TRUE(prefs.setBool("PRIVATE_MODE", false));
    EXPECT_EQ(FilePreferences(path).boolForKey("PRIVATE_MODE"), false);
    ASSERT_TRUE(prefs.setBool("PRIVATE_MODE", true));
    EXPECT_EQ(FilePreferences(path).boolForKey("PRIVATE_MODE"), true);
    EXPECT_EQ(mode(path), 0600u);
}

// A writer killed at any moment leaves the old or the new store, never a torn or empty one.
TEST_F(FileStoresTest, KillDuringWriteNeverTearsTheStore) {
    const auto path = directory / "keychain";
    const std::string oldValue(5000, 'o');
    const std::string newValue(7000, 'n');
    ASSERT_TRUE(FileSecretStore(path).setPassword("vistr", oldValue, "svc"));
    std::mt19937 random(42);
    const int rounds =
        std::getenv("VISTRELO_KILL_ROUNDS") ? std::atoi(std::getenv("VISTRELO_KILL_ROUNDS")) : 40;
    for (int round = 0; round < rounds; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FileSecretStore store(path);
            for (int i = 0;; ++i) store.setPassword("vistr", i % 2 ? oldValue : newValue, "svc");
        }
        ::usleep(200 + random() % 3000);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const auto value = FileSecretStore(path).password("vistr", "svc");
        ASSERT_TRUE(value) << "round " << round;
        ASSERT_TRUE(*value == oldValue || *value == newValue) << "torn at round " << round;
    }
    // Leftover temporary files are never read as the store.
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path() != path) {
            EXPECT_NE(entry.path().filename().string().find(".tmp"), std::string::npos);
        }
    }
}

TEST(PasswordStore, ComposedServicesAndPrivateModeRules) {
    using privatemode::SettingsViewController;
    auto secrets = std::make_shared<FileSecretStore>(
        (fs::temp_directory_path() / ("vistrelo-ps-" + std::to_string(::getpid()))).string());
    auto prefs = std::make_shared<FilePreferences>(
        (fs::temp_directory_path() / ("vistrelo-pp-" + std::to_string(::getpid()))).string());
    SettingsViewController::installStores(secrets, prefs);
    EXPECT_FALSE(SettingsViewController::isPrivateMode());  // fresh: no flag, no password

    SettingsViewController::saveUserName(std::string("vistr"), std::string("app"),
                                         std::string("vistrservice"));
    SettingsViewController::saveUserName(std::string("vistr"), std::string("tv"),
                                         std::string("vistrpasscodeservice"));
    SettingsViewController::saveUserName(std::string("vistr"), std::nullopt,
                                         std::string("vistrservice"));
    EXPECT_EQ(SettingsViewController::getPasswordForUsername("vistr", "vistrservice"), "app");
    EXPECT_EQ(SettingsViewController::getPasswordForUsername("vistr", "vistrpasscodeservice"),
              "tv");
    EXPECT_EQ(secrets->password("vistr", "org.vistrelo.camera_vistrservice"), "app");
    EXPECT_TRUE(SettingsViewController::isPrivateMode());  // no flag, a password
    SettingsViewController::setPrivateModeFlag(false);
    EXPECT_FALSE(SettingsViewController::isPrivateMode());
    fs::remove(secrets->path());
    SettingsViewController::setPrivateModeFlag(true);
    EXPECT_TRUE(SettingsViewController::isPrivateMode());  // the flag alone decides
    fs::remove(fs::temp_directory_path() / ("vistrelo-pp-" + std::to_string(::getpid())));
}

}  // namespace
}  // namespace vistrelo::platform::linux_backend
