#include "link/LinkService.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/BundleInfo.h"
#include "platform/H264EncoderSettings.h"
#include "platform/Localize.h"
#include "platform/Log.h"
#include "platform/Utf8.h"
#include "privatemode/PasswordStore.h"

namespace vistrelo::link {

using platform::logLine;
using platform::TcpConnection;

namespace {

const std::vector<uint8_t>& passcodeRequestFrame() {
    static const std::vector<uint8_t> frame = buildFrame(LinkMessageType::Passcode);
    return frame;
}

// Compares without an early exit, so the time taken does not reveal how many leading
// characters of a guess were right.
bool constantTimeEquals(std::span<const uint8_t> given, const std::string& stored) {
    uint32_t difference = given.size() == stored.size() ? 0 : 1;
    for (size_t i = 0; i < stored.size(); ++i) {
        const uint8_t a = i < given.size() ? given[i] : 0;
        difference |= static_cast<uint32_t>(a ^ static_cast<uint8_t>(stored[i]));
    }
    return difference == 0;
}

// Wrong answers are counted by the peer's address without its port: a reconnection comes from
// a new port.
std::string peerKey(const TcpConnection& connection) {
    auto host = connection.peerHost();
    return host.empty() ? connection.peerAddress() : host;
}

}  // namespace

LinkService::LinkService(LinkEnvironment environment)
    : env_(std::move(environment)), _rate(env_.clock) {
    if (!env_.mainQueue)
        env_.mainQueue = std::shared_ptr<platform::SerialQueue>(&platform::mainQueue(),
                                                                [](platform::SerialQueue*) {});
    if (!env_.idleTimer) env_.idleTimer = platform::makeLoggingIdleTimer();
}

LinkService::~LinkService() {
    if (listenSocket) listenSocket->disconnect();
    if (connectedSocket) connectedSocket->disconnect();
    if (netService) netService->stop();
}

platform::SecretLookup LinkService::storedPasscode() {
    return privatemode::SettingsViewController::lookupPassword(privatemode::kAccountName,
                                                               privatemode::kTvPasscodeService);
}

void LinkService::startServer() {
    platform::MutexLock lock(_controllerLock);
    if (listenSocket) return;  // already serving
    _connected = false;
    _socketQueue = platform::makeThreadQueue(platform::BundleInfo::queueLabel("socket"));
    listenSocket = env_.sockets->makeListener(weak_from_this(), _socketQueue);
    const std::string error = listenSocket->acceptOnPort(0);
    if (!error.empty()) {
        logLine("Error starting server: %s", error.c_str());
        listenSocket.reset();
        return;
    }
    const uint16_t port = listenSocket->localPort();
    logLine("Link: listening on port %u", static_cast<unsigned>(port));
    if (!env_.netServices) return;
    netService =
        env_.netServices->makeService(kServiceDomain, kServiceType, "", port, env_.mainQueue);
    netService->setDelegate(std::weak_ptr<NetServiceDelegate>(
        std::static_pointer_cast<NetServiceDelegate>(shared_from_this())));
    netService->publish();
    netService->setTXTRecordData(
        platform::NetService::dataFromTXTRecordDictionary({{"device", platformString()}}));
}

void LinkService::stopServer() {
    platform::MutexLock lock(_controllerLock);
    const bool hadPeer = connectedSocket != nullptr;
    if (listenSocket) {
        listenSocket->disconnect();
        listenSocket.reset();
    }
    if (connectedSocket) {
        connectedSocket->disconnect();
        connectedSocket.reset();
    }
    if (netService) {
        netService->stop();
        netService.reset();
    }
    dropAllPending();
    stopCamera();
    if (env_.camera) env_.camera->setHasPreviousSession(false);
    _connected = false;
    // The closed sockets are no longer ours, so their disconnect callbacks change nothing:
    // undo the peer's screen state here.
    if (hadPeer) {
        env_.mainQueue->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->stopPreview();
        });
        allowControl(true);
    }
}

