/*
 * Runs one capture session for two users, the link and the RTSP players, and encodes its frames
 * for both. The session starts with the first user and stops with the last. A format notice from
 * the session builds the live encoder on its own thread, and updateSharing decides whether the
 * players get a second one. Frames fan out to the observer, the stills and the encoders; encoded
 * output comes back through onEncoderOutput. _configMutex is taken before _stateMutex, and
 * _stateMutex before _rtspMutex. Generations mark runs and sequence numbers mark encoders, so that
 * late threads and late output can be dropped.
 */
#include "capture/CameraServer.h"

#include <algorithm>
#include <cassert>
#include <thread>

#include "platform/Log.h"
#include "platform/NetworkInterfaces.h"

namespace vistrelo::capture {

using platform::kCameraPositionBack;
using platform::kCameraPositionFront;
using platform::SessionPreset;

namespace {
constexpr uint8_t kResolutionHigh = 29;
constexpr uint8_t kResolution1280x720 = 30;
constexpr uint8_t kResolution640x480 = 31;
constexpr float kMinZoom = 1.0f;
constexpr float kMaxZoom = 5.0f;
constexpr float kZoomRampRate = 1.0f;
}  // namespace

// Built on the first call and destroyed at process exit, which is why the destructor may still
// find a run going.
CameraServer& CameraServer::server() {
    static CameraServer instance;
    return instance;
}

CameraServer::CameraServer() {
    _hasPreviousSession = false;
    _isPhotoCaptureMode = false;
}

CameraServer::~CameraServer() {
    // At process exit: stop a capture run that is still going, and let rebuild threads finish
    // before the fields they use go away.
    bool busy;
    {
        // Read and released before _configMutex is taken. The other methods take _stateMutex while
        // they hold _configMutex, so holding both here in the reverse order could deadlock.
        platform::MutexLock state(_stateMutex);
        busy = _running || _rebuildsInFlight > 0;
    }
    platform::MutexLock lock(_configMutex);
    if (busy || _session) {
        _linkWatching = false;
        _rtspWatching = false;
        stopCapture();
    }
}

// A run in progress keeps the compression factory and the JPEG coder that startCapture copied for
// it. The capture system is looked up afresh on each use.
void CameraServer::setBackends(CaptureBackends backends) {
    platform::MutexLock lock(_configMutex);
    _backends = std::move(backends);
}

// Called with _configMutex held, since setBackends can replace the pointer.
std::shared_ptr<platform::CaptureSystem> CameraServer::captureSystem() {
    assert(_backends.captureSystem && "setBackends must give the camera a capture system");
    return _backends.captureSystem;
}

// stopCapture leaves _currentCameraInput in place, so after a run this still returns the last
// camera. Methods that need a live one test _session first.
std::shared_ptr<platform::CaptureDevice> CameraServer::currentDevice() const {
    return _currentCameraInput ? _currentCameraInput->device() : nullptr;
}

// The pointer is borrowed from the session. Use it under _configMutex and ask again once inputs
// have changed, as swapCamera does.
platform::VideoConnection* CameraServer::connection() {
    return _session ? _session->videoConnection() : nullptr;
}

// When the players already keep a run going, startCapture returns at once and the link joins that
// run; updateSharing then weighs the new mix of users.
void CameraServer::startup() {
    platform::MutexLock lock(_configMutex);
    _linkWatching = true;
    startCapture();
    updateSharing();
}

void CameraServer::shutdown() {
    platform::MutexLock lock(_configMutex);
    _linkWatching = false;
    if (_rtspWatching.load() && _session) {
        updateSharing();  // the players still watch: the run goes on for them
        return;
    }
    stopCapture();
}

// Repeating the current value does nothing, so several calls with true need only one with false to
// end the players' use of the run.
void CameraServer::setRtspWatching(bool watching) {
    platform::MutexLock lock(_configMutex);
    if (_rtspWatching.exchange(watching) == watching) {
        return;
    }
    if (watching) {
        // Read before startCapture, which fills _session and would hide whether the run was
        // already going.
        const bool running = _session != nullptr;
        startCapture();
        if (running) {
            requestRtspKeyFrame();  // a run that starts now begins with one anyway
        }
        updateSharing();
    } else if (_linkWatching.load()) {
        updateSharing();
    } else {
        stopCapture();
    }
}

// The output is called with _rtspMutex held, so once this returns the previous output gets no
// further calls.
void CameraServer::setRtspOutput(std::shared_ptr<EncodedVideoOutput> output) {
    platform::MutexLock rtsp(_rtspMutex);
    _rtspOutput = std::move(output);
}

// The caller holds _configMutex. A non-null _session is what marks a run, so a second start
// changes nothing.
void CameraServer::startCapture() {
    if (_session) {
        return;
    }
    platform::logLine("Starting up server");
    // Stills asked for before this run are dropped.
    _requestCapturePhoto = 0;
    auto system = captureSystem();
    _session = system->makeSession();
    _session->setSessionPreset(SessionPreset::High);
    {
        // The capture callback encodes stills under _jpegMutex alone, so it works from this copy
        // and needs no _configMutex.
        platform::MutexLock jpegLock(_jpegMutex);
        _jpeg = _backends.jpeg;
    }

    int64_t orientation = 0;
    {
        platform::MutexLock state(_stateMutex);
        _cameraResolution = kResolutionHigh;
        _captureWidth = 1280;
        _captureHeight = 720;
        // Raised at every start and every stop. A run that begins as generation 5 is followed by 6
        // when it stops and 7 at the next start, so a thread still holding 5 is recognised
        // although _running is true again.
        ++_runGeneration;
        _running = true;
        _compression = _backends.compression;
    }
    int64_t position = kCameraPositionBack;
    // Later runs resume the camera and the orientation of the one before. The first run takes the
    // back camera and the controller's last orientation.
    if (hasPreviousSession()) {
        position = _isUsingBackCamera ? kCameraPositionBack : kCameraPositionFront;
        platform::MutexLock state(_stateMutex);
        orientation = _previousSessionOrientation;
        if (orientation == 1 || orientation == 2) {
            _captureWidth = 720;
            _captureHeight = 1280;
        }
    } else {
        setHasPreviousSession(true);
        auto controller = vistreloViewController();
        int64_t last = controller ? controller->orientationLast() : 0;
        if (last == 0) {
            last = _naturalOrientation.load();  // no reading yet: where the device rests
        }
        platform::MutexLock state(_stateMutex);
        // Codes 2 and 3 are kept, 0 and 1 become 1, and the rest become 4. With no reading at all
        // (0) the result is 1, so the size turns from 1280x720 to 720x1280; code 4 stays wide.
        if (last == 3) {
            orientation = 3;
        } else if (last == 2) {
            orientation = 2;
        } else if (last == 0 || last == 1) {
            orientation = 1;
        } else {
            orientation = 4;
        }
        if (orientation == 1 || orientation == 2) {
            _captureWidth = 720;
            _captureHeight = 1280;
        }
        _previousSessionOrientation = orientation;
        _isUsingBackCamera = true;
    }

    // A missing camera or microphone, or one whose input can't be made, is left out and the run
    // goes on with the other.
    std::string error;
    _currentCameraInput.reset();
    if (auto camera = cameraWithPosition(position)) {
        _currentCameraInput = system->makeInput(camera, &error);
    }
    _microphoneInput.reset();
    if (auto mic = system->defaultAudioDevice()) {
        _microphoneInput = system->makeInput(mic, &error);
    }
    if (_currentCameraInput && _session->canAddInput(_currentCameraInput)) {
        _session->addInput(_currentCameraInput);
    }
    if (_microphoneInput && _session->canAddInput(_microphoneInput)) {
        _session->addInput(_microphoneInput);
    }

    _captureQueue = platform::makeThreadQueue("org.vistrelo.capture");
    {
        // Set before the outputs are connected: rebuildEncoder posts the saved frame to this
        // queue, and a frame left from an earlier run must not reach the new encoder.
        platform::MutexLock state(_stateMutex);
        _frameQueue = _captureQueue;
        _frameBeforeEncoder = {};
    }
    _session->setDataOutputs(
        _captureQueue, [this](const platform::VideoFrame& f) { captureOutput(f); },
        [this](const platform::AudioBuffer& b) { captureOutput(b); });

    // The front camera is mirrored by default. isMirroring and swapCamera measure the user's
    // choice against this same default.
    if (auto* conn = connection()) {
        conn->setVideoOrientation(orientation);
        auto device = currentDevice();
        if (device && device->position() == kCameraPositionFront &&
            conn->isVideoMirroringSupported()) {
            conn->setVideoMirrored(true);
        }
    }
    // Lowered before the session runs, so that the first audio buffer of this run announces the
    // format again.
    _sentAudioCodecExtraData = false;

    uint64_t generation;
    {
        platform::MutexLock state(_stateMutex);
        generation = _runGeneration;
    }
    // Installed before startRunning because this notice leads to the building of an encoder. The
    // check has its own scope: the method called after it takes _stateMutex itself.
    _session->setFormatChangeHandler([this, generation](const platform::FormatChangeNotice& n) {
        {
            platform::MutexLock state(_stateMutex);
            if (generation != _runGeneration || !_running) {
                return;  // a notice of an earlier capture run
            }
        }
        avCaptureInputPortFormatDescriptionDidChangeNotification(n);
    });
    _session->startRunning();

    _preview = _session->makePreview();
    _preview->setVideoGravity(platform::VideoGravity::ResizeAspectFill);
}

// The caller holds _configMutex and waits here for rebuild threads. Code on those threads
// (rebuildEncoder, updateSharing, applySharing) must therefore not take _configMutex, or neither
// side could go on.
void CameraServer::stopCapture() {
    platform::logLine("shutting down server");
    {
        // First of all, so that threads still building an encoder find their run over and drop it
        // instead of installing it.
        platform::MutexLock state(_stateMutex);
        ++_runGeneration;
        _running = false;
    }
    if (_session) {
        _session->stopRunning();
        _session.reset();
    }
    std::shared_ptr<H264Encode> encoder, rtspEncoder;
    {
        platform::MutexLock state(_stateMutex);
        // A rebuild that started before this point drops what it built; wait for it so that no
        // encoder of this run appears later.
        while (_rebuildsInFlight != 0) {
            _rebuildsDone.wait(_stateMutex);
        }
        encoder = std::move(_encoder);
        // Zero matches no encoder, since their numbers come from ++_nextSequence, so output that
        // is still on its way is dropped. It also lets any number of the next run pass the "newer"
        // test in rebuildEncoder.
        _encoderSequence = 0;
        _encoderConfig.clear();
        rtspEncoder = std::move(_rtspEncoder);
        _rtspEncoderSequence = 0;
        _sharing.update(false, false, 0, 0);
        _frameBeforeEncoder = {};
        _frameQueue.reset();
    }
    {
        platform::MutexLock rtsp(_rtspMutex);
        _rtspFromOwn = false;
    }
    // Torn down after _stateMutex and _rtspMutex are released: onEncoderOutput takes both, so
    // output delivered during a teardown could otherwise deadlock.
    if (encoder) {
        encoder->teardownCompressionSession();
    }
    if (rtspEncoder) {
        rtspEncoder->teardownCompressionSession();
    }
    _session.reset();
}

// A stop leaves the preview in place; the next start replaces it.
std::shared_ptr<platform::PreviewSurface> CameraServer::getPreviewLayer() {
    platform::MutexLock lock(_configMutex);
    return _preview;
}

void CameraServer::avCaptureInputPortFormatDescriptionDidChangeNotification(
    const platform::FormatChangeNotice& notice) {
    if (!notice.isVideo || !notice.hasFormat) {
        return;
    }
    const int32_t w = notice.dimensions.width, h = notice.dimensions.height;
    if (w <= 0 || h <= 0) {
        return;
    }
    uint64_t generation, sequence;
    {
        platform::MutexLock state(_stateMutex);
        // Only the notice's size is used; wide or tall follows the current capture size. For a
        // tall picture a notice of 1920x1080 gives 1080x1920. One of 4032x3024 first gives
        // 3024x4032, and as 4032 exceeds 1920 it becomes 1080x1920, whatever the notice's
        // proportions.
        if (_captureWidth > _captureHeight) {
            _captureWidth = std::max(w, h);
            _captureHeight = std::min(w, h);
            if (_captureWidth > 1920) {
                _captureWidth = 1920;
                _captureHeight = 1080;
            }
        } else {
            _captureWidth = std::min(w, h);
            _captureHeight = std::max(w, h);
            if (_captureHeight > 1920) {
                _captureWidth = 1080;
                _captureHeight = 1920;
            }
        }
        generation = _runGeneration;
        // Numbered at the request and not when the thread gets to run, so that the latest request
        // wins even if its thread finishes first. The count goes up here too: raised inside the
        // thread, it could be missed by a stopCapture that comes in between.
        sequence = ++_nextSequence;
        ++_rebuildsInFlight;
    }
    // The thread is detached, so _rebuildsInFlight takes the place of a join.
    std::thread([this, generation, sequence] { rebuildEncoder(generation, sequence); }).detach();
}

// Does the same as a format notice but at the present size and on the caller's thread: on return
// the new encoder is in place or has been dropped.
void CameraServer::resetH264Encoder() {
    uint64_t generation, sequence;
    {
        platform::MutexLock state(_stateMutex);
        generation = _runGeneration;
        sequence = ++_nextSequence;
        ++_rebuildsInFlight;
    }
    rebuildEncoder(generation, sequence);
}

std::shared_ptr<H264Encode> CameraServer::makeEncoder(
    bool forRtsp, uint64_t sequence, int32_t w, int32_t h, int32_t bitrate,
    std::shared_ptr<platform::CompressionSessionFactory> factory) {
    // The callback carries the encoder's number and size, so its output can be matched without
    // asking the encoder. The rate it reports is the size's own, not the one the encoder was
    // given, so a limit on the link doesn't show in what the players are told.
    return std::make_shared<H264Encode>(
        std::move(factory), w, h, 30, bitrate, true, 0,
        [this, forRtsp, sequence, w, h](std::span<const uint8_t> data, bool isConfiguration,
                                        double pts, double /*dts*/) {
            onEncoderOutput(forRtsp, sequence, w, h, liveBitrateForSize(w, h), data,
                            isConfiguration, pts);
        });
}

void CameraServer::onEncoderOutput(bool forRtsp, uint64_t sequence, int32_t w, int32_t h,
                                   int32_t bitrate, std::span<const uint8_t> data,
                                   bool isConfiguration, double pts) {
    std::shared_ptr<CaptureDelegate> controller;
    {
        platform::MutexLock state(_stateMutex);
        // This also drops output that comes before the number is installed. An encoder therefore
        // has to be installed before its first frame is pushed, or its configuration would be
        // lost.
        if ((forRtsp ? _rtspEncoderSequence : _encoderSequence) != sequence) {
            return;  // output of an encoder that has been replaced
        }
        if (!forRtsp) {
            controller = _vistreloViewController.lock();
            if (isConfiguration) {
                _encoderConfig.assign(data.begin(), data.end());  // for players joining it
            }
        }
    }
    // Called with no lock held, so the controller may call back into methods that take
    // _stateMutex, such as requestKeyFrame.
    if (controller) {
        if (isConfiguration) {
            controller->onVideoCodecExtraData(data, w, h);
        } else {
            controller->onVideoData(data, pts);
        }
    }
    platform::MutexLock rtsp(_rtspMutex);
    // Both encoders can be running at once; _rtspFromOwn picks the one that feeds the players, so
    // that the two streams don't mix.
    if (!_rtspOutput || _rtspFromOwn != forRtsp) {
        return;
    }
    // The configuration always, so that the description follows the live encoder and players
    // that join its run take its stream up at the key frame their PLAY asks for; the frames
    // only while a player watches.
    if (isConfiguration) {
        _rtspOutput->onVideoConfig(data, w, h, bitrate);
    } else if (_rtspWatching.load()) {
        _rtspOutput->onVideoFrame(data, pts);
    }
}

void CameraServer::rebuildEncoder(uint64_t generation, uint64_t sequence) {
    int32_t w, h;
    std::shared_ptr<platform::CompressionSessionFactory> factory;
    uint64_t rtspSequence = 0;
    {
        // The size is read now and not at the request, so requests that pile up all build for the
        // latest size.
        platform::MutexLock state(_stateMutex);
        w = _captureWidth;
        h = _captureHeight;
        factory = _compression;
        if (_rtspEncoder) {
            rtspSequence = ++_nextSequence;  // the players' own encoder turns with the picture
        }
    }
    const int32_t bitrate = liveBitrateForSize(w, h);
    platform::logLine("_captureWidth = %d, _captureHeight = %d, bitrate = %d", w, h, bitrate);
    // Built without the lock, which the capture callback needs for each frame. The live encoder
    // starts under the link's limit, the players' own at the full rate for the size.
    auto encoder = makeEncoder(false, sequence, w, h, liveBitrate(w, h), factory);
    auto rtspEncoder =
        rtspSequence != 0 ? makeEncoder(true, rtspSequence, w, h, bitrate, factory) : nullptr;
    // Filled under the lock and released after it, so that tearing down the replaced encoders
    // doesn't hold up the capture callback or block on their own output.
    std::shared_ptr<H264Encode> replaced, replacedRtsp;
    std::shared_ptr<platform::SerialQueue> firstFrameQueue;
    {
        platform::MutexLock state(_stateMutex);
        // Say requests 7 and 8 overlap and 8 finishes first: 7 then fails the last test and is
        // dropped, and the newer encoder stays. The first two tests drop encoders of a run that
        // has ended.
        if (generation == _runGeneration && _running && sequence > _encoderSequence) {
            replaced = std::move(_encoder);
            _encoder = encoder;
            _encoderSequence = sequence;
            _encoderConfig.clear();
            if (rtspEncoder && _rtspEncoder && rtspSequence > _rtspEncoderSequence) {
                replacedRtsp = std::move(_rtspEncoder);
                _rtspEncoder = rtspEncoder;
                _rtspEncoderSequence = rtspSequence;
            } else {
                replacedRtsp = rtspEncoder;  // the players came back to the shared one meanwhile
            }
            if (_frameBeforeEncoder.ready()) {
                firstFrameQueue = _frameQueue;
            }
        } else {
            replaced = encoder;  // too late: this run ended or a newer encoder is in place
            replacedRtsp = rtspEncoder;
        }
    }
    replaced.reset();  // its destruction tears its compression session down
    replacedRtsp.reset();
    if (firstFrameQueue) {
        // On the capture queue, so that it goes in before any later frame (a frame pushed
        // meanwhile clears it: that one is newer).
        firstFrameQueue->async([this, weak = std::weak_ptr<H264Encode>(encoder)] {
            platform::VideoFrame frame;
            std::shared_ptr<H264Encode> first;
            {
                // Held weakly, the encoder isn't kept alive by the queued task. If it has been
                // replaced, the saved frame is left for the task of the newer encoder.
                platform::MutexLock state(_stateMutex);
                first = weak.lock();
                if (!first || first != _encoder) {
                    return;
                }
                frame = std::move(_frameBeforeEncoder);
                _frameBeforeEncoder = {};
            }
            if (frame.ready()) {
                first->pushBuffer(frame);
            }
        });
    }
    // A limit that changed while this encoder was built reaches it here.
    encoder->setBitrate(liveBitrate(w, h));
    updateSharing();  // the first encoder of a run: whether the players are to have their own
    // This has to come last: once the count reaches zero, stopCapture goes on and, at process
    // exit, the fields go away. updateSharing runs before it, so a thread it starts is counted
    // before this one is taken off.
    platform::MutexLock state(_stateMutex);
    --_rebuildsInFlight;
    _rebuildsDone.notifyAll();
}

// Records the decision under the lock and leaves the slow work to a thread, so it can be called
// while _configMutex is held.
void CameraServer::updateSharing() {
    uint64_t generation;
    {
        platform::MutexLock state(_stateMutex);
        if (!_running || !_encoder) {
            return;  // the first encoder of the run asks again
        }
        const bool separate = _sharing.update(
            _linkWatching.load(), _rtspWatching.load(),
            liveBitrateForSize(_encoder->width(), _encoder->height()), _bitrateLimit.load());
        // Nothing to do if the players' encoder already matches the decision. If a thread is at
        // work, it reads _sharing again on its next pass and picks up the change, so one thread at
        // a time is enough.
        if (separate == (_rtspEncoder != nullptr) || _sharingInFlight) {
            return;
        }
        _sharingInFlight = true;
        ++_rebuildsInFlight;  // shutdown waits for it
        generation = _runGeneration;
    }
    std::thread([this, generation] { applySharing(generation); }).detach();
}

void CameraServer::applySharing(uint64_t generation) {
    // Each pass makes or drops the players' encoder, then compares again. For a wish for a
    // separate encoder with none in place, the first pass builds one; the second finds wish and
    // state equal and ends the thread.
    for (;;) {
        std::shared_ptr<H264Encode> dropped, shared;
        std::vector<uint8_t> sharedConfig;
        std::shared_ptr<platform::CompressionSessionFactory> factory;
        int32_t w = 0, h = 0;
        uint64_t sequence = 0;
        {
            platform::MutexLock state(_stateMutex);
            const bool separate = _sharing.separate();
            if (generation != _runGeneration || !_running || !_encoder ||
                separate == (_rtspEncoder != nullptr)) {
                // Cleared under the same lock as the comparison. Between the two, updateSharing
                // could otherwise see a thread at work that would no longer look, and its decision
                // would be left undone.
                _sharingInFlight = false;
                --_rebuildsInFlight;
                _rebuildsDone.notifyAll();
                return;
            }
            w = _encoder->width();
            h = _encoder->height();
            if (separate) {
                factory = _compression;
                sequence = ++_nextSequence;
            } else {
                dropped = std::move(_rtspEncoder);
                // Output of the dropped encoder no longer matches and is discarded.
                _rtspEncoderSequence = 0;
                shared = _encoder;
                sharedConfig = _encoderConfig;
                // Nested inside _stateMutex. Taking the two the other way round could deadlock, so
                // an output must not call methods that need _stateMutex from within its callbacks.
                platform::MutexLock rtsp(_rtspMutex);
                _rtspFromOwn = false;
            }
        }
        if (dropped) {
            // Together again: the players take the live stream up at its next key frame.
            platform::logLine("RTSP: the players share the live encoder again (%d bit/s)",
                              shared->bitrate());
            {
                platform::MutexLock rtsp(_rtspMutex);
                // The live encoder's configuration was withheld from the players while they had
                // their own encoder, so the stored copy is sent now. If it is empty, the live
                // encoder hasn't produced one yet, and it will arrive through onEncoderOutput.
                if (_rtspOutput && _rtspWatching.load() && !_rtspFromOwn && !sharedConfig.empty()) {
                    _rtspOutput->onVideoConfig(sharedConfig, w, h, liveBitrateForSize(w, h));
                }
            }
            // A decoder can only take up the stream at a key frame, so one is asked for instead of
            // waiting for the next regular one.
            shared->requestKeyframe();
            dropped.reset();
            continue;
        }
        const int32_t own = liveBitrateForSize(w, h);
        auto encoder = makeEncoder(true, sequence, w, h, own, factory);
        {
            platform::MutexLock state(_stateMutex);
            // All of this may have changed during the build. If the picture was turned from
            // 1280x720 to 720x1280, the size test fails, the encoder is thrown away and the next
            // pass builds one for the new size.
            if (generation == _runGeneration && _running && _sharing.separate() && !_rtspEncoder &&
                _encoder && _encoder->width() == w && _encoder->height() == h) {
                _rtspEncoder = encoder;
                _rtspEncoderSequence = sequence;
                // Before its first frame, so that its configuration and key frame go out.
                platform::MutexLock rtsp(_rtspMutex);
                _rtspFromOwn = true;
                // Gives up the local reference only, as _rtspEncoder holds the encoder now. When
                // the tests fail, the reset after the lock destroys it.
                encoder.reset();
                platform::logLine(
                    "RTSP: the players get an encoder of their own at %d bit/s: the link's "
                    "receiver is held at %d",
                    own, _bitrateLimit.load());
            }
        }
        encoder.reset();  // not needed after all
    }
}

std::string CameraServer::getURL() const {
    // Without a readable interface list, loopback still reaches a server on this device.
    std::string url = "rtsp://" + platform::primaryIPv4Address().value_or("127.0.0.1");
    const uint16_t port = _rtspPort.load();
    // Port 8554 adds ":8554" to the address; 0 and 554, the default port of RTSP, add nothing.
    if (port != 0 && port != 554) {
        url += ":" + std::to_string(port);
    }
    return url + "/";
}

// ---- Sample routing -------------------------------------------------------------------------

void CameraServer::captureOutput(const platform::VideoFrame& frame) {
    // Everything the frame needs is copied under one short lock and used after it. The observer,
    // the controller and the encoders then run unlocked, and the shared pointers keep them alive
    // if they are replaced meanwhile.
    FrameObserver observer;
    std::shared_ptr<CaptureDelegate> controller;
    std::shared_ptr<H264Encode> encoder, rtspEncoder;
    {
        platform::MutexLock state(_stateMutex);
        observer = _frameObserver;
        controller = _vistreloViewController.lock();
        encoder = _encoder;  // kept alive for this push even if replaced meanwhile
        rtspEncoder = _rtspEncoder;
        if (encoder) {
            _frameBeforeEncoder = {};
        } else if (_running && frame.keepAlive) {
            _frameBeforeEncoder = frame;  // for the first encoder, when it comes
        }
    }
    if (observer) {
        observer(frame);
    }
    // Takes one request off the count without going below zero; a failed exchange reloads pending
    // and the loop tests it again. After three calls of captureNow, the next three frames yield
    // one still each.
    int32_t pending = _requestCapturePhoto.load();
    while (pending > 0 && !_requestCapturePhoto.compare_exchange_weak(pending, pending - 1)) {
    }
    if (pending > 0 && controller) {
        // Stays empty when there is no JPEG coder; the controller is still called, so the request
        // gets an answer.
        std::vector<uint8_t> jpeg;
        {
            platform::MutexLock jpegLock(_jpegMutex);
            if (_jpeg) {
                jpeg = _jpeg->encode(frame, 100);  // the best quality
            }
        }
        platform::logLine("captured image: %ld", long(jpeg.size()));
        controller->onCapturePhoto(jpeg);
    }
    if (encoder) {
        encoder->pushBuffer(frame);
    }
    if (rtspEncoder) {
        rtspEncoder->pushBuffer(frame);
    }
}

void CameraServer::captureOutput(const platform::AudioBuffer& buffer) {
    std::shared_ptr<CaptureDelegate> controller = vistreloViewController();
    AudioObserver observer;
    {
        platform::MutexLock state(_stateMutex);
        observer = _audioObserver;
    }
    if (observer) {
        observer(buffer);
    }
    // The format goes out once a run, ahead of the first audio data: startCapture lowers the flag
    // and the exchange lets a single buffer through.
    if (!_sentAudioCodecExtraData.exchange(true)) {
        assert(buffer.format.isLinearPcm);
        if (controller) {
            const uint8_t codecData[2] = {0, 0};
            controller->onAudioCodecExtraData(codecData, buffer.format.channelsPerFrame,
                                              int32_t(buffer.format.sampleRate));
        }
    }
    if (controller) {
        controller->onAudioData(buffer.data, buffer.time);
    }
}

// Only counts the request, with no lock and no waiting; the next frame to arrive serves it.
void CameraServer::captureNow() {
    _requestCapturePhoto.fetch_add(1);
}

// ---- Camera selection, orientation, mirroring, resolution ---------------------------------

std::shared_ptr<platform::CaptureDevice> CameraServer::cameraWithPosition(int64_t position) {
    // startCapture and swapCamera already hold _configMutex when they call this, so that mutex has
    // to be recursive.
    platform::MutexLock lock(_configMutex);
    auto devices = captureSystem()->videoDevices();
    if (devices.empty()) {
        return nullptr;
    }
    for (auto& d : devices) {
        if (d && d->position() == position) {
            return d;
        }
    }
    // No camera at the wanted position: the first one stands in, so callers ask the device itself
    // for its position.
    return devices.front();
}

// Needs a session, which the callers check. A code other than the three leaves the preset as it
// is.
void CameraServer::applyResolutionPreset(uint8_t code) {
    switch (code) {
        case kResolutionHigh:
            _session->setSessionPreset(SessionPreset::High);
            break;
        case kResolution1280x720:
            _session->setSessionPreset(_session->canSetSessionPreset(SessionPreset::P1280x720)
                                           ? SessionPreset::P1280x720
                                           : SessionPreset::P640x480);
            break;
        case kResolution640x480:
            _session->setSessionPreset(SessionPreset::P640x480);
            break;
        default:
            break;
    }
}

bool CameraServer::swapCamera() {
    platform::MutexLock lock(_configMutex);
    if (!_session) {
        return false;
    }
    _session->beginConfiguration();
    int64_t orientation = 0;
    bool mirrored = false;
    // Read before the old input is removed, while the connection still belongs to the old camera;
    // both values are carried over to the new one.
    if (auto* conn = connection()) {
        orientation = conn->videoOrientation();
        mirrored = conn->isVideoMirrored();
    }
    auto oldDevice = currentDevice();
    const bool wasFront = oldDevice && oldDevice->position() == kCameraPositionFront;
    if (_currentCameraInput) {
        _session->removeInput(_currentCameraInput);
    }
    std::shared_ptr<platform::CaptureDevice> camera;
    if (oldDevice && oldDevice->position() == kCameraPositionBack) {
        camera = cameraWithPosition(kCameraPositionFront);
        _isUsingBackCamera = false;
    } else {
        camera = cameraWithPosition(kCameraPositionBack);
        _isUsingBackCamera = true;
    }
    std::string error = "No camera.";
    auto input = camera ? captureSystem()->makeInput(camera, &error) : nullptr;
    if (input) {
        // Low applies while the new camera is being added; applyResolutionPreset sets the stored
        // choice again before the commit.
        _session->setSessionPreset(SessionPreset::Low);
        if (_session->canAddInput(input)) {
            _session->addInput(input);
        }
        _currentCameraInput = input;
    } else {
        platform::logLine("Error creating capture device input: %s", error.c_str());
    }
    if (auto* conn = connection()) {
        conn->setVideoOrientation(orientation);
    }
    auto device = currentDevice();
    const bool torch = device && device->hasTorch();
    if (auto* conn = connection(); conn && conn->isVideoMirroringSupported()) {
        bool flag = device && device->position() == kCameraPositionFront;
        // Example: the back camera is unmirrored by default, so mirrored = true means the user
        // inverted it. The front camera's default of true is then flipped to false.
        if (wasFront != mirrored) {
            flag = !flag;  // the user had inverted the old camera's default: keep that choice
        }
        conn->setVideoMirrored(flag);
    }
    applyResolutionPreset(_cameraResolution);
    _session->commitConfiguration();
    return torch;
}

void CameraServer::rotateCamera() {
    platform::MutexLock lock(_configMutex);
    if (!_session) {
        return;
    }
    _session->beginConfiguration();
    auto* conn = connection();
    const int64_t o = conn ? conn->videoOrientation() : 0;
    // Steps 1, 2, 3, 4 and back to 1; without a connection o is 0 and the result is 1.
    const int64_t next = o > 3 ? 1 : o + 1;
    {
        platform::MutexLock state(_stateMutex);
        // Width and height change places only when the turn crosses between wide and tall. Their
        // order also tells the format notice handler which shape to keep.
        const bool wide = _captureWidth > _captureHeight;
        if (platform::isLandscapeOrientation(next) != wide) {
            std::swap(_captureWidth, _captureHeight);
        }
        _previousSessionOrientation = next;
    }
    if (conn) {
        conn->setVideoOrientation(next);
    }
    _session->commitConfiguration();
}

void CameraServer::autoRotateVideoOrientation(int64_t o) {
    platform::MutexLock lock(_configMutex);
    // Without a session a valid code is remembered, and startCapture uses it when it resumes from
    // a previous session.
    if (!_session) {
        if (o >= 1 && o <= 4) {
            platform::MutexLock state(_stateMutex);
            _previousSessionOrientation = o;
        }
        return;
    }
    _session->beginConfiguration();
    auto* conn = connection();
    // A code outside 1..4 keeps the connection's present orientation.
    const int64_t applied = (o >= 1 && o <= 4) ? o : (conn ? conn->videoOrientation() : 0);
    if (conn) {
        conn->setVideoOrientation(applied);
    }
    {
        platform::MutexLock state(_stateMutex);
        const bool wide = _captureWidth > _captureHeight;
        if (platform::isLandscapeOrientation(applied) != wide) {
            std::swap(_captureWidth, _captureHeight);
        }
        _previousSessionOrientation = applied;
    }
    _session->commitConfiguration();
}

bool CameraServer::toggleCameraMirroring() {
    platform::MutexLock lock(_configMutex);
    if (!_session) {
        return false;
    }
    _session->beginConfiguration();
    bool result = false;
    if (auto* conn = connection(); conn && conn->isVideoMirroringSupported()) {
        conn->setVideoMirrored(!conn->isVideoMirrored());
        // Read back from the connection, so the caller learns what really applies.
        result = conn->isVideoMirrored();
    }
    _session->commitConfiguration();
    return result;
}

bool CameraServer::isMirroring() {
    platform::MutexLock lock(_configMutex);
    auto* conn = connection();
    if (!conn || !conn->isVideoMirroringSupported()) {
        return false;
    }
    auto device = currentDevice();
    const bool front = device && device->position() == kCameraPositionFront;
    // The front camera's default is mirrored, the back camera's is not. Front and mirrored gives
    // false, back and mirrored gives true.
    return front != conn->isVideoMirrored();
}

bool CameraServer::isRealMirroring() {
    platform::MutexLock lock(_configMutex);
    auto* conn = connection();
    return conn && conn->isVideoMirroringSupported() && conn->isVideoMirrored();
}

bool CameraServer::isFontCamera() {
    platform::MutexLock lock(_configMutex);
    if (!_session) {
        return false;
    }
    auto device = currentDevice();
    return device && device->position() == kCameraPositionFront;
}

void CameraServer::changeCameraResolution(uint8_t code) {
    platform::MutexLock lock(_configMutex);
    // Stored even without a session. swapCamera applies it again to the new camera, while
    // startCapture goes back to the high preset.
    _cameraResolution = code;
    if (!_session) {
        return;
    }
    _session->beginConfiguration();
    applyResolutionPreset(code);
    _session->commitConfiguration();
}

// ---- Focus, zoom, torch, photo mode --------------------------------------------------------

void CameraServer::focusCameraAtPoint(double x, double y) {
    platform::logLine("focusCameraAtPoint(%0.1f, %0.1f)", x, y);
    platform::MutexLock lock(_configMutex);
    auto device = _session ? currentDevice() : nullptr;
    if (!device || !device->lockForConfiguration()) {
        return;
    }
    // Focus and exposure are checked separately, as a camera may support one without the other.
    // The point is set before the mode, so that the mode takes effect with the new point.
    if (device->isFocusPointOfInterestSupported() &&
        device->isFocusModeSupported(platform::kFocusModeAutoFocus)) {
        device->setFocusPointOfInterest({x, y});
        device->setFocusMode(platform::kFocusModeAutoFocus);
    }
    if (device->isExposurePointOfInterestSupported() &&
        device->isExposureModeSupported(platform::kExposureModeContinuousAutoExposure)) {
        device->setExposurePointOfInterest({x, y});
        device->setExposureMode(platform::kExposureModeContinuousAutoExposure);
    }
    device->unlockForConfiguration();
}

platform::PointOfInterest CameraServer::currentFocusPoint() {
    platform::MutexLock lock(_configMutex);
    auto device = _session ? currentDevice() : nullptr;
    if (device && device->isFocusPointOfInterestSupported() &&
        device->isFocusModeSupported(platform::kFocusModeAutoFocus)) {
        return device->focusPointOfInterest();
    }
    return {0.5, 0.5};
}

void CameraServer::zoomCameraToScale(float scale) {
    platform::MutexLock lock(_configMutex);
    auto device = _session ? currentDevice() : nullptr;
    if (!device) {
        return;
    }
    // Limited to 1..5 and to what the device can do: 8 gives 5 on a camera that reaches 10 and 3
    // on one that reaches 3, while 0.2 gives 1.
    const float s1 = scale < kMinZoom ? kMinZoom : scale;
    const float deviceMax = float(device->videoMaxZoomFactor());
    const float cap = deviceMax < kMaxZoom ? deviceMax : kMaxZoom;
    const float z = s1 > cap ? cap : s1;
    if (device->lockForConfiguration()) {
        device->rampToVideoZoomFactor(z, kZoomRampRate);
        device->unlockForConfiguration();
    }
}

float CameraServer::cameraZoomScale() {
    platform::MutexLock lock(_configMutex);
    auto device = _session ? currentDevice() : nullptr;
    return device ? float(device->videoZoomFactor()) : 1.0f;
}

void CameraServer::zoomWithChangeValue(float change) {
    // Held across the reading and the setting, so that two changes at once add up; the inner calls
    // lock it again.
    platform::MutexLock lock(_configMutex);
    zoomCameraToScale(cameraZoomScale() + change);
}

bool CameraServer::hasTorch() {
    platform::MutexLock lock(_configMutex);
    auto device = _session ? currentDevice() : nullptr;
    return device && device->hasTorch();
}

bool CameraServer::toggleCameraFlash() {
    platform::MutexLock lock(_configMutex);
    auto device = currentDevice();
    if (!device || !device->hasTorch()) {
        return false;
    }
    if (!device->lockForConfiguration()) {
        return false;  // refused: nothing changes
    }
    // Any mode other than off is switched off, and the answer is read back from the device.
    device->setTorchMode(device->torchMode() == platform::kTorchModeOff ? platform::kTorchModeOn
                                                                        : platform::kTorchModeOff);
    const bool on = device->torchMode() == platform::kTorchModeOn;
    device->unlockForConfiguration();
    return on;
}

bool CameraServer::turnOnCameraFlash(bool on) {
    platform::MutexLock lock(_configMutex);
    auto device = currentDevice();
    if (!device || !device->hasTorch()) {
        return false;
    }
    if (!device->lockForConfiguration()) {
        return false;  // refused: nothing changes
    }
    device->setTorchMode(on ? platform::kTorchModeOn : platform::kTorchModeOff);
    device->unlockForConfiguration();
    // The device's own answer: what the receiver and the screen are told must be the real torch.
    return device->torchMode() == platform::kTorchModeOn;
}

bool CameraServer::isTorchOn() {
    platform::MutexLock lock(_configMutex);
    auto device = currentDevice();
    return device && device->hasTorch() && device->torchMode() == platform::kTorchModeOn;
}

void CameraServer::setCameraPhotoMode(bool photo) {
    if (photo != isPhotoCaptureMode()) {
        setIsPhotoCaptureMode(photo);
    }
}

void CameraServer::requestKeyFrame() {
    if (auto encoder = currentEncoder()) {
        encoder->requestKeyframe();
    }
}

void CameraServer::requestRtspKeyFrame() {
    std::shared_ptr<H264Encode> encoder;
    {
        platform::MutexLock state(_stateMutex);
        // Asks the encoder that serves the players: their own if there is one, else the shared
        // live one.
        encoder = _rtspEncoder ? _rtspEncoder : _encoder;
    }
    if (encoder) {
        encoder->requestKeyframe();
    }
}

bool CameraServer::rtspHasOwnEncoder() const {
    platform::MutexLock state(_stateMutex);
    return _rtspEncoder != nullptr;
}

void CameraServer::setBitrateLimit(int32_t bitsPerSecond) {
    // Stored before the encoder is fetched: an encoder installed too late for the call below reads
    // the new limit at the end of rebuildEncoder. Negative values count as 0, no limit.
    _bitrateLimit.store(std::max(bitsPerSecond, 0));
    if (auto encoder = currentEncoder()) {
        encoder->setBitrate(liveBitrate(encoder->width(), encoder->height()));
    }
    // The limit is one of the inputs to the sharing decision, so a change can give the players
    // their own encoder or take it away.
    updateSharing();
}

int32_t CameraServer::liveBitrate(int32_t width, int32_t height) const {
    const int32_t own = liveBitrateForSize(width, height);
    const int32_t limit = _bitrateLimit.load();
    // If the size's own rate is 4000000, a limit of 1500000 gives 1500000, and a limit of 6000000
    // or 0 gives 4000000.
    return limit > 0 ? std::min(own, limit) : own;
}

// ---- Properties and read-outs ---------------------------------------------------------------

std::shared_ptr<CaptureDelegate> CameraServer::vistreloViewController() const {
    // The strong pointer keeps the controller alive while the caller uses it; null means none was
    // set or it is gone.
    platform::MutexLock state(_stateMutex);
    return _vistreloViewController.lock();
}

void CameraServer::setVistreloViewController(std::weak_ptr<CaptureDelegate> controller) {
    platform::MutexLock state(_stateMutex);
    _vistreloViewController = std::move(controller);
}

// A frame already being handled may still reach the previous observer after this returns, because
// captureOutput works on a copy.
void CameraServer::setFrameObserver(FrameObserver observer) {
    platform::MutexLock state(_stateMutex);
    _frameObserver = std::move(observer);
}

void CameraServer::setAudioObserver(AudioObserver observer) {
    platform::MutexLock state(_stateMutex);
    _audioObserver = std::move(observer);
}

std::optional<platform::AudioStreamDescription> CameraServer::microphoneFormat() {
    platform::MutexLock lock(_configMutex);
    // Works without a run, and answers with nothing when no capture system has been set, where
    // captureSystem() would assert.
    if (!_backends.captureSystem) return std::nullopt;
    const auto microphone = _backends.captureSystem->defaultAudioDevice();
    if (!microphone) return std::nullopt;
    return microphone->format();
}

int32_t CameraServer::captureWidth() const {
    platform::MutexLock state(_stateMutex);
    return _captureWidth;
}
int32_t CameraServer::captureHeight() const {
    platform::MutexLock state(_stateMutex);
    return _captureHeight;
}
int64_t CameraServer::previousSessionOrientation() const {
    platform::MutexLock state(_stateMutex);
    return _previousSessionOrientation;
}
bool CameraServer::isUsingBackCamera() const {
    platform::MutexLock lock(_configMutex);
    return _isUsingBackCamera;
}
uint8_t CameraServer::cameraResolution() const {
    platform::MutexLock lock(_configMutex);
    return _cameraResolution;
}
bool CameraServer::isRunning() const {
    // Starting and stopping hold this mutex from beginning to end, so the call waits for them and
    // doesn't see a half-made run.
    platform::MutexLock lock(_configMutex);
    return _session != nullptr;
}
platform::SessionPreset CameraServer::sessionPreset() const {
    platform::MutexLock lock(_configMutex);
    return _session ? _session->sessionPreset() : SessionPreset::High;
}
// The caller's reference keeps the encoder alive after a replacement, but onEncoderOutput then
// drops what it still produces.
std::shared_ptr<H264Encode> CameraServer::currentEncoder() const {
    platform::MutexLock state(_stateMutex);
    return _encoder;
}
std::shared_ptr<platform::CaptureDevice> CameraServer::currentCamera() const {
    platform::MutexLock lock(_configMutex);
    return currentDevice();
}

}  // namespace vistrelo::capture
