// The RTSP server over real sockets on 127.0.0.1: control protocol, sessions, RTP and RTCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/sim/ManualClock.h"
#include "rtsp/RTSPClientConnection.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/RtspTestClient.h"
#include "rtsp/SessionDescription.h"
#include "rtsp/TestStreams.h"

namespace vistrelo::rtsp {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::headerValue;
using testing::RtspTestClient;
using testing::UdpReceiver;

class LogCapture {
  public:
    LogCapture() {
        platform::setLogSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        });
    }
    ~LogCapture() { platform::setLogSink({}); }
    bool waitFor(const std::string& text, int times = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return countLocked(text) >= times; });
    }
    int count(const std::string& text) {
        std::lock_guard lock(mutex_);
        return countLocked(text);
    }

  private:
    int countLocked(const std::string& text) const {
        int n = 0;
        for (const auto& line : lines_) n += line.find(text) != std::string::npos;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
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

std::string req(const std::string& method, int cseq, const std::string& extra = "") {
    return method + " rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" +
           extra + "\r\n";
}

std::string setupReq(int cseq, uint16_t rtp, uint16_t rtcp) {
    return req("SETUP", cseq,
               "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp) + "-" +
                   std::to_string(rtcp) + "\r\n");
}

class RtspServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sps_ = testing::makeBaselineSps(66, 0xE0, 31, 640, 480);
        pps_ = {0x68, 0xCE, 0x3C, 0x80};
        RTSPServerOptions options;
        options.port = 0;
        options.queue = queue_;
        options.sockets = sockets_;
        server_ = RTSPServer::setupListener(testing::makeAvcC(sps_, pps_), options);
        server_->setBitrate(2000000);
        ASSERT_NE(server_->port(), 0);
    }
    void TearDown() override {
        server_->shutdownServer();
        server_.reset();
    }

    // A frame: SPS, PPS and a 3,000-byte IDR slice, or a 500-byte P slice.
    std::vector<Bytes> frame(bool idr) {
        Bytes slice(idr ? 3000 : 500, 0x11);
        slice[0] = idr ? 0x65 : 0x41;
        if (idr) return {sps_, pps_, slice};
        return {slice};
    }

    std::shared_ptr<platform::SocketFacility> sockets_ =
        platform::linux_backend::makeAsioSocketFacility();
    std::shared_ptr<platform::SerialQueue> queue_ = platform::makeThreadQueue("rtsp-test-main");
    std::shared_ptr<RTSPServer> server_;
    Bytes sps_, pps_;
};

TEST_F(RtspServerTest, OptionsReplyBytes) {
    RtspTestClient client(server_->port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.request(req("OPTIONS", 1)),
              "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: Ambrevox/1.0\r\n"
              "Public: DESCRIBE, SETUP, TEARDOWN, PLAY, OPTIONS\r\n\r\n");
}

TEST_F(RtspServerTest, DescribeInAnyCaseGivesTheDescription) {
    for (const std::string method : {"DESCRIBE", "describe", "DeScRiBe"}) {
        RtspTestClient client(server_->port());
        const auto response = client.request(req(method, 3));
        ASSERT_TRUE(response) << method;
        EXPECT_EQ(response->rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u) << *response;
        EXPECT_EQ(headerValue(*response, "Content-base"),
                  "rtsp://127.0.0.1:" + std::to_string(server_->port()) + "/");
        EXPECT_EQ(headerValue(*response, "Content-Type"), "application/sdp");
        EXPECT_FALSE(headerValue(*response, "Date").empty());
        const size_t body = response->find("\r\n\r\n") + 4;
        const std::string sdp = response->substr(body);
        EXPECT_EQ(std::to_string(sdp.size()), headerValue(*response, "Content-Length"));
        EXPECT_EQ(sdp.rfind("v=0\r\no=- ", 0), 0u);
        EXPECT_NE(sdp.find(" IN IP4 127.0.0.1\r\n"), std::string::npos);
        EXPECT_NE(sdp.find("profile-level-id=42e01f;sprop-parameter-sets=" + base64Encode(sps_) +
                           "," + base64Encode(pps_) + "\r\n"),
                  std::string::npos);
        EXPECT_NE(sdp.find("b=TIAS:2000000\r\na=maxprate:209.0000\r\n"), std::string::npos);
        EXPECT_NE(sdp.find("a=framesize:96 640-480\r\n"), std::string::npos);
    }
}

TEST_F(RtspServerTest, TransportForms) {
    struct Case {
        std::string transport;  // empty: no Transport header
        bool ok;
        std::string echoed;
    };
    const std::vector<Case> cases = {
        {"RTP/AVP;unicast;client_port=5000-5001", true, "client_port=5000-5001"},
        {"RTP/AVP/UDP;unicast;client_port=5002-5003;mode=play", true, "client_port=5002-5003"},
        {"RTP/AVP;multicast;client_port=5004-5005", true, "client_port=5004-5005"},
        {"RTP/AVP;unicast;client_port=5000", false, ""},
        {"RTP/AVP;unicast;Client_Port=5000-5001", false, ""},
        {"RTP/AVP;unicast;client_port=1-2-3", false, ""},
        {"RTP/AVP;unicast;client_port=0-1", false, ""},
        {"RTP/AVP;unicast;client_port=70000-70001", false, ""},
        {"RTP/AVP/TCP;unicast;interleaved=256-257", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        RtspTestClient client(server_->port());
        const std::string extra = c.transport.empty() ? "" : "Transport: " + c.transport + "\r\n";
        const auto response = client.request(req("SETUP", 4, extra));
        ASSERT_TRUE(response);
        if (c.ok) {
            EXPECT_EQ(response->rfind("RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: ", 0), 0u);
            const std::string session = headerValue(*response, "Session");
            EXPECT_FALSE(session.empty());
            EXPECT_EQ(session.find_first_not_of("0123456789"), std::string::npos) << session;
            const auto ports = server_->mediaPorts();
            EXPECT_EQ(headerValue(*response, "Transport"),
                      "RTP/AVP;unicast;" + c.echoed + ";server_port=" + std::to_string(ports.rtp) +
                          "-" + std::to_string(ports.rtcp));
        } else {
            EXPECT_EQ(*response, "RTSP/1.0 451 Need better error string here\r\nCSeq: 4\r\n\r\n");
        }
    }
}

TEST_F(RtspServerTest, PlayStatesAndTeardown) {
    RtspTestClient client(server_->port());
    const std::string wrong = "RTSP/1.0 451 Wrong state\r\nCSeq: %\r\n\r\n";
    auto wrongState = [&](int cseq) {
        std::string s = wrong;
        s.replace(s.find('%'), 1, std::to_string(cseq));
        return s;
    };
    struct Step {
        std::string request;
        std::string expectStart;  // prefix of the response
        int state;                // session state afterwards
    };
    const std::vector<Step> steps = {
        {req("PLAY", 1), wrongState(1), 0},
        {setupReq(2, 5000, 5001), "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: ", 1},
        {req("PLAY", 3), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: ", 2},
        {req("PLAY", 4), wrongState(4), 2},
        {req("TEARDOWN", 5), "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n", 2},
        {req("PLAY", 6), wrongState(6), 2},
        {setupReq(7, 5000, 5001), "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: ", 1},
        {req("TEARDOWN", 8), "RTSP/1.0 200 OK\r\nCSeq: 8\r\n\r\n", 1},
        // PLAY after a TEARDOWN that came before any PLAY: no identifier is left to name.
        {req("PLAY", 9), "RTSP/1.0 200 OK\r\nCSeq: 9\r\nRTP-Info: url=", 2},
        {req("GET_PARAMETER", 10), "RTSP/1.0 200 OK\r\nCSeq: 10\r\n\r\n", 2},
        {req("SET_PARAMETER", 11), "RTSP/1.0 451 Method not recognised\r\nCSeq: 11\r\n\r\n", 2},
    };
    LogCapture log;
    std::atomic<int> plays{0};
    server_->setPlayHandler([&] { ++plays; });
    std::string session;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.request);
        const auto response = client.request(step.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->rfind(step.expectStart, 0), 0u) << *response;
        if (step.request.rfind("PLAY", 0) == 0 && response->find("200 OK") != std::string::npos &&
            !session.empty() && step.request.find("CSeq: 3") != std::string::npos) {
            EXPECT_EQ(headerValue(*response, "Session"), session);
        }
        if (step.request.rfind("SETUP", 0) == 0) session = headerValue(*response, "Session");
        ASSERT_EQ(server_->connectionCount(), 1u);
        EXPECT_EQ(server_->connections()[0]->state(), step.state);
    }
    EXPECT_EQ(log.count("RTSP method SET_PARAMETER not handled"), 1);
    EXPECT_EQ(plays, 2) << "the play handler runs for each PLAY answered with 200";
    server_->setPlayHandler({});
}