void LinkService::onNewConnection(const std::shared_ptr<TcpConnection>& connection) {
    platform::MutexLock lock(_controllerLock);
    if (!listenSocket) {  // accepted while the service stopped
        connection->disconnect();
        return;
    }
    logLine("Link: new connection from %s", connection->peerAddress().c_str());
    if (env_.socketSendBuffer > 0) connection->setSendBufferSize(env_.socketSendBuffer);
    connection->setNotSentLowWatermark(kNotSentLowWatermark);
    const auto passcode = storedPasscode();
    if (passcode.unreadable()) {
        refuseForUnreadablePasscode(connection);
        return;
    }
    if (_passcodeUnreadable) {
        _passcodeUnreadable = false;
        logLine("Link: the TV passcode can be read again");
        if (!_publishedMessage.empty()) setMessageText(_publishedMessage);
    }
    env_.idleTimer->setIdleTimerDisabled(true);
    if (passcode.found() && !passcode.value.empty()) {
        // The newcomer must prove itself before it may replace anyone.
        addPendingConnection(connection);
        return;
    }
    // Without a passcode the newest connection wins.
    const auto previous = connectedSocket;
    onAcceptedConnectionFromSocket(connection);
    if (previous && previous != connection) {
        logLine("Link: replacing the connection from %s", previous->peerAddress().c_str());
        previous->disconnect();
    }
}

void LinkService::refuseForUnreadablePasscode(const std::shared_ptr<TcpConnection>& connection) {
    if (!_passcodeUnreadable) {
        _passcodeUnreadable = true;
        logLine(
            "Link: the TV passcode cannot be read from the keychain; no receiver is let in "
            "until it can (see the keychain's log line)");
        setMessageText(platform::localized(
            "The TV passcode cannot be read, so no TV can connect. Set the passcode again."));
    }
    connection->disconnect();
}

void LinkService::addPendingConnection(const std::shared_ptr<TcpConnection>& connection) {
    if (_pending.size() >= kMaxPendingConnections) {
        const auto oldest = _pending.front().connection;
        logLine("Link: closing the connection from %s: too many connections wait for the passcode",
                oldest->peerAddress().c_str());
        dropPending(oldest, true);
    }
    _pending.push_back(PendingConnection{connection, nullptr, nullptr});
    requestPasscodeAfterWrongAnswers(
        connection, _passcodeGate.delayBeforeRequest(peerKey(*connection), env_.clock->now()));
}

LinkService::PendingConnection* LinkService::findPending(
    const std::shared_ptr<platform::Socket>& socket) {
    for (auto& pending : _pending) {
        if (std::static_pointer_cast<platform::Socket>(pending.connection) == socket)
            return &pending;
    }
    return nullptr;
}

void LinkService::dropPending(const std::shared_ptr<TcpConnection>& connection, bool close) {
    for (auto it = _pending.begin(); it != _pending.end(); ++it) {
        if (it->connection != connection) continue;
        if (it->delayedRequest) it->delayedRequest->cancel();
        if (it->answerDeadline) it->answerDeadline->cancel();
        _pending.erase(it);
        if (close) connection->disconnect();
        return;
    }
}

void LinkService::dropAllPending() {
    auto pending = std::move(_pending);
    _pending.clear();
    for (auto& entry : pending) {
        if (entry.delayedRequest) entry.delayedRequest->cancel();
        if (entry.answerDeadline) entry.answerDeadline->cancel();
        entry.connection->disconnect();
    }
}

void LinkService::promote(const std::shared_ptr<TcpConnection>& connection) {
    dropPending(connection, false);
    const auto previous = connectedSocket;
    onAcceptedConnectionFromSocket(connection);
    if (previous && previous != connection) {
        logLine("Link: replacing the connection from %s", previous->peerAddress().c_str());
        previous->disconnect();
    }
}

