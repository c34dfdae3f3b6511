#include "rtsp/RTSPClientConnection.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <ctime>
#include <deque>

#include "platform/Log.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/RtspIo.h"
#include "rtsp/SessionDescription.h"

namespace vistrelo::rtsp {

namespace detail {

// The UDP socket on which the player's RTCP arrives. Lives on the I/O thread: opened, read and
// closed there only.
struct RtcpReceiver {
    explicit RtcpReceiver(asio::io_context& io) : socket(io) {}
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint from;
    std::array<uint8_t, 1500> buffer{};
    uint16_t port = 0;
};

}  // namespace detail

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kSendTimeout = std::chrono::seconds(2);

std::string dottedV4(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_string();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return "0.0.0.0";
}

// The control connection over an accepted TCP socket. Reads and writes run on the I/O thread;
// what arrives is handed to the session on the control queue. Handlers hold this object (not
// the session) strongly.
class AsioControlChannel final : public ControlChannel,
                                 public std::enable_shared_from_this<AsioControlChannel> {
  public:
    AsioControlChannel(asio::io_context& io, std::weak_ptr<platform::SerialQueue> queue)
        : socket_(io), timer_(io), queue_(std::move(queue)) {}

    bool assign(int handle) {
        asio::error_code error;
        socket_.assign(tcp::v4(), handle, error);
        if (error) {
            ::close(handle);
            return false;
        }
        socket_.set_option(tcp::no_delay(true), error);
        const auto local = socket_.local_endpoint(error);
        if (!error) {
            local_ = dottedV4(local.address());
            localPort_ = local.port();
        }
        const auto peer = socket_.remote_endpoint(error);
        if (!error) peer_ = dottedV4(peer.address());
        return true;
    }

    // Starts reading; data goes to `session` on the control queue.
    void start(std::weak_ptr<RTSPClientConnection> session) {
        session_ = std::move(session);
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->readNext(); });
    }

    void send(std::string bytes) override {
        asio::post(socket_.get_executor(),
                   [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
                       if (self->closed_) return;
                       self->writes_.push_back(std::move(bytes));
                       if (self->writes_.size() == 1) self->writeNext();
                   });
    }

    void close() override {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
    }

    std::string localAddress() const override { return local_; }
    std::string peerAddress() const override { return peer_; }
    uint16_t localPort() const override { return localPort_; }

  private:
    void readNext() {
        if (closed_) return;
        socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](
                                                           const asio::error_code& error,
                                                           size_t n) {
            if (self->closed_) return;
            if (error) {
                // Peer closed or the connection failed: the session sees empty data.
                self->closeNow();
                self->deliver({});
                return;
            }
            self->deliver(std::vector<uint8_t>(self->buffer_.begin(), self->buffer_.begin() + n));
            self->readNext();
        });
    }

    void deliver(std::vector<uint8_t> data) {
        // Only the weak reference travels; it is locked on the control queue.
        auto queue = queue_.lock();
        if (!queue) return;
        queue->async([weak = session_, data = std::move(data)] {
            if (auto session = weak.lock()) session->onSocketData(data);
        });
    }

    void writeNext() {
        timer_.expires_after(kSendTimeout);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (error || self->closed_) return;  // cancelled: the write finished
            asio::error_code ignored;
            self->socket_.cancel(ignored);
            self->timedOut_ = true;
        });
        asio::async_write(socket_, asio::buffer(writes_.front()),
                          [self = shared_from_this()](const asio::error_code& error, size_t) {
                              self->timer_.cancel();
                              if (error) {
                                  const long code =
                                      self->timedOut_ ? long{ETIMEDOUT} : long{error.value()};
                                  platform::logLine("send %ld", code);
                              }
                              self->timedOut_ = false;
                              if (self->writes_.empty()) return;  // closed meanwhile
                              self->writes_.pop_front();
                              if (!self->writes_.empty() && !self->closed_) self->writeNext();
                          });
    }

    void closeNow() {
        if (closed_) return;
        closed_ = true;
        writes_.clear();
        asio::error_code ignored;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    // Weak: a queue is never released for the last time by a task of its own.
    std::weak_ptr<platform::SerialQueue> queue_;
    std::weak_ptr<RTSPClientConnection> session_;
    std::array<uint8_t, 4096> buffer_{};
    std::deque<std::string> writes_;  // I/O thread only; the front is being written
    bool closed_ = false;             // I/O thread only
    bool timedOut_ = false;           // I/O thread only
    std::string local_ = "0.0.0.0";
    std::string peer_ = "0.0.0.0";
    uint16_t localPort_ = 0;
};

