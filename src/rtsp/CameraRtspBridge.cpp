/*
 * Feeds a camera's encoded H.264 to an RTSP server and tells the camera when its frames are
 * needed. The encoder's record and frames reach the server under _mutex, with frames held back
 * until a key frame opens the stream. Demand flows the other way: the playing and learning flags
 * in the shared Watch are turned into setWatching calls by settle. Posted work and the play
 * handler hold the Watch, not the bridge, so they can run after the bridge is gone. Where both
 * Watch locks are needed, tellMutex is taken before mutex.
 */
#include "rtsp/CameraRtspBridge.h"

#include "h264/NALUnit.h"
#include "h264/NalTypes.h"
#include "platform/Log.h"
#include "rtsp/RTSPClientConnection.h"
#include "rtsp/RTSPServer.h"

namespace vistrelo::rtsp {

CameraRtspBridge::CameraRtspBridge(Options options) : _options(std::move(options)) {}

CameraRtspBridge::~CameraRtspBridge() {
    stop();
}

// The previous run is stopped before the new listener is tried, so a failed start leaves no server
// running.
bool CameraRtspBridge::start(uint16_t port, Camera camera) {
    stop();
    RTSPServerOptions serverOptions;
    serverOptions.port = port;
    serverOptions.queue = _options.queue;
    serverOptions.sockets = _options.sockets;
    serverOptions.clock = _options.clock;
    serverOptions.applyStandardLimits();
    auto server = RTSPServer::setupListener({}, serverOptions);
    // Port 0 is taken as a listener that did not open; _server has not been set yet, so nothing
    // else needs undoing.
    if (server->port() == 0) {
        server->shutdownServer();
        return false;
    }
    {
        // Under _mutex, so that a record arriving now is neither lost nor overtaken.
        std::lock_guard lock(_mutex);
        _server = server;
        _waitForIdr = true;
        _passingLateSince.reset();
        if (!_config.empty()) {  // it came before the start (or in an earlier run)
            server->setConfigData(_config);
            server->setBitrate(_bitrate);
        }
    }
    bool learn = false;
    {
        // This must follow the publishing of _server. onVideoConfig gives the server its record
        // first and looks at `learning` second, so a record arriving about now is either seen here
        // as a non-empty configuration or finds `learning` set and clears it.
        std::lock_guard lock(_watch->mutex);
        _watch->camera = std::move(camera);
        _watch->playing = false;
        // Nothing to describe yet: the camera runs until its first record has come.
        _watch->learning = learn = server->getConfigData().empty();
        _watch->told = false;
    }
    // A PLAY: the camera is watched from now on, and its next frame is a key frame.
    server->setPlayHandler([watch = _watch] {
        std::function<void()> requestKeyFrame;
        {
            std::lock_guard lock(watch->mutex);
            watch->playing = true;
            requestKeyFrame = watch->camera.requestKeyFrame;
        }
        // Settling comes first, so the camera has been told to run before it is asked for a key
        // frame. That request is made outside the mutex, on the copy taken above.
        settle(watch);
        if (requestKeyFrame) requestKeyFrame();
    });
    if (learn) settle(_watch);
    platform::logLine("RTSP server: open %s", url().c_str());
    return true;
}

// Calls setWatching just when the wish differs from what the camera was last told: if it already
// runs for learning, a first PLAY changes nothing. The call is made with tellMutex held, so
// setWatching must not call start or stop on the same thread, which would lock that mutex again.
void CameraRtspBridge::settle(const std::shared_ptr<Watch>& watch) {
    std::lock_guard telling(watch->tellMutex);  // the camera hears the changes in their order
    std::function<void(bool)> setWatching;
    bool want;
    {
        std::lock_guard lock(watch->mutex);
        want = watch->playing || watch->learning;
        if (want == watch->told) return;
        watch->told = want;
        setWatching = watch->camera.setWatching;
    }
    // An atomic copy of the wish, which lets onVideoFrame test it without taking a Watch lock.
    watch->demand = want;
    if (setWatching) setWatching(want);
}

bool CameraRtspBridge::anyonePlaying(const RTSPServer& server) {
    for (const auto& session : server.connections()) {
        // A TEARDOWN leaves the state at playing but forgets the session.
        if (session->state() == RTSPClientConnection::kPlaying && session->session()) {
            return true;
        }
    }
    return false;
}

void CameraRtspBridge::postPlayersCheck() {
    // One waiting check is enough, so frames that arrive before it has run post no more.
    if (_watch->checkPosted.exchange(true)) return;
    std::weak_ptr<RTSPServer> weakServer;
    {
        std::lock_guard lock(_mutex);
        weakServer = _server;
    }
    // The weak reference turns a check that runs after the server's end into a no-op.
    auto check = [watch = _watch, weakServer] {
        // Cleared before the sessions are looked at, so that a player leaving during the look can
        // still bring about another check.
        watch->checkPosted = false;
        auto server = weakServer.lock();
        if (!server) return;
        {
            std::lock_guard lock(watch->mutex);
            watch->playing = anyonePlaying(*server);
        }
        settle(watch);
    };
    if (auto queue = _options.queue) {
        queue->async(std::move(check));
    } else {
        platform::mainQueue().async(std::move(check));
    }
}

void CameraRtspBridge::onVideoConfig(std::span<const uint8_t> avcC, int32_t bitrate) {
    {
        std::lock_guard lock(_mutex);
        _config.assign(avcC.begin(), avcC.end());
        _bitrate = bitrate;
        _waitForIdr = true;  // the stream of another encoder begins at its key frame
        _passingLateSince.reset();
        if (!_server) return;
        _server->setConfigData(_config);
        _server->setBitrate(bitrate);
    }
    bool learnt = false;
    {
        std::lock_guard lock(_watch->mutex);
        learnt = _watch->learning;
    }
    // Posted and not settled on the spot: this call may come from inside setWatching, while settle
    // holds tellMutex, and settling here would lock it again.
    if (learnt) {
        // The description can be given now; the camera may stop unless a player plays.
        auto done = [watch = _watch] {
            {
                std::lock_guard lock(watch->mutex);
                watch->learning = false;
            }
            settle(watch);
        };
        if (auto queue = _options.queue) {
            queue->async(std::move(done));
        } else {
            platform::mainQueue().async(std::move(done));
        }
    }
}

// Needs _mutex held. The first late key frame opens a time window, and late ones are refused until
// kCatchUpTime has passed; after that even a late one is accepted, so an encoder that stays slow
// still gets its stream out. Were the window 2 s and opened at 10 s, a late frame at 11.5 s would
// be refused and one at 12 s accepted.
bool CameraRtspBridge::passOverLate(double pts) {
    const double now = _options.clock->now();
    if (!(now - pts > kLateKeyFrame)) return false;
    if (!_passingLateSince) _passingLateSince = now;
    if (now - *_passingLateSince >= kCatchUpTime) return false;
    platform::logLine(
        "RTSP: a key frame %.0f ms after its capture (a starting encoder) is "
        "passed over; asking for another",
        (now - pts) * 1000);
    return true;
}

// The function is fetched when the task runs, so a request still queued when stop clears the
// camera finds nothing to call.
void CameraRtspBridge::postKeyFrameRequest() {
    auto ask = [watch = _watch] {
        std::function<void()> requestKeyFrame;
        {
            std::lock_guard lock(watch->mutex);
            requestKeyFrame = watch->camera.requestKeyFrame;
        }
        if (requestKeyFrame) requestKeyFrame();
    };
    if (auto queue = _options.queue) {
        queue->async(std::move(ask));
    } else {
        platform::mainQueue().async(std::move(ask));
    }
}

void CameraRtspBridge::onVideoFrame(std::span<const uint8_t> accessUnit, double pts) {
    std::shared_ptr<RTSPServer> server;
    {
        std::unique_lock lock(_mutex);
        server = _server;
        if (!server) return;
        const auto split = h264::splitLengthPrefixed(accessUnit, 4);
        if (_waitForIdr) {
            bool idr = false;
            for (const auto& unit : split.units) {
                idr = idr || (!unit.empty() && h264::nalUnitType(unit[0]) == h264::kNalIDR);
            }
            // Pictures before the key frame are dropped, as a decoder cannot begin with pictures
            // that refer to ones it never received.
            if (!idr) return;
            if (passOverLate(pts)) {
                // Released early so that the queue is not called with _mutex held. _waitForIdr
                // stays set, and the wait goes on with the next frame.
                lock.unlock();
                postKeyFrameRequest();
                return;
            }
            _waitForIdr = false;
            _passingLateSince.reset();
        }
        // The server puts the record's SPS and PPS in band before each IDR picture.
        server->onVideoData(std::span<const std::span<const uint8_t>>(split.units), pts);
    }
    // The players may all have left: the camera need not run for them (checked on the control
    // queue, where the sessions change).
    if (_watch->demand.load() && !anyonePlaying(*server)) postPlayersCheck();
}

// Empty while no server runs; the loopback address stands in when the device's own is not known.
std::string CameraRtspBridge::url() const {
    std::lock_guard lock(_mutex);
    if (!_server) return {};
    return RTSPServer::urlFor(RTSPServer::getIPAddress().value_or("127.0.0.1"), _server->port());
}

uint16_t CameraRtspBridge::port() const {
    std::lock_guard lock(_mutex);
    return _server ? _server->port() : 0;
}

std::shared_ptr<RTSPServer> CameraRtspBridge::server() const {
    std::lock_guard lock(_mutex);
    return _server;
}

void CameraRtspBridge::stop() {
    std::shared_ptr<RTSPServer> server;
    {
        std::lock_guard lock(_mutex);
        // Taking the server out under the lock turns later frames away and makes a second stop
        // return early, while the shutdown itself runs without _mutex.
        server = std::move(_server);
    }
    if (!server) return;
    // Removed ahead of the shutdown, so that a PLAY arriving meanwhile finds no handler to raise
    // the demand again.
    server->setPlayHandler({});
    server->shutdownServer();
    std::lock_guard telling(_watch->tellMutex);
    std::function<void(bool)> setWatching;
    {
        std::lock_guard lock(_watch->mutex);
        _watch->playing = false;
        _watch->learning = false;
        // The camera hears false only if it was last told true. Its function is copied before the
        // callbacks are cleared, then called once the mutex is free, with tellMutex still keeping
        // the order.
        if (_watch->told) setWatching = _watch->camera.setWatching;
        _watch->told = false;
        _watch->camera = {};
    }
    _watch->demand = false;
    if (setWatching) setWatching(false);
}

}  // namespace vistrelo::rtsp
