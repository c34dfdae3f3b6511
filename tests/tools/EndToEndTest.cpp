// The receiver against the camera program itself: `vistrelo --headless --camera synthetic` on
// 127.0.0.1, with its own home directory (so its stored passcode is the test's).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/Log.h"
#include "support/LinkTestClient.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"
#include "vistrelo-tv/ReceiverSession.h"

namespace vistrelo::tv {
namespace {

using testsupport::runCommand;
using testsupport::shellQuote;

// Both paths come from macros the build defines. They are pasted into shell command lines without
// shellQuote, so they must hold no spaces or shell characters.
const std::string kApp = VISTRELO_APP_PROGRAM;
const std::string kReceiver = VISTRELO_TV_PROGRAM;

struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("vistrelo-e2e") {}
};

// One camera program with a home of its own; its log goes to a file.
class CameraApp {
  public:
    // Only the home directory is created here; the config and data directories beneath it are just
    // named in the environment. Each test declares its app after its dir, so the camera is stopped
    // before the directory's destructor runs.
    explicit CameraApp(const TempDir& dir) : home_(dir.file("home")), log_(dir.file("camera.log")) {
        std::filesystem::create_directories(home_);
    }
    ~CameraApp() { stop(); }

    // These must be the same three variables and values that start() sets for the child, or
    // setPasscode() would store the passcode in one home and the camera would look in another.
    std::string environment() const {
        return "HOME=" + shellQuote(home_) + " XDG_CONFIG_HOME=" + shellQuote(home_ + "/config") +
               " XDG_DATA_HOME=" + shellQuote(home_ + "/data");
    }
    // Runs the program once more just to store the passcode, fed through standard input. A
    // pipeline's status is that of its last command, so the result is the program's own; the
    // initial -1 counts as failure.
    bool setPasscode(const std::string& passcode) {
        int status = -1;
        runCommand("printf '%s\\n' " + shellQuote(passcode) + " | env " + environment() + " " +
                       kApp + " passcode set >/dev/null 2>&1",
                   &status);
        return status == 0;
    }
    // True means that the fork worked, not that the camera is listening. A failed exec shows up
    // later as an empty log without a port, so callers go on to waitForPort().
    bool start() {
        stop();
        std::filesystem::remove(log_);  // so that no earlier run's port is read
        pid_ = ::fork();
        // The environment is changed after the fork, so the test process keeps its own HOME. If
        // exec fails, _exit ends the child without running the test program's exit handlers or
        // flushing its copied buffers a second time.
        if (pid_ == 0) {
            ::setenv("HOME", home_.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
            // Standard output and standard error become duplicates of this one descriptor and
            // share its file offset, so their lines follow one another instead of overwriting each
            // other.
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::execl(kApp.c_str(), kApp.c_str(), "--headless", "--camera", "synthetic", "--mic",
                    "synthetic", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid_ > 0;
    }
    // Waits until the process has really ended, so its port is released and its log is complete on
    // return. A camera that did not end on SIGTERM would block the test here.
    void stop() {
        // The guard matters beyond saving work: kill() with -1 signals every process the user may
        // signal, and with 0 the test's own process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Reads the whole file afresh on each call. Before the child has created it the result is an
    // empty string, which waitForPort() treats as nothing logged yet.
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The port of "Link: listening on port N" in this run's log, within `timeoutSeconds`.
    std::optional<uint16_t> waitForPort(double timeoutSeconds) const {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (std::chrono::steady_clock::now() < until) {
            // Every pass starts at the top of the log, and the first line with the phrase ends the
            // search, whatever portFromLogLine() makes of it.
            std::istringstream lines(log());
            std::string line;
            while (std::getline(lines, line))
                if (line.find("listening on port") != std::string::npos)
                    return testsupport::portFromLogLine(line);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the log file grows
        }
        // An early death of the camera is not noticed, so that case also takes the full timeout to
        // get here.
        return std::nullopt;
    }

  private:
    std::string home_;
    std::string log_;
    pid_t pid_ = -1;
};

// Runs the receiver to its end and returns both its output streams as one text. Without input it
// reads /dev/null, so it meets end of file rather than the test's terminal. Input goes through
// printf %s, which adds no newline: the caller supplies them, as in "1357\n2468\n".
std::string tv(const std::string& args, int* status, const std::string& input = "") {
    std::string command = kReceiver + " " + args + " 2>&1";
    command = (input.empty() ? "" : "printf %s " + shellQuote(input) + " | ") + command +
              (input.empty() ? " </dev/null" : "");
    return runCommand(command, status);
}

// Collects capture group 1 of each match, in text order. A pattern without a group would give
// empty strings.
std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    // The iterator keeps a pointer to the regex, so it has to be a named object that outlives the
    // loop.
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1].str());
    return out;
}

// The waits in the command list add up to 2.5 against a recording of 5 seconds, which leaves the
// second photo time to arrive before the end.
TEST(EndToEnd, RecordsFiveSecondsWithStillsAndCommands) {
    TempDir dir;
    CameraApp app(dir);
    ASSERT_TRUE(app.start());
    const auto port = app.waitForPort(20.0);
    ASSERT_TRUE(port) << app.log();
    const std::string file = dir.file("e2e.mkv");
    int status = -1;
    const std::string out =
        tv("record 127.0.0.1:" + std::to_string(*port) + " -o " + shellQuote(file) +
               " --seconds 5 --command wait=1,photo,torch-on,wait=0.5,"
               "focus=0.25:0.75,zoom-in,mirror,wait=1,photo",
           &status);
    ASSERT_EQ(status, 0) << out << app.log();

    // The stream as announced, remuxed.
    const auto video = matches(out, R"(Stream: video (\d+x\d+))");
    // The capture stops before "Hz" so that it has the form rebuilt from the probed file further
    // down, for example "2 ch 48000".
    const auto audio = matches(out, R"(Stream: audio (\d+ ch \d+) Hz)");
    ASSERT_FALSE(video.empty()) << out;
    ASSERT_FALSE(audio.empty()) << out;
    EXPECT_EQ(matches(out, R"(recording: (\S+))"), std::vector<std::string>{file}) << out;
    std::string error;
    auto probed = testsupport::probeMedia(file, &error);
    ASSERT_TRUE(probed) << error;
    const auto* v = probed->stream("video");
    const auto* a = probed->stream("audio");
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->codecName, "h264");
    // The last announcement is compared, which still holds if the receiver reports the format more
    // than once.
    EXPECT_EQ(std::to_string(v->width) + "x" + std::to_string(v->height), video.back());
    EXPECT_EQ(a->codecName, "pcm_s16le");
    EXPECT_EQ(std::to_string(a->channels) + " ch " + std::to_string(a->sampleRate), audio.back());
    // Anything from 4.75 to 5.25 seconds passes, as a recording ends on whole frames and audio
    // buffers.
    EXPECT_NEAR(v->duration(), 5.0, 0.25);
    EXPECT_NEAR(a->duration(), 5.0, 0.25);
    EXPECT_TRUE(testsupport::decodesCleanly(file, &error)) << error;

