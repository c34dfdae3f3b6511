#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/VideoFrame.h"

namespace vistrelo::platform {

// Properties of an H.264 compression session, set one by one; each answers a status (0 = done).
enum class CompressionProperty {
    MaxKeyFrameInterval,   // frames
    ExpectedFrameRate,     // frames per second
    AllowFrameReordering,  // 0 or 1
    AverageBitRate,        // bits per second
    DataRateLimit,         // bytes per second, over a window of one second
    RealTime,              // 0 or 1
    ProfileLevel,          // kProfileBaselineAutoLevel or kProfileMainAutoLevel
    EntropyModeCabac,      // 0 or 1
};
enum : int64_t { kProfileBaselineAutoLevel = 66, kProfileMainAutoLevel = 77 };

// Status codes of a compression session.
enum : int {
    kCompressionOk = 0,
    kCompressionErrorInvalidSession = -12903,
    kCompressionErrorBadArgument = -12902,
    kCompressionErrorBadFrame = -12911,
    kCompressionErrorEncoderFailed = -12912,
    kCompressionErrorBusy = -12913,
};

// One encoded picture as the session hands it out.
struct EncodedSample {
    // NAL units, each preceded by its size as a 4-byte big-endian integer.
    std::span<const uint8_t> data;
    // The sample depends on no other (an IDR picture).
    bool keyFrame = false;
    double pts = 0.0;  // seconds
    double dts = 0.0;  // seconds
    // The AVC decoder configuration record (ISO/IEC 14496-15) of the session's format; empty
    // when the format carries none.
    std::span<const uint8_t> avcC;
};

// An H.264 compression session of a fixed picture size.
// Threading: one thread at a time calls setProperty/prepare/encodeFrame/invalidate (the owner
// serialises them); the output function runs on the session's own output thread, outside any
// lock of the caller, in submission order. After invalidate() returns it is not called again.
class CompressionSession {
  public:
    using Output = std::function<void(const EncodedSample&)>;
    virtual ~CompressionSession() = default;
    virtual int setProperty(CompressionProperty property, int64_t value) = 0;
    virtual std::optional<int64_t> property(CompressionProperty property) const = 0;
    virtual int prepareToEncodeFrames() = 0;
    // Queues one frame; returns at once. `duration` in seconds.
    virtual int encodeFrame(const VideoFrame& frame, double duration, bool forceKeyFrame) = 0;
    virtual void invalidate() = 0;
};

class CompressionSessionFactory {
  public:
    virtual ~CompressionSessionFactory() = default;
    // Null when the session cannot be created.
    virtual std::unique_ptr<CompressionSession> create(int32_t width, int32_t height,
                                                       CompressionSession::Output output) = 0;
};

}  // namespace vistrelo::platform
