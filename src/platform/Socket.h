#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/SerialQueue.h"

namespace vistrelo::platform {

class Socket;
class TcpConnection;
class UdpSocket;

// The outcome of opening, binding or connecting a socket: `code` is the system's error number
// (errno), 0 on success; `message` says the same in words.
struct SocketError {
    int code = 0;
    std::string message;
    bool failed() const { return code != 0; }
};

// Receiver of socket events. Every callback runs on the delegate queue given when the socket
// was made. Sockets hold their delegate weakly: a callback for a delegate that is gone is
// dropped.
class SocketDelegate {
  public:
    virtual ~SocketDelegate() = default;
    // A listener accepted a connection. The new connection reports to the same delegate and
    // queue; no read is issued until the delegate asks for one.
    virtual void onNewConnection(const std::shared_ptr<TcpConnection>& /*connection*/) {}
    // An exact-length read finished; `tag` is the caller's label of that read.
    virtual void onReadData(const std::shared_ptr<TcpConnection>& /*connection*/,
                            std::vector<uint8_t> /*data*/, long /*tag*/) {}
    // Reported only for writes with a non-zero tag (tag 0: nobody waits for completion).
    virtual void onWriteComplete(const std::shared_ptr<TcpConnection>& /*connection*/,
                                 long /*tag*/) {}
    // The socket closed (peer gone, error, or disconnect()). Reported once per socket.
    // `error` is empty for a plain close.
    virtual void onDisconnect(const std::shared_ptr<Socket>& /*socket*/,
                              const std::string& /*error*/) {}
    // A write with a non-zero tag failed: `error` is the system's error number (ETIMEDOUT when
    // the connection's write time-out ran out). onDisconnect follows: the connection is closed.
    virtual void onWriteFailed(const std::shared_ptr<TcpConnection>& /*connection*/, long /*tag*/,
                               int /*error*/) {}
    // A datagram arrived on a UDP socket that receives (UdpSocket::startReceiving), from the
    // numeric address `fromHost` and port `fromPort`.
    virtual void onDatagram(const std::shared_ptr<UdpSocket>& /*socket*/,
                            std::vector<uint8_t> /*data*/, const std::string& /*fromHost*/,
                            uint16_t /*fromPort*/) {}
};

class Socket : public std::enable_shared_from_this<Socket> {
  public:
    virtual ~Socket() = default;
    // Closes the socket; pending reads are dropped, queued writes are discarded.
    // onDisconnect follows on the delegate queue. Safe from any thread, more than once.
    virtual void disconnect() = 0;
    virtual bool isConnected() const = 0;
};

// What a connection knows about its path and its send queue, at one moment.
struct TcpPathInfo {
    // The kernel's latest estimate of the rate the path delivers, in bytes per second (0 while
    // it has none), and whether that estimate was taken while the sender had less to send than
    // the path could carry (then it is a lower bound only).
    double deliveryRate = 0;
    bool appLimited = true;
    double rtt = 0;            // smoothed round-trip time, seconds
    double minRtt = 0;         // the lowest round-trip time seen lately, seconds
    size_t notSentBytes = 0;   // taken by the kernel and not yet sent
    size_t inFlightBytes = 0;  // sent and not yet acknowledged
    // What waits in the connection's own queue (queuedBytes()), and for how long the oldest of
    // those writes has waited, in seconds on the facility's clock (0 when nothing waits).
    size_t queuedBytes = 0;
    double oldestQueuedAge = 0;
};

// A connected TCP stream.
// Thread safety: every method may be called from any thread.
class TcpConnection : public Socket {
  public:
    // Reads exactly `length` bytes, with no time-out, then calls onReadData with `tag`.
    // Reads run one after another in the order asked.
    virtual void readData(size_t length, long tag) = 0;
    // Reads what arrives next, at least one byte and at most `maxLength`, then calls onReadData
    // with `tag`; queued with readData's reads, in the order asked. For protocols whose
    // messages end at a delimiter (RTSP). The default reads one byte at a time.
    virtual void readSome(size_t /*maxLength*/, long tag) { readData(1, tag); }
    // Queues bytes for transmission; writes go out whole and in the order issued, with no
    // time-out. The caller gives up the buffer (no copy is made). Never waits: an
    // implementation may hand the bytes to the kernel at once on the calling thread, as far as
    // the kernel takes them without blocking, and send the rest later.
    virtual void write(std::vector<uint8_t> bytes, long tag) = 0;
    // The same as write() of the pieces put together, but the pieces are only borrowed for the
    // call: what the kernel takes at once is sent from them and only the rest is copied into
    // the queue, so no byte is copied more than once. The default copies them all for write().
    virtual void writePieces(std::span<const std::span<const uint8_t>> pieces, long tag) {
        write(joinPieces(pieces), tag);
    }
    // The bytes of the pieces after the first `skip`, in one buffer.
    static std::vector<uint8_t> joinPieces(std::span<const std::span<const uint8_t>> pieces,
                                           size_t skip = 0) {
        size_t size = 0;
        for (const auto& piece : pieces) size += piece.size();
        std::vector<uint8_t> bytes;
        bytes.reserve(size - std::min(skip, size));
        for (const auto& piece : pieces) {
            const size_t from = std::min(skip, piece.size());
            skip -= from;
            bytes.insert(bytes.end(), piece.begin() + static_cast<std::ptrdiff_t>(from),
                         piece.end());
        }
        return bytes;
    }
    // Bytes handed to write() and not yet taken by the kernel.
    virtual size_t queuedBytes() const = 0;
    // The peer as "address:port".
    virtual std::string peerAddress() const = 0;
    virtual uint16_t localPort() const = 0;
    // The numeric addresses of the peer and of this end, without the port; an IPv4 peer on a
    // dual-stack listener shows as dotted IPv4. Empty when unknown.
    virtual std::string peerHost() const { return {}; }
    virtual std::string localHost() const { return {}; }
    // Caps the kernel's send buffer for this connection (SO_SNDBUF), so that a peer that
    // stops reading shows up in queuedBytes() sooner. Optional for implementations.
    virtual void setSendBufferSize(int /*bytes*/) {}
    // Keeps at most about `bytes` taken by the kernel and not yet sent (TCP_NOTSENT_LOWAT), so
    // that a backlog stays in the connection's own queue, where its age is known and the owner
    // can decide what to leave out. Optional for implementations.
    virtual void setNotSentLowWatermark(int /*bytes*/) {}
    // The path and the queue as they are now; none when the implementation cannot tell.
    virtual std::optional<TcpPathInfo> pathInfo() const { return std::nullopt; }
    // A write whose bytes the kernel has not all taken within `seconds` of the call closes the
    // connection: onWriteFailed (for a tagged write) with ETIMEDOUT, then onDisconnect with
    // "write time-out". 0, the default, waits for ever. Timed on the facility's clock.
    // Optional for implementations.
    virtual void setWriteTimeout(double /*seconds*/) {}
    // The owner has part of a message and waits for the rest (true), or has no partial message
    // (false). While a message stays partial longer than the listener's header time-out, the
    // connection is closed (onDisconnect with "header time-out"). Optional for implementations.
    virtual void setPartialMessage(bool /*partial*/) {}
};

// How a listener listens, and the limits it keeps on what it accepts. The defaults are those of
// acceptOnPort: no cap, no time-outs.
struct ListenOptions {
    // 0: the system chooses (read it back with localPort()).
    uint16_t port = 0;
    // Only IPv4 (0.0.0.0); else IPv6 that also takes IPv4 where the machine has IPv6.
    bool ipv4Only = false;
    // SO_REUSEADDR: bind a port that connections of an earlier listener still hold (it never
    // shares a port that another socket listens on).
    bool reuseAddress = false;
    // Connections accepted and not yet closed, at most; one accepted beyond the cap is closed at
    // once and never reported. 0: no cap.
    size_t maxConnections = 0;
    // Seconds without any byte received after which a connection is closed (onDisconnect with
    // "idle time-out"). 0: none.
    double idleTimeout = 0;
    // Seconds a message may stay partial (TcpConnection::setPartialMessage) before the
    // connection is closed. 0: none.
    double headerTimeout = 0;
};

// A listening TCP socket; accepted connections reach the delegate's onNewConnection.
class TcpListener : public Socket {
  public:
    // Listens on all interfaces (IPv4 and IPv6 where the machine has them) at `port`
    // (0: the system chooses). Empty string on success, else the error.
    virtual std::string acceptOnPort(uint16_t port) = 0;
    // Listens as `options` say. The default takes the port only and refuses every other option.
    virtual SocketError listen(const ListenOptions& options) {
        const ListenOptions plain{.port = options.port};
        if (options.ipv4Only != plain.ipv4Only || options.reuseAddress != plain.reuseAddress ||
            options.maxConnections != 0 || options.idleTimeout != 0 || options.headerTimeout != 0)
            return {EOPNOTSUPP, "listener options not supported"};
        std::string error = acceptOnPort(options.port);
        return error.empty() ? SocketError{} : SocketError{-1, std::move(error)};
    }
    virtual uint16_t localPort() const = 0;
    // Connections this listener accepted that are not closed yet.
    virtual size_t connectionCount() const { return 0; }
};

// A UDP/IPv4 socket. Datagrams go out at once from the calling thread, never queued: a send
// the kernel cannot take without waiting is dropped, as UDP drops. Received datagrams reach
// the delegate's onDatagram on the delegate queue.
// Thread safety: every method may be called from any thread; bind and connect come before
// startReceiving.
class UdpSocket : public Socket {
  public:
    // Opens the socket bound to `port` on all IPv4 addresses (0: the system chooses).
    virtual SocketError bind(uint16_t port) = 0;
    // Fixes the destination of send() (a numeric IPv4 address). A socket not bound yet is
    // opened on a port the system chooses.
    virtual SocketError connect(const std::string& host, uint16_t port) = 0;
    // From now on every datagram that arrives goes to onDatagram, until the socket closes.
    // Errors the kernel reports back for earlier sends (a closed port) are passed over.
    virtual void startReceiving() = 0;
    // One datagram to the connected destination; true when the kernel took it.
    virtual bool send(std::span<const uint8_t> datagram) = 0;
    // One datagram to `host`:`port`; true when the kernel took it.
    virtual bool sendTo(std::span<const uint8_t> datagram, const std::string& host,
                        uint16_t port) = 0;
    // The datagrams, in order, each as sendTo would send it, to `host`:`port`; how many the
    // kernel took. What the kernel cannot take without waiting is dropped and the rest still
    // go. An implementation may hand them to the kernel in fewer calls than datagrams (and a
    // run of equal-sized ones as one segmented send); the default sends them one by one.
    virtual size_t sendAllTo(std::span<const std::span<const uint8_t>> datagrams,
                             const std::string& host, uint16_t port) {
        size_t sent = 0;
        for (const auto& datagram : datagrams) sent += sendTo(datagram, host, port) ? 1 : 0;
        return sent;
    }
    // The bound port; 0 while the socket is not open.
    virtual uint16_t localPort() const = 0;
};

// The socket facility: makes sockets whose callbacks run on a given queue.
class SocketFacility {
  public:
    virtual ~SocketFacility() = default;
    virtual std::shared_ptr<TcpListener> makeListener(std::weak_ptr<SocketDelegate> delegate,
                                                      std::shared_ptr<SerialQueue> queue) = 0;
    // Connects to host:port (blocking up to the system's connect time-out); null and `error`
    // set on failure.
    virtual std::shared_ptr<TcpConnection> connectTo(const std::string& host, uint16_t port,
                                                     std::weak_ptr<SocketDelegate> delegate,
                                                     std::shared_ptr<SerialQueue> queue,
                                                     std::string& error) = 0;
    // A UDP socket, not yet open, whose datagrams go to `delegate` on `queue`. Null when the
    // facility has no UDP.
    virtual std::shared_ptr<UdpSocket> makeUdpSocket(std::weak_ptr<SocketDelegate> /*delegate*/,
                                                     std::shared_ptr<SerialQueue> /*queue*/) {
        return nullptr;
    }
};

}  // namespace vistrelo::platform
