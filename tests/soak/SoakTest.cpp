// Soak and fault runs against `vistrelo --headless` as a process: connect and disconnect
// cycles while streaming (with and without a passcode, closing in the middle of frames), slow
// and half-open receivers, RTSP players in cycles and one that vanishes, and a writer of the
// keychain and the preferences killed again and again. The counts have defaults for CI;
// scripts/soak sets the long form through the VISTRELO_SOAK_* variables.

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "SoakSupport.h"
#include "platform/linux/FileStores.h"

namespace vistrelo::soak {
namespace {

using link::LinkMessageType;

// Resident memory may differ by this much between two idle moments of the same process
// without anything having leaked: glibc keeps freed blocks in its per-thread arenas and trims
// them lazily, and each capture run's encoder and frame pool (tens of MiB at 1080p) land in
// different places. A leak of one frame buffer per cycle (at least 460 KiB at 640x480) or of
// 16 KiB per cycle over 1,000 cycles exceeds it.
constexpr long kRssToleranceKiB = 16 * 1024;

// The descriptors and threads of an idle camera: after the last receiver's close has been
// handled and the capture has stopped.
ProcessCounts idleCounts(const CameraProcess& camera, size_t connections) {
    eventually([&] { return countOf(camera.log(), "Link: socket disconnected") >= connections; });
    return camera.counts();
}

// Waits until descriptors and threads are back to `before`; false when they stay above it.
bool backToLevel(const CameraProcess& camera, const ProcessCounts& before, ProcessCounts& after) {
    const bool ok = eventually(
        [&] {
            after = camera.counts();
            return after.fds <= before.fds && after.threads <= before.threads;
        },
        30s);
    after = camera.counts();
    return ok;
}

class ConnectCycles : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectCycles, DescriptorsThreadsAndMemoryComeBack) {
    const bool withPasscode = GetParam();
    const std::string passcode = "soak passcode";
    CameraProcess camera;
    if (withPasscode) {
        ASSERT_TRUE(camera.setPasscode(passcode));
    }
    camera.start();
    const uint16_t port = camera.waitForPort();
    ASSERT_NE(port, 0) << camera.logTail();

    const std::optional<std::string> answer =
        withPasscode ? std::optional<std::string>(passcode) : std::nullopt;
    size_t connections = 0;
    // One cycle; its kind rotates: a clean close after a video frame, a close in the middle of
    // the camera's video frame, a close in the middle of the receiver's own command frame, a
    // reset right after acceptance, and a close before acceptance (after a wrong passcode).
    auto cycle = [&](long i) -> std::string {
        RawPeer peer;
        if (!peer.connect(port)) return "connect";
        ++connections;
        const int kind = static_cast<int>(i % 5);
        if (kind == 4) {
            if (withPasscode) {
                if (!peer.sendAll(link::buildFrame(LinkMessageType::Passcode,
                                                   std::vector<uint8_t>{'n', 'o'})))
                    return "send";
                uint8_t request[10];
                if (!peer.readExact(request, 10)) return "no second passcode request";
                if (request[9] != static_cast<uint8_t>(LinkMessageType::Passcode)) return "order";
            }
            peer.close();
            return "";
        }
        if (!peer.handshake(answer)) return "handshake";
        uint32_t size = 0;
        switch (kind) {
            case 0:
                if (!peer.waitForType(LinkMessageType::VideoFrame, &size)) return "no video";
                if (!peer.skip(size)) return "short video frame";
                peer.close();
                break;
            case 1:
                if (!peer.waitForType(LinkMessageType::VideoFrame, &size)) return "no video";
                if (!peer.skip(size / 2)) return "short video frame";
                peer.close();
                break;
            case 2: {
                auto frame =
                    link::buildFrame(LinkMessageType::FocusPoint, std::vector<uint8_t>(8, 0x3f));
                frame.resize(9);  // header, type and half of x
                if (!peer.sendAll(frame)) return "send";
                peer.close();
                break;
            }
            default:
                peer.abort();
                break;
        }
        return "";
    };

    const long cycles = knob("VISTRELO_SOAK_CYCLES", kSanitized ? 50 : 1000);
    const long warmUp = 10;
    for (long i = 0; i < warmUp; ++i) ASSERT_EQ(cycle(i), "") << camera.logTail();
    const ProcessCounts before = idleCounts(camera, connections);

    std::vector<std::string> failures;
    ProcessCounts middle;
    std::string trace;  // resident KiB after each tenth of the cycles
    for (long i = 0; i < cycles; ++i) {
        const std::string failure = cycle(i);
        if (!failure.empty()) failures.push_back("cycle " + std::to_string(i) + ": " + failure);
        if (failures.size() > 5) break;
        if (i == cycles / 2) middle = camera.counts();
        if ((i + 1) % std::max(1L, cycles / 10) == 0) {
            trace += std::to_string(camera.counts().rssKiB) + " ";
        }
    }
    ASSERT_TRUE(failures.empty()) << failures.front() << "\n" << camera.logTail();
    ASSERT_TRUE(camera.alive());

