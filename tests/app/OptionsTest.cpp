#include <gtest/gtest.h>

#include <sstream>

#include "app/AccessCheck.h"
#include "app/Options.h"
#include "app/PasscodeCommand.h"
#include "platform/sim/MemoryStores.h"
#include "privatemode/PasswordStore.h"

namespace vistrelo::app {
namespace {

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
        ASSERT_EQ(file.error, "");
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
    EXPECT_EQ(applyConfigFile("\n\nnonsense\n").error, "line 3: expected key = value");
    EXPECT_EQ(applyConfigFile("colour = red\n").error, "line 1: unknown setting 'colour'");
    EXPECT_EQ(applyCommandLine({"--rtsp=0"}).error,
              "rtsp-port must be a port number from 1 to 65535");
    EXPECT_EQ(applyCommandLine({"--camera", "webcam"}).error,
              "camera must be synthetic or v4l2:/dev/videoN[,/dev/videoM]");
    EXPECT_EQ(applyCommandLine({"--frobnicate"}).error, "unknown argument '--frobnicate'");
    EXPECT_EQ(applyCommandLine({"--mic"}).error, "--mic needs a value");
    EXPECT_EQ(applyCommandLine({"passcode", "show"}).error,
              "passcode takes 'set' (reads the passcode from standard input) or 'clear'");
    EXPECT_EQ(applyCommandLine({"passcode", "set"}).options.command, Options::Command::PasscodeSet);
}

TEST(PasscodeCommand, SetReadsStandardInputAndClearStoresTheEmptyText) {
    privatemode::SettingsViewController::installStores(
        std::make_shared<platform::sim::MemorySecretStore>(),
        std::make_shared<platform::sim::MemoryPreferences>());
    std::istringstream in("open sesame\n");
    std::ostringstream out, err;
    EXPECT_EQ(runPasscodeSet(in, out, err), 0);
    EXPECT_EQ(out.str().find("open sesame"), std::string::npos);  // never echoed
    EXPECT_EQ(privatemode::SettingsViewController::getPasswordForUsername("vistr",
                                                                          "vistrpasscodeservice"),
              "open sesame");
    std::istringstream empty("\n");
    EXPECT_EQ(runPasscodeSet(empty, out, err), 1);
    EXPECT_EQ(runPasscodeClear(out), 0);
    EXPECT_EQ(privatemode::SettingsViewController::getPasswordForUsername("vistr",
                                                                          "vistrpasscodeservice"),
              "");
}

// Access is decided by the camera device's permissions; a missing microphone answer still starts.
TEST(AccessCheck, RefusedCameraShowsTheErrorAndStartsNothing) {
    class Fixed final : public CaptureAuthorization {
      public:
        Fixed(AuthorizationStatus video, AuthorizationStatus audio)
            : video_(video), audio_(audio) {}
        AuthorizationStatus authorizationStatusForMediaType(MediaType type) override {
            return type == MediaType::Video ? video_ : audio_;
        }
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
    const Case cases[] = {
        {AuthorizationStatus::Authorized, AuthorizationStatus::Authorized, 1, 0},
        {AuthorizationStatus::Denied, AuthorizationStatus::Authorized, 0, 1},
        {AuthorizationStatus::Restricted, AuthorizationStatus::Authorized, 0, 1},
        {AuthorizationStatus::Authorized, AuthorizationStatus::Denied, 1, 0},
        {AuthorizationStatus::NotDetermined, AuthorizationStatus::NotDetermined, 1, 0},
    };
    for (const auto& c : cases) {
        int starts = 0, errors = 0;
        AccessCheckActions actions{[&] { ++starts; }, [&] { ++errors; },
                                   [](std::function<void()> work) { work(); }};
        checkGrantAccessThenStartServer(std::make_shared<Fixed>(c.video, c.audio), actions);
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(errors, c.errors);
    }
}

}  // namespace
}  // namespace vistrelo::app
