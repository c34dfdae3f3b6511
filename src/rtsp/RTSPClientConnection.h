#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"
#include "rtsp/RTPPacketizer.h"
#include "rtsp/RTSPMessage.h"
#include "rtsp/RtspResponses.h"

namespace vistrelo::rtsp {

class RTSPServer;

// The control connection as a session sees it.
class ControlChannel {
  public:
    virtual ~ControlChannel() = default;
    // Sends after everything sent before; a send not finished within 2 s is given up and
    // logged ("send %ld"). Called on the control queue.
    virtual void send(std::string bytes) = 0;
    // Closes the connection; nothing more is sent or delivered. Any thread, more than once.
    virtual void close() = 0;
    // Dotted IPv4 addresses of this end and of the player, and this end's port.
    virtual std::string localAddress() const = 0;
    virtual std::string peerAddress() const = 0;
    virtual uint16_t localPort() const = 0;
    // The session holds part of a request and waits for the rest (for the header time-out).
    virtual void setPartialRequest(bool /*partial*/) {}
};

// The control channel over a connection of the socket facility: responses are tagged writes
// with a 2-second time-out, whose failures the server logs.
std::shared_ptr<ControlChannel> makeControlChannel(
    std::shared_ptr<platform::TcpConnection> connection);

// One player's RTSP session: answers OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN and
// GET_PARAMETER on the control connection, and while playing sends the server's frames as RTP
// over UDP with RTCP sender reports, from the server's shared UDP pair.
//
// Requests are gathered up to the empty line that ends each one (a request may arrive over
// several reads, several may arrive in one) and answered in order; a request larger than
// 64 KiB closes the control connection. A malformed request is answered 400 (505 for another
// RTSP version) when its CSeq can be read, else the connection is closed.
//
// Liveness: a connection without a session is closed after the server's idle time-out without
// a byte; one with a session after the session time-out without a byte or an RTCP report from
// the player's RTCP address. Both are timed on the server's clock.
//
// Threading: onSocketData, onRTCP and everything of the control protocol run on the server's
// control queue, and so does the liveness timer. onVideoData runs on the frame thread inside
// the server's fan-out (which holds the server's lock); shutdown may come from any thread.
// `_lock` guards the state, session identifier, media sockets, addresses, the liveness timer
// and the packetizer; the framer and `_closed` belong to the control queue, which alone
// writes `_lastHeard` (atomic, for tests to read).
class RTSPClientConnection : public std::enable_shared_from_this<RTSPClientConnection>,
                             private RtpPacketSink {
  public:
    static constexpr uint16_t kServerRtpPort = rtsp::kServerRtpPort;
    static constexpr uint16_t kServerRtcpPort = rtsp::kServerRtcpPort;

    enum State : int32_t { kConnected = 0, kSetUp = 1, kPlaying = 2 };

    // A session over any control channel. Without an environment, the packetizer draws on the
    // server's clock and the kernel's random source.
    static std::shared_ptr<RTSPClientConnection> createWithChannel(
        std::shared_ptr<ControlChannel> channel, const std::shared_ptr<RTSPServer>& server,
        std::optional<RtpEnvironment> environment = std::nullopt);
    // Starts the idle time-out when the server accepts the connection, so that a player that
    // never sends a byte is let go after it too. On the control queue.
    void onAccepted() { heard(); }
    ~RTSPClientConnection() override;

    // Bytes received on the control connection; empty when the player closed it.
    void onSocketData(std::span<const uint8_t> data);
    std::string makeSDP();
    // Opens the media sockets towards the player's ports; answers the session identifier.
    std::string createSession(int32_t rtpPort, int32_t rtcpPort);
    void tearDown();
    void shutdown();

    void onVideoData(std::span<const std::span<const uint8_t>> units, double pts);
    // Whether a datagram from `host`:`port` is the player's RTCP: its address and RTCP port
    // as given in SETUP, while a session is set up. Any thread.
    bool isRtcpPeer(const std::string& host, uint16_t port) const;
    // A datagram from the player's RTCP address: a well-formed receiver or sender report keeps
    // the session alive (true); anything else is dropped. The report's contents are not used.
    bool onRTCP(const std::string& host, uint16_t port, std::span<const uint8_t> data);

    int32_t state() const;
    std::optional<std::string> session() const;
    int64_t packetsSent() const;
    // Clock time of the player's last sign of life (a byte on the control connection or an RTCP
    // report); 0 before the first.
    double lastHeard() const { return _lastHeard.load(); }
    uint16_t sequenceBase() const;
    uint32_t ssrc() const;

  private:
    // A player's IPv4 address with one of its ports.
    struct UdpAddress {
        std::string host;
        uint16_t port = 0;
    };

    RTSPClientConnection(std::shared_ptr<ControlChannel> channel,
                         const std::shared_ptr<RTSPServer>& server, RtpEnvironment environment);
    void handleRequest(std::span<const uint8_t> request);
    std::string respond(const RTSPMessage& message, bool& played);
    void closeControl();
    // Liveness, on the control queue: something came from the player; the timer's check.
    void heard();
    void armLivenessTimer();
    void onLivenessTimer();
    double livenessLimit() const;

    // The packetizer's sink: called inside _rtp.onVideoData, so with _lock held.
    void sendRTP(std::span<const uint8_t> packet) override REQUIRES(_lock);
    void sendRTCP(std::span<const uint8_t> packet) override REQUIRES(_lock);

    std::weak_ptr<RTSPServer> _server;
    const std::shared_ptr<platform::SocketFacility> _sockets;
    const std::shared_ptr<platform::Clock> _clock;
    const std::weak_ptr<platform::SerialQueue> _queue;
    RequestFramer _framer;              // control queue only
    bool _closed = false;               // control queue only
    std::atomic<double> _lastHeard{0};  // written on the control queue only
    std::function<uint32_t()> _random;

    mutable platform::Mutex _lock;
    std::shared_ptr<ControlChannel> _s GUARDED_BY(_lock);
    std::optional<std::string> _session GUARDED_BY(_lock);
    int32_t _state GUARDED_BY(_lock) = kConnected;
    UdpAddress _addrRTP GUARDED_BY(_lock);
    UdpAddress _addrRTCP GUARDED_BY(_lock);
    // The server's shared UDP pair; null while no session is set up.
    std::shared_ptr<platform::UdpSocket> _sRTP GUARDED_BY(_lock);
    std::shared_ptr<platform::UdpSocket> _sRTCP GUARDED_BY(_lock);
    std::shared_ptr<platform::DelayedTask> _liveness GUARDED_BY(_lock);
    RTPPacketizer _rtp GUARDED_BY(_lock);
};

}  // namespace vistrelo::rtsp
