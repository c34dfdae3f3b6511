// RTSP players against `vistrelo --headless --rtsp=PORT`: many players setting up, playing and
// tearing down in cycles, then one that vanishes without TEARDOWN.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "SoakSupport.h"
#include "support/TempDir.h"

namespace vistrelo::soak {
namespace {

// A UDP socket on 127.0.0.1 at a port the system chose.
struct UdpPort {
    UdpPort() { fd = testsupport::bindLoopback(SOCK_DGRAM, port); }
    ~UdpPort() { ::close(fd); }
    // The number of datagrams that arrive within `limit` (stops at the first when `first`).
    int receive(std::chrono::milliseconds limit, bool first) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int n = 0;
        uint8_t buffer[2048];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return n;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 12 && (buffer[0] >> 6) == 2) {
                ++n;
                if (first) return n;
            }
        }
    }
    int fd = -1;
    uint16_t port = 0;
};

// One player: a control connection and its RTP/RTCP ports.
class Player {
  public:
    explicit Player(uint16_t port) : port_(port) {}

    // One whole response to `request`, or empty.
    std::string exchange(const std::string& method, const std::string& extra = "") {
        const std::string request = method + " rtsp://127.0.0.1:" + std::to_string(port_) +
                                    "/ RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" +
                                    extra + "\r\n";
        if (!peer_.sendAll(std::vector<uint8_t>(request.begin(), request.end()))) return "";
        std::string response;
        while (response.find("\r\n\r\n") == std::string::npos) {
            uint8_t c;
            if (!peer_.readExact(&c, 1, 10s)) return "";
            response.push_back(static_cast<char>(c));
        }
        const auto at = response.find("Content-Length: ");
        if (at != std::string::npos) {
            const size_t length = std::strtoul(response.c_str() + at + 16, nullptr, 10);
            std::string body(length, '\0');
            if (length && !peer_.readExact(reinterpret_cast<uint8_t*>(body.data()), length, 10s))
                return "";
            response += body;
        }
        return response;
    }

    // Up to PLAY and the first RTP packet; the failing step, or empty.
    std::string setUpAndPlay() {
        if (!peer_.connect(port_)) return "connect";
        if (exchange("OPTIONS").rfind("RTSP/1.0 200", 0) != 0) return "OPTIONS";
        // Until the encoder's first configuration DESCRIBE is answered 503.
        std::string describe;
        const bool described = eventually(
            [&] {
                describe = exchange("DESCRIBE", "Accept: application/sdp\r\n");
                return describe.rfind("RTSP/1.0 503", 0) != 0;
            },
            30s);
        if (!described || describe.rfind("RTSP/1.0 200", 0) != 0 ||
            describe.find("m=video") == std::string::npos)
            return "DESCRIBE";
        const std::string setup = exchange(
            "SETUP", "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp_.port) + "-" +
                         std::to_string(rtcp_.port) + "\r\n");
        if (setup.rfind("RTSP/1.0 200", 0) != 0) return "SETUP";
        if (exchange("PLAY").rfind("RTSP/1.0 200", 0) != 0) return "PLAY";
        if (rtp_.receive(15s, true) == 0) return "no RTP";
        return "";
    }
    std::string tearDown() {
        if (exchange("TEARDOWN").rfind("RTSP/1.0 200", 0) != 0) return "TEARDOWN";
        peer_.close();
        return "";
    }
    void vanish() { peer_.abort(); }
    UdpPort& rtp() { return rtp_; }

  private:
    uint16_t port_;
    RawPeer peer_;
    UdpPort rtp_;
    UdpPort rtcp_;
    int cseq_ = 0;
};