    // Stills saved beside it and decodable.
    const auto photos = matches(out, R"(photo: (\S+))");
    EXPECT_EQ(photos.size(), 2u) << out;
    for (const auto& p : photos) EXPECT_TRUE(testsupport::decodesCleanly(p, &error)) << p << error;

    // The commands reached the camera and its answers show.
    EXPECT_NE(app.log().find("orignal(0.2, 0.8)"), std::string::npos) << app.log();
    // Either state will do: the check is that the camera answered at all, not which way its torch
    // ended up.
    EXPECT_TRUE(out.find("Camera: torch on") != std::string::npos ||
                out.find("Camera: torch off") != std::string::npos)
        << out;
    EXPECT_GE(matches(out, R"(Camera: (focus) )").size(), 2u) << out;  // accept + mirror
    EXPECT_NE(out.find("status: " + video.back()), std::string::npos) << out;
    EXPECT_NE(out.find("| age p50 "), std::string::npos) << out;
}

// The passcode is stored before the camera starts, and the receiver gets two lines: a wrong one,
// then the right one. Exit status 0 shows that the first refusal does not end the session.
TEST(EndToEnd, AStoredPasscodeIsAskedAgainAfterAWrongOne) {
    TempDir dir;
    CameraApp app(dir);
    ASSERT_TRUE(app.setPasscode("2468"));
    ASSERT_TRUE(app.start());
    const auto port = app.waitForPort(20.0);
    ASSERT_TRUE(port) << app.log();
    int status = -1;
    const std::string out = tv("control 127.0.0.1:" + std::to_string(*port) +
                                   " --passcode-stdin --command torch-on,wait=0.5",
                               &status, "1357\n2468\n");
    EXPECT_EQ(status, 0) << out << app.log();
    EXPECT_NE(out.find("Wrong passcode"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection accepted"), std::string::npos) << out;
    // This is the camera's own log, in its own lower-case wording, so the refusal is confirmed
    // from both ends.
    EXPECT_NE(app.log().find("wrong passcode"), std::string::npos) << app.log();
}

// Log lines of the session, with a wait for one to appear.
struct LogWatch {
    // Guards lines, which the logging thread appends to while the test thread searches it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    // The sink captures this, so the object must stay where it was built, and two of them cannot
    // watch at once.
    LogWatch() {
        platform::setLogSink([this](const std::string& line) {
            {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            }
            // Notifies after the lock is released, so a woken waiter can take the mutex straight
            // away.
            changed.notify_all();
        });
    }
    // Replaces the sink with an empty one, so that later log calls do not reach a destroyed
    // object.
    ~LogWatch() { platform::setLogSink({}); }
    std::string text() {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return all;
    }
    // Counts all lines since construction, not just new ones. A line that is already there
    // satisfies it at once, and a count of 2 means the second occurrence overall.
    bool waitFor(const std::string& text, int count, double seconds) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            int n = 0;
            for (const auto& l : lines) n += l.find(text) != std::string::npos;
            return n >= count;
        });
    }
};

