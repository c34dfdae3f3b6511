#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/SerialQueue.h"

namespace vistrelo::rtsp {

class RTSPClientConnection;
namespace detail {
class IoThread;
struct Listener;
}  // namespace detail

struct RTSPServerOptions {
    static constexpr uint16_t kDefaultPort = 554;
    // TCP port of the listener; 0 lets the system choose (read it back with port()).
    uint16_t port = kDefaultPort;
    // Where every control-connection callback runs; null means the main queue. The server
    // holds it weakly: the owner keeps it alive for as long as callbacks are wanted (a queue
    // must never be released for the last time by one of its own tasks).
    std::shared_ptr<platform::SerialQueue> queue;
};

// RTSP server (RFC 2326) for one H.264 stream: listens for control connections on TCP/IPv4
// (all addresses), keeps one RTSPClientConnection per player, holds the stream's AVC decoder
// configuration record and bit rate, and passes every frame to every session.
//
// Threading: socket I/O runs on an I/O thread of the server's own; every control callback
// (accept, request data, RTCP data) is handed to the options' queue (the main queue by
// default). onVideoData runs on whatever thread delivers frames. `_lock` guards
// `_connections` and `_configData`; each session has its own lock. Locks are taken in the
// order server, then session; no path takes them the other way round.
class RTSPServer : public std::enable_shared_from_this<RTSPServer> {
  public:
    // Makes the server and starts listening. A port that cannot be bound is logged
    // ("bind error %d") and the server is returned all the same, accepting nothing.
    static std::shared_ptr<RTSPServer> setupListener(std::vector<uint8_t> configData,
                                                     RTSPServerOptions options = {});
    ~RTSPServer();
    RTSPServer(const RTSPServer&) = delete;
    RTSPServer& operator=(const RTSPServer&) = delete;

    std::vector<uint8_t> getConfigData() const;
    // A new configuration record (the encoder was rebuilt, or it arrived after start-up).
    void setConfigData(std::vector<uint8_t> configData);
    int32_t bitrate() const { return _bitrate.load(std::memory_order_relaxed); }
    void setBitrate(int32_t bitsPerSecond) {
        _bitrate.store(bitsPerSecond, std::memory_order_relaxed);
    }

    // One frame (its NAL units, header byte first, no length fields) for every session.
    // Called on the frame thread.
    void onVideoData(std::span<const std::span<const uint8_t>> units, double pts);
    void onVideoData(const std::vector<std::vector<uint8_t>>& units, double pts);

    // A connection the listener accepted (native handle; the server takes it over).
    // Called on the control queue.
    void onAccept(int handle);
    // Adds a session made elsewhere (tests and fuzzing feed sessions without sockets).
    void addConnection(std::shared_ptr<RTSPClientConnection> session);
    void shutdownConnection(const RTSPClientConnection* session);
    // Closes every session and the listener. Safe from any thread, more than once.
    void shutdownServer();

    // The dotted IPv4 address a player on the network is to open: that of "en0" where it
    // exists, else of the first interface that is up and not loopback, else of loopback;
    // none when the interface list cannot be read.
    static std::optional<std::string> getIPAddress();
    // "rtsp://ADDRESS[:PORT]/" (the port is left out when it is 554).
    static std::string urlFor(const std::string& address, uint16_t port);

    // The port the listener is bound to; 0 when it is not listening.
    uint16_t port() const { return _port.load(); }
    size_t connectionCount() const;
    std::vector<std::shared_ptr<RTSPClientConnection>> connections() const;

    // Runs on the control queue after a PLAY was answered with 200 (e.g. to ask the encoder
    // for a key frame). Set before players connect.
    void setPlayHandler(std::function<void()> handler);
    void onPlay();

    // For sessions: the control queue and the I/O thread.
    const std::weak_ptr<platform::SerialQueue>& queue() const { return _queue; }
    const std::shared_ptr<detail::IoThread>& io() const { return _io; }

  private:
    RTSPServer(std::vector<uint8_t> configData, RTSPServerOptions options);
    void init(uint16_t port);
    void acceptNext();

    std::weak_ptr<platform::SerialQueue> _queue;
    std::shared_ptr<platform::SerialQueue> _mainQueue;  // non-owning, when no queue was given
    std::shared_ptr<detail::IoThread> _io;
    mutable std::mutex _lock;
    std::vector<std::shared_ptr<RTSPClientConnection>> _connections;  // guarded by _lock
    std::vector<uint8_t> _configData;                                 // guarded by _lock
    std::shared_ptr<detail::Listener> _listener;                      // guarded by _lock
    std::function<void()> _playHandler;                               // guarded by _lock
    std::atomic<int32_t> _bitrate{0};
    std::atomic<uint16_t> _port{0};
};

}  // namespace vistrelo::rtsp
