/*
 * Runs one player's RTSP connection, from the bytes on its control channel to the H.264 and audio
 * packets sent to it. Incoming bytes are framed into requests and interleaved RTCP; respond()
 * picks the answer, SETUP builds a UDP or an interleaved transport, and PLAY lets frames through.
 * Frames then pass from onVideoData() or onAudioData() through a packetizer and a StreamSink to
 * that transport. Session, transports, packetizers and play state are shared by the control and
 * frame paths under _lock, and helpers such as media() and newVideoSource() expect it to be held
 * already. Calls that ask the server for a key frame or to drop the connection come after the lock
 * is released.
 */
#include "rtsp/RTSPClientConnection.h"

#include <vector>

#include "h264/NalTypes.h"
#include "platform/Log.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/SessionDescription.h"

namespace vistrelo::rtsp {
namespace {

// A player that takes nothing from an interleaved session for this long (without a session
// time-out to go by) is let go: its connection is closed.
constexpr double kInterleavedWriteTimeout = 60.0;

// The packetizer's output for one stream of a session's transport (null: counted, not sent).
class StreamSink final : public RtpPacketSink {
  public:
    // The transport is borrowed, not owned: a sink is made for one frame and used up while the
    // connection's lock keeps the transport in place.
    StreamSink(MediaTransport* transport, size_t stream) : _transport(transport), _stream(stream) {}
    void sendRTP(std::span<const uint8_t> packet) override {
        if (_transport) _transport->sendRtp(_stream, packet);
    }
    void sendRTCP(std::span<const uint8_t> packet) override {
        if (_transport) _transport->sendRtcp(_stream, packet);
    }

