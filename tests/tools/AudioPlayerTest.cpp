// The viewer's audio player against a real sound server: a private PipeWire (pipewire,
// wireplumber and pipewire-pulse on a D-Bus session of the test's own, in a runtime directory of
// its own) with a null sink whose monitor `parec` records.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"
#include "vistrelo-tv/AudioPlayer.h"

namespace vistrelo::tv {
namespace {

using namespace std::chrono_literals;
using testsupport::runCommand;
using testsupport::shellQuote;

bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The sound server, for the life of a test. The test's own environment points libpulse at it.
class PrivateSoundServer {
  public:
    PrivateSoundServer() {
        for (const char* p :
             {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl", "parec"})
            if (!onPath(p)) {
                _missing = p;
                return;
            }
        std::filesystem::create_directories(_dir.file("run"));
        ::chmod(_dir.file("run").c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", _dir.file("run").c_str(), 1);
        const std::string bus =
            runCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1");
        std::istringstream words(bus);
        std::string address;
        words >> address >> _busPid;
        if (address.empty() || _busPid <= 0) return;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        _pids.push_back(spawn({"pipewire"}, _dir.file("pipewire.log")));
        if (!waitFor(_dir.file("run/pipewire-0"))) return;
        _pids.push_back(spawn({"wireplumber"}, _dir.file("wireplumber.log")));
        _pids.push_back(spawn({"pipewire-pulse"}, _dir.file("pipewire-pulse.log")));
        const std::string socket = _dir.file("run/pulse/native");
        if (!waitFor(socket)) return;
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        int status = -1;
        for (int attempt = 0; attempt < 50 && status != 0; ++attempt) {
            runCommand("pactl load-module module-null-sink sink_name=vistrelo_test >/dev/null 2>&1",
                       &status);
            if (status != 0) std::this_thread::sleep_for(100ms);
        }
        if (status != 0) return;
        runCommand("pactl set-default-sink vistrelo_test", &status);
        _ready = status == 0;
    }
    ~PrivateSoundServer() {
        stopRecording();
        for (auto it = _pids.rbegin(); it != _pids.rend(); ++it) {
            ::kill(*it, SIGTERM);
            ::waitpid(*it, nullptr, 0);
        }
        if (_busPid > 0) ::kill(_busPid, SIGTERM);
        for (const char* name : {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
            ::unsetenv(name);
    }
    bool ready() const { return _ready; }
    std::string recorderLog() const {
        return runCommand("cat " + shellQuote(_dir.file("parec.log")) + " " +
                          shellQuote(_dir.file("wireplumber.log")) + " | tail -5");
    }
    const std::string& missing() const { return _missing; }

    // Records what the sink plays, mono 48 kHz 16-bit, until stopRecording().
    void startRecording() {
        _recorder = spawn({"sh", "-c",
                           "exec parec -d vistrelo_test.monitor --format=s16le --rate=48000 "
                           "--channels=1 --raw > " +
                               shellQuote(_dir.file("recorded.raw"))},
                          _dir.file("parec.log"));
        // Linked once the sink's silence comes out (parec writes in blocks of 64 KiB).
        for (int i = 0; i < 100; ++i) {
            std::error_code ec;
            if (std::filesystem::file_size(_dir.file("recorded.raw"), ec) > 0 && !ec) return;
            std::this_thread::sleep_for(50ms);
        }
    }
    std::vector<int16_t> stopRecording() {
        if (_recorder <= 0) return {};
        ::kill(_recorder, SIGTERM);
        ::waitpid(_recorder, nullptr, 0);
        _recorder = -1;
        std::ifstream in(_dir.file("recorded.raw"), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

  private:
    static bool waitFor(const std::string& path) {
        for (int i = 0; i < 100; ++i) {
            if (std::filesystem::exists(path)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    testsupport::TempDir _dir{"vistrelo-sound"};
    std::string _missing;
    std::vector<pid_t> _pids;
    pid_t _busPid = -1;
    pid_t _recorder = -1;
    bool _ready = false;
};

// `seconds` of a 440 Hz tone, mono 48 kHz 16-bit little-endian.
std::vector<uint8_t> tone(double seconds) {
    std::vector<uint8_t> out;
    const int n = int(seconds * 48000);
    for (int i = 0; i < n; ++i) {
        const auto s = int16_t(12000 * std::sin(2 * M_PI * 440 * i / 48000.0));
        out.push_back(uint8_t(s & 0xFF));
        out.push_back(uint8_t((s >> 8) & 0xFF));
    }
    return out;
}

// Samples louder than a quiet floor.
size_t loudSamples(const std::vector<int16_t>& samples) {
    size_t n = 0;
    for (auto s : samples) n += std::abs(int(s)) > 3000;
    return n;
}

// Waits for the player's line that its stream is open ("Sound: ..."), which the log sink
// installed by SoundLog collects.
struct SoundLog {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;  // guarded by mutex
    SoundLog() {
        platform::setLogSink([this](const std::string& line) {
            if (line.rfind("Sound: ", 0) != 0) return;
            std::lock_guard lock(mutex);
            open = true;
            changed.notify_all();
        });
    }
    ~SoundLog() { platform::setLogSink({}); }
    bool waitOpen() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return open; });
    }
};

constexpr size_t kBytesPerSecond = 48000 * 2;
constexpr size_t kBuffer = 1024 * 2;  // the camera's buffers are about this size

TEST(AudioPlayer, PlaysWhatArrivesInTimeThroughTheSoundServer) {
    SoundLog log;
    PrivateSoundServer server;
    if (!server.missing().empty()) GTEST_SKIP() << "needs " << server.missing();
    ASSERT_TRUE(server.ready());
    server.startRecording();
    const auto audio = tone(1.0);
    const std::vector<uint8_t> silence(size_t(1.5 * kBytesPerSecond), 0);
    {
        AudioPlayer player("vistrelo-tv-test");
        player.configure(1, 48000);
        ASSERT_TRUE(log.waitOpen());
        // At the pace a camera sends it.
        auto paced = [&player](std::span<const uint8_t> pcm) {
            const auto start = std::chrono::steady_clock::now();
            for (size_t at = 0; at < pcm.size(); at += kBuffer) {
                player.push(pcm.subspan(at, std::min(kBuffer, pcm.size() - at)));
                std::this_thread::sleep_until(
                    start +
                    std::chrono::microseconds((at + kBuffer) * 1'000'000 / kBytesPerSecond));
            }
        };
        // Half a second first: the server links the new stream to its sink meanwhile, and
        // what piles up before that is cut back like any backlog.
        paced(std::span(silence).first(kBytesPerSecond / 2));
        const uint64_t played = player.playedBytes(), dropped = player.droppedBytes();
        paced(audio);
        // Silence after it keeps the sink running until the recorder has written the tone.
        paced(silence);
        // Nearly all of it plays; a server that falls behind on a loaded machine (PipeWire
        // without real-time priority) has some cut back as a backlog.
        const uint64_t given = audio.size() + silence.size();
        EXPECT_GE(player.playedBytes() - played, given * 3 / 4);
        EXPECT_LE(player.droppedBytes() - dropped, given / 4);
    }
    const auto recorded = server.stopRecording();
    // Most of the tone came out of the sink: as many loud samples as the tone has, but for a
    // little lost at its edges and to the server's resampling.
    std::vector<int16_t> sent(audio.size() / 2);
    std::memcpy(sent.data(), audio.data(), sent.size() * 2);
    EXPECT_GT(loudSamples(recorded), loudSamples(sent) * 6 / 10)
        << recorded.size() << " samples; " << server.recorderLog();
}

TEST(AudioPlayer, ABurstIsCutBackSoTheSoundStaysWithThePicture) {
    SoundLog log;
    PrivateSoundServer server;
    if (!server.missing().empty()) GTEST_SKIP() << "needs " << server.missing();
    ASSERT_TRUE(server.ready());
    AudioPlayer player("vistrelo-tv-test");
    player.configure(1, 48000);
    ASSERT_TRUE(log.waitOpen());
    // Two seconds at once (a link that stalled and caught up): what waits beyond the backlog
    // is dropped rather than played late.
    const auto audio = tone(2.0);
    for (size_t at = 0; at < audio.size(); at += kBuffer)
        player.push(std::span(audio).subspan(at, std::min(kBuffer, audio.size() - at)));
    std::this_thread::sleep_for(600ms);
    const uint64_t bound = kBytesPerSecond * (AudioPlayer::kMaxBacklogMillis + 200) / 1000;
    EXPECT_LE(player.playedBytes(), bound);
    EXPECT_GE(player.droppedBytes(), audio.size() - bound);
}

TEST(AudioPlayer, WithoutASoundServerItSaysSoAndDropsTheAudio) {
    testsupport::TempDir dir("vistrelo-nosound");
    ::setenv("PULSE_SERVER", ("unix:" + dir.file("nothing-here")).c_str(), 1);
    std::vector<std::string> lines;
    std::mutex mutex;
    platform::setLogSink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    const auto audio = tone(0.2);
    {
        AudioPlayer player("vistrelo-tv-test");
        player.configure(2, 44100);
        for (int i = 0; i < 50; ++i) {
            player.push(audio);
            std::lock_guard lock(mutex);
            if (!lines.empty()) break;
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(player.playedBytes(), 0u);
        EXPECT_GT(player.droppedBytes(), 0u);
    }
    platform::setLogSink({});
    ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("No sound: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace vistrelo::tv
