// Key frames asked for by players: RTCP feedback parsing (PLI, FIR), the loss rule on receiver
// reports, and the server over real sockets on 127.0.0.1 with a manual clock, rate limit
// included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/sim/ManualClock.h"
#include "rtsp/RTSPClientConnection.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/RtcpFeedback.h"
#include "rtsp/RtspTestClient.h"
#include "rtsp/TestStreams.h"

namespace vistrelo::rtsp {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::headerValue;
using testing::RtspTestClient;
using testing::UdpReceiver;

constexpr uint32_t kPlayer = 0x0A0B0C0D;  // the players' own SSRC

void put32(Bytes& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// `b` without its last `n` bytes.
Bytes cut(Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A receiver report with one block about `about` counting `lost` packets lost in all.
Bytes rr(uint32_t about, int32_t lost) {
    Bytes b = {0x81, 201, 0, 7};
    put32(b, kPlayer);
    put32(b, about);
    b.push_back(0);  // fraction lost
    const auto cumulative = static_cast<uint32_t>(lost) & 0xFFFFFF;
    b.push_back(static_cast<uint8_t>(cumulative >> 16));
    b.push_back(static_cast<uint8_t>(cumulative >> 8));
    b.push_back(static_cast<uint8_t>(cumulative));
    for (int i = 0; i < 4; ++i) put32(b, 0);  // highest sequence, jitter, LSR, DLSR
    return b;
}
// A receiver report without blocks: counted as a report, asks nothing.
Bytes emptyRr() {
    Bytes b = {0x80, 201, 0, 1};
    put32(b, kPlayer);
    return b;
}
// Picture Loss Indication (PT 206, FMT 1) about `media`.
Bytes pli(uint32_t media) {
    Bytes b = {0x81, 206, 0, 2};
    put32(b, kPlayer);
    put32(b, media);
    return b;
}
// Full Intra Request (PT 206, FMT 4) with one FCI entry per SSRC, all with `sequence`.
Bytes fir(uint8_t sequence, std::initializer_list<uint32_t> sources) {
    Bytes b = {0x84, 206, 0, static_cast<uint8_t>(2 + 2 * sources.size())};
    put32(b, kPlayer);
    put32(b, 0);  // media source: unused in a FIR
    for (uint32_t ssrc : sources) {
        put32(b, ssrc);
        b.insert(b.end(), {sequence, 0, 0, 0});
    }
    return b;
}

TEST(RtcpFeedbackTest, PliAndFirEntriesAreFoundAndBrokenPacketsEndTheWalk) {
    using K = KeyFrameFeedback::Kind;
    struct Case {
        const char* name;
        Bytes datagram;
        std::vector<KeyFrameFeedback> expected;
    };
    Bytes padded = pli(0x11);  // with P set and 4 octets of padding (the last one counts them)
    padded[0] |= 0x20;
    padded[3] = 3;
    padded.insert(padded.end(), {0, 0, 0, 4});
    Bytes overPadded = padded;
    overPadded.back() = 12;  // more padding than the packet holds after its header
    Bytes versionOne = pli(0x11);
    versionOne[0] = 0x41;
    Bytes shortPli = {0x81, 206, 0, 1};  // no media source field
    put32(shortPli, kPlayer);
    Bytes overlong = emptyRr();
    overlong[3] = 100;  // runs past the datagram
    Bytes otherFmt = pli(0x11);
    otherFmt[0] = 0x82;  // FMT 2: slice loss, not asked for here
    const Case cases[] = {
        {"lone PLI", pli(0x11), {{K::PictureLoss, kPlayer, 0x11, 0}}},
        {"RR then PLI", join({rr(0x11, 3), pli(0x11)}), {{K::PictureLoss, kPlayer, 0x11, 0}}},
        {"FIR with two entries",
         fir(7, {0x11, 0x22}),
         {{K::FullIntraRequest, kPlayer, 0x11, 7}, {K::FullIntraRequest, kPlayer, 0x22, 7}}},
        {"FIR without entries", fir(7, {}), {}},
        {"padded PLI", padded, {{K::PictureLoss, kPlayer, 0x11, 0}}},
        {"padding larger than the packet", overPadded, {}},
        {"version 1", versionOne, {}},
        {"PLI too short for its media source", shortPli, {}},
        {"cut short", cut(pli(0x11), 1), {}},
        {"a length past the end, then a PLI", join({overlong, pli(0x11)}), {}},
        {"PLI, then a broken packet",
         join({pli(0x11), {0x80}}),
         {{K::PictureLoss, kPlayer, 0x11, 0}}},
        {"another feedback type", otherFmt, {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        const auto found = keyFrameFeedback(c.datagram);
        ASSERT_EQ(found.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].kind, c.expected[i].kind) << c.name;
            EXPECT_EQ(found[i].senderSsrc, c.expected[i].senderSsrc) << c.name;
            EXPECT_EQ(found[i].mediaSsrc, c.expected[i].mediaSsrc) << c.name;
            EXPECT_EQ(found[i].sequence, c.expected[i].sequence) << c.name;
        }
    }
}

TEST(RtcpFeedbackTest, ReportedLossRisesOnlyAboveThePreviousReport) {
    struct Step {
        uint32_t ssrc;
        int32_t lost;
        bool rose;
    };
    const Step steps[] = {
        {1, 2, true},    // the first report already counts loss
        {1, 2, false},   // nothing new
        {1, 5, true},    //
        {1, 4, false},   // a duplicate brought it down
        {1, 5, true},    // and up again from there
        {2, 0, false},   // a new source: its first report, without loss
        {2, -1, false},  // duplicates only
        {2, 1, true},    //
    };
    ReportedLoss loss;
    for (size_t i = 0; i < std::size(steps); ++i) {
        ReceptionReport report;
        report.ssrc = steps[i].ssrc;
        report.cumulativeLost = steps[i].lost;
        EXPECT_EQ(loss.rose(report), steps[i].rose) << "step " << i;
    }
    loss.reset();
    ReceptionReport again;
    again.ssrc = 2;
    again.cumulativeLost = 1;
    EXPECT_TRUE(loss.rose(again)) << "after reset, a first report again";
}

class LogCapture {
  public:
    LogCapture() {
        platform::setLogSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { platform::setLogSink({}); }
    int count(const std::string& text) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& line : lines_) n += line.find(text) != std::string::npos;
        return n;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Polls a condition until it holds or 10 s pass.
template <typename Predicate>
bool eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

std::string req(const std::string& method, int cseq, const std::string& extra = "",
                const std::string& url = "rtsp://127.0.0.1/") {
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra +
           "\r\n";
}

std::string udpTransport(const UdpReceiver& rtp, const UdpReceiver& rtcp) {
    return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp.port()) + "-" +
           std::to_string(rtcp.port()) + "\r\n";
}

// A server on a manual clock whose play handler (which asks the camera for a key frame)
// counts the requests.
class RtspKeyFrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RTSPServerOptions options;
        options.port = 0;
        options.queue = queue_;
        options.sockets = sockets_;
        options.clock = clock_;
        options.mediaPort = 0;
        server_ = RTSPServer::setupListener(
            testing::makeAvcC(testing::makeBaselineSps(66, 0xE0, 31, 640, 480),
                              {0x68, 0xCE, 0x3C, 0x80}),
            options);
        ASSERT_NE(server_->port(), 0);
        server_->setAudioConfig({44100, 1, {0x12, 0x08}});
        server_->setPlayHandler([this] { ++requests_; });
    }
    void TearDown() override { server_->shutdownServer(); }

    // A player over UDP with the video and the audio in one session, playing.
    struct Player {
        explicit Player(uint16_t port) : client(port) {}
        RtspTestClient client;
        UdpReceiver rtp, rtcp, audioRtp, audioRtcp;
        std::string session;
        uint32_t video = 0, audio = 0;
    };
    void play(Player& player) {
        const int before = requests_;
        const auto setup =
            player.client.request(req("SETUP", 1, udpTransport(player.rtp, player.rtcp)));
        ASSERT_TRUE(setup);
        player.session = headerValue(*setup, "Session");
        player.session = player.session.substr(0, player.session.find(';'));
        const std::string session = "Session: " + player.session + "\r\n";
        ASSERT_TRUE(player.client.request(
            req("SETUP", 2, udpTransport(player.audioRtp, player.audioRtcp) + session,
                "rtsp://127.0.0.1/streamid=2")));
        ASSERT_TRUE(player.client.request(req("PLAY", 3, session)));
        ASSERT_TRUE(eventually([&] { return requests_ == before + 1; })) << "PLAY asks for one";
        for (const auto& s : server_->connections()) {
            if (s->session() == player.session) {
                player.video = s->ssrc();
                player.audio = s->audioSsrc();
            }
        }
        ASSERT_NE(player.video, 0u);
        ASSERT_NE(player.audio, 0u);
    }
    // Sends `datagram` from `from` to the server's RTCP port and returns the key frames asked
    // for by then: once the server has handled the datagram, and its queue is drained behind it.
    // Counted by datagram, not by report: a count of reports can be reached by reports that an
    // earlier call sent and the server took late, before this datagram is handled.
    int send(UdpReceiver& from, const Bytes& datagram) {
        const int64_t handled = server_->mediaDatagramsHandled();
        from.sendTo(server_->mediaPorts().rtcp, datagram);
        EXPECT_TRUE(eventually([&] { return server_->mediaDatagramsHandled() > handled; }));
        queue_->sync([] {});
        queue_->sync([] {});  // the request the datagram posted, if any
        return requests_;
    }

    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::SocketFacility> sockets_ =
        platform::linux_backend::makeAsioSocketFacility(clock_);
    std::shared_ptr<platform::SerialQueue> queue_ = platform::makeThreadQueue("rtsp-keyframe");
    std::shared_ptr<RTSPServer> server_;
    std::atomic<int> requests_{0};
};

// Each case comes more than the rate limit's interval after the one before, so a case that asks
// is served at once.
TEST_F(RtspKeyFrameTest, WhatAPlayersRtcpAsksFor) {
    LogCapture log;
    Player player(server_->port());
    ASSERT_NO_FATAL_FAILURE(play(player));
    const uint32_t video = player.video, audio = player.audio, other = video ^ 0x5555;
    Bytes overlong = rr(video, 90);
    overlong[3] = 100;  // far past the datagram
    Bytes shortPli = {0x81, 206, 0, 1};
    put32(shortPli, kPlayer);
    const Bytes cutPli = cut(pli(video), 2);
    Bytes versionOne = pli(video);
    versionOne[0] = 0x41;
    struct Case {
        const char* name;
        Bytes datagram;
        int asks;
        UdpReceiver* from = nullptr;  // the video's RTCP port when none
    };
    const Case cases[] = {
        {"first report, no loss: the baseline", rr(video, 0), 0},
        {"loss rose", rr(video, 3), 1},
        {"no new loss", rr(video, 3), 0},
        {"loss fell (duplicates)", rr(video, 2), 0},
        {"loss rose from there", rr(video, 3), 1},
        {"loss of another source", rr(other, 100), 0},
        {"loss of the audio", rr(audio, 50), 0},
        {"loss of the audio, from its own port", rr(audio, 60), 0, &player.audioRtcp},
        {"PLI after a report", join({rr(video, 3), pli(video)}), 1},
        {"lone PLI", pli(video), 1},
        {"PLI for another source", pli(other), 0},
        {"PLI for the audio", pli(audio), 0},
        {"FIR", fir(1, {video}), 1},
        {"FIR repeated", fir(1, {video}), 0},
        {"FIR, next command, second entry", fir(2, {other, video}), 1},
        {"FIR for another source", fir(3, {other}), 0},
        {"report cut short", cut(rr(video, 80), 4), 0},
        {"report longer than the datagram", overlong, 0},
        {"PLI without its media source", shortPli, 0},
        {"PLI cut short", cutPli, 0},
        {"PLI of version 1", versionOne, 0},
        {"a broken packet before a PLI", join({overlong, pli(video)}), 0},
        {"three bytes", {0x81, 206, 0}, 0},
        {"loss rose, from the player's RTP port", rr(video, 10), 0, &player.rtp},
    };
    for (const auto& c : cases) {
        clock_->advance(RTSPServer::kLossKeyFrameInterval + 0.1);
        const int before = requests_;
        EXPECT_EQ(send(c.from ? *c.from : player.rtcp, c.datagram) - before, c.asks) << c.name;
    }
    EXPECT_EQ(log.count("RTSP: key frame asked for after loss reported by session " +
                        player.session + " (receiver report)"),
              2);
    EXPECT_EQ(log.count("(picture loss indication)"), 2);
    EXPECT_EQ(log.count("(full intra request)"), 2);
}

// Loss-driven key frames across all players: at most one per interval; a loss reported inside
// it is served once it ends, unless a key frame went out meanwhile.
TEST_F(RtspKeyFrameTest, LossKeyFramesAreRateLimitedAcrossPlayers) {
    LogCapture log;
    Player first(server_->port()), second(server_->port());
    ASSERT_NO_FATAL_FAILURE(play(first));
    ASSERT_NO_FATAL_FAILURE(play(second));
    int asked = requests_;
    const double interval = RTSPServer::kLossKeyFrameInterval;

    ASSERT_EQ(send(first.rtcp, rr(first.video, 1)), asked + 1) << "the first: at once";
    asked = requests_;
    clock_->advance(0.5);
    EXPECT_EQ(send(second.rtcp, pli(second.video)), asked) << "inside the interval: it waits";
    EXPECT_EQ(send(first.rtcp, rr(first.video, 2)), asked) << "joins the one waiting";
    clock_->advance(interval - 0.5 - 0.1);
    EXPECT_EQ(send(first.rtcp, emptyRr()), asked) << "not yet";
    clock_->advance(0.1);
    ASSERT_TRUE(eventually([&] { return requests_ == asked + 1; })) << "served at the end";
    queue_->sync([] {});
    EXPECT_EQ(requests_, asked + 1) << "once";
    EXPECT_EQ(log.count("after loss reported by session " + second.session +
                        " (picture loss indication)"),
              1);
    asked = requests_;

    // Inside the next interval again, but a key frame goes out before it ends: nothing more.
    clock_->advance(0.5);
    EXPECT_EQ(send(first.rtcp, rr(first.video, 3)), asked);
    Bytes idr(100, 0x11);
    idr[0] = 0x65;
    server_->onVideoData(std::vector<Bytes>{idr}, clock_->now());
    clock_->advance(interval);
    EXPECT_EQ(send(first.rtcp, emptyRr()), asked) << "the key frame repaired it";

    // Past the interval a new loss is served at once.
    EXPECT_EQ(send(second.rtcp, rr(second.video, 4)), asked + 1);
    EXPECT_EQ(log.count("RTSP: key frame asked for after loss"), 3);
}

// Over TCP the player's RTCP comes as "$" frames on the session's RTCP channel.
TEST_F(RtspKeyFrameTest, InterleavedReportsWithNewLossAskToo) {
    RtspTestClient client(server_->port());
    ASSERT_TRUE(
        client.request(req("SETUP", 1, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
    ASSERT_TRUE(client.request(req("PLAY", 2)));
    ASSERT_TRUE(eventually([&] { return requests_ == 1; }));
    const uint32_t video = server_->connections().at(0)->ssrc();
    const auto send = [&](uint8_t channel, const Bytes& rtcp) {
        const int64_t reports = server_->rtcpReportsReceived();
        client.sendRaw(RtspTestClient::interleaved(channel, rtcp) +
                       RtspTestClient::interleaved(1, emptyRr()));
        EXPECT_TRUE(eventually([&] { return server_->rtcpReportsReceived() > reports; }));
        queue_->sync([] {});
        queue_->sync([] {});
        return requests_.load();
    };
    EXPECT_EQ(send(1, rr(video, 0)), 1) << "the baseline";
    EXPECT_EQ(send(1, rr(video, 2)), 2) << "loss rose";
    clock_->advance(RTSPServer::kLossKeyFrameInterval);
    EXPECT_EQ(send(0, rr(video, 5)), 2) << "not the RTCP channel";
    EXPECT_EQ(send(1, pli(video)), 3);
}

}  // namespace
}  // namespace vistrelo::rtsp