  private:
    MediaTransport* const _transport;
    const size_t _stream;
};

// The answer decides whether a frame may end a gap in the video (admitFrame). Empty units are
// passed over before their header byte is read.
bool containsIdr(std::span<const std::span<const uint8_t>> units) {
    for (const auto& unit : units) {
        if (!unit.empty() && h264::nalUnitType(unit[0]) == h264::kNalIDR) return true;
    }
    return false;
}

}  // namespace

// The connection has to be owned by a shared_ptr from the start: its timer holds it through
// weak_from_this(), which without such an owner would give an empty pointer and a timer that does
// nothing. `server` must not be null, as its clock, queue and sockets are read here and in the
// constructor.
std::shared_ptr<RTSPClientConnection> RTSPClientConnection::createWithChannel(
    std::shared_ptr<ControlChannel> channel, const std::shared_ptr<RTSPServer>& server,
    std::optional<RtpEnvironment> environment) {
    RtpEnvironment env = environment ? std::move(*environment) : rtpEnvironment(server->clock());
    return std::shared_ptr<RTSPClientConnection>(
        new RTSPClientConnection(std::move(channel), server, std::move(env)));
}

// The environment is copied for the random source and the video packetizer and then moved to the
// audio one, so _audio must be declared after both: members are initialised in declaration order,
// not in the order of this list.
RTSPClientConnection::RTSPClientConnection(std::shared_ptr<ControlChannel> channel,
                                           const std::shared_ptr<RTSPServer>& server,
                                           RtpEnvironment environment)
    : _server(server),
      _sockets(server->sockets()),
      _clock(server->clock()),
      _queue(server->queue()),
      _random(environment.random),
      _s(std::move(channel)),
      _rtp(environment),
      _audio(std::move(environment)) {}

// Also runs after an earlier shutdown(), when there is nothing left to cancel or close.
RTSPClientConnection::~RTSPClientConnection() {
    shutdown();
}

// Takes bytes in whatever pieces the socket delivers. One call may complete several requests and
// interleaved frames, or none, in which case the bytes wait in the framer.
void RTSPClientConnection::onSocketData(std::span<const uint8_t> data) {
    if (_closed) return;
    // Empty data means the player has closed its end. The media stops first, then the control
    // channel, and the server is told last.
    if (data.empty()) {
        tearDown();
        closeControl();
        if (auto server = _server.lock()) server->shutdownConnection(this);
        return;
    }
    // Any bytes at all count as a sign of life, even a part of a request or a frame that is
    // ignored later.
    heard();
    _framer.append(data);
    while (!_closed) {
        // At each turn an interleaved frame is looked for before a request, since on TCP the
        // player's RTCP shares the connection with its requests.
        if (auto frame = _framer.nextInterleaved()) {
            onInterleaved(*frame);
            continue;
        }
        auto request = _framer.next();
        if (!request) break;
        handleRequest(*request);
    }
    if (_framer.overflowed() && !_closed) {
        platform::logLine("RTSP request larger than %zu bytes: closing the connection",
                          RequestFramer::kMaxRequestBytes);
        shutdown();
        if (auto server = _server.lock()) server->shutdownConnection(this);
        return;
    }
    std::shared_ptr<ControlChannel> channel;
    {
        // The channel is copied under the lock and used outside it; the copy keeps it alive should
        // another call let go of it meanwhile.
        platform::MutexLock lock(_lock);
        channel = _s;
    }
    // Bytes left over here belong to a request or frame whose rest has yet to arrive.
    if (channel) channel->setPartialRequest(_framer.buffered() > 0);
}

// Classifies the raw bytes before parsing them, so a malformed request is answered from its
// verdict alone and never reaches respond(). A successful PLAY takes its own way out, through
// startPlaying().
void RTSPClientConnection::handleRequest(std::span<const uint8_t> request) {
    std::shared_ptr<ControlChannel> channel;
    {
        platform::MutexLock lock(_lock);
        channel = _s;
    }
    const RequestVerdict verdict = classifyRequest(request);
    switch (verdict.kind) {
        case RequestVerdict::kWellFormed:
            break;
        case RequestVerdict::kBadRequest:
            if (channel) channel->send(badRequestResponse(verdict.cseq));
            return;
        case RequestVerdict::kVersionNotSupported:
            if (channel) channel->send(versionNotSupportedResponse(verdict.cseq));
            return;
        // An RTSP answer is matched to its request by CSeq, so without one no answer could be
        // understood and the connection ends instead.
        case RequestVerdict::kUnanswerable:
            platform::logLine("RTSP request without a readable CSeq: closing the connection");
            shutdown();
            if (auto server = _server.lock()) server->shutdownConnection(this);
            return;
    }
    const auto message = RTSPMessage::createWithData(request);
    if (!message) return;
    // Set by respond() only when a PLAY was accepted. Its answer may not be sent here like the
    // others, because queuing it and starting the media have to be one step.
    bool played = false;
    std::string response = respond(*message, played);
    if (!played) {
        if (channel) channel->send(std::move(response));
        return;
    }
    startPlaying(channel, std::move(response));
    if (auto server = _server.lock()) server->onPlay();
}

// Only frames on an RTCP channel of the current interleaved session are read; those on other
// channels, or arriving without a session, are passed over.
void RTSPClientConnection::onInterleaved(const InterleavedFrame& frame) {
    bool rtcp = false;
    {
        platform::MutexLock lock(_lock);
        rtcp = _session && _tcp && _tcp->streamOfRtcpChannel(frame.channel);
    }
    if (!rtcp) return;
    // Comes before the report check on purpose: key frame feedback may arrive in a packet that
    // does not begin with a sender or receiver report, and it would be lost after the return
    // below.
    checkKeyFrameCues(frame.data);
    // Every byte already counted as a sign of life; a report is also counted as one.
    if (!isRtcpReport(frame.data)) return;
    logReceptionReports(frame.data);
    if (auto server = _server.lock()) server->onRtcpReport();
}

void RTSPClientConnection::startPlaying(const std::shared_ptr<ControlChannel>& channel,
                                        std::string response) {
    // The answer is queued under the lock that the frame thread takes before it sends, so on
    // TCP no media frame can go ahead of it.
    platform::MutexLock lock(_lock);
    _state = kPlaying;
    // With the state now playing, the next frame may come at any moment; this makes the packetizer
    // skip frames until one with an IDR slice, the first that a player can decode.
    _rtp.setFirst();
    if (channel) channel->send(std::move(response));
}

// Builds the answer to a well-formed request without sending it. SETUP and TEARDOWN take effect
// here, while PLAY only checks the state and gathers its numbers, leaving the start to
// startPlaying().
std::string RTSPClientConnection::respond(const RTSPMessage& message, bool& played) {
    switch (methodOf(message.command())) {
        case RtspMethod::Options:
            return optionsResponse(message);
        case RtspMethod::Describe: {
            // Before the encoder has given its configuration record there is nothing to
            // describe (the camera bridge listens from start-up): the player is asked to come
            // back.
            auto server = _server.lock();
            if (!server || server->getConfigData().empty()) return notReadyResponse(message);
            // makeSDP() takes _lock itself, so it is called before the block below that holds it.
            const std::string sdp = makeSDP();
            std::string contentBase = rtspUrl("", kDefaultRtspPort);
            {
                platform::MutexLock lock(_lock);
                if (_s) contentBase = rtspUrl(_s->localAddress(), _s->localPort());
            }
            return describeResponse(message, contentBase, longDate(_clock->wallNow()), sdp);
        }
        case RtspMethod::Setup:
            return respondToSetup(message);
        case RtspMethod::Play: {
            std::optional<std::string> session;
            std::vector<RtpInfo> streams;
            {
                platform::MutexLock lock(_lock);
                // PLAY is accepted only between a SETUP and the first PLAY; a second one while
                // playing gets the wrong-state answer.
                if (_state != kSetUp) return wrongStateResponse(message);
                session = _session;
                // The first packets' numbers, so that the player times them without waiting
                // for a sender report.
                const std::string base =
                    _s ? rtspUrl(_s->localAddress(), _s->localPort()) : rtspUrl("", 0);
                if (_videoSetUp && _audioSetUp) {
                    // A player puts every stream's RTP-Info time at the same instant (RFC 2326
                    // 12.33): both media clocks start at one instant, a little before PLAY so
                    // that the first samples, captured around it, come after it.
                    const double instant = _clock->now() - kPlayClockLead;
                    // Called for its effect: the first timestampFor() fixes the stream's time
                    // base, and a base already fixed is kept. With both fixed at one instant,
                    // samples taken 0.5 s after it are 45,000 ticks past the video's base and, at
                    // a 48 kHz audio clock, 24,000 past the audio's.
                    if (!_rtp.reports().started()) _rtp.reports().timestampFor(instant);
                    RtpSenderReports* audio = _audio.reports();
                    if (audio && !audio->started()) audio->timestampFor(instant);
                }
                // The video entry is left out only when audio alone was set up.
                if (_videoSetUp || !_audioSetUp) {
                    const RtpStart start = _rtp.playStart();
                    streams.push_back(
                        {base + std::string(kVideoControl), start.sequence, start.rtpTime});
                }
                if (_audioSetUp) {
                    const RtpStart start = _audio.playStart();
                    streams.push_back(
                        {base + std::string(kAudioControl), start.sequence, start.rtpTime});
                }
            }
            // Playing starts as this answer is queued (startPlaying).
            played = true;
            // After a TEARDOWN that came before any PLAY there is no identifier left to name.
            return playResponse(message, session, streams);
        }
        case RtspMethod::Teardown:
            // Ends the session but not the control connection, which still has to carry this
            // answer and may bring a new SETUP.
            tearDown();
            return teardownResponse(message);
        case RtspMethod::GetParameter:
            // A keep-alive (every request counts as one); no parameters are offered.
            return getParameterResponse(message);
        case RtspMethod::Other:
            break;
    }
    platform::logLine("RTSP method %s not handled", message.command().c_str());
    return methodNotRecognisedResponse(message);
}

namespace {

// Whether a SETUP's URL names the audio track: its last path segment is the audio control.
bool namesAudioTrack(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // The length is tested first, so the subtraction in the next line cannot wrap around.
    if (url.size() < kAudioControl.size() ||
        url.substr(url.size() - kAudioControl.size()) != kAudioControl)
        return false;
    // The character before the control name must be a slash, so a longer segment that merely ends
    // in the same letters is not taken for the audio track.
    return url.size() == kAudioControl.size() || url[url.size() - kAudioControl.size() - 1] == '/';
}

// The identifier of a Session header ("ID" or "ID;timeout=N").
std::string sessionIdOf(const std::string& value) {
    // Without a semicolon find() gives npos and the whole value is kept: "42;timeout=60" and "42"
    // both yield "42".
    return value.substr(0, value.find(';'));
}

}  // namespace

// Handles SETUP in three steps: refuse what cannot be served before anything is changed, decide
// whether the stream joins the running session, then build the transport and answer. A SETUP that
// does not qualify to join, for instance one for a stream already set up, starts a new session in
// place of the old.
std::string RTSPClientConnection::respondToSetup(const RTSPMessage& message) {
    const auto transport = message.valueForOption("transport");
    const auto request = transport ? parseTransport(*transport) : std::nullopt;
    if (!request) return setupRefusedResponse(message);
    auto server = _server.lock();
    const double timeout = server ? server->sessionTimeout() : 0;
    const bool tcp = request->lower == TransportRequest::Lower::Tcp;
    const bool audio = namesAudioTrack(message.url());
    int32_t sampleRate = 0;
    // The rate is taken here because the audio packetizer needs it when it is reset for the new
    // stream.
    if (audio) {
        // Before the microphone's first buffer there is no audio stream to set up.
        const AudioTrackConfig config = server ? server->audioConfig() : AudioTrackConfig{};
        if (!config.valid()) return setupRefusedResponse(message);
        sampleRate = config.sampleRate;
    }
    const auto named = message.valueForOption("session");
    bool join = false;
    {
        platform::MutexLock lock(_lock);
        // The player's second stream: same session, same lower transport, a stream it lacks.
        join = named && _session && sessionIdOf(*named) == *_session &&
               (tcp ? _tcp != nullptr : _udp != nullptr) && !(audio ? _audioSetUp : _videoSetUp);
    }
    StreamSetup made;
    if (!audio && !join) {
        // The video alone in a new session, as a SETUP always made.
        if (tcp) {
            const auto [session, channels] = createInterleavedSession(request->interleaved);
            made = {session, channels};
        } else {
            made = {createSession(request->ports.rtp, request->ports.rtcp), std::nullopt};
        }
    } else {
        // Serves the remaining cases: audio alone in a new session, audio joining video and video
        // joining audio.
        made = setupStream(audio ? kAudioStream : MediaTransport::kVideoStream, *request, join,
                           sampleRate);
    }
    // From here the session time-out applies. A timer already pending is left as it is and reads
    // the limit anew when it fires.
    armLivenessTimer();
    if (tcp) {
        // The cast drops fractions of a second, so a time-out of 60.5 is announced as 60 and the
        // player errs on the early side.
        return interleavedSetupResponse(message, made.session,
                                        made.channels.value_or(InterleavedChannels{}),
                                        static_cast<int>(timeout));
    }
    // The player needs the server's port pair to know where its RTCP is to go.
    const ServerPorts serverPorts = server ? server->mediaPorts() : ServerPorts{};
    return setupResponse(message, made.session, request->ports, serverPorts,
                         static_cast<int>(timeout));
}

// Adds one stream to the session, after replacing session and transport when `join` is false. With
// `join` true a session must exist, since its identifier is read without a check. `sampleRate`
// matters for audio only; the video passes 0.
RTSPClientConnection::StreamSetup RTSPClientConnection::setupStream(size_t stream,
                                                                    const TransportRequest& request,
                                                                    bool join, int32_t sampleRate) {
    auto server = _server.lock();
    const size_t cap = server ? server->interleavedBacklogCap() : InterleavedBacklog::kDefaultCap;
    const double sessionTimeout = server ? server->sessionTimeout() : 0;
    const bool tcp = request.lower == TransportRequest::Lower::Tcp;
    platform::MutexLock lock(_lock);
    if (!join) {
        // A new session of this stream alone.
        _udp.reset();
        _tcp.reset();
        if (tcp) {
            _tcp = std::make_unique<InterleavedMediaTransport>(_s, cap);
            if (_s) _s->carryMedia(sessionTimeout > 0 ? sessionTimeout : kInterleavedWriteTimeout);
        } else {
            _udp = std::make_unique<UdpMediaTransport>(server ? server->rtpSocket() : nullptr,
                                                       server ? server->rtcpSocket() : nullptr);
        }
        _session = std::to_string(kernelRandom64());
        _state = kSetUp;
        _framesDropped = 0;
        _videoSetUp = false;
        _audioSetUp = false;
        // Renewed even when only audio is being set up, so that the SSRC and totals of the
        // replaced session do not carry over.
        newVideoSource();
    }
    StreamSetup made{*_session, std::nullopt};
    if (_tcp) {
        // The player may have named no channels; the pair settled on is returned so that the
        // answer can tell it which to read.
        const InterleavedChannels channels = _tcp->channelsFor(stream, request.interleaved);
        _tcp->setStream(stream, channels);
        made.channels = channels;
    } else if (_udp) {
        const std::string peer = _s ? _s->peerAddress() : std::string("0.0.0.0");
        _udp->setStream(stream, peer, request.ports);
    }
    if (stream == kAudioStream) {
        _audioSetUp = true;
        _audio.reset(sampleRate);
    } else {
        _videoSetUp = true;
        newVideoSource();
        // Video that joins a session already playing gets no further PLAY, which would be refused
        // in this state, so the wait for an IDR slice is set here.
        if (_state == kPlaying) _rtp.setFirst();
    }
    return made;
}

// Describes the streams as they stand now: audio is passed along with whatever configuration the
// server has, valid or not, and a vanished server gives empty values. Takes _lock for the address,
// so callers must not hold it.
std::string RTSPClientConnection::makeSDP() {
    auto server = _server.lock();
    const std::vector<uint8_t> config = server ? server->getConfigData() : std::vector<uint8_t>();
    const int32_t bitrate = server ? server->bitrate() : 0;
    std::string address = "0.0.0.0";
    {
        platform::MutexLock lock(_lock);
        if (_s) address = _s->localAddress();
    }
    // The source gives 31-bit numbers, so the version stays non-negative even where long has 32
    // bits.
    const long version = static_cast<long>(_random());
    const AudioTrackConfig audio = server ? server->audioConfig() : AudioTrackConfig{};
    return makeSessionDescription(config, bitrate, address, version, audio);
}

// Starts a session of the video alone over UDP, replacing any earlier session and its transport.
// Audio has to be set up again afterwards, because its flag is cleared.
std::string RTSPClientConnection::createSession(int32_t rtpPort, int32_t rtcpPort) {
    auto server = _server.lock();
    platform::MutexLock lock(_lock);
    const std::string peer = _s ? _s->peerAddress() : std::string("0.0.0.0");
    // Media goes out from the server's pair, so the player's RTCP comes back to the port the
    // server reads. A SETUP that replaces an earlier one simply sends elsewhere.
    _udp = std::make_unique<UdpMediaTransport>(server ? server->rtpSocket() : nullptr,
                                               server ? server->rtcpSocket() : nullptr);
    _udp->setStream(MediaTransport::kVideoStream, peer, {rtpPort, rtcpPort});
    _tcp.reset();
    // 64 bits from the kernel: no player can guess another's session.
    _session = std::to_string(kernelRandom64());
    _state = kSetUp;
    _framesDropped = 0;
    _videoSetUp = true;
    _audioSetUp = false;
    newVideoSource();
    return *_session;
}

// The interleaved counterpart of createSession(): media travels on the control connection, so the
// transport is given the channel itself and a cap on the data that may wait in it. Returns the
// identifier and the channel pair chosen for the answer.
std::pair<std::string, InterleavedChannels> RTSPClientConnection::createInterleavedSession(
    std::optional<InterleavedChannels> channels) {
    auto server = _server.lock();
    const size_t cap = server ? server->interleavedBacklogCap() : InterleavedBacklog::kDefaultCap;
    const double sessionTimeout = server ? server->sessionTimeout() : 0;
    platform::MutexLock lock(_lock);
    auto transport = std::make_unique<InterleavedMediaTransport>(_s, cap);
    const InterleavedChannels chosen =
        transport->channelsFor(MediaTransport::kVideoStream, channels);
    transport->setStream(MediaTransport::kVideoStream, chosen);
    if (_s) {
        // A player that reads nothing at all for its session time-out is gone; one that reads
        // slowly keeps its connection and loses frames instead.
        _s->carryMedia(sessionTimeout > 0 ? sessionTimeout : kInterleavedWriteTimeout);
    }
    _tcp = std::move(transport);
    _udp.reset();
    _session = std::to_string(kernelRandom64());
    _state = kSetUp;
    _framesDropped = 0;
    _videoSetUp = true;
    _audioSetUp = false;
    newVideoSource();
    return {*_session, chosen};
}

// Leaves _state as it was: after a TEARDOWN while playing, video frames still run through the
// packetizer with no transport, whereas audio stops because it checks for the session.
void RTSPClientConnection::tearDown() {
    platform::MutexLock lock(_lock);
    _udp.reset();
    _tcp.reset();
    _session.reset();
}

// The loss and intra-request trackers describe the old SSRC's reports, so they are cleared
// together with the packetizer; otherwise the new source's first report would be measured against
// the old one's. The caller holds _lock.
void RTSPClientConnection::newVideoSource() {
    _rtp.reset();
    _videoLoss.reset();
    _videoFir.reset();
}

// Null after a TEARDOWN or before any SETUP. The pointer is good only while the caller holds
// _lock, since a SETUP or TEARDOWN destroys the transport.
MediaTransport* RTSPClientConnection::media() {
    if (_udp) return _udp.get();
    return _tcp.get();
}

// The flag goes up first, so that later socket data, RTCP and timer calls return at once. Channel
// and timer are moved out under the lock but closed and cancelled after it, so a callback they set
// off can take _lock.
void RTSPClientConnection::closeControl() {
    _closed = true;
    std::shared_ptr<ControlChannel> channel;
    std::shared_ptr<platform::DelayedTask> liveness;
    {
        platform::MutexLock lock(_lock);
        channel = std::move(_s);
        liveness = std::move(_liveness);
    }
    if (liveness) liveness->cancel();
    if (channel) channel->close();
}

// Stops the media, then the timer and the channel, again acting on them outside the lock. A second
// call finds both pointers empty and does nothing.
void RTSPClientConnection::shutdown() {
    tearDown();
    std::shared_ptr<ControlChannel> channel;
    std::shared_ptr<platform::DelayedTask> liveness;
    {
        platform::MutexLock lock(_lock);
        channel = std::move(_s);
        liveness = std::move(_liveness);
    }
    if (liveness) liveness->cancel();
    if (channel) channel->close();
}

// Seconds of silence allowed, where 0 or less means no limit. With a session time-out of 60 and an
// idle time-out of 20 the limit is 20 before SETUP and 60 after it; with the session time-out at
// 0, the idle one holds throughout. Takes _lock, so callers must not hold it.
double RTSPClientConnection::livenessLimit() const {
    auto server = _server.lock();
    if (!server) return 0;
    bool hasSession = false;
    {
        platform::MutexLock lock(_lock);
        hasSession = _session.has_value();
    }
    if (hasSession && server->sessionTimeout() > 0) return server->sessionTimeout();
    return server->idleTimeout();
}

// Only the time is noted; a pending timer is not moved, which spares cancelling and arming one for
// every packet.
void RTSPClientConnection::heard() {
    _lastHeard = _clock->now();
    armLivenessTimer();
}

void RTSPClientConnection::armLivenessTimer() {
    if (_closed) return;
    const double limit = livenessLimit();
    if (limit <= 0) return;
    auto queue = _queue.lock();
    if (!queue) return;
    platform::MutexLock lock(_lock);
    // One timer at a time: when it fires it looks at the time since the last sign of life and
    // arms itself again for the rest.
    if (_liveness || !_s) return;
    // Zero stands for nothing heard yet, and the silence is then counted from now.
    if (_lastHeard == 0) _lastHeard = _clock->now();
    // With a limit of 60 s and the last sign of life 45 s ago, the timer is set for 15 s.
    const double remaining = limit - (_clock->now() - _lastHeard);
    // The weak pointer lets the connection be destroyed while its timer is pending; the timer then
    // finds nothing to do.
    _liveness = _clock->runAfter(remaining, queue, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onLivenessTimer();
    });
}

