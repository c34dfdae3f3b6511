/*
 * Checks the file-backed secret and preference stores, mostly by writing through one object and
 * reading through a fresh one on the same path, so that the state on disk is what counts. The
 * fixture hands each of its tests a private directory and clears it before and after. Some tests
 * also act as the outside world: they kill a writer, damage the file, change its mode or plant
 * leftover temporaries. Tests that count log lines install a sink and take it out again before
 * asserting on the collected lines. The last test works without the fixture and drives
 * SettingsViewController over both stores.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "platform/Log.h"
#include "platform/linux/FileStores.h"
#include "privatemode/PasswordStore.h"

namespace vistrelo::platform::linux_backend {
namespace {

namespace fs = std::filesystem;

// The directory is only named and cleared here, not created. Tests that plant files by hand create
// it themselves, while the others leave that to the store, whose first write has to succeed
// although the parent directories are missing.
class FileStoresTest : public ::testing::Test {
  protected:
    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart.
    // Clearing first matters because a crashed run skips TearDown and a later process may get the
    // same id.
    void SetUp() override {
        directory = fs::temp_directory_path() /
                    ("vistrelo-stores-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
    }
    void TearDown() override { fs::remove_all(directory); }

    // Returns the permission bits alone; the mask drops the file type. The struct starts zeroed,
    // so a failed stat gives 0, which cannot pass for 0600.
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
        // The scope ends this store before the file is opened again, so the values below have to
        // come from disk and not from memory.
        FileSecretStore store(path);
        EXPECT_FALSE(store.password("vistr", "svc"));
        ASSERT_TRUE(store.setPassword("vistr", "first", "svc"));
        // Replaces "first" under the same account and service. The tab and newline would break a
        // file of tab-separated lines if written raw, and %41 would come back as "A" from a reader
        // that undoes percent escapes the writer never made.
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
    // This tests for a missing value, not for false: an optional converts to true as soon as it
    // holds something, even false.
    EXPECT_FALSE(prefs.boolForKey("PRIVATE_MODE"));
    ASSERT_TRUE(prefs.setBool("PRIVATE_MODE", false));
    // An empty optional compares unequal to false, so this passes only if false was really stored.
    // A fresh object on the same path does the reading.
    EXPECT_EQ(FilePreferences(path).boolForKey("PRIVATE_MODE"), false);
    ASSERT_TRUE(prefs.setBool("PRIVATE_MODE", true));
    EXPECT_EQ(FilePreferences(path).boolForKey("PRIVATE_MODE"), true);
    EXPECT_EQ(mode(path), 0600u);
}

// A writer killed at any moment leaves the old or the new store, never a torn or empty one.
TEST_F(FileStoresTest, KillDuringWriteNeverTearsTheStore) {
    const auto path = directory / "keychain";
    // The two values differ in both length and letter, so a cut or mixed value, such as 5000 times
    // 'n', equals neither.
    const std::string oldValue(5000, 'o');
    const std::string newValue(7000, 'n');
    // A complete value has to exist before the first kill, since a child may die before it has
    // written anything and the read must still find one.
    ASSERT_TRUE(FileSecretStore(path).setPassword("vistr", oldValue, "svc"));
    // The fixed seed gives the same series of delays on each run, though not the same points of
    // interruption.
    std::mt19937 random(42);
    const int rounds =
        std::getenv("VISTRELO_KILL_ROUNDS") ? std::atoi(std::getenv("VISTRELO_KILL_ROUNDS")) : 40;
    for (int round = 0; round < rounds; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FileSecretStore store(path);
            // The child never leaves this loop, so it cannot return into the test framework; only
            // SIGKILL ends it. The first write (i = 0) stores newValue, the next oldValue, so the
            // content keeps changing.
            for (int i = 0;; ++i) store.setPassword("vistr", i % 2 ? oldValue : newValue, "svc");
        }
        ::usleep(200 + random() % 3000);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child ran for 200 to 3199 microseconds after the fork and has been reaped, so
        // nothing writes to the file during this read.
        const auto value = FileSecretStore(path).password("vistr", "svc");
        ASSERT_TRUE(value) << "round " << round;
        ASSERT_TRUE(*value == oldValue || *value == newValue) << "torn at round " << round;
    }
    // Leftover temporary files are never read as the store.
    for (const auto& entry : fs::directory_iterator(directory)) {
        // A kill may leave files beside the store, but each of them must carry ".tmp" in its name.
        if (entry.path() != path) {
            EXPECT_NE(entry.path().filename().string().find(".tmp"), std::string::npos);
        }
    }
}

// A keychain that cannot be trusted is never read as "no passcode": every kind of damage or
// unsafe file is Unreadable, logged once with its reason, and left as it is.
TEST_F(FileStoresTest, AnUnusableKeychainIsUnreadableNotEmpty) {
    // A valid file: the header line and one record. The cases below either spoil this text or keep
    // it whole and change something about the file around it.
    const std::string good =
        "# vistrelo keychain: account<TAB>service<TAB>password\nvistr\tsvc\tpw\n";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    const auto write = [](const fs::path& p, const std::string& text) {
        std::FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        // The mode fopen gives depends on the umask. Setting 0600 keeps the permissions from being
        // a second reason for refusal.
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    };
    // Each entry builds one bad file and names the words its log line must contain. The truncated
    // case drops the last three bytes, "pw" and the newline, which leaves a record that looks like
    // one with an empty password; it must count as damaged. The fifo case also shows that the
    // store does not hang, as a plain open for reading would wait for a writer.
    const std::vector<Case> cases = {
        {"empty", [&](const fs::path& p) { write(p, ""); }, "damaged"},
        {"truncated", [&](const fs::path& p) { write(p, good.substr(0, good.size() - 3)); },
         "damaged"},
        {"random", [&](const fs::path& p) { write(p, "\x93\x01garbage\tbytes\n\xff\n"); },
         "damaged"},
        {"no header", [&](const fs::path& p) { write(p, "vistr\tsvc\tpw\n"); }, "damaged"},
        {"symlink",
         [&](const fs::path& p) {
             // The target is valid, so the link itself has to be the reason for the refusal.
             write(p.string() + ".real", good);
             fs::create_symlink(p.string() + ".real", p);
         },
         "symbolic link"},
        {"directory", [&](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
        {"fifo", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"oversized",
         [&](const fs::path& p) {
             // The file starts with valid content and passes the limit by the length of that
             // content plus the final newline.
             write(p, good + std::string(FileSecretStore::kMaxKeychainBytes, '#') + "\n");
         },
         "larger than"},
        {"another user's",
         [&](const fs::path& p) {
             // The content is valid and only the owner differs. Giving a file to another user
             // needs privileges on Linux, so this case depends on the account the tests run under.
             write(p, good);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         "another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases leave files, links, a directory or a fifo under the same name, so each one
        // starts from an empty directory.
        fs::remove_all(directory);
        fs::create_directories(directory);
        const auto path = directory / "keychain";
        c.make(path);
        std::vector<std::string> lines;
        // Installed before the store is constructed, so that a line logged by the constructor
        // would be counted too.
        setLogSink([&](const std::string& line) { lines.push_back(line); });
        FileSecretStore store(path.string());
        EXPECT_TRUE(store.lookup("vistr", "svc").unreadable());
        EXPECT_TRUE(store.lookup("vistr", "svc").unreadable());
        EXPECT_FALSE(store.password("vistr", "svc"));
        // Writing is refused as well; otherwise saving a new password would replace the file whose
        // content could not be read.
        EXPECT_FALSE(store.setPassword("vistr", "new", "svc"));
        // The sink refers to the local vector, so it has to go before the vector does, and before
        // an ASSERT that may leave the test early.
        setLogSink({});
        ASSERT_EQ(lines.size(), 1u) << "logged once per problem";
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("pw"), std::string::npos) << "never the secret";
    }
}

TEST_F(FileStoresTest, AWideModeIsNarrowedAndAMissingFileIsAbsent) {
    fs::create_directories(directory);
    const auto path = directory / "keychain";
    FileSecretStore store(path.string());
    // Absent is a different answer from Unreadable: with no file there is nothing to protect, so
    // the write that follows is allowed.
    EXPECT_EQ(store.lookup("vistr", "svc").status, SecretLookup::Status::Absent);
    ASSERT_TRUE(store.setPassword("vistr", "pw", "svc"));
    ::chmod(path.c_str(), 0644);
    std::vector<std::string> lines;
    setLogSink([&](const std::string& line) { lines.push_back(line); });
    // The read still succeeds with mode 0644, and it is the read that narrows the mode and logs
    // the single line checked below.
    EXPECT_EQ(store.password("vistr", "svc"), "pw");
    setLogSink({});
    EXPECT_EQ(mode(path), 0600u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("narrowed to 0600"), std::string::npos) << lines[0];
}

// What a writer killed mid-write left behind goes at the next start or write; a temporary file
// whose writer still runs stays.
TEST_F(FileStoresTest, LeftoverTemporariesOfDeadWritersAreRemoved) {
    fs::create_directories(directory);
    const auto path = directory / "keychain";
    // A process that stays alive, so that its id in a temporary's name stands for a running
    // writer. It sleeps in pause until it is killed further down.
    const pid_t sleeper = ::fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        ::pause();
        ::_exit(0);
    }
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    // Exits at once and is then reaped, since a zombie would still hold its process id. _exit
    // skips the exit handlers inherited from the test program.
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // The writer's process id follows ".tmp" in the name, and the cleanup decides by it whether
    // the file may go.
    const auto stale = directory / ("keychain.tmp" + std::to_string(dead) + "-7");
    const auto live = directory / ("keychain.tmp" + std::to_string(sleeper) + "-8");
    // Does not begin with "keychain.tmp", so it is not a temporary of this store and has to stay.
    const auto other = directory / "notes.tmp1-1";
    for (const auto& p : {stale, live, other}) std::fclose(std::fopen(p.c_str(), "w"));
    { FileSecretStore store(path.string()); }
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    // The sleeper has been killed and reaped by now, so the file that was kept above counts as a
    // leftover and goes.
    ASSERT_TRUE(FileSecretStore(path.string()).setPassword("vistr", "pw", "svc"));
    EXPECT_FALSE(fs::exists(live));
}

TEST_F(FileStoresTest, PreferenceKeysThatLookLikeCommentsRoundTrip) {
    const auto path = directory / "preferences";
    FilePreferences prefs(path.string());
    // Written raw, a line starting with "#" could be taken for a comment, and a key with "=" in it
    // could be cut in the wrong place. The two keys get different values, so a mix-up would show.
    ASSERT_TRUE(prefs.setBool("#KEY", true));
    ASSERT_TRUE(prefs.setBool("A=B", false));
    FilePreferences reopened(path.string());
    EXPECT_EQ(reopened.boolForKey("#KEY"), true);
    EXPECT_EQ(reopened.boolForKey("A=B"), false);
}

TEST(PasswordStore, ComposedServicesAndPrivateModeRules) {
    using privatemode::SettingsViewController;
    auto secrets = std::make_shared<FileSecretStore>(
        (fs::temp_directory_path() / ("vistrelo-ps-" + std::to_string(::getpid()))).string());
    auto prefs = std::make_shared<FilePreferences>(
        (fs::temp_directory_path() / ("vistrelo-pp-" + std::to_string(::getpid()))).string());
    // The static calls of SettingsViewController below work on these two stores. The test keeps
    // its own pointers to look at the files behind them.
    SettingsViewController::installStores(secrets, prefs);
    EXPECT_FALSE(SettingsViewController::isPrivateMode());  // fresh: no flag, no password

    SettingsViewController::saveUserName(std::string("vistr"), std::string("app"),
                                         std::string("vistrservice"));
    SettingsViewController::saveUserName(std::string("vistr"), std::string("tv"),
                                         std::string("vistrpasscodeservice"));
    // Passing no password leaves the stored one alone: "app" is still there in the next check.
    SettingsViewController::saveUserName(std::string("vistr"), std::nullopt,
                                         std::string("vistrservice"));
    EXPECT_EQ(SettingsViewController::getPasswordForUsername("vistr", "vistrservice"), "app");
    EXPECT_EQ(SettingsViewController::getPasswordForUsername("vistr", "vistrpasscodeservice"),
              "tv");
    // The store's service name is composed: "vistrservice" is kept under
    // "org.vistrelo.camera_vistrservice".
    EXPECT_EQ(secrets->password("vistr", "org.vistrelo.camera_vistrservice"), "app");
    EXPECT_TRUE(SettingsViewController::isPrivateMode());  // no flag, a password
    // A flag that is set wins over the stored passwords, which are still there at this point.
    SettingsViewController::setPrivateModeFlag(false);
    EXPECT_FALSE(SettingsViewController::isPrivateMode());
    // With the secrets gone, the true result below can come from the flag alone.
    fs::remove(secrets->path());
    SettingsViewController::setPrivateModeFlag(true);
    EXPECT_TRUE(SettingsViewController::isPrivateMode());  // the flag alone decides
    fs::remove(fs::temp_directory_path() / ("vistrelo-pp-" + std::to_string(::getpid())));
}

}  // namespace
}  // namespace vistrelo::platform::linux_backend
