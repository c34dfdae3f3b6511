// A hostile local network at the default limits: a crowd of idle RTSP connections and a flood
// of link strangers (connect, sometimes a wrong passcode, close) while the honest receiver,
// accepted with the right passcode, streams on. It must keep getting video throughout, no
// stranger may get in, and afterwards the camera's descriptors, threads and memory are back
// where they were and its log grew by a few lines per connection at most.

#include <gtest/gtest.h>

#include <mutex>

#include "HostilePeers.h"
#include "support/LinkTestClient.h"
#include "support/TempDir.h"

namespace vistrelo::soak {
namespace {

using link::LinkMessageType;
using Clock = std::chrono::steady_clock;

const std::string kPasscode = "honest passcode";
// Resident memory may differ this much between two moments of the same working set (the
// allocator's arenas; see SoakTest.cpp); a leak of 16 KiB per idle RTSP connection exceeds it.
constexpr long kRssToleranceKiB = 16 * 1024;
// What the camera may log per connection made to it: the link logs a stranger's arrival and
// departure and perhaps a wrong answer, a refusal or an episode of an unreadable keychain.
constexpr double kLogLinesPerConnection = 4;
constexpr double kLogBytesPerConnection = 512;

// The accepted receiver, reading everything on a thread of its own and timing the gaps
// between its video frames.
class HonestReceiver {
  public:
    bool start(uint16_t port) {
        if (!_client.connect(port) || !_client.handshake(kPasscode, 30s)) return false;
        _thread = std::thread([this] { run(); });
        return true;
    }
    ~HonestReceiver() { stop(); }
    void stop() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }
    long videoFrames() const { return _videoFrames; }
    bool lost() const { return _lost; }
    // The longest time between two video frames since the last resetGap(), or since the last
    // frame if that is longer (a receiver that stopped getting video shows it at once).
    Clock::duration longestGap() const {
        std::lock_guard lock(_mutex);
        return std::max(_longestGap, Clock::now() - _lastFrame);
    }
    void resetGap() {
        std::lock_guard lock(_mutex);
        _longestGap = {};
    }
    const std::string& error() const { return _client.error(); }

  private:
    void run() {
        while (!_stop) {
            const auto frame = _client.readFrame(1s);
            if (!frame) {
                if (_client.peerClosed() || !_client.error().empty()) {
                    _lost = true;
                    return;
                }
                continue;
            }
            if (!frame->is(LinkMessageType::VideoFrame)) continue;
            const auto now = Clock::now();
            std::lock_guard lock(_mutex);
            if (_videoFrames++ > 0) _longestGap = std::max(_longestGap, now - _lastFrame);
            _lastFrame = now;
        }
    }

