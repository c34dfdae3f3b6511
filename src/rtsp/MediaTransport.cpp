/*
 * Carries a session's RTP and RTCP either as UDP datagrams or as interleaved frames on the RTSP
 * connection, and decides which frames a slow TCP reader gets. The order for a frame is
 * admitFrame, then sendRtp and sendRtcp for its packets, then endFrame, which matters because both
 * transports gather packets in a buffer first. setStream has to come before that: packets of a
 * stream without ports or channels are silently ignored. On TCP, responses and media go through
 * one connection, and its backlog feeds the drop decision.
 */
#include "rtsp/MediaTransport.h"

#include <cassert>

#include "rtsp/RTSPMessage.h"
#include "rtsp/RTSPServer.h"

namespace vistrelo::rtsp {
namespace {

// A response not wholly taken by the kernel within this long is given up (and logged).
constexpr double kResponseTimeout = 2.0;
// What the kernel may hold unsent on a connection that carries media: the rest waits in the
// connection's queue, where the backlog rule sees it and its age.
constexpr int kMediaNotSentLowWatermark = 16 * 1024;

class FacilityControlChannel final : public ControlChannel {
  public:
    explicit FacilityControlChannel(std::shared_ptr<platform::TcpConnection> connection)
        : _connection(std::move(connection)) {
        // Holds for the whole connection until carryMedia replaces it; from then on responses get
        // the media time-out too.
        _connection->setWriteTimeout(kResponseTimeout);
    }

    void send(std::string bytes) override {
        _connection->write(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                           RTSPServer::kResponseTag);
    }
    void close() override { _connection->disconnect(); }
    std::string localAddress() const override { return orAny(_connection->localHost()); }
    std::string peerAddress() const override { return orAny(_connection->peerHost()); }
    uint16_t localPort() const override { return _connection->localPort(); }
    void setPartialRequest(bool partial) override { _connection->setPartialMessage(partial); }

    void carryMedia(double writeTimeout) override {
        _connection->setNotSentLowWatermark(kMediaNotSentLowWatermark);
        _connection->setWriteTimeout(writeTimeout);
    }
    // Untagged: nobody waits for media writes; a time-out still closes the connection.
    void sendMedia(std::vector<uint8_t> bytes) override { _connection->write(std::move(bytes), 0); }
    // Without path information the age is reported as 0, so the waiting-time rule of
    // InterleavedBacklog cannot trigger and the byte cap alone decides.
    Backlog backlog() const override {
        if (const auto path = _connection->pathInfo())
            return {path->queuedBytes, path->oldestQueuedAge};
        return {_connection->queuedBytes(), 0};
    }

  private:
    static std::string orAny(std::string host) { return host.empty() ? "0.0.0.0" : host; }

