// The AAC track end to end inside one process: PCM buffers through RtspAudioFeed and the real
// AAC encoder into an RTSP server on 127.0.0.1, and out as RFC 3640 RTP with sender reports to
// a player's UDP ports; the two tracks of one session; the sample timeline.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/AACEncode.h"
#include "platform/SerialQueue.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/linux/FfmpegAudioConverter.h"
#include "platform/sim/ManualClock.h"
#include "rtsp/RTSPClientConnection.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/RtspAudioFeed.h"
#include "rtsp/RtspTestClient.h"
#include "rtsp/TestStreams.h"

namespace vistrelo::rtsp {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::headerValue;
using testing::RtspTestClient;
using testing::UdpReceiver;

constexpr int32_t kRate = 44100;
constexpr int32_t kFrames = 1024;

TEST(SampleTimelineTest, CountsFromTheAnchorAndResyncsOnlyPastTheLimit) {
    SampleTimeline timeline(1000);
    EXPECT_EQ(timeline.append(100, 10.0), 0);
    EXPECT_EQ(timeline.append(100, 10.1 + 0.03), 0);  // stamp jitter within the limit: counted on
    EXPECT_EQ(timeline.append(100, 10.2 - 0.05), 0);  // likewise
    // 0.5 s off (samples lost): anchored anew.
    EXPECT_NEAR(timeline.offsetOf(10.3 + 0.5), 0.5, 1e-9);
    EXPECT_NEAR(timeline.append(100, 10.3 + 0.5), 0.5, 1e-9);
    EXPECT_EQ(timeline.append(100, 10.9 - 0.001), 0);  // counted on from the new anchor
    EXPECT_EQ(timeline.samples(), 500);
    EXPECT_DOUBLE_EQ(timeline.timeOf(-24), 10.0 - 0.024) << "before the first sample";
    EXPECT_DOUBLE_EQ(timeline.timeOf(0), 10.0);
    EXPECT_DOUBLE_EQ(timeline.timeOf(250), 10.25);
    EXPECT_DOUBLE_EQ(timeline.timeOf(300), 10.8);
    EXPECT_DOUBLE_EQ(timeline.timeOf(450), 10.95);
    EXPECT_DOUBLE_EQ(timeline.timeOf(299), 10.8 - 0.001) << "earlier anchors are forgotten";
}

uint16_t be16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
uint32_t be32(const Bytes& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

std::string request(const std::string& method, const std::string& url, int cseq,
                    const std::string& extra = "") {
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra +
           "\r\n";
}
std::string transport(const UdpReceiver& rtp, const UdpReceiver& rtcp) {
    return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp.port()) + "-" +
           std::to_string(rtcp.port()) + "\r\n";
}
bool isOk(const std::optional<std::string>& response) {
    return response && response->rfind("RTSP/1.0 200 OK\r\n", 0) == 0;
}
std::string sessionOf(const std::optional<std::string>& response) {
    const std::string value = response ? headerValue(*response, "Session") : std::string();
    return value.substr(0, value.find(';'));
}

// A server on a ManualClock (its reports' times stand still) fed by an RtspAudioFeed whose
// encoders are the real AAC encoder; PCM buffers are stamped on the same clock.
class RtspAudioFeedTest : public ::testing::Test {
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
        url_ = "rtsp://127.0.0.1:" + std::to_string(server_->port()) + "/";
        feed_ = std::make_unique<RtspAudioFeed>(
            server_, [this](int32_t channels, int32_t rate, RtspAudioFeed::EncoderOutput output) {
                ++encodersMade_;
                // The encode thread polls on the real clock.
                return capture::AACEncode::initWithChannels(
                    channels, rate, std::move(output),
                    platform::linux_backend::FfmpegAudioConverter::create, platform::systemClock());
            });
    }
    void TearDown() override {
        feed_->stop();
        server_->shutdownServer();
    }