void receiveLoop(std::shared_ptr<detail::RtcpReceiver> receiver,
                 std::weak_ptr<RTSPClientConnection> weak,
                 std::weak_ptr<platform::SerialQueue> queue) {
    auto& socket = receiver->socket;
    auto& buffer = receiver->buffer;
    auto& from = receiver->from;
    socket.async_receive_from(
        asio::buffer(buffer), from,
        [receiver = std::move(receiver), weak = std::move(weak), queue = std::move(queue)](
            const asio::error_code& error, size_t n) mutable {
            if (error || !receiver->socket.is_open()) return;
            auto strongQueue = queue.lock();
            if (!strongQueue) return;
            strongQueue->async([weak, data = std::vector<uint8_t>(receiver->buffer.begin(),
                                                                  receiver->buffer.begin() + n)] {
                if (auto session = weak.lock()) session->onRTCP(data);
            });
            receiveLoop(std::move(receiver), std::move(weak), std::move(queue));
        });
}

// "December 18, 2026 at 4:25:23 PM UTC": the date and time in long styles.
std::string longDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[96];
    if (std::strftime(text, sizeof text, "%B %-d, %Y at %-I:%M:%S %p %Z", &local) == 0) return {};
    return text;
}

// A UDP socket fixed to one destination: connecting spares the route lookup of every send.
// Errors that the kernel reports back on a connected socket (a closed port) are ignored like
// every other send error.
int openUdpSocket(const sockaddr_in& to) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return fd;
}

}  // namespace

std::shared_ptr<RTSPClientConnection> RTSPClientConnection::createWithSocket(
    int handle, const std::shared_ptr<RTSPServer>& server) {
    auto channel = std::make_shared<AsioControlChannel>(server->io()->io(), server->queue());
    if (!channel->assign(handle)) return nullptr;
    auto session = createWithChannel(channel, server);
    channel->start(session);
    return session;
}

std::shared_ptr<RTSPClientConnection> RTSPClientConnection::createWithChannel(
    std::shared_ptr<ControlChannel> channel, const std::shared_ptr<RTSPServer>& server,
    RtpEnvironment environment) {
    return std::shared_ptr<RTSPClientConnection>(
        new RTSPClientConnection(std::move(channel), server, std::move(environment)));
}

