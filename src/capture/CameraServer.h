#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/CameraControls.h"
#include "capture/CaptureDelegate.h"
#include "capture/EncodedVideoOutput.h"
#include "capture/EncoderSharing.h"
#include "capture/H264Encode.h"
#include "platform/Camera.h"
#include "platform/JpegEncoder.h"
#include "platform/Mutex.h"
#include "platform/SerialQueue.h"
#include "platform/VideoCompression.h"

namespace vistrelo::capture {

// The platform services the camera uses, given by the composition root (or a test's fixture)
// before the first startup.
struct CaptureBackends {
    // Cameras, microphone and sessions. Required: a camera without one is a programming error.
    std::shared_ptr<platform::CaptureSystem> captureSystem;
    // H.264 sessions. Null: frames are not encoded.
    std::shared_ptr<platform::CompressionSessionFactory> compression;
    // Stills. Null: a still is sent as empty data.
    std::shared_ptr<platform::JpegEncoder> jpeg;
};

// The process-wide camera: the capture session while someone watches, the routing of its
// samples (video to the live H.264 encoder and to stills, audio as PCM), the rebuild of the
// encoder at every camera format change, and every camera control.
//
// Who watches: the link's receiver (startup when the link accepts one, shutdown when it goes)
// and the RTSP players (setRtspWatching). The capture runs while either does, and only then:
// nothing is captured or encoded for nobody. The first of them starts a capture run, whose
// first encoder begins with a key frame; the last to leave ends it. One live encoder serves
// both (its stream goes to the link's receiver and to the RTSP output), unless the link holds
// it so far below the picture's own rate that the players get an encoder of their own
// (EncoderSharing says when).
//
// Threading:
//  - startup/shutdown and the camera operations come from the link's socket queue and the main
//    thread; _configMutex (re-entrant) keeps them from overlapping and guards the session, its
//    inputs and the camera fields (_isUsingBackCamera, _cameraResolution, ...).
//  - Sample callbacks run on _captureQueue; the format-change notice on the session's thread;
//    each encoder rebuild on a thread of its own; encoded output on the encoder's thread.
//  - _stateMutex (never held while calling out) guards what those threads share: the picture
//    size, the live encoder (a shared_ptr that a push copies, so the one it uses stays alive),
//    the receiver, the frame and audio observers and the run generation.
//  - _rtspMutex is held while a frame or configuration goes to the RTSP output, so that the
//    switch between the shared and an own encoder and the stream stay in order.
//  - Lock order: _configMutex, _stateMutex, _rtspMutex. The GUARDED_BY and REQUIRES marks
//    state which lock each field and helper needs; clang checks them.
// The link's commands and the screen reach it through CameraControls, which it implements
// itself.
class CameraServer final : public CameraControls {
  public:
    using FrameObserver = std::function<void(const platform::VideoFrame&)>;
    using AudioObserver = std::function<void(const platform::AudioBuffer&)>;

    static CameraServer& server();

    // Takes effect at the next startup (and for cameraWithPosition at once).
    void setBackends(CaptureBackends backends);
    // The orientation code (1 to 4) the device is known to rest in before the screen's first
    // accelerometer reading: a device without an accelerometer stays in it. A first capture run
    // that starts before that reading (orientationLast 0) takes it, so that its first encoder
    // and VideoConfig are already the right shape. 0, the default: unknown (portrait).
    void setNaturalOrientation(int64_t orientation) { _naturalOrientation.store(orientation); }

    // The link's receiver watches from startup (the capture run starts unless it runs for the
    // RTSP players already) to shutdown (the run ends unless the players still watch).
    void startup() override;
    void shutdown() override;
    // The RTSP players watch (the first PLAY) or no longer do (the last one left). Any thread
    // but the capture queue and the encoders' output threads.
    void setRtspWatching(bool watching);
    bool rtspWatching() const { return _rtspWatching.load(); }
    // Where the RTSP server takes the encoded stream; null: nowhere.
    void setRtspOutput(std::shared_ptr<EncodedVideoOutput> output);
    // The next frame of the encoder the RTSP players take becomes a key frame. Any thread.
    void requestRtspKeyFrame();
    // The RTSP players have an encoder of their own now (see EncoderSharing).
    bool rtspHasOwnEncoder() const;
    std::shared_ptr<platform::PreviewSurface> getPreviewLayer() override;
    void avCaptureInputPortFormatDescriptionDidChangeNotification(
        const platform::FormatChangeNotice& notice);
    void resetH264Encoder();
    // The address a player is to open: "rtsp://ADDRESS/" with this device's network address,
    // and ":PORT" after it while an RTSP server runs on a port other than 554. Any thread.
    std::string getURL() const;
    // The port of the RTSP server this process runs; 0 when it runs none. Any thread.
    void setRtspPort(uint16_t port) { _rtspPort.store(port); }