void LinkService::onAcceptedConnectionFromSocket(const std::shared_ptr<TcpConnection>& connection) {
    platform::MutexLock lock(_controllerLock);
    if (env_.camera) {
        env_.camera->startup();
        // A capture that already runs (for a replaced receiver, or for the RTSP server) is
        // somewhere between two key frames: the new receiver can show nothing before the next
        // one, so it comes at once. A capture that starts now begins with one anyway.
        env_.camera->requestKeyFrame();
        // A new receiver's path is not known: the stream starts at the picture size's own rate.
        env_.camera->setBitrateLimit(0);
        _appliedBitrateLimit = 0;
    }
    env_.mainQueue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startPreview();
    });
    _connected = true;
    connectedSocket = connection;
    _notSentLowWatermark = kNotSentLowWatermark;  // as onNewConnection set it
    _bytesGiven = 0;
    _drain.reset();
    _pathSampled = false;
    backlog_ = BacklogGuard(env_.backlogMinimumCap);
    _rate.start(videoCodecExtraData
                    ? platform::kLiveLinkEncoder.bitrateFor(_video_width, _video_height, 30)
                    : 0,
                audioCodecExtraData ? pcmBitrate(_channels, _frequency) : 0);
    onControlRequest(LinkMessageType::ConnectionAccepted);
    if (audioCodecExtraData) {
        const auto codec = *audioCodecExtraData;
        onAudioCodecExtraData(codec, _channels, _frequency);
    }
    if (videoCodecExtraData) {
        const auto record = *videoCodecExtraData;
        onVideoCodecExtraData(record, _video_width, _video_height);
    }
    connectedSocket->readData(kHeaderSize, kHeaderReadTag);
    reportTorchState();
    updateCameraMirroring();
    updateFocusPosition();
    updateBatteryState();
}

void LinkService::onReadData(const std::shared_ptr<TcpConnection>& connection,
                             std::vector<uint8_t> data, long tag) {
    platform::MutexLock lock(_controllerLock);
    // Reads of a replaced connection are dropped: it is closing, and it was never ours to act on.
    if (connection != connectedSocket && !findPending(connection)) return;
    if (tag == kHeaderReadTag) {
        handleHeader(connection, data);
    } else {
        handleBody(connection, data);
    }
}

void LinkService::handleHeader(const std::shared_ptr<TcpConnection>& connection,
                               const std::vector<uint8_t>& header) {
    const uint32_t length = getU32(header.data());
    switch (classifyHeader(length)) {
        case HeaderVerdict::Body:
            connection->readData(length, kBodyReadTag);
            return;
        case HeaderVerdict::Empty:
        case HeaderVerdict::TooLong:
            logLine("Link: closing the connection from %s: a frame announces %u bytes",
                    connection->peerAddress().c_str(), length);
            connection->disconnect();
            return;
    }
}

void LinkService::handleBody(const std::shared_ptr<TcpConnection>& connection,
                             const std::vector<uint8_t>& body) {
    const auto message = parseBody(body);
    if (!message) return;  // headers never announce an empty body
    if (_connected && connection == connectedSocket) {
        dispatchCommand(message->type, message->payload);
        // A command may have stopped the service or replaced the peer.
        if (connection == connectedSocket) connection->readData(kHeaderSize, kHeaderReadTag);
        return;
    }
    if (message->type == static_cast<uint8_t>(LinkMessageType::Passcode)) {
        checkPasscode(connection, message->payload);
        return;
    }
    logLine("Link: closing the connection from %s: %s before the passcode",
            connection->peerAddress().c_str(), std::string(linkMessageName(message->type)).c_str());
    dropPending(connection, true);
}

void LinkService::checkPasscode(const std::shared_ptr<TcpConnection>& connection,
                                std::span<const uint8_t> payload) {
    auto* pending = findPending(connection);
    if (!pending) return;
    if (pending->answerDeadline) pending->answerDeadline->cancel();
    const double now = env_.clock->now();
    const std::string address = peerKey(*connection);
    if (!_passcodeGate.mayCheck(now)) {
        // Too many answers from everyone at once: ask again shortly, without counting this one.
        requestPasscodeAfterWrongAnswers(connection, PasscodeGate::retryDelay());
        return;
    }
    const auto stored = storedPasscode();
    if (stored.unreadable()) {
        dropPending(connection, false);
        refuseForUnreadablePasscode(connection);
        return;
    }
    if (stored.found() && platform::isValidUtf8(payload) &&
        constantTimeEquals(payload, stored.value)) {
        _passcodeGate.recordRightAnswer(address);
        promote(connection);
        return;
    }
    _passcodeGate.recordWrongAnswer(address, now);
    logLine("Link: wrong passcode from %s", connection->peerAddress().c_str());
    requestPasscodeAfterWrongAnswers(connection, _passcodeGate.delayBeforeRequest(address, now));
}