TEST_F(RtspServerTest, RequestsSplitOrJoinedAreAnsweredInOrder) {
    RtspTestClient client(server_->port());
    const std::string options = req("OPTIONS", 11);
    client.sendRaw(options.substr(0, 5));
    client.sendRaw(options.substr(5, 20));
    client.sendRaw(options.substr(25));
    auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(headerValue(*response, "CSeq"), "11");
    // Three in one write, the middle one malformed: three answers, in order.
    client.sendRaw(req("OPTIONS", 12) + "OPTIONS *\r\nCSeq: 99\r\n\r\n" + req("describe", 13));
    response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(headerValue(*response, "CSeq"), "12");
    response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, "RTSP/1.0 400 Bad Request\r\nCSeq: 99\r\n\r\n");
    response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(headerValue(*response, "CSeq"), "13");
    EXPECT_EQ(headerValue(*response, "Content-Type"), "application/sdp");
}

// Bad requests get RFC 2326's status when their CSeq can be read; without one there is nobody
// to answer, and the connection closes. The connection stays for the next request otherwise.
TEST_F(RtspServerTest, BadRequestsAreAnsweredOrClosed) {
    struct Case {
        std::string name;
        std::string request;
        std::string answer;  // empty: the connection closes
    };
    const std::vector<Case> cases = {
        {"two words", "OPTIONS RTSP/1.0\r\nCSeq: 5\r\n\r\n",
         "RTSP/1.0 400 Bad Request\r\nCSeq: 5\r\n\r\n"},
        {"not text", std::string("OPTIONS * RTSP/1.0\r\nCSeq: 6\r\nX: \xff\r\n\r\n"),
         "RTSP/1.0 400 Bad Request\r\nCSeq: 6\r\n\r\n"},
        {"http", "GET / HTTP/1.1\r\nCSeq: 7\r\n\r\n",
         "RTSP/1.0 400 Bad Request\r\nCSeq: 7\r\n\r\n"},
        {"rtsp 2.0", "OPTIONS * RTSP/2.0\r\nCSeq: 8\r\n\r\n",
         "RTSP/1.0 505 RTSP Version not supported\r\nCSeq: 8\r\n\r\n"},
        {"no cseq", "OPTIONS * RTSP/1.0\r\nX: 1\r\n\r\n", ""},
        {"cseq not a number", "OPTIONS * RTSP/1.0\r\nCSeq: abc\r\n\r\n", ""},
        {"garbage", std::string("\x16\x03\x01\x02\r\n\r\n"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtspTestClient client(server_->port());
        client.sendRaw(c.request);
        if (c.answer.empty()) {
            EXPECT_TRUE(client.waitClosed());
            continue;
        }
        const auto response = client.readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(*response, c.answer);
        EXPECT_TRUE(client.request(req("OPTIONS", 9))) << "the connection stays";
    }
}

TEST_F(RtspServerTest, OversizedRequestClosesTheConnection) {
    LogCapture log;
    RtspTestClient client(server_->port());
    std::string big = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n";
    while (big.size() < 70 * 1024) big += "X-Pad: " + std::string(200, 'p') + "\r\n";
    client.sendRaw(big);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 0; }));
    EXPECT_EQ(log.count("Client disconnected"), 1);
    // The server still serves others.
    RtspTestClient other(server_->port());
    EXPECT_TRUE(other.request(req("OPTIONS", 2)));
}

TEST_F(RtspServerTest, ClosingTheControlConnectionEndsTheSession) {
    LogCapture log;
    {
        RtspTestClient client(server_->port());
        ASSERT_TRUE(client.request(setupReq(1, 5000, 5001)));
        EXPECT_EQ(server_->connectionCount(), 1u);
        EXPECT_EQ(log.count("Client connected"), 1);
    }
    EXPECT_TRUE(log.waitFor("Client disconnected"));
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 0; }));
}

// Reassembles NAL units from RTP packets (RFC 6184 single NAL and FU-A).
struct Depacketizer {
    std::vector<Bytes> units;
    Bytes partial;
    std::vector<uint16_t> sequence;
    std::vector<bool> markers;
    void add(const Bytes& p) {
        ASSERT_GE(p.size(), 13u);
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1] & 0x7F, 96);
        sequence.push_back(static_cast<uint16_t>((p[2] << 8) | p[3]));
        markers.push_back((p[1] & 0x80) != 0);
        const uint8_t type = p[12] & 0x1F;
        if (type != 28) {
            units.emplace_back(p.begin() + 12, p.end());
            return;
        }
        if (p[13] & 0x80) partial = {static_cast<uint8_t>((p[12] & 0xE0) | (p[13] & 0x1F))};
        partial.insert(partial.end(), p.begin() + 14, p.end());
        if (p[13] & 0x40) units.push_back(std::move(partial));
    }
};

