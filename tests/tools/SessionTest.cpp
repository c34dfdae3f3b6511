/*
 * Runs whole receiver sessions against a scripted camera or a bare loopback socket, and checks the
 * result, the recorded files, the status, the log and the commands the camera received. A test
 * starts its camera, passes the port through at(), fills in SessionOptions and calls run(): on its
 * own thread when the session ends by itself, on a second one when the test has to act meanwhile.
 * Such tests wait for commands, connections or log lines instead of guessing at timing, and join
 * the session's thread before reading its results. The log sink is shared by the whole process, so
 * LogCapture holds it for one test at a time.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "link/LinkProtocol.h"
#include "platform/Log.h"
#include "platform/sim/ManualClock.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"
#include "tools/FakeCamera.h"
#include "vistrelo-tv/ReceiverSession.h"

namespace vistrelo::tv {
namespace {

using link::LinkMessageType;
using testtools::FakeCamera;
using testtools::ReceivedCommand;

constexpr uint8_t code(LinkMessageType t) {
    return static_cast<uint8_t>(t);
}

struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("vistrelo-session") {}
};

// Collects the log lines while a test runs.
struct LogCapture {
    // Guards `lines`: the sink runs on whichever thread logs, while the test reads from its own.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    // The sink keeps `this`, so a capture has to outlive the threads that log. The tests declare
    // it before the camera and the session, which are therefore destroyed first.
    LogCapture() {
        platform::setLogSink([this](const std::string& line) {
            {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            }
            changed.notify_all();
        });
    }
    // Waits until `count` lines starting with `text` have been logged.
    bool waitFor(const std::string& text, int count, double seconds) {
        std::unique_lock lock(mutex);
        // Counts from the beginning on each wake-up, so lines logged before the call count too.
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            int n = 0;
            // rfind with position 0 matches only at the start of the line; the comparison adds 1
            // or 0.
            for (const auto& l : lines) n += l.rfind(text, 0) == 0;
            return n >= count;
        });
    }
    ~LogCapture() { platform::setLogSink({}); }
    std::vector<std::string> snapshot() {
        // Hands out a copy, so the caller can loop over it while other threads go on logging.
        std::lock_guard lock(mutex);
        return lines;
    }
};

// Gives the same loopback endpoint on each attempt. The port is copied, so a camera that restarts
// must come back on it to be found.
EndpointResolver at(uint16_t port) {
    return [port](std::string&) { return Endpoint{"127.0.0.1", port}; };
}

// Keeps the order of arrival, which the checks on the counted seconds rely on.
std::vector<ReceivedCommand> ofType(const std::vector<ReceivedCommand>& all, LinkMessageType t) {
    std::vector<ReceivedCommand> out;
    for (const auto& c : all)
        if (c.type == code(t)) out.push_back(c);
    return out;
}

// Checks a recording's streams, formats and decoding. Without `seconds` the length is left open,
// for files whose end depends on timing. A failed ASSERT leaves only this function; the calling
// test goes on.
void expectPlayable(const std::string& path, int width, int height, std::optional<double> seconds) {
    std::string error;
    auto probed = testsupport::probeMedia(path, &error);
    ASSERT_TRUE(probed) << path << ": " << error;
    const auto* video = probed->stream("video");
    const auto* audio = probed->stream("audio");
    ASSERT_TRUE(video && audio) << path;
    EXPECT_EQ(video->codecName, "h264");
    EXPECT_EQ(video->width, width);
    EXPECT_EQ(video->height, height);
    EXPECT_EQ(audio->codecName, "pcm_s16le");
    EXPECT_EQ(audio->sampleRate, 48000);
    EXPECT_EQ(audio->channels, 2);
    if (seconds) {
        // Five percent either way: for 3.0 s, anything from 2.85 to 3.15 passes.
        EXPECT_NEAR(video->duration(), *seconds, *seconds * 0.05) << path;
        EXPECT_NEAR(audio->duration(), *seconds, *seconds * 0.05) << path;
    }
    EXPECT_TRUE(testsupport::decodesCleanly(path, &error)) << path << ": " << error;
}

TEST(ReceiverSession, RecordsTheStreamAndDrivesTheCamera) {
    TempDir dir;
    LogCapture log;
    FakeCamera camera({});
    ASSERT_TRUE(camera.start());
    SessionOptions options;
    options.recordPath = dir.file("take.mkv");
    // This length ends the run. The command list is done earlier, and without quitAfterCommands
    // the session goes on recording after it.
    options.seconds = 3.0;
    std::string error;
    options.commands =
        *parseCommandList("torch-on,photo,focus=0.25:0.75,zoom-in,wait=0.5,swap", error);
    ReceiverSession session(at(camera.port()), nullptr, options);
    ASSERT_EQ(session.run(), ReceiverSession::Result::Done);

    expectPlayable(options.recordPath.value(), 320, 240, 3.0);
    ASSERT_EQ(session.photos().size(), 1u);
    // No stills path is set, so the photo is named after the recording: take.mkv gives
    // take-photo-001.jpg.
    EXPECT_EQ(session.photos()[0], dir.file("take-photo-001.jpg"));
    EXPECT_TRUE(testsupport::decodesCleanly(session.photos()[0]));

    // The answers show in the status.
    const auto& status = session.status();
    EXPECT_EQ(status.torch(), ReceiverStatus::Torch::On);
    EXPECT_EQ(status.width(), 320);
    EXPECT_EQ(status.batteryState(), 2u);
    // A missing level turns into 0 and fails the comparison, without reading an empty optional.
    EXPECT_FLOAT_EQ(status.batteryLevel().value_or(0), 0.8f);
    ASSERT_TRUE(status.focusPoint());
    EXPECT_FLOAT_EQ(status.focusPoint()->first, 0.25f);  // the answer to swap
    ASSERT_TRUE(status.latencySeconds());
    EXPECT_GE(*status.latencySeconds(), 0.0);
    EXPECT_LT(*status.latencySeconds(), 1.0);
    const std::string line = session.statusLine();
    EXPECT_NE(line.find("320x240"), std::string::npos) << line;
    EXPECT_NE(line.find("torch on"), std::string::npos) << line;
    EXPECT_NE(line.find("battery 80% charging"), std::string::npos) << line;

    // What the camera received: the recording's start, its time every second, its end.
    const auto commands = camera.commands();
    ASSERT_GE(commands.size(), 3u);
    // The recording opens before the command list begins and closes after it, so its two messages
    // enclose the others.
    EXPECT_EQ(commands.front().type, code(LinkMessageType::RecordStart));
    EXPECT_EQ(commands.back().type, code(LinkMessageType::RecordStop));
    // A payload that cannot be read becomes -1, which equals no index in the check below.
    std::vector<int32_t> seconds;
    for (const auto& c : ofType(commands, LinkMessageType::RecordDuration))
        seconds.push_back(link::readRecordDuration(c.payload).value_or(-1));
    // Every second from 0, none skipped (the last may be 3 when the media runs behind).
    ASSERT_GE(seconds.size(), 3u);
    // Value and position must agree: 0, 1, 2 passes, while 0, 2 or 0, 0, 1 fails at the second
    // entry.
    for (size_t i = 0; i < seconds.size(); ++i) EXPECT_EQ(seconds[i], static_cast<int32_t>(i));
    EXPECT_LE(seconds.size(), 4u);
    for (auto t : {LinkMessageType::TorchOn, LinkMessageType::TakePhoto, LinkMessageType::ZoomIn,
                   LinkMessageType::SwapCamera})
        EXPECT_EQ(ofType(commands, t).size(), 1u) << link::linkMessageName(code(t));
    const auto focus = ofType(commands, LinkMessageType::FocusPoint);
    ASSERT_EQ(focus.size(), 1u);
    auto point = link::readFocusPoint(focus[0].payload);
    ASSERT_TRUE(point);
    EXPECT_FLOAT_EQ(point->x, 0.25f);
    EXPECT_FLOAT_EQ(point->y, 0.75f);
}

TEST(ReceiverSession, AsksAgainAfterAWrongPasscode) {
    LogCapture log;
    FakeCamera::Options cameraOptions;
    cameraOptions.passcode = "4321";
    FakeCamera camera(cameraOptions);
    ASSERT_TRUE(camera.start());
    std::vector<bool> asked;
    PasscodeSource source = [&](bool retry) -> std::optional<std::string> {
        asked.push_back(retry);
        // The call has already been noted, so size 1 means the first question: it gets the wrong
        // passcode, later ones the right one.
        return asked.size() == 1 ? "1111" : "4321";
    };
    SessionOptions options;
    std::string error;
    // The wait keeps the session up for a moment after torch-on, before quitAfterCommands ends it.
    options.commands = *parseCommandList("torch-on,wait=0.3", error);
    options.quitAfterCommands = true;
    ReceiverSession session(at(camera.port()), source, options);
    EXPECT_EQ(session.run(), ReceiverSession::Result::Done);
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    EXPECT_EQ(camera.passcodeAttempts(), (std::vector<std::string>{"1111", "4321"}));
    // The refused attempt does not count as a connection, though the camera has seen both
    // passcodes.
    EXPECT_EQ(session.connections(), 1);
    EXPECT_EQ(ofType(camera.commands(), LinkMessageType::TorchOn).size(), 1u);
}

TEST(ReceiverSession, EndsWhenNoPasscodeIsGiven) {
    LogCapture log;
    FakeCamera::Options cameraOptions;
    cameraOptions.passcode = "4321";
    FakeCamera camera(cameraOptions);
    ASSERT_TRUE(camera.start());
    SessionOptions options;
    ReceiverSession session(
        at(camera.port()), [](bool) -> std::optional<std::string> { return std::nullopt; },
        options);
    // The options set no length and no commands; it is the source's empty answer that ends the
    // run.
    EXPECT_EQ(session.run(), ReceiverSession::Result::NoPasscode);
    EXPECT_TRUE(camera.passcodeAttempts().empty());
    // The session gives up before it presents anything, so the camera has neither an attempt nor
    // an accepted connection to show.
    EXPECT_EQ(camera.acceptedConnections(), 0);
}

TEST(ReceiverSession, ACameraRestartMidRecordingLeavesAPlayableFile) {
    TempDir dir;
    LogCapture log;
    FakeCamera::Options cameraOptions;
    cameraOptions.passcode = "77";
    FakeCamera camera(cameraOptions);
    ASSERT_TRUE(camera.start());
    int asked = 0;
    SessionOptions options;
    options.recordPath = dir.file("restart.mp4");
    options.seconds = 4.0;
    options.firstBackoff = 0.1;
    // Far longer than the restart takes, so the session is still trying when the camera is back.
    options.giveUpAfter = 20.0;
    ReceiverSession session(
        at(camera.port()),
        [&](bool) -> std::optional<std::string> {
            ++asked;
            return "77";
        },
        options);
    auto result = ReceiverSession::Result::Failed;
    std::thread receiver([&] { result = session.run(); });

    // Builds a condition for waitForCommands: true once some RecordDuration has reached `s`. The
    // inner lambda copies `s` because it is used after this call has returned.
    auto durationAtLeast = [](int32_t s) {
        return [s](const std::vector<ReceivedCommand>& all) {
            for (const auto& c : ofType(all, LinkMessageType::RecordDuration))
                if (link::readRecordDuration(c.payload).value_or(-1) >= s) return true;
            return false;
        };
    };
    // Second 1 of a 4 s recording: the file is open and has media in it, and there is still enough
    // to come after the break.
    ASSERT_TRUE(camera.waitForCommands(durationAtLeast(1), 10.0));
    camera.stop();  // the camera goes away in the middle of the recording
    ASSERT_TRUE(camera.start());
    ASSERT_TRUE(camera.waitForAccepted(2, 10.0));
    // `result` and `asked` are plain variables written on the receiver's thread, so they are read
    // only after the join.
    receiver.join();

    EXPECT_EQ(result, ReceiverSession::Result::Done);
    EXPECT_EQ(asked, 1);  // the passcode that worked is presented again by itself
    EXPECT_EQ(camera.passcodeAttempts(), (std::vector<std::string>{"77", "77"}));
    EXPECT_EQ(session.connections(), 2);
    // The picture size is the same after the restart, so the recording goes on in the same file.
    ASSERT_EQ(session.recorder()->segments().size(), 1u);
    // Still the full 4 s within 5 percent, 3.8 to 4.2, in spite of the break.
    expectPlayable(options.recordPath.value(), 320, 240, 4.0);
    // The camera's list covers both connections: one RecordStart for each, as the recording is
    // announced again after reconnecting.
    EXPECT_EQ(ofType(camera.commands(), LinkMessageType::RecordStart).size(), 2u);
}

TEST(ReceiverSession, ANewPictureSizeMidStreamStartsTheNextFile) {
    TempDir dir;
    LogCapture log;
    FakeCamera camera({});
    ASSERT_TRUE(camera.start());
    SessionOptions options;
    options.recordPath = dir.file("sizes.mkv");
    // Leaves room for both sizes: about 1 s at 320x240 before res-480 is sent, the rest at
    // 640x480.
    options.seconds = 2.5;
    std::string error;
    options.commands = *parseCommandList("wait=1,res-480", error);
    ReceiverSession session(at(camera.port()), nullptr, options);
    ASSERT_EQ(session.run(), ReceiverSession::Result::Done);
    const auto& segments = session.recorder()->segments();
    ASSERT_EQ(segments.size(), 2u);
    // The next file takes the recording's name with a number: sizes.mkv is followed by
    // sizes-2.mkv.
    EXPECT_EQ(segments[1], dir.file("sizes-2.mkv"));
    // No length is given, since the split falls where the camera's new configuration arrives.
    expectPlayable(segments[0], 320, 240, std::nullopt);
    expectPlayable(segments[1], 640, 480, std::nullopt);
    EXPECT_EQ(session.status().width(), 640);
}

TEST(ReceiverSession, RetriesWithABoundedBackoffAndGivesUp) {
    LogCapture log;
    // A port that nothing listens on.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The bind was to port 0, so the system chose a free port. getsockname reads it back, and
    // after the close a connection to it is refused.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    SessionOptions options;
    options.firstBackoff = 0.05;
    options.maxBackoff = 0.2;
    // Room for at least five delays: 0.05 + 0.1 + 0.2 + 0.2 + 0.2 is 0.75 s, under the limit of 1
    // s.
    options.giveUpAfter = 1.0;
    ReceiverSession session(at(ntohs(addr.sin_port)), nullptr, options);
    EXPECT_EQ(session.run(), ReceiverSession::Result::Failed);
    std::vector<double> delays;
    for (const auto& line : log.snapshot()) {
        double d = 0;
        // sscanf returns 1 only when the text matches up to the number and the number is read, so
        // other log lines are passed over.
        if (std::sscanf(line.c_str(), "Reconnecting in %lf s", &d) == 1) delays.push_back(d);
    }
    ASSERT_GE(delays.size(), 5u);
    EXPECT_DOUBLE_EQ(delays[0], 0.05);
    EXPECT_DOUBLE_EQ(delays[1], 0.10);
    // Doubling goes 0.05, 0.1, 0.2; from there on maxBackoff holds the delay at 0.2.
    for (size_t i = 2; i < delays.size(); ++i) EXPECT_DOUBLE_EQ(delays[i], 0.2);
}

// A loopback port that nothing listens on.
uint16_t deadPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The socket address holds the port in network byte order; the endpoint takes it in the
    // host's.
    return ntohs(addr.sin_port);
}

struct NeverReachedCase {
    // Becomes the end of the test's name, so GoogleTest needs it unique and free of spaces and
    // punctuation.
    const char* name;
    bool reachedOnce;  // a camera that takes one connection, closes it and is gone
    bool wait;         // --wait
    bool givesUp;      // within a minute of the session's clock
};

class GiveUpTest : public ::testing::TestWithParam<NeverReachedCase> {};

TEST_P(GiveUpTest, ACameraNeverReachedIsGivenUpOnUnlessWaitedFor) {
    const NeverReachedCase& c = GetParam();
    LogCapture log;
    // Stays in use for the cases that are never reached; reachedOnce replaces it with a listener's
    // port.
    uint16_t port = deadPort();
    int listener = -1;
    std::thread acceptor;
    if (c.reachedOnce) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Listening starts before the session does, so its first connection is queued even if the
        // acceptor thread has not got to accept() yet.
        ASSERT_EQ(::listen(listener, 1), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        acceptor = std::thread([listener] {
            const int peer = ::accept(listener, nullptr, nullptr);
            if (peer >= 0) ::close(peer);
            ::close(listener);  // gone: later connections are refused
        });
    }
    // Time passes for the session only when the test advances this clock, so a minute can be
    // played through quickly.
    auto clock = std::make_shared<platform::ManualClock>();
    SessionOptions options;
    options.clock = clock;
    // An empty limit means waiting without end; left alone, the option keeps its default.
    if (c.wait) options.neverReachedGiveUp.reset();
    ReceiverSession session(at(port), nullptr, options);
    // Atomic because the loop below polls it while the runner is working. `result` needs no such
    // care, as it is read after the join.
    std::atomic<bool> finished{false};
    // Starts as Done, so that the Failed expected below must come from run().
    ReceiverSession::Result result = ReceiverSession::Result::Done;
    std::thread runner([&] {
        result = session.run();
        finished = true;
    });
    // The one connection has been taken and closed before the clock moves, so no session time
    // passes while the camera is still unreached.
    if (acceptor.joinable()) acceptor.join();
    // A minute of the session's clock, a quarter second at a time.
    const double start = clock->now();
    // At most 60 / 0.25 = 240 steps, about half a second of real time with the 2 ms pauses. The
    // pause gives the session's thread a chance to act on each step.
    while (!finished && clock->now() - start < 60.0) {
        clock->advance(0.25);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Taken before requestStop(), which ends run() as well and would make a session that kept
    // waiting look like one that gave up.
    const bool gaveUp = finished.load();
    const double after = clock->now() - start;
    session.requestStop();
    runner.join();
    EXPECT_EQ(gaveUp, c.givesUp);
    bool said = false;
    for (const auto& line : log.snapshot())
        said |= line.rfind("Giving up: the camera could not be reached in 15 s", 0) == 0;
    EXPECT_EQ(said, c.givesUp);
    if (c.givesUp) {
        EXPECT_EQ(result, ReceiverSession::Result::Failed);
        // The limit must not strike early. At 0.25 s a step, the 15 s named in the log line are 60
        // steps.
        EXPECT_GE(after, SessionOptions::kNeverReachedGiveUp);
    }
}

// The last case shows that the limit is only for a camera never reached: one connection is enough
// to keep the session retrying for the whole minute, without --wait.
INSTANTIATE_TEST_SUITE_P(
    Cases, GiveUpTest,
    ::testing::Values(NeverReachedCase{"NeverReached", false, false, true},
                      NeverReachedCase{"NeverReachedWithWait", false, true, false},
                      NeverReachedCase{"ReachedOnceThenGone", true, false, false}),
    [](const ::testing::TestParamInfo<NeverReachedCase>& info) {
        return std::string(info.param.name);
    });

TEST(ReceiverSession, StopsOnRequestFromAnotherThread) {
    TempDir dir;
    LogCapture log;
    FakeCamera camera({});
    ASSERT_TRUE(camera.start());
    SessionOptions options;
    options.recordPath = dir.file("stopped.mp4");
    ReceiverSession session(at(camera.port()), nullptr, options);
    std::thread receiver([&] { session.run(); });
    // Two RecordDuration messages show that the recording is well under way, so the stop falls in
    // the middle of it.
    ASSERT_TRUE(camera.waitForCommands(
        [](const std::vector<ReceivedCommand>& all) {
            return ofType(all, LinkMessageType::RecordDuration).size() >= 2;
        },
        10.0));
    session.requestStop();
    receiver.join();
    // run() can return before the camera's thread has read the last message, so this is a wait and
    // not a look at the list.
    ASSERT_TRUE(camera.waitForCommand(code(LinkMessageType::RecordStop), 10.0));
    expectPlayable(options.recordPath.value(), 320, 240, std::nullopt);
}

}  // namespace
}  // namespace vistrelo::tv

namespace vistrelo::tv {
namespace {

TEST(ReceiverSession, ARecordingThatCannotBeCreatedEndsTheSession) {
    LogCapture log;
    FakeCamera camera({});
    ASSERT_TRUE(camera.start());
    SessionOptions options;
    options.recordPath = "/nonexistent-vistrelo-dir/take.mkv";
    // Long enough that ending by length cannot be mistaken for the failure that is expected right
    // at the start.
    options.seconds = 30.0;
    ReceiverSession session(at(camera.port()), nullptr, options);
    EXPECT_EQ(session.run(), ReceiverSession::Result::Failed);
    bool said = false;
    // Matches only the beginning of the line; the path and the reason after it are left open.
    for (const auto& line : log.snapshot()) said |= line.rfind("Cannot record: cannot", 0) == 0;
    EXPECT_TRUE(said);
}

}  // namespace
}  // namespace vistrelo::tv

namespace vistrelo::tv {
namespace {

// A camera that sends every code with payloads too short, too long or nonsensical, then a
// header the link cannot carry, and closes. The receiver shows nothing false, keeps its file
// readable and reconnects.
TEST(ReceiverSession, SurvivesACameraThatSendsNonsense) {
    TempDir dir;
    LogCapture log;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    std::thread camera([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        // The whole conversation is gathered in one buffer that opens with the acceptance, so the
        // receiver takes what follows as coming from a camera that let it in.
        std::vector<uint8_t> out = link::buildFrame(LinkMessageType::ConnectionAccepted);
        auto add = [&](const std::vector<uint8_t>& frame) {
            out.insert(out.end(), frame.begin(), frame.end());
        };
        // 256 codes with 5 sizes each make 1280 frames. The fill byte changes with the code: 0xA5
        // for code 0, 0x00 for code 0xA5.
        for (int code = 0; code < 256; ++code)
            for (size_t size : {0u, 1u, 3u, 7u, 9u}) {
                std::vector<uint8_t> payload(size, static_cast<uint8_t>(0xA5 ^ code));
                add(link::buildFrame(static_cast<uint8_t>(code), {payload}));
            }
        const uint8_t noRecord[] = {1, 2, 3};
        add(link::videoConfigFrame(noRecord, 320, 240));
        add(link::audioConfigFrame({}, 4000, 48000));  // channels no microphone has
        add(link::audioConfigFrame({}, 2, 0));
        // Real media after the nonsense: the receiver must still be able to take a good
        // configuration and record from it.
        const auto& clip = testtools::encodedClip(320, 240);
        add(link::audioConfigFrame({}, 2, 48000));
        add(link::videoConfigFrame(clip.avcC, 320, 240));
        for (int i = 0; i < 30; ++i) {
            add(link::videoFrameFrame(clip.frames[static_cast<size_t>(i)], 7.0 + i / 30.0));
            // One byte too many: 6400 bytes are 1600 frames of 16-bit stereo, 1/30 s at 48000 Hz,
            // and the last byte is part of no whole sample.
            add(link::buildFrame(LinkMessageType::AudioSamples, std::vector<uint8_t>(6401, 0)));
        }
        // The length in front says 99 bytes, but only one follows.
        add(link::videoFrameFrame(std::vector<uint8_t>{0, 0, 0, 99, 0x65}, 9.0));  // size lies
        add(link::videoFrameFrame({}, std::nan("")));
        add({0, 0, 0, 0});  // a header without a type: the link cannot go on
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        // Reads until the receiver closes its end. Closing a socket with unread data can reset the
        // connection, and the receiver could lose frames it has not read yet.
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
        ::close(listener);
    });

    SessionOptions options;
    options.recordPath = dir.file("nonsense.mkv");
    options.firstBackoff = 0.05;
    options.giveUpAfter = 0.5;  // nobody listens after the first connection
    ReceiverSession session(at(ntohs(addr.sin_port)), nullptr, options);
    EXPECT_EQ(session.run(), ReceiverSession::Result::Failed);  // gave up waiting for it
    // The thread uses this function's variables by reference, so it must end before they go.
    camera.join();

    // The later attempts are refused and do not count.
    EXPECT_EQ(session.connections(), 1);
    // The good configuration is what remains: neither the 4000 channels nor the rate of 0 shows.
    EXPECT_EQ(session.status().audioChannels(), 2);
    EXPECT_EQ(session.status().width(), 320);
    // The broken configurations did not split the recording into further files.
    ASSERT_EQ(session.recorder()->segments().size(), 1u);
    std::string error;
    auto probed = testsupport::probeMedia(options.recordPath.value(), &error);
    ASSERT_TRUE(probed) << error;
    ASSERT_TRUE(probed->stream("video") && probed->stream("audio"));
    // The 30 good frames must be there; the bound leaves open whether the broken ones at the end
    // add a packet.
    EXPECT_GE(probed->stream("video")->packets, 30);
    EXPECT_EQ(probed->stream("audio")->channels, 2);
}

}  // namespace
}  // namespace vistrelo::tv

namespace vistrelo::tv {
namespace {

TEST(ReceiverSession, TheCamerasRecordButtonRecordsInControlMode) {
    TempDir dir;
    LogCapture log;
    FakeCamera camera({});
    ASSERT_TRUE(camera.start());
    SessionOptions options;
    // With this path and no recordPath the session connects without recording, and starts a file
    // when the camera's button is pressed.
    options.cameraRecordPath = dir.file("button.mkv");
    ReceiverSession session(at(camera.port()), nullptr, options);
    std::thread receiver([&] { session.run(); });
    ASSERT_TRUE(camera.waitForAccepted(1, 10.0));

    auto durations = [](const std::vector<ReceivedCommand>& all) {
        return ofType(all, LinkMessageType::RecordDuration);
    };
    for (int take = 0; take < 2; ++take) {
        // Counted before the press, so that the second take cannot be satisfied by the seconds of
        // the first.
        const size_t before = durations(camera.commands()).size();
        camera.pressRecord(true);
        // The receiver answers with RecordStart (a key frame) and counts the seconds.
        ASSERT_TRUE(camera.waitForCommands(
            [&](const std::vector<ReceivedCommand>& all) {
                const auto d = durations(all);
                // The size check comes first: more than `before` also means that the list is not
                // empty, so back() is valid.
                return d.size() > before &&
                       link::readRecordDuration(d.back().payload).value_or(0) >= 1;
            },
            10.0));
        camera.pressRecord(false);
    }
    // Both takes must have been closed by the button before the session is stopped; a recording
    // still open then would be ended by the receiver instead. The count of 2 includes the first
    // take's line, logged earlier.
    EXPECT_TRUE(log.waitFor("The recording stopped", 2, 10.0));
    session.requestStop();
    receiver.join();

    const auto files = session.recordings();
    // Each press opens a new numbered file, so the path given in the options is never a file's
    // name itself.
    ASSERT_EQ(files,
              (std::vector<std::string>{dir.file("button-001.mkv"), dir.file("button-002.mkv")}));
    for (const auto& f : files) expectPlayable(f, 320, 240, std::nullopt);
    // One RecordStart for each take, sent in answer to the button.
    EXPECT_EQ(ofType(camera.commands(), LinkMessageType::RecordStart).size(), 2u);
    EXPECT_TRUE(ofType(camera.commands(), LinkMessageType::RecordStop).empty())
        << "the camera stopped the recordings itself";
}

}  // namespace
}  // namespace vistrelo::tv