void LinkService::requestPasscodeAfterWrongAnswers(const std::shared_ptr<TcpConnection>& connection,
                                                   double delay) {
    if (delay <= 0) {
        requestPasscode(connection);
        return;
    }
    auto* pending = findPending(connection);
    if (!pending) return;
    std::weak_ptr<TcpConnection> weakConnection = connection;
    pending->delayedRequest =
        env_.clock->runAfter(delay, _socketQueue, [weak = weak_from_this(), weakConnection] {
            auto self = weak.lock();
            auto conn = weakConnection.lock();
            if (!self || !conn) return;
            platform::MutexLock lock(self->_controllerLock);
            if (self->findPending(conn)) self->requestPasscode(conn);
        });
}

void LinkService::requestPasscode(const std::shared_ptr<TcpConnection>& connection) {
    auto* pending = findPending(connection);
    if (!pending) return;
    // Armed before the request goes out, so an answer can never beat its own deadline.
    std::weak_ptr<TcpConnection> weakConnection = connection;
    pending->answerDeadline = env_.clock->runAfter(
        kPasscodeAnswerSeconds, _socketQueue, [weak = weak_from_this(), weakConnection] {
            auto self = weak.lock();
            auto conn = weakConnection.lock();
            if (!self || !conn) return;
            platform::MutexLock lock(self->_controllerLock);
            if (!self->findPending(conn)) return;
            logLine("Link: closing the connection from %s: no passcode within %.0f s",
                    conn->peerAddress().c_str(), kPasscodeAnswerSeconds);
            self->dropPending(conn, true);
        });
    connection->write(passcodeRequestFrame(), kWriteTag);
    connection->readData(kHeaderSize, kHeaderReadTag);
}

void LinkService::onDisconnect(const std::shared_ptr<platform::Socket>& socket,
                               const std::string& error) {
    platform::MutexLock lock(_controllerLock);
    logLine("Link: socket disconnected: %s", error.empty() ? "closed" : error.c_str());
    if (auto* pending = findPending(socket)) {
        dropPending(pending->connection, false);  // a newcomer that never proved itself
        return;
    }
    // Only the current peer's close undoes the stream: a replaced connection's close must not
    // touch the newer one, and stopServer has already undone everything for its own sockets.
    if (!connectedSocket || socket != std::static_pointer_cast<platform::Socket>(connectedSocket)) {
        return;
    }
    stopCamera();
    // A capture kept running for others goes back to its own rate.
    if (env_.camera && _appliedBitrateLimit != 0) env_.camera->setBitrateLimit(0);
    _appliedBitrateLimit = 0;
    env_.mainQueue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->stopPreview();
    });
    allowControl(true);
    _connected = false;
    connectedSocket.reset();
}

void LinkService::netServiceDidPublish(platform::NetService& service) {
    logLine("Bonjour Service Published: domain(%s) type(%s) name(%s) port(%i)",
            service.domain().c_str(), service.type().c_str(), service.name().c_str(),
            service.port());
    std::string text = platform::localized(
        "Camera name: %@.\n\nPlease make sure that your AppleTV is ON and \"Parnovis\" app is "
        "running on it. ");
    const auto at = text.find("%@");
    if (at != std::string::npos) text.replace(at, 2, service.name());
    {
        platform::MutexLock lock(_controllerLock);
        _publishedMessage = text;
        if (_passcodeUnreadable) return;  // the warning stays until the keychain is fixed
    }
    setMessageText(text);
}