void RTSPClientConnection::onLivenessTimer() {
    {
        platform::MutexLock lock(_lock);
        // Must be cleared before arming again, because armLivenessTimer() does nothing while a
        // timer is recorded.
        _liveness.reset();
    }
    if (_closed) return;
    const double limit = livenessLimit();
    if (limit <= 0) return;
    // Armed at 0 s with a limit of 60 and last heard from at 50 s, it fires at 60, sees 10 s of
    // silence and arms itself for another 50, to fire at 110.
    if (_clock->now() - _lastHeard < limit) {
        armLivenessTimer();
        return;
    }
    // Read before shutdown(), which erases the identifier the log line names.
    const auto session = this->session();
    if (session) {
        platform::logLine("RTSP session %s timed out: closing it", session->c_str());
    } else {
        platform::logLine("RTSP connection idle: closing it");
    }
    shutdown();
    if (auto server = _server.lock()) server->shutdownConnection(this);
}

void RTSPClientConnection::onVideoData(std::span<const std::span<const uint8_t>> units,
                                       double pts) {
    // Carried out of the locked block so that the server is asked without _lock held.
    bool askForKeyFrame = false;
    {
        platform::MutexLock lock(_lock);
        if (_state != kPlaying || !_videoSetUp) return;
        MediaTransport* transport = media();
        // A refused frame never reaches the packetizer and so uses up no sequence numbers: the
        // player sees a pause in the video, not lost packets.
        if (transport && !admitFrame(*transport, containsIdr(units), askForKeyFrame)) {
            ++_framesDropped;
        } else {
            // After TEARDOWN (no transport) frames are still packetized and counted, not sent.
            StreamSink sink(transport, MediaTransport::kVideoStream);
            _rtp.onVideoData(units, pts, sink);
            if (transport) transport->endFrame(MediaTransport::kVideoStream);
        }
    }
    if (askForKeyFrame) {
        if (auto server = _server.lock()) server->requestKeyFrame();
    }
}

