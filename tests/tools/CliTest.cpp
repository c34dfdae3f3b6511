// The vistrelo-tv program itself: its options, a recording from a scripted camera on 127.0.0.1,
// and finding that camera by DNS-SD.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "link/LinkProtocol.h"
#include "support/Eventually.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"
#include "tools/FakeCamera.h"

namespace vistrelo::tv {
namespace {

using link::LinkMessageType;
using testsupport::runCommand;
using testsupport::shellQuote;
using testtools::FakeCamera;

// Runs the built program as a child process and judges it by its exit status, its printed text,
// the files it leaves and what a scripted camera in the test process received. The camera must be
// started first, because its port goes into the command line. The statuses pinned here are 0 for
// success, 1 for a run that failed, 2 for a usage error and 3 when the passcodes run out. The
// discovery tests publish a service through avahi, poll the listing until the name appears, and
// are skipped where avahi is not available.
const std::string kProgram = VISTRELO_TV_PROGRAM;

// Hides the support class of the same name inside this namespace, so a test can declare one
// without repeating the argument.
struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("vistrelo-cli") {}
};

// Runs the program through the shell with both output streams merged, so a test sees a message
// whichever stream carries it. The arguments are pasted in as they are, so callers must quote file
// and service names themselves. Input is piped by printf %s, which adds no newline and interprets
// no backslashes, and the pipeline's status is that of its last command, the program. Without
// input it reads /dev/null, so a read ends at once instead of waiting on the terminal.
std::string tv(const std::string& args, int* status, const std::string& input = "") {
    std::string command = kProgram + " " + args + " 2>&1";
    if (!input.empty())
        command = "printf %s " + shellQuote(input) + " | " + command;
    else
        command += " </dev/null";
    return runCommand(command, status);
}

TEST(VistreloTv, HelpVersionAndUsageErrors) {
    int status = -1;
    const std::string help = tv("--help", &status);
    EXPECT_EQ(status, 0);
    for (const char* word : {"list", "record", "control", "--passcode-stdin", "--command",
                             "torch-on", "res-480", "HOST:PORT"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
    EXPECT_EQ(tv("--version", &status), "vistrelo-tv " VISTRELO_VERSION_TEXT "\n");
    EXPECT_EQ(status, 0);
    struct Case {
        const char* args;
        const char* message;
    };
    // The option errors follow getopt_long's rules: a long option may be shortened while it stays
    // unique, and "--pa" fits both --parsable and --passcode-stdin. After "--", the word --wait
    // counts as a second operand, which is why that case complains about the number of cameras.
    for (const Case& c : std::vector<Case>{
             {"", "no mode given"},
             {"dance", "unknown mode"},
             {"record 127.0.0.1:9", "record needs -o FILE"},
             {"record 127.0.0.1:9 -o x.avi", "must end in .mkv"},
             {"control 127.0.0.1:9 --command explode", "unknown command"},
             {"control 127.0.0.1:9 --seconds soon", "needs a number"},
             {"control", "needs one CAMERA"},
             {"list --bogus", "unrecognized option '--bogus'"},
             {"list -x", "invalid option -- 'x'"},
             {"list --json=yes", "option '--json' doesn't allow an argument"},
             {"list --pa", "option '--pa' is ambiguous"},
             {"record 127.0.0.1:9 -o", "option requires an argument -- 'o'"},
             {"record 127.0.0.1:9 --output", "option '--output' requires an argument"},
             // Values given as --opt=value and as --opt value, options after the operands.
             {"record 127.0.0.1:9 --output=x.avi", "must end in .mkv"},
             {"record --output x.avi 127.0.0.1:9", "must end in .mkv"},
             {"control --seconds=soon 127.0.0.1:9", "--seconds needs a number"},
             {"list --timeout=-1", "--timeout needs a number"},
             // After "--" nothing is an option.
             {"-- --help", "unknown mode '--help'"},
             {"control -- 127.0.0.1:9 --wait", "control needs one CAMERA"},
         }) {
        const std::string out = tv(c.args, &status);
        EXPECT_EQ(status, 2) << c.args;
        // One line that says what is wrong, then where to read more.
        const std::string tryLine = "Try 'vistrelo-tv --help' for more information.\n";
        // Two newlines exactly: a full usage text printed on an error would fail here.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << c.args << ": " << out;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(out.rfind("vistrelo-tv: ", 0), 0u) << out;
        // The size check must come first. With shorter output the unsigned subtraction would wrap,
        // and compare would throw instead of reporting a failure.
        EXPECT_TRUE(out.size() > tryLine.size() &&
                    out.compare(out.size() - tryLine.size(), tryLine.size(), tryLine) == 0)
            << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
    }
    // --help and --version win over the mistakes beside them.
    EXPECT_NE(tv("--bogus --help", &status).find("Usage:"), std::string::npos);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tv("list -V --timeout=x", &status), "vistrelo-tv " VISTRELO_VERSION_TEXT "\n");
    EXPECT_EQ(status, 0);
}

TEST(VistreloTv, RefusesARecordingThatCannotBeWritten) {
    int status = -1;
    // The command line is well formed, so the status is 1 and not the 2 of a usage error.
    const std::string out = tv("record 127.0.0.1:9 -o /nonexistent-vistrelo-dir/x.mkv", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("cannot write in /nonexistent-vistrelo-dir"), std::string::npos) << out;
}

TEST(VistreloTv, RecordsWithAPasscodeFromStandardInput) {
    TempDir dir;
    FakeCamera::Options options;
    options.passcode = "s3cret";
    FakeCamera camera(options);
    ASSERT_TRUE(camera.start());
    const std::string file = dir.file("cli.mp4");
    int status = -1;
    // Standard input holds two passcodes, one on each line. The first is refused and the second
    // accepted, and the camera's own log below proves that both were sent in that order.
    const std::string out =
        tv("record 127.0.0.1:" + std::to_string(camera.port()) + " -o " + shellQuote(file) +
               " --seconds 2 --passcode-stdin --command photo,torch-on",
           &status, "wrong\ns3cret\n");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(camera.passcodeAttempts(), (std::vector<std::string>{"wrong", "s3cret"}));
    EXPECT_NE(out.find("Wrong passcode"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << "the passcode is never shown";
    EXPECT_NE(out.find("recording: " + file), std::string::npos) << out;
    // Stills take their name from the recording without its extension, so cli.mp4 gives
    // cli-photo-001.jpg in the same directory.
    EXPECT_NE(out.find("photo: " + dir.file("cli-photo-001.jpg")), std::string::npos) << out;
    EXPECT_NE(out.find("torch on"), std::string::npos) << out;
    // The final status keeps the rate of the link's last second.
    double fps = 0;
    const auto statusAt = out.find("status: 320x240 ");
    // This has to stop the test, because the position is added to a pointer below and npos would
    // point outside the string.
    ASSERT_NE(statusAt, std::string::npos) << out;
    EXPECT_EQ(std::sscanf(out.c_str() + statusAt, "status: 320x240 %lf fps", &fps), 1);
    EXPECT_GT(fps, 10.0) << out;
    auto probed = testsupport::probeMedia(file);
    ASSERT_TRUE(probed);
    ASSERT_TRUE(probed->stream("video"));
    // The length is read back from the finished file, with a tenth of a second allowed around the
    // two seconds asked for.
    EXPECT_NEAR(probed->stream("video")->duration(), 2.0, 0.1);
    EXPECT_TRUE(testsupport::decodesCleanly(file));
}

// Nothing is recorded in control mode, so -o only supplies the base name: shots.jpg becomes
// shots-photo-001.jpg and shots-photo-002.jpg. The wait after the two photo commands keeps the
// session open while the stills arrive.
TEST(VistreloTv, ControlSavesStillsBesideTheGivenName) {
    TempDir dir;
    FakeCamera camera({});
    ASSERT_TRUE(camera.start());
    int status = -1;
    const std::string out =
        tv("control 127.0.0.1:" + std::to_string(camera.port()) + " -o " +
               shellQuote(dir.file("shots.jpg")) + " --command photo,photo,wait=0.5",
           &status);
    EXPECT_EQ(status, 0) << out;
    for (const char* name : {"shots-photo-001.jpg", "shots-photo-002.jpg"}) {
        EXPECT_NE(out.find("photo: " + dir.file(name)), std::string::npos) << out;
        EXPECT_TRUE(testsupport::decodesCleanly(dir.file(name))) << name;
    }
}

// The camera works and the photo command is valid, so the save is what fails. The run must name
// the file it could not write, count the loss at the end and return 1 instead of hiding it behind
// a successful session.
TEST(VistreloTv, AStillThatCannotBeSavedFailsTheRun) {
    FakeCamera camera({});
    ASSERT_TRUE(camera.start());
    int status = -1;
    const std::string out =
        tv("control 127.0.0.1:" + std::to_string(camera.port()) +
               " -o /nonexistent-vistrelo-dir/shot.jpg --command photo,wait=0.5",
           &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Still: cannot save /nonexistent-vistrelo-dir/shot-photo-001.jpg"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("1 still could not be saved"), std::string::npos) << out;
    EXPECT_EQ(out.find("Recording:"), std::string::npos) << "nothing was being recorded: " << out;
}

// The single line of input is a wrong passcode, and the end of input follows it. The program must
// then give up with its own status, 3, instead of asking again, and the camera must not have
// accepted any connection.
TEST(VistreloTv, EndsWhenThePasscodesRunOut) {
    FakeCamera::Options options;
    options.passcode = "s3cret";
    FakeCamera camera(options);
    ASSERT_TRUE(camera.start());
    int status = -1;
    const std::string out = tv(
        "control 127.0.0.1:" + std::to_string(camera.port()) + " --passcode-stdin --command photo",
        &status, "nope\n");
    EXPECT_EQ(status, 3) << out;
    EXPECT_EQ(camera.acceptedConnections(), 0);
}

// A DNS-SD publication by avahi-publish, withdrawn when the test ends.
struct Publication {
    // Stays -1 when fork fails, which the tests check before they go on.
    pid_t pid = -1;
    // Starts avahi-publish directly, without a shell, so a name with spaces, tabs or quotes needs
    // no quoting. A positive pid proves only that the fork worked: if the program cannot be run,
    // the child exits with 127 and the name never shows up in a listing. The child leaves by
    // _exit, so it does not run the test process's exit handlers or flush its copied output
    // buffers.
    Publication(const std::string& name, uint16_t port, const std::string& device) {
        pid = ::fork();
        if (pid == 0) {
            // Keeps the publisher's own messages out of the test output.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            // Both texts need named variables, because execlp takes bare pointers that must stay
            // valid until the call.
            const std::string txt = "device=" + device;
            const std::string portText = std::to_string(port);
            ::execlp("avahi-publish", "avahi-publish", "-s", name.c_str(), "_Vistrelo._tcp",
                     portText.c_str(), txt.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Publication() {
        // The guard matters: kill with -1 would signal every process this user may signal, and
        // with 0 the whole process group. Waiting afterwards reaps the child, so no zombie is
        // left.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

bool avahiAvailable() {
    int status = -1;
    // Both halves are needed: a running daemon to answer queries and the tool that publishes
    // through it. The shell's "command -v" only looks the tool up and does not run it.
    runCommand("avahi-daemon --check 2>/dev/null && command -v avahi-publish >/dev/null", &status);
    return status == 0;
}

TEST(VistreloTv, FindsTheCameraByItsServiceName) {
    if (!avahiAvailable()) GTEST_SKIP() << "needs avahi-daemon running and avahi-publish";
    FakeCamera camera({});
    ASSERT_TRUE(camera.start());
    // The process id keeps this name apart from that of another test run on the same network.
    const std::string name = "Receiver Test " + std::to_string(::getpid());
    // Declared after the camera and so destroyed before it: the name is withdrawn while the port
    // still answers.
    Publication publication(name, camera.port(), "FakeModel 1");
    ASSERT_GT(publication.pid, 0);

    // avahi-publish probes its name before the daemon announces it, and a busy machine can
    // take seconds; `list` ends as soon as the daemon has told all it knows, so ask again
    // until the name shows up or a generous deadline passes.
    std::string listing;
    int status = -1;
    // The lambda works on the outer variables, so the last listing and its status remain for the
    // checks below. A timeout is not tested here; it shows up as an empty row, reported together
    // with the listing.
    testsupport::eventually(
        [&] {
            listing = tv("list --timeout 2", &status);
            if (listing.find(name) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
        },
        std::chrono::seconds(30));
    EXPECT_EQ(status, 0);
    std::string row;
    // Splits the listing into lines and keeps the last one that holds the name. A final line
    // without a newline is still read: find returns npos, substr then runs to the end, and the
    // position is set to the size to stop the loop.
    for (size_t pos = 0; pos < listing.size();) {
        const size_t end = listing.find('\n', pos);
        const std::string line = listing.substr(pos, end - pos);
        if (line.find(name) != std::string::npos) row = line;
        pos = end == std::string::npos ? listing.size() : end + 1;
    }
    ASSERT_FALSE(row.empty()) << listing;
    // The daemon also publishes the loopback's IPv6 address over IPv4 (publish-aaaa-on-ipv4),
    // so the resolver may answer with either; the camera listens on both.
    EXPECT_TRUE(row.find(" 127.0.0.1 ") != std::string::npos ||
                row.find(" ::1 ") != std::string::npos)
        << row;
    // The spaces on both sides keep port 4000 from matching inside 40001.
    EXPECT_NE(row.find(" " + std::to_string(camera.port()) + " "), std::string::npos) << row;
    EXPECT_NE(row.find("FakeModel 1"), std::string::npos) << row;

    // Here the camera is given by its service name alone, so the program has to find the address
    // and port itself. The name contains spaces and must be quoted for the shell.
    const std::string out =
        tv("control " + shellQuote(name) + " --command torch-on,wait=0.5", &status);
    EXPECT_EQ(status, 0) << out;
    // Asks the camera what arrived, so a program that merely printed the right text would not
    // pass.
    EXPECT_TRUE(camera.waitForCommand(static_cast<uint8_t>(LinkMessageType::TorchOn), 5.0));
    EXPECT_NE(out.find("status: 320x240"), std::string::npos) << out;
    EXPECT_NE(out.find("torch on"), std::string::npos) << out;
}

// A name with a space, a backslash and a tab: the parsable form keeps it one field, the JSON
// form one string; the exit status says a camera was found.
TEST(VistreloTv, ListsInMachineReadableForms) {
    if (!avahiAvailable()) GTEST_SKIP() << "needs avahi-daemon running and avahi-publish";
    const std::string name = "vm #2 \\ tab\there " + std::to_string(::getpid());
    Publication publication(name, 4321, "Model \"X\"");
    ASSERT_GT(publication.pid, 0);
    // The same name as the parsable form writes it: the backslash is doubled and the tab becomes a
    // backslash and a t.
    const std::string parsableName = "vm #2 \\\\ tab\\there " + std::to_string(::getpid());
    std::string parsable, json;
    int status = -1;
    testsupport::eventually(
        [&] {
            // Calls runCommand directly and drops standard error, because only standard output has
            // to be machine-readable.
            parsable = runCommand(kProgram + " list --timeout 2 --parsable 2>/dev/null", &status);
            // The tab after the name ends the field, so process id 123 cannot match a listing that
            // holds 1234.
            if (parsable.find(parsableName + "\t") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
        },
        std::chrono::seconds(30));
    EXPECT_EQ(status, 0);
    std::string row;
    for (size_t pos = 0; pos < parsable.size();) {
        const size_t end = parsable.find('\n', pos);
        const std::string line = parsable.substr(pos, end - pos);
        if (line.rfind(parsableName + "\t", 0) == 0) row = line;
        pos = end == std::string::npos ? parsable.size() : end + 1;
    }
    ASSERT_FALSE(row.empty()) << parsable;
    // Five fields need four tabs; an unescaped tab in the name would make it five.
    EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 4) << row;
    // Quotes split nothing in this form, so they stay as they are, unlike in the JSON below.
    EXPECT_NE(row.find("\t4321\tModel \"X\""), std::string::npos) << row;

    // No polling this time, as the loop above has already waited for the name to be announced.
    json = runCommand(kProgram + " list --timeout 2 --json 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(json.rfind("[", 0), 0u) << json;
    const std::string jsonName =
        "\"name\": \"vm #2 \\\\ tab\\there " + std::to_string(::getpid()) + "\"";
    EXPECT_NE(json.find(jsonName), std::string::npos) << json;
    // The device's quotes are escaped here, and the closing brace shows that it is the last member
    // of its object.
    EXPECT_NE(json.find("\"port\": 4321, \"device\": \"Model \\\"X\\\"\"}"), std::string::npos)
        << json;
}

}  // namespace
}  // namespace vistrelo::tv