void LinkService::netServiceDidNotPublish(platform::NetService& service, const std::string& error) {
    logLine("Failed to Publish Service: domain(%s) type(%s) name(%s) - %s",
            service.domain().c_str(), service.type().c_str(), service.name().c_str(),
            error.c_str());
}

// --- Senders -------------------------------------------------------------------------------

bool LinkService::canSend() const {
    return _connected && listenSocket && connectedSocket;
}

// The connection hands the frame to the kernel at once when nothing is queued before it (a
// non-blocking send on this thread, under the controller lock, so frames keep the lock's
// order), else queues it behind the others.
void LinkService::send(std::vector<uint8_t> frame) {
    _bytesGiven += frame.size();
    connectedSocket->write(std::move(frame), kWriteTag);
}

void LinkService::onVideoCodecExtraData(std::span<const uint8_t> record, int32_t width,
                                        int32_t height) {
    platform::MutexLock lock(_controllerLock);
    if (record.empty()) {
        videoCodecExtraData.reset();
    } else {
        videoCodecExtraData.emplace(record.begin(), record.end());
    }
    _video_width = width;
    _video_height = height;
    if (!canSend()) return;
    // A new picture size has a ceiling of its own; a limit the path set stays.
    _rate.setCeiling(platform::kLiveLinkEncoder.bitrateFor(width, height, 30));
    applyBitrate(std::nullopt);
    send(videoConfigFrame(record, width, height));
}

int32_t LinkService::pcmBitrate(int32_t channels, int32_t frequency) {
    return std::max(channels, 0) * std::max(frequency, 0) * 16;
}

int LinkService::notSentLowWatermarkFor(double bytesPerSecond) {
    int watermark = kNotSentLowWatermark;
    while (watermark < kMaxNotSentLowWatermark && watermark < bytesPerSecond * kNotSentHoldSeconds)
        watermark *= 2;
    return watermark;
}

BacklogGuard::Queue LinkService::lookAtPath() {
    // The kernel is asked at most once per kPathSampleSeconds; in between, the queue's bytes are
    // fresh and the wait is the one last estimated.
    const double now = env_.clock->now();
    if (_pathSampled && now - _pathSampledAt < kPathSampleSeconds)
        return {connectedSocket->queuedBytes(), _pathDelay};
    _pathSampled = true;
    _pathSampledAt = now;
    _pathDelay = 0;
    const auto path = connectedSocket->pathInfo();
    if (!path) return {connectedSocket->queuedBytes(), 0};
    _drain.onSample(now, _bytesGiven, path->queuedBytes + path->notSentBytes);
    const int watermark = notSentLowWatermarkFor(_drain.rate().value_or(0));
    if (watermark != _notSentLowWatermark) {
        connectedSocket->setNotSentLowWatermark(watermark);
        _notSentLowWatermark = watermark;
    }
    // How long a byte given to the connection now waits before the path takes it: the oldest
    // write in the link's queue has waited this long, the kernel's unsent bytes go out at the
    // path's rate, and a queue at the bottleneck shows as the round trip's growth over its
    // lowest.
    double delay = path->oldestQueuedAge;
    if (path->deliveryRate > 0)
        delay += static_cast<double>(path->notSentBytes) / path->deliveryRate;
    if (path->minRtt > 0) delay += std::max(0.0, path->rtt - path->minRtt);
    // Past the least watermark the kernel may hold much at a rate that has since fallen (a
    // receiver that stopped reading): those bytes have waited as long as none went out.
    if (path->notSentBytes > static_cast<size_t>(kNotSentLowWatermark))
        delay = std::max(delay, _drain.stalledFor(now));
    applyBitrate(
        _rate.onSample({path->deliveryRate, path->appLimited, delay, path->queuedBytes > 0}));
    _pathDelay = delay;
    return {path->queuedBytes, delay};
}