// Passes on the transport's decision about a frame and logs only the two edges of a gap, its first
// dropped frame and the key frame that ends it, not each frame between. The caller holds _lock.
bool RTSPClientConnection::admitFrame(MediaTransport& transport, bool keyFrame,
                                      bool& askForKeyFrame) {
    // Must be read before the transport decides, since that call may begin or end the gap. It is
    // true only with an interleaved transport, which is why _tcp can be used in the last log line.
    const bool wasDropping = _tcp && _tcp->backlog().dropping();
    const auto decision = transport.admitFrame(MediaTransport::kVideoStream, keyFrame);
    askForKeyFrame = decision.requestKeyFrame;
    if (!decision.send) {
        if (!wasDropping)
            platform::logLine(
                "RTSP player reads too slowly: video dropped up to the next key frame");
        return false;
    }
    if (wasDropping)
        platform::logLine("RTSP player caught up at a key frame after %llu frames dropped",
                          static_cast<unsigned long long>(_tcp->backlog().droppedInGap()));
    return true;
}

// Sends one access unit. Unlike video, audio without a transport is dropped before the packetizer,
// so nothing is counted after a TEARDOWN.
void RTSPClientConnection::onAudioData(std::span<const uint8_t> accessUnit, double pts) {
    platform::MutexLock lock(_lock);
    if (_state != kPlaying || !_audioSetUp || !_session) return;
    MediaTransport* transport = media();
    if (!transport) return;
    // Small and independent, access units are dropped with the video while the connection is
    // behind; they neither begin nor end such a gap, which only a key frame may end.
    if (_tcp && _tcp->backlog().dropping()) return;
    StreamSink sink(transport, kAudioStream);
    // The packetizer takes a list of units, so the single one is wrapped in an array of one.
    const std::span<const uint8_t> units[] = {accessUnit};
    _audio.onAudioData(units, pts, sink);
    transport->endFrame(kAudioStream);
}