    // Sample routing (capture queue).
    void captureOutput(const platform::VideoFrame& frame);
    void captureOutput(const platform::AudioBuffer& buffer);
    void captureNow() override;

    // Camera selection, orientation, mirroring and resolution.
    bool swapCamera() override;
    std::shared_ptr<platform::CaptureDevice> cameraWithPosition(int64_t position);
    void rotateCamera() override;
    void autoRotateVideoOrientation(int64_t orientation) override;
    bool toggleCameraMirroring() override;
    bool isMirroring() override;
    bool isRealMirroring() override;
    bool isFontCamera() override;
    void changeCameraResolution(uint8_t code) override;

    // Focus, zoom, torch and photo mode.
    void focusCameraAtPoint(double x, double y) override;
    platform::PointOfInterest currentFocusPoint() override;
    void zoomCameraToScale(float scale) override;
    float cameraZoomScale() override;
    void zoomWithChangeValue(float change) override;
    bool hasTorch() override;
    bool toggleCameraFlash() override;
    bool turnOnCameraFlash(bool on) override;
    bool isTorchOn() override;
    void setCameraPhotoMode(bool photo) override;
    void requestKeyFrame() override;
    // Any thread (the link calls it from the encoder's output thread and its socket queue).
    void setBitrateLimit(int32_t bitsPerSecond) override;
    int32_t bitrateLimit() const { return _bitrateLimit.load(); }

    // Properties.
    bool hasPreviousSession() const { return _hasPreviousSession.load(); }
    void setHasPreviousSession(bool value) override { _hasPreviousSession.store(value); }
    bool isPhotoCaptureMode() override { return _isPhotoCaptureMode.load(); }
    void setIsPhotoCaptureMode(bool value) { _isPhotoCaptureMode.store(value); }
    std::shared_ptr<CaptureDelegate> vistreloViewController() const;
    void setVistreloViewController(std::weak_ptr<CaptureDelegate> controller) override;

    // Called on the capture queue with every frame as the video connection delivers it
    // (oriented, mirrored), before the encoder gets it. Empty: none.
    void setFrameObserver(FrameObserver observer);
    // Called on the capture queue with every microphone buffer, before the link gets it.
    // Empty: none.
    void setAudioObserver(AudioObserver observer);
    // The PCM layout the capture's microphone delivers, known before it runs; none without a
    // microphone (or before setBackends). Any thread.
    std::optional<platform::AudioStreamDescription> microphoneFormat();

    // Read-outs of the capture state.
    int32_t captureWidth() const;
    int32_t captureHeight() const;
    int64_t previousSessionOrientation() const;
    bool isUsingBackCamera() const;
    uint8_t cameraResolution() const;
    bool isRunning() const;
    platform::SessionPreset sessionPreset() const;
    std::shared_ptr<H264Encode> currentEncoder() const;
    std::shared_ptr<platform::CaptureDevice> currentCamera() const;

  private:
    CameraServer();
    ~CameraServer() override;
    // Start and end of a capture run, for whoever watches.
    void startCapture() REQUIRES(_configMutex);
    void stopCapture() REQUIRES(_configMutex);
    // Inside a configuration of the session.
    void applyResolutionPreset(uint8_t code) REQUIRES(_configMutex);
    void rebuildEncoder(uint64_t generation, uint64_t sequence);
    // An encoder for the link (and the players while they share it), or for the players alone.
    std::shared_ptr<H264Encode> makeEncoder(bool forRtsp, uint64_t sequence, int32_t width,
                                            int32_t height, int32_t bitrate,
                                            std::shared_ptr<platform::CompressionSessionFactory>);
    // On an encoder's output thread.
    void onEncoderOutput(bool forRtsp, uint64_t sequence, int32_t width, int32_t height,
                         int32_t bitrate, std::span<const uint8_t> data, bool isConfiguration,
                         double pts);
    // Asks the sharing rule again; a change of its answer builds or drops the players' own
    // encoder on a thread of its own (applySharing). Any thread.
    void updateSharing();
    void applySharing(uint64_t generation);
    // The size's own rate, or the link's limit where that is lower.
    int32_t liveBitrate(int32_t width, int32_t height) const;
    std::shared_ptr<platform::CaptureSystem> captureSystem() REQUIRES(_configMutex);
    std::shared_ptr<platform::CaptureDevice> currentDevice() const REQUIRES(_configMutex);
    platform::VideoConnection* connection() REQUIRES(_configMutex);

