#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rtsp/RTSPMessage.h"

namespace vistrelo::rtsp {

// What a session answers, as text: the methods it knows, the client ports of a SETUP's
// Transport header (RFC 2326 12.39) and the exact bytes of every response. Pure functions over
// RTSPMessage; the session (RTSPClientConnection) decides which one to send.

// The methods a session answers. The method word is matched without regard to case.
enum class RtspMethod { Options, Describe, Setup, Play, Teardown, GetParameter, Other };
RtspMethod methodOf(std::string_view command);

// The player's RTP and RTCP ports, from a Transport value such as
// "RTP/AVP;unicast;client_port=5000-5001". The value is split at ";"; the first piece of at
// least 15 characters whose first 12 are exactly "client_port=" (case counts) decides: its rest
// must be two numbers joined by one "-", each a port from 1 to 65535. None otherwise, also when
// no piece qualifies. The profile and the unicast or multicast choice are not looked at.
struct ClientPorts {
    int32_t rtp = 0;
    int32_t rtcp = 0;
    bool operator==(const ClientPorts&) const = default;
};
std::optional<ClientPorts> parseClientPorts(std::string_view transport);

// A pair of interleaved channels (RFC 2326 10.12): RTP on `rtp`, RTCP on `rtcp`.
struct InterleavedChannels {
    uint8_t rtp = 0;
    uint8_t rtcp = 1;
    bool operator==(const InterleavedChannels&) const = default;
};

// What a SETUP's Transport header asks for (RFC 2326 12.39). The value may list several
// transports, separated by ","; the first one that can be served is taken:
//  - profile "RTP/AVP/TCP" (case ignored): RTP interleaved on the control connection, on the
//    channels of "interleaved=N-M" (two channels from 0 to 255, N and M different) or
//    "interleaved=N" (N and N + 1); without the parameter the server chooses. A malformed
//    interleaved parameter makes that transport unusable.
//  - any other: UDP, when parseClientPorts finds the client ports in it.
// None when no transport can be served. A value without "," that names no TCP profile is
// judged exactly as parseClientPorts judges it.
struct TransportRequest {
    enum class Lower { Udp, Tcp };
    Lower lower = Lower::Udp;
    ClientPorts ports;                               // Udp
    std::optional<InterleavedChannels> interleaved;  // Tcp: the channels asked for, if any
};
std::optional<TransportRequest> parseTransport(std::string_view transport);

// The server pair that SETUP answers name by default: the ports RTP and RTCP go out from and
// the player's RTCP comes back to.
inline constexpr uint16_t kServerRtpPort = 6970;
inline constexpr uint16_t kServerRtcpPort = 6971;
struct ServerPorts {
    uint16_t rtp = kServerRtpPort;
    uint16_t rtcp = kServerRtcpPort;
};

// Responses. Each starts with the request's createResponse (status line and CSeq) and ends with
// the empty line.
// 200, with the Server and Public lines.
std::string optionsResponse(const RTSPMessage& request);
// 200, with Content-base `contentBase`, Date `date`, the SDP content type and length, then `sdp`.
std::string describeResponse(const RTSPMessage& request, std::string_view contentBase,
                             std::string_view date, std::string_view sdp);
// 503 with Retry-After: 1, while there is no configuration record to describe yet.
std::string notReadyResponse(const RTSPMessage& request);
// 200, with the session identifier (and ";timeout=N" when `timeoutSeconds` is above 0) and the
// Transport answer for `ports` and the server's pair.
std::string setupResponse(const RTSPMessage& request, std::string_view session, ClientPorts ports,
                          ServerPorts server = {}, int timeoutSeconds = 0);
// 200 for RTP over the control connection: the session identifier (with ";timeout=N" as
// above) and "Transport: RTP/AVP/TCP;unicast;interleaved=N-M".
std::string interleavedSetupResponse(const RTSPMessage& request, std::string_view session,
                                     InterleavedChannels channels, int timeoutSeconds = 0);
// 451 "Need better error string here": a SETUP without a usable client port pair.
std::string setupRefusedResponse(const RTSPMessage& request);
// What RTP-Info (RFC 2326 12.33) names of one stream: its URL (the Content-base and its
// control attribute), and the sequence number and RTP time of the first packet the session
// will get.
struct RtpInfo {
    std::string url;
    uint16_t seq = 0;
    uint32_t rtptime = 0;
};
// 200, with the Session line when there is an identifier to name, and an RTP-Info line naming
// `streams` in order (none when there are none).
std::string playResponse(const RTSPMessage& request, const std::optional<std::string>& session,
                         std::span<const RtpInfo> streams = {});
// 451 "Wrong state": a PLAY outside the set-up state.
std::string wrongStateResponse(const RTSPMessage& request);
// 200 and the empty line.
std::string teardownResponse(const RTSPMessage& request);
// 200 and the empty line: a GET_PARAMETER without a body, which players send to keep their
// session alive.
std::string getParameterResponse(const RTSPMessage& request);
// "400 Bad Request" and "505 RTSP Version not supported" for a request classifyRequest refused,
// with its CSeq `cseq`.
std::string badRequestResponse(int32_t cseq);
std::string versionNotSupportedResponse(int32_t cseq);
// 451 "Method not recognised".
std::string methodNotRecognisedResponse(const RTSPMessage& request);

// "rtsp://ADDRESS/" for the standard port 554, else "rtsp://ADDRESS:PORT/".
inline constexpr uint16_t kDefaultRtspPort = 554;
std::string rtspUrl(std::string_view address, uint16_t port);

// Wall-clock seconds since 1970-01-01 UTC in the local time zone, in long date and long time
// styles: "December 18, 2026 at 4:25:23 PM UTC". Empty when the time cannot be formatted.
std::string longDate(double unixSeconds);

}  // namespace vistrelo::rtsp