    idleCounts(camera, connections);
    ProcessCounts after;
    const bool back = backToLevel(camera, before, after);
    figure(
        "connect-cycles passcode=%s cycles=%ld fds %ld->%ld threads %ld->%ld "
        "rss_kib %ld->%ld (middle %ld; by tenths %s)",
        withPasscode ? "yes" : "no", cycles, before.fds, after.fds, before.threads, after.threads,
        before.rssKiB, after.rssKiB, middle.rssKiB, trace.c_str());
    EXPECT_TRUE(back) << "descriptors " << before.fds << " -> " << after.fds << ", threads "
                      << before.threads << " -> " << after.threads;
    // Under the sanitizers the allocator quarantines freed memory: only counts are compared.
    if (!kSanitized) {
        EXPECT_LE(after.rssKiB - before.rssKiB, kRssToleranceKiB);
    }
    // Every receiver's connection was handled to its end.
    EXPECT_EQ(countOf(camera.log(), "Link: socket disconnected"), connections);
}

INSTANTIATE_TEST_SUITE_P(Soak, ConnectCycles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Passcode" : "NoPasscode"; });

// --- Slow receivers -------------------------------------------------------------------------

// The link's queue cap: max(4 MiB, two seconds of video at the rate seen).
constexpr long kMinimumCapBytes = 4L << 20;
// The queue may pass the cap by the frame that crossed it (a key frame is at most a few hundred
// KiB at these rates) and by the buffers in flight inside the process: 1 MiB covers both.
constexpr long kCapSlackBytes = 1L << 20;

struct Streaming {
    long bytesPerSecond = 0;  // video payload
    long normalPeakKiB = 0;   // VmHWM while a receiver reads everything
};

// A receiver that reads everything for `seconds`: the rate and the memory peak of normal work.
// `peer` stays connected, so the capture goes on when the next receiver takes over.
Streaming measureNormalStreaming(CameraProcess& camera, RawPeer& peer, uint16_t port, int seconds) {
    Streaming result;
    if (!peer.connect(port) || !peer.handshake(std::nullopt)) return result;
    uint32_t size = 0;
    if (!peer.waitForType(LinkMessageType::VideoFrame, &size) || !peer.skip(size)) return result;
    resetPeak(camera.pid());
    long videoBytes = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        const auto header = peer.readHeader();
        if (!header || !peer.skip(header->second)) return result;
        if (header->first == static_cast<uint8_t>(LinkMessageType::VideoFrame))
            videoBytes += header->second;
    }
    result.bytesPerSecond = videoBytes / seconds;
    result.normalPeakKiB = camera.counts().peakRssKiB;
    return result;
}

// The queue size the camera logged when it began to drop, or -1.
long loggedQueueAtDrop(const std::string& log) {
    const std::string needle = "Link: the receiver reads too slowly: ";
    const auto at = log.find(needle);
    return at == std::string::npos ? -1 : std::atol(log.c_str() + at + needle.size());
}

enum class SlowKind { Stalled, ByteASecond, HalfOpen };

void slowReceiver(SlowKind kind) {
    CameraProcess camera;
    camera.start();
    const uint16_t port = camera.waitForPort();
    ASSERT_NE(port, 0) << camera.logTail();
    RawPeer normalPeer;
    const Streaming normal = measureNormalStreaming(camera, normalPeer, port, 3);
    ASSERT_GT(normal.bytesPerSecond, 0) << camera.logTail();
    const long cap = std::max(kMinimumCapBytes, 2 * normal.bytesPerSecond);

    // 30 s: the queue reaches its 4 MiB cap after about 11 s at these rates, and the camera
    // then drops for the rest; scripts/soak runs the long form.
    const long seconds = kind == SlowKind::Stalled ? knob("VISTRELO_SOAK_STALL_SECONDS", 30)
                                                   : knob("VISTRELO_SOAK_TRICKLE_SECONDS", 30);
    RawPeer slow;
    // A small receive window, so the queue builds in the camera rather than in the kernel.
    ASSERT_TRUE(slow.connect(port, 4096));
    ASSERT_TRUE(slow.handshake(std::nullopt));
    normalPeer.close();  // replaced: the capture runs on for the slow receiver
    resetPeak(camera.pid());
    const auto start = std::chrono::steady_clock::now();
    long bytesRead = 0;
    if (kind == SlowKind::HalfOpen) {
        // The receiver's side is gone for sending and it reads nothing any more: the camera
        // sees the end of its input and must let the connection go.
        ::shutdown(slow.fd(), SHUT_WR);
        ASSERT_TRUE(eventually(
            [&] { return countOf(camera.log(), "Link: socket disconnected") >= 2; }, 30s))
            << camera.logTail();
    } else {
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
            if (kind == SlowKind::ByteASecond) {
                uint8_t byte;
                if (slow.readExact(&byte, 1, 5s)) ++bytesRead;
            }
            std::this_thread::sleep_for(1s);  // the receiver's pace, not a wait for an event
            ASSERT_TRUE(camera.alive());
        }
    }
    const long peakKiB = camera.counts().peakRssKiB;
    const long growthBytes = (peakKiB - normal.normalPeakKiB) * 1024;