    // Buffer k of a 440 Hz tone, stamped when full: buffer 0 ends 1.0 s before the clock's now.
    void push(int k) {
        std::vector<int16_t> samples(kFrames);
        for (int i = 0; i < kFrames; ++i) {
            const double t = double(int64_t{k} * kFrames + i) / kRate;
            samples[size_t(i)] = int16_t(std::lround(8000 * std::sin(2 * M_PI * 440 * t)));
        }
        PcmBuffer buffer;
        buffer.data = {reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2};
        buffer.frames = kFrames;
        buffer.sampleRate = kRate;
        buffer.channels = 1;
        buffer.time = stampOf(k);
        feed_->onPcm(buffer);
    }
    double stampOf(int k) const { return start_ + pause_ + double(k) * kFrames / kRate; }

    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::SocketFacility> sockets_ =
        platform::linux_backend::makeAsioSocketFacility(clock_);
    std::shared_ptr<platform::SerialQueue> queue_ = platform::makeThreadQueue("rtsp-audio-test");
    std::shared_ptr<RTSPServer> server_;
    std::unique_ptr<RtspAudioFeed> feed_;
    std::atomic<int> encodersMade_{0};
    std::string url_;
    const double start_ = clock_->now() - 1.0;
    double pause_ = 0;  // added to the stamps of the buffers pushed after a pause
};

TEST_F(RtspAudioFeedTest, MicrophoneToPlayerAsRfc3640WithReportsOnTheCaptureClock) {
    // Before any buffer there is nothing to describe, and the audio cannot be set up.
    UdpReceiver rtp, rtcp;
    RtspTestClient client(server_->port());
    auto describe = client.request(request("DESCRIBE", url_, 1));
    ASSERT_TRUE(isOk(describe));
    EXPECT_EQ(describe->find("m=audio"), std::string::npos);
    auto refused = client.request(request("SETUP", url_ + "streamid=2", 2, transport(rtp, rtcp)));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rfind("RTSP/1.0 451 ", 0), 0u) << *refused;

    // The first buffer tells the format; the encoder made for it is gone again (nobody plays).
    push(0);
    const AudioTrackConfig config = server_->audioConfig();
    ASSERT_TRUE(config.valid());
    EXPECT_EQ(config.sampleRate, kRate);
    EXPECT_EQ(config.channels, 1);
    ASSERT_GE(config.audioSpecificConfig.size(), 2u);
    EXPECT_EQ(config.audioSpecificConfig[0], 0x12) << "AAC LC, 44.1 kHz";
    EXPECT_EQ(config.audioSpecificConfig[1], 0x08) << "one channel";
    EXPECT_FALSE(feed_->encoding());
    describe = client.request(request("DESCRIBE", url_, 3));
    ASSERT_TRUE(isOk(describe));
    EXPECT_NE(describe->find("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/44100/1\r\n"),
              std::string::npos)
        << *describe;
    EXPECT_NE(describe->find(";config=1208"), std::string::npos) << *describe;

    const auto setup =
        client.request(request("SETUP", url_ + "streamid=2", 4, transport(rtp, rtcp)));
    ASSERT_TRUE(isOk(setup)) << setup.value_or("");
    const std::string session = sessionOf(setup);
    push(1);  // set up, not playing: still no encoder
    EXPECT_FALSE(feed_->encoding());
    ASSERT_TRUE(isOk(client.request(request("PLAY", url_, 5, "Session: " + session + "\r\n"))));

    // From the first buffer after PLAY (buffer 2) the encoder runs and its packets go out.
    for (int k = 2; k < 40; ++k) push(k);
    EXPECT_TRUE(feed_->encoding());
    std::vector<Bytes> packets;
    while (packets.size() < 30) {
        auto packet = rtp.receive(10s);
        ASSERT_TRUE(packet) << "after " << packets.size() << " packets";
        packets.push_back(std::move(*packet));
    }
    const uint32_t ssrc = be32(packets[0], 8);
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& p = packets[i];
        ASSERT_GT(p.size(), 16u);
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1], 0x80 | 97) << "whole access units carry the marker";
        EXPECT_EQ(be16(p, 2), uint16_t(be16(packets[0], 2) + i));
        EXPECT_EQ(be32(p, 4), uint32_t(be32(packets[0], 4) + i * 1024)) << "1,024 samples apart";
        EXPECT_EQ(be32(p, 8), ssrc);
        EXPECT_EQ(be16(p, 12), 16) << "one AU header";
        EXPECT_EQ(be16(p, 14) >> 3, p.size() - 16) << "AU-size";
        EXPECT_EQ(be16(p, 14) & 7, 0) << "AU-Index";
    }

    // The report pairs the clock's wall time with the RTP time of a sample captured now. The
    // first packet starts with the sample 1,024 (the encoder's delay) before buffer 2's first,
    // which ends at stampOf(2): now is 1.0 s - 2 x 1,024 samples after that stamp.
    auto report = rtcp.receive(10s);
    ASSERT_TRUE(report);
    ASSERT_GT(report->size(), 28u) << "a sender report, then the CNAME";
    EXPECT_EQ((*report)[1], 200);
    EXPECT_EQ(be32(*report, 4), ssrc);
    const uint64_t ntp = ntpTimestampFromUnixSeconds(clock_->wallNow());
    EXPECT_EQ(be32(*report, 8), uint32_t(ntp >> 32));
    EXPECT_EQ(be32(*report, 12), uint32_t(ntp));
    const int64_t samplesSinceFirst = std::lround((clock_->now() - stampOf(2)) * kRate) + 2 * 1024;
    EXPECT_EQ(be32(*report, 16), uint32_t(be32(packets[0], 4) + samplesSinceFirst));
    EXPECT_EQ(be32(*report, 20), 0u) << "sent before the first packet";

    // The capture pauses (nobody watched for a while) and comes back: a new encoder, so that
    // what the old one held back is not sent with the new samples' times.
    const int made = encodersMade_;
    pause_ = 2.0;
    push(40);
    EXPECT_EQ(encodersMade_, made + 1);
    push(41);
    EXPECT_EQ(encodersMade_, made + 1) << "samples after the pause are counted on";

    // After TEARDOWN the next buffer stops the encoder.
    ASSERT_TRUE(isOk(client.request(request("TEARDOWN", url_, 6, "Session: " + session + "\r\n"))));
    push(42);
    EXPECT_FALSE(feed_->encoding());
    EXPECT_FALSE(server_->audioWanted());
}