TEST_F(RtspServerTest, MediaFlowsFromTheFirstIdrWithSenderReports) {
    LogCapture log;
    UdpReceiver rtp, rtcp;
    RtspTestClient client(server_->port());
    ASSERT_TRUE(client.request(setupReq(1, rtp.port(), rtcp.port())));
    server_->onVideoData(frame(true), 0.0);  // set up, not playing: nothing
    const auto play = client.request(req("PLAY", 2));
    ASSERT_TRUE(play);
    server_->onVideoData(frame(false), 1.0 / 30);  // before the first IDR: nothing
    EXPECT_FALSE(rtp.receive(50ms));
    server_->onVideoData(frame(true), 2.0 / 30);
    server_->onVideoData(frame(false), 3.0 / 30);

    // SPS, PPS, the IDR slice in three fragments, then the P slice.
    Depacketizer d;
    uint32_t firstTimestamp = 0;
    for (int i = 0; i < 6; ++i) {
        auto p = rtp.receive(5s);
        ASSERT_TRUE(p) << i;
        if (i == 0) firstTimestamp = testing::be32(*p, 4);
        d.add(*p);
    }
    const uint16_t base = server_->connections()[0]->sequenceBase();
    std::vector<uint16_t> sequence;
    for (uint16_t i = 0; i < 6; ++i) sequence.push_back(static_cast<uint16_t>(base + i));
    EXPECT_EQ(d.sequence, sequence);
    EXPECT_EQ(d.markers, (std::vector<bool>{false, false, false, false, true, true}));
    ASSERT_EQ(d.units.size(), 4u);
    EXPECT_EQ(d.units[0], sps_);
    EXPECT_EQ(d.units[1], pps_);
    EXPECT_EQ(d.units[2], frame(true)[2]);
    EXPECT_EQ(d.units[3], frame(false)[0]);
    EXPECT_EQ(log.count("Playback starting at first IDR"), 1);
    // The PLAY answer named that first packet.
    EXPECT_EQ(headerValue(*play, "RTP-Info"),
              "url=rtsp://127.0.0.1:" + std::to_string(server_->port()) + "/streamid=1;seq=" +
                  std::to_string(base) + ";rtptime=" + std::to_string(firstTimestamp));

    // The first report went out before the first packet, so it counts none; the CNAME
    // follows it in the same datagram.
    auto report = rtcp.receive(5s);
    ASSERT_TRUE(report);
    ASSERT_GT(report->size(), 28u);
    EXPECT_TRUE(isRtcpReport(*report));
    EXPECT_EQ((*report)[1], 200);
    EXPECT_EQ(testing::be32(*report, 4), server_->connections()[0]->ssrc());
    EXPECT_EQ(testing::be32(*report, 20), 0u) << "no packet before the first report";
    EXPECT_EQ((*report)[29], 202) << "SDES after the sender report";

    // Media comes from the server's announced pair: the player's RTCP goes back to it.
    const auto ports = server_->mediaPorts();
    EXPECT_EQ(ports.rtp % 2, 0) << "players send RTCP to the RTP port + 1";
    EXPECT_EQ(ports.rtcp, ports.rtp + 1);
    EXPECT_EQ(rtp.lastSourcePort(), ports.rtp);
    EXPECT_EQ(rtcp.lastSourcePort(), ports.rtcp);
    rtcp.sendTo(ports.rtcp, {0x80, 201, 0, 1, 1, 2, 3, 4});
    EXPECT_TRUE(client.request(req("OPTIONS", 3)));
    // Only a report from the player's own RTCP address counts.
    const auto session = server_->connections()[0];
    const std::vector<uint8_t> rr = {0x80, 201, 0, 1, 1, 2, 3, 4};
    EXPECT_TRUE(session->onRTCP("127.0.0.1", rtcp.port(), rr));
    EXPECT_FALSE(session->onRTCP("127.0.0.2", rtcp.port(), rr));
    EXPECT_FALSE(session->onRTCP("127.0.0.1", rtp.port(), rr));
    const std::vector<uint8_t> badLength = {0x80, 201, 0, 2, 1, 2, 3, 4};
    EXPECT_FALSE(session->onRTCP("127.0.0.1", rtcp.port(), badLength));
    // Its contents change nothing in the stream.
    const int64_t sent = session->packetsSent();
    EXPECT_EQ(session->state(), 2);
    EXPECT_EQ(session->packetsSent(), sent);
    server_->onVideoData(frame(false), 4.0 / 30);
    auto p = rtp.receive(5s);
    ASSERT_TRUE(p);
    EXPECT_EQ(((*p)[2] << 8) | (*p)[3], uint16_t(base + 6));

    // A new SETUP on the same connection closes the earlier sockets and starts over.
    UdpReceiver rtp2, rtcp2;
    ASSERT_TRUE(client.request(setupReq(4, rtp2.port(), rtcp2.port())));
    ASSERT_TRUE(client.request(req("PLAY", 5)));
    server_->onVideoData(frame(true), 5.0 / 30);
    Depacketizer d2;
    for (int i = 0; i < 5; ++i) {
        auto q = rtp2.receive(5s);
        ASSERT_TRUE(q);
        d2.add(*q);
    }
    EXPECT_EQ(d2.sequence.front(), server_->connections()[0]->sequenceBase());
    ASSERT_EQ(d2.units.size(), 3u);
    EXPECT_EQ(d2.units[2], frame(true)[2]);
    EXPECT_TRUE(rtcp2.receive(5s));
    EXPECT_EQ(rtp.drain(), 0u) << "nothing goes to the replaced session's ports";

    // After TEARDOWN nothing is sent, though packets are still counted.
    ASSERT_TRUE(client.request(req("TEARDOWN", 6)));
    const int64_t before = server_->connections()[0]->packetsSent();
    server_->onVideoData(frame(false), 6.0 / 30);
    EXPECT_FALSE(rtp2.receive(100ms));
    EXPECT_EQ(server_->connections()[0]->packetsSent(), before + 1);
}

std::string tcpSetupReq(int cseq,
                        const std::string& transport = "RTP/AVP/TCP;unicast;interleaved=0-1") {
    return req("SETUP", cseq, "Transport: " + transport + "\r\n");
}

// RTP/AVP/TCP: the answer names the channels; after PLAY the frames come as "$" frames on the
// control connection after the PLAY answer, RTP on the even channel and the sender report on
// the odd one. The player's receiver reports on the odd channel are cut out of the request
// stream and count; requests between them are answered in order.
TEST_F(RtspServerTest, MediaFlowsInterleavedOnTheControlConnection) {
    LogCapture log;
    RtspTestClient client(server_->port());
    const auto setup = client.request(tcpSetupReq(1));
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: ", 0), 0u) << *setup;
    EXPECT_EQ(headerValue(*setup, "Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
    const std::string session = headerValue(*setup, "Session");
    ASSERT_TRUE(client.request(req("PLAY", 2, "Session: " + session + "\r\n")));
    const auto connection = server_->connections().at(0);
    EXPECT_TRUE(connection->interleaved());
    server_->onVideoData(frame(false), 1.0 / 30);  // before the first IDR: nothing
    server_->onVideoData(frame(true), 2.0 / 30);
    server_->onVideoData(frame(false), 3.0 / 30);

    Depacketizer d;
    std::vector<Bytes> reports;
    std::vector<int> channels;
    while (d.units.size() < 4) {
        auto f = client.readFrame(5s);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->channel == 0 || f->channel == 1) << int(f->channel);
        channels.push_back(f->channel);
        if (f->channel == 0) {
            d.add(f->data);
        } else {
            reports.push_back(f->data);
        }
    }
    // SPS, PPS, the IDR slice in three fragments, the P slice.
    const uint16_t base = connection->sequenceBase();
    std::vector<uint16_t> sequence;
    for (uint16_t i = 0; i < 6; ++i) sequence.push_back(static_cast<uint16_t>(base + i));
    EXPECT_EQ(d.sequence, sequence);
    EXPECT_EQ(d.markers, (std::vector<bool>{false, false, false, false, true, true}));
    EXPECT_EQ(d.units[0], sps_);
    EXPECT_EQ(d.units[1], pps_);
    EXPECT_EQ(d.units[2], frame(true)[2]);
    EXPECT_EQ(d.units[3], frame(false)[0]);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(channels.front(), 1) << "the sender report goes ahead of the first packet";
    EXPECT_TRUE(isRtcpReport(reports[0]));
    EXPECT_EQ(reports[0][1], 200);
    EXPECT_EQ(testing::be32(reports[0], 20), 0u) << "no packet before the first report";

    // Receiver reports in "$" frames, a request between them, and one that does not parse as a
    // report (its length field says 3 words where 1 came) in one write.
    const std::vector<uint8_t> rr = {0x80, 201, 0, 1, 1, 2, 3, 4};
    const std::vector<uint8_t> badLength = {0x80, 201, 0, 3, 1, 2, 3, 4};
    const int64_t reportsBefore = server_->rtcpReportsReceived();
    client.sendRaw(RtspTestClient::interleaved(1, rr) + req("OPTIONS", 3) +
                   RtspTestClient::interleaved(1, badLength) + RtspTestClient::interleaved(1, rr) +
                   req("GET_PARAMETER", 4, "Session: " + session + "\r\n"));
    const auto options = client.readResponse();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u) << *options;
    const auto keepAlive = client.readResponse();
    ASSERT_TRUE(keepAlive);
    EXPECT_EQ(*keepAlive, "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");
    EXPECT_EQ(server_->rtcpReportsReceived(), reportsBefore + 2);
    // The stream goes on after them.
    server_->onVideoData(frame(false), 4.0 / 30);
    auto next = client.readFrame(5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->channel, 0);
    EXPECT_EQ((next->data[2] << 8) | next->data[3], uint16_t(base + 6));
    EXPECT_EQ(log.count("RTSP method"), 0);

    // After TEARDOWN nothing more comes on the connection.
    ASSERT_TRUE(client.request(req("TEARDOWN", 5)));
    server_->onVideoData(frame(true), 5.0 / 30);
    ASSERT_TRUE(client.request(req("OPTIONS", 6)));
    EXPECT_FALSE(client.readFrame(100ms));
}

