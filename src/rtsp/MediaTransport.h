#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "rtsp/RtspResponses.h"

namespace vistrelo::rtsp {

// The control connection as a session sees it.
class ControlChannel {
  public:
    // What waits to be sent on the connection: bytes not yet taken by the kernel, and how long
    // the oldest of them has waited (seconds; 0 when unknown or nothing waits).
    struct Backlog {
        size_t bytes = 0;
        double age = 0;
    };

    virtual ~ControlChannel() = default;
    // Sends after everything sent before, without waiting (so the session may call it under
    // its lock); a send not finished within the write time-out (2 s unless carryMedia changed
    // it) is given up and logged ("send %ld"). Called on the control queue.
    virtual void send(std::string bytes) = 0;
    // Closes the connection; nothing more is sent or delivered. Any thread, more than once.
    virtual void close() = 0;
    // Dotted IPv4 addresses of this end and of the player, and this end's port.
    virtual std::string localAddress() const = 0;
    virtual std::string peerAddress() const = 0;
    virtual uint16_t localPort() const = 0;
    // The session holds part of a request and waits for the rest (for the header time-out).
    virtual void setPartialRequest(bool /*partial*/) {}

    // Interleaved media (RTP over the control connection). The connection is to carry a
    // stream: what waits unsent is kept in the connection's own queue (where backlog() sees
    // it) and a write may wait up to `writeTimeout` seconds before the connection is closed.
    // Called on the control queue.
    virtual void carryMedia(double /*writeTimeout*/) {}
    // Queues bytes of media after everything sent before, without waiting. Any thread.
    virtual void sendMedia(std::vector<uint8_t> /*bytes*/) {}
    virtual Backlog backlog() const { return {}; }
};

// The control channel over a connection of the socket facility: responses are tagged writes
// with a 2-second time-out, whose failures the server logs.
std::shared_ptr<ControlChannel> makeControlChannel(
    std::shared_ptr<platform::TcpConnection> connection);

// Decides, frame by frame, what a player on TCP gets when it reads more slowly than the stream
// comes: frames are dropped whole, never in part. Once the bytes waiting on its connection pass
// the cap, or the oldest of them has waited kMaxWait, every frame is dropped until a key frame
// finds the backlog below half the cap and its wait below half of kMaxWait; that key frame and
// the frames after it go out again. So a frame joins the queue only when at most `cap` bytes
// wait before it, and what waits stays under the cap plus one frame.
// Not thread-safe: the session calls it under its lock.
class InterleavedBacklog {
  public:
    static constexpr size_t kDefaultCap = 1u << 20;
    static constexpr double kMaxWait = 2.0;

    explicit InterleavedBacklog(size_t cap = kDefaultCap) : _cap(cap) {}

    struct Decision {
        bool send = true;
        // The backlog drained while frames were being dropped: a key frame now ends the gap.
        bool requestKeyFrame = false;
    };
    Decision onFrame(bool keyFrame, ControlChannel::Backlog backlog);

    bool dropping() const { return _dropping; }
    size_t cap() const { return _cap; }
    // Since the start: frames dropped, and the times dropping began.
    uint64_t droppedFrames() const { return _droppedFrames; }
    uint64_t drops() const { return _drops; }
    // Frames dropped in the current (or last) gap.
    uint64_t droppedInGap() const { return _droppedInGap; }

  private:
    size_t _cap;
    bool _dropping = false;
    bool _keyFrameAsked = false;
    uint64_t _droppedFrames = 0;
    uint64_t _drops = 0;
    uint64_t _droppedInGap = 0;
};

// Where a session's RTP and RTCP go: UDP datagrams to the player's ports, or interleaved frames
// on the control connection. A session may carry several streams (index 0 is the video), each
// with its own ports or channels.
// Not thread-safe: the session calls it under its lock; the sockets and the channel it writes
// to are safe from any thread.
class MediaTransport {
  public:
    static constexpr size_t kMaxStreams = 4;
    static constexpr size_t kVideoStream = 0;