// The session runs on its own thread while this one stops and restarts the camera, following
// progress through the log lines.
TEST(EndToEnd, ACameraRestartMidRecordingLeavesPlayableFiles) {
    TempDir dir;
    CameraApp app(dir);
    ASSERT_TRUE(app.setPasscode("9753"));
    ASSERT_TRUE(app.start());
    // Atomic because the test thread stores the restarted camera's port while the session's
    // endpoint callback may be reading it. Zero stands for no port found.
    std::atomic<uint16_t> port{app.waitForPort(20.0).value_or(0)};
    ASSERT_NE(port.load(), 0) << app.log();

    LogWatch watch;
    SessionOptions options;
    options.recordPath = dir.file("restart.mp4");
    options.seconds = 6.0;
    options.firstBackoff = 0.1;
    options.giveUpAfter = 30.0;
    int asked = 0;
    ReceiverSession session(
        [&port](std::string&) {
            return Endpoint{"127.0.0.1", port.load()};
        },
        [&asked](bool) -> std::optional<std::string> {
            // Counted so that the test can tell a passcode that is reused from one that is asked
            // for again.
            ++asked;
            return "9753";
        },
        options);
    // Starts as Failed so that it cannot pass by accident. The receiver thread writes it, and it
    // is read after join().
    auto result = ReceiverSession::Result::Failed;
    std::thread receiver([&] { result = session.run(); });

    if (!watch.waitFor("Recording to", 1, 20.0)) {
        // The thread has to be joined before FAIL() returns, since destroying a joinable
        // std::thread terminates the whole test program.
        session.requestStop();
        receiver.join();
        FAIL() << watch.text() << app.log();
    }
    // The first part's length before the camera goes away (a duration, not a wait for an event).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    app.stop();
    // EXPECT rather than ASSERT until the join below: an early return would leave the thread
    // joinable.
    EXPECT_TRUE(watch.waitFor("The camera went away", 1, 20.0));
    EXPECT_TRUE(app.start());
    port = app.waitForPort(20.0).value_or(0);
    EXPECT_NE(port.load(), 0) << app.log();
    // The first connection's line is still in the list, so the reconnection is the second.
    const bool reconnected = watch.waitFor("Connection accepted", 2, 30.0);
    if (!reconnected) session.requestStop();
    receiver.join();
    ASSERT_TRUE(reconnected) << watch.text() << app.log();

    EXPECT_EQ(result, ReceiverSession::Result::Done);
    EXPECT_EQ(session.connections(), 2);
    // Two connections but one question: the session has to use the first answer again after the
    // restart.
    EXPECT_EQ(asked, 1);
    // The recording's timeline reached its six seconds, which only the part after the restart
    // can bring; every file before and after plays.
    EXPECT_GE(session.recorder()->mediaSeconds(), 6.0);
    const auto& segments = session.recorder()->segments();
    ASSERT_FALSE(segments.empty());
    for (const auto& path : segments) {
        std::string error;
        auto probed = testsupport::probeMedia(path, &error);
        ASSERT_TRUE(probed) << path << error;
        ASSERT_TRUE(probed->stream("video") && probed->stream("audio")) << path;
        EXPECT_GT(probed->stream("video")->packets, 0) << path;
        EXPECT_TRUE(testsupport::decodesCleanly(path, &error)) << path << error;
    }
}