// The channels of the answer: those asked for, or the first free pair when none were named.
TEST_F(RtspServerTest, InterleavedChannelsAskedForOrChosen) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"RTP/AVP/TCP;unicast;interleaved=0-1", "interleaved=0-1"},
        {"RTP/AVP/TCP;unicast;interleaved=4-5", "interleaved=4-5"},
        {"RTP/AVP/TCP;unicast;interleaved=6", "interleaved=6-7"},
        {"RTP/AVP/TCP;unicast", "interleaved=0-1"},
        {"RTP/AVP/TCP;unicast;interleaved=8-9,RTP/AVP;unicast;client_port=5000-5001",
         "interleaved=8-9"},
    };
    for (const auto& [transport, channels] : cases) {
        SCOPED_TRACE(transport);
        RtspTestClient client(server_->port());
        const auto setup = client.request(tcpSetupReq(1, transport));
        ASSERT_TRUE(setup);
        EXPECT_EQ(headerValue(*setup, "Transport"), "RTP/AVP/TCP;unicast;" + channels);
        ASSERT_TRUE(client.request(req("PLAY", 2)));
        server_->onVideoData(frame(true), 0.0);
        // The sender report on the odd channel, then the first packet on the even one.
        const auto report = client.readFrame(5s);
        const auto f = client.readFrame(5s);
        ASSERT_TRUE(report && f);
        EXPECT_EQ(report->channel, f->channel + 1);
        EXPECT_EQ(
            "interleaved=" + std::to_string(f->channel) + "-" + std::to_string(f->channel + 1),
            channels);
    }
}

// A new encoder (another picture size) brings a new configuration record: DESCRIBE describes
// it from then on, and a session already playing gets its SPS and PPS before the next IDR
// slice, so the player's decoder takes the new stream from that key frame.
TEST_F(RtspServerTest, ANewConfigurationIsDescribedAndSentBeforeTheNextIdr) {
    UdpReceiver rtp, rtcp;
    RtspTestClient client(server_->port());
    ASSERT_TRUE(client.request(setupReq(1, rtp.port(), rtcp.port())));
    ASSERT_TRUE(client.request(req("PLAY", 2)));
    Bytes idr(200, 0x11);
    idr[0] = 0x65;
    Bytes slice(100, 0x22);
    slice[0] = 0x41;
    const auto receiveUnits = [&](size_t count) {
        Depacketizer d;
        for (size_t i = 0; i < count; ++i) {
            auto p = rtp.receive(5s);
            if (!p) break;
            d.add(*p);
        }
        return d.units;
    };
    server_->onVideoData(std::vector<Bytes>{idr}, 0.0);
    EXPECT_EQ(receiveUnits(3), (std::vector<Bytes>{sps_, pps_, idr}));

    const Bytes newSps = testing::makeBaselineSps(66, 0xE0, 30, 320, 240);
    const Bytes newPps = {0x68, 0xCE, 0x38, 0x80};
    server_->setConfigData(testing::makeAvcC(newSps, newPps));
    server_->onVideoData(std::vector<Bytes>{idr}, 0.1);  // the new encoder's first frame
    server_->onVideoData(std::vector<Bytes>{slice}, 0.2);
    EXPECT_EQ(receiveUnits(4), (std::vector<Bytes>{newSps, newPps, idr, slice}));

    const auto describe = RtspTestClient(server_->port()).request(req("DESCRIBE", 3));
    ASSERT_TRUE(describe);
    EXPECT_NE(describe->find("a=framesize:96 320-240\r\n"), std::string::npos) << *describe;
    EXPECT_NE(describe->find("profile-level-id=42e01e;sprop-parameter-sets=" +
                             base64Encode(newSps) + "," + base64Encode(newPps) + "\r\n"),
              std::string::npos)
        << *describe;
    // A player that joins now gets the new sets in-band as well.
    UdpReceiver rtp2, rtcp2;
    RtspTestClient late(server_->port());
    ASSERT_TRUE(late.request(setupReq(1, rtp2.port(), rtcp2.port())));
    ASSERT_TRUE(late.request(req("PLAY", 2)));
    server_->onVideoData(std::vector<Bytes>{idr}, 0.3);
    Depacketizer d;
    for (int i = 0; i < 3; ++i) {
        auto p = rtp2.receive(5s);
        ASSERT_TRUE(p) << i;
        d.add(*p);
    }
    EXPECT_EQ(d.units, (std::vector<Bytes>{newSps, newPps, idr}));
}

TEST_F(RtspServerTest, ShutdownServerClosesEveryConnection) {
    RtspTestClient a(server_->port()), b(server_->port());
    ASSERT_TRUE(a.request(req("OPTIONS", 1)));
    ASSERT_TRUE(b.request(req("OPTIONS", 1)));
    EXPECT_EQ(server_->connectionCount(), 2u);
    server_->shutdownServer();
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(b.waitClosed());
    EXPECT_EQ(server_->connectionCount(), 0u);
    EXPECT_EQ(server_->port(), 0);
    server_->shutdownServer();  // twice is harmless
}

// The backlog rule, frame by frame, with a cap of 1,000 bytes: a frame goes while at most the
// cap waits (and for under 2 s); past it frames are dropped until a key frame finds the backlog
// under half the cap and 1 s; the drain asks for a key frame once per gap.
TEST(InterleavedBacklogTest, DropsWholeFramesUpToAKeyFrameAfterTheDrain) {
    struct Step {
        bool keyFrame;
        size_t bytes;
        double age;
        bool send;
        bool askKeyFrame;
    };
    const std::vector<Step> steps = {
        {true, 0, 0, true, false},        {false, 1000, 0.5, true, false},  // at the cap: goes
        {false, 1001, 0.5, false, false},  // past it: the gap begins
        {true, 900, 0.5, false, false},    // a key frame before the drain is dropped too
        {false, 499, 0.2, false, true},    // drained: a key frame is asked for, once
        {false, 100, 0.1, false, false},  {true, 499, 1.5, false, false},  // still too old
        {true, 499, 0.9, true, false},  // the key frame ends the gap
        {false, 800, 1.9, true, false},   {false, 10, 2.0, false, false},  // waited 2 s
        {false, 0, 0, false, true},       {true, 0, 0, true, false},
    };
    InterleavedBacklog backlog(1000);
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& step = steps[i];
        const auto decision = backlog.onFrame(step.keyFrame, {step.bytes, step.age});
        EXPECT_EQ(decision.send, step.send);
        EXPECT_EQ(decision.requestKeyFrame, step.askKeyFrame);
    }
    EXPECT_EQ(backlog.drops(), 2u);
    EXPECT_EQ(backlog.droppedFrames(), 7u);
    EXPECT_EQ(backlog.droppedInGap(), 2u);
    EXPECT_FALSE(backlog.dropping());
}

// What a session's interleaved transport writes: one write per frame, each packet as "$",
// channel, 16-bit length, packet; and the channels each stream gets.
TEST(InterleavedMediaTransportTest, FramesGoOutWholeOnTheirChannels) {
    class RecordingChannel final : public ControlChannel {
      public:
        void send(std::string) override {}
        void close() override {}
        std::string localAddress() const override { return "127.0.0.1"; }
        std::string peerAddress() const override { return "127.0.0.1"; }
        uint16_t localPort() const override { return 554; }
        void sendMedia(std::vector<uint8_t> bytes) override { writes.push_back(std::move(bytes)); }
        std::vector<Bytes> writes;
    };
    auto channel = std::make_shared<RecordingChannel>();
    InterleavedMediaTransport transport(channel, 1000);
    // The channels: as asked while free, else the lowest free even pair.
    EXPECT_EQ(transport.channelsFor(0, std::nullopt), (InterleavedChannels{0, 1}));
    EXPECT_EQ(transport.channelsFor(0, InterleavedChannels{4, 5}), (InterleavedChannels{4, 5}));
    transport.setStream(0, {0, 1});
    EXPECT_EQ(transport.channelsFor(1, std::nullopt), (InterleavedChannels{2, 3}));
    EXPECT_EQ(transport.channelsFor(1, InterleavedChannels{0, 1}), (InterleavedChannels{2, 3}));
    EXPECT_EQ(transport.channelsFor(1, InterleavedChannels{1, 2}), (InterleavedChannels{2, 3}));
    EXPECT_EQ(transport.channelsFor(0, InterleavedChannels{0, 1}), (InterleavedChannels{0, 1}))
        << "a stream set up again may keep its own pair";
    transport.setStream(1, {6, 7});
    EXPECT_EQ(transport.streamOfRtcpChannel(7), std::optional<size_t>(1));
    EXPECT_EQ(transport.streamOfRtcpChannel(1), std::optional<size_t>(0));
    EXPECT_EQ(transport.streamOfRtcpChannel(0), std::nullopt);

    ASSERT_TRUE(transport.admitFrame(0, true).send);
    transport.sendRtcp(0, Bytes{0x80, 200});
    transport.sendRtp(0, Bytes(300, 0xAB));
    transport.sendRtp(0, Bytes{1, 2, 3});
    EXPECT_TRUE(channel->writes.empty()) << "nothing before the frame is whole";
    transport.endFrame(0);
    transport.sendRtp(1, Bytes{9});
    transport.endFrame(1);
    transport.endFrame(1);  // nothing gathered: no write
    ASSERT_EQ(channel->writes.size(), 2u);
    Bytes expected = {'$', 1, 0, 2, 0x80, 200, '$', 0, 0x01, 0x2C};
    expected.insert(expected.end(), 300, 0xAB);
    expected.insert(expected.end(), {'$', 0, 0, 3, 1, 2, 3});
    EXPECT_EQ(channel->writes[0], expected);
    EXPECT_EQ(channel->writes[1], (Bytes{'$', 6, 0, 1, 9}));
}

