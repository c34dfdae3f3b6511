#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"
#include "rtsp/AACPacketizer.h"
#include "rtsp/MediaTransport.h"
#include "rtsp/RTPPacketizer.h"
#include "rtsp/RTSPMessage.h"
#include "rtsp/RtcpFeedback.h"
#include "rtsp/RtspResponses.h"

namespace vistrelo::rtsp {

class RTSPServer;

// One player's RTSP session: answers OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN and
// GET_PARAMETER on the control connection, and while playing sends the server's frames as RTP
// with RTCP sender reports: over UDP from the server's shared UDP pair, or interleaved on the
// control connection ("$" frames, RFC 2326 10.12) when SETUP asked for RTP/AVP/TCP. On TCP a
// player that reads too slowly loses whole frames up to the next key frame
// (InterleavedBacklog); nothing waits for it.
//
// Requests are gathered up to the empty line that ends each one (a request may arrive over
// several reads, several may arrive in one) and answered in order; a request larger than
// 64 KiB closes the control connection. A malformed request is answered 400 (505 for another
// RTSP version) when its CSeq can be read, else the connection is closed.
//
// Streams: the video (stream 0, MediaTransport::kVideoStream) and the AAC track (stream 1,
// kAudioStream). A SETUP whose URL ends in the audio control (kAudioControl) sets up the audio,
// any other the video. A SETUP that names the current session in its Session header adds its
// stream to that session, over the session's lower transport (the second track of a player);
// one without makes a new session of that stream alone, as a SETUP always did. PLAY starts
// every stream set up; the audio goes out from the next access unit, the video from the next
// frame with an IDR slice. With both streams, their RTP-Info times name one instant
// (kPlayClockLead before PLAY), as players line the streams up by them until the first sender
// reports; a stream alone names its first packet. On TCP the audio is dropped while the video is
// (the connection's backlog is over its cap), and never starts or ends such a gap itself.
//
// Interleaved frames the player sends (its RTCP on a session's RTCP channel) are taken out of
// the request stream wherever they fall between requests.
//
// Key frames after loss: while the video plays, RTCP from the player's RTCP address (UDP) or
// on a session's RTCP channel (TCP) asks the server for a key frame (rate-limited there,
// RTSPServer::requestKeyFrameAfterLoss) when a receiver report about the video's SSRC counts
// more packets lost than the session's previous one (the first report asks when it shows any
// loss: ReportedLoss), and on a Picture Loss Indication or a new Full Intra Request naming the
// video's SSRC. Reports and feedback about the audio, or about another source, ask nothing.
//
// Liveness: a connection without a session is closed after the server's idle time-out without
// a byte; one with a session after the session time-out without a byte or an RTCP report from
// the player's RTCP address (UDP) or channel (TCP). Both are timed on the server's clock. A TCP
// session ends with its connection.
//
// Threading: onSocketData, onRTCP and everything of the control protocol run on the server's
// control queue, and so does the liveness timer. onVideoData runs on the frame thread and
// onAudioData on the audio thread, each inside the server's fan-out (which holds the server's
// lock); shutdown may come from any thread.
// `_lock` guards the state, session identifier, media transport, the liveness timer and the
// packetizers; the framer and `_closed` belong to the control queue, which alone
// writes `_lastHeard` (atomic, for tests to read).
class RTSPClientConnection : public std::enable_shared_from_this<RTSPClientConnection> {
  public:
    static constexpr size_t kAudioStream = 1;
    // How long before PLAY the media clocks of a session with both streams start: RTP-Info
    // names that instant for both, and samples captured before it would all share its time.
    static constexpr double kPlayClockLead = 0.5;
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
    ~RTSPClientConnection();

    // Bytes received on the control connection; empty when the player closed it.
    void onSocketData(std::span<const uint8_t> data);
    std::string makeSDP();
    // Opens the media sockets towards the player's ports; answers the session identifier.
    std::string createSession(int32_t rtpPort, int32_t rtcpPort);
    // A session whose media goes interleaved on the control connection, on `channels` (none:
    // the first free pair); answers the session identifier and the channels.
    std::pair<std::string, InterleavedChannels> createInterleavedSession(
        std::optional<InterleavedChannels> channels);
    void tearDown();
    void shutdown();