    // The camera serves the next receiver; the slow one is let go.
    RawPeer next;
    ASSERT_TRUE(next.connect(port));
    ASSERT_TRUE(next.handshake(std::nullopt)) << camera.logTail();
    uint32_t size = 0;
    EXPECT_TRUE(next.waitForType(LinkMessageType::VideoFrame, &size)) << camera.logTail();
    const ProcessCounts afterNext = camera.counts();

    const char* name = kind == SlowKind::Stalled       ? "stalled"
                       : kind == SlowKind::ByteASecond ? "byte-a-second"
                                                       : "half-open";
    figure(
        "slow-receiver kind=%s seconds=%ld video_bytes_per_s=%ld cap_bytes=%ld "
        "normal_peak_kib=%ld slow_peak_kib=%ld growth_bytes=%ld bytes_read=%ld "
        "rss_after_next_kib=%ld queue_logged_at_drop=%ld",
        name, kind == SlowKind::HalfOpen ? 0L : seconds, normal.bytesPerSecond, cap,
        normal.normalPeakKiB, peakKiB, growthBytes, bytesRead, afterNext.rssKiB,
        loggedQueueAtDrop(camera.log()));
    if (!kSanitized) {
        EXPECT_LE(growthBytes, cap + kCapSlackBytes);
    }
    if (kind != SlowKind::HalfOpen) {
        EXPECT_NE(camera.log().find("Link: the receiver reads too slowly"), std::string::npos)
            << "the queue never reached its cap";
    }
}

TEST(SlowReceiver, StoppedReading) {
    slowReceiver(SlowKind::Stalled);
}
TEST(SlowReceiver, ReadsAByteASecond) {
    slowReceiver(SlowKind::ByteASecond);
}
TEST(SlowReceiver, HalfOpenConnection) {
    slowReceiver(SlowKind::HalfOpen);
}

// --- Stores killed in the middle of writes --------------------------------------------------

TEST(KillDuringWrites, KeychainAndPreferencesReadOldOrNew) {
    char pattern[] = "/tmp/vistrelo-kill-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    const fs::path keychain = dir / "data" / "keychain";
    const fs::path preferences = dir / "config" / "preferences";
    const std::string oldValue(3000, 'o');
    const std::string newValue(9000, 'n');
    ASSERT_TRUE(platform::linux_backend::FileSecretStore(keychain).setPassword(
        "vistr", oldValue, "org.vistrelo.camera_vistrpasscodeservice"));
    ASSERT_TRUE(
        platform::linux_backend::FilePreferences(preferences).setBool("PRIVATE_MODE", false));

    const long rounds = knob("VISTRELO_SOAK_KILL_ROUNDS", 1000);
    std::mt19937 random(7);
    long torn = 0, changedSecret = 0, changedFlag = 0;
    std::string lastSecret = oldValue;
    bool lastFlag = false;
    for (long round = 0; round < rounds; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            platform::linux_backend::FileSecretStore secrets(keychain);
            platform::linux_backend::FilePreferences prefs(preferences);
            for (long i = 0;; ++i) {
                secrets.setPassword("vistr", i % 2 ? oldValue : newValue,
                                    "org.vistrelo.camera_vistrpasscodeservice");
                prefs.setBool("PRIVATE_MODE", i % 2 == 0);
                if (i == 0) {
                    const char byte = 1;
                    (void)!::write(ready[1], &byte, 1);  // writing goes on from here
                }
            }
        }
        ::close(ready[1]);
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::usleep(random() % 3000);  // somewhere in the writes that follow
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const auto secret = platform::linux_backend::FileSecretStore(keychain).password(
            "vistr", "org.vistrelo.camera_vistrpasscodeservice");
        const auto flag =
            platform::linux_backend::FilePreferences(preferences).boolForKey("PRIVATE_MODE");
        if (!secret || (*secret != oldValue && *secret != newValue) || !flag) {
            ++torn;
            continue;
        }
        changedSecret += *secret != lastSecret;
        changedFlag += *flag != lastFlag;
        lastSecret = *secret;
        lastFlag = *flag;
    }
    figure("kill-during-writes rounds=%ld torn=%ld keychain_changes=%ld preference_changes=%ld",
           rounds, torn, changedSecret, changedFlag);
    EXPECT_EQ(torn, 0);
    // The kills landed while writes were going on, not only before the first one.
    EXPECT_GT(changedSecret, 0);
    EXPECT_GT(changedFlag, 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vistrelo::soak
