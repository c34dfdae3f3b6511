/*
 * Ties the listener, the control connections and the shared UDP pair to the sessions. Socket
 * events arrive through Events on the control queue; data and closes are looked up by socket, RTCP
 * datagrams by sender, and passed to the session found. Video and audio take the other direction:
 * the delivering thread walks the session list under _lock. Setup runs in a fixed order, media
 * sockets before the listener, so a session finds the ports already set. Loss reports go through a
 * small rate limiter with its own lock, which ends in the play handler. Shutdown empties the
 * session list and clears _listener, which makes later accepts fail.
 */
#include "rtsp/RTSPServer.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "h264/NalTypes.h"
#include "platform/Log.h"
#include "platform/NetworkInterfaces.h"
#include "rtsp/RTSPClientConnection.h"
#include "rtsp/SessionDescription.h"

namespace vistrelo::rtsp {
namespace {

// Bytes asked of a control connection per read.
constexpr size_t kControlReadSize = 4096;
constexpr long kControlReadTag = 1;

// The empty deleter lets a shared_ptr stand for a queue it does not own. The server must keep the
// returned pointer in _mainQueue: _queue is weak, so without that strong reference its lock()
// would give null.
std::shared_ptr<platform::SerialQueue> mainQueueRef() {
    // The main queue lives for the whole program.
    return std::shared_ptr<platform::SerialQueue>(&platform::mainQueue(),
                                                  [](platform::SerialQueue*) {});
}

// The NAL type is read from the first byte of a unit, so an empty unit is passed over before
// unit[0] is touched.
bool containsIdr(std::span<const std::span<const uint8_t>> units) {
    return std::any_of(units.begin(), units.end(), [](const auto& unit) {
        return !unit.empty() && h264::nalUnitType(unit[0]) == h264::kNalIDR;
    });
}

}  // namespace

// The facility's delegate for the listener and every control connection: hands each event to
// the server, which routes it to the connection's session. Runs on the control queue.
class RTSPServer::Events final : public platform::SocketDelegate {
  public:
    // The server owns this object, so a strong reference back would form a cycle and the server's
    // destructor would not run. Each callback therefore locks the pointer and copes with a server
    // that is gone.
    explicit Events(std::weak_ptr<RTSPServer> server) : _server(std::move(server)) {}

    void onNewConnection(const std::shared_ptr<platform::TcpConnection>& connection) override {
        if (auto server = _server.lock()) {
            server->onAccept(connection);
        } else {
            // With no server left there is no session to take the connection, so it is closed here
            // rather than left open and unread.
            connection->disconnect();
        }
    }
    void onReadData(const std::shared_ptr<platform::TcpConnection>& connection,
                    std::vector<uint8_t> data, long /*tag*/) override {
        if (auto server = _server.lock()) server->onControlData(connection, data);
    }
    // A failed write is only logged; the session is not told from here. It learns of the end of
    // its connection through onDisconnect.
    void onWriteFailed(const std::shared_ptr<platform::TcpConnection>& /*connection*/, long /*tag*/,
                       int error) override {
        platform::logLine("send %ld", static_cast<long>(error));
    }
    // Only the RTCP socket is created with this delegate, so what arrives here came to the RTCP
    // port.
    void onDatagram(const std::shared_ptr<platform::UdpSocket>& /*socket*/,
                    std::vector<uint8_t> data, const std::string& fromHost,
                    uint16_t fromPort) override {
        if (auto server = _server.lock()) server->onMediaDatagram(fromHost, fromPort, data);
    }
    void onDisconnect(const std::shared_ptr<platform::Socket>& socket,
                      const std::string& /*error*/) override {
        if (auto server = _server.lock()) server->onControlClosed(socket.get());
    }

