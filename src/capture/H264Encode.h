#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "platform/H264EncoderSettings.h"
#include "platform/VideoCompression.h"
#include "platform/VideoFrame.h"

namespace vistrelo::capture {

// The live link's real-time H.264 encoder over a platform compression session: fixed size and
// frame rate, average bit rate with a data rate limit over the VBV window, key frame at least
// every key-frame interval and on request, all from platform::kLiveLinkEncoder (the compression
// session's backend reads its preset from there too; the caller's useBaseline is its profile). Its
// completion handler receives the AVC decoder configuration record once (before the data of the
// first key frame) and then every encoded access unit (4-byte big-endian NAL sizes) with its
// presentation and decode times in seconds. Threading: pushBuffer on the capture queue,
// requestKeyframe from any thread, construction on the encoder rebuild thread, teardown from any
// thread. m_encodeMutex serialises the session's creation, each submission, teardown and bit-rate
// changes; the completion handler runs on the session's output thread, outside m_encodeMutex.
class H264Encode {
  public:
    // data: valid during the call; isConfiguration: the data is the avcC record.
    using OutputCallback = std::function<void(std::span<const uint8_t> data, bool isConfiguration,
                                              double pts, double dts)>;

    H264Encode(std::shared_ptr<platform::CompressionSessionFactory> factory, int32_t width,
               int32_t height, int32_t fps, int32_t bitrate, bool useBaseline, int32_t ctsOffset,
               OutputCallback outputCallback);
    ~H264Encode();
    H264Encode(const H264Encode&) = delete;
    H264Encode& operator=(const H264Encode&) = delete;

    // Encodes one frame; returns at once.
    void pushBuffer(const platform::VideoFrame& frame);
    // The next pushed frame becomes a key frame.
    void requestKeyframe() { m_forceKeyframe.store(true); }
    void setupCompressionSession(bool useBaseline);
    void teardownCompressionSession();
    void setBitrate(int32_t bitrate);

    // Across the process, for benchmarks and tests: compression sessions open now, and frames
    // handed to one since the start.
    static int runningEncoders() { return s_running.load(); }
    static int64_t framesEncoded() { return s_framesEncoded.load(); }

    int32_t width() const { return m_frameW; }
    int32_t height() const { return m_frameH; }
    int32_t bitrate() const;
    bool hasCompressionSession() const;

  private:
    // What the output thread uses. Shared with the session's output function, because an
    // output call that is still running when the encoder goes away finishes on its own.
    struct Output {
        OutputCallback callback;
        bool sentCodecInfo = false;  // output thread only
        void onSample(const platform::EncodedSample& sample);
    };

    const std::shared_ptr<platform::CompressionSessionFactory> m_factory;
    mutable std::mutex m_encodeMutex;
    std::unique_ptr<platform::CompressionSession> m_compressionSession;  // guarded by m_encodeMutex
    const int32_t m_frameW;
    const int32_t m_frameH;
    const int32_t m_fps;
    int32_t m_bitrate;                           // guarded by m_encodeMutex
    [[maybe_unused]] const int32_t m_ctsOffset;  // recorded, never applied (the capture passes 0)
    bool m_baseline = true;                      // guarded by m_encodeMutex
    std::atomic<bool> m_forceKeyframe{false};
    const std::shared_ptr<Output> m_output;  // m_outputCallback and m_sentCodecInfo
    static inline std::atomic<int> s_running{0};
    static inline std::atomic<int64_t> s_framesEncoded{0};
};

// The bit rate the live stream uses for a picture size: kLiveLinkEncoder's rule at 30 fps.
int32_t liveBitrateForSize(int32_t width, int32_t height);

}  // namespace vistrelo::capture
