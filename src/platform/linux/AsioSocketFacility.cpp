#include "platform/linux/AsioSocketFacility.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace vistrelo::platform::linux_backend {
namespace {

using asio::ip::tcp;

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

  private:
    std::shared_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Delivers callbacks on the delegate queue, once the delegate is still there.
struct DelegateLink {
    std::weak_ptr<SocketDelegate> delegate;
    std::shared_ptr<SerialQueue> queue;

    template <typename Call>
    void post(Call call) const {
        queue->async([delegate = delegate, call = std::move(call)]() mutable {
            if (auto strong = delegate.lock()) call(*strong);
        });
    }
};

// A connected stream. The Asio socket is touched only on the I/O thread; public methods post
// there, except that write() and writePieces() may send on the descriptor itself under
// writeMutex_ (which the I/O thread also holds while it closes the descriptor). `queued_` is
// atomic so other threads can read the backlog.
class AsioConnection final : public TcpConnection {
  public:
    AsioConnection(std::shared_ptr<IoService> service, tcp::socket socket, DelegateLink link)
        : service_(std::move(service)), socket_(std::move(socket)), link_(std::move(link)) {
        asio::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        const auto peer = socket_.remote_endpoint(ignored);
        peer_ = ignored ? std::string("?")
                        : peer.address().to_string() + ":" + std::to_string(peer.port());
        localPort_ = socket_.local_endpoint(ignored).port();
        fd_ = socket_.native_handle();
    }

    void readData(size_t length, long tag) override {
        asio::post(service_->io(), [self = self(), length, tag] {
            self->reads_.push_back({length, tag});
            if (self->reads_.size() == 1) self->startRead();
        });
    }

    // When nothing is queued or in flight, the bytes go to the kernel at once from the caller's
    // thread (a non-blocking send, while the frame just built is still in this core's cache);
    // what the kernel does not take then is queued for the I/O thread, which sends it once the
    // socket is writable. Later writes queue behind it until the queue is empty again, so the
    // order on the wire is the order of the calls.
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

    void setSendBufferSize(int bytes) override {
        asio::post(service_->io(), [self = self(), bytes] {
            asio::error_code ignored;
            self->socket_.set_option(asio::socket_base::send_buffer_size(bytes), ignored);
        });
    }

    bool isConnected() const override { return !closedFlag_; }
    size_t queuedBytes() const override { return queued_; }
    std::string peerAddress() const override { return peer_; }
    uint16_t localPort() const override { return localPort_; }

  private:
    struct PendingRead {
        size_t length;
        long tag;
    };
    // Asio hands at most 64 buffers to one sendmsg.
    static constexpr size_t kMaxBuffersPerWrite = 64;
    // Pieces of one write sent directly; a message has a handful.
    static constexpr size_t kMaxPiecesPerSend = 16;

    struct PendingWrite {
        std::vector<uint8_t> bytes;
        long tag;
        size_t offset;  // bytes already taken by the kernel
    };

    std::shared_ptr<AsioConnection> self() {
        return std::static_pointer_cast<AsioConnection>(shared_from_this());
    }