    virtual ~MediaTransport() = default;
    virtual bool interleaved() const = 0;
    // A frame of `stream` is about to be packetized: whether its packets may go out. A frame
    // refused is not packetized at all, so the stream has no hole in its sequence numbers.
    virtual InterleavedBacklog::Decision admitFrame(size_t /*stream*/, bool /*keyFrame*/) {
        return {};
    }
    virtual void sendRtp(size_t stream, std::span<const uint8_t> packet) = 0;
    virtual void sendRtcp(size_t stream, std::span<const uint8_t> packet) = 0;
    // Everything sent since admitFrame goes out (on TCP as one write, so a frame is never
    // split by another write).
    virtual void endFrame(size_t /*stream*/) {}
};

// RTP and RTCP as UDP datagrams from the server's shared pair to the player's ports. The RTP
// packets of a frame are gathered and handed to the socket together at endFrame (in fewer
// system calls than packets); an RTCP packet first sends what is gathered, so that a sender
// report never goes ahead of packets it counts.
class UdpMediaTransport final : public MediaTransport {
  public:
    // A player's IPv4 address with one of its ports.
    struct Address {
        std::string host;
        uint16_t port = 0;
    };

    UdpMediaTransport(std::shared_ptr<platform::UdpSocket> rtpSocket,
                      std::shared_ptr<platform::UdpSocket> rtcpSocket)
        : _rtpSocket(std::move(rtpSocket)), _rtcpSocket(std::move(rtcpSocket)) {}
    ~UdpMediaTransport() override { flush(); }

    void setStream(size_t stream, const std::string& host, ClientPorts ports);
    // Whether `host`:`port` is the RTCP address of one of the streams.
    bool isRtcpPeer(const std::string& host, uint16_t port) const;

    bool interleaved() const override { return false; }
    void sendRtp(size_t stream, std::span<const uint8_t> packet) override;
    void sendRtcp(size_t stream, std::span<const uint8_t> packet) override;
    void endFrame(size_t stream) override;

  private:
    struct Route {
        Address rtp;
        Address rtcp;
    };
    // Sends the gathered packets.
    void flush();

    const std::shared_ptr<platform::UdpSocket> _rtpSocket;
    const std::shared_ptr<platform::UdpSocket> _rtcpSocket;
    std::array<std::optional<Route>, kMaxStreams> _routes;
    // The gathered RTP packets, all of `_pendingStream`, one after the other in `_pending`,
    // each ending at its entry of `_pendingEnds`; the buffers keep their room between frames.
    size_t _pendingStream = 0;
    std::vector<uint8_t> _pending;
    std::vector<size_t> _pendingEnds;
    std::vector<std::span<const uint8_t>> _datagrams;
};

// RTP and RTCP as "$" frames on the control connection (RFC 2326 10.12). The packets of one
// frame are gathered and written at once, with the backlog rule of InterleavedBacklog applied
// before each video frame.
class InterleavedMediaTransport final : public MediaTransport {
  public:
    InterleavedMediaTransport(std::shared_ptr<ControlChannel> channel, size_t backlogCap)
        : _channel(std::move(channel)), _backlog(backlogCap) {}

    void setStream(size_t stream, InterleavedChannels channels);
    // The channels `stream` is to use: those the player asked for when no other stream uses
    // either of them, else the lowest even pair that no other stream uses (RFC 2326 12.39 lets
    // the server choose; the SETUP answer names the pair).
    InterleavedChannels channelsFor(size_t stream, std::optional<InterleavedChannels> asked) const;
    // The stream whose RTCP channel is `channel`.
    std::optional<size_t> streamOfRtcpChannel(uint8_t channel) const;
    const InterleavedBacklog& backlog() const { return _backlog; }

    bool interleaved() const override { return true; }
    InterleavedBacklog::Decision admitFrame(size_t stream, bool keyFrame) override;
    void sendRtp(size_t stream, std::span<const uint8_t> packet) override;
    void sendRtcp(size_t stream, std::span<const uint8_t> packet) override;
    void endFrame(size_t stream) override;

  private:
    // Whether a stream other than `except` uses `channel`.
    bool uses(uint8_t channel, size_t except = kMaxStreams) const;
    void append(uint8_t channel, std::span<const uint8_t> packet);

    const std::shared_ptr<ControlChannel> _channel;
    std::array<std::optional<InterleavedChannels>, kMaxStreams> _channels;
    InterleavedBacklog _backlog;
    std::vector<uint8_t> _pending;  // the frame being gathered
    std::array<size_t, kMaxStreams> _lastFrameBytes{};
};

}  // namespace vistrelo::rtsp