// `-o -`, /dev/stdout and a FIFO: one Matroska stream that another program reads as it comes,
// across a change of picture size, with no NAME-2 file and the summary kept off the stream.
TEST(EndToEnd, AStreamOutputGoesOnAcrossAResolutionChange) {
    struct Case {
        const char* name;
        const char* output;  // -o
        bool viaFifo;        // the reader opens the FIFO; otherwise it reads the pipe
    };
    // The FIFO's name is relative, which works because the command changes into the case's own
    // directory first.
    const Case cases[] = {{"stdout", "-", false},
                          {"dev-stdout", "/dev/stdout", false},
                          {"fifo", "stream.fifo", true}};
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraApp app(dir);  // a fresh camera each time, at its first size
        ASSERT_TRUE(app.start());
        const auto port = app.waitForPort(20.0);
        ASSERT_TRUE(port) << app.log();
        const std::string work = dir.file(c.name);
        std::filesystem::create_directories(work);
        const std::string copy = shellQuote(work + "/copy.mkv");
        const std::string err = shellQuote(work + "/tv.err");
        const std::string decodeErr = shellQuote(work + "/decode.err");
        // Standard error goes to a file because standard output carries the stream. The change to
        // res-480 comes about two seconds into the six, so both sizes get a fair share.
        const std::string record = kReceiver + " record 127.0.0.1:" + std::to_string(*port) +
                                   " -o " + c.output +
                                   " --seconds 6 --command wait=2,res-480 </dev/null 2>" + err;
        // tee keeps a copy for ffprobe while ffmpeg decodes the live stream. With -v error,
        // decode.err stays empty unless something goes wrong, which the comparison with "" relies
        // on.
        const std::string reader =
            "tee " + copy + " | ffmpeg -v error -i - -enc_time_base -1 -f null - 2>" + decodeErr;
        std::string command = "cd " + shellQuote(work) + " || exit 1; ";
        if (c.viaFifo) {
            ASSERT_EQ(::mkfifo((work + "/" + c.output).c_str(), 0600), 0);
            // Opening a FIFO blocks until the other end is opened too, so the reader goes to the
            // background first. The receiver's status is echoed before wait, which then lets the
            // reader finish its files.
            command += std::string("(cat ") + c.output + " | " + reader + ") & " + record +
                       "; echo tv=$?; wait";
        } else {
            // $? would be the reader's status here; PIPESTATUS[0] is the receiver's. It is a bash
            // feature, hence the explicit bash -c below.
            command += record + " | " + reader + "; echo tv=${PIPESTATUS[0]}";
        }
        const std::string out = runCommand("bash -c " + shellQuote(command));
        const std::string tvErr = runCommand("cat " + err);
        EXPECT_NE(out.find("tv=0"), std::string::npos) << out << tvErr;
        EXPECT_EQ(runCommand("cat " + decodeErr), "") << tvErr;  // no decoding error at all
        EXPECT_NE(tvErr.find("continued in the stream"), std::string::npos) << tvErr;
        // The summary went to standard error, and nothing but the stream to the reader.
        const auto announced = matches(tvErr, R"(Stream: video (\d+x\d+))");
        ASSERT_EQ(announced.size(), 2u) << tvErr;
        EXPECT_NE(announced[0], announced[1]);
        // A FIFO is not standard output: there the summary stays on standard output.
        const std::string& summary = c.viaFifo ? out : tvErr;
        EXPECT_NE(summary.find("status: " + announced[1]), std::string::npos) << summary;
        // Both sizes decoded from the one stream, read by ffprobe from a pipe.
        const std::string sizes = runCommand(
            "ffprobe -v error -select_streams v -show_entries frame=width,height -of csv=p=0 - < " +
            copy + " | sort -u | tr , x");
        // ffprobe prints one line such as "640,480" per frame; sort -u keeps one of each and tr
        // turns it into "640x480", the form of the announcement.
        for (const auto& size : announced) EXPECT_NE(sizes.find(size), std::string::npos) << sizes;
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(work))
            files.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so both lists are sorted before they are
        // compared.
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected = {"copy.mkv", "decode.err", "tv.err"};
        // The FIFO itself stays in the directory, so that case expects four names instead of
        // three.
        if (c.viaFifo) expected.insert(expected.end(), c.output);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);  // no NAME-2 anything
    }
}

}  // namespace
}  // namespace vistrelo::tv