void LinkService::applyBitrate(const std::optional<VideoRateController::Change>& change) {
    if (change) {
        if (change->pathRate > 0) {
            logLine(
                "Link: video bit rate %d -> %d: the path delivers %.2f Mbit/s, bytes wait "
                "%.0f ms",
                change->from, change->to, change->pathRate / 1e6, change->queueDelay * 1e3);
        } else if (change->to < change->from) {
            logLine("Link: video bit rate %d -> %d: bytes wait %.0f ms", change->from, change->to,
                    change->queueDelay * 1e3);
        } else {
            logLine("Link: video bit rate %d -> %d: the path keeps up", change->from, change->to);
        }
    }
    const int32_t limit = _rate.limited() ? _rate.bitrate() : 0;
    if (env_.camera && limit != _appliedBitrateLimit) env_.camera->setBitrateLimit(limit);
    _appliedBitrateLimit = limit;
}

void LinkService::logBacklog(size_t queuedBytes) {
    if (backlog_.takeDropStarted()) {
        logLine("Link: the receiver reads too slowly: %zu bytes queued, dropping video and audio",
                queuedBytes);
    }
    if (backlog_.takeDropEnded()) {
        logLine("Link: the receiver caught up: %llu video frames and %llu audio buffers dropped",
                static_cast<unsigned long long>(backlog_.droppedVideo()),
                static_cast<unsigned long long>(backlog_.droppedAudio()));
    }
    if (backlog_.takeVideoDropEnded()) {
        logLine(
            "Link: bytes waited %.0f ms: %llu video frames (%llu bytes) dropped up to a key "
            "frame",
            backlog_.ageAtVideoDrop() * 1e3,
            static_cast<unsigned long long>(backlog_.droppedVideo()),
            static_cast<unsigned long long>(backlog_.droppedVideoBytes()));
    }
}

void LinkService::onVideoData(std::span<const uint8_t> frame, double time) {
    platform::MutexLock lock(_controllerLock);
    if (!canSend()) return;
    const BacklogGuard::Queue queue = lookAtPath();
    const auto decision = backlog_.onVideoFrame(frame, time, queue);
    if (decision.requestKeyFrame) requestKeyFrame();
    logBacklog(queue.bytes);
    if (decision.verdict == BacklogGuard::Verdict::Drop) return;
    // The bulk of the traffic: written from the encoder's buffer, copied only if it must wait.
    const auto head = videoFrameHead(frame.size());
    const auto tail = videoFrameTail(time);
    const std::span<const uint8_t> pieces[] = {head, frame, tail};
    _bytesGiven += head.size() + frame.size() + tail.size();
    connectedSocket->writePieces(pieces, kWriteTag);
    _rate.onVideoSent(frame.size());
}

void LinkService::onAudioCodecExtraData(std::span<const uint8_t> codecBytes, int32_t channels,
                                        int32_t frequency) {
    platform::MutexLock lock(_controllerLock);
    audioCodecExtraData.emplace(codecBytes.begin(), codecBytes.end());
    _channels = channels;
    _frequency = frequency;
    if (!canSend()) return;
    _rate.setAudioBitrate(pcmBitrate(channels, frequency));
    send(audioConfigFrame(codecBytes, channels, frequency));
}

// Audio goes whole while the path carries it: the video gives way first (a lower bit rate, then
// frames left out up to a key frame), so a recording, which times audio by its sample count,
// stays in sync. Only a path slower than the audio alone, or a receiver that stops reading,
// makes the guard drop audio too, and then the rest of such a recording's audio is early by
// what was dropped: a live picture and sound are worth more then than an unbroken file.
void LinkService::onAudioData(std::span<const uint8_t> pcm, double /*time*/) {
    platform::MutexLock lock(_controllerLock);
    if (!canSend()) return;
    const BacklogGuard::Queue queue = lookAtPath();
    const auto decision = backlog_.onAudio(queue);
    if (decision.requestKeyFrame) requestKeyFrame();
    logBacklog(queue.bytes);
    if (decision.verdict == BacklogGuard::Verdict::Drop) return;
    send(buildFrame(LinkMessageType::AudioSamples, pcm));
}

void LinkService::onCapturePhoto(std::span<const uint8_t> jpeg) {
    platform::MutexLock lock(_controllerLock);
    if (!canSend()) return;
    send(buildFrame(LinkMessageType::PhotoJpeg, jpeg));
}

