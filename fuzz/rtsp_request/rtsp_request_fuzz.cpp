// Arbitrary bytes on an RTSP control connection: request framing, parsing and the session's
// responses (RTCP from the player, "$" frames, included), plus RTP packetisation of the same
// bytes as NAL units. Every response must be a
// whole RTSP/1.0 response; a request whose CSeq cannot be read closes the connection.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/linux/AsioSocketFacility.h"
#include "rtsp/AACPacketizer.h"
#include "rtsp/RTPPacketizer.h"
#include "rtsp/RTSPClientConnection.h"
#include "rtsp/RTSPMessage.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/RtcpFeedback.h"
#include "rtsp/RtspResponses.h"

namespace {

using namespace vistrelo;

// Every number the sessions draw, so that RTCP in an input can name a session's SSRC
// (feedback about it reaches the key-frame requests).
constexpr uint32_t kFuzzSsrc = 0x1234ABCD;

class CapturingChannel : public rtsp::ControlChannel {
  public:
    void send(std::string bytes) override { sent.push_back(std::move(bytes)); }
    void close() override { closed = true; }
    std::string localAddress() const override { return "127.0.0.1"; }
    std::string peerAddress() const override { return "127.0.0.1"; }
    uint16_t localPort() const override { return 8554; }
    std::vector<std::string> sent;
    bool closed = false;
};

class NullSink : public rtsp::RtpPacketSink {
  public:
    void sendRTP(std::span<const uint8_t> p) override {
        if (p.size() > rtsp::kMaxPacketSize || p.size() < 13) std::abort();
    }
    void sendRTCP(std::span<const uint8_t> p) override {
        if (p.size() <= rtsp::kSenderReportSize || !rtsp::isRtcpReport(p)) std::abort();
    }
};

std::shared_ptr<rtsp::RTSPServer> server() {
    static const std::shared_ptr<rtsp::RTSPServer> s = [] {
        platform::setLogSink([](const std::string&) {});
        rtsp::RTSPServerOptions options;
        options.port = 0;
        options.queue = platform::makeThreadQueue("fuzz-rtsp");
        options.sockets = platform::linux_backend::makeAsioSocketFacility();
        options.mediaPort = 0;
        // A small configuration record so DESCRIBE runs the description code.
        const std::vector<uint8_t> avcC = {1,    0x42, 0xE0, 0x1F, 0xFF, 0xE1, 0x00, 0x09,
                                           0x67, 0x42, 0xE0, 0x1F, 0xDA, 0x05, 0x01, 0xEC,
                                           0x04, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};
        auto server = rtsp::RTSPServer::setupListener(avcC, options);
        server->setBitrate(1000000);
        // An audio track, so that SETUPs of streamid=2 (and both streams in one session) run.
        server->setAudioConfig({44100, 1, {0x12, 0x08}});
        return server;
    }();
    return s;
}

void checkResponse(const std::string& r) {
    if (r.rfind("RTSP/1.0 ", 0) != 0) std::abort();
    const size_t end = r.find("\r\n\r\n");
    if (end == std::string::npos) std::abort();
    if (r.find("\r\nCSeq: ") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks how the rest is cut into reads.
    const size_t chunk = static_cast<size_t>(data[0] % 64) * 16 + 1;
    const std::span<const uint8_t> bytes(data + 1, size - 1);

    // Parsing alone.
    if (auto message = rtsp::RTSPMessage::createWithData(bytes)) {
        (void)message->valueForOption("Transport");
        (void)message->valueForOption("Session");
        checkResponse(message->createResponse(200, "OK") + "\r\n");
    }

    // The verdict on a request and the RTCP check never read past the bytes.
    const auto verdict = rtsp::classifyRequest(bytes);
    if (verdict.kind != rtsp::RequestVerdict::kUnanswerable) {
        if (verdict.cseq < 0) std::abort();
        checkResponse(rtsp::badRequestResponse(verdict.cseq));
    }
    (void)rtsp::isRtcpReport(bytes);
    rtsp::ReportedLoss loss;
    for (const auto& report : rtsp::receptionReports(bytes)) (void)loss.rose(report);
    rtsp::FirSequence fir;
    for (const auto& feedback : rtsp::keyFrameFeedback(bytes)) (void)fir.isNew(feedback);

    // A session fed the bytes in reads of `chunk` bytes.
    auto channel = std::make_shared<CapturingChannel>();
    rtsp::RtpEnvironment environment = rtsp::rtpEnvironment(platform::systemClock());
    environment.random = [] { return kFuzzSsrc; };
    auto session =
        rtsp::RTSPClientConnection::createWithChannel(channel, server(), std::move(environment));
    for (size_t at = 0; at < bytes.size() && !channel->closed; at += chunk) {
        session->onSocketData(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
    }
    for (const auto& r : channel->sent) checkResponse(r);
    if (session->state() < 0 || session->state() > 2) std::abort();
    session->shutdown();

    // The bytes as NAL units (cut at every 0x00 0x00 0x01) through a packetizer.
    std::vector<std::span<const uint8_t>> units;
    size_t start = 0;
    for (size_t i = 0; i + 2 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            units.push_back(bytes.subspan(start, i - start));
            start = i + 3;
        }
    }
    units.push_back(bytes.subspan(start));
    rtsp::RTPPacketizer packetizer(rtsp::rtpEnvironment(platform::systemClock()));
    packetizer.reset();
    packetizer.setFirst();
    NullSink sink;
    packetizer.onVideoData(units, static_cast<double>(data[0]) / 30, sink);

    // The same pieces as AAC access units: every payload fits a packet and starts with AU
    // headers whose length matches.
    for (const auto& payload : rtsp::packAccessUnits(units)) {
        if (payload.bytes.size() > rtsp::kAudioPayloadRoom || payload.bytes.size() < 4)
            std::abort();
        const size_t headerBits = (size_t{payload.bytes[0]} << 8) | payload.bytes[1];
        if (headerBits == 0 || headerBits % 16 != 0 || 2 + headerBits / 8 > payload.bytes.size())
            std::abort();
    }
    rtsp::AACPacketizer audio(rtsp::rtpEnvironment(platform::systemClock()));
    audio.reset(44100);
    audio.onAudioData(units, static_cast<double>(data[0]) / 43, sink);
    return 0;
}