RTSPClientConnection::RTSPClientConnection(std::shared_ptr<ControlChannel> channel,
                                           const std::shared_ptr<RTSPServer>& server,
                                           RtpEnvironment environment)
    : _server(server),
      _io(server->io()),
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
    }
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
    std::string method = message.command();
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    if (method == "options") {
        return message.createResponse(200, "OK") +
               "Server: Ambrevox/1.0\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, OPTIONS\r\n\r\n";
    }
    if (method == "describe") {
        // Before the encoder has given its configuration record there is nothing to describe
        // (the camera bridge listens from start-up): the player is asked to come back.
        auto server = _server.lock();
        if (!server || server->getConfigData().empty()) {
            return message.createResponse(503, "Service Unavailable") + "Retry-After: 1\r\n\r\n";
        }
        const std::string sdp = makeSDP();
        std::string address, port;
        {
            std::lock_guard lock(_lock);
            if (_s) {
                address = _s->localAddress();
                port = _s->localPort() == RTSPServerOptions::kDefaultPort
                           ? std::string()
                           : ":" + std::to_string(_s->localPort());
            }
        }
        return message.createResponse(200, "OK") + "Content-base: rtsp://" + address + port +
               "/\r\nDate: " + longDate() +
               "\r\nContent-Type: application/sdp\r\nContent-Length: " +
               std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }
    if (method == "setup") {
        const auto transport = message.valueForOption("transport");
        if (transport) {
            std::string_view rest = *transport;
            for (;;) {
                const size_t semicolon = rest.find(';');
                const std::string_view piece = rest.substr(0, semicolon);
                if (piece.size() >= 15 && piece.substr(0, 12) == "client_port=") {
                    const std::string_view ports = piece.substr(12);
                    const size_t dash = ports.find('-');
                    if (dash != std::string_view::npos &&
                        ports.find('-', dash + 1) == std::string_view::npos) {
                        const int32_t rtp = leadingInt(ports.substr(0, dash));
                        const int32_t rtcp = leadingInt(ports.substr(dash + 1));
                        // Ports a datagram can be sent to; anything else is refused.
                        const auto valid = [](int32_t p) { return p > 0 && p <= 65535; };
                        if (!valid(rtp) || !valid(rtcp)) break;
                        const std::string session = createSession(rtp, rtcp);
                        return message.createResponse(200, "OK") + "Session: " + session +
                               "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(rtp) +
                               "-" + std::to_string(rtcp) + ";server_port=6970-6971\r\n\r\n";
                    }
                    break;  // the first client_port piece decides
                }
                if (semicolon == std::string_view::npos) break;
                rest.remove_prefix(semicolon + 1);
            }
        }
        return message.createResponse(451, "Need better error string here") + "\r\n";
    }
    if (method == "play") {
        std::optional<std::string> session;
        {
            std::lock_guard lock(_lock);
            if (_state != kSetUp) {
                return message.createResponse(451, "Wrong state") + "\r\n";
            }
            _state = kPlaying;
            _rtp.setFirst();
            session = _session;
        }
        played = true;
        std::string response = message.createResponse(200, "OK");
        // After a TEARDOWN that came before any PLAY there is no identifier left to name.
        if (session) response += "Session: " + *session + "\r\n";
        return response + "\r\n";
    }
    if (method == "teardown") {
        tearDown();
        return message.createResponse(200, "OK") + "\r\n";
    }
    platform::logLine("RTSP method %s not handled", message.command().c_str());
    return message.createResponse(451, "Method not recognised") + "\r\n";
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
    auto server = _server.lock();
    std::lock_guard lock(_lock);
    // A SETUP that replaces an earlier one closes the earlier sockets.
    closeMediaSocketsLocked();

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    if (_s) ::inet_pton(AF_INET, _s->peerAddress().c_str(), &peer.sin_addr);
    _addrRTP = peer;
    _addrRTP.sin_port = htons(static_cast<uint16_t>(rtpPort));
    _sRTP = openUdpSocket(_addrRTP);
    _addrRTCP = peer;
    _addrRTCP.sin_port = htons(static_cast<uint16_t>(rtcpPort));
    _sRTCP = openUdpSocket(_addrRTCP);

    if (_io) {
        auto receiver = std::make_shared<detail::RtcpReceiver>(_io->io());
        asio::error_code error;
        receiver->socket.open(asio::ip::udp::v4(), error);
        if (!error) receiver->socket.bind({asio::ip::address_v4::any(), kServerRtcpPort}, error);
        if (!error) {  // a failed bind is ignored: the session still sends
            receiver->port = kServerRtcpPort;
            std::weak_ptr<platform::SerialQueue> queue;
            if (server) queue = server->queue();
            asio::post(_io->io(), [receiver, weak = weak_from_this(), queue] {
                receiveLoop(receiver, weak, queue);
            });
        }
        _recvRTCP = std::move(receiver);
    }

    _session = std::to_string(static_cast<long>(_random()));
    _state = kSetUp;
    _rtp.reset();
    return *_session;
}

void RTSPClientConnection::closeMediaSocketsLocked() {
    if (_sRTP >= 0) ::close(_sRTP);
    if (_sRTCP >= 0) ::close(_sRTCP);
    _sRTP = _sRTCP = -1;
    if (_recvRTCP) {
        // Closed on the I/O thread, where its reads run.
        asio::post(_io->io(), [receiver = std::move(_recvRTCP)] {
            asio::error_code ignored;
            receiver->socket.close(ignored);
        });
        _recvRTCP.reset();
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
    if (_sRTP < 0) return;
    ::send(_sRTP, packet.data(), packet.size(), MSG_DONTWAIT);
}

void RTSPClientConnection::sendRTCP(std::span<const uint8_t> packet) {
    if (_sRTCP < 0) return;
    ::send(_sRTCP, packet.data(), packet.size(), MSG_DONTWAIT);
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
    return _recvRTCP ? _recvRTCP->port : 0;
}

}  // namespace vistrelo::rtsp