// The session is checked too, because the state stays at playing after a TEARDOWN.
bool RTSPClientConnection::playsAudio() const {
    platform::MutexLock lock(_lock);
    return _state == kPlaying && _audioSetUp && _session.has_value();
}

// Always false for interleaved sessions, whose RTCP arrives on the control connection.
bool RTSPClientConnection::isRtcpPeer(const std::string& host, uint16_t port) const {
    platform::MutexLock lock(_lock);
    return _session && _udp && _udp->isRtcpPeer(host, port);
}

// Answers true only for a compound report from this player's own RTCP address, and only such a
// report counts as a sign of life. Feedback in any other form is still looked at for key frame
// cues, though the answer is then false.
bool RTSPClientConnection::onRTCP(const std::string& host, uint16_t port,
                                  std::span<const uint8_t> data) {
    if (_closed || !isRtcpPeer(host, port)) return false;
    checkKeyFrameCues(data);
    if (!isRtcpReport(data)) return false;
    heard();
    logReceptionReports(data);
    return true;
}

// Turns signs of lost video into one request for a key frame, however many cues a datagram holds;
// the last one found names the cause. Cues about other sources, the audio among them, are ignored.
void RTSPClientConnection::checkKeyFrameCues(std::span<const uint8_t> rtcp) {
    const char* cause = nullptr;
    std::string session;
    {
        platform::MutexLock lock(_lock);
        if (_state != kPlaying || !_videoSetUp || !_session) return;
        const uint32_t video = _rtp.ssrc();
        for (const auto& block : receptionReports(rtcp)) {
            // The SSRC is compared first so that blocks about the audio never touch the video's
            // loss record.
            if (block.ssrc == video && _videoLoss.rose(block)) cause = "receiver report";
        }
        for (const auto& feedback : keyFrameFeedback(rtcp)) {
            if (feedback.mediaSsrc != video) continue;
            if (feedback.kind == KeyFrameFeedback::Kind::PictureLoss) {
                cause = "picture loss indication";
            } else if (_videoFir.isNew(feedback)) {
                cause = "full intra request";
            }
        }
        session = *_session;
    }
    if (!cause) return;
    if (auto server = _server.lock()) server->requestKeyFrameAfterLoss(session, cause);
}

