#pragma once

#include <cstdint>
#include <span>

namespace vistrelo::capture {

// The receiver of what the capture produces: the main screen's controller, whose senders put
// each item on the link. CameraServer holds it weakly.
// Thread safety: called from the encoder's output thread (video), the capture queue (audio,
// stills) and any thread for orientationLast(); implementations lock for themselves.
class CaptureDelegate {
  public:
    virtual ~CaptureDelegate() = default;
    // The AVC decoder configuration record of a new encoder, with the stream's picture size.
    virtual void onVideoCodecExtraData(std::span<const uint8_t> record, int32_t width,
                                       int32_t height) = 0;
    // One encoded access unit (4-byte big-endian NAL sizes) and its presentation time (s).
    virtual void onVideoData(std::span<const uint8_t> frame, double time) = 0;
    virtual void onAudioCodecExtraData(std::span<const uint8_t> codecBytes, int32_t channels,
                                       int32_t frequency) = 0;
    // One captured PCM buffer; the time is not sent.
    virtual void onAudioData(std::span<const uint8_t> pcm, double time) = 0;
    virtual void onCapturePhoto(std::span<const uint8_t> jpeg) = 0;
    // The screen's last orientation code (0 none yet, 1..4).
    virtual int64_t orientationLast() const = 0;
};

}  // namespace vistrelo::capture