void LinkService::onControlRequest(uint8_t type, std::optional<std::span<const uint8_t>> data) {
    platform::MutexLock lock(_controllerLock);
    if (!canSend()) return;
    send(buildFrame(type, {data.value_or(std::span<const uint8_t>{})}));
}

bool LinkService::isConnected() const {
    platform::MutexLock lock(_controllerLock);
    return _connected;
}

bool LinkService::isServing() const {
    platform::MutexLock lock(_controllerLock);
    return listenSocket != nullptr;
}

uint16_t LinkService::listeningPort() const {
    platform::MutexLock lock(_controllerLock);
    return listenSocket ? listenSocket->localPort() : 0;
}

size_t LinkService::queuedBytes() const {
    platform::MutexLock lock(_controllerLock);
    return connectedSocket ? connectedSocket->queuedBytes() : 0;
}

std::string LinkService::publishedName() const {
    platform::MutexLock lock(_controllerLock);
    return netService ? netService->name() : std::string();
}

// --- Dispatcher ----------------------------------------------------------------------------

namespace {

// How an accepted connection's command is carried out. The payload is at least as long as the
// message's layout needs.
using CommandRoute = void (*)(LinkService&, std::span<const uint8_t>);
struct CommandRoutes {
    std::array<CommandRoute, kHighestLinkCode + 1> byCode{};
    size_t added = 0;  // routes given, to catch a code given two
};

// Every message a receiver sends has one route, except Passcode, which only the passcode check
// reads; nothing else has one.
constexpr bool everyCommandHasOneRoute(const CommandRoutes& routes) {
    size_t commands = 0;
    if (routes.byCode[0] != nullptr) return false;
    for (const LinkMessageSpec& m : kLinkMessages) {
        const bool command = m.sentToCamera() && m.type != LinkMessageType::Passcode;
        if (command != (routes.byCode[m.code()] != nullptr)) return false;
        commands += command ? 1 : 0;
    }
    return routes.added == commands;
}

}  // namespace

void LinkService::dispatchCommand(uint8_t code, std::span<const uint8_t> payload) {
    using T = LinkMessageType;
    using P = std::span<const uint8_t>;
    static constexpr CommandRoutes kRoutes = [] {
        CommandRoutes r;
        auto route = [&r](T type, CommandRoute run) {
            r.byCode[static_cast<uint8_t>(type)] = run;
            ++r.added;
        };
        route(T::SwapCamera, [](LinkService& s, P) { s.swapCamera(); });
        route(T::RotateCamera, [](LinkService& s, P) {
            logLine("rotateCamera");
            if (s.env_.camera) s.env_.camera->rotateCamera();
        });
        route(T::TorchOn, [](LinkService& s, P) { s.turnOnCameraFlash(true); });
        route(T::TorchOff, [](LinkService& s, P) { s.turnOnCameraFlash(false); });
        route(T::VideoMode, [](LinkService& s, P) { s.setCameraPhotoMode(false); });
        route(T::PhotoMode, [](LinkService& s, P) { s.setCameraPhotoMode(true); });
        route(T::TakePhoto, [](LinkService& s, P) {
            if (s.env_.camera) s.env_.camera->captureNow();
        });
        route(T::ForceKeyFrame, [](LinkService& s, P) { s.requestKeyFrame(); });
        route(T::RecordStart, [](LinkService& s, P) { s.onStartStopRecord(true); });
        route(T::RecordStop, [](LinkService& s, P) { s.onStartStopRecord(false); });
        route(T::RecordDuration,
              [](LinkService& s, P p) { s.onUpdateRecordDuration(*readRecordDuration(p)); });
        route(T::ToggleMirroring, [](LinkService& s, P) {
            s.env_.mainQueue->async([weak = s.weak_from_this()] {
                if (auto self = weak.lock()) self->onButtonMirror();
            });
        });
        route(T::FocusPoint, [](LinkService& s, P p) { s.focusPointCommand(p); });
        route(T::ZoomIn, [](LinkService& s, P) {
            if (s.env_.camera) s.env_.camera->zoomWithChangeValue(0.2f);
        });
        route(T::ZoomOut, [](LinkService& s, P) {
            if (s.env_.camera) s.env_.camera->zoomWithChangeValue(-0.2f);
        });
        route(T::AllowAutoLock,
              [](LinkService& s, P) { s.env_.idleTimer->setIdleTimerDisabled(false); });
        route(T::ShowControls, [](LinkService& s, P) { s.allowControl(true); });
        route(T::HideControls, [](LinkService& s, P) { s.allowControl(false); });
        // The resolution codes are the camera's own resolution numbers.
        route(T::ResolutionHigh, [](LinkService& s, P) {
            if (s.env_.camera) s.env_.camera->changeCameraResolution(29);
        });
        route(T::Resolution1280x720, [](LinkService& s, P) {
            if (s.env_.camera) s.env_.camera->changeCameraResolution(30);
        });
        route(T::Resolution640x480, [](LinkService& s, P) {
            if (s.env_.camera) s.env_.camera->changeCameraResolution(31);
        });
        return r;
    }();
    static_assert(everyCommandHasOneRoute(kRoutes),
                  "every message a receiver sends (but Passcode) needs exactly one route");
    const auto& routes = kRoutes.byCode;

    const LinkMessageSpec* spec = linkMessageSpec(code);
    if (!spec || !routes[code]) return;  // 5, 6, 14..18, 23, 27, 28 and unknown codes
    if (payload.size() < minimumPayloadSize(spec->toCamera)) return;  // too short to read
    routes[code](*this, payload);
}