// What a session's UDP transport hands its sockets: a frame's RTP packets together at
// endFrame, to the stream's RTP port; a sender report after the packets gathered before it,
// to the RTCP port; nothing for a stream without a route.
TEST(UdpMediaTransportTest, FramesGoOutTogetherAndReportsAfterThePacketsTheyCount) {
    class RecordingSocket final : public platform::UdpSocket {
      public:
        platform::SocketError bind(uint16_t) override { return {}; }
        platform::SocketError connect(const std::string&, uint16_t) override { return {}; }
        void startReceiving() override {}
        bool send(std::span<const uint8_t>) override { return false; }
        bool sendTo(std::span<const uint8_t> datagram, const std::string& host,
                    uint16_t port) override {
            log->push_back(name + " " + host + ":" + std::to_string(port) + " " +
                           std::to_string(datagram.size()));
            return true;
        }
        size_t sendAllTo(std::span<const std::span<const uint8_t>> datagrams,
                         const std::string& host, uint16_t port) override {
            std::string line = name + " " + host + ":" + std::to_string(port);
            for (const auto& d : datagrams) line += " " + std::to_string(d.size());
            log->push_back(line);
            return datagrams.size();
        }
        uint16_t localPort() const override { return 6970; }
        void disconnect() override {}
        bool isConnected() const override { return true; }

        std::string name;
        std::shared_ptr<std::vector<std::string>> log;
    };
    auto log = std::make_shared<std::vector<std::string>>();
    auto rtp = std::make_shared<RecordingSocket>();
    auto rtcp = std::make_shared<RecordingSocket>();
    rtp->name = "rtp";
    rtcp->name = "rtcp";
    rtp->log = rtcp->log = log;
    {
        UdpMediaTransport transport(rtp, rtcp);
        transport.setStream(0, "127.0.0.1", {5000, 5001});
        transport.setStream(1, "127.0.0.1", {5002, 5003});
        transport.sendRtp(0, Bytes(1200));
        transport.sendRtp(0, Bytes(1200));
        transport.sendRtcp(0, Bytes(28));
        transport.sendRtp(0, Bytes(1200));
        transport.sendRtp(0, Bytes(431));
        EXPECT_EQ(log->size(), 2u) << "the rest waits for the frame's end";
        transport.endFrame(0);
        transport.endFrame(0);  // nothing gathered: nothing sent
        transport.sendRtp(1, Bytes(300));
        transport.endFrame(1);
        transport.sendRtp(2, Bytes(100));  // no route
        transport.endFrame(2);
        transport.sendRtp(0, Bytes(50));  // gathered when the session ends: still sent
    }
    EXPECT_EQ(*log, (std::vector<std::string>{
                        "rtp 127.0.0.1:5000 1200 1200",
                        "rtcp 127.0.0.1:5001 28",
                        "rtp 127.0.0.1:5000 1200 431",
                        "rtp 127.0.0.1:5002 300",
                        "rtp 127.0.0.1:5000 50",
                    }));
}

// What one TCP player made of the stream: the frames it got whole, by index (from the RTP
// timestamp, 3,000 ticks a frame), and what was wrong.
struct InterleavedPlayer {
    explicit InterleavedPlayer(uint16_t port, int receiveBuffer = 0)
        : client(port, receiveBuffer) {}

    // Reads until the frame `last` has come whole, or the stream stops.
    void readUntil(int last) {
        while (lastIndex < last) {
            auto f = client.readFrame(10s);
            if (!f) return;
            if (f->channel == 1) continue;  // sender reports
            add(f->data);
        }
    }
    void add(const Bytes& p) {
        if (p.size() < 14) {
            faults.push_back("short packet");
            return;
        }
        const auto sequence = static_cast<uint16_t>((p[2] << 8) | p[3]);
        const uint32_t timestamp =
            (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
        if (packets > 0 && sequence != uint16_t(lastSequence + 1)) faults.push_back("sequence gap");
        lastSequence = sequence;
        if (packets++ == 0) firstTimestamp = timestamp;
        const int index = static_cast<int>(std::lround((timestamp - firstTimestamp) / 3000.0));
        if (index != current) {
            if (pieces != 0) faults.push_back("frame " + std::to_string(current) + " cut short");
            current = index;
            pieces = 0;
            idr = false;
        }
        const bool marker = (p[1] & 0x80) != 0;
        if ((p[12] & 0x1F) != 28) {
            // Parameter sets go in single packets before a key frame's slice.
            if (marker) faults.push_back("frame " + std::to_string(index) + " without its slice");
            return;
        }
        const bool start = (p[13] & 0x80) != 0, end = (p[13] & 0x40) != 0;
        if (start) {
            if (pieces != 0) faults.push_back("frame " + std::to_string(index) + " started twice");
            idr = (p[13] & 0x1F) == 5;
        } else if (pieces == 0) {
            faults.push_back("piece without its start at frame " + std::to_string(index));
        }
        ++pieces;
        if (!end) return;
        if (!marker || pieces != kPiecesPerFrame)
            faults.push_back("frame " + std::to_string(index) + " incomplete");
        // A frame after a gap must be a key frame.
        if (!frames.empty() && index != frames.back() + 1 && !idr)
            faults.push_back("frame " + std::to_string(index) + " after a gap is no key frame");
        frames.push_back(index);
        lastIndex = index;
        pieces = 0;
    }

    static constexpr int kPiecesPerFrame = 7;  // an 8,000-byte unit in FU-A pieces of 1,186
    RtspTestClient client;
    std::vector<int> frames;
    std::vector<std::string> faults;
    int lastIndex = -1;
    int64_t packets = 0;
    uint16_t lastSequence = 0;
    uint32_t firstTimestamp = 0;
    int current = -1;
    int pieces = 0;
    bool idr = false;
};

// Two players over TCP, one of which stops reading for a while: it loses whole frames up to a
// key frame (asked for once its backlog has drained), never part of one, and the other player
// gets every frame meanwhile; the fan-out never waits for the slow one.
TEST(RtspSlowReaderTest, ASlowTcpPlayerLosesWholeFramesUpToAKeyFrameAndNoOneElse) {
    LogCapture log;
    auto sockets = platform::linux_backend::makeAsioSocketFacility();
    auto queue = platform::makeThreadQueue("rtsp-test-slow");
    RTSPServerOptions options;
    options.port = 0;
    options.queue = queue;
    options.sockets = sockets;
    options.mediaPort = 0;
    options.interleavedBacklogCap = 64 * 1024;
    auto server = RTSPServer::setupListener(
        testing::makeAvcC(testing::makeBaselineSps(66, 0xE0, 31, 640, 480),
                          {0x68, 0xCE, 0x3C, 0x80}),
        options);
    std::atomic<int> keyFrameRequests{0};
    server->setPlayHandler([&] { ++keyFrameRequests; });

    InterleavedPlayer slow(server->port(), 4096), fast(server->port());
    std::string sessionIds[2];
    for (int i = 0; i < 2; ++i) {
        auto& player = i == 0 ? slow : fast;
        const auto setup = player.client.request(tcpSetupReq(1));
        ASSERT_TRUE(setup);
        sessionIds[i] = headerValue(*setup, "Session");
        sessionIds[i] = sessionIds[i].substr(0, sessionIds[i].find(';'));
        ASSERT_TRUE(player.client.request(req("PLAY", 2)));
    }
    ASSERT_TRUE(eventually([&] { return keyFrameRequests == 2; }));  // one per PLAY
    std::shared_ptr<RTSPClientConnection> slowSession, fastSession;
    for (const auto& s : server->connections()) {
        if (s->session() == sessionIds[0]) slowSession = s;
        if (s->session() == sessionIds[1]) fastSession = s;
    }
    ASSERT_TRUE(slowSession && fastSession);

    // Each player's reader publishes the last whole frame it has.
    std::atomic<int> fastHas{-1}, slowHas{-1};
    std::atomic<int64_t> slowPackets{0};
    const auto reader = [](InterleavedPlayer& player, std::atomic<int>& has,
                           std::atomic<int64_t>* packets) {
        while (auto f = player.client.readFrame(10s)) {
            if (f->channel == 0) player.add(f->data);
            has = player.lastIndex;
            if (packets) *packets = player.packets;
        }
    };
    std::thread fastReader(reader, std::ref(fast), std::ref(fastHas), nullptr);
    // Frame i: one 8,000-byte unit, an IDR every 10 frames. Each goes out once the fast player
    // has the one before, so that it never falls behind.
    int next = 0;
    const auto send = [&](bool idr) {
        Bytes unit(8000, 0x11);
        unit[0] = idr ? 0x65 : 0x41;
        server->onVideoData(std::vector<Bytes>{unit}, next / 30.0);
        const int sent = next++;
        return eventually([&] { return fastHas >= sent; });
    };
    // What the kernel takes for a player that does not read varies; past it frames are dropped
    // (and may resume at a key frame while the kernel takes a little more).
    for (int i = 0; i < 60 || (!slowSession->droppingVideo() && i < 300); ++i)
        ASSERT_TRUE(send(next % 10 == 0)) << i;
    ASSERT_TRUE(slowSession->droppingVideo());
    EXPECT_GT(slowSession->framesDropped(), 0u);
    EXPECT_TRUE(log.waitFor("RTSP player reads too slowly"));

    // The slow player reads again, everything it was sent: its backlog has drained, so the next
    // frame asks for a key frame, and the stream resumes at the next one.
    std::thread slowReader(reader, std::ref(slow), std::ref(slowHas), &slowPackets);
    ASSERT_TRUE(eventually([&] { return slowPackets == slowSession->packetsSent(); }));
    const int asked = keyFrameRequests;
    ASSERT_TRUE(send(false));
    ASSERT_TRUE(eventually([&] { return keyFrameRequests == asked + 1; }));
    ASSERT_TRUE(slowSession->droppingVideo()) << "only a key frame ends the gap";
    const int resumeAt = next;
    ASSERT_TRUE(send(true));
    EXPECT_FALSE(slowSession->droppingVideo());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(false));
    const int last = next - 1;
    EXPECT_TRUE(eventually([&] { return slowHas >= last; }));
    // Ends both readers: the server closes the connections.
    server->shutdownServer();
    slowReader.join();
    fastReader.join();