    // One non-blocking gathered send on the caller's thread; returns what the kernel took. It
    // stops at EAGAIN (the kernel's buffer is full) and at any error, which the I/O thread's
    // write then meets again and reports. Called under writeMutex_.
    size_t sendNow(std::span<const std::span<const uint8_t>> pieces) {
        std::array<iovec, kMaxPiecesPerSend> vectors{};
        size_t count = 0;
        for (const auto& piece : pieces) {
            if (piece.empty()) continue;
            if (count == vectors.size()) break;  // the rest is queued
            vectors[count++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
        }
        size_t sent = 0;
        size_t first = 0;
        while (first < count) {
            msghdr message{};
            message.msg_iov = vectors.data() + first;
            message.msg_iovlen = count - first;
            const ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
            // Step past what was taken, into the middle of a piece if need be.
            for (auto taken = static_cast<size_t>(n); taken > 0;) {
                auto& vector = vectors[first];
                const size_t step = std::min(taken, vector.iov_len);
                vector.iov_base = static_cast<uint8_t*>(vector.iov_base) + step;
                vector.iov_len -= step;
                taken -= step;
                if (vector.iov_len == 0) ++first;
            }
        }
        return sent;
    }

    // One write of the pieces: sent at once as far as the kernel takes them while nothing is
    // queued, the rest queued. `owned`, when given, is the pieces' one buffer, which the queue
    // then keeps as it is; else what is left of the pieces is copied for the queue.
    void sendOrQueue(std::span<const std::span<const uint8_t>> pieces, long tag,
                     std::vector<uint8_t>* owned) {
        bool start = false;
        {
            std::lock_guard lock(writeMutex_);
            if (fd_ < 0) return;  // closed: dropped like every queued write
            size_t size = 0;
            for (const auto& piece : pieces) size += piece.size();
            const size_t sent = writing_ ? 0 : sendNow(pieces);
            if (sent == size) {
                if (tag != 0) postWriteComplete(tag);
                return;
            }
            if (owned) {
                pendingWrites_.push_back({std::move(*owned), tag, sent});
            } else {
                pendingWrites_.push_back({joinPieces(pieces, sent), tag, 0});
            }
            queued_ += size - sent;
            start = !writing_;
            writing_ = true;
        }
        // One hand-over to the I/O thread per burst, not per message.
        if (start) asio::post(service_->io(), [self = self()] { self->startWrite(); });
    }

    void postWriteComplete(long tag) {
        link_.post([conn = self(), tag](SocketDelegate& delegate) {
            delegate.onWriteComplete(conn, tag);
        });
    }

    void startRead() {
        if (closed_ || reads_.empty()) return;
        readBuffer_.assign(reads_.front().length, 0);
        asio::async_read(
            socket_, asio::buffer(readBuffer_),
            [self = self()](const asio::error_code& error, size_t) { self->onRead(error); });
    }

    void onRead(const asio::error_code& error) {
        if (closed_) return;
        if (error) {
            close(error == asio::error::eof ? "" : error.message());
            return;
        }
        const long tag = reads_.front().tag;
        reads_.pop_front();
        link_.post(
            [conn = self(), data = std::move(readBuffer_), tag](SocketDelegate& delegate) mutable {
                delegate.onReadData(conn, std::move(data), tag);
            });
        readBuffer_ = {};
        startRead();
    }

    // Sends what is queued in gathered writes, one system call at a time: after each, the bytes
    // the kernel took leave the backlog at once and writes queued meanwhile join the batch, so
    // a producer that waits on queuedBytes() refills while the batch is still going out. The
    // write flag stays set until the queue is found empty here, so no caller sends directly
    // while bytes are still queued.
    void startWrite() {
        {
            std::lock_guard lock(writeMutex_);
            if (closed_) {
                writing_ = false;
                return;
            }
            for (auto& w : pendingWrites_) inflight_.push_back(std::move(w));
            pendingWrites_.clear();
            if (inflight_.empty()) {
                writing_ = false;
                return;
            }
        }
        buffers_.clear();
        for (const auto& w : inflight_) {
            if (buffers_.size() == kMaxBuffersPerWrite) break;
            buffers_.emplace_back(asio::buffer(w.bytes) + w.offset);
        }
        socket_.async_write_some(buffers_,
                                 [self = self()](const asio::error_code& error, size_t written) {
                                     self->onWrite(error, written);
                                 });
    }

    void onWrite(const asio::error_code& error, size_t written) {
        if (closed_) return;
        if (error) {
            close(error.message());
            return;
        }
        while (written > 0) {
            auto& front = inflight_.front();
            const size_t taken = std::min(written, front.bytes.size() - front.offset);
            front.offset += taken;
            written -= taken;
            queued_ -= taken;
            if (front.offset < front.bytes.size()) break;
            if (front.tag != 0) postWriteComplete(front.tag);
            inflight_.pop_front();
        }
        startWrite();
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
            for (const auto& w : pendingWrites_) dropped += w.bytes.size() - w.offset;
            for (const auto& w : inflight_) dropped += w.bytes.size() - w.offset;
            pendingWrites_.clear();
            inflight_.clear();
        }
        reads_.clear();
        queued_ -= dropped;
        link_.post([conn = self(), error](SocketDelegate& delegate) {
            delegate.onDisconnect(conn, error);
        });
    }