    testsupport::LinkTestClient _client;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _lost{false};
    std::atomic<long> _videoFrames{0};
    mutable std::mutex _mutex;
    Clock::duration _longestGap{};
    Clock::time_point _lastFrame = Clock::now();
};

// CPU seconds the process has used (user and system), from /proc/PID/stat.
double cpuSeconds(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::atol(field.c_str());
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

TEST(HostileNetworkSoak, IdleRtspCrowdAndLinkFloodWhileTheReceiverStreams) {
    const long crowdSize = knob("VISTRELO_SOAK_IDLE_RTSP", kSanitized ? 200 : 1000);
    const long seconds = knob("VISTRELO_SOAK_FLOOD_SECONDS", 10);
    // The crowd and the flood are this process's descriptors too.
    ASSERT_GE(raiseOwnDescriptorLimit(), static_cast<rlim_t>(crowdSize + 64));

    CameraProcess camera;
    ASSERT_TRUE(camera.setPasscode(kPasscode));
    const uint16_t rtspPort = testsupport::freeLoopbackPort();
    camera.start({"--rtsp=" + std::to_string(rtspPort)});
    const uint16_t linkPort = camera.waitForPort();
    ASSERT_NE(linkPort, 0) << camera.logTail();
    ASSERT_TRUE(camera.waitForLog("RTSP server: open rtsp://")) << camera.logTail();

    HonestReceiver honest;
    ASSERT_TRUE(honest.start(linkPort)) << honest.error() << "\n" << camera.logTail();
    ASSERT_TRUE(eventually([&] { return honest.videoFrames() >= 30; }, 30s)) << camera.logTail();

    // Warm-up: what the program makes on first use of either listener exists before the level
    // is taken.
    {
        IdleRtspCrowd few(rtspPort);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(few.open());
        for (int i = 0; i < 20; ++i) probeLink(linkPort, strangerAddress(i), i % 4 == 3, 300ms);
    }
    // Every connection made so far has been handled to its end (the honest one stays).
    const auto settled = [&] {
        const std::string log = camera.log();
        return countOf(log, "Client disconnected") == countOf(log, "Client connected") &&
               countOf(log, "Link: socket disconnected") + 1 ==
                   countOf(log, "Link: new connection from");
    };
    ASSERT_TRUE(eventually(settled, 30s)) << camera.logTail();
    const ProcessCounts before = camera.counts();
    const std::string fdsBefore = describeFds(camera.pid());
    const std::string threadsBefore = describeThreads(camera.pid());
    const size_t logBytesBefore = camera.log().size();
    const size_t logLinesBefore = countOf(camera.log(), "\n");
    const double cpuBefore = cpuSeconds(camera.pid());
    const auto began = Clock::now();
    honest.resetGap();

    // The crowd: as many as the camera's RTSP cap lets in are held, the rest refused.
    IdleRtspCrowd crowd(rtspPort);
    long connectFailures = 0;
    for (long i = 0; i < crowdSize; ++i) connectFailures += !crowd.open();
    ProbeFlood flood(linkPort, 300ms);
    long rtspAttempts = crowdSize;
    IdleRtspCrowd::Closes closes;
    size_t held = 0;
    const auto end = began + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(1s);  // the crowd is looked at once a second
        const auto swept = crowd.sweep();
        closes.refused += swept.refused;
        closes.timedOut += swept.timedOut;
        rtspAttempts += swept.timedOut;  // opened again
        held = std::max(held, crowd.size());
        ASSERT_TRUE(camera.alive()) << camera.logTail();
    }
    const double cpuDuring = cpuSeconds(camera.pid()) - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    const ProbeTally& tally = flood.stop();
    const auto gap = honest.longestGap();
    const long framesDuring = honest.videoFrames();
    crowd.closeAll();

    ASSERT_TRUE(eventually(settled, 60s)) << camera.logTail();
    ProcessCounts after;
    const bool back = eventually(
        [&] {
            after = camera.counts();
            return after.fds <= before.fds && after.threads <= before.threads;
        },
        30s);
    const std::string log = camera.log();
    const size_t logBytes = log.size() - logBytesBefore;
    const size_t logLines = countOf(log, "\n") - logLinesBefore;
    const long connections = rtspAttempts + tally.probes.load();

    figure(
        "hostile-network idle_rtsp=%ld seconds=%ld rtsp_attempts=%ld rtsp_held_max=%zu "
        "rtsp_refused=%ld rtsp_timed_out=%ld rtsp_connect_failures=%ld probes=%ld "
        "passcode_requests=%ld closed=%ld silent=%ld no_connection=%ld admitted=%ld "
        "honest_video_frames=%ld honest_longest_gap_ms=%.0f camera_cpu_percent=%.0f "
        "fds %ld->%ld threads %ld->%ld rss_kib %ld->%ld log_bytes=%zu log_lines=%zu "
        "log_bytes_per_connection=%.1f",
        crowdSize, seconds, rtspAttempts, held, closes.refused, closes.timedOut, connectFailures,
        tally.probes.load(), tally.passcodeRequests.load(), tally.closed.load(),
        tally.silent.load(), tally.noConnection.load(), tally.admitted.load(), framesDuring,
        milliseconds(gap), 100 * cpuDuring / wall, before.fds, after.fds, before.threads,
        after.threads, before.rssKiB, after.rssKiB, logBytes, logLines,
        static_cast<double>(logBytes) / static_cast<double>(connections));

    EXPECT_EQ(tally.admitted.load(), 0)
        << "a stranger got frame type " << tally.lastAdmittedType.load();
    EXPECT_GT(tally.passcodeRequests.load(), 0) << "the flood never reached the link";
    EXPECT_GT(held, 0u) << "no idle RTSP connection was held";
    // Past the RTSP server's idle time-out (30 s) the held ones are let go and opened again.
    if (seconds >= 45) {
        EXPECT_GT(closes.timedOut, 0) << "idle RTSP connections were never closed";
    }
    // The receiver kept its place and its video: a key frame comes at most every few seconds,
    // frames every 33 ms; a receiver pushed off or starved shows a gap as long as the run.
    EXPECT_FALSE(honest.lost()) << honest.error() << "\n" << camera.logTail();
    EXPECT_LT(gap, 5s) << "the honest receiver went " << milliseconds(gap) << " ms without video";
    EXPECT_TRUE(back) << "descriptors " << before.fds << " -> " << after.fds << ", threads "
                      << before.threads << " -> " << after.threads << "\nbefore:\n"
                      << fdsBefore << threadsBefore << "\nafter:\n"
                      << describeFds(camera.pid()) << describeThreads(camera.pid());
    if (!kSanitized) {
        EXPECT_LE(after.rssKiB - before.rssKiB, kRssToleranceKiB);
    }
    EXPECT_LE(static_cast<double>(logLines), kLogLinesPerConnection * connections + 100);
    EXPECT_LE(static_cast<double>(logBytes), kLogBytesPerConnection * connections + 16384);
    EXPECT_TRUE(camera.alive());
}

}  // namespace
}  // namespace vistrelo::soak
