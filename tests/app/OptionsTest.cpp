/*
 * Table-driven tests check how start-up settings are worked out, how the passcode commands behave
 * and when camera access lets the server start. Options are built in layers: configuration text
 * gives an Options value, which is then handed to the command-line parser as its starting point,
 * so later layers override earlier ones. loadOptions is run over that whole path with a reader
 * backed by a map instead of the disk. The passcode test installs in-memory stores before it runs
 * a command and reads the result back through the same class. The access test replaces the
 * platform's permission answers with fixed ones and counts the callbacks.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <utility>

#include "app/AccessCheck.h"
#include "app/Options.h"
#include "app/PasscodeCommand.h"
#include "platform/sim/MemoryStores.h"
#include "privatemode/PasswordStore.h"

namespace vistrelo::app {
namespace {

// One row: the configuration text and the arguments go in, and the fields from camera on are the
// options expected once both have been applied.
struct CombineCase {
    const char* name;
    const char* config;
    std::vector<std::string> arguments;
    std::string camera;
    std::string mic;
    int orientation;
    bool rtsp;
    int rtspPort;
    bool headless;
};

TEST(Options, ConfigFileAndCommandLineCombineWithTheCommandLineWinning) {
    // The first row pins the built-in defaults, so a value in a later row that differs from it
    // must come from the file or the arguments. In "command line wins" the file sets mic to pulse
    // and orientation to 1, the arguments replace them with none and 4, and rtsp stays on because
    // no argument touches it.
    const CombineCase cases[] = {
        {"defaults", "", {}, "synthetic", "synthetic", 3, false, 554, false},
        {"file only",
         "camera = v4l2:/dev/video0\nmic=pulse # comment\norientation = 1\nrtsp = on\nrtsp-port = "
         "8554\n",
         {},
         "v4l2:/dev/video0",
         "pulse",
         1,
         true,
         8554,
         false},
        {"command line wins",
         "mic = pulse\norientation = 1\nrtsp = on\n",
         {"--mic", "none", "--orientation=4"},
         "synthetic",
         "none",
         4,
         true,
         554,
         false},
        {"--rtsp=PORT turns it on",
         "rtsp = off\n",
         {"--rtsp=9000"},
         "synthetic",
         "synthetic",
         3,
         true,
         9000,
         false},
        {"headless from file",
         "headless = yes\n",
         {},
         "synthetic",
         "synthetic",
         3,
         false,
         554,
         true},
        {"two cameras",
         "",
         {"--camera=v4l2:/dev/video0,/dev/video2", "--headless"},
         "v4l2:/dev/video0,/dev/video2",
         "synthetic",
         3,
         false,
         554,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = applyConfigFile(c.config);
        // ASSERT_EQ returns from the test body, so a row that fails to parse ends the loop here
        // and its meaningless options are not compared.
        ASSERT_EQ(file.error, "");
        // Passing file.options as the base is what gives the arguments the last word; without it
        // the line would start from the defaults and lose what the file set.
        const auto line = applyCommandLine(c.arguments, file.options);
        ASSERT_EQ(line.error, "");
        EXPECT_EQ(line.options.camera, c.camera);
        EXPECT_EQ(line.options.mic, c.mic);
        EXPECT_EQ(line.options.orientation, c.orientation);
        EXPECT_EQ(line.options.rtsp, c.rtsp);
        EXPECT_EQ(line.options.rtspPort, c.rtspPort);
        EXPECT_EQ(line.options.headless, c.headless);
    }
}

TEST(Options, BadInputIsNamed) {
    EXPECT_EQ(applyConfigFile("orientation = 5\n").error,
              "line 1: orientation must be 1, 2, 3 or 4");
    // Blank lines count towards the line number, so the third line is reported as 3 although it is
    // the first with any text.
    EXPECT_EQ(applyConfigFile("\n\nnonsense\n").error, "line 3: expected key = value");
    EXPECT_EQ(applyConfigFile("colour = red\n").error, "line 1: unknown setting 'colour'");
    // Command-line errors carry no line number. "--c" is ambiguous because camera and config both
    // begin with it. "-hx" still fails on x, so asking for help does not stop the parsing of the
    // letters after it. After "--" nothing is an option any more, so "--headless" there counts as
    // an unexpected plain argument.
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"--rtsp=0"}, "rtsp-port must be a port number from 1 to 65535"},
        {{"--rtsp", "99999"}, "rtsp-port must be a port number from 1 to 65535"},
        {{"--camera", "webcam"}, "camera must be synthetic or v4l2:/dev/videoN[,/dev/videoM]"},
        {{"--frobnicate"}, "unrecognized option '--frobnicate'"},
        {{"--frobnicate=3"}, "unrecognized option '--frobnicate=3'"},
        {{"-x"}, "invalid option -- 'x'"},
        {{"-hx"}, "invalid option -- 'x'"},
        {{"--mic"}, "option '--mic' requires an argument"},
        {{"--headless=yes"}, "option '--headless' doesn't allow an argument"},
        {{"--c=x"}, "option '--c' is ambiguous"},
        {{"8554"}, "unexpected argument '8554'"},
        {{"--", "--headless"}, "unexpected argument '--headless'"},
        {{"passcode", "show"},
         "passcode takes 'set' (reads the passcode from standard input) or 'clear'"},
        {{"passcode"}, "passcode takes 'set' (reads the passcode from standard input) or 'clear'"},
    };
    // The failure message prints arguments[0], so a row here must hold at least one argument.
    for (const auto& [arguments, error] : rows) {
        EXPECT_EQ(applyCommandLine(arguments).error, error) << arguments[0];
    }
    // Parsing only records which command was asked for; the passcode itself is read later, by
    // runPasscodeSet.
    EXPECT_EQ(applyCommandLine({"passcode", "set"}).options.command, Options::Command::PasscodeSet);
}

// The forms getopt_long gives, and how "--rtsp PORT" is told from "--rtsp" before another
// argument: a bare number right after it is its port, nothing else is.
TEST(Options, CommandLineForms) {
    struct Row {
        std::vector<std::string> arguments;
        Options::Command command;
        std::string mic;
        bool rtsp;
        int rtspPort;
        bool headless;
    };
    using C = Options::Command;
    // In "--rtsp passcode clear" the word after --rtsp is not a number, so it is left to be read
    // as the command and the port stays 554. The last row shows that options given before --help
    // are still applied: mic is pulse.
    const Row rows[] = {
        {{"--mic=none"}, C::Run, "none", false, 554, false},
        {{"--mic", "none"}, C::Run, "none", false, 554, false},
        {{"--mi", "none"}, C::Run, "none", false, 554, false},  // a unique abbreviation
        {{"--rtsp"}, C::Run, "synthetic", true, 554, false},
        {{"--rtsp", "8554"}, C::Run, "synthetic", true, 8554, false},
        {{"--rtsp=8554"}, C::Run, "synthetic", true, 8554, false},
        {{"--rtsp", "--headless"}, C::Run, "synthetic", true, 554, true},
        {{"--rtsp", "8554", "--headless"}, C::Run, "synthetic", true, 8554, true},
        {{"--rtsp", "passcode", "clear"}, C::PasscodeClear, "synthetic", true, 554, false},
        {{"--headless", "--", "passcode", "set"}, C::PasscodeSet, "synthetic", false, 554, true},
        {{"-V"}, C::Version, "synthetic", false, 554, false},
        {{"--version"}, C::Version, "synthetic", false, 554, false},
        {{"-h"}, C::Help, "synthetic", false, 554, false},
        {{"--mic", "pulse", "--help"}, C::Help, "pulse", false, 554, false},
    };
    for (const auto& row : rows) {
        // These rows have no name, so the joined arguments serve as the label in a failure.
        std::string text;
        for (const auto& a : row.arguments) text += a + " ";
        SCOPED_TRACE(text);
        const auto parsed = applyCommandLine(row.arguments);
        ASSERT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.options.command, row.command);
        EXPECT_EQ(parsed.options.mic, row.mic);
        EXPECT_EQ(parsed.options.rtsp, row.rtsp);
        EXPECT_EQ(parsed.options.rtspPort, row.rtspPort);
        EXPECT_EQ(parsed.options.headless, row.headless);
    }
}

TEST(Options, SearchPathFollowsTheXdgDirectories) {
    // The paths come out in the order they are to be applied, least important first, while the
    // directory list is written most important first. So "/a:relative:/b" gives /b, then /a, then
    // the user's file under /cfg. Relative entries are dropped, a relative user directory falls
    // back to .config under the home, and an empty directory list means /etc/xdg.
    const std::pair<ConfigEnvironment, std::vector<std::string>> rows[] = {
        {{"", "", "/home/ann"},
         {"/etc/xdg/vistrelo/vistrelo.conf", "/home/ann/.config/vistrelo/vistrelo.conf"}},
        {{"/cfg", "/a:relative:/b", "/home/ann"},
         {"/b/vistrelo/vistrelo.conf", "/a/vistrelo/vistrelo.conf", "/cfg/vistrelo/vistrelo.conf"}},
        {{"relative", "/a", "/home/ann"},
         {"/a/vistrelo/vistrelo.conf", "/home/ann/.config/vistrelo/vistrelo.conf"}},
        {{"", "/a", ""}, {"/a/vistrelo/vistrelo.conf"}},  // no home: no user file, never /tmp
    };
    for (const auto& [environment, path] : rows) {
        EXPECT_EQ(configSearchPath(environment), path) << environment.configDirs;
    }
}

// The whole start-up reading against files in memory.
TEST(Options, LoadingCombinesTheFilesAndTheCommandLine) {
    const std::map<std::string, std::string> files = {
        {"/etc/xdg/vistrelo/vistrelo.conf", "mic = pulse\norientation = 1\n"},
        {"/site/vistrelo/vistrelo.conf", "orientation = 2\nrtsp = on\n"},
        {"/home/ann/.config/vistrelo/vistrelo.conf", "orientation = 4\n"},
        {"/bad/vistrelo/vistrelo.conf", "mic = loud\n"},
        {"/broken/vistrelo/vistrelo.conf", "just words\n"},
        {"/mine.conf", "camera = v4l2:/dev/video3\n"},
    };
    // An empty optional stands for a file that cannot be read, which is different from a file with
    // no text in it. The "/nowhere.conf" row depends on this to get its "cannot be read" error.
    const FileReader read = [&](const std::string& path) -> std::optional<std::string> {
        const auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    };
    // The fields from command on are compared only when error is empty, so the failing rows fill
    // them with placeholders such as 0.
    struct Row {
        const char* what;
        std::vector<std::string> arguments;
        std::string configDirs;
        std::string error;  // empty: success
        // Tells a mistake in the arguments from one in a file: true for "--bogus" and
        // "--orientation=9", false for a bad line in a file and also for a --config file that
        // cannot be read.
        bool usageError;
        Options::Command command;
        std::string mic;
        int orientation;
        bool rtsp;
        std::string camera;
    };
    using C = Options::Command;
    // For "/site:/etc/xdg", /etc/xdg gives pulse and 1, /site then gives orientation 2 and rtsp
    // on, and the user's file ends with 4. A bad value in a file is forgiven when the arguments
    // set the same key, but a line that is not key = value is not. Help and version succeed with
    // the defaults, even orientation 3 where the user's file says 4. With --config the search path
    // is left out, so neither /bad nor the user's file has any effect.
    const Row rows[] = {
        {"defaults dir, then the user's file",
         {},
         "",
         "",
         false,
         C::Run,
         "pulse",
         4,
         false,
         "synthetic"},
        {"each dir, most important last",
         {},
         "/site:/etc/xdg",
         "",
         false,
         C::Run,
         "pulse",
         4,
         true,
         "synthetic"},
        {"the command line last",
         {"--orientation", "3"},
         "/site",
         "",
         false,
         C::Run,
         "synthetic",
         3,
         true,
         "synthetic"},
        {"a bad value in a file",
         {},
         "/bad",
         "/bad/vistrelo/vistrelo.conf: line 1: mic must be synthetic, pulse or none",
         false,
         C::Run,
         "",
         0,
         false,
         ""},
        {"mended on the command line",
         {"--mic=none"},
         "/bad",
         "",
         false,
         C::Run,
         "none",
         4,
         false,
         "synthetic"},
        {"help despite a broken file",
         {"--help"},
         "/broken",
         "",
         false,
         C::Help,
         "synthetic",
         3,
         false,
         "synthetic"},
        {"version despite a broken file",
         {"-V"},
         "/broken",
         "",
         false,
         C::Version,
         "synthetic",
         3,
         false,
         "synthetic"},
        {"a broken file otherwise",
         {"--mic=none"},
         "/broken",
         "/broken/vistrelo/vistrelo.conf: line 1: expected key = value",
         false,
         C::Run,
         "",
         0,
         false,
         ""},
        {"--config alone",
         {"--config", "/mine.conf"},
         "/bad",
         "",
         false,
         C::Run,
         "synthetic",
         3,
         false,
         "v4l2:/dev/video3"},
        {"--config=FILE missing",
         {"--config=/nowhere.conf"},
         "",
         "/nowhere.conf: cannot be read",
         false,
         C::Run,
         "",
         0,
         false,
         ""},
        {"a usage error",
         {"--bogus"},
         "",
         "unrecognized option '--bogus'",
         true,
         C::Run,
         "",
         0,
         false,
         ""},
        {"a bad value on the command line",
         {"--orientation=9"},
         "",
         "orientation must be 1, 2, 3 or 4",
         true,
         C::Run,
         "",
         0,
         false,
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The first field, the user's configuration directory, is empty, so the user's file is
        // looked for under /home/ann/.config.
        const auto loaded = loadOptions(row.arguments, read, {"", row.configDirs, "/home/ann"});
        EXPECT_EQ(loaded.error, row.error);
        EXPECT_EQ(loaded.usageError, row.usageError);
        if (!row.error.empty()) continue;
        EXPECT_EQ(loaded.options.command, row.command);
        EXPECT_EQ(loaded.options.mic, row.mic);
        EXPECT_EQ(loaded.options.orientation, row.orientation);
        EXPECT_EQ(loaded.options.rtsp, row.rtsp);
        EXPECT_EQ(loaded.options.camera, row.camera);
    }
}

TEST(PasscodeCommand, SetReadsStandardInputAndClearStoresTheEmptyText) {
    // The stores are set on the class, not passed to the commands, so they must be installed
    // before the first command runs; the passcode then stays in memory.
    privatemode::SettingsViewController::installStores(
        std::make_shared<platform::sim::MemorySecretStore>(),
        std::make_shared<platform::sim::MemoryPreferences>());
    // The newline ends the passcode and is not part of it, while the space inside is kept.
    std::istringstream in("open sesame\n");
    std::ostringstream out, err;
    EXPECT_EQ(runPasscodeSet(in, out, err), 0);
    EXPECT_EQ(out.str().find("open sesame"), std::string::npos);  // never echoed
    EXPECT_EQ(privatemode::SettingsViewController::getPasswordForUsername("vistr",
                                                                          "vistrpasscodeservice"),
              "open sesame");
    // A line with nothing but its newline is an empty passcode, which the set command reports with
    // 1 instead of 0.
    std::istringstream empty("\n");
    EXPECT_EQ(runPasscodeSet(empty, out, err), 1);
    EXPECT_EQ(runPasscodeClear(out), 0);
    EXPECT_EQ(privatemode::SettingsViewController::getPasswordForUsername("vistr",
                                                                          "vistrpasscodeservice"),
              "");
}

// Access is decided by the camera device's permissions; a missing microphone answer still starts.
TEST(AccessCheck, RefusedCameraShowsTheErrorAndStartsNothing) {
    // Gives preset answers, so a row can describe a permission state without a real device.
    class Fixed final : public CaptureAuthorization {
      public:
        Fixed(AuthorizationStatus video, AuthorizationStatus audio)
            : video_(video), audio_(audio) {}
        AuthorizationStatus authorizationStatusForMediaType(MediaType type) override {
            return type == MediaType::Video ? video_ : audio_;
        }
        // Answers before returning, granting video and refusing anything else. The video status is
        // updated before done runs, so a query made from inside the callback already sees
        // Authorized.
        void requestAccessForMediaType(MediaType type, std::function<void(bool)> done) override {
            if (type == MediaType::Video) video_ = AuthorizationStatus::Authorized;
            done(type == MediaType::Video);
        }
        AuthorizationStatus video_, audio_;
    };
    struct Case {
        AuthorizationStatus video, audio;
        int starts, errors;
    };
    // Only the video answer can stop the start: Denied and Restricted each give one error and no
    // start, while a denied microphone changes nothing. In the last row both are undecided, the
    // request grants video and refuses audio, and the server still starts once.
    const Case cases[] = {
        {AuthorizationStatus::Authorized, AuthorizationStatus::Authorized, 1, 0},
        {AuthorizationStatus::Denied, AuthorizationStatus::Authorized, 0, 1},
        {AuthorizationStatus::Restricted, AuthorizationStatus::Authorized, 0, 1},
        {AuthorizationStatus::Authorized, AuthorizationStatus::Denied, 1, 0},
        {AuthorizationStatus::NotDetermined, AuthorizationStatus::NotDetermined, 1, 0},
    };
    for (const auto& c : cases) {
        int starts = 0, errors = 0;
        // The third action runs the work it is given at once on the calling thread, so the counts
        // are final when the check returns. The lambdas hold references to this iteration's
        // counters and must not be called after it ends.
        AccessCheckActions actions{[&] { ++starts; }, [&] { ++errors; },
                                   [](std::function<void()> work) { work(); }};
        // A new Fixed for each row is needed because a request changes its video status.
        checkGrantAccessThenStartServer(std::make_shared<Fixed>(c.video, c.audio), actions);
        // Exact counts are compared, so starting twice or reporting an error twice would fail as
        // well.
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(errors, c.errors);
    }
}

}  // namespace
}  // namespace vistrelo::app
