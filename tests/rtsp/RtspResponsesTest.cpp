// What a session answers, byte for byte: the method table, the client ports of SETUP's Transport
// header and every response, with no sockets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "rtsp/RTSPMessage.h"
#include "rtsp/RtspResponses.h"

namespace vistrelo::rtsp {
namespace {

// Feeds fixed inputs to the functions that read a request's method and Transport header, and to
// those that build response text, URLs and dates, then compares the results with literal
// expectations. The helper here parses a bare request line plus CSeq into the message the response
// builders take, and the expected bytes show that CSeq echoed back. Each test walks a table of
// cases in a loop and labels a failure with the case's input or name. The date test sets the time
// zone of the whole process and does not restore it.
RTSPMessage request(const std::string& method, int cseq) {
    auto message = RTSPMessage::createWithData(
        method + " rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
    // EXPECT and not ASSERT: a fatal assertion returns void, which does not compile in a function
    // that returns a value.
    EXPECT_TRUE(message);
    return *message;
}

TEST(RtspResponsesTest, MethodWordsInAnyCase) {
    // The whole word has to match: PLAYX is not taken as PLAY. Unknown and empty words map to
    // Other instead of failing.
    const std::vector<std::pair<std::string, RtspMethod>> cases = {
        {"OPTIONS", RtspMethod::Options},
        {"options", RtspMethod::Options},
        {"DeScRiBe", RtspMethod::Describe},
        {"SETUP", RtspMethod::Setup},
        {"play", RtspMethod::Play},
        {"TEARDOWN", RtspMethod::Teardown},
        {"GET_PARAMETER", RtspMethod::GetParameter},
        {"get_parameter", RtspMethod::GetParameter},
        {"SET_PARAMETER", RtspMethod::Other},
        {"PLAYX", RtspMethod::Other},
        {"", RtspMethod::Other},
    };
    for (const auto& [word, method] : cases) EXPECT_EQ(methodOf(word), method) << word;
}

TEST(RtspResponsesTest, ClientPortsOfTheTransportHeader) {
    struct Case {
        std::string transport;
        std::optional<ClientPorts> ports;
    };
    // Only the client_port field matters here: multicast passes, and so does a string without a
    // protocol. The two numbers need not be adjacent or ascending (65535-7), but 0, negatives and
    // values above 65535 are refused. The shortest field that can pass has 15 characters, 12 for
    // "client_port=" plus 3 for "1-2". Text after the second number is tolerated when it is "x",
    // whereas a further "-3" refuses the pair.
    const std::vector<Case> cases = {
        {"RTP/AVP;unicast;client_port=5000-5001", ClientPorts{5000, 5001}},
        {"RTP/AVP/UDP;unicast;client_port=5002-5003;mode=play", ClientPorts{5002, 5003}},
        {"RTP/AVP;multicast;client_port=5004-5005", ClientPorts{5004, 5005}},
        {"client_port=1-2;x", ClientPorts{1, 2}},
        {"client_port=65535-7", ClientPorts{65535, 7}},
        {"client_port= 6000-6001", ClientPorts{6000, 6001}},  // numbers as a C reader takes them
        {"RTP/AVP;unicast;client_port=5000", std::nullopt},   // one port
        {"RTP/AVP;unicast;Client_Port=5000-5001", std::nullopt},  // case counts
        {"RTP/AVP;unicast;client_port=1-2-3", std::nullopt},
        {"RTP/AVP;unicast;client_port=0-1", std::nullopt},
        {"RTP/AVP;unicast;client_port=70000-70001", std::nullopt},
        {"RTP/AVP;unicast;client_port=-5-6", std::nullopt},
        {"client_port=1-", std::nullopt},  // shorter than 15 characters
        {"client_port=5000-5001x;client_port=6000-6001", ClientPorts{5000, 5001}},
        {"client_port=9-x;client_port=6000-6001", std::nullopt},  // the first one decides
        {"RTP/AVP/TCP;unicast;interleaved=0-1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        // Compares optionals, so a refused header matches only nullopt and an accepted one must
        // agree in both ports.
        EXPECT_EQ(parseClientPorts(c.transport), c.ports);
    }
}

// The Transport header's choice between UDP and RTP over the control connection.
TEST(RtspResponsesTest, TransportOfTheSetup) {
    using Lower = TransportRequest::Lower;
    // Rows leave out trailing members that keep their defaults. For Tcp, channels of nullopt means
    // the request is accepted without proposing channels, which differs from a refusal, where
    // lower itself is empty.
    struct Case {
        std::string transport;
        std::optional<Lower> lower;  // none: refused
        ClientPorts ports{};
        std::optional<InterleavedChannels> channels{};
    };
    // Protocol names match in any case, while client_port stays case-sensitive. A single channel
    // implies the next one, so 6 gives 6-7, but 255 alone is refused because 256 is out of range.
    // An explicit 255-0 is fine, since a pair has only to be in range and distinct. In a list a
    // bad entry is passed over: interleaved=999 fails and the UDP entry after it is used.
    const std::vector<Case> cases = {
        {"RTP/AVP;unicast;client_port=5000-5001", Lower::Udp, {5000, 5001}},
        {"RTP/AVP/UDP;unicast;client_port=5002-5003;mode=play", Lower::Udp, {5002, 5003}},
        {"RTP/AVP;unicast;Client_Port=5000-5001", std::nullopt},
        {"RTP/AVP/TCP;unicast;interleaved=0-1", Lower::Tcp, {}, InterleavedChannels{0, 1}},
        {"RTP/AVP/TCP;unicast;interleaved=4-5;mode=play",
         Lower::Tcp,
         {},
         InterleavedChannels{4, 5}},
        {"rtp/avp/tcp;interleaved=6", Lower::Tcp, {}, InterleavedChannels{6, 7}},
        {"RTP/AVP/TCP;unicast;interleaved=255-0", Lower::Tcp, {}, InterleavedChannels{255, 0}},
        {"RTP/AVP/TCP;unicast", Lower::Tcp, {}, std::nullopt},  // the server chooses
        {"RTP/AVP/TCP;unicast;client_port=5000-5001", Lower::Tcp, {}, std::nullopt},
        {"RTP/AVP/TCP;unicast;interleaved=256-257", std::nullopt},
        {"RTP/AVP/TCP;unicast;interleaved=255", std::nullopt},
        {"RTP/AVP/TCP;unicast;interleaved=1-1", std::nullopt},
        {"RTP/AVP/TCP;unicast;interleaved=x-1", std::nullopt},
        {"RTP/AVP/TCP;unicast;interleaved=", std::nullopt},
        {"RTP/AVP/TCP;unicast;interleaved=0-1-2", std::nullopt},
        // A list: the first transport that can be served.
        {"RTP/AVP/TCP;unicast;interleaved=0-1,RTP/AVP;unicast;client_port=5000-5001",
         Lower::Tcp,
         {},
         InterleavedChannels{0, 1}},
        {"RTP/AVP;unicast;client_port=5000-5001,RTP/AVP/TCP;unicast;interleaved=0-1",
         Lower::Udp,
         {5000, 5001}},
        {"RTP/AVP/TCP;interleaved=999, RTP/AVP;unicast;client_port=6000-6001",
         Lower::Udp,
         {6000, 6001}},
        {"RTP/AVP;unicast,RTP/AVP;multicast", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        const auto request = parseTransport(c.transport);
        // Has to be fatal: past this point both optionals are either empty or set, which the
        // dereferences below rely on.
        ASSERT_EQ(request.has_value(), c.lower.has_value());
        if (!request) continue;
        EXPECT_EQ(request->lower, *c.lower);
        // Ports are compared for UDP only. The Tcp row that also carries client_port=5000-5001
        // therefore says nothing about what the parser leaves in ports.
        if (request->lower == Lower::Udp) {
            EXPECT_EQ(request->ports, c.ports);
        }
        // Checked for UDP as well, where the default nullopt demands that no channels are
        // reported.
        EXPECT_EQ(request->interleaved, c.channels);
    }
}

TEST(RtspResponsesTest, ResponseBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        // The full text, so header order, spelling and the closing blank line all count.
        std::string expected;
    };
    const auto options = request("OPTIONS", 1);
    const auto describe = request("describe", 3);
    const auto setup = request("SETUP", 4);
    const auto play = request("PLAY", 5);
    const auto teardown = request("TEARDOWN", 6);
    const auto other = request("GET_PARAMETER", 10);
    // Ten bytes, five per line with its CRLF; the describe case expects this as Content-Length, so
    // change both together.
    const std::string sdp = "v=0\r\ns=x\r\n";
    // The largest 16-bit sequence number and 32-bit timestamp: printed as signed 32-bit, the
    // timestamp would come out as -1.
    const std::vector<RtpInfo> videoStart = {
        {"rtsp://127.0.0.1:8554/streamid=1", 65535, 4294967295u}};
    // Two entries share one RTP-Info header, separated by a comma, and a sequence number of 0 is
    // still written out.
    const std::vector<RtpInfo> twoStreams = {{"rtsp://h/streamid=1", 0, 1},
                                             {"rtsp://h/streamid=2", 17, 123456789}};
    // The builders run while this table is filled, before the loop compares anything.
    // server_port=6970-6971 is not among the arguments, so setupResponse supplies it itself. A
    // missing session identifier drops the Session line altogether.
    const std::vector<Case> cases = {
        {"options", optionsResponse(options),
         "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: Ambrevox/1.0\r\n"
         "Public: DESCRIBE, SETUP, TEARDOWN, PLAY, OPTIONS\r\n\r\n"},
        {"describe",
         describeResponse(describe, "rtsp://127.0.0.1:8554/", "December 18, 2026 at 4:25:23 PM UTC",
                          sdp),
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-base: rtsp://127.0.0.1:8554/\r\n"
         "Date: December 18, 2026 at 4:25:23 PM UTC\r\nContent-Type: application/sdp\r\n"
         "Content-Length: 10\r\n\r\nv=0\r\ns=x\r\n"},
        {"not ready", notReadyResponse(describe),
         "RTSP/1.0 503 Service Unavailable\r\nCSeq: 3\r\nRetry-After: 1\r\n\r\n"},
        {"setup", setupResponse(setup, "1804289383", {5000, 5001}),
         "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 1804289383\r\n"
         "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971\r\n\r\n"},
        {"setup interleaved", interleavedSetupResponse(setup, "77", {2, 3}, 60),
         "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 77;timeout=60\r\n"
         "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n"},
        {"setup refused", setupRefusedResponse(setup),
         "RTSP/1.0 451 Need better error string here\r\nCSeq: 4\r\n\r\n"},
        {"play", playResponse(play, std::string("42")),
         "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 42\r\n\r\n"},
        {"play without identifier", playResponse(play, std::nullopt),
         "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n"},
        {"play with RTP-Info", playResponse(play, std::string("42"), videoStart),
         "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 42\r\n"
         "RTP-Info: url=rtsp://127.0.0.1:8554/streamid=1;seq=65535;rtptime=4294967295\r\n\r\n"},
        {"play with RTP-Info of two streams", playResponse(play, std::nullopt, twoStreams),
         "RTSP/1.0 200 OK\r\nCSeq: 5\r\n"
         "RTP-Info: url=rtsp://h/streamid=1;seq=0;rtptime=1,url=rtsp://h/streamid=2;seq=17;"
         "rtptime=123456789\r\n\r\n"},
        {"wrong state", wrongStateResponse(play), "RTSP/1.0 451 Wrong state\r\nCSeq: 5\r\n\r\n"},
        {"teardown", teardownResponse(teardown), "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n"},
        {"other", methodNotRecognisedResponse(other),
         "RTSP/1.0 451 Method not recognised\r\nCSeq: 10\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

TEST(RtspResponsesTest, UrlsAndDates) {
    // 554 is RTSP's default port and is left out of the URL; another port, such as 8554, is
    // written.
    EXPECT_EQ(rtspUrl("192.168.1.5", 554), "rtsp://192.168.1.5/");
    EXPECT_EQ(rtspUrl("127.0.0.1", 8554), "rtsp://127.0.0.1:8554/");
    EXPECT_EQ(rtspUrl("", 554), "rtsp:///");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Seconds since the Unix epoch, with texts that hold only in UTC, hence the TZ change first;
    // tzset makes the C library reread it. Fractions are cut, not rounded: 1797610723.9 still
    // shows second 43. Midnight reads 12, and days and hours carry no leading zero.
    const std::vector<std::pair<double, std::string>> dates = {
        {1'700'000'000.0, "November 14, 2023 at 10:13:20 PM UTC"},
        {1'797'610'723.9, "December 18, 2026 at 4:18:43 PM UTC"},
        {0.0, "January 1, 1970 at 12:00:00 AM UTC"},
    };
    for (const auto& [seconds, text] : dates) EXPECT_EQ(longDate(seconds), text) << seconds;
}

}  // namespace
}  // namespace vistrelo::rtsp