TEST(RtspSoak, PlayersInCyclesAndOneThatVanishes) {
    CameraProcess camera;
    const uint16_t port = testsupport::freeLoopbackPort();
    camera.start({"--rtsp=" + std::to_string(port)});
    ASSERT_TRUE(camera.waitForLog("RTSP server: open rtsp://")) << camera.logTail();

    // Warm-up: the first player waits for the encoder's configuration.
    {
        Player first(port);
        ASSERT_EQ(first.setUpAndPlay(), "") << camera.logTail();
        ASSERT_EQ(first.tearDown(), "");
    }
    ASSERT_TRUE(eventually([&] { return countOf(camera.log(), "Client disconnected") >= 1; }));
    const ProcessCounts start = camera.counts();

    const long players = knob("VISTRELO_SOAK_RTSP_PLAYERS", kSanitized ? 20 : 100);
    const long cycles = knob("VISTRELO_SOAK_RTSP_CYCLES", kSanitized ? 2 : 5);
    std::atomic<long> played{0};
    size_t sessions = 1;
    // All players at once, each through `cycles` sessions; the failures.
    auto batch = [&] {
        std::mutex m;
        std::vector<std::string> failures;
        std::vector<std::thread> threads;
        for (long p = 0; p < players; ++p) {
            threads.emplace_back([&, p] {
                for (long c = 0; c < cycles; ++c) {
                    Player player(port);
                    std::string failure = player.setUpAndPlay();
                    if (failure.empty()) failure = player.tearDown();
                    if (!failure.empty()) {
                        std::lock_guard lock(m);
                        failures.push_back("player " + std::to_string(p) + " cycle " +
                                           std::to_string(c) + ": " + failure);
                        return;
                    }
                    ++played;
                }
            });
        }
        for (auto& t : threads) t.join();
        sessions += static_cast<size_t>(players * cycles);
        return failures;
    };
    // Twice: the first batch brings the process to its working size, the second must not add
    // to it (a session that leaked would).
    auto failures = batch();
    ASSERT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front()
                                  << "\n"
                                  << camera.logTail();
    ASSERT_TRUE(eventually([&] {
        return countOf(camera.log(), "Client disconnected") >= sessions;
    })) << camera.logTail();
    // The level to come back to: after the first batch, once what the program makes on first
    // use with many players (under the sanitizers also later than one player) exists.
    const ProcessCounts before = camera.counts();
    const std::string fdsBefore = describeFds(camera.pid());
    const std::string threadsBefore = describeThreads(camera.pid());
    failures = batch();
    ASSERT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front()
                                  << "\n"
                                  << camera.logTail();
    ASSERT_TRUE(eventually([&] {
        return countOf(camera.log(), "Client disconnected") >= sessions;
    })) << camera.logTail();
    // Waits for the descriptors and threads to come back to their level before the cycles.
    const auto backToBefore = [&](ProcessCounts& now) {
        return eventually(
            [&] {
                now = camera.counts();
                return now.fds <= before.fds && now.threads <= before.threads;
            },
            30s);
    };
    ProcessCounts afterCycles;
    const bool back = backToBefore(afterCycles);

    // A player that goes away without TEARDOWN: its session ends with the control connection
    // and nothing more is sent to its port.
    Player gone(port);
    ASSERT_EQ(gone.setUpAndPlay(), "") << camera.logTail();
    gone.vanish();
    ASSERT_TRUE(eventually([&] {
        return countOf(camera.log(), "Client disconnected") >= sessions + 1;
    })) << camera.logTail();
    gone.rtp().receive(200ms, false);  // what was already on its way
    const int lateRtp = gone.rtp().receive(1500ms, false);
    ProcessCounts afterVanish;
    const bool backAfterVanish = backToBefore(afterVanish);
    // Resident memory is compared where nobody watches, as at the start. While players watch it
    // moves with the frames on their way to each of them (a key frame to a hundred players is
    // megabytes: 124 MB against 104 MB between two batches was seen, back to 71 MB once nobody
    // watched), and the allocator keeps what they used for a while. A leak of 32 KiB per
    // session over the two batches (64 MB) never comes back.
    ProcessCounts idle = afterVanish;
    const bool memoryBack = eventually(
        [&] {
            idle = camera.counts();
            return idle.rssKiB - start.rssKiB <= 16 * 1024;
        },
        30s);
    // And the next player is served.
    Player next(port);
    EXPECT_EQ(next.setUpAndPlay(), "") << camera.logTail();
    EXPECT_EQ(next.tearDown(), "");

    figure(
        "rtsp players=%ld cycles=%ld sessions=%ld (start fds %ld threads %ld rss_kib %ld) "
        "after first batch fds %ld threads %ld rss_kib %ld; after second batch fds %ld threads "
        "%ld rss_kib %ld; after the vanished player fds %ld threads %ld rss_kib %ld; "
        "late_rtp_after_vanish=%d",
        players, cycles, played.load(), start.fds, start.threads, start.rssKiB, before.fds,
        before.threads, before.rssKiB, afterCycles.fds, afterCycles.threads, afterCycles.rssKiB,
        afterVanish.fds, afterVanish.threads, afterVanish.rssKiB, lateRtp);
    EXPECT_TRUE(back) << "after the cycles: descriptors " << before.fds << " -> " << afterCycles.fds
                      << ", threads " << before.threads << " -> " << afterCycles.threads
                      << "\nbefore:\n"
                      << fdsBefore << threadsBefore << "\nafter:\n"
                      << describeFds(camera.pid()) << describeThreads(camera.pid());
    EXPECT_TRUE(backAfterVanish) << "after the vanished player: descriptors " << before.fds
                                 << " -> " << afterVanish.fds;
    EXPECT_EQ(lateRtp, 0) << "RTP still sent to a player that is gone";
    // Resident memory may move this much between two moments of the same working set (the
    // allocator's arenas).
    if (!kSanitized) {
        EXPECT_TRUE(memoryBack) << "resident memory " << start.rssKiB << " KiB at the start, "
                                << idle.rssKiB << " KiB once nobody watched";
    }
    EXPECT_TRUE(camera.alive());
}

}  // namespace
}  // namespace vistrelo::soak
