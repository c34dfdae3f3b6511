#include "rtsp/RTSPServer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/Log.h"
#include "platform/NetworkInterfaces.h"
#include "rtsp/RTSPClientConnection.h"
#include "rtsp/RtspIo.h"

namespace vistrelo::rtsp {

namespace detail {
// The listening socket. Its handlers hold it by shared_ptr and the server only weakly.
struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io) {}
    asio::ip::tcp::acceptor acceptor;
};
}  // namespace detail

namespace {

std::shared_ptr<platform::SerialQueue> mainQueueRef() {
    // The main queue lives for the whole program.
    return std::shared_ptr<platform::SerialQueue>(&platform::mainQueue(),
                                                  [](platform::SerialQueue*) {});
}

}  // namespace

std::shared_ptr<RTSPServer> RTSPServer::setupListener(std::vector<uint8_t> configData,
                                                      RTSPServerOptions options) {
    const uint16_t port = options.port;
    std::shared_ptr<RTSPServer> server(new RTSPServer(std::move(configData), std::move(options)));
    server->init(port);
    return server;
}

RTSPServer::RTSPServer(std::vector<uint8_t> configData, RTSPServerOptions options)
    : _io(std::make_shared<detail::IoThread>()), _configData(std::move(configData)) {
    if (options.queue) {
        _queue = options.queue;
    } else {
        _mainQueue = mainQueueRef();
        _queue = _mainQueue;
    }
    _connections.reserve(10);
}

RTSPServer::~RTSPServer() {
    shutdownServer();
}

void RTSPServer::init(uint16_t port) {
    auto listener = std::make_shared<detail::Listener>(_io->io());
    asio::error_code error;
    auto& acceptor = listener->acceptor;
    acceptor.open(asio::ip::tcp::v4(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind({asio::ip::address_v4::any(), port}, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        platform::logLine("bind error %d", error.value());
        return;
    }
    _port = acceptor.local_endpoint(error).port();
    {
        std::lock_guard lock(_lock);
        _listener = listener;
    }
    acceptNext();
}

namespace {

// Re-arms itself until the acceptor is closed. Runs on the I/O thread and never holds a strong
// reference to the server there, so the server is never destroyed on that thread.
void acceptLoop(std::shared_ptr<detail::Listener> listener, std::weak_ptr<RTSPServer> weak,
                std::weak_ptr<platform::SerialQueue> queue) {
    auto& acceptor = listener->acceptor;
    acceptor.async_accept(
        [listener = std::move(listener), weak = std::move(weak), queue = std::move(queue)](
            const asio::error_code& error, asio::ip::tcp::socket socket) mutable {
            if (error == asio::error::operation_aborted || !listener->acceptor.is_open()) return;
            if (error) {
                platform::logLine("unexpected socket event");
            } else {
                const int handle = socket.release();
                auto strongQueue = queue.lock();
                if (!strongQueue) {
                    ::close(handle);
                    return;
                }
                strongQueue->async([weak, handle] {
                    if (auto server = weak.lock()) {
                        server->onAccept(handle);
                    } else {
                        ::close(handle);
                    }
                });
            }
            acceptLoop(std::move(listener), std::move(weak), std::move(queue));
        });
}

}  // namespace

void RTSPServer::acceptNext() {
    std::shared_ptr<detail::Listener> listener;
    {
        std::lock_guard lock(_lock);
        listener = _listener;
    }
    if (!listener) return;
    asio::post(_io->io(), [listener, weak = weak_from_this(), queue = _queue] {
        acceptLoop(listener, weak, queue);
    });
}

void RTSPServer::onAccept(int handle) {
    auto session = RTSPClientConnection::createWithSocket(handle, shared_from_this());
    if (!session) return;
    std::lock_guard lock(_lock);
    platform::logLine("Client connected");
    _connections.push_back(std::move(session));
}

void RTSPServer::addConnection(std::shared_ptr<RTSPClientConnection> session) {
    std::lock_guard lock(_lock);
    _connections.push_back(std::move(session));
}

std::vector<uint8_t> RTSPServer::getConfigData() const {
    std::lock_guard lock(_lock);
    return _configData;
}

void RTSPServer::setConfigData(std::vector<uint8_t> configData) {
    std::lock_guard lock(_lock);
    _configData = std::move(configData);
}

void RTSPServer::onVideoData(std::span<const std::span<const uint8_t>> units, double pts) {
    std::lock_guard lock(_lock);
    for (const auto& session : _connections) session->onVideoData(units, pts);
}

void RTSPServer::onVideoData(const std::vector<std::vector<uint8_t>>& units, double pts) {
    std::vector<std::span<const uint8_t>> views(units.begin(), units.end());
    onVideoData(std::span<const std::span<const uint8_t>>(views), pts);
}

void RTSPServer::shutdownConnection(const RTSPClientConnection* session) {
    std::shared_ptr<RTSPClientConnection> removed;  // released after the lock
    std::lock_guard lock(_lock);
    auto it = std::find_if(_connections.begin(), _connections.end(),
                           [&](const auto& s) { return s.get() == session; });
    if (it == _connections.end()) return;
    platform::logLine("Client disconnected");
    removed = std::move(*it);
    _connections.erase(it);
}

void RTSPServer::shutdownServer() {
    std::vector<std::shared_ptr<RTSPClientConnection>> sessions;
    std::shared_ptr<detail::Listener> listener;
    {
        std::lock_guard lock(_lock);
        for (const auto& session : _connections) session->shutdown();
        sessions.swap(_connections);
        _connections.reserve(10);
        listener = std::move(_listener);
    }
    if (listener) {
        asio::post(_io->io(), [listener] {
            asio::error_code ignored;
            listener->acceptor.close(ignored);
        });
    }
    _port = 0;
}

size_t RTSPServer::connectionCount() const {
    std::lock_guard lock(_lock);
    return _connections.size();
}

std::vector<std::shared_ptr<RTSPClientConnection>> RTSPServer::connections() const {
    std::lock_guard lock(_lock);
    return _connections;
}

void RTSPServer::setPlayHandler(std::function<void()> handler) {
    std::lock_guard lock(_lock);
    _playHandler = std::move(handler);
}

void RTSPServer::onPlay() {
    std::function<void()> handler;
    {
        std::lock_guard lock(_lock);
        handler = _playHandler;
    }
    if (handler) handler();
}

std::optional<std::string> RTSPServer::getIPAddress() {
    return platform::primaryIPv4Address();
}

std::string RTSPServer::urlFor(const std::string& address, uint16_t port) {
    std::string url = "rtsp://" + address;
    if (port != RTSPServerOptions::kDefaultPort) url += ":" + std::to_string(port);
    return url + "/";
}

}  // namespace vistrelo::rtsp
