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
        std::lock_guard lock(_lock);
        channel = _s;
    }
    if (channel) channel->setPartialRequest(_framer.buffered() > 0);
}

void RTSPClientConnection::handleRequest(std::span<const uint8_t> request) {
    const auto message = RTSPMessage::createWithData(request);
    if (!message) return;
    bool played = false;
    std::string response = respond(*message, played);
    std::shared_ptr<ControlChannel> channel;
    {
        std::lock_guard lock(_lock);
        channel = _s;
    }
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
                std::lock_guard lock(_lock);
                if (_s) contentBase = rtspUrl(_s->localAddress(), _s->localPort());
            }
            return describeResponse(message, contentBase, longDate(_clock->wallNow()), sdp);
        }
        case RtspMethod::Setup: {
            const auto transport = message.valueForOption("transport");
            const auto ports = transport ? parseClientPorts(*transport) : std::nullopt;
            if (!ports) return setupRefusedResponse(message);
            const std::string session = createSession(ports->rtp, ports->rtcp);
            return setupResponse(message, session, *ports);
        }
        case RtspMethod::Play: {
            std::optional<std::string> session;
            {
                std::lock_guard lock(_lock);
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
        std::lock_guard lock(_lock);
        if (_s) address = _s->localAddress();
    }
    const long version = static_cast<long>(_random());
    return makeSessionDescription(config, bitrate, address, version);
}

std::string RTSPClientConnection::createSession(int32_t rtpPort, int32_t rtcpPort) {
    const auto queue = _queue.lock();
    std::lock_guard lock(_lock);
    // A SETUP that replaces an earlier one closes the earlier sockets.
    closeMediaSocketsLocked();

    const std::string peer = _s ? _s->peerAddress() : std::string("0.0.0.0");
    _addrRTP = {peer, static_cast<uint16_t>(rtpPort)};
    _addrRTCP = {peer, static_cast<uint16_t>(rtcpPort)};
    if (_sockets && queue) {
        // Unbound senders fixed to the player's ports: the system chooses their source ports,
        // and connecting spares the route lookup of every send. Send errors are not looked at.
        _sRTP = _sockets->makeUdpSocket({}, queue);
        if (_sRTP) (void)_sRTP->connect(_addrRTP.host, _addrRTP.port);
        _sRTCP = _sockets->makeUdpSocket({}, queue);
        if (_sRTCP) (void)_sRTCP->connect(_addrRTCP.host, _addrRTCP.port);
        // The player's RTCP arrives on the control queue. A port that cannot be bound (another
        // session holds it) is passed over: the session still sends.
        const std::shared_ptr<platform::SocketDelegate> delegate(
            shared_from_this(), static_cast<platform::SocketDelegate*>(this));
        auto receiver = _sockets->makeUdpSocket(delegate, queue);
        if (receiver && !receiver->bind(kServerRtcpPort).failed()) {
            receiver->startReceiving();
            _recvRTCP = std::move(receiver);
        } else if (receiver) {
            receiver->disconnect();
        }
    }

    _session = std::to_string(static_cast<long>(_random()));
    _state = kSetUp;
    _rtp.reset();
    return *_session;
}

void RTSPClientConnection::closeMediaSocketsLocked() {
    for (auto* socket : {&_sRTP, &_sRTCP, &_recvRTCP}) {
        if (*socket) (*socket)->disconnect();
        socket->reset();
    }
}

void RTSPClientConnection::tearDown() {
    std::lock_guard lock(_lock);
    closeMediaSocketsLocked();
    _session.reset();
}

void RTSPClientConnection::closeControl() {
    _closed = true;
    std::shared_ptr<ControlChannel> channel;
    {
        std::lock_guard lock(_lock);
        channel = std::move(_s);
    }
    if (channel) channel->close();
}

void RTSPClientConnection::shutdown() {
    tearDown();
    std::shared_ptr<ControlChannel> channel;
    {
        std::lock_guard lock(_lock);
        channel = std::move(_s);
    }
    if (channel) channel->close();
}

void RTSPClientConnection::onVideoData(std::span<const std::span<const uint8_t>> units,
                                       double pts) {
    std::lock_guard lock(_lock);
    if (_state != kPlaying) return;
    _rtp.onVideoData(units, pts, *this);
}

void RTSPClientConnection::sendRTP(std::span<const uint8_t> packet) {
    if (_sRTP) _sRTP->send(packet);
}

void RTSPClientConnection::sendRTCP(std::span<const uint8_t> packet) {
    if (_sRTCP) _sRTCP->send(packet);
}

void RTSPClientConnection::onDatagram(const std::shared_ptr<platform::UdpSocket>& /*socket*/,
                                      std::vector<uint8_t> data, const std::string& /*fromHost*/,
                                      uint16_t /*fromPort*/) {
    onRTCP(data);
}

void RTSPClientConnection::onRTCP(std::span<const uint8_t> /*data*/) {
    // Receiver reports are not used: the stream goes out the same whatever the player says.
}

int32_t RTSPClientConnection::state() const {
    std::lock_guard lock(_lock);
    return _state;
}

std::optional<std::string> RTSPClientConnection::session() const {
    std::lock_guard lock(_lock);
    return _session;
}

int64_t RTSPClientConnection::packetsSent() const {
    std::lock_guard lock(_lock);
    return _rtp.packets();
}

uint16_t RTSPClientConnection::rtcpReceivePort() const {
    std::lock_guard lock(_lock);
    return _recvRTCP ? _recvRTCP->localPort() : 0;
}

}  // namespace vistrelo::rtsp