    std::shared_ptr<IoService> service_;
    tcp::socket socket_;  // I/O thread only
    DelegateLink link_;
    std::string peer_;
    uint16_t localPort_ = 0;
    std::deque<PendingRead> reads_;  // I/O thread only
    std::mutex writeMutex_;
    int fd_ = -1;  // guarded by writeMutex_: the descriptor for direct sends, -1 once closed
    std::vector<PendingWrite> pendingWrites_;  // guarded by writeMutex_
    bool writing_ = false;  // guarded by writeMutex_: bytes are queued or in flight
    // I/O thread only (filled from pendingWrites_ under writeMutex_)
    std::deque<PendingWrite> inflight_;
    std::vector<asio::const_buffer> buffers_;  // I/O thread only
    std::vector<uint8_t> readBuffer_;          // I/O thread only
    bool closed_ = false;                      // I/O thread only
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
        std::string result;
        // Run on the I/O thread so the acceptor is never touched by two threads.
        std::promise<std::string> done;
        asio::post(service_->io(), [&] { done.set_value(open(port)); });
        result = done.get_future().get();
        return result;
    }

    uint16_t localPort() const override { return port_; }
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

    std::string open(uint16_t port) {
        asio::error_code error;
        acceptor_.open(tcp::v6(), error);
        if (!error) {
            acceptor_.set_option(asio::ip::v6_only(false), error);
            if (!error) acceptor_.bind(tcp::endpoint(tcp::v6(), port), error);
            if (error) {
                asio::error_code ignored;
                acceptor_.close(ignored);
            }
        }
        if (!acceptor_.is_open()) {
            error.clear();
            acceptor_.open(tcp::v4(), error);
            if (!error) acceptor_.bind(tcp::endpoint(tcp::v4(), port), error);
        }
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            asio::error_code ignored;
            acceptor_.close(ignored);
            return error.message();
        }
        port_ = acceptor_.local_endpoint(error).port();
        listening_ = true;
        startAccept();
        return "";
    }

    void startAccept() {
        acceptor_.async_accept([self = self()](const asio::error_code& error, tcp::socket socket) {
            if (self->closed_) return;
            if (!error) {
                auto connection = std::make_shared<AsioConnection>(self->service_,
                                                                   std::move(socket), self->link_);
                self->link_.post([connection](SocketDelegate& delegate) {
                    delegate.onNewConnection(connection);
                });
            } else if (error == asio::error::operation_aborted) {
                return;
            }
            self->startAccept();
        });
    }

    std::shared_ptr<IoService> service_;
    tcp::acceptor acceptor_;  // I/O thread only
    DelegateLink link_;
    std::atomic<uint16_t> port_{0};
    std::atomic<bool> listening_{false};
    bool closed_ = false;  // I/O thread only
};

class AsioSocketFacility final : public SocketFacility {
  public:
    AsioSocketFacility() : service_(std::make_shared<IoService>()) {}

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
        return std::make_shared<AsioListener>(service_,
                                              DelegateLink{std::move(delegate), std::move(queue)});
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
            service_, std::move(socket), DelegateLink{std::move(delegate), std::move(queue)});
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
    std::mutex queuesMutex_;
    std::vector<std::weak_ptr<SerialQueue>> queues_;  // guarded by queuesMutex_
};

}  // namespace

std::shared_ptr<SocketFacility> makeAsioSocketFacility() {
    return std::make_shared<AsioSocketFacility>();
}

}  // namespace vistrelo::platform::linux_backend
