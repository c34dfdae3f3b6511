/*
 * Reads the parts of an RTSP request that select a method and a transport, and writes the text of
 * the replies. The parsers work on views of the header text and answer nullopt for what cannot be
 * used, leaving the choice of refusal to the caller. Most replies extend the text from
 * createResponse with header lines of their own, while the 400 and 505 replies are built from a
 * bare CSeq. Each reply closes its headers with an empty line, and DESCRIBE alone adds a body
 * after it. No state is kept between calls.
 */
#include "rtsp/RtspResponses.h"

#include <cctype>
#include <cmath>
#include <ctime>

namespace vistrelo::rtsp {
namespace {

constexpr std::string_view kClientPort = "client_port=";
// "client_port=" and at least "N-N".
constexpr size_t kShortestClientPort = 15;

bool isPort(int32_t port) {
    return port > 0 && port <= 65535;
}

// A channel number of "interleaved=": 1 to 3 decimal digits, 0 to 255.
std::optional<uint8_t> parseChannel(std::string_view digits) {
    // Three digits hold the value to 999, so the sum below cannot overflow; 256 to 999 are refused
    // after it. Leading zeros pass: "007" is channel 7.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    return static_cast<uint8_t>(value);
}

std::string_view trimmed(std::string_view text) {
    // The cast matters: std::isspace is undefined for a negative char, which a byte above 127 can
    // be.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// One transport-spec with the TCP profile: its interleaved parameter, if any. None when that
// parameter is malformed.
std::optional<TransportRequest> parseTcpTransport(std::string_view spec) {
    static constexpr std::string_view kInterleaved = "interleaved=";
    TransportRequest request;
    request.lower = TransportRequest::Lower::Tcp;
    std::string_view rest = spec;
    // Walks the pieces between semicolons. The first interleaved parameter decides and later ones
    // are not read; with none, the request is returned without channels having been set.
    for (;;) {
        const size_t semicolon = rest.find(';');
        const std::string_view piece = trimmed(rest.substr(0, semicolon));
        if (piece.substr(0, kInterleaved.size()) == kInterleaved) {
            const std::string_view range = piece.substr(kInterleaved.size());
            const size_t dash = range.find('-');
            // Without a dash substr takes the whole range, so "2" parses as channel 2.
            const auto first = parseChannel(range.substr(0, dash));
            if (!first) return std::nullopt;
            if (dash == std::string_view::npos) {
                // A lone channel takes the next number for RTCP: "2" becomes 2 and 3. After 255
                // there is no next number in one octet.
                if (*first == 255) return std::nullopt;
                request.interleaved = InterleavedChannels{*first, static_cast<uint8_t>(*first + 1)};
            } else {
                const auto second = parseChannel(range.substr(dash + 1));
                // The two need not be adjacent or rising: "5-9" and "3-2" pass, "4-4" does not. In
                // "2-3-4" the rest after the first dash is "3-4", which parseChannel refuses for
                // its dash.
                if (!second || *second == *first) return std::nullopt;
                request.interleaved = InterleavedChannels{*first, *second};
            }
            return request;
        }
        if (semicolon == std::string_view::npos) return request;
        rest.remove_prefix(semicolon + 1);
    }
}

}  // namespace

// Takes the first usable transport in the order the client listed them. From
// "RTP/AVP/TCP;interleaved=300,RTP/AVP;client_port=5000-5001" the TCP entry fails on channel 300
// and the UDP ports 5000 and 5001 are returned.
std::optional<TransportRequest> parseTransport(std::string_view transport) {
    static constexpr std::string_view kTcpProfile = "RTP/AVP/TCP";
    // Without a list the whole value is one transport (and UDP is judged as it always was).
    const bool list = transport.find(',') != std::string_view::npos;
    std::string_view rest = transport;
    for (;;) {
        const size_t comma = list ? rest.find(',') : std::string_view::npos;
        const std::string_view spec = rest.substr(0, comma);
        const std::string_view profile = trimmed(spec.substr(0, spec.find(';')));
        if (equalsIgnoringCase(profile, kTcpProfile)) {
            // A malformed TCP entry does not end the search; control goes on to the next comma.
            if (auto tcp = parseTcpTransport(spec)) return tcp;
        } else if (const auto ports = parseClientPorts(spec)) {
            TransportRequest udp;
            udp.ports = *ports;
            return udp;
        }
        if (comma == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(comma + 1);
    }
}

// Compares in lower case, so "PLAY" and "play" are the same method. A name not listed here, such
// as "pause", gives Other.
RtspMethod methodOf(std::string_view command) {
    std::string method(command);
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (method == "options") return RtspMethod::Options;
    if (method == "describe") return RtspMethod::Describe;
    if (method == "setup") return RtspMethod::Setup;
    if (method == "play") return RtspMethod::Play;
    if (method == "teardown") return RtspMethod::Teardown;
    if (method == "get_parameter") return RtspMethod::GetParameter;
    return RtspMethod::Other;
}

// Scans the semicolon pieces for the client's RTP and RTCP ports. A piece shorter than the
// minimum, like "client_port=5-" with 14 characters, is passed over and the scan goes on.
std::optional<ClientPorts> parseClientPorts(std::string_view transport) {
    std::string_view rest = transport;
    for (;;) {
        const size_t semicolon = rest.find(';');
        const std::string_view piece = rest.substr(0, semicolon);
        if (piece.size() >= kShortestClientPort &&
            piece.substr(0, kClientPort.size()) == kClientPort) {
            // The first client_port piece decides.
            const std::string_view ports = piece.substr(kClientPort.size());
            // Exactly one dash is required: "5000-5001" passes, while "5000" and "5000-5001-5002"
            // refuse the whole transport.
            const size_t dash = ports.find('-');
            if (dash == std::string_view::npos ||
                ports.find('-', dash + 1) != std::string_view::npos) {
                return std::nullopt;
            }
            const ClientPorts result{leadingInt(ports.substr(0, dash)),
                                     leadingInt(ports.substr(dash + 1))};
            // Ports a datagram can be sent to; anything else is refused.
            if (!isPort(result.rtp) || !isPort(result.rtcp)) return std::nullopt;
            return result;
        }
        if (semicolon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semicolon + 1);
    }
}

std::string optionsResponse(const RTSPMessage& request) {
    return request.createResponse(200, "OK") +
           "Server: Ambrevox/1.0\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, OPTIONS\r\n\r\n";
}

std::string describeResponse(const RTSPMessage& request, std::string_view contentBase,
                             std::string_view date, std::string_view sdp) {
    std::string response = request.createResponse(200, "OK");
    response += "Content-base: ";
    response += contentBase;
    response += "\r\nDate: ";
    response += date;
    response += "\r\nContent-Type: application/sdp\r\nContent-Length: ";
    // Counts the bytes of the body appended below. The client uses this number to find where the
    // reply ends on the connection, so the two must stay in step.
    response += std::to_string(sdp.size());
    response += "\r\n\r\n";
    response += sdp;
    return response;
}

// Retry-After asks the client to try again in one second.
std::string notReadyResponse(const RTSPMessage& request) {
    return request.createResponse(503, "Service Unavailable") + "Retry-After: 1\r\n\r\n";
}

std::string setupResponse(const RTSPMessage& request, std::string_view session, ClientPorts ports,
                          ServerPorts server, int timeoutSeconds) {
    std::string response = request.createResponse(200, "OK");
    response += "Session: ";
    response += session;
    // The timeout is announced only when positive; 60 gives "Session: <id>;timeout=60", and 0
    // leaves the bare session.
    if (timeoutSeconds > 0) response += ";timeout=" + std::to_string(timeoutSeconds);
    response += "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(ports.rtp) + "-" +
                std::to_string(ports.rtcp) + ";server_port=" + std::to_string(server.rtp) + "-" +
                std::to_string(server.rtcp) + "\r\n\r\n";
    return response;
}

std::string interleavedSetupResponse(const RTSPMessage& request, std::string_view session,
                                     InterleavedChannels channels, int timeoutSeconds) {
    std::string response = request.createResponse(200, "OK");
    response += "Session: ";
    response += session;
    if (timeoutSeconds > 0) response += ";timeout=" + std::to_string(timeoutSeconds);
    // The channels go out in the order RTP, RTCP, so 2 and 3 read "interleaved=2-3". They replace
    // the port pairs of the UDP reply, since media shares the RTSP connection.
    response += "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channels.rtp) +
                "-" + std::to_string(channels.rtcp) + "\r\n\r\n";
    return response;
}

std::string setupRefusedResponse(const RTSPMessage& request) {
    return request.createResponse(451, "Need better error string here") + "\r\n";
}

std::string playResponse(const RTSPMessage& request, const std::optional<std::string>& session,
                         std::span<const RtpInfo> streams) {
    std::string response = request.createResponse(200, "OK");
    if (session) response += "Session: " + *session + "\r\n";
    for (size_t i = 0; i < streams.size(); ++i) {
        // All streams share one header line: the first opens it and later ones follow a comma, as
        // in "RTP-Info: url=a;seq=1;rtptime=0,url=b;seq=7;rtptime=960".
        response += i == 0 ? "RTP-Info: " : ",";
        response += "url=" + streams[i].url + ";seq=" + std::to_string(streams[i].seq) +
                    ";rtptime=" + std::to_string(streams[i].rtptime);
    }
    // Ends the RTP-Info line only if one was begun. With no streams, this break would already
    // close the headers and the next one would be left over in the stream.
    if (!streams.empty()) response += "\r\n";
    return response + "\r\n";
}

std::string wrongStateResponse(const RTSPMessage& request) {
    return request.createResponse(451, "Wrong state") + "\r\n";
}

std::string teardownResponse(const RTSPMessage& request) {
    return request.createResponse(200, "OK") + "\r\n";
}

std::string getParameterResponse(const RTSPMessage& request) {
    return request.createResponse(200, "OK") + "\r\n";
}

// Needs only the sequence number, so it can answer input for which there is no RTSPMessage.
std::string badRequestResponse(int32_t cseq) {
    return "RTSP/1.0 400 Bad Request\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

std::string versionNotSupportedResponse(int32_t cseq) {
    return "RTSP/1.0 505 RTSP Version not supported\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

std::string methodNotRecognisedResponse(const RTSPMessage& request) {
    return request.createResponse(451, "Method not recognised") + "\r\n";
}

// The address goes in as given, so an IPv6 literal must already carry its brackets. The port is
// written only when it differs from the default.
std::string rtspUrl(std::string_view address, uint16_t port) {
    std::string url = "rtsp://";
    url += address;
    if (port != kDefaultRtspPort) url += ":" + std::to_string(port);
    return url + "/";
}

std::string longDate(double unixSeconds) {
    // Converting NaN or an infinity to time_t would be undefined.
    if (!std::isfinite(unixSeconds)) return {};
    // Floor keeps times before the epoch in their own second: -0.5 becomes -1, where a plain cast
    // would give 0.
    const auto seconds = static_cast<std::time_t>(std::floor(unixSeconds));
    std::tm local{};
    // localtime_r fills the caller's struct instead of a shared static one, so concurrent calls do
    // not overwrite each other.
    if (::localtime_r(&seconds, &local) == nullptr) return {};
    char text[96];
    // A result of 0 means the text did not fit and the buffer's contents are unspecified. The "-"
    // flag drops padding: day 5 prints as "5", not "05".
    if (std::strftime(text, sizeof text, "%B %-d, %Y at %-I:%M:%S %p %Z", &local) == 0) return {};
    return text;
}

}  // namespace vistrelo::rtsp
