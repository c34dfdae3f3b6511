#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "platform/Socket.h"
#include "rtsp/MediaTransport.h"
#include "rtsp/RtspResponses.h"
#include "rtsp/SessionDescription.h"

namespace vistrelo::rtsp {

class RTSPClientConnection;

struct RTSPServerOptions {
    static constexpr uint16_t kDefaultPort = kDefaultRtspPort;
    // TCP port of the listener; 0 lets the system choose (read it back with port()).
    uint16_t port = kDefaultPort;
    // Where every control-connection callback runs; null means the main queue. The server
    // holds it weakly: the owner keeps it alive for as long as callbacks are wanted (a queue
    // must never be released for the last time by one of its own tasks).
    std::shared_ptr<platform::SerialQueue> queue;
    // Where the listener, the control connections and the media sockets come from. Required.
    std::shared_ptr<platform::SocketFacility> sockets;
    // The time of the Date header, the RTCP NTP timestamp and the report interval. Give the
    // socket facility the same clock, so that its time-outs run on it too.
    std::shared_ptr<platform::Clock> clock = platform::systemClock();
    // Limits on control connections; 0, the default, is none. The cap and the header time-out
    // are kept by the facility's listener (ListenOptions).
    size_t maxConnections = 0;
    double headerTimeout = 0;  // seconds a request may stay incomplete
    // Seconds without a byte from a player that holds no session, after which its connection
    // is closed (kept by the session, on the server's clock).
    double idleTimeout = 0;
    // Seconds a session may go without a request on its connection or an RTCP report from the
    // player; announced in the Session header (";timeout=N", whole seconds). Past it the
    // session is torn down and its connection closed. 0: none, and nothing announced.
    double sessionTimeout = 0;
    // The UDP port RTP goes out from (even); RTCP goes out from, and is received on, the next
    // one. All sessions share the pair. A pair that cannot be bound (another program holds it)
    // is replaced by another even port the system chooses and the one after it (logged); 0
    // asks for that at once. SETUP answers name the ports in use.
    uint16_t mediaPort = kServerRtpPort;
    // Bytes that may wait unsent on the connection of a player that takes its media over TCP
    // (interleaved) before its video is dropped up to the next key frame.
    size_t interleavedBacklogCap = InterleavedBacklog::kDefaultCap;

    // The limits the camera program serves with. 128 players: each is a full copy of the
    // stream (a few Mbit/s), so a camera on a home network is out of bandwidth long before;
    // sessions share the UDP pair, so 128 descriptors leave most of a 1,024 limit to the link
    // and the encoder. A request
    // has 10 s to arrive whole; a connection with no session closes after 30 s of silence; a
    // session after 60 s (RFC 2326's default) without a request or an RTCP report.
    void applyStandardLimits() {
        maxConnections = 128;
        headerTimeout = 10;
        idleTimeout = 30;
        sessionTimeout = 60;
    }
};

// RTSP server (RFC 2326) for one H.264 stream: listens for control connections on TCP/IPv4
// (all addresses), keeps one RTSPClientConnection per player, holds the stream's AVC decoder
// configuration record and bit rate, and the AAC track's description, and passes every frame
// and every audio access unit to every session, which sends them over UDP from the shared pair
// or on its control connection.
//
// Threading: socket I/O runs on the socket facility's I/O thread; every control callback
// (accept, request data, RTCP data, closes) is handed to the options' queue (the main queue by
// default). onVideoData runs on whatever thread delivers frames, onAudioData on whatever thread
// delivers audio. `_lock` guards `_connections`, `_byConnection`, `_configData`,
// `_audioConfig`, `_listener` and `_playHandler`; `_lossKeyFrameLock` the loss-driven key
// frames' state (taken after `_lock` where both are held); the media
// sockets and ports are set in init, before any session exists, and only read after (the
// sockets are safe from any thread). Each session has its own lock. Locks are taken in the order
// server, then session; no path takes them the other way round.
class RTSPServer : public std::enable_shared_from_this<RTSPServer> {
  public:
    // The tag of response writes on control connections.
    static constexpr long kResponseTag = 1;

