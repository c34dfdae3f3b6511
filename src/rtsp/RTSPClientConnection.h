#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "rtsp/RTPPacketizer.h"
#include "rtsp/RTSPMessage.h"

namespace vistrelo::rtsp {

class RTSPServer;
namespace detail {
class IoThread;
struct RtcpReceiver;
}  // namespace detail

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
};

// One player's RTSP session: answers OPTIONS, DESCRIBE, SETUP, PLAY and TEARDOWN on the
// control connection, and while playing sends the server's frames as RTP over UDP with RTCP
// sender reports.
//
// Requests are gathered up to the empty line that ends each one (a request may arrive over
// several reads, several may arrive in one) and answered in order; a request larger than
// 64 KiB closes the control connection.
//
// Threading: onSocketData, onRTCP and everything of the control protocol run on the server's
// control queue. onVideoData runs on the frame thread inside the server's fan-out (which holds
// the server's lock). `_lock` guards the state, session identifier, media sockets, addresses
// and the packetizer; the framer and `_closed` belong to the control queue.
class RTSPClientConnection : public std::enable_shared_from_this<RTSPClientConnection>,
                             private RtpPacketSink {
  public:
    static constexpr uint16_t kServerRtpPort = 6970;
    static constexpr uint16_t kServerRtcpPort = 6971;

    enum State : int32_t { kConnected = 0, kSetUp = 1, kPlaying = 2 };

    // A session over an accepted connection (native handle, taken over); null on failure.
    static std::shared_ptr<RTSPClientConnection> createWithSocket(
        int handle, const std::shared_ptr<RTSPServer>& server);
    // A session over any control channel.
    static std::shared_ptr<RTSPClientConnection> createWithChannel(
        std::shared_ptr<ControlChannel> channel, const std::shared_ptr<RTSPServer>& server,
        RtpEnvironment environment = defaultRtpEnvironment());
    ~RTSPClientConnection() override;

    // Bytes received on the control connection; empty when the player closed it.
    void onSocketData(std::span<const uint8_t> data);
    std::string makeSDP();
    // Opens the media sockets towards the player's ports; answers the session identifier.
    std::string createSession(int32_t rtpPort, int32_t rtcpPort);
    void tearDown();
    void shutdown();

    void onVideoData(std::span<const std::span<const uint8_t>> units, double pts);
    // RTCP from the player: received and ignored.
    void onRTCP(std::span<const uint8_t> data);

    int32_t state() const;
    std::optional<std::string> session() const;
    int64_t packetsSent() const;
    uint16_t rtcpReceivePort() const;  // 0 when the receiving socket could not be bound

  private:
    RTSPClientConnection(std::shared_ptr<ControlChannel> channel,
                         const std::shared_ptr<RTSPServer>& server, RtpEnvironment environment);
    void handleRequest(std::span<const uint8_t> request);
    std::string respond(const RTSPMessage& message, bool& played);
    void closeMediaSocketsLocked();
    void closeControl();

    void sendRTP(std::span<const uint8_t> packet) override;
    void sendRTCP(std::span<const uint8_t> packet) override;

    std::weak_ptr<RTSPServer> _server;
    std::shared_ptr<detail::IoThread> _io;
    RequestFramer _framer;  // control queue only
    bool _closed = false;   // control queue only
    std::function<uint32_t()> _random;

    mutable std::mutex _lock;
    std::shared_ptr<ControlChannel> _s;               // guarded by _lock
    std::optional<std::string> _session;              // guarded by _lock
    int32_t _state = kConnected;                      // guarded by _lock
    sockaddr_in _addrRTP{};                           // guarded by _lock
    sockaddr_in _addrRTCP{};                          // guarded by _lock
    int _sRTP = -1;                                   // guarded by _lock
    int _sRTCP = -1;                                  // guarded by _lock
    std::shared_ptr<detail::RtcpReceiver> _recvRTCP;  // guarded by _lock
    RTPPacketizer _rtp;                               // guarded by _lock
};

}  // namespace vistrelo::rtsp