  private:
    const std::weak_ptr<RTSPServer> _server;
};

// Construction has two steps because init uses weak_from_this(), which works only once a
// shared_ptr owns the object. The constructor receives a copy of the options, so what it moves out
// is still present for init.
std::shared_ptr<RTSPServer> RTSPServer::setupListener(std::vector<uint8_t> configData,
                                                      RTSPServerOptions options) {
    std::shared_ptr<RTSPServer> server(new RTSPServer(std::move(configData), options));
    server->init(options);
    return server;
}

// _configData is declared before _parameterSets and so is initialised first. The sets must be
// taken from the member, since the parameter has been moved from by then.
RTSPServer::RTSPServer(std::vector<uint8_t> configData, RTSPServerOptions options)
    : _sockets(std::move(options.sockets)),
      _clock(options.clock ? std::move(options.clock) : platform::systemClock()),
      _configData(std::move(configData)),
      _parameterSets(parameterSetsOf(_configData)),
      _sessionTimeout(options.sessionTimeout),
      _idleTimeout(options.idleTimeout),
      _interleavedBacklogCap(options.interleavedBacklogCap) {
    assert(_sockets && "an RTSP server needs a socket facility");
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

// What went wrong and what to do about it, for the person who started the server; the code
// stays at the end for searches.
std::string RTSPServer::bindFailureText(uint16_t port, const platform::SocketError& error) {
    std::string text = "RTSP: cannot listen on port " + std::to_string(port) + ": ";
    if (error.code == EACCES || error.code == EPERM) {
        text +=
            "permission denied; ports below 1024 need root or CAP_NET_BIND_SERVICE, so use "
            "one from 1024 up, e.g. --rtsp=8554";
    } else if (error.code == EADDRINUSE) {
        // The suggested port differs from the one that failed: 8554 in use suggests 8555, any
        // other port, such as 554, suggests 8554.
        text +=
            "another program is using it; stop that one or choose another port, e.g. "
            "--rtsp=" +
            std::to_string(port == 8554 ? 8555 : 8554);
    } else {
        text += error.message.empty() ? std::string(std::strerror(error.code)) : error.message;
    }
    return text + " (bind error " + std::to_string(error.code) + ")";
}

void RTSPServer::init(const RTSPServerOptions& options) {
    _events = std::make_shared<Events>(weak_from_this());
    auto queue = _queue.lock();
    // Without a facility or a live queue nothing is opened, and port() stays 0.
    if (!_sockets || !queue) return;
    openMediaSockets(options.mediaPort);
    auto listener = _sockets->makeListener(_events, queue);
    platform::ListenOptions listen;
    listen.port = options.port;
    listen.ipv4Only = true;
    listen.reuseAddress = true;
    listen.maxConnections = options.maxConnections;
    // The idle time-out is the sessions' own: a player that keeps its session alive with RTCP
    // alone must keep its connection too.
    listen.headerTimeout = options.headerTimeout;
    {
        // Held before listening starts, so that a connection accepted at once finds it.
        std::lock_guard lock(_lock);
        _listener = listener;
    }
    // Called without _lock, which onAccept takes. On failure _listener is cleared again, so
    // onAccept would turn away a connection.
    const auto error = listener->listen(listen);
    if (error.failed()) {
        platform::logLine("%s", bindFailureText(options.port, error).c_str());
        std::lock_guard lock(_lock);
        _listener.reset();
        return;
    }
    // Read back from the listener because options.port may be 0, where the system picks the
    // number.
    _port = listener->localPort();
}

void RTSPServer::openMediaSockets(uint16_t rtpPort) {
    auto queue = _queue.lock();
    // RTP on `first` (0: one the system chooses) and RTCP on the port after it: players send
    // their RTCP to the RTP port + 1 whatever range the answer names (ffmpeg does), so the pair
    // is always an even port and the next one (RFC 3550 11).
    const auto openPair = [&](uint16_t first) {
        // The RTP socket gets no delegate and never starts receiving: it only sends.
        auto rtp = _sockets->makeUdpSocket({}, queue);
        auto rtcp = _sockets->makeUdpSocket(_events, queue);
        if (!rtp || !rtcp) return false;
        const auto fail = [&] {
            rtp->disconnect();
            rtcp->disconnect();
            return false;
        };
        if (rtp->bind(first).failed()) return fail();
        const uint16_t rtpBound = rtp->localPort();
        // A pair must start on an even port. A system choice of 50001 is given back, while 50002
        // goes on to try 50003 for RTCP. Port 65535 has no successor: adding 1 would wrap to 0 in
        // 16 bits, which asks for a system-chosen port.
        if (rtpBound % 2 != 0 || rtpBound == 65535) return fail();
        if (rtcp->bind(static_cast<uint16_t>(rtpBound + 1)).failed()) return fail();
        rtcp->startReceiving();
        // The members are filled only when both sockets are bound, so a failed attempt leaves the
        // ports at 0 and the pointers null.
        _mediaPorts = {rtpBound, rtcp->localPort()};
        _rtpSocket = std::move(rtp);
        _rtcpSocket = std::move(rtcp);
        return true;
    };
    if (rtpPort != 0 && openPair(rtpPort)) return;
    if (rtpPort != 0)
        platform::logLine("RTSP: UDP ports %u-%u are taken; media goes out from others",
                          static_cast<unsigned>(rtpPort), static_cast<unsigned>(rtpPort + 1));
    // The system may offer an odd port, or an even one whose neighbour is taken, so several tries
    // are made. Each failed try closes its sockets before the next.
    for (int attempt = 0; attempt < 64; ++attempt)
        if (openPair(0)) return;
    platform::logLine("RTSP: no UDP port pair for media");
}

void RTSPServer::onMediaDatagram(const std::string& host, uint16_t port,
                                 std::span<const uint8_t> data) {
    // The session is picked under _lock but called after it is released. The mutex is not
    // recursive, so a session calling back into a method that locks it, such as
    // shutdownConnection, would deadlock otherwise.
    std::shared_ptr<RTSPClientConnection> session;
    {
        std::lock_guard lock(_lock);
        for (const auto& candidate : _connections) {
            if (candidate->isRtcpPeer(host, port)) {
                session = candidate;
                break;
            }
        }
    }
    if (session && session->onRTCP(host, port, data)) ++_rtcpReports;
    ++_mediaDatagrams;
}

void RTSPServer::onAccept(const std::shared_ptr<platform::TcpConnection>& connection) {
    auto session =
        RTSPClientConnection::createWithChannel(makeControlChannel(connection), shared_from_this());
    {
        std::lock_guard lock(_lock);
        if (!_listener) {  // shut down meanwhile
            session.reset();
        } else {
            platform::logLine("Client connected");
            // Done under the same lock that adds the session to the list, so a concurrent
            // setConfigData either is seen here or finds the session in its own loop.
            session->setParameterSets(_parameterSets);
            // The map holds the session weakly; _connections is what keeps it alive.
            _byConnection[connection.get()] = session;
            _connections.push_back(session);
        }
    }
    if (!session) {
        connection->disconnect();
        return;
    }
    session->onAccepted();
    // The first read is asked for only after the session is registered, as onControlData drops
    // data from a connection it cannot find.
    connection->readSome(kControlReadSize, kControlReadTag);
}

void RTSPServer::onControlData(const std::shared_ptr<platform::TcpConnection>& connection,
                               std::span<const uint8_t> data) {
    std::shared_ptr<RTSPClientConnection> session;
    {
        std::lock_guard lock(_lock);
        const auto it = _byConnection.find(connection.get());
        if (it != _byConnection.end()) session = it->second.lock();
    }
    if (!session) return;
    session->onSocketData(data);
    // One read is outstanding at a time: the next is asked for after the session has taken this
    // data, which keeps the bytes in order. The session may have closed the connection while
    // handling them, hence the check.
    if (connection->isConnected()) connection->readSome(kControlReadSize, kControlReadTag);
}

void RTSPServer::onControlClosed(const platform::Socket* socket) {
    std::shared_ptr<RTSPClientConnection> session;
    {
        std::lock_guard lock(_lock);
        const auto it = _byConnection.find(socket);
        if (it == _byConnection.end()) return;
        session = it->second.lock();
        // Erasing the entry first makes a repeated close of the same socket return early. The
        // session itself stays in _connections until shutdownConnection or shutdownServer takes it
        // out.
        _byConnection.erase(it);
    }
    // The player closed the connection (or it failed, or timed out): the session sees the end.
    if (session) session->onSocketData({});
}

// No _byConnection entry is made, so control data and closes are not routed to such a session; it
// still gets parameter sets, frames and audio.
void RTSPServer::addConnection(std::shared_ptr<RTSPClientConnection> session) {
    std::lock_guard lock(_lock);
    session->setParameterSets(_parameterSets);
    _connections.push_back(std::move(session));
}

std::vector<uint8_t> RTSPServer::getConfigData() const {
    std::lock_guard lock(_lock);
    return _configData;
}

void RTSPServer::setConfigData(std::vector<uint8_t> configData) {
    std::lock_guard lock(_lock);
    // An unchanged record ends here, so sessions are not handed the same parameter sets again.
    if (configData == _configData) return;
    _configData = std::move(configData);
    _parameterSets = parameterSetsOf(_configData);
    // Sessions playing on get the new parameter sets before the next IDR slice (the new
    // encoder's first frame); DESCRIBE from now on describes the new stream.
    for (const auto& session : _connections) session->setParameterSets(_parameterSets);
}

// _lock is held for the whole walk, so a session must not call a server method that takes it from
// inside onVideoData. requestKeyFrame is usable there, since it only posts to the queue.
void RTSPServer::onVideoData(std::span<const std::span<const uint8_t>> units, double pts) {
    std::lock_guard lock(_lock);
    if (containsIdr(units)) onKeyFrameSent();
    for (const auto& session : _connections) session->onVideoData(units, pts);
}

void RTSPServer::onVideoData(const std::vector<std::vector<uint8_t>>& units, double pts) {
    // The views point into `units`, which outlives this synchronous call; no frame bytes are
    // copied here.
    std::vector<std::span<const uint8_t>> views(units.begin(), units.end());
    onVideoData(std::span<const std::span<const uint8_t>>(views), pts);
}

// Unlike setConfigData, this does not notify existing sessions; the new description is seen by
// whoever next calls audioConfig().
void RTSPServer::setAudioConfig(AudioTrackConfig config) {
    std::lock_guard lock(_lock);
    _audioConfig = std::move(config);
}

AudioTrackConfig RTSPServer::audioConfig() const {
    std::lock_guard lock(_lock);
    return _audioConfig;
}

void RTSPServer::onAudioData(std::span<const uint8_t> accessUnit, double pts) {
    std::lock_guard lock(_lock);
    for (const auto& session : _connections) session->onAudioData(accessUnit, pts);
}

bool RTSPServer::audioWanted() const {
    std::lock_guard lock(_lock);
    return std::any_of(_connections.begin(), _connections.end(),
                       [](const auto& session) { return session->playsAudio(); });
}

void RTSPServer::shutdownConnection(const RTSPClientConnection* session) {
    // Locals are destroyed in reverse order, so declaring this before the lock guard lets the
    // session's destructor run with _lock free. The map sweep below also drops entries whose
    // session has already gone.
    std::shared_ptr<RTSPClientConnection> removed;  // released after the lock
    std::lock_guard lock(_lock);
    std::erase_if(_byConnection, [&](const auto& entry) {
        const auto strong = entry.second.lock();
        return !strong || strong.get() == session;
    });
    auto it = std::find_if(_connections.begin(), _connections.end(),
                           [&](const auto& s) { return s.get() == session; });
    if (it == _connections.end()) return;
    platform::logLine("Client disconnected");
    removed = std::move(*it);
    _connections.erase(it);
}

void RTSPServer::shutdownServer() {
    std::vector<std::shared_ptr<RTSPClientConnection>> sessions;
    std::shared_ptr<platform::TcpListener> listener;
    {
        std::lock_guard lock(_lock);
        for (const auto& session : _connections) session->shutdown();
        // Swapping the list out means the sessions are released at the end of this function,
        // outside _lock, and a second call finds nothing to shut down.
        sessions.swap(_connections);
        _connections.reserve(10);
        _byConnection.clear();
        // The move leaves _listener null, which is the sign onAccept checks for a server that has
        // shut down.
        listener = std::move(_listener);
    }
    std::shared_ptr<platform::DelayedTask> lossTimer;
    {
        std::lock_guard lock(_lossKeyFrameLock);
        lossTimer = std::move(_lossKeyFrameTimer);
        _pendingLossKeyFrame.reset();
    }
    if (lossTimer) lossTimer->cancel();
    if (listener) listener->disconnect();
    // The sockets are closed but the pointers are kept, because other threads read them without a
    // lock.
    if (_rtpSocket) _rtpSocket->disconnect();
    if (_rtcpSocket) _rtcpSocket->disconnect();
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
    // The handler is copied and run without _lock, so it may call methods that take it, such as
    // setConfigData, and may be replaced while it runs.
    std::function<void()> handler;
    {
        std::lock_guard lock(_lock);
        handler = _playHandler;
    }
    if (handler) handler();
}

void RTSPServer::requestKeyFrame() {
    auto queue = _queue.lock();
    if (!queue) return;
    // The task holds the server weakly, so a queued request does not prolong its life. If the
    // queue is gone the request is dropped.
    queue->async([weak = weak_from_this()] {
        if (auto server = weak.lock()) server->onPlay();
    });
}

// Example: a request at 10.0 s is served at once. One at 10.5 s is stored with a timer of 10.0 +
// 2.0 - 10.5 = 1.5 s, and one at 11.0 s returns early. At 12.0 s the timer serves the stored one.
// The session name is copied, but `cause` is kept as a bare pointer, so it must stay valid until
// then.
void RTSPServer::requestKeyFrameAfterLoss(const std::string& session, const char* cause) {
    const double now = _clock->now();
    {
        std::lock_guard lock(_lossKeyFrameLock);
        // One already waits for the interval to end: it serves this player too.
        if (_pendingLossKeyFrame) return;
        if (_lossKeyFrameAskedAt && now - *_lossKeyFrameAskedAt < kLossKeyFrameInterval) {
            auto queue = _queue.lock();
            if (!queue) return;
            _pendingLossKeyFrame = PendingLossKeyFrame{session, cause};
            _lossKeyFrameTimer =
                _clock->runAfter(*_lossKeyFrameAskedAt + kLossKeyFrameInterval - now, queue,
                                 [weak = weak_from_this()] {
                                     if (auto server = weak.lock()) server->onLossKeyFrameTimer();
                                 });
            return;
        }
        _lossKeyFrameAskedAt = now;
    }
    platform::logLine("RTSP: key frame asked for after loss reported by session %s (%s)",
                      session.c_str(), cause);
    requestKeyFrame();
}

void RTSPServer::onLossKeyFrameTimer() {
    PendingLossKeyFrame pending;
    {
        std::lock_guard lock(_lossKeyFrameLock);
        _lossKeyFrameTimer.reset();
        // Nothing is pending when a key frame or a shutdown cleared the request while this task
        // was already on its way.
        if (!_pendingLossKeyFrame) return;
        pending = std::move(*_pendingLossKeyFrame);
        _pendingLossKeyFrame.reset();
        // Serving a delayed request starts a new interval, measured from now.
        _lossKeyFrameAskedAt = _clock->now();
    }
    platform::logLine("RTSP: key frame asked for after loss reported by session %s (%s)",
                      pending.session.c_str(), pending.cause);
    requestKeyFrame();
}

// Runs with _lock held, so _lossKeyFrameLock is always the inner one; taking _lock while holding
// it could deadlock. _lossKeyFrameAskedAt is left alone: after a request served at 10.0 s and a
// key frame at 11.0 s, a loss at 11.5 s still waits until 12.0 s.
void RTSPServer::onKeyFrameSent() {
    std::shared_ptr<platform::DelayedTask> timer;
    {
        std::lock_guard lock(_lossKeyFrameLock);
        if (!_pendingLossKeyFrame) return;
        // The players get this key frame: it repairs the loss reported before it.
        _pendingLossKeyFrame.reset();
        timer = std::move(_lossKeyFrameTimer);
    }
    // Cancelled after _lossKeyFrameLock is released, the same way shutdownServer does it.
    if (timer) timer->cancel();
}

std::optional<std::string> RTSPServer::getIPAddress() {
    return platform::primaryIPv4Address();
}

std::string RTSPServer::urlFor(const std::string& address, uint16_t port) {
    return rtspUrl(address, port);
}

}  // namespace vistrelo::rtsp