// Logs at most one line per datagram. The first block about one of this session's streams settles
// it: it is logged, or nothing is if that stream had its line less than 10 s ago.
void RTSPClientConnection::logReceptionReports(std::span<const uint8_t> report) {
    const auto blocks = receptionReports(report);
    if (blocks.empty()) return;
    std::string line;
    {
        platform::MutexLock lock(_lock);
        for (const auto& block : blocks) {
            RtpSenderReports* stream = nullptr;
            std::string who = "RTSP session " + _session.value_or("-");
            if (block.ssrc == _rtp.ssrc()) {
                stream = &_rtp.reports();
            } else if (_audioSetUp && _audio.reports() && block.ssrc == _audio.ssrc()) {
                stream = _audio.reports();
                who += " (audio)";
            }
            if (!stream) continue;
            if (!stream->takeReceptionLogTurn(_clock->now())) break;
            // The stream's own clock rate turns jitter into time: 369 ticks are 4.1 ms at the
            // video's 90 kHz.
            line = receptionReportText(who, block, stream->clockRate());
            break;
        }
    }
    // The text contains a percent sign of its own, so it is passed as an argument and not as the
    // format.
    if (!line.empty()) platform::logLine("%s", line.c_str());
}

// Under the lock a new configuration falls between two frames, never in the middle of one.
void RTSPClientConnection::setParameterSets(std::vector<std::vector<uint8_t>> units) {
    platform::MutexLock lock(_lock);
    _rtp.setParameterSets(std::move(units));
}