    // Makes the server and starts listening. A port that cannot be bound is logged
    // (bindFailureText) and the server is returned all the same, accepting nothing.
    static std::shared_ptr<RTSPServer> setupListener(std::vector<uint8_t> configData,
                                                     RTSPServerOptions options);
    ~RTSPServer();
    RTSPServer(const RTSPServer&) = delete;
    RTSPServer& operator=(const RTSPServer&) = delete;

    std::vector<uint8_t> getConfigData() const;
    // A new configuration record (the encoder was rebuilt, or it arrived after start-up):
    // DESCRIBE describes it from now on, and every session sends its parameter sets before
    // the next IDR slice. Any thread; frames of the new configuration follow this call.
    void setConfigData(std::vector<uint8_t> configData);
    int32_t bitrate() const { return _bitrate.load(std::memory_order_relaxed); }
    void setBitrate(int32_t bitsPerSecond) {
        _bitrate.store(bitsPerSecond, std::memory_order_relaxed);
    }

    // One frame (its NAL units, header byte first, no length fields) for every session.
    // Called on the frame thread.
    void onVideoData(std::span<const std::span<const uint8_t>> units, double pts);
    void onVideoData(const std::vector<std::vector<uint8_t>>& units, double pts);

    // The audio track's description; until it is valid, DESCRIBE offers video alone and an
    // audio SETUP is refused. Any thread.
    void setAudioConfig(AudioTrackConfig config);
    AudioTrackConfig audioConfig() const;
    // One AAC access unit for every session that plays the audio track; `pts` in seconds on
    // the clock's monotonic scale, as the video's. Called on the audio thread.
    void onAudioData(std::span<const uint8_t> accessUnit, double pts);
    // Whether any session plays the audio track (the audio source runs only while one does).
    // Any thread.
    bool audioWanted() const;

    // A connection the listener accepted: a session is made over it and reads begin.
    // Called on the control queue.
    void onAccept(const std::shared_ptr<platform::TcpConnection>& connection);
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

    // The log line for a listener that cannot be bound to `port`: what happened and what to do
    // (privileged port, port in use), ending "(bind error CODE)".
    static std::string bindFailureText(uint16_t port, const platform::SocketError& error);
    // The port the listener is bound to; 0 when it is not listening.
    uint16_t port() const { return _port.load(); }
    size_t connectionCount() const;
    std::vector<std::shared_ptr<RTSPClientConnection>> connections() const;

    // Runs on the control queue after a PLAY was answered with 200 (e.g. to ask the encoder
    // for a key frame). Set before players connect.
    void setPlayHandler(std::function<void()> handler);
    void onPlay();
    // A session wants a key frame soon (a TCP player's gap in the video can end at it): the
    // play handler runs on the control queue. Any thread; takes no lock.
    void requestKeyFrame();

    // Loss-driven key frames. A player of `session` reported lost video (`cause`, a literal: what
    // it sent, for the log). However many players report loss, the encoder (shared with the link,
    // where every IDR picture costs bit rate) is asked at most once each kLossKeyFrameInterval: the
    // first request is served at once; one inside the interval after it is remembered and
    // served when the interval ends, unless a key frame went out meanwhile (it repairs that
    // loss too). Requests while one waits join it. Each request served logs one line naming the
    // session that asked. On the control queue.
    static constexpr double kLossKeyFrameInterval = 2.0;
    void requestKeyFrameAfterLoss(const std::string& session, const char* cause);

    // The server's UDP pair, as SETUP answers name it; 0s when it could not be opened.
    ServerPorts mediaPorts() const { return _mediaPorts; }
    double sessionTimeout() const { return _sessionTimeout; }
    // RTCP reports from players that kept a session alive, since the start.
    int64_t rtcpReportsReceived() const { return _rtcpReports.load(); }
    // Datagrams that came to the RTCP port, whoever sent them, counted once each is handled.
    int64_t mediaDatagramsHandled() const { return _mediaDatagrams.load(); }
    // A session took a report that came interleaved on its control connection.
    void onRtcpReport() { ++_rtcpReports; }
    size_t interleavedBacklogCap() const { return _interleavedBacklogCap; }
    double idleTimeout() const { return _idleTimeout; }
    // The shared media sockets (null without a facility). Set before the listener starts and
    // never replaced; closed by shutdownServer.
    const std::shared_ptr<platform::UdpSocket>& rtpSocket() const { return _rtpSocket; }
    const std::shared_ptr<platform::UdpSocket>& rtcpSocket() const { return _rtcpSocket; }