    const std::shared_ptr<platform::TcpConnection> _connection;
};

}  // namespace

std::shared_ptr<ControlChannel> makeControlChannel(
    std::shared_ptr<platform::TcpConnection> connection) {
    return std::make_shared<FacilityControlChannel>(std::move(connection));
}

// Two states with separate thresholds, so that a backlog hovering around the cap does not switch
// sending on and off. The frame that opens a gap is itself dropped, even a key frame, because a
// backlog over either limit cannot also count as drained.
InterleavedBacklog::Decision InterleavedBacklog::onFrame(bool keyFrame,
                                                         ControlChannel::Backlog backlog) {
    Decision decision;
    if (!_dropping) {
        if (backlog.bytes <= _cap && backlog.age < kMaxWait) return decision;
        _dropping = true;
        _keyFrameAsked = false;
        _droppedInGap = 0;
        ++_drops;
    }
    // With the default cap of 1,048,576 bytes, a gap opens at 1,048,577 bytes. At 600,000 bytes a
    // key frame is still dropped; at 500,000 bytes with a 0.9 s wait, a key frame ends the gap and
    // any other frame is dropped but asks for one.
    const bool drained = backlog.bytes < _cap / 2 && backlog.age < kMaxWait / 2;
    if (drained && keyFrame) {
        _dropping = false;
        return decision;
    }
    // One request per gap: the flag is cleared when the next gap opens, not when the backlog grows
    // again within this one.
    if (drained && !_keyFrameAsked) {
        _keyFrameAsked = true;
        decision.requestKeyFrame = true;
    }
    decision.send = false;
    ++_droppedFrames;
    ++_droppedInGap;
    return decision;
}

void UdpMediaTransport::setStream(size_t stream, const std::string& host, ClientPorts ports) {
    assert(stream < kMaxStreams);
    _routes[stream] =
        Route{{host, static_cast<uint16_t>(ports.rtp)}, {host, static_cast<uint16_t>(ports.rtcp)}};
}

bool UdpMediaTransport::isRtcpPeer(const std::string& host, uint16_t port) const {
    for (const auto& route : _routes) {
        if (route && route->rtcp.host == host && route->rtcp.port == port) return true;
    }
    return false;
}

// Copies the packet, so the caller may reuse its buffer at once. Packets of 1,200, 1,200 and 300
// bytes leave 1200, 2400 and 2700 in _pendingEnds.
void UdpMediaTransport::sendRtp(size_t stream, std::span<const uint8_t> packet) {
    if (!_routes[stream] || !_rtpSocket) return;
    // The gathered packets share one destination, so those of another stream must leave before
    // this one is added.
    if (stream != _pendingStream) flush();
    _pendingStream = stream;
    _pending.insert(_pending.end(), packet.begin(), packet.end());
    _pendingEnds.push_back(_pending.size());
}

void UdpMediaTransport::sendRtcp(size_t stream, std::span<const uint8_t> packet) {
    flush();
    const auto& route = _routes[stream];
    if (route && _rtcpSocket) _rtcpSocket->sendTo(packet, route->rtcp.host, route->rtcp.port);
}

void UdpMediaTransport::endFrame(size_t /*stream*/) {
    flush();
}

// The spans are built here and not in sendRtp, because _pending may move its storage while it
// grows. They point into _pending, which is therefore cleared after the send.
void UdpMediaTransport::flush() {
    if (_pendingEnds.empty()) return;
    _datagrams.clear();
    size_t begin = 0;
    for (const size_t end : _pendingEnds) {
        _datagrams.emplace_back(_pending.data() + begin, end - begin);
        begin = end;
    }
    const auto& route = _routes[_pendingStream];
    // _rtpSocket needs no check: sendRtp gathers nothing without it, so the early return above has
    // already covered that case.
    if (route) _rtpSocket->sendAllTo(_datagrams, route->rtp.host, route->rtp.port);
    _pending.clear();
    _pendingEnds.clear();
}

void InterleavedMediaTransport::setStream(size_t stream, InterleavedChannels channels) {
    assert(stream < kMaxStreams);
    _channels[stream] = channels;
}

// The default `except`, kMaxStreams, matches no stream, so all of them are checked.
bool InterleavedMediaTransport::uses(uint8_t channel, size_t except) const {
    for (size_t stream = 0; stream < kMaxStreams; ++stream) {
        const auto& pair = _channels[stream];
        if (stream != except && pair && (pair->rtp == channel || pair->rtcp == channel))
            return true;
    }
    return false;
}

// Only chooses; the pair is taken once setStream records it. The stream's own current pair does
// not count as used, so it can be given again. If stream 0 holds 0 and 1 and stream 1 asks for the
// same, stream 1 gets 2 and 3.
InterleavedChannels InterleavedMediaTransport::channelsFor(
    size_t stream, std::optional<InterleavedChannels> asked) const {
    if (asked && !uses(asked->rtp, stream) && !uses(asked->rtcp, stream)) return *asked;
    for (unsigned rtp = 0; rtp < 255; rtp += 2) {
        const auto first = static_cast<uint8_t>(rtp);
        const auto second = static_cast<uint8_t>(rtp + 1);
        if (!uses(first, stream) && !uses(second, stream)) return {first, second};
    }
    return {};  // not reached: a few streams use a few of the 256 channels
}

std::optional<size_t> InterleavedMediaTransport::streamOfRtcpChannel(uint8_t channel) const {
    for (size_t stream = 0; stream < kMaxStreams; ++stream) {
        if (_channels[stream] && _channels[stream]->rtcp == channel) return stream;
    }
    return std::nullopt;
}

InterleavedBacklog::Decision InterleavedMediaTransport::admitFrame(size_t /*stream*/,
                                                                   bool keyFrame) {
    // One rule for the whole connection: its streams share the queue.
    return _backlog.onFrame(keyFrame, _channel->backlog());
}

void InterleavedMediaTransport::append(uint8_t channel, std::span<const uint8_t> packet) {
    // A packet is at most 1,200 bytes, well within the 16-bit length.
    assert(packet.size() <= 0xFFFF);
    // The length is big-endian and leaves out these four bytes: a 1,200-byte packet gives 0x04,
    // 0xB0.
    const uint8_t header[] = {InterleavedFrame::kMagic, channel,
                              static_cast<uint8_t>(packet.size() >> 8),
                              static_cast<uint8_t>(packet.size())};
    _pending.insert(_pending.end(), std::begin(header), std::end(header));
    _pending.insert(_pending.end(), packet.begin(), packet.end());
}

void InterleavedMediaTransport::sendRtp(size_t stream, std::span<const uint8_t> packet) {
    // The connection keeps each frame's buffer: a new one gets the room of the stream's last
    // frame at once instead of growing piece by piece.
    if (_pending.empty()) _pending.reserve(_lastFrameBytes[stream]);
    if (const auto& pair = _channels[stream]) append(pair->rtp, packet);
}

// Unlike on UDP, nothing is sent here: the packet keeps its place among the gathered RTP and
// leaves at the next endFrame.
void InterleavedMediaTransport::sendRtcp(size_t stream, std::span<const uint8_t> packet) {
    if (const auto& pair = _channels[stream]) append(pair->rtcp, packet);
}

void InterleavedMediaTransport::endFrame(size_t stream) {
    if (_pending.empty()) return;
    std::vector<uint8_t> frame;
    // The swap leaves _pending empty for the next frame, while this buffer is handed to the
    // channel without a copy here. Its size, frame headers included, has to be noted before the
    // move.
    frame.swap(_pending);
    _lastFrameBytes[stream] = frame.size();
    _channel->sendMedia(std::move(frame));
}

}  // namespace vistrelo::rtsp