int32_t RTSPClientConnection::state() const {
    platform::MutexLock lock(_lock);
    return _state;
}

std::optional<std::string> RTSPClientConnection::session() const {
    platform::MutexLock lock(_lock);
    return _session;
}

// Counts video packets since the last video SETUP, including those packetized after a TEARDOWN and
// not sent.
int64_t RTSPClientConnection::packetsSent() const {
    platform::MutexLock lock(_lock);
    return _rtp.packets();
}

uint16_t RTSPClientConnection::sequenceBase() const {
    platform::MutexLock lock(_lock);
    return _rtp.sequenceBase();
}

uint32_t RTSPClientConnection::ssrc() const {
    platform::MutexLock lock(_lock);
    return _rtp.ssrc();
}

uint32_t RTSPClientConnection::audioSsrc() const {
    platform::MutexLock lock(_lock);
    return _audio.ssrc();
}

int64_t RTSPClientConnection::audioPacketsSent() const {
    platform::MutexLock lock(_lock);
    return _audio.packets();
}

// False for UDP and also when there is no session.
bool RTSPClientConnection::interleaved() const {
    platform::MutexLock lock(_lock);
    return _tcp != nullptr;
}

// Video frames held back since the session began; a stream that joins does not restart the count,
// and a TEARDOWN leaves it readable.
uint64_t RTSPClientConnection::framesDropped() const {
    platform::MutexLock lock(_lock);
    return _framesDropped;
}

// Never true over UDP, as only the interleaved transport's backlog is consulted.
bool RTSPClientConnection::droppingVideo() const {
    platform::MutexLock lock(_lock);
    return _tcp && _tcp->backlog().dropping();
}

}  // namespace vistrelo::rtsp
