#pragma once

#include <memory>
#include <string>

#include "platform/H264EncoderSettings.h"
#include "platform/VideoCompression.h"

namespace vistrelo::platform::linux_backend {

// H.264 compression sessions over libx264. Each session encodes on a thread of its own (the
// output thread) so that encodeFrame returns at once; at most two frames wait for it, and under
// overload the oldest waiting one gives way to the newest.
// Real time means: no look-ahead, one frame thread, no frame delay (B-frames only when frame
// reordering is allowed, which Baseline never does). The bit rate is
// an average (ABR) with the data rate limit as VBV max rate and buffer (one second); a forced key
// frame is an IDR picture. Output samples carry 4-byte big-endian NAL sizes; the avcC record is
// built from the encoder's SPS and PPS (ISO/IEC 14496-15).
// Threading: the owner's threads call a session (each call takes the session's own locks); its
// output function runs on its output thread, which sleeps on a condition variable while no
// frame waits.
class X264CompressionFactory final : public CompressionSessionFactory {
  public:
    // `settings`: the preset and tuning of the sessions, and the B-frames a session that allows
    // frame reordering uses; the rest comes through the session's properties (set by the caller
    // from the same settings). `sliceThreads` > 1 splits each picture into that many slices
    // encoded in parallel: less latency per frame for a little more CPU, still without frame
    // delay. 0 picks it from the machine: kAutomaticSliceThreads, or fewer when there are fewer
    // cores.
    static constexpr int kAutomaticSliceThreads = 4;
    explicit X264CompressionFactory(const H264EncoderSettings& settings = kLiveLinkEncoder,
                                    int sliceThreads = 0);
    int sliceThreads() const { return sliceThreads_; }
    std::unique_ptr<CompressionSession> create(int32_t width, int32_t height,
                                               CompressionSession::Output output) override;

    // What a session takes from the settings; the texts are kept (a caller's may not live on).
    struct Tuning {
        std::string preset;
        std::string tune;  // empty: none
        int reorderingBFrames = 0;
    };

  private:
    Tuning tuning_;
    int sliceThreads_;
};

}  // namespace vistrelo::platform::linux_backend