    mutable platform::RecursiveMutex _configMutex;
    CaptureBackends _backends GUARDED_BY(_configMutex);
    std::unique_ptr<platform::CaptureSession> _session GUARDED_BY(_configMutex);
    std::shared_ptr<platform::PreviewSurface> _preview GUARDED_BY(_configMutex);
    std::shared_ptr<platform::SerialQueue> _captureQueue GUARDED_BY(_configMutex);
    std::shared_ptr<platform::CaptureInput> _currentCameraInput GUARDED_BY(_configMutex);
    std::shared_ptr<platform::CaptureInput> _microphoneInput GUARDED_BY(_configMutex);
    bool _isUsingBackCamera GUARDED_BY(_configMutex) = true;
    uint8_t _cameraResolution GUARDED_BY(_configMutex) = 29;
    std::atomic<bool> _hasPreviousSession{false};
    std::atomic<bool> _isPhotoCaptureMode{false};
    std::atomic<bool> _sentAudioCodecExtraData{false};
    std::atomic<int32_t> _requestCapturePhoto{0};
    std::atomic<uint16_t> _rtspPort{0};
    std::atomic<int64_t> _naturalOrientation{0};
    std::atomic<int32_t> _bitrateLimit{0};  // 0: none
    // Who watches; written under _configMutex.
    std::atomic<bool> _linkWatching{false};
    std::atomic<bool> _rtspWatching{false};
    platform::Mutex _jpegMutex;  // one still at a time, also across the queues of two capture runs
    std::shared_ptr<platform::JpegEncoder> _jpeg GUARDED_BY(_jpegMutex);

    mutable platform::Mutex _stateMutex;
    int32_t _captureWidth GUARDED_BY(_stateMutex) = 1280;
    int32_t _captureHeight GUARDED_BY(_stateMutex) = 720;
    int64_t _previousSessionOrientation GUARDED_BY(_stateMutex) = 3;
    std::shared_ptr<H264Encode> _encoder GUARDED_BY(_stateMutex);
    uint64_t _encoderSequence GUARDED_BY(_stateMutex) = 0;        // sequence of _encoder
    std::vector<uint8_t> _encoderConfig GUARDED_BY(_stateMutex);  // _encoder's avcC, once given
    // The players' own encoder, while EncoderSharing keeps them apart.
    std::shared_ptr<H264Encode> _rtspEncoder GUARDED_BY(_stateMutex);
    uint64_t _rtspEncoderSequence GUARDED_BY(_stateMutex) = 0;
    EncoderSharing _sharing GUARDED_BY(_stateMutex);
    bool _sharingInFlight GUARDED_BY(_stateMutex) = false;  // applySharing runs
    uint64_t _nextSequence GUARDED_BY(_stateMutex) = 0;
    uint64_t _runGeneration GUARDED_BY(_stateMutex) = 0;
    bool _running GUARDED_BY(_stateMutex) = false;
    int _rebuildsInFlight GUARDED_BY(_stateMutex) = 0;
    platform::ConditionVariable _rebuildsDone;  // notified when _rebuildsInFlight drops
    std::shared_ptr<platform::CompressionSessionFactory> _compression GUARDED_BY(_stateMutex);
    std::weak_ptr<CaptureDelegate> _vistreloViewController GUARDED_BY(_stateMutex);
    FrameObserver _frameObserver GUARDED_BY(_stateMutex);
    // The capture queue of the run, and the last frame that came before the run's first
    // encoder: that encoder starts with it instead of waiting a frame interval for the next.
    std::shared_ptr<platform::SerialQueue> _frameQueue GUARDED_BY(_stateMutex);
    platform::VideoFrame _frameBeforeEncoder GUARDED_BY(_stateMutex);

    platform::Mutex _rtspMutex;
    std::shared_ptr<EncodedVideoOutput> _rtspOutput GUARDED_BY(_rtspMutex);
    bool _rtspFromOwn GUARDED_BY(_rtspMutex) = false;  // the players take _rtspEncoder's stream
    AudioObserver _audioObserver GUARDED_BY(_stateMutex);
};

}  // namespace vistrelo::capture
