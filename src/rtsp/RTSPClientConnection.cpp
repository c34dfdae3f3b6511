#include "rtsp/RTSPClientConnection.h"

#include <vector>

#include "platform/Log.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/SessionDescription.h"

namespace vistrelo::rtsp {
namespace {

// A response not wholly taken by the kernel within this long is given up (and logged).
constexpr double kResponseTimeout = 2.0;

class FacilityControlChannel final : public ControlChannel {
  public:
    explicit FacilityControlChannel(std::shared_ptr<platform::TcpConnection> connection)
        : _connection(std::move(connection)) {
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

  private:
    static std::string orAny(std::string host) { return host.empty() ? "0.0.0.0" : host; }

    const std::shared_ptr<platform::TcpConnection> _connection;
};

}  // namespace

std::shared_ptr<ControlChannel> makeControlChannel(
    std::shared_ptr<platform::TcpConnection> connection) {
    return std::make_shared<FacilityControlChannel>(std::move(connection));
}

std::shared_ptr<RTSPClientConnection> RTSPClientConnection::createWithChannel(
    std::shared_ptr<ControlChannel> channel, const std::shared_ptr<RTSPServer>& server,
    std::optional<RtpEnvironment> environment) {
    RtpEnvironment env = environment ? std::move(*environment) : rtpEnvironment(server->clock());
    return std::shared_ptr<RTSPClientConnection>(
        new RTSPClientConnection(std::move(channel), server, std::move(env)));
}

RTSPClientConnection::RTSPClientConnection(std::shared_ptr<ControlChannel> channel,
                                           const std::shared_ptr<RTSPServer>& server,
                                           RtpEnvironment environment)
    : _server(server),
      _sockets(server->sockets()),
      _clock(server->clock()),
      _queue(server->queue()),
      _random(environment.random),
      _s(std::move(channel)),
      _rtp(std::move(environment)) {}

RTSPClientConnection::~RTSPClientConnection() {
    shutdown();
}

void RTSPClientConnection::onSocketData(std::span<const uint8_t> data) {
    if (_closed) return;
    if (data.empty()) {
        tearDown();
        closeControl();
        if (auto server = _server.lock()) server->shutdownConnection(this);
        return;
    }
    heard();
    _framer.append(data);
    while (!_closed) {
        auto request = _framer.next();
        if (!request) break;
        handleRequest(*request);
    }
    if (_framer.overflowed() && !_closed) {
        platform::logLine("RTSP request larger than %zu bytes: closing the connection",
                          RequestFramer::kMaxRequestBytes);
        shutdown();
        if (auto server = _server.lock()) server->shutdownConnection(this);
        return;
    }
    std::shared_ptr<ControlChannel> channel;
    {
        platform::MutexLock lock(_lock);
        channel = _s;
    }
    if (channel) channel->setPartialRequest(_framer.buffered() > 0);
}

void RTSPClientConnection::handleRequest(std::span<const uint8_t> request) {
    std::shared_ptr<ControlChannel> channel;
    {
        platform::MutexLock lock(_lock);
        channel = _s;
    }
    const RequestVerdict verdict = classifyRequest(request);
    switch (verdict.kind) {
        case RequestVerdict::kWellFormed:
            break;
        case RequestVerdict::kBadRequest:
            if (channel) channel->send(badRequestResponse(verdict.cseq));
            return;
        case RequestVerdict::kVersionNotSupported:
            if (channel) channel->send(versionNotSupportedResponse(verdict.cseq));
            return;
        case RequestVerdict::kUnanswerable:
            platform::logLine("RTSP request without a readable CSeq: closing the connection");
            shutdown();
            if (auto server = _server.lock()) server->shutdownConnection(this);
            return;
    }
    const auto message = RTSPMessage::createWithData(request);
    if (!message) return;
    bool played = false;
    std::string response = respond(*message, played);
    if (channel) channel->send(std::move(response));
    if (played) {
        if (auto server = _server.lock()) server->onPlay();
    }
}

std::string RTSPClientConnection::respond(const RTSPMessage& message, bool& played) {
    switch (methodOf(message.command())) {
        case RtspMethod::Options:
            return optionsResponse(message);
        case RtspMethod::Describe: {
            // Before the encoder has given its configuration record there is nothing to
            // describe (the camera bridge listens from start-up): the player is asked to come
            // back.
            auto server = _server.lock();
            if (!server || server->getConfigData().empty()) return notReadyResponse(message);
            const std::string sdp = makeSDP();
            std::string contentBase = rtspUrl("", kDefaultRtspPort);
            {
                platform::MutexLock lock(_lock);
                if (_s) contentBase = rtspUrl(_s->localAddress(), _s->localPort());
            }
            return describeResponse(message, contentBase, longDate(_clock->wallNow()), sdp);
        }
        case RtspMethod::Setup: {
            const auto transport = message.valueForOption("transport");
            const auto ports = transport ? parseClientPorts(*transport) : std::nullopt;
            if (!ports) return setupRefusedResponse(message);
            const std::string session = createSession(ports->rtp, ports->rtcp);
            auto server = _server.lock();
            const ServerPorts serverPorts = server ? server->mediaPorts() : ServerPorts{};
            const double timeout = server ? server->sessionTimeout() : 0;
            armLivenessTimer();
            return setupResponse(message, session, *ports, serverPorts, static_cast<int>(timeout));
        }
        case RtspMethod::Play: {
            std::optional<std::string> session;
            {
                platform::MutexLock lock(_lock);
                if (_state != kSetUp) return wrongStateResponse(message);
                _state = kPlaying;
                _rtp.setFirst();
                session = _session;
            }
            played = true;
            // After a TEARDOWN that came before any PLAY there is no identifier left to name.
            return playResponse(message, session);
        }
        case RtspMethod::Teardown:
            tearDown();
            return teardownResponse(message);
        case RtspMethod::GetParameter:
            // A keep-alive (every request counts as one); no parameters are offered.
            return getParameterResponse(message);
        case RtspMethod::Other:
            break;
    }
    platform::logLine("RTSP method %s not handled", message.command().c_str());
    return methodNotRecognisedResponse(message);
}

std::string RTSPClientConnection::makeSDP() {
    auto server = _server.lock();
    const std::vector<uint8_t> config = server ? server->getConfigData() : std::vector<uint8_t>();
    const int32_t bitrate = server ? server->bitrate() : 0;
    std::string address = "0.0.0.0";
    {
        platform::MutexLock lock(_lock);
        if (_s) address = _s->localAddress();
    }
    const long version = static_cast<long>(_random());
    return makeSessionDescription(config, bitrate, address, version);
}

std::string RTSPClientConnection::createSession(int32_t rtpPort, int32_t rtcpPort) {
    auto server = _server.lock();
    platform::MutexLock lock(_lock);
    const std::string peer = _s ? _s->peerAddress() : std::string("0.0.0.0");
    _addrRTP = {peer, static_cast<uint16_t>(rtpPort)};
    _addrRTCP = {peer, static_cast<uint16_t>(rtcpPort)};
    // Media goes out from the server's pair, so the player's RTCP comes back to the port the
    // server reads. A SETUP that replaces an earlier one simply sends elsewhere.
    _sRTP = server ? server->rtpSocket() : nullptr;
    _sRTCP = server ? server->rtcpSocket() : nullptr;
    // 64 bits from the kernel: no player can guess another's session.
    _session = std::to_string(kernelRandom64());
    _state = kSetUp;
    _rtp.reset();
    return *_session;
}

void RTSPClientConnection::tearDown() {
    platform::MutexLock lock(_lock);
    _sRTP.reset();
    _sRTCP.reset();
    _session.reset();
}

void RTSPClientConnection::closeControl() {
    _closed = true;
    std::shared_ptr<ControlChannel> channel;
    std::shared_ptr<platform::DelayedTask> liveness;
    {
        platform::MutexLock lock(_lock);
        channel = std::move(_s);
        liveness = std::move(_liveness);
    }
    if (liveness) liveness->cancel();
    if (channel) channel->close();
}

void RTSPClientConnection::shutdown() {
    tearDown();
    std::shared_ptr<ControlChannel> channel;
    std::shared_ptr<platform::DelayedTask> liveness;
    {
        platform::MutexLock lock(_lock);
        channel = std::move(_s);
        liveness = std::move(_liveness);
    }
    if (liveness) liveness->cancel();
    if (channel) channel->close();
}

double RTSPClientConnection::livenessLimit() const {
    auto server = _server.lock();
    if (!server) return 0;
    bool hasSession = false;
    {
        platform::MutexLock lock(_lock);
        hasSession = _session.has_value();
    }
    if (hasSession && server->sessionTimeout() > 0) return server->sessionTimeout();
    return server->idleTimeout();
}

void RTSPClientConnection::heard() {
    _lastHeard = _clock->now();
    armLivenessTimer();
}

void RTSPClientConnection::armLivenessTimer() {
    if (_closed) return;
    const double limit = livenessLimit();
    if (limit <= 0) return;
    auto queue = _queue.lock();
    if (!queue) return;
    platform::MutexLock lock(_lock);
    // One timer at a time: when it fires it looks at the time since the last sign of life and
    // arms itself again for the rest.
    if (_liveness || !_s) return;
    if (_lastHeard == 0) _lastHeard = _clock->now();
    const double remaining = limit - (_clock->now() - _lastHeard);
    _liveness = _clock->runAfter(remaining, queue, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onLivenessTimer();
    });
}

void RTSPClientConnection::onLivenessTimer() {
    {
        platform::MutexLock lock(_lock);
        _liveness.reset();
    }
    if (_closed) return;
    const double limit = livenessLimit();
    if (limit <= 0) return;
    if (_clock->now() - _lastHeard < limit) {
        armLivenessTimer();
        return;
    }
    const auto session = this->session();
    if (session) {
        platform::logLine("RTSP session %s timed out: closing it", session->c_str());
    } else {
        platform::logLine("RTSP connection idle: closing it");
    }
    shutdown();
    if (auto server = _server.lock()) server->shutdownConnection(this);
}

void RTSPClientConnection::onVideoData(std::span<const std::span<const uint8_t>> units,
                                       double pts) {
    platform::MutexLock lock(_lock);
    if (_state != kPlaying) return;
    _rtp.onVideoData(units, pts, *this);
}

// Both under _lock (the packetizer's caller holds it).
void RTSPClientConnection::sendRTP(std::span<const uint8_t> packet) {
    if (_sRTP) _sRTP->sendTo(packet, _addrRTP.host, _addrRTP.port);
}

void RTSPClientConnection::sendRTCP(std::span<const uint8_t> packet) {
    if (_sRTCP) _sRTCP->sendTo(packet, _addrRTCP.host, _addrRTCP.port);
}

bool RTSPClientConnection::isRtcpPeer(const std::string& host, uint16_t port) const {
    platform::MutexLock lock(_lock);
    return _session && _addrRTCP.host == host && _addrRTCP.port == port;
}

bool RTSPClientConnection::onRTCP(const std::string& host, uint16_t port,
                                  std::span<const uint8_t> data) {
    if (_closed || !isRtcpPeer(host, port) || !isRtcpReport(data)) return false;
    heard();
    return true;
}

int32_t RTSPClientConnection::state() const {
    platform::MutexLock lock(_lock);
    return _state;
}

std::optional<std::string> RTSPClientConnection::session() const {
    platform::MutexLock lock(_lock);
    return _session;
}

int64_t RTSPClientConnection::packetsSent() const {
    platform::MutexLock lock(_lock);
    return _rtp.packets();
}

uint16_t RTSPClientConnection::sequenceBase() const {
    platform::MutexLock lock(_lock);
    return _rtp.sequenceBase();
}

uint32_t RTSPClientConnection::ssrc() const {
    platform::MutexLock lock(_lock);
    return _rtp.ssrc();
}

}  // namespace vistrelo::rtsp