void LinkService::reportTorchState() {
    if (!env_.camera || !env_.camera->hasTorch()) {
        onControlRequest(LinkMessageType::TorchUnavailable);
        return;
    }
    // A receiver takes TorchAvailable for a torch that is off; the state follows so that a
    // camera whose torch was left on (before a swap, or before this connection) is told as it is.
    onControlRequest(LinkMessageType::TorchAvailable);
    onControlRequest(env_.camera->isTorchOn() ? LinkMessageType::TorchOn
                                              : LinkMessageType::TorchOff);
}

void LinkService::requestKeyFrame() {
    if (env_.camera) env_.camera->requestKeyFrame();
}

void LinkService::stopCamera() {
    // The receiver no longer watches; the camera goes on only if RTSP players do.
    if (env_.camera) env_.camera->shutdown();
}

void LinkService::focusPointCommand(std::span<const uint8_t> payload) {
    const auto point = readFocusPoint(payload);
    if (!point) return;
    // The receiver's floats: a point that is not a number is ignored, one off the picture is
    // taken to the nearest edge, so the camera only ever sees a point on the picture.
    if (!std::isfinite(point->x) || !std::isfinite(point->y)) {
        logLine("Link: ignoring a focus point that is not a number");
        return;
    }
    const double x = std::clamp(static_cast<double>(point->x), 0.0, 1.0);
    const double y = std::clamp(static_cast<double>(point->y), 0.0, 1.0);
    logLine("orignal(%0.1f, %0.1f)", x, y);
    const int64_t o = orientationLast();
    const bool front = env_.camera && env_.camera->isFontCamera();
    const bool mirrored = env_.camera && env_.camera->isRealMirroring();
    double tx = x;
    double ty = y;
    switch (o) {
        case 3:
            tx = front ? 1 - x : x;
            if (mirrored) tx = 1 - tx;
            ty = front ? 1 - y : y;
            break;
        case 4:
            tx = front ? x : 1 - x;
            if (mirrored) tx = 1 - tx;
            ty = front ? y : 1 - y;
            break;
        case 1:
            tx = y;
            ty = mirrored ? x : 1 - x;
            break;
        case 2:
            tx = 1 - y;
            ty = mirrored ? 1 - x : x;
            break;
        default:
            break;
    }
    logLine("transform1(%0.1f, %0.1f)", tx, ty);
    logLine("final(%0.1f, %0.1f)", tx, ty);
    if (env_.camera) env_.camera->focusCameraAtPoint(tx, ty);
}

}  // namespace vistrelo::link