    // For sessions: the control queue, the socket facility and the clock.
    const std::weak_ptr<platform::SerialQueue>& queue() const { return _queue; }
    const std::shared_ptr<platform::SocketFacility>& sockets() const { return _sockets; }
    const std::shared_ptr<platform::Clock>& clock() const { return _clock; }

  private:
    class Events;

    RTSPServer(std::vector<uint8_t> configData, RTSPServerOptions options);
    void init(const RTSPServerOptions& options);
    // Facility callbacks, on the control queue.
    void onControlData(const std::shared_ptr<platform::TcpConnection>& connection,
                       std::span<const uint8_t> data);
    void onControlClosed(const platform::Socket* socket);
    void onMediaDatagram(const std::string& host, uint16_t port, std::span<const uint8_t> data);
    void openMediaSockets(uint16_t rtpPort);
    // The interval after the last loss-driven key frame has ended (control queue).
    void onLossKeyFrameTimer();
    // A frame with an IDR slice goes to the sessions (frame thread, under _lock).
    void onKeyFrameSent();

    std::weak_ptr<platform::SerialQueue> _queue;
    std::shared_ptr<platform::SerialQueue> _mainQueue;  // non-owning, when no queue was given
    const std::shared_ptr<platform::SocketFacility> _sockets;
    const std::shared_ptr<platform::Clock> _clock;
    std::shared_ptr<Events> _events;  // the facility's delegate; holds the server weakly
    mutable std::mutex _lock;
    std::vector<std::shared_ptr<RTSPClientConnection>> _connections;  // guarded by _lock
    // The session of each control connection, for routing the facility's callbacks.
    std::unordered_map<const platform::Socket*, std::weak_ptr<RTSPClientConnection>>
        _byConnection;                 // guarded by _lock
    std::vector<uint8_t> _configData;  // guarded by _lock
    // The SPS and PPS of _configData, which every session sends before IDR slices.
    std::vector<std::vector<uint8_t>> _parameterSets;  // guarded by _lock
    AudioTrackConfig _audioConfig;                     // guarded by _lock
    std::shared_ptr<platform::TcpListener> _listener;  // guarded by _lock
    std::function<void()> _playHandler;                // guarded by _lock
    std::shared_ptr<platform::UdpSocket> _rtpSocket;   // set in init, then only read
    std::shared_ptr<platform::UdpSocket> _rtcpSocket;  // set in init, then only read
    ServerPorts _mediaPorts{0, 0};                     // set in init, then only read
    double _sessionTimeout = 0;
    double _idleTimeout = 0;
    size_t _interleavedBacklogCap = InterleavedBacklog::kDefaultCap;
    std::atomic<int64_t> _rtcpReports{0};
    std::atomic<int64_t> _mediaDatagrams{0};
    // Loss-driven key frames: requests and the timer come on the control queue, key frames
    // going out on the frame thread.
    struct PendingLossKeyFrame {
        std::string session;
        const char* cause = "";
    };
    std::mutex _lossKeyFrameLock;
    std::optional<double> _lossKeyFrameAskedAt;                 // guarded by _lossKeyFrameLock
    std::optional<PendingLossKeyFrame> _pendingLossKeyFrame;    // guarded by _lossKeyFrameLock
    std::shared_ptr<platform::DelayedTask> _lossKeyFrameTimer;  // guarded by _lossKeyFrameLock
    std::atomic<int32_t> _bitrate{0};
    std::atomic<uint16_t> _port{0};
};

}  // namespace vistrelo::rtsp