TEST_F(RtspAudioFeedTest, BothTracksInOneSessionAndVideoAloneAsBefore) {
    push(0);
    ASSERT_TRUE(server_->audioConfig().valid());
    Bytes idr(2000, 0x22);
    idr[0] = 0x65;
    const std::vector<Bytes> frame = {idr};

    // Video first, then the audio naming the session: one session with both tracks.
    UdpReceiver videoRtp, videoRtcp, audioRtp, audioRtcp;
    RtspTestClient both(server_->port());
    const auto video =
        both.request(request("SETUP", url_ + "streamid=1", 1, transport(videoRtp, videoRtcp)));
    ASSERT_TRUE(isOk(video));
    const std::string session = sessionOf(video);
    const auto audio =
        both.request(request("SETUP", url_ + "streamid=2", 2,
                             transport(audioRtp, audioRtcp) + "Session: " + session + "\r\n"));
    ASSERT_TRUE(isOk(audio));
    EXPECT_EQ(sessionOf(audio), session);
    EXPECT_NE(
        headerValue(*audio, "Transport").find("client_port=" + std::to_string(audioRtp.port())),
        std::string::npos);

    // Another player sets up the video alone, at the URL Part-6 players use.
    UdpReceiver aloneRtp, aloneRtcp;
    RtspTestClient alone(server_->port());
    ASSERT_TRUE(isOk(alone.request(request("SETUP", url_, 1, transport(aloneRtp, aloneRtcp)))));

    const auto play = both.request(request("PLAY", url_, 3, "Session: " + session + "\r\n"));
    ASSERT_TRUE(isOk(play));
    ASSERT_TRUE(isOk(alone.request(request("PLAY", url_, 2))));
    // The microphone's buffers from now on end around the clock's now, as the camera's frame.
    pause_ = 1.0 - 0.05;
    server_->onVideoData(frame, clock_->now());
    for (int k = 1; k < 10; ++k) push(k);

    // Each track to its own ports, with its own SSRC.
    auto v = videoRtp.receive(10s);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)[1] & 0x7F, 96);
    auto a = audioRtp.receive(10s);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[1] & 0x7F, 97);
    EXPECT_NE(be32(*v, 8), be32(*a, 8));
    // RTP-Info names one instant for both streams: the first packets' timestamps lie as far
    // past their RTP-Info times as their samples were captured after that instant.
    const std::string info = headerValue(*play, "RTP-Info");
    const auto rtptimeOf = [&](const std::string& control) -> int64_t {
        const size_t at = info.find("url=" + url_ + control + ";");
        if (at == std::string::npos) return -1;
        const size_t time = info.find("rtptime=", at);
        return std::stoll(info.substr(time + 8));
    };
    ASSERT_GE(rtptimeOf("streamid=1"), 0) << info;
    ASSERT_GE(rtptimeOf("streamid=2"), 0) << info;
    const double videoAfter = double(uint32_t(be32(*v, 4) - rtptimeOf("streamid=1"))) / 90000;
    const double audioAfter = double(uint32_t(be32(*a, 4) - rtptimeOf("streamid=2"))) / kRate;
    const double videoCaptured = clock_->now();
    const double audioCaptured = stampOf(1) - 2.0 * kFrames / kRate;  // the encoder's delay
    EXPECT_NEAR(videoCaptured - videoAfter, audioCaptured - audioAfter, 1.0 / kRate);
    EXPECT_NEAR(videoAfter, RTSPClientConnection::kPlayClockLead, 1.0 / 90000);
    auto videoAlone = aloneRtp.receive(10s);
    ASSERT_TRUE(videoAlone);
    EXPECT_EQ((*videoAlone)[1] & 0x7F, 96);
    // Both tracks' reports: one per track towards its own RTCP port.
    EXPECT_TRUE(videoRtcp.receive(10s));
    EXPECT_TRUE(audioRtcp.receive(10s));

    const auto sessions = server_->connections();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(sessions[0]->playsAudio());
    EXPECT_FALSE(sessions[1]->playsAudio());
    EXPECT_GT(sessions[0]->audioPacketsSent(), 0);
    EXPECT_EQ(sessions[1]->audioPacketsSent(), 0);
    // The video-only player gets nothing but video, though audio flows meanwhile.
    for (int k = 10; k < 20; ++k) push(k);
    ASSERT_TRUE(audioRtp.receive(10s));
    while (auto more = aloneRtp.receive(300ms)) EXPECT_EQ((*more)[1] & 0x7F, 96);
    // RTCP from the audio's RTCP port keeps the session alive like the video's.
    EXPECT_TRUE(sessions[0]->isRtcpPeer("127.0.0.1", audioRtcp.port()));
    EXPECT_TRUE(sessions[0]->isRtcpPeer("127.0.0.1", videoRtcp.port()));
    EXPECT_FALSE(sessions[1]->isRtcpPeer("127.0.0.1", audioRtcp.port()));
}