    EXPECT_TRUE(fast.faults.empty()) << fast.faults.front();
    EXPECT_EQ(fast.frames.size(), size_t(last + 1));
    EXPECT_EQ(fastSession->framesDropped(), 0u);
    EXPECT_TRUE(slow.faults.empty()) << slow.faults.front();
    ASSERT_FALSE(slow.frames.empty());
    EXPECT_EQ(slow.frames.front(), 0);
    EXPECT_EQ(slow.frames.back(), last);
    EXPECT_LT(slow.frames.size(), size_t(last + 1));
    EXPECT_EQ(slow.frames.size() + slowSession->framesDropped(), size_t(last + 1));
    // From the key frame after the gap on, it has everything.
    const auto resumed = std::find(slow.frames.begin(), slow.frames.end(), resumeAt);
    ASSERT_NE(resumed, slow.frames.end());
    EXPECT_EQ(slow.frames.end() - resumed, last - resumeAt + 1);
    EXPECT_TRUE(log.waitFor("RTSP player caught up at a key frame"));
}

TEST(RtspServerBindTest, PortInUseIsLoggedAndTheServerStillExists) {
    auto queue = platform::makeThreadQueue("rtsp-test-bind");
    RTSPServerOptions options;
    options.port = 0;
    options.queue = queue;
    options.sockets = platform::linux_backend::makeAsioSocketFacility();
    auto first = RTSPServer::setupListener({}, options);
    ASSERT_NE(first->port(), 0);
    LogCapture log;
    options.port = first->port();
    // SO_REUSEADDR does not let a second listener share a port that is listening.
    auto second = RTSPServer::setupListener({}, options);
    EXPECT_EQ(second->port(), 0);
    EXPECT_EQ(log.count("bind error 98"), 1);
    EXPECT_EQ(log.count("another program is using it"), 1);
    second->onVideoData(std::vector<std::vector<uint8_t>>{{0x65, 1}}, 0);
}

TEST(RtspServerBindTest, BindFailuresSayWhatHappenedAndWhatToDo) {
    struct Case {
        uint16_t port;
        int code;
        std::string message;
        std::vector<std::string> said;
    };
    for (const Case& c : std::vector<Case>{
             {554,
              EACCES,
              "Permission denied",
              {"cannot listen on port 554: permission denied", "below 1024", "--rtsp=8554",
               "(bind error 13)"}},
             {8554,
              EADDRINUSE,
              "Address already in use",
              {"port 8554: another program is using it", "--rtsp=8555", "(bind error 98)"}},
             {9000, EADDRINUSE, "", {"--rtsp=8554"}},
             {9000,
              EADDRNOTAVAIL,
              "Cannot assign requested address",
              {"port 9000: Cannot assign requested address (bind error 99)"}},
         }) {
        const std::string text = RTSPServer::bindFailureText(c.port, {c.code, c.message});
        EXPECT_EQ(text.rfind("RTSP: ", 0), 0u) << text;
        for (const auto& part : c.said) EXPECT_NE(text.find(part), std::string::npos) << text;
    }
}

TEST(RtspServerBindTest, DescribeBeforeTheConfigurationRecordAsksToRetry) {
    auto queue = platform::makeThreadQueue("rtsp-test-noconfig");
    RTSPServerOptions options;
    options.port = 0;
    options.queue = queue;
    options.sockets = platform::linux_backend::makeAsioSocketFacility();
    auto server = RTSPServer::setupListener({}, options);
    RtspTestClient client(server->port());
    EXPECT_EQ(client.request(req("DESCRIBE", 1)),
              "RTSP/1.0 503 Service Unavailable\r\nCSeq: 1\r\nRetry-After: 1\r\n\r\n");
    server->setConfigData(testing::makeAvcC(testing::makeBaselineSps(66, 0xE0, 31, 640, 480),
                                            {0x68, 0xCE, 0x3C, 0x80}));
    const auto response = client.request(req("DESCRIBE", 2));
    ASSERT_TRUE(response);
    EXPECT_NE(response->find("profile-level-id=42e01f"), std::string::npos);
    server->shutdownServer();
}

// A server whose facility and clock are one ManualClock: the time-outs and the report interval
// move only when the test advances it.
class RtspServerClockTest : public ::testing::Test {
  protected:
    void start(double headerTimeout, double idleTimeout = 0, size_t maxConnections = 0,
               double sessionTimeout = 0) {
        RTSPServerOptions options;
        options.port = 0;
        options.queue = queue_;
        options.sockets = sockets_;
        options.clock = clock_;
        options.headerTimeout = headerTimeout;
        options.idleTimeout = idleTimeout;
        options.maxConnections = maxConnections;
        options.sessionTimeout = sessionTimeout;
        options.mediaPort = 0;
        server_ = RTSPServer::setupListener(
            testing::makeAvcC(testing::makeBaselineSps(66, 0xE0, 31, 640, 480),
                              {0x68, 0xCE, 0x3C, 0x80}),
            options);
        ASSERT_NE(server_->port(), 0);
    }
    void TearDown() override {
        if (server_) server_->shutdownServer();
    }

    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::SocketFacility> sockets_ =
        platform::linux_backend::makeAsioSocketFacility(clock_);
    std::shared_ptr<platform::SerialQueue> queue_ = platform::makeThreadQueue("rtsp-test-clock");
    std::shared_ptr<RTSPServer> server_;
};

