// RTSP request parsing, request framing, the session description, RTP packetisation and RTCP
// sender reports: byte-level tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Log.h"
#include "platform/sim/ManualClock.h"
#include "rtsp/RTPPacketizer.h"
#include "rtsp/RTSPMessage.h"
#include "rtsp/RtspResponses.h"
#include "rtsp/SessionDescription.h"
#include "rtsp/TestStreams.h"

namespace vistrelo::rtsp {
namespace {

using Bytes = std::vector<uint8_t>;

// Captures log lines while alive.
class LogCapture {
  public:
    LogCapture() {
        platform::setLogSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() { platform::setLogSink({}); }
    int count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& line : lines_) n += line.find(text) != std::string::npos;
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// ---- RTSPMessage ----

struct ParseCase {
    const char* name;
    std::string request;
    bool parses;
    std::string command;
    int32_t sequence;
    const char* logLine;  // expected on failure
};

TEST(RTSPMessageTest, ParsesRequestsAsTheTableSays) {
    const std::vector<ParseCase> cases = {
        {"options", "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n", true, "OPTIONS", 2, nullptr},
        {"lower-case header", "DESCRIBE rtsp://x/ RTSP/1.0\r\ncseq: 7\r\n\r\n", true, "DESCRIBE", 7,
         nullptr},
        {"space before colon", "OPTIONS * RTSP/1.0\r\nCSeq : 7\r\n\r\n", false, "", 0, "no cseq"},
        {"digits then letters", "OPTIONS * RTSP/1.0\r\nCSeq: 12abc\r\n\r\n", true, "OPTIONS", 12,
         nullptr},
        {"no digits", "OPTIONS * RTSP/1.0\r\nCSeq: abc\r\n\r\n", true, "OPTIONS", 0, nullptr},
        {"sign", "OPTIONS * RTSP/1.0\r\nCSeq:   -4\r\n\r\n", true, "OPTIONS", -4, nullptr},
        {"huge", "OPTIONS * RTSP/1.0\r\nCSeq: 99999999999999\r\n\r\n", true, "OPTIONS", 2147483647,
         nullptr},
        {"method case kept", "describe rtsp://x/ RTSP/1.0\r\nCSeq: 3\r\n\r\n", true, "describe", 3,
         nullptr},
        {"single line", "OPTIONS * RTSP/1.0", false, "", 0, "msg parse error"},
        {"not utf-8", std::string("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\xff\r\n", 33), false, "", 0,
         "msg parse error"},
        {"empty", "", false, "", 0, "msg parse error"},
        {"no cseq", "OPTIONS * RTSP/1.0\r\nSession: 1\r\n\r\n", false, "", 0, "no cseq"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const auto message = RTSPMessage::createWithData(c.request);
        ASSERT_EQ(message.has_value(), c.parses);
        if (message) {
            EXPECT_EQ(message->command(), c.command);
            EXPECT_EQ(message->sequence(), c.sequence);
        } else {
            EXPECT_EQ(log.count(c.logLine), 1);
        }
    }
}

TEST(RTSPMessageTest, ValueForOptionMatchesOnlySingleColonLines) {
    const auto message = RTSPMessage::createWithData(
        "PLAY rtsp://x/ RTSP/1.0\r\nCSeq: 5\r\nDate: Thu, 01 Jan 2026 10:00:00 GMT\r\n"
        "Session:  42  \r\nNoColon\r\nTRANSPORT: RTP/AVP;unicast\r\n\r\n");
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->valueForOption("Date"));
    EXPECT_EQ(message->valueForOption("Session"), "42");
    EXPECT_EQ(message->valueForOption("transport"), "RTP/AVP;unicast");
    EXPECT_FALSE(message->valueForOption("NoColon"));
    EXPECT_FALSE(message->valueForOption("Range"));
    // The request line is never a header.
    EXPECT_FALSE(message->valueForOption("PLAY rtsp"));
}

TEST(RTSPMessageTest, CreateResponseWritesStatusAndCSeq) {
    auto message = RTSPMessage::createWithData("PLAY * RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->createResponse(451, "Wrong state"),
              "RTSP/1.0 451 Wrong state\r\nCSeq: 5\r\n");
    message->setSequence(9);
    message->setCommand("OPTIONS");
    EXPECT_EQ(message->createResponse(200, "OK"), "RTSP/1.0 200 OK\r\nCSeq: 9\r\n");
    EXPECT_EQ(message->command(), "OPTIONS");
}

// ---- RequestFramer ----

std::vector<std::string> feed(RequestFramer& framer, const std::string& bytes) {
    framer.append({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    std::vector<std::string> out;
    while (auto request = framer.next()) out.emplace_back(request->begin(), request->end());
    return out;
}

TEST(RequestVerdictTest, StatusWhereTheCSeqCanBeReadElseClose) {
    using V = RequestVerdict;
    const std::vector<std::tuple<std::string, std::string, V>> cases = {
        {"options", "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n", {V::kWellFormed, 2}},
        {"describe, other headers first",
         "DESCRIBE rtsp://127.0.0.1:8554/ RTSP/1.0\r\nAccept: application/sdp\r\ncseq: 7\r\n\r\n",
         {V::kWellFormed, 7}},
        {"cseq with spaces",
         "PLAY rtsp://x/ RTSP/1.0\r\nCSeq:   12  \r\n\r\n",
         {V::kWellFormed, 12}},
        {"one word", "OPTIONS\r\nCSeq: 3\r\n\r\n", {V::kBadRequest, 3}},
        {"two spaces", "OPTIONS  * RTSP/1.0\r\nCSeq: 3\r\n\r\n", {V::kBadRequest, 3}},
        {"four words", "OPTIONS * RTSP/1.0 x\r\nCSeq: 3\r\n\r\n", {V::kBadRequest, 3}},
        {"http version", "GET / HTTP/1.1\r\nCSeq: 4\r\n\r\n", {V::kBadRequest, 4}},
        {"bare rtsp/", "OPTIONS * RTSP/\r\nCSeq: 4\r\n\r\n", {V::kBadRequest, 4}},
        {"not utf-8",
         std::string("OPTIONS * RTSP/1.0\r\nCSeq: 5\r\nX: \xc3\x28\r\n\r\n"),
         {V::kBadRequest, 5}},
        {"rtsp 2.0", "OPTIONS * RTSP/2.0\r\nCSeq: 6\r\n\r\n", {V::kVersionNotSupported, 6}},
        {"rtsp 1.1", "OPTIONS * RTSP/1.1\r\nCSeq: 6\r\n\r\n", {V::kVersionNotSupported, 6}},
        {"no cseq", "OPTIONS * RTSP/1.0\r\nSession: 1\r\n\r\n", {V::kUnanswerable, 0}},
        {"cseq letters", "OPTIONS * RTSP/1.0\r\nCSeq: 12abc\r\n\r\n", {V::kUnanswerable, 0}},
        {"cseq negative", "OPTIONS * RTSP/1.0\r\nCSeq: -4\r\n\r\n", {V::kUnanswerable, 0}},
        {"cseq empty", "OPTIONS * RTSP/1.0\r\nCSeq:\r\n\r\n", {V::kUnanswerable, 0}},
        {"cseq ten digits",
         "OPTIONS * RTSP/1.0\r\nCSeq: 1234567890\r\n\r\n",
         {V::kUnanswerable, 0}},
        {"cseq on the request line only", "CSeq: 1\r\n\r\n", {V::kUnanswerable, 0}},
        {"empty", "", {V::kUnanswerable, 0}},
    };
    for (const auto& [name, request, verdict] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(classifyRequest(request), verdict);
    }
    // The answers to the refused ones.
    EXPECT_EQ(badRequestResponse(3), "RTSP/1.0 400 Bad Request\r\nCSeq: 3\r\n\r\n");
    EXPECT_EQ(versionNotSupportedResponse(6),
              "RTSP/1.0 505 RTSP Version not supported\r\nCSeq: 6\r\n\r\n");
}

TEST(RequestFramerTest, GathersSplitRequestsAndSplitsJoinedOnes) {
    RequestFramer framer;
    const std::string a = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    const std::string b = "DESCRIBE rtsp://x/ RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    // Byte by byte: nothing until the blank line.
    for (size_t i = 0; i + 1 < a.size(); ++i) EXPECT_TRUE(feed(framer, a.substr(i, 1)).empty());
    EXPECT_EQ(feed(framer, a.substr(a.size() - 1)), std::vector<std::string>{a});
    // Two and a half in one read; the rest in the next.
    const auto first = feed(framer, a + b + b.substr(0, 10));
    EXPECT_EQ(first, (std::vector<std::string>{a, b}));
    EXPECT_EQ(feed(framer, b.substr(10)), std::vector<std::string>{b});
    // Extra empty lines between requests, and a body that is consumed.
    const std::string withBody =
        "SET_PARAMETER * RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 20\r\n\r\nCSeq: 99\r\n\r\nx: "
        "y\r\n\r\n";
    const std::string head = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 20\r\n\r\n";
    EXPECT_EQ(feed(framer, "\r\n" + withBody.substr(0, 70)), std::vector<std::string>{});
    EXPECT_EQ(feed(framer, withBody.substr(70) + a), (std::vector<std::string>{head, a}));
    EXPECT_FALSE(framer.overflowed());
    EXPECT_EQ(framer.buffered(), 0u);
}

// Requests and "$" frames as the framer hands them on: "R:" and the request, or "$N:" with the
// channel and the frame's bytes.
std::vector<std::string> feedMixed(RequestFramer& framer, const std::string& bytes) {
    framer.append({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    std::vector<std::string> out;
    for (;;) {
        if (auto frame = framer.nextInterleaved()) {
            out.push_back("$" + std::to_string(frame->channel) + ":" +
                          std::string(frame->data.begin(), frame->data.end()));
            continue;
        }
        auto request = framer.next();
        if (!request) break;
        out.push_back("R:" + std::string(request->begin(), request->end()));
    }
    return out;
}

std::string dollarFrame(uint8_t channel, const std::string& data) {
    std::string frame = {'$', static_cast<char>(channel), static_cast<char>(data.size() >> 8),
                         static_cast<char>(data.size() & 0xFF)};
    return frame + data;
}

// Interleaved frames between requests (RFC 2326 10.12): each is cut out by its length, wherever
// the reads split it, and the requests around it are framed as before.
TEST(RequestFramerTest, InterleavedFramesBetweenRequests) {
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    const std::string getParameter = "GET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    // A receiver report whose bytes hold a CR LF CR LF and a "$": the length alone frames it.
    const std::string rr = std::string("\x80\xC9\x00\x01\r\n\r\n", 8);
    const std::string withDollar = std::string("\x80\xC9\x00\x01$\x01\x00\x04", 8);
    const std::string big(1000, 'x');
    const std::string stream = dollarFrame(1, rr) + options + "\r\n" + dollarFrame(1, withDollar) +
                               dollarFrame(0, big) + getParameter + dollarFrame(3, "");
    const std::vector<std::string> expected = {"$1:" + rr,  "R:" + options,      "$1:" + withDollar,
                                               "$0:" + big, "R:" + getParameter, "$3:"};
    struct Case {
        const char* name;
        size_t chunk;  // bytes per read
    };
    for (const Case c : {Case{"one read", stream.size()}, Case{"byte by byte", 1},
                         Case{"three bytes", 3}, Case{"header split", 2}, Case{"odd", 37}}) {
        SCOPED_TRACE(c.name);
        RequestFramer framer;
        std::vector<std::string> out;
        for (size_t at = 0; at < stream.size(); at += c.chunk) {
            for (auto& item : feedMixed(framer, stream.substr(at, c.chunk))) out.push_back(item);
            // Between items the framer holds what it waits for, no more.
            if (at + c.chunk < stream.size()) {
                EXPECT_LE(framer.buffered(), 1004u + 64u);
            }
        }
        EXPECT_EQ(out, expected);
        EXPECT_EQ(framer.buffered(), 0u);
        EXPECT_FALSE(framer.overflowed());
    }
}

// A frame whose length runs past what came is waited for (the header time-out ends the wait),
// and never taken for a request; a frame of the largest length fits.
TEST(RequestFramerTest, InterleavedLengthsBoundTheFrame) {
    RequestFramer framer;
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // Claims 300 bytes, 4 came, then a request's worth of bytes: still inside the frame.
    EXPECT_TRUE(feedMixed(framer, std::string("$\x01\x01\x2C\x80\xC9\x00\x01", 8)).empty());
    EXPECT_TRUE(feedMixed(framer, options).empty());
    EXPECT_EQ(framer.buffered(), 4u + 4u + options.size());
    const std::string rest(300 - 4 - options.size(), 'y');
    const auto out = feedMixed(framer, rest + options);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), 3u + 300u);
    EXPECT_EQ(out[1], "R:" + options);
    // 65,535 bytes, the most a length field holds.
    const std::string largest(65535, 'z');
    EXPECT_EQ(feedMixed(framer, dollarFrame(0, largest) + options),
              (std::vector<std::string>{"$0:" + largest, "R:" + options}));
    EXPECT_FALSE(framer.overflowed());
}

TEST(RequestFramerTest, OverflowIsSticky) {
    struct Case {
        const char* name;
        std::string bytes;
        bool overflow;
    };
    const std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
    std::string big = "OPTIONS * RTSP/1.0\r\n";
    while (big.size() <= RequestFramer::kMaxRequestBytes) big += line;
    std::string fits = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n";
    while (fits.size() + line.size() + 2 <= RequestFramer::kMaxRequestBytes) fits += line;
    fits += "\r\n";
    const std::vector<Case> cases = {
        {"head without end past 64 KiB", big, true},
        {"head of exactly the limit or less", fits, false},
        {"body too large", "P * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 70000\r\n\r\n", true},
        {"negative body", "P * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestFramer framer;
        const auto out = feed(framer, c.bytes);
        EXPECT_EQ(framer.overflowed(), c.overflow);
        EXPECT_EQ(out.size(), c.overflow ? 0u : 1u);
        if (c.overflow) {
            EXPECT_TRUE(feed(framer, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n").empty());
        }
    }
}

// ---- Session description ----

TEST(SessionDescriptionTest, Base64) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(base64Encode({reinterpret_cast<const uint8_t*>(in.data()), in.size()}), out);
    }
}

TEST(SessionDescriptionTest, FieldsFromTheRecordAndBitrate) {
    const Bytes sps = testing::makeBaselineSps(66, 0xE0, 31, 1280, 720);
    const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
    const Bytes record = testing::makeAvcC(sps, pps);
    struct Case {
        int32_t bitrate;
        std::string tias, maxprate;
    };
    for (const Case& c : {Case{2000000, "b=TIAS:2000000\r\n", "a=maxprate:209.0000\r\n"},
                          Case{0, "b=TIAS:0\r\n", "a=maxprate:1.0000\r\n"},
                          Case{9599, "b=TIAS:9599\r\n", "a=maxprate:1.0000\r\n"},
                          Case{9600, "b=TIAS:9600\r\n", "a=maxprate:2.0000\r\n"}}) {
        const std::string sdp = makeSessionDescription(record, c.bitrate, "127.0.0.1", 1234);
        EXPECT_NE(sdp.find(c.tias), std::string::npos) << sdp;
        EXPECT_NE(sdp.find(c.maxprate), std::string::npos) << sdp;
    }
    const std::string sdp = makeSessionDescription(record, 2000000, "127.0.0.1", 1234);
    const std::string expected =
        "v=0\r\no=- 1234 1234 IN IP4 127.0.0.1\r\ns=Live stream from iOS\r\nc=IN IP4 "
        "0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
        "m=video 0 RTP/AVP 96\r\nb=TIAS:2000000\r\na=maxprate:209.0000\r\n"
        "a=control:streamid=1\r\n"
        "a=rtpmap:96 H264/90000\r\na=mimetype:string;\"video/H264\"\r\na=framesize:96 "
        "1280-720\r\na=Width:integer;1280\r\na=Height:integer;720\r\n"
        "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;sprop-parameter-sets=" +
        base64Encode(sps) + "," + base64Encode(pps) + "\r\n";
    EXPECT_EQ(sdp, expected);
}

TEST(SessionDescriptionTest, BrokenRecordsGiveZeroes) {
    for (const Bytes& record :
         {Bytes{}, Bytes{1, 0x42, 0, 0x1f}, Bytes{1, 0x42, 0, 0x1f, 0xff, 0xe1, 0, 50}}) {
        const std::string sdp = makeSessionDescription(record, 1, "10.0.0.1; evil", 1);
        EXPECT_NE(sdp.find("profile-level-id=000000;sprop-parameter-sets=,\r\n"), std::string::npos)
            << sdp;
        EXPECT_NE(sdp.find("a=framesize:96 0-0\r\n"), std::string::npos);
        EXPECT_NE(sdp.find("IN IP4 10.0.0.1\r\n"), std::string::npos);
    }
}

// ---- RTP packetizer ----

struct Packet {
    Bytes bytes;
    bool rtcp;
};

class RecordingSink : public RtpPacketSink {
  public:
    void sendRTP(std::span<const uint8_t> p) override {
        packets.push_back({Bytes(p.begin(), p.end()), false});
    }
    void sendRTCP(std::span<const uint8_t> p) override {
        packets.push_back({Bytes(p.begin(), p.end()), true});
    }
    std::vector<Bytes> rtp() const {
        std::vector<Bytes> out;
        for (const auto& p : packets)
            if (!p.rtcp) out.push_back(p.bytes);
        return out;
    }
    std::vector<Bytes> rtcp() const {
        std::vector<Bytes> out;
        for (const auto& p : packets)
            if (p.rtcp) out.push_back(p.bytes);
        return out;
    }
    std::vector<Packet> packets;
};

uint32_t be32(const Bytes& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}
uint16_t be16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

Bytes unit(uint8_t header, size_t size) {
    Bytes u(size);
    u[0] = header;
    for (size_t i = 1; i < size; ++i) u[i] = static_cast<uint8_t>(i * 7);
    return u;
}

// A packetizer with scripted randomness and a manual clock.
struct Scripted {
    std::deque<uint32_t> randoms;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    RtpEnvironment env() {
        return {[this] {
                    if (randoms.empty()) return uint32_t{77};
                    const uint32_t v = randoms.front();
                    randoms.pop_front();
                    return v;
                },
                clock, nullptr};
    }
};

void sendFrame(RTPPacketizer& p, RecordingSink& sink, const std::vector<Bytes>& units, double pts) {
    std::vector<std::span<const uint8_t>> views(units.begin(), units.end());
    p.onVideoData(views, pts, sink);
}

TEST(RTPPacketizerTest, SingleAndFragmentedUnits) {
    struct Case {
        const char* name;
        uint8_t header;
        size_t size;
        std::vector<size_t> packetSizes;
        std::vector<uint8_t> fuHeaders;  // empty: a single-NAL packet
        uint8_t fuIndicator;
    };
    const std::vector<Case> cases = {
        {"1,187 bytes in one packet", 0x41, 1187, {1199}, {}, 0},
        {"1,188 bytes in two fragments", 0x41, 1188, {1200, 15}, {0x81, 0x41}, 0x5C},
        {"3,000-byte IDR in three", 0x65, 3000, {1200, 1200, 641}, {0x85, 0x05, 0x45}, 0x7C},
        {"2 bytes", 0x41, 2, {14}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        RTPPacketizer p(s.env());
        p.reset();
        RecordingSink sink;
        const Bytes u = unit(c.header, c.size);
        sendFrame(p, sink, {u}, 1.0);
        const auto rtp = sink.rtp();
        ASSERT_EQ(rtp.size(), c.packetSizes.size());
        Bytes rebuilt;
        for (size_t i = 0; i < rtp.size(); ++i) {
            EXPECT_EQ(rtp[i].size(), c.packetSizes[i]);
            EXPECT_LE(rtp[i].size(), kMaxPacketSize);
            EXPECT_EQ(rtp[i][0], 0x80);
            EXPECT_EQ(rtp[i][1], i + 1 == rtp.size() ? 0xE0 : 0x60) << "marker only on the last";
            EXPECT_EQ(be16(rtp[i], 2), i);
            if (c.fuHeaders.empty()) {
                rebuilt.assign(rtp[i].begin() + 12, rtp[i].end());
            } else {
                EXPECT_EQ(rtp[i][12], c.fuIndicator);
                EXPECT_EQ(rtp[i][13], c.fuHeaders[i]);
                if (i == 0)
                    rebuilt.push_back(
                        static_cast<uint8_t>((rtp[i][12] & 0xE0) | (rtp[i][13] & 0x1F)));
                rebuilt.insert(rebuilt.end(), rtp[i].begin() + 14, rtp[i].end());
            }
        }
        EXPECT_EQ(rebuilt, u);
    }
}

TEST(RTPPacketizerTest, MarkerOnlyOnTheLastPacketOfTheFrame) {
    Scripted s;
    RTPPacketizer p(s.env());
    p.reset();
    RecordingSink sink;
    sendFrame(p, sink, {unit(0x65, 2000), unit(0x65, 100), unit(0x65, 1500)}, 0.5);
    const auto rtp = sink.rtp();
    ASSERT_EQ(rtp.size(), 5u);
    for (size_t i = 0; i < rtp.size(); ++i) EXPECT_EQ((rtp[i][1] & 0x80) != 0, i == 4) << i;
}

TEST(RTPPacketizerTest, NothingBeforeTheFirstIdrAfterPlayThenThatFrameWhole) {
    Scripted s;
    RTPPacketizer p(s.env());
    p.reset();
    p.setFirst();
    RecordingSink sink;
    LogCapture log;
    sendFrame(p, sink, {unit(0x41, 500), unit(0x41, 500)}, 0.0);
    EXPECT_TRUE(sink.packets.empty());
    const Bytes sei = unit(0x06, 8), sps = unit(0x67, 10), pps = unit(0x68, 4),
                idr = unit(0x65, 300);
    sendFrame(p, sink, {sei, sps, pps, idr}, 1.0 / 30);
    std::vector<Bytes> payloads;
    for (const auto& packet : sink.rtp()) payloads.emplace_back(packet.begin() + 12, packet.end());
    EXPECT_EQ(payloads, (std::vector<Bytes>{sei, sps, pps, idr}))
        << "the frame with the first IDR slice goes out whole";
    EXPECT_EQ(log.count("Playback starting at first IDR"), 1);
    EXPECT_FALSE(p.first());
}

// Every IDR slice goes out after an SPS and a PPS: the frame's own when it has both before
// it, else the configuration's, put just before the first IDR slice (RFC 6184 allows
// parameter sets in the stream), so a player decodes from any key frame.
TEST(RTPPacketizerTest, ParameterSetsGoBeforeEveryIdrSlice) {
    const Bytes sps = unit(0x67, 12), pps = unit(0x68, 5);  // the configuration's
    const Bytes ownSps = unit(0x27, 9), ownPps = unit(0x28, 4);
    const Bytes aud = unit(0x09, 2), sei = unit(0x06, 7);
    const Bytes idr = unit(0x65, 2500), idr2 = unit(0x65, 40), p = unit(0x41, 60);
    struct Case {
        const char* name;
        std::vector<Bytes> configuration;  // what setParameterSets is given
        std::vector<Bytes> frame;
        std::vector<Bytes> sent;  // NAL units in order, as rebuilt from the packets
    };
    const std::vector<Case> cases = {
        {"IDR alone", {sps, pps}, {idr}, {sps, pps, idr}},
        {"after AUD and SEI", {sps, pps}, {aud, sei, idr, idr2}, {aud, sei, sps, pps, idr, idr2}},
        {"frame's own sets kept", {sps, pps}, {ownSps, ownPps, idr}, {ownSps, ownPps, idr}},
        {"frame with only an SPS", {sps, pps}, {ownSps, idr}, {ownSps, sps, pps, idr}},
        {"sets after the IDR do not count",
         {sps, pps},
         {idr, ownSps, ownPps},
         {sps, pps, idr, ownSps, ownPps}},
        {"P slice untouched", {sps, pps}, {p}, {p}},
        {"no configuration", {}, {idr}, {idr}},
        {"empty units of the configuration left out", {Bytes{}, pps}, {idr}, {pps, idr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        RTPPacketizer packetizer(s.env());
        packetizer.setParameterSets(c.configuration);
        packetizer.reset();  // the sets outlive a new SETUP
        RecordingSink sink;
        sendFrame(packetizer, sink, c.frame, s.clock->now());
        std::vector<Bytes> sent;
        Bytes partial;
        const auto rtp = sink.rtp();
        for (const auto& packet : rtp) {
            const uint8_t type = packet[12] & 0x1F;
            if (type != 28) {
                sent.emplace_back(packet.begin() + 12, packet.end());
                continue;
            }
            if (packet[13] & 0x80)
                partial = {static_cast<uint8_t>((packet[12] & 0xE0) | (packet[13] & 0x1F))};
            partial.insert(partial.end(), packet.begin() + 14, packet.end());
            if (packet[13] & 0x40) sent.push_back(partial);
        }
        EXPECT_EQ(sent, c.sent);
        for (size_t i = 0; i < rtp.size(); ++i)
            EXPECT_EQ((rtp[i][1] & 0x80) != 0, i + 1 == rtp.size()) << "marker on the last only";
    }
    // New parameter sets (a new encoder) go before the next IDR slice of a running session.
    Scripted s;
    RTPPacketizer packetizer(s.env());
    packetizer.setParameterSets({sps, pps});
    packetizer.reset();
    RecordingSink sink;
    sendFrame(packetizer, sink, {idr2}, s.clock->now());
    packetizer.setParameterSets({ownSps, ownPps});
    sink.packets.clear();
    sendFrame(packetizer, sink, {p}, s.clock->now() + 0.1);
    sendFrame(packetizer, sink, {idr2}, s.clock->now() + 0.2);
    const auto rtp = sink.rtp();
    ASSERT_EQ(rtp.size(), 4u);
    EXPECT_EQ(Bytes(rtp[1].begin() + 12, rtp[1].end()), ownSps);
    EXPECT_EQ(Bytes(rtp[2].begin() + 12, rtp[2].end()), ownPps);
}

TEST(RTPPacketizerTest, SequenceAndTimestampRules) {
    Scripted s;
    s.randoms = {0x12345678 /*ssrc*/, 0, 0, 4000000000u & 0x7FFFFFFF /*rtp base after zeros*/};
    RTPPacketizer p(s.env());
    p.reset();
    RecordingSink sink;
    const double pts0 = 100.0;
    sendFrame(p, sink, {unit(0x65, 50)}, pts0);
    const uint32_t base = 4000000000u & 0x7FFFFFFF;
    EXPECT_EQ(p.rtpBase(), base) << "a zero draw is repeated";
    sendFrame(p, sink, {unit(0x41, 50)}, pts0 + 1.0 / 30);
    sendFrame(p, sink, {unit(0x41, 50)}, pts0 - 1.0);  // before the base: clamped to the base
    auto rtp = sink.rtp();
    ASSERT_EQ(rtp.size(), 3u);
    EXPECT_EQ(be16(rtp[0], 2), 0);
    EXPECT_EQ(be32(rtp[0], 4), base);
    EXPECT_EQ(be32(rtp[1], 4), base + 3000);
    EXPECT_EQ(be32(rtp[2], 4), base);
    EXPECT_EQ(be32(rtp[0], 8), 0x12345678u);
    // Timestamp wrap modulo 2^32 over a long run.
    sendFrame(p, sink, {unit(0x41, 50)}, pts0 + 30000.0);
    EXPECT_EQ(be32(sink.rtp().back(), 4), static_cast<uint32_t>(uint64_t{base} + 2700000000ull));
    // Sequence numbers wrap from 65,535 to 0.
    while (p.packets() < 65535) sendFrame(p, sink, {unit(0x41, 2)}, pts0);
    sink.packets.clear();
    sendFrame(p, sink, {unit(0x41, 2), unit(0x41, 2)}, pts0);
    rtp = sink.rtp();
    ASSERT_EQ(rtp.size(), 2u);
    EXPECT_EQ(be16(rtp[0], 2), 65535);
    EXPECT_EQ(be16(rtp[1], 2), 0);
}

// The sender report, the CNAME after it (RFC 3550 6.1: every compound packet carries one).
struct CompoundReport {
    Bytes sr;    // the 28 bytes of the sender report
    Bytes sdes;  // the source description after it
};
CompoundReport splitReport(const Bytes& compound) {
    CompoundReport r;
    if (compound.size() < kSenderReportSize) return r;
    r.sr.assign(compound.begin(), compound.begin() + kSenderReportSize);
    r.sdes.assign(compound.begin() + kSenderReportSize, compound.end());
    return r;
}

TEST(RTPPacketizerTest, SenderReportsCarryTheirSendingTimeAndRunningTotals) {
    Scripted s;
    s.randoms = {0xABCDEF /*ssrc*/, 555 /*rtp base*/};
    RTPPacketizer p(s.env());
    p.reset();
    RecordingSink sink;
    // 2001-09-09 01:46:40.25 UTC
    const uint64_t fixed = ntpTimestampFromUnixSeconds(1'000'000'000.25);
    EXPECT_EQ(fixed >> 32, 1'000'000'000ull + kNtpEpochOffset);
    EXPECT_EQ(fixed & 0xFFFFFFFF, 0x40000000u);  // .25 s

    // A frame captured 62.5 ms before it is packetised: the report goes out before its
    // packet, with the wall time of sending and the RTP time the media clock shows then
    // (62.5 ms past the frame's own timestamp), and counts nothing yet.
    const double captured = s.clock->now();
    s.clock->advance(0.0625);
    sendFrame(p, sink, {unit(0x65, 100)}, captured);
    ASSERT_EQ(sink.packets.size(), 2u);
    ASSERT_TRUE(sink.packets[0].rtcp) << "the first report comes before the first packet";
    ASSERT_FALSE(sink.packets[1].rtcp);
    EXPECT_EQ(be32(sink.packets[1].bytes, 4), 555u) << "the first packet carries the base";
    const auto first = splitReport(sink.packets[0].bytes);
    const auto expected =
        buildSenderReport(0xABCDEF, ntpTimestampFromUnixSeconds(s.clock->wallNow()),
                          555 + 5625 /* 62.5 ms at 90 kHz */, 0, 0);
    EXPECT_EQ(first.sr, Bytes(expected.begin(), expected.end()));
    EXPECT_EQ(first.sdes, buildSdesCname(0xABCDEF, rtcpCname()));
    EXPECT_TRUE(isRtcpReport(sink.packets[0].bytes));

    // When the next ones go, in seconds after the first (binary fractions, so that the
    // manual clock's sums are exact): with the first packet 25 ms or more after the previous
    // report in the stream's first 3 s, then with the first 0.1 s or more after it. Every
    // frame is one 100-byte unit, packetised 62.5 ms after its capture.
    struct Frame {
        double at;
        bool report;  // one goes before the frame's packet
    };
    const std::vector<Frame> frames = {
        {0.015625, false},  // sooner than 25 ms after the first
        {0.03125, true},    // 31 ms after it
        {0.046875, false},  // 16 ms after the last
        {0.0625, true},     // 31 ms after it
        {2.9375, true},     // still within the first 3 s
        {3.0, false},       // past them: 62.5 ms after the last
        {3.0625, true},     // 125 ms after it
        {3.125, false},     // 62.5 ms after that one
        {3.1875, true},     // 125 ms after it
        {3.3125, true},     // 125 ms after that one
    };
    const double firstReport = s.clock->now();
    for (const Frame& frame : frames) {
        SCOPED_TRACE(frame.at);
        s.clock->advance(firstReport + frame.at - s.clock->now());
        const size_t before = sink.packets.size();
        sendFrame(p, sink, {unit(0x41, 100)}, captured + frame.at);
        ASSERT_EQ(sink.packets.size(), before + (frame.report ? 2 : 1));
        EXPECT_EQ(sink.packets[before].rtcp, frame.report);
        EXPECT_FALSE(sink.packets.back().rtcp);
        if (frame.at != 3.1875) continue;
        // Its own instant: the wall time, and the media clock 3.1875 s on from the first's.
        const auto report = splitReport(sink.packets[before].bytes);
        const uint64_t ntpNow = ntpTimestampFromUnixSeconds(s.clock->wallNow());
        EXPECT_EQ((uint64_t{be32(report.sr, 8)} << 32) | be32(report.sr, 12), ntpNow);
        EXPECT_EQ(be32(report.sr, 16), 555u + 5625 + 286875);
        // Totals since SETUP: the nine packets sent before it, and their payload octets only.
        EXPECT_EQ(be32(report.sr, 20), 9u);
        EXPECT_EQ(be32(report.sr, 24), 9u * 100u);
        // The pair matches the packets' clock: the frame's own timestamp, 62.5 ms older.
        EXPECT_EQ(be32(sink.packets.back().bytes, 4), 555u + 286875);
    }
    EXPECT_EQ(sink.rtcp().size(), 7u);

    // A new SETUP starts over: new SSRC, totals, base.
    s.randoms = {0x1111, 999};
    p.reset();
    sink.packets.clear();
    sendFrame(p, sink, {unit(0x65, 10)}, s.clock->now());
    // Its first seconds again: the next frame's report comes 25 ms on.
    s.clock->advance(0.03125);
    sendFrame(p, sink, {unit(0x41, 10)}, s.clock->now());
    const auto reports = sink.rtcp();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(be32(reports[0], 4), 0x1111u);
    EXPECT_EQ(be32(reports[0], 16), 999u);
    EXPECT_EQ(be32(reports[0], 20), 0u);
    EXPECT_EQ(be32(reports[1], 20), 1u);
    EXPECT_EQ(be16(sink.rtp()[0], 2), 0);
}

TEST(RTPPacketizerTest, PlayStartNamesTheNextPacket) {
    Scripted s;
    s.randoms = {0x42 /*ssrc*/, 0, 7777 /*rtp base after a zero*/};
    RtpEnvironment env = s.env();
    env.sequenceBase = [] { return uint16_t{65534}; };
    RTPPacketizer p(env);
    p.reset();
    const RtpStart start = p.playStart();
    EXPECT_EQ(start.sequence, 65534);
    EXPECT_EQ(start.rtpTime, 7777u) << "a zero base is drawn again";
    RecordingSink sink;
    p.setFirst();
    sendFrame(p, sink, {unit(0x41, 30)}, s.clock->now());  // skipped: no IDR yet
    EXPECT_EQ(p.playStart().sequence, 65534);
    sendFrame(p, sink, {unit(0x65, 30)}, s.clock->now() + 0.3);
    const auto rtp = sink.rtp();
    ASSERT_EQ(rtp.size(), 1u);
    EXPECT_EQ(be16(rtp[0], 2), start.sequence);
    EXPECT_EQ(be32(rtp[0], 4), start.rtpTime);
}

TEST(RtcpFormatTest, SourceDescriptionOfTheCname) {
    const Bytes sdes = buildSdesCname(0x01020304, "abc");
    // V=2, SC=1, PT=202, length 3 words after the first; SSRC; CNAME(1), 3 bytes, "abc", and
    // null octets to the boundary.
    EXPECT_EQ(sdes, (Bytes{0x81, 202, 0, 3, 1, 2, 3, 4, 1, 3, 'a', 'b', 'c', 0, 0, 0}));
    // Text that fills the word exactly still gets a null octet, in a word of its own.
    EXPECT_EQ(buildSdesCname(1, "ab").size(), 16u);
    EXPECT_EQ(buildSdesCname(1, "a").size(), 12u);
    const std::string& cname = rtcpCname();
    EXPECT_EQ(cname.size(), 16u) << "96 bits in base64";
    EXPECT_EQ(&cname, &rtcpCname()) << "one name for the process";
}

TEST(RtcpFormatTest, ReceptionReportBlocks) {
    // A receiver report with two blocks, then an SDES; a sender report with one block.
    Bytes rr = {0x82, 201, 0, 13, 9, 9, 9, 9};
    const Bytes block1 = {0xAB, 0xCD, 0xEF, 0x01, 64, 0xFF, 0xFF, 0xFE, 0, 1, 0x00, 0x10,
                          0,    0,    0x01, 0xC2, 0,  0,    0,    0,    0, 0, 0,    0};
    const Bytes block2 = {0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 90, 0, 0, 0, 0, 0, 0, 0, 0};
    rr.insert(rr.end(), block1.begin(), block1.end());
    rr.insert(rr.end(), block2.begin(), block2.end());
    const Bytes sdes = buildSdesCname(9, "x");
    rr.insert(rr.end(), sdes.begin(), sdes.end());
    auto reports = receptionReports(rr);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].ssrc, 0xABCDEF01u);
    EXPECT_EQ(reports[0].fractionLost, 64);
    EXPECT_EQ(reports[0].cumulativeLost, -2);
    EXPECT_EQ(reports[0].highestSequence, 0x00010010u);
    EXPECT_EQ(reports[0].jitter, 450u);
    EXPECT_EQ(reports[1].cumulativeLost, 5);
    EXPECT_EQ(receptionReportText("RTSP session 7", reports[0], 90000),
              "RTSP session 7: receiver reports 25.0% lost (-2 in all), jitter 5.0 ms");

    Bytes sr = {0x81, 200, 0, 12, 9, 9, 9, 9};
    sr.resize(28, 0);
    sr.insert(sr.end(), block2.begin(), block2.end());
    reports = receptionReports(sr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].ssrc, 2u);
    // A count that runs past the packet reads only the blocks inside it; a cut datagram
    // gives what came before the cut.
    Bytes lying = {0x85, 201, 0, 7, 9, 9, 9, 9};
    lying.insert(lying.end(), block2.begin(), block2.end());
    EXPECT_EQ(receptionReports(lying).size(), 1u);
    Bytes cut(rr.begin(), rr.begin() + 40);
    EXPECT_TRUE(receptionReports(cut).empty());
    EXPECT_TRUE(receptionReports({}).empty());
}

TEST(RtcpFormatTest, ReceptionLogTurnsAreRateLimited) {
    RtpSenderReports reports(kRtpClockRate);
    reports.start(1, 2);
    EXPECT_TRUE(reports.takeReceptionLogTurn(100.0));
    EXPECT_FALSE(reports.takeReceptionLogTurn(105.0));
    EXPECT_FALSE(reports.takeReceptionLogTurn(109.9));
    EXPECT_TRUE(reports.takeReceptionLogTurn(110.0));
    reports.start(3, 4);  // a new source starts its own count
    EXPECT_TRUE(reports.takeReceptionLogTurn(111.0));
}

TEST(RtcpCheckTest, ReportsAsRfc3550AppendixA2Checks) {
    const Bytes rr = {0x80, 201, 0, 1, 1, 2, 3, 4};  // receiver report, no blocks
    Bytes rrWithBlock = {0x81, 201, 0, 7, 1, 2, 3, 4};
    rrWithBlock.resize(32, 0);
    Bytes compound = rrWithBlock;  // RR, then an SDES of one word
    compound.insert(compound.end(), {0x81, 202, 0, 1, 0, 0, 0, 0});
    const std::vector<std::tuple<std::string, Bytes, bool>> cases = {
        {"receiver report", rr, true},
        {"with a report block", rrWithBlock, true},
        {"compound", compound, true},
        {"sender report", {0x80, 200, 0, 1, 1, 2, 3, 4}, true},
        {"sdes first", {0x81, 202, 0, 1, 0, 0, 0, 0}, false},
        {"version 1", {0x40, 201, 0, 1, 1, 2, 3, 4}, false},
        {"padding on the first", {0xA0, 201, 0, 1, 1, 2, 3, 4}, false},
        {"length too long", {0x80, 201, 0, 2, 1, 2, 3, 4}, false},
        {"trailing bytes", {0x80, 201, 0, 1, 1, 2, 3, 4, 0}, false},
        {"second packet version 0", {0x80, 201, 0, 1, 1, 2, 3, 4, 0x00, 202, 0, 0}, false},
        {"short", {0x80, 201, 0, 0}, false},
        {"rtp", {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, false},
        {"empty", {}, false},
    };
    for (const auto& [name, datagram, ok] : cases) EXPECT_EQ(isRtcpReport(datagram), ok) << name;
}

TEST(RtpRandomTest, KernelNumbersDiffer) {
    // 64 random bits twice alike would be a broken source (odds 2^-64).
    EXPECT_NE(kernelRandom64(), kernelRandom64());
    const RtpEnvironment env = rtpEnvironment(std::make_shared<platform::ManualClock>());
    std::vector<uint32_t> values;
    for (int i = 0; i < 8; ++i) values.push_back(env.random());
    for (uint32_t v : values) EXPECT_LE(v, 0x7FFFFFFFu);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::unique(values.begin(), values.end()), values.end());
    ASSERT_TRUE(env.sequenceBase);
}

TEST(RTPPacketizerTest, EmptyUnitsArePassedOver) {
    Scripted s;
    RTPPacketizer p(s.env());
    p.reset();
    RecordingSink sink;
    sendFrame(p, sink, {Bytes{}, unit(0x65, 20), Bytes{}}, 0);
    ASSERT_EQ(sink.rtp().size(), 1u);
    EXPECT_EQ(sink.rtp()[0][1], 0xE0) << "the last unit with bytes carries the marker";
}

}  // namespace
}  // namespace vistrelo::rtsp