TEST_F(RtspAudioFeedTest, BothTracksInterleavedOnTheControlConnection) {
    // The microphone's format, told before its first buffer, is enough to describe the track.
    feed_->describe(kRate, 1);
    ASSERT_TRUE(server_->audioConfig().valid());
    EXPECT_EQ(server_->audioConfig().audioSpecificConfig[0], 0x12);
    EXPECT_FALSE(feed_->encoding());
    RtspTestClient client(server_->port());
    const auto video = client.request(request(
        "SETUP", url_ + "streamid=1", 1, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    ASSERT_TRUE(isOk(video));
    const std::string session = sessionOf(video);
    // Without channels asked for, the audio gets the next free pair.
    const auto audio =
        client.request(request("SETUP", url_ + "streamid=2", 2,
                               "Transport: RTP/AVP/TCP;unicast\r\nSession: " + session + "\r\n"));
    ASSERT_TRUE(isOk(audio));
    EXPECT_EQ(sessionOf(audio), session);
    EXPECT_NE(headerValue(*audio, "Transport").find("interleaved=2-3"), std::string::npos)
        << *audio;
    const auto play = client.request(request("PLAY", url_, 3, "Session: " + session + "\r\n"));
    ASSERT_TRUE(isOk(play));
    // RTP-Info names both streams.
    const std::string info = headerValue(*play, "RTP-Info");
    EXPECT_NE(info.find("url=" + url_ + "streamid=1;"), std::string::npos) << info;
    EXPECT_NE(info.find("url=" + url_ + "streamid=2;"), std::string::npos) << info;

    Bytes idr(2000, 0x22);
    idr[0] = 0x65;
    server_->onVideoData(std::vector<Bytes>{idr}, clock_->now());
    for (int k = 1; k < 10; ++k) push(k);
    int videoPackets = 0, audioPackets = 0, audioReports = 0;
    while (videoPackets == 0 || audioPackets < 3 || audioReports == 0) {
        auto frame = client.readFrame(10s);
        ASSERT_TRUE(frame) << videoPackets << " " << audioPackets << " " << audioReports;
        switch (frame->channel) {
            case 0:
                EXPECT_EQ(frame->data[1] & 0x7F, 96);
                ++videoPackets;
                break;
            case 2:
                EXPECT_EQ(frame->data[1], 0x80 | 97);
                EXPECT_EQ(be16(frame->data, 12), 16);
                ++audioPackets;
                break;
            case 3:
                EXPECT_EQ(frame->data[1], 200);
                ++audioReports;
                break;
            default:
                break;
        }
    }
}

}  // namespace
}  // namespace vistrelo::rtsp