TEST_F(RtspServerClockTest, AnIncompleteRequestIsClosedAfterTheHeaderTimeout) {
    start(5);
    LogCapture log;
    RtspTestClient client(server_->port());
    // Whole requests are answered however long the connection then stays quiet.
    ASSERT_TRUE(client.request(req("OPTIONS", 1)));
    clock_->advance(60);
    ASSERT_TRUE(client.request(req("OPTIONS", 2)));
    EXPECT_EQ(clock_->pendingTimers(), 0u);
    // Half a request: the count starts once the session knows it is partial.
    client.sendRaw("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n");
    ASSERT_TRUE(eventually([&] { return clock_->pendingTimers() == 1; }));
    clock_->advance(4.9);
    EXPECT_EQ(clock_->pendingTimers(), 1u) << "not due yet";
    clock_->advance(0.1);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(log.waitFor("Client disconnected"));
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 0; }));
}

TEST_F(RtspServerClockTest, IdleConnectionsCloseAndTheCapHoldsOthersOff) {
    start(0, 60, 1);
    LogCapture log;
    RtspTestClient first(server_->port());
    ASSERT_TRUE(first.request(req("OPTIONS", 1)));
    // Beyond the cap a player is closed before it is served.
    RtspTestClient second(server_->port());
    EXPECT_TRUE(second.waitClosed());
    EXPECT_EQ(server_->connectionCount(), 1u);
    // A request keeps the first alive; a minute of silence after it closes it.
    clock_->advance(59);
    ASSERT_TRUE(first.request(req("OPTIONS", 2)));
    clock_->advance(59);
    ASSERT_TRUE(first.request(req("OPTIONS", 3)));
    clock_->advance(60);
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(log.waitFor("Client disconnected"));
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 0; }));
    // The place is free again.
    RtspTestClient third(server_->port());
    EXPECT_TRUE(third.request(req("OPTIONS", 1)));
}

// A connection that never sends a byte holds a place under the cap: the idle time-out counts
// from its acceptance.
TEST_F(RtspServerClockTest, AConnectionThatNeverSendsIsClosedAfterTheIdleTimeout) {
    start(0, 30, 1);
    LogCapture log;
    RtspTestClient silent(server_->port());
    ASSERT_TRUE(eventually([&] { return clock_->pendingTimers() == 1; }));
    clock_->advance(29.9);
    EXPECT_EQ(server_->connectionCount(), 1u) << "not due yet";
    clock_->advance(0.1);
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(log.waitFor("RTSP connection idle: closing it"));
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 0; }));
}

// A player that sends nothing for the announced session time-out loses its session and its
// connection; receiver reports from its RTCP port, or any request (GET_PARAMETER, OPTIONS),
// keep it. A report from another port does not count.
TEST_F(RtspServerClockTest, SilentSessionsEndAfterTheirTimeoutAndLiveOnesStay) {
    start(0, 0, 0, 60);
    LogCapture log;
    struct Player {
        explicit Player(uint16_t port) : client(port) {}
        RtspTestClient client;
        UdpReceiver rtp, rtcp;
    };
    Player silent(server_->port()), reporting(server_->port()), asking(server_->port());
    std::string sessionOf[3];
    Player* players[] = {&silent, &reporting, &asking};
    for (int i = 0; i < 3; ++i) {
        const auto setup = players[i]->client.request(
            setupReq(1, players[i]->rtp.port(), players[i]->rtcp.port()));
        ASSERT_TRUE(setup);
        const std::string session = headerValue(*setup, "Session");
        ASSERT_EQ(session.size() > 11 ? session.substr(session.size() - 11) : "", ";timeout=60")
            << session;
        sessionOf[i] = session.substr(0, session.find(';'));
        ASSERT_TRUE(
            players[i]->client.request(req("PLAY", 2, "Session: " + sessionOf[i] + "\r\n")));
    }
    ASSERT_TRUE(eventually([&] { return server_->connectionCount() == 3; }));
    const auto sessionWith = [&](const std::string& id) {
        for (const auto& s : server_->connections())
            if (s->session() == id) return s;
        return std::shared_ptr<RTSPClientConnection>();
    };
    const auto rtcpPort = server_->mediaPorts().rtcp;
    const std::vector<uint8_t> rr = {0x80, 201, 0, 1, 1, 2, 3, 4};
    const auto keepAlive = [&](int round) {
        // The reporting player's RR, and one from the silent player's RTP port, which is not
        // its RTCP address and must not count.
        reporting.rtcp.sendTo(rtcpPort, rr);
        silent.rtp.sendTo(rtcpPort, rr);
        const auto reporter = sessionWith(sessionOf[1]);
        ASSERT_TRUE(reporter);
        ASSERT_TRUE(eventually([&] { return reporter->lastHeard() == clock_->now(); }));
        ASSERT_TRUE(asking.client.request(req(round % 2 ? "OPTIONS" : "GET_PARAMETER", 10 + round,
                                              "Session: " + sessionOf[2] + "\r\n")));
    };
    clock_->advance(30);
    keepAlive(0);
    clock_->advance(30);  // the silent one's minute is up
    EXPECT_TRUE(silent.client.waitClosed());
    EXPECT_TRUE(log.waitFor("RTSP session " + sessionOf[0] + " timed out"));
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 2; }));
    // Nothing goes to it any more; the others are still served.
    Bytes idr(100, 0x11);
    idr[0] = 0x65;
    server_->onVideoData(std::vector<Bytes>{idr}, 0.0);
    EXPECT_TRUE(reporting.rtp.receive(5s));
    EXPECT_TRUE(asking.rtp.receive(5s));
    EXPECT_FALSE(silent.rtp.receive(100ms));
    keepAlive(1);
    for (int round = 2; round < 5; ++round) {
        clock_->advance(59);
        keepAlive(round);
    }
    EXPECT_EQ(server_->connectionCount(), 2u);
    EXPECT_EQ(log.count("timed out"), 1);
    // Both fall silent: both go a minute later.
    clock_->advance(60);
    EXPECT_TRUE(reporting.client.waitClosed());
    EXPECT_TRUE(asking.client.waitClosed());
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 0; }));
    EXPECT_EQ(log.count("timed out"), 3);
}

// Over TCP the same: a silent session ends after its time-out, one whose player sends its
// receiver reports as "$" frames stays, and one whose player closes the connection ends at once.
TEST_F(RtspServerClockTest, InterleavedSessionsLiveByTheirReportsAndEndWithTheirConnection) {
    start(0, 0, 0, 60);
    LogCapture log;
    RtspTestClient silent(server_->port()), reporting(server_->port()), leaving(server_->port());
    std::map<RtspTestClient*, std::string> sessionOf;
    for (auto* client : {&silent, &reporting, &leaving}) {
        const auto setup = client->request(tcpSetupReq(1));
        ASSERT_TRUE(setup);
        const std::string session = headerValue(*setup, "Session");
        ASSERT_NE(session.find(";timeout=60"), std::string::npos) << session;
        sessionOf[client] = session.substr(0, session.find(';'));
        ASSERT_TRUE(client->request(req("PLAY", 2)));
    }
    ASSERT_EQ(server_->connectionCount(), 3u);
    const auto sessionWith = [&](const std::string& id) {
        for (const auto& s : server_->connections())
            if (s->session() == id) return s;
        return std::shared_ptr<RTSPClientConnection>();
    };
    const auto reporter = sessionWith(sessionOf[&reporting]);
    ASSERT_TRUE(reporter);
    const std::vector<uint8_t> rr = {0x80, 201, 0, 1, 1, 2, 3, 4};
    const auto report = [&] {
        const int64_t before = server_->rtcpReportsReceived();
        reporting.sendRaw(RtspTestClient::interleaved(1, rr));
        ASSERT_TRUE(eventually([&] { return server_->rtcpReportsReceived() == before + 1; }));
        EXPECT_EQ(reporter->lastHeard(), clock_->now());
    };

    leaving.close();
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 2; }));
    EXPECT_FALSE(sessionWith(sessionOf[&leaving]));

    clock_->advance(30);
    report();
    clock_->advance(30);  // the silent one's minute is up
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(log.waitFor("RTSP session " + sessionOf[&silent] + " timed out"));
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 1; }));
    report();
    for (int round = 0; round < 3; ++round) {
        clock_->advance(59);
        report();
    }
    EXPECT_EQ(server_->connectionCount(), 1u);
    EXPECT_EQ(log.count("timed out"), 1);
    // Frames still reach the one that reports.
    Bytes idr(100, 0x11);
    idr[0] = 0x65;
    server_->onVideoData(std::vector<Bytes>{idr}, 0.0);
    auto f = reporting.readFrame(5s);
    while (f && f->channel == 1) f = reporting.readFrame(5s);  // the sender report first
    ASSERT_TRUE(f);
    EXPECT_EQ(f->channel, 0);
    clock_->advance(60);
    EXPECT_TRUE(reporting.waitClosed());
    EXPECT_EQ(log.count("timed out"), 2);
}

