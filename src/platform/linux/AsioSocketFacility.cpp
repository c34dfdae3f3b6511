#include "platform/linux/AsioSocketFacility.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/linux/TcpInfo.h"

namespace vistrelo::platform::linux_backend {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// The numeric address, an IPv4 peer of a dual-stack socket as dotted IPv4.
std::string numericHost(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

SocketError errorOf(const asio::error_code& error) {
    if (!error) return {};
    return {error.value() != 0 ? error.value() : -1, error.message()};
}

// Owns the io_context and the thread that runs it. Sockets keep it alive through a shared_ptr,
// so the thread outlives every socket that still has work on it. The thread shares the
// io_context: when the last socket goes from a handler on that very thread (which is then
// detached), the context stays alive until run() has returned.
class IoService {
  public:
    IoService() : io_(std::make_shared<asio::io_context>()), guard_(asio::make_work_guard(*io_)) {
        thread_ = std::thread([io = io_] { io->run(); });
    }
    ~IoService() {
        guard_.reset();
        io_->stop();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    asio::io_context& io() { return *io_; }
    bool onIoThread() const { return thread_.get_id() == std::this_thread::get_id(); }

    // Runs `work` on the I/O thread and waits for its result (at once when already there).
    template <typename Work>
    auto runOnIo(Work work) -> decltype(work()) {
        if (onIoThread()) return work();
        std::promise<decltype(work())> done;
        asio::post(*io_, [&] { done.set_value(work()); });
        return done.get_future().get();
    }

  private:
    std::shared_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Delivers callbacks on the delegate queue, once the delegate is still there.
struct DelegateLink {
    std::weak_ptr<SocketDelegate> delegate;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<Clock> clock;  // times the time-outs; timer tasks run on `queue`

    template <typename Call>
    void post(Call call) const {
        queue->async([delegate = delegate, call = std::move(call)]() mutable {
            if (auto strong = delegate.lock()) call(*strong);
        });
    }
};

// What a listener imposes on the connections it accepts (ListenOptions).
struct ConnectionLimits {
    double idleTimeout = 0;
    double headerTimeout = 0;
    std::function<void()> onClosed;  // frees the connection's place under the listener's cap
};

// A connected stream. The Asio socket is touched only on the I/O thread; public methods post
// there, except the sending side: every send, from a caller's thread (write(), writePieces()) or
// from the I/O thread once the kernel has room again, is a non-blocking gathered sendmsg on the
// descriptor under writeMutex_ (which the I/O thread also holds while it closes the descriptor),
// so the queue goes out in the order of the calls whoever sends it. `queued_` is atomic so other
// threads can read the backlog. Each write that has to wait is stamped with the
// clock's time under writeMutex_, and pathInfo() (any thread) reads the oldest stamp and the
// kernel's TCP_INFO under it too. Time-outs are clock timers whose tasks hop from the delegate
// queue to the I/O thread, where every check runs.
class AsioConnection final : public TcpConnection {
  public:
    AsioConnection(std::shared_ptr<IoService> service, tcp::socket socket, DelegateLink link,
                   ConnectionLimits limits = {})
        : service_(std::move(service)),
          socket_(std::move(socket)),
          link_(std::move(link)),
          limits_(std::move(limits)) {
        asio::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        const auto peer = socket_.remote_endpoint(ignored);
        if (ignored) {
            peer_ = "?";
        } else {
            peerHost_ = numericHost(peer.address());
            peer_ = peer.address().to_string() + ":" + std::to_string(peer.port());
        }
        const auto local = socket_.local_endpoint(ignored);
        if (!ignored) {
            localHost_ = numericHost(local.address());
            localPort_ = local.port();
        }
        fd_ = socket_.native_handle();
    }
    ~AsioConnection() override {
        if (!closed_ && limits_.onClosed) limits_.onClosed();
    }

    // Arms the idle time-out; called once the connection is owned by a shared_ptr.
    void start() {
        if (limits_.idleTimeout <= 0) return;
        asio::post(service_->io(), [self = self()] {
            self->lastReceived_ = self->link_.clock->now();
            self->armIdleCheck(self->limits_.idleTimeout);
        });
    }

    void readData(size_t length, long tag) override {
        asio::post(service_->io(), [self = self(), length, tag] {
            self->reads_.push_back({length, tag, false});
            if (self->reads_.size() == 1) self->startRead();
        });
    }

    void readSome(size_t maxLength, long tag) override {
        asio::post(service_->io(), [self = self(), maxLength, tag] {
            self->reads_.push_back({std::max<size_t>(maxLength, 1), tag, true});
            if (self->reads_.size() == 1) self->startRead();
        });
    }

    // The caller's thread sends what is queued and then these bytes, in gathered non-blocking
    // sends, as far as the kernel takes them (the frame just built is still in this core's
    // cache, and a backlog goes out in large batches); what the kernel does not take is queued,
    // and the I/O thread sends it once the socket has room. A write never goes out before the
    // ones queued ahead of it, so the order on the wire is the order of the calls.
    void write(std::vector<uint8_t> bytes, long tag) override {
        const std::span<const uint8_t> whole = bytes;
        sendOrQueue({&whole, 1}, tag, &bytes);
    }

    // As write(), sending straight from the pieces; only what the kernel does not take at once
    // is copied, into one buffer for the queue.
    void writePieces(std::span<const std::span<const uint8_t>> pieces, long tag) override {
        sendOrQueue(pieces, tag, nullptr);
    }

    void disconnect() override {
        asio::post(service_->io(), [self = self()] { self->close(""); });
    }

    // Set at once on the calling thread (under writeMutex_, like a direct send), so that the
    // writes that follow already meet the smaller buffer.
    void setSendBufferSize(int bytes) override {
        std::lock_guard lock(writeMutex_);
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }

    void setNotSentLowWatermark(int bytes) override {
        std::lock_guard lock(writeMutex_);
        if (fd_ < 0 || bytes <= 0) return;
        if (::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0)
            _notSentLowWatermark = bytes;
    }

    std::optional<TcpPathInfo> pathInfo() const override {
        TcpPathInfo path;
        std::optional<TcpInfo> kernel;
        {
            std::lock_guard lock(writeMutex_);
            if (fd_ < 0 || !(kernel = readTcpInfo(fd_))) return std::nullopt;
            dropSentStamps();
            if (!_queuedAt.empty())
                path.oldestQueuedAge = std::max(0.0, link_.clock->now() - _queuedAt.front().time);
        }
        path.deliveryRate = static_cast<double>(kernel->deliveryRate);
        path.appLimited = kernel->deliveryRateAppLimited;
        path.rtt = kernel->rttMicroseconds / 1e6;
        path.minRtt = kernel->minRttMicroseconds / 1e6;
        path.inFlightBytes = size_t{kernel->unackedSegments} * kernel->mss;
        path.notSentBytes = kernel->notSentBytes;
        path.queuedBytes = queued_;
        return path;
    }

    void setWriteTimeout(double seconds) override { writeTimeout_ = seconds; }

    void setPartialMessage(bool partial) override {
        if (limits_.headerTimeout <= 0) return;
        asio::post(service_->io(), [self = self(), partial] {
            if (self->closed_ || partial == self->partial_) return;
            self->partial_ = partial;
            if (!partial) return;
            // Only the check armed for this partial message may close the connection.
            const uint64_t serial = ++self->partialSerial_;
            self->armCheck(self->limits_.headerTimeout, [serial](AsioConnection& connection) {
                if (connection.closed_ || !connection.partial_) return;
                if (connection.partialSerial_ == serial) connection.close("header time-out");
            });
        });
    }

    bool isConnected() const override { return !closedFlag_; }
    size_t queuedBytes() const override { return queued_; }
    std::string peerAddress() const override { return peer_; }
    uint16_t localPort() const override { return localPort_; }
    std::string peerHost() const override { return peerHost_; }
    std::string localHost() const override { return localHost_; }

  private:
    struct PendingRead {
        size_t length;
        long tag;
        bool some;  // whatever arrives, up to `length`
    };
    // How long a stalled queue waits for the socket's writable edge before it looks again
    // (a fallback: the edge normally comes first).
    static constexpr std::chrono::milliseconds kRoomRecheck{50};
    // Buffers handed to one sendmsg: queued writes and the pieces of the new one.
    static constexpr size_t kMaxBuffersPerSend = 64;

    struct PendingWrite {
        std::vector<uint8_t> bytes;
        long tag;
        size_t offset;    // bytes already taken by the kernel
        uint64_t serial;  // the write's place in the order of calls
    };
    // When a write that had to wait was queued, on the facility's clock.
    struct QueuedAt {
        uint64_t serial;
        double time;
    };

    std::shared_ptr<AsioConnection> self() {
        return std::static_pointer_cast<AsioConnection>(shared_from_this());
    }

    // Lets go of the stamps of writes wholly sent by now. Called under writeMutex_.
    void dropSentStamps() const {
        while (!_queuedAt.empty() && _queuedAt.front().serial <= writesDone_) _queuedAt.pop_front();
    }

    // Runs `check` on the I/O thread once `seconds` have passed on the clock, unless the
    // connection is gone by then.
    void armCheck(double seconds, std::function<void(AsioConnection&)> check) {
        std::weak_ptr<AsioConnection> weak = self();
        auto timer = link_.clock->runAfter(seconds, link_.queue, [weak, check = std::move(check)] {
            auto strong = weak.lock();
            if (!strong) return;
            auto& io = strong->service_->io();
            asio::post(io, [strong = std::move(strong), check] {
                if (!strong->closed_) check(*strong);
            });
        });
        std::lock_guard lock(timersMutex_);
        std::erase_if(timers_, [](const auto& t) { return t.expired(); });
        timers_.push_back(timer);
    }

    // Closes the connection once nothing has been received for the idle time-out; re-arms for
    // what is left when bytes came meanwhile. I/O thread.
    void armIdleCheck(double seconds) {
        armCheck(seconds, [](AsioConnection& connection) {
            const double idle = connection.link_.clock->now() - connection.lastReceived_;
            const double left = connection.limits_.idleTimeout - idle;
            if (left <= 1e-9) {
                connection.close("idle time-out");
            } else {
                connection.armIdleCheck(left);
            }
        });
    }

    // Fails a write that is still unsent when its time-out runs out. I/O thread.
    void armWriteCheck(double seconds, uint64_t serial, long tag) {
        armCheck(seconds, [serial, tag](AsioConnection& connection) {
            if (connection.writesDone_ >= serial) return;
            if (tag != 0) connection.postWriteFailed(tag, ETIMEDOUT);
            connection.close("write time-out");
        });
    }

    // What the kernel may take now without holding more unsent bytes than the low watermark
    // allows (no limit without one). The kernel checks its watermark only as it starts a new
    // packet buffer, and fills the last one (up to 64 KiB with segmentation offload) whatever it
    // holds: left to itself it holds several times the watermark. The kernel is asked only
    // when what it may still hold by the last count (unsentBound_, the bytes unsent then plus
    // all sent since, which can only be more than it holds now) is less than `wanted`. Called
    // under writeMutex_.
    size_t kernelRoom(size_t wanted) {
        const int watermark = _notSentLowWatermark;
        if (watermark <= 0) return SIZE_MAX;
        const auto limit = static_cast<size_t>(watermark);
        if (unsentBound_ + wanted > limit) {
            int unsent = 0;
            if (::ioctl(fd_, SIOCOUTQNSD, &unsent) != 0) return SIZE_MAX;
            unsentBound_ = static_cast<size_t>(std::max(unsent, 0));
        }
        return unsentBound_ < limit ? limit - unsentBound_ : 0;
    }

    // How a round of sends ended.
    enum class SendEnd { Done, NoRoom, Failed };

    // Sends the queue and then `pieces`, oldest first, in gathered non-blocking sendmsg calls
    // until everything is sent, the kernel takes no more (EAGAIN, or it holds its share under
    // the low watermark), or the send fails (the error is kept in sendError_ for the I/O
    // thread). Writes wholly sent leave the queue and count as done. Returns how much of
    // `pieces` went out; they go only once the queue is empty. Called under writeMutex_, on the
    // caller's thread or the I/O thread.
    size_t sendLocked(std::span<const std::span<const uint8_t>> pieces, SendEnd& end) {
        size_t piecesSize = 0;
        for (const auto& piece : pieces) piecesSize += piece.size();
        size_t piecesSent = 0;  // bytes of `pieces` taken so far
        for (;;) {
            if (pendingWrites_.empty() && piecesSent == piecesSize) {
                end = SendEnd::Done;
                return piecesSent;
            }
            std::array<iovec, kMaxBuffersPerSend> vectors{};
            size_t count = 0;
            size_t room = kernelRoom(queued_ + piecesSize - piecesSent);
            size_t offered = 0;
            for (const auto& w : pendingWrites_) {
                if (count == vectors.size() || room == 0) break;
                const size_t take = std::min(w.bytes.size() - w.offset, room);
                vectors[count++] = {const_cast<uint8_t*>(w.bytes.data() + w.offset), take};
                room -= take;
                offered += take;
            }
            // The new pieces only behind the whole queue.
            const bool queueOffered =
                count == pendingWrites_.size() && (pendingWrites_.empty() || room > 0);
            size_t skip = piecesSent;
            for (const auto& piece : pieces) {
                if (!queueOffered || count == vectors.size() || room == 0) break;
                const size_t from = std::min(skip, piece.size());
                skip -= from;
                if (from == piece.size()) continue;
                const size_t take = std::min(piece.size() - from, room);
                vectors[count++] = {const_cast<uint8_t*>(piece.data() + from), take};
                room -= take;
                offered += take;
            }
            if (count == 0) {
                end = SendEnd::NoRoom;
                return piecesSent;
            }
            msghdr message{};
            message.msg_iov = vectors.data();
            message.msg_iovlen = count;
            ssize_t n;
            do {
                n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    end = SendEnd::NoRoom;
                } else {
                    sendError_ = errno;
                    end = SendEnd::Failed;
                }
                return piecesSent;
            }
            auto taken = static_cast<size_t>(n);
            unsentBound_ += taken;
            while (taken > 0 && !pendingWrites_.empty()) {
                auto& front = pendingWrites_.front();
                const size_t step = std::min(taken, front.bytes.size() - front.offset);
                front.offset += step;
                taken -= step;
                queued_ -= step;
                if (front.offset < front.bytes.size()) break;
                writesDone_ = front.serial;
                if (front.tag != 0) postWriteComplete(front.tag);
                pendingWrites_.pop_front();
            }
            piecesSent += taken;
            if (static_cast<size_t>(n) < offered) {
                end = SendEnd::NoRoom;  // the kernel's buffer is full
                return piecesSent;
            }
        }
    }

    // One write of the pieces: sent at once behind the queue as far as the kernel takes them,
    // the rest queued. `owned`, when given, is the pieces' one buffer, which the queue then
    // keeps as it is; else what is left of the pieces is copied for the queue.
    void sendOrQueue(std::span<const std::span<const uint8_t>> pieces, long tag,
                     std::vector<uint8_t>* owned) {
        std::lock_guard lock(writeMutex_);
        if (fd_ < 0) return;  // closed: dropped like every queued write
        size_t size = 0;
        for (const auto& piece : pieces) size += piece.size();
        const uint64_t serial = ++writeSerial_;
        SendEnd end = SendEnd::Failed;  // after an earlier failure, nothing more is sent
        const size_t sent = sendError_ != 0 ? 0 : sendLocked(pieces, end);
        if (end == SendEnd::Done) {
            writesDone_ = serial;  // the queue went before it
            if (tag != 0) postWriteComplete(tag);
            return;
        }
        if (owned) {
            pendingWrites_.push_back({std::move(*owned), tag, sent, serial});
        } else {
            pendingWrites_.push_back({joinPieces(pieces, sent), tag, 0, serial});
        }
        queued_ += size - sent;
        dropSentStamps();
        _queuedAt.push_back({serial, link_.clock->now()});
        const double timeout = writeTimeout_;
        if (timeout > 0) armWriteCheck(timeout, serial, tag);
        // One hand-over to the I/O thread per stall, not per message.
        if (!waitingForRoom_) {
            waitingForRoom_ = true;
            asio::post(service_->io(), [self = self()] { self->awaitRoom(); });
        }
    }

    void postWriteComplete(long tag) {
        link_.post([conn = self(), tag](SocketDelegate& delegate) {
            delegate.onWriteComplete(conn, tag);
        });
    }

    void postWriteFailed(long tag, int error) {
        link_.post([conn = self(), tag, error](SocketDelegate& delegate) {
            delegate.onWriteFailed(conn, tag, error);
        });
    }

    void startRead() {
        if (closed_ || reads_.empty()) return;
        readBuffer_.assign(reads_.front().length, 0);
        auto done = [self = self()](const asio::error_code& error, size_t n) {
            self->onRead(error, n);
        };
        if (reads_.front().some) {
            socket_.async_read_some(asio::buffer(readBuffer_), std::move(done));
        } else {
            asio::async_read(socket_, asio::buffer(readBuffer_), std::move(done));
        }
    }

    void onRead(const asio::error_code& error, size_t n) {
        if (closed_) return;
        if (error) {
            close(error == asio::error::eof ? "" : error.message());
            return;
        }
        lastReceived_ = link_.clock->now();
        readBuffer_.resize(n);
        const long tag = reads_.front().tag;
        reads_.pop_front();
        link_.post(
            [conn = self(), data = std::move(readBuffer_), tag](SocketDelegate& delegate) mutable {
                delegate.onReadData(conn, std::move(data), tag);
            });
        readBuffer_ = {};
        startRead();
    }

    // Waits until the socket has room, then sends the queue; again while the kernel keeps
    // refusing part of it. A send that failed (here or on a caller's thread) closes the
    // connection. I/O thread.
    void awaitRoom() {
        if (closed_) return;
        int error = 0;
        {
            std::lock_guard lock(writeMutex_);
            if (sendError_ == 0) {
                SendEnd end = SendEnd::Done;
                sendLocked({}, end);
                if (end == SendEnd::Done) {
                    waitingForRoom_ = false;
                    return;
                }
            }
            error = sendError_;
        }
        if (error != 0) {
            failWrites(error);
            return;
        }
        // Writable again once the kernel's buffer has room (or its unsent bytes are below the
        // low watermark). The socket reports that as an edge, and only when the kernel marked
        // it short of room: an edge that came before this wait was registered is lost, and a
        // stop for the watermark alone (no send refused) may never see one. So the queue is
        // looked at again after kRoomRecheck in any case, and one wait at a time is armed.
        if (!waitArmed_) {
            waitArmed_ = true;
            socket_.async_wait(tcp::socket::wait_write, [self = self()](const asio::error_code& e) {
                self->waitArmed_ = false;
                if (self->closed_) return;
                if (e && e != asio::error::operation_aborted) {
                    std::lock_guard lock(self->writeMutex_);
                    self->sendError_ = e.value();
                }
                self->awaitRoom();
            });
        }
        roomTimer_.expires_after(kRoomRecheck);
        roomTimer_.async_wait([self = self()](const asio::error_code& e) {
            if (e == asio::error::operation_aborted || self->closed_) return;
            self->awaitRoom();
        });
    }

    // Reports every queued tagged write as failed and closes. I/O thread.
    void failWrites(int error) {
        {
            std::lock_guard lock(writeMutex_);
            for (const auto& w : pendingWrites_) {
                if (w.tag != 0) postWriteFailed(w.tag, error);
            }
        }
        close(std::error_code(error, std::system_category()).message());
    }

    void close(const std::string& error) {
        if (closed_) return;
        closed_ = true;
        closedFlag_ = true;
        size_t dropped = 0;
        {
            // Under the write lock, so no caller is sending on the descriptor as it closes.
            std::lock_guard lock(writeMutex_);
            fd_ = -1;
            asio::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
            socket_.close(ignored);
            roomTimer_.cancel();
            for (const auto& w : pendingWrites_) dropped += w.bytes.size() - w.offset;
            pendingWrites_.clear();
            _queuedAt.clear();
        }
        reads_.clear();
        queued_ -= dropped;
        {
            std::lock_guard lock(timersMutex_);
            for (const auto& timer : timers_) {
                if (auto strong = timer.lock()) strong->cancel();
            }
            timers_.clear();
        }
        if (limits_.onClosed) limits_.onClosed();
        link_.post([conn = self(), error](SocketDelegate& delegate) {
            delegate.onDisconnect(conn, error);
        });
    }

    std::shared_ptr<IoService> service_;
    tcp::socket socket_;                                    // I/O thread only
    asio::steady_timer roomTimer_{socket_.get_executor()};  // I/O thread only
    bool waitArmed_ = false;  // I/O thread only: a wait for the writable edge is pending
    DelegateLink link_;
    const ConnectionLimits limits_;
    std::string peer_;
    std::string peerHost_;
    std::string localHost_;
    uint16_t localPort_ = 0;
    double lastReceived_ = 0;     // I/O thread only: clock time of the last bytes read
    bool partial_ = false;        // I/O thread only: the owner waits for the rest of a message
    uint64_t partialSerial_ = 0;  // I/O thread only
    std::atomic<double> writeTimeout_{0};
    std::atomic<int> _notSentLowWatermark{0};  // 0: none set
    uint64_t writeSerial_ = 0;                 // guarded by writeMutex_
    std::atomic<uint64_t> writesDone_{0};      // serial of the last write wholly sent
    std::mutex timersMutex_;
    std::vector<std::weak_ptr<DelayedTask>> timers_;  // guarded by timersMutex_
    std::deque<PendingRead> reads_;                   // I/O thread only
    mutable std::mutex writeMutex_;
    int fd_ = -1;  // guarded by writeMutex_: the descriptor for direct sends, -1 once closed
    // Writes the kernel has not wholly taken yet, oldest first; the front one may be partly
    // sent. Guarded by writeMutex_.
    std::deque<PendingWrite> pendingWrites_;
    // The writes queued and not known to be wholly sent, oldest first; those up to writesDone_
    // are let go at the next pathInfo(). Guarded by writeMutex_.
    mutable std::deque<QueuedAt> _queuedAt;
    // The I/O thread has been asked to send the queue once the socket has room (set with the
    // first write that had to wait, cleared when it finds the queue empty). Guarded by
    // writeMutex_.
    bool waitingForRoom_ = false;
    int sendError_ = 0;       // guarded by writeMutex_: the error a send met; the I/O thread closes
    size_t unsentBound_ = 0;  // guarded by writeMutex_: see kernelRoom()
    std::vector<uint8_t> readBuffer_;  // I/O thread only
    bool closed_ = false;              // I/O thread only
    std::atomic<bool> closedFlag_{false};
    std::atomic<size_t> queued_{0};
};

// Listens on every interface: an IPv6 socket that also takes IPv4 when the machine has IPv6,
// else a plain IPv4 one.
class AsioListener final : public TcpListener {
  public:
    AsioListener(std::shared_ptr<IoService> service, DelegateLink link)
        : service_(std::move(service)), acceptor_(service_->io()), link_(std::move(link)) {}

    std::string acceptOnPort(uint16_t port) override {
        return listen(ListenOptions{.port = port}).message;
    }

    SocketError listen(const ListenOptions& options) override {
        // On the I/O thread, so the acceptor is never touched by two threads.
        return service_->runOnIo([&] { return open(options); });
    }

    uint16_t localPort() const override { return port_; }
    size_t connectionCount() const override { return *live_; }
    bool isConnected() const override { return listening_; }

    void disconnect() override {
        asio::post(service_->io(), [self = self()] {
            if (self->closed_) return;
            self->closed_ = true;
            self->listening_ = false;
            asio::error_code ignored;
            self->acceptor_.close(ignored);
            self->link_.post([socket = std::static_pointer_cast<Socket>(self)](
                                 SocketDelegate& delegate) { delegate.onDisconnect(socket, ""); });
        });
    }

  private:
    std::shared_ptr<AsioListener> self() {
        return std::static_pointer_cast<AsioListener>(shared_from_this());
    }

    SocketError open(const ListenOptions& options) {
        if (acceptor_.is_open() || closed_) return {EISCONN, "already listening or closed"};
        asio::error_code error;
        const auto bindOn = [&](const tcp& protocol) {
            acceptor_.open(protocol, error);
            if (!error && protocol == tcp::v6())
                acceptor_.set_option(asio::ip::v6_only(false), error);
            if (!error && options.reuseAddress)
                acceptor_.set_option(asio::socket_base::reuse_address(true), error);
            if (!error) acceptor_.bind(tcp::endpoint(protocol, options.port), error);
        };
        if (!options.ipv4Only) {
            bindOn(tcp::v6());
            if (error) {
                asio::error_code ignored;
                acceptor_.close(ignored);
            }
        }
        if (!acceptor_.is_open()) {
            error.clear();
            bindOn(tcp::v4());
        }
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            asio::error_code ignored;
            acceptor_.close(ignored);
            return errorOf(error);
        }
        options_ = options;
        port_ = acceptor_.local_endpoint(error).port();
        listening_ = true;
        startAccept();
        return {};
    }

    void startAccept() {
        acceptor_.async_accept([self = self()](const asio::error_code& error, tcp::socket socket) {
            if (self->closed_) return;
            if (!error) {
                self->backOff_ = 0;
                self->admit(std::move(socket));
            } else if (error == asio::error::operation_aborted) {
                return;
            } else if (outOfDescriptors(error)) {
                self->pauseAccepting();
                return;
            }
            self->startAccept();
        });
    }

    static bool outOfDescriptors(const asio::error_code& error) {
        const int code = error.value();
        return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
    }

    // The process (or the system) is out of descriptors: the pending connection stays in the
    // backlog, and accepting again at once would fail again at once, for ever. Waits instead,
    // 100 ms doubling to 1.6 s while it lasts, with one log line per episode. An episode ends
    // only after kEpisodeQuiet seconds without running out: under a flood a few accepts succeed
    // between the pauses, and each of them must not start a new line. I/O thread.
    void pauseAccepting() {
        const double now = link_.clock->now();
        const bool firstOfEpisode = lastExhausted_ < 0 || now - lastExhausted_ > kEpisodeQuiet;
        lastExhausted_ = now;
        backOff_ = backOff_ == 0 ? kFirstBackOff : std::min(backOff_ * 2, kLastBackOff);
        if (firstOfEpisode)
            logLine("Listener on port %u: out of file descriptors; accepting again in %d ms",
                    static_cast<unsigned>(port_.load()), static_cast<int>(backOff_ * 1000));
        link_.clock->runAfter(backOff_, link_.queue, [weak = std::weak_ptr<AsioListener>(self())] {
            auto self = weak.lock();
            if (!self) return;
            asio::post(self->service_->io(), [self] {
                if (!self->closed_) self->startAccept();
            });
        });
    }

    static constexpr double kFirstBackOff = 0.1;
    static constexpr double kLastBackOff = 1.6;
    static constexpr double kEpisodeQuiet = 10.0;

    // Hands an accepted socket to the delegate, or closes it at once when the cap is reached.
    void admit(tcp::socket socket) {
        if (options_.maxConnections > 0 && *live_ >= options_.maxConnections) {
            asio::error_code ignored;
            socket.close(ignored);
            return;
        }
        ++*live_;
        ConnectionLimits limits{options_.idleTimeout, options_.headerTimeout,
                                [live = live_] { --*live; }};
        auto connection = std::make_shared<AsioConnection>(self()->service_, std::move(socket),
                                                           link_, std::move(limits));
        connection->start();
        link_.post(
            [connection](SocketDelegate& delegate) { delegate.onNewConnection(connection); });
    }

    std::shared_ptr<IoService> service_;
    tcp::acceptor acceptor_;  // I/O thread only
    DelegateLink link_;
    ListenOptions options_;  // I/O thread only, set before accepting starts
    // Accepted connections not yet closed; each one's close (on the I/O thread) counts it down.
    const std::shared_ptr<std::atomic<size_t>> live_ = std::make_shared<std::atomic<size_t>>(0);
    std::atomic<uint16_t> port_{0};
    std::atomic<bool> listening_{false};
    bool closed_ = false;        // I/O thread only
    double backOff_ = 0;         // I/O thread only: seconds of the current pause, 0 while accepting
    double lastExhausted_ = -1;  // I/O thread only: when accepting last ran out; < 0: never
};

// Hands many datagrams for one destination to the kernel in as few calls as it can: one
// sendmmsg for them all, where each run of equal-sized datagrams (the last of a run may be
// shorter) is one message that the kernel cuts into datagrams of that size (UDP_SEGMENT), so
// that the run passes the stack once. Where the kernel or the route cannot segment, the run is
// sent datagram by datagram and segmenting is not tried again.
// Not thread-safe: its socket holds its send lock around every call.
class DatagramBatch {
  public:
    size_t send(int fd, const sockaddr_in& to,
                std::span<const std::span<const uint8_t>> datagrams) {
        to_ = to;
        group(datagrams);
        size_t sent = 0;
        size_t at = 0;
        while (at < runs_.size()) {
            const auto count = static_cast<unsigned>(std::min(runs_.size() - at, kMaxMessages));
            const int n = ::sendmmsg(fd, &messages_[at], count, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                for (size_t i = at; i < at + size_t(n); ++i) sent += runs_[i].count;
                at += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The message at `at` was refused: a segmented run that the kernel or the route
            // cannot segment goes datagram by datagram; anything else is dropped, as UDP drops.
            const int error = errno;
            const Run& run = runs_[at];
            if (run.segment != 0 && segmentationMayBeAt(error)) {
                size_t each = 0;
                for (size_t i = run.first; i < run.first + run.count; ++i) {
                    each += ::sendto(fd, datagrams[i].data(), datagrams[i].size(),
                                     MSG_DONTWAIT | MSG_NOSIGNAL,
                                     reinterpret_cast<const sockaddr*>(&to),
                                     sizeof to) == static_cast<ssize_t>(datagrams[i].size());
                }
                // Sent one by one where together they were refused: segmenting was the cause.
                if (each > 0 && segmenting_) {
                    segmenting_ = false;
                    logLine("UDP: segmented sends refused (errno %d): datagrams go one by one",
                            error);
                }
                sent += each;
            }
            ++at;
        }
        return sent;
    }

  private:
    // A run of datagrams sent as one message; `segment` is their size when the kernel is to cut
    // the message (0: one datagram).
    struct Run {
        size_t first = 0;
        size_t count = 0;
        uint16_t segment = 0;
    };
    // The kernel's limits on one segmented message: its segments (UDP_MAX_SEGMENTS, 64 before
    // Linux 6.11) and its bytes (an IPv4 packet's 65,535 less the IP and UDP headers).
    static constexpr size_t kMaxSegments = 64;
    static constexpr size_t kMaxSegmentedBytes = 65535 - 20 - 8;
    static constexpr size_t kMaxMessages = 1024;  // UIO_MAXIOV

    static bool segmentationMayBeAt(int error) {
        return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
    }

    void group(std::span<const std::span<const uint8_t>> datagrams) {
        runs_.clear();
        for (size_t i = 0; i < datagrams.size();) {
            const size_t size = datagrams[i].size();
            Run run{i, 1, 0};
            size_t bytes = size;
            while (segmenting_ && size > 0 && size <= 0xFFFF && i + run.count < datagrams.size() &&
                   run.count < kMaxSegments) {
                const size_t next = datagrams[i + run.count].size();
                if (next == 0 || next > size || bytes + next > kMaxSegmentedBytes) break;
                bytes += next;
                ++run.count;
                if (next < size) break;  // only the last segment may be shorter
            }
            if (run.count > 1) run.segment = static_cast<uint16_t>(size);
            runs_.push_back(run);
            i += run.count;
        }
        iovecs_.resize(datagrams.size());
        for (size_t i = 0; i < datagrams.size(); ++i)
            iovecs_[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
        messages_.assign(runs_.size(), mmsghdr{});
        controls_.resize(runs_.size());
        for (size_t m = 0; m < runs_.size(); ++m) {
            msghdr& message = messages_[m].msg_hdr;
            message.msg_name = &to_;
            message.msg_namelen = sizeof to_;
            message.msg_iov = &iovecs_[runs_[m].first];
            message.msg_iovlen = runs_[m].count;
            if (runs_[m].segment == 0) continue;
            message.msg_control = controls_[m].bytes;
            message.msg_controllen = sizeof controls_[m].bytes;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_UDP;
            header->cmsg_type = UDP_SEGMENT;
            header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            std::memcpy(CMSG_DATA(header), &runs_[m].segment, sizeof(uint16_t));
        }
    }

    union Control {
        cmsghdr align;
        uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
    };

    bool segmenting_ = true;
    sockaddr_in to_{};
    std::vector<Run> runs_;
    std::vector<iovec> iovecs_;
    std::vector<mmsghdr> messages_;
    std::vector<Control> controls_;
};

// A UDP/IPv4 socket. The Asio socket is opened, read and closed on the I/O thread; send(),
// sendTo() and sendAllTo() use the descriptor directly from the caller's thread under
// sendMutex_, which the I/O thread also holds while it opens or closes the descriptor.
class AsioUdpSocket final : public UdpSocket {
  public:
    AsioUdpSocket(std::shared_ptr<IoService> service, DelegateLink link)
        : service_(std::move(service)), socket_(service_->io()), link_(std::move(link)) {}

    SocketError bind(uint16_t port) override {
        return service_->runOnIo([&] {
            asio::error_code error;
            if (!openLocked(error)) return errorOf(error);
            socket_.bind(udp::endpoint(udp::v4(), port), error);
            if (!error) port_ = socket_.local_endpoint(error).port();
            return errorOf(error);
        });
    }

    SocketError connect(const std::string& host, uint16_t port) override {
        return service_->runOnIo([&] {
            asio::error_code error;
            const auto address = asio::ip::make_address_v4(host, error);
            if (error) return errorOf(error);
            if (!openLocked(error)) return errorOf(error);
            socket_.connect(udp::endpoint(address, port), error);
            if (error) return errorOf(error);
            port_ = socket_.local_endpoint(error).port();
            connected_ = true;
            return SocketError{};
        });
    }

    void startReceiving() override {
        asio::post(service_->io(), [self = self()] {
            if (self->closed_ || self->receiving_ || !self->socket_.is_open()) return;
            self->receiving_ = true;
            self->buffer_.resize(kMaxDatagram);
            self->receiveNext();
        });
    }

    bool send(std::span<const uint8_t> datagram) override {
        std::lock_guard lock(sendMutex_);
        if (fd_ < 0 || !connected_) return false;
        const ssize_t n =
            ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return n == static_cast<ssize_t>(datagram.size());
    }

    bool sendTo(std::span<const uint8_t> datagram, const std::string& host,
                uint16_t port) override {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return false;
        std::lock_guard lock(sendMutex_);
        if (fd_ < 0) return false;
        const ssize_t n =
            ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return n == static_cast<ssize_t>(datagram.size());
    }

    size_t sendAllTo(std::span<const std::span<const uint8_t>> datagrams, const std::string& host,
                     uint16_t port) override {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        if (datagrams.empty() || ::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return 0;
        std::lock_guard lock(sendMutex_);
        if (fd_ < 0) return 0;
        return batch_.send(fd_, to, datagrams);
    }

    uint16_t localPort() const override { return port_; }
    bool isConnected() const override { return !closedFlag_ && port_ != 0; }

    void disconnect() override {
        asio::post(service_->io(), [self = self()] { self->close(""); });
    }

  private:
    std::shared_ptr<AsioUdpSocket> self() {
        return std::static_pointer_cast<AsioUdpSocket>(shared_from_this());
    }

    // Opens the socket if it is not open yet. I/O thread.
    bool openLocked(asio::error_code& error) {
        if (closed_) {
            error = asio::error::bad_descriptor;
            return false;
        }
        if (socket_.is_open()) return true;
        std::lock_guard lock(sendMutex_);
        socket_.open(udp::v4(), error);
        if (error) return false;
        fd_ = socket_.native_handle();
        return true;
    }

    void receiveNext() {
        socket_.async_receive_from(
            asio::buffer(buffer_), from_, [self = self()](const asio::error_code& error, size_t n) {
                if (self->closed_) return;
                if (error == asio::error::connection_refused) {
                    self->receiveNext();  // an earlier send met a closed port
                    return;
                }
                if (error) {
                    self->close(error.message());
                    return;
                }
                const auto end = self->buffer_.begin() + static_cast<std::ptrdiff_t>(n);
                self->link_.post([socket = self,
                                  data = std::vector<uint8_t>(self->buffer_.begin(), end),
                                  host = numericHost(self->from_.address()),
                                  port = self->from_.port()](SocketDelegate& delegate) mutable {
                    delegate.onDatagram(socket, std::move(data), host, port);
                });
                self->receiveNext();
            });
    }

    void close(const std::string& error) {
        if (closed_) return;
        closed_ = true;
        closedFlag_ = true;
        {
            std::lock_guard lock(sendMutex_);
            fd_ = -1;
            asio::error_code ignored;
            socket_.close(ignored);
        }
        link_.post([socket = std::static_pointer_cast<Socket>(self()),
                    error](SocketDelegate& delegate) { delegate.onDisconnect(socket, error); });
    }

    static constexpr size_t kMaxDatagram = 65536;

    std::shared_ptr<IoService> service_;
    udp::socket socket_;  // I/O thread only
    DelegateLink link_;
    udp::endpoint from_;           // I/O thread only
    std::vector<uint8_t> buffer_;  // I/O thread only; sized when receiving starts
    bool receiving_ = false;       // I/O thread only
    bool closed_ = false;          // I/O thread only
    std::atomic<bool> closedFlag_{false};
    std::atomic<uint16_t> port_{0};
    std::mutex sendMutex_;
    int fd_ = -1;             // guarded by sendMutex_: -1 while not open and once closed
    bool connected_ = false;  // guarded by sendMutex_ for send(); written on the I/O thread
    DatagramBatch batch_;     // guarded by sendMutex_
};

class AsioSocketFacility final : public SocketFacility {
  public:
    explicit AsioSocketFacility(std::shared_ptr<Clock> clock)
        : service_(std::make_shared<IoService>()), clock_(std::move(clock)) {}

    // Sockets closed just before (as an owner's destructor does) still finish on the I/O
    // thread: their cancelled operations complete and their disconnects reach the delegate
    // queues, and only then do they let go of the service. Waiting for that here makes this
    // the service's last owner, so its I/O thread is joined as the facility goes, instead of
    // running on unowned, possibly past the end of the program, where it would meet statics
    // already destroyed. Sockets someone still holds are not waited for beyond the limit, and
    // a delegate queue or the I/O thread itself does not wait for work only it can do.
    ~AsioSocketFacility() override {
        if (service_->onIoThread() || onADelegateQueue()) return;
        const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
        while (service_.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::shared_ptr<TcpListener> makeListener(std::weak_ptr<SocketDelegate> delegate,
                                              std::shared_ptr<SerialQueue> queue) override {
        rememberQueue(queue);
        return std::make_shared<AsioListener>(
            service_, DelegateLink{std::move(delegate), std::move(queue), clock_});
    }

    std::shared_ptr<UdpSocket> makeUdpSocket(std::weak_ptr<SocketDelegate> delegate,
                                             std::shared_ptr<SerialQueue> queue) override {
        rememberQueue(queue);
        return std::make_shared<AsioUdpSocket>(
            service_, DelegateLink{std::move(delegate), std::move(queue), clock_});
    }

    std::shared_ptr<TcpConnection> connectTo(const std::string& host, uint16_t port,
                                             std::weak_ptr<SocketDelegate> delegate,
                                             std::shared_ptr<SerialQueue> queue,
                                             std::string& error) override {
        tcp::socket socket(service_->io());
        asio::error_code code;
        tcp::resolver resolver(service_->io());
        const auto endpoints = resolver.resolve(host, std::to_string(port), code);
        if (!code) asio::connect(socket, endpoints, code);
        if (code) {
            error = code.message();
            return nullptr;
        }
        rememberQueue(queue);
        return std::make_shared<AsioConnection>(
            service_, std::move(socket),
            DelegateLink{std::move(delegate), std::move(queue), clock_});
    }

  private:
    static constexpr std::chrono::milliseconds kDrainLimit{2000};

    void rememberQueue(const std::shared_ptr<SerialQueue>& queue) {
        std::lock_guard lock(queuesMutex_);
        std::erase_if(queues_, [](const auto& q) { return q.expired(); });
        const bool known = std::any_of(queues_.begin(), queues_.end(), [&](const auto& q) {
            return !q.owner_before(queue) && !queue.owner_before(q);
        });
        if (!known) queues_.push_back(queue);
    }

    bool onADelegateQueue() {
        std::lock_guard lock(queuesMutex_);
        return std::any_of(queues_.begin(), queues_.end(), [](const auto& weak) {
            const auto queue = weak.lock();
            return queue && queue->isCurrent();
        });
    }

    std::shared_ptr<IoService> service_;
    const std::shared_ptr<Clock> clock_;
    std::mutex queuesMutex_;
    std::vector<std::weak_ptr<SerialQueue>> queues_;  // guarded by queuesMutex_
};

}  // namespace

std::shared_ptr<SocketFacility> makeAsioSocketFacility(std::shared_ptr<Clock> clock) {
    return std::make_shared<AsioSocketFacility>(clock ? std::move(clock) : systemClock());
}

}  // namespace vistrelo::platform::linux_backend
