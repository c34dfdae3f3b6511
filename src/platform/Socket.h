#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/SerialQueue.h"

namespace vistrelo::platform {

class Socket;
class TcpConnection;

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
};

class Socket : public std::enable_shared_from_this<Socket> {
  public:
    virtual ~Socket() = default;
    // Closes the socket; pending reads are dropped, queued writes are discarded.
    // onDisconnect follows on the delegate queue. Safe from any thread, more than once.
    virtual void disconnect() = 0;
    virtual bool isConnected() const = 0;
};

// A connected TCP stream.
// Thread safety: every method may be called from any thread.
class TcpConnection : public Socket {
  public:
    // Reads exactly `length` bytes, with no time-out, then calls onReadData with `tag`.
    // Reads run one after another in the order asked.
    virtual void readData(size_t length, long tag) = 0;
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
    virtual std::string peerAddress() const = 0;
    virtual uint16_t localPort() const = 0;
    // Caps the kernel's send buffer for this connection (SO_SNDBUF), so that a peer that
    // stops reading shows up in queuedBytes() sooner. Optional for implementations.
    virtual void setSendBufferSize(int /*bytes*/) {}
};

// A listening TCP socket; accepted connections reach the delegate's onNewConnection.
class TcpListener : public Socket {
  public:
    // Listens on all interfaces (IPv4 and IPv6 where the machine has them) at `port`
    // (0: the system chooses). Empty string on success, else the error.
    virtual std::string acceptOnPort(uint16_t port) = 0;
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
};

}  // namespace vistrelo::platform