TEST_F(RtspServerClockTest, DateReportsAndTheirIntervalComeFromTheClock) {
    start(0);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    RtspTestClient client(server_->port());
    const auto describe = client.request(req("DESCRIBE", 1));
    ASSERT_TRUE(describe);
    EXPECT_EQ(headerValue(*describe, "Date"), "November 14, 2023 at 10:13:20 PM UTC");

    UdpReceiver rtp, rtcp;
    ASSERT_TRUE(client.request(setupReq(2, rtp.port(), rtcp.port())));
    const auto play = client.request(req("PLAY", 3));
    ASSERT_TRUE(play);
    Bytes idr(100, 0x11);
    idr[0] = 0x65;
    Bytes slice(100, 0x22);
    slice[0] = 0x41;
    // Frames stamped on the capture clock, each packetised 20 ms after its capture.
    const double t0 = clock_->now();
    clock_->advance(0.02);
    server_->onVideoData(std::vector<Bytes>{idr}, t0);  // SPS, PPS and the IDR slice
    // In the stream's first seconds a report goes with the first frame 25 ms or more after
    // the last one, by the server's clock.
    clock_->advance(0.015625);
    server_->onVideoData(std::vector<Bytes>{slice}, t0 + 0.015625);  // too soon for a report
    clock_->advance(0.015625);
    server_->onVideoData(std::vector<Bytes>{slice}, t0 + 0.03125);  // 31 ms after the first
    clock_->advance(1 - 0.03125);
    server_->onVideoData(std::vector<Bytes>{slice}, t0 + 1.0);  // a second on
    std::vector<Bytes> packets;
    for (int i = 0; i < 6; ++i) {
        auto packet = rtp.receive(5s);
        ASSERT_TRUE(packet) << i;
        packets.push_back(*packet);
    }
    std::vector<Bytes> reports;
    for (int i = 0; i < 3; ++i) {
        auto report = rtcp.receive(5s);
        ASSERT_TRUE(report) << i;
        ASSERT_TRUE(isRtcpReport(*report));
        reports.push_back(*report);
    }
    EXPECT_FALSE(rtcp.receive(50ms)) << "no report with the frame 16 ms after the first";
    using testing::be32;
    const uint32_t base = be32(packets[0], 4);
    EXPECT_NE(headerValue(*play, "RTP-Info").find(";rtptime=" + std::to_string(base)),
              std::string::npos);
    // Each report carries its own instant: the manual clock's wall time (1,700,000,000 s at
    // the start) and the RTP time of the media clock then, 20 ms past the frame's.
    EXPECT_EQ(be32(reports[0], 8), 1'700'000'000u + 2'208'988'800u);
    // .02 s as a 32-bit fraction, to within a microsecond (the clock's doubles round).
    EXPECT_NEAR(be32(reports[0], 12), 0.02 * 4294967296.0, 4295);
    EXPECT_EQ(be32(reports[0], 16), base + 1800);
    EXPECT_EQ(be32(reports[2], 8), 1'700'000'001u + 2'208'988'800u);
    EXPECT_EQ(be32(reports[2], 16), base + 90000 + 1800);
    EXPECT_EQ(be32(packets[5], 4), base + 90000) << "the frame that brought the third report";
    // Running totals: none before the first packet; four (SPS, PPS, IDR, one P) before the
    // second; five and their payload octets before the third.
    EXPECT_EQ(be32(reports[0], 20), 0u);
    EXPECT_EQ(be32(reports[1], 20), 4u);
    EXPECT_EQ(be32(reports[2], 20), 5u);
    uint32_t octets = 0;
    for (int i = 0; i < 5; ++i) octets += static_cast<uint32_t>(packets[i].size() - 12);
    EXPECT_EQ(be32(reports[2], 24), octets);
}

// A player's receiver reports about the session's stream are logged with their loss and
// jitter, the first at once and then at most one each 10 s; a block about another source is
// not the session's.
TEST_F(RtspServerClockTest, ReceiverReportsAreLoggedAtMostEachTenSeconds) {
    start(0);
    LogCapture log;
    UdpReceiver rtp, rtcp;
    RtspTestClient client(server_->port());
    const auto setup = client.request(setupReq(1, rtp.port(), rtcp.port()));
    ASSERT_TRUE(setup);
    const std::string session = headerValue(*setup, "Session");
    ASSERT_TRUE(client.request(req("PLAY", 2)));
    const uint32_t ssrc = server_->connections().at(0)->ssrc();
    // A receiver report (RC=1, 8 words) whose one block is about `about`: 12 lost in all,
    // `fractionLost` 256ths since the last, `jitter` in 90 kHz ticks.
    const auto receiverReport = [](uint32_t about, uint8_t fractionLost, uint32_t jitter) {
        Bytes rr(32, 0);
        rr[0] = 0x81;
        rr[1] = 201;
        rr[3] = 7;
        rr[7] = 9;  // the reporter's SSRC
        for (int i = 0; i < 4; ++i) {
            rr[8 + i] = static_cast<uint8_t>(about >> (24 - 8 * i));
            rr[20 + i] = static_cast<uint8_t>(jitter >> (24 - 8 * i));
        }
        rr[12] = fractionLost;
        rr[15] = 12;
        return rr;
    };
    const uint16_t rtcpPort = server_->mediaPorts().rtcp;
    const int64_t before = server_->rtcpReportsReceived();
    const auto sendAndWait = [&](const Bytes& rr, int64_t reports) {
        rtcp.sendTo(rtcpPort, rr);
        ASSERT_TRUE(eventually([&] { return server_->rtcpReportsReceived() == before + reports; }));
    };
    sendAndWait(receiverReport(ssrc ^ 1, 128, 900), 1);  // about another source
    EXPECT_EQ(log.count("receiver reports"), 0);
    sendAndWait(receiverReport(ssrc, 64, 900), 2);
    EXPECT_EQ(log.count("RTSP session " + session.substr(0, session.find(';')) +
                        ": receiver reports 25.0% lost (12 in all), jitter 10.0 ms"),
              1);
    clock_->advance(9.9);
    sendAndWait(receiverReport(ssrc, 0, 90), 3);
    EXPECT_EQ(log.count("receiver reports"), 1) << "within 10 s of the last line";
    clock_->advance(0.1);
    sendAndWait(receiverReport(ssrc, 0, 90), 4);
    EXPECT_EQ(log.count("receiver reports 0.0% lost (12 in all), jitter 1.0 ms"), 1);
}

TEST(RtspAddressTest, UrlAndAddress) {
    EXPECT_EQ(RTSPServer::urlFor("192.168.1.5", 554), "rtsp://192.168.1.5/");
    EXPECT_EQ(RTSPServer::urlFor("127.0.0.1", 8554), "rtsp://127.0.0.1:8554/");
    const auto address = RTSPServer::getIPAddress();
    ASSERT_TRUE(address) << "every Linux machine has at least loopback";
    in_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, address->c_str(), &parsed), 1) << *address;
}

}  // namespace
}  // namespace vistrelo::rtsp