    void onVideoData(std::span<const std::span<const uint8_t>> units, double pts);
    // One AAC access unit presented at `pts` (seconds on the clock's monotonic timeline), sent
    // while the audio stream plays. Called on the audio thread inside the server's fan-out.
    void onAudioData(std::span<const uint8_t> accessUnit, double pts);
    // Whether the audio stream is set up and playing. Any thread.
    bool playsAudio() const;
    // Whether a datagram from `host`:`port` is the player's RTCP: its address and RTCP port
    // as given in SETUP, while a session is set up. Any thread.
    bool isRtcpPeer(const std::string& host, uint16_t port) const;
    // A datagram from the player's RTCP address: a well-formed receiver or sender report keeps
    // the session alive (true); anything else does not. The loss and jitter it reports about
    // this session's stream are logged, at most once each 10 s. New loss of the video, PLI or
    // FIR ask for a key frame (see above), also in a lone feedback packet.
    bool onRTCP(const std::string& host, uint16_t port, std::span<const uint8_t> data);
    // The parameter sets (SPS, PPS) that go in-band before IDR slices: those of the server's
    // current configuration record. Any thread (the server calls it under its lock).
    void setParameterSets(std::vector<std::vector<uint8_t>> units);

    int32_t state() const;
    std::optional<std::string> session() const;
    int64_t packetsSent() const;
    // Clock time of the player's last sign of life (a byte on the control connection or an RTCP
    // report); 0 before the first.
    double lastHeard() const { return _lastHeard.load(); }
    uint16_t sequenceBase() const;
    uint32_t ssrc() const;
    uint32_t audioSsrc() const;
    int64_t audioPacketsSent() const;
    // Whether the session's media goes on the control connection.
    bool interleaved() const;
    // Video frames left out because the player read too slowly (TCP), since SETUP, and whether
    // they are being left out now (up to the next key frame).
    uint64_t framesDropped() const;
    bool droppingVideo() const;

  private:
    RTSPClientConnection(std::shared_ptr<ControlChannel> channel,
                         const std::shared_ptr<RTSPServer>& server, RtpEnvironment environment);
    void handleRequest(std::span<const uint8_t> request);
    // A "$" frame from the player: RTCP on a session's RTCP channel keeps it alive.
    void onInterleaved(const InterleavedFrame& frame);
    std::string respond(const RTSPMessage& message, bool& played);
    std::string respondToSetup(const RTSPMessage& message);
    // What SETUP made: the session's identifier and, on TCP, the stream's channels.
    struct StreamSetup {
        std::string session;
        std::optional<InterleavedChannels> channels;
    };
    // Sets `stream` up over `request`'s transport: added to the current session when `join`,
    // else in a new session of its own (the audio at `sampleRate`).
    StreamSetup setupStream(size_t stream, const TransportRequest& request, bool join,
                            int32_t sampleRate);
    // Playing begins and the PLAY answer is queued, in one step.
    void startPlaying(const std::shared_ptr<ControlChannel>& channel, std::string response);
    void closeControl();
    void logReceptionReports(std::span<const uint8_t> report);
    // RTCP from the player (a compound report, or lone feedback): asks the server for a key
    // frame when it shows new loss of the video or asks for one. On the control queue.
    void checkKeyFrameCues(std::span<const uint8_t> rtcp);
    // Liveness, on the control queue: something came from the player; the timer's check.
    void heard();
    void armLivenessTimer();
    void onLivenessTimer();
    double livenessLimit() const;

    MediaTransport* media() REQUIRES(_lock);
    // The video starts as a new source (SETUP): SSRC, timestamps and what the player said.
    void newVideoSource() REQUIRES(_lock);
    // The backlog rule for one video frame (TCP); logs where a gap begins and ends.
    bool admitFrame(MediaTransport& transport, bool keyFrame, bool& askForKeyFrame) REQUIRES(_lock);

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
    // Where the media goes: the server's shared UDP pair towards the player's ports, or the
    // control connection; null while no session is set up (and after TEARDOWN). Exactly one
    // of the two is set with a session.
    std::unique_ptr<UdpMediaTransport> _udp GUARDED_BY(_lock);
    std::unique_ptr<InterleavedMediaTransport> _tcp GUARDED_BY(_lock);
    uint64_t _framesDropped GUARDED_BY(_lock) = 0;
    // Which streams the session carries.
    bool _videoSetUp GUARDED_BY(_lock) = false;
    bool _audioSetUp GUARDED_BY(_lock) = false;
    std::shared_ptr<platform::DelayedTask> _liveness GUARDED_BY(_lock);
    RTPPacketizer _rtp GUARDED_BY(_lock);
    // What the player's RTCP said of the video so far; reset with its SSRC at SETUP.
    ReportedLoss _videoLoss GUARDED_BY(_lock);
    FirSequence _videoFir GUARDED_BY(_lock);
    AACPacketizer _audio GUARDED_BY(_lock);
};

}  // namespace vistrelo::rtsp
