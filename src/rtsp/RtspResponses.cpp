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

}  // namespace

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

std::optional<ClientPorts> parseClientPorts(std::string_view transport) {
    std::string_view rest = transport;
    for (;;) {
        const size_t semicolon = rest.find(';');
        const std::string_view piece = rest.substr(0, semicolon);
        if (piece.size() >= kShortestClientPort &&
            piece.substr(0, kClientPort.size()) == kClientPort) {
            // The first client_port piece decides.
            const std::string_view ports = piece.substr(kClientPort.size());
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
    response += std::to_string(sdp.size());
    response += "\r\n\r\n";
    response += sdp;
    return response;
}

std::string notReadyResponse(const RTSPMessage& request) {
    return request.createResponse(503, "Service Unavailable") + "Retry-After: 1\r\n\r\n";
}

std::string setupResponse(const RTSPMessage& request, std::string_view session, ClientPorts ports,
                          ServerPorts server, int timeoutSeconds) {
    std::string response = request.createResponse(200, "OK");
    response += "Session: ";
    response += session;
    if (timeoutSeconds > 0) response += ";timeout=" + std::to_string(timeoutSeconds);
    response += "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(ports.rtp) + "-" +
                std::to_string(ports.rtcp) + ";server_port=" + std::to_string(server.rtp) + "-" +
                std::to_string(server.rtcp) + "\r\n\r\n";
    return response;
}

std::string setupRefusedResponse(const RTSPMessage& request) {
    return request.createResponse(451, "Need better error string here") + "\r\n";
}

std::string playResponse(const RTSPMessage& request, const std::optional<std::string>& session) {
    std::string response = request.createResponse(200, "OK");
    if (session) response += "Session: " + *session + "\r\n";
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

std::string badRequestResponse(int32_t cseq) {
    return "RTSP/1.0 400 Bad Request\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

std::string versionNotSupportedResponse(int32_t cseq) {
    return "RTSP/1.0 505 RTSP Version not supported\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

std::string methodNotRecognisedResponse(const RTSPMessage& request) {
    return request.createResponse(451, "Method not recognised") + "\r\n";
}

std::string rtspUrl(std::string_view address, uint16_t port) {
    std::string url = "rtsp://";
    url += address;
    if (port != kDefaultRtspPort) url += ":" + std::to_string(port);
    return url + "/";
}

std::string longDate(double unixSeconds) {
    if (!std::isfinite(unixSeconds)) return {};
    const auto seconds = static_cast<std::time_t>(std::floor(unixSeconds));
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return {};
    char text[96];
    if (std::strftime(text, sizeof text, "%B %-d, %Y at %-I:%M:%S %p %Z", &local) == 0) return {};
    return text;
}

}  // namespace vistrelo::rtsp
