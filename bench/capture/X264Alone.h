#pragma once

// x264 by itself, as the yardstick of the live encoding path: the same frames, the same
// settings and the same threads as the program's link encoder, encoded on the calling thread at
// 30 fps with nothing around it (no queue, no copy, no framing, no socket).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/H264EncoderSettings.h"
#include "platform/VideoFrame.h"

typedef struct x264_t x264_t;

namespace vistrelo::bench {

struct X264AloneRun {
    size_t offered = 0;
    size_t delivered = 0;   // frames x264 returned
    double cpuSeconds = 0;  // the process over the run (x264 and its slice threads)
    // From each frame's stamp (taken where the program stamps its frames, as the pacer wakes)
    // to the return of its x264_encoder_encode call, sorted.
    std::vector<double> encodeMs;
    size_t bytes = 0;
    std::string options;        // x264's own account of its settings
    std::vector<uint8_t> avcC;  // built as the session builds it, from the SPS and PPS
};

// One libx264 encoder with the x264 parameters the program's compression session sets for
// `settings` with `threads` slice threads at the live bit rate, driven on the caller's thread.
class X264AloneEncoder {
  public:
    X264AloneEncoder(int32_t w, int32_t h, int threads,
                     const platform::H264EncoderSettings& settings);
    ~X264AloneEncoder();
    X264AloneEncoder(const X264AloneEncoder&) = delete;
    X264AloneEncoder& operator=(const X264AloneEncoder&) = delete;
    bool opened() const { return enc_ != nullptr; }
    const void* handle() const { return enc_; }
    const std::string& options() const { return options_; }
    const std::vector<uint8_t>& avcC() const { return avcC_; }
    // Encodes one frame with `captured` (seconds) as its time, in microseconds, as the session
    // does; returns x264's byte count (0: nothing out, < 0: failure).
    int encode(const platform::VideoFrameBuffer& frame, double captured);

  private:
    x264_t* enc_ = nullptr;
    std::string options_;
    std::vector<uint8_t> avcC_;
};

// Encodes `frames` frames from `pool` (round robin) at w x h, paced at 30 fps, with the x264
// parameters the program's compression session sets for `settings` with `threads` slice
// threads at the live bit rate.
X264AloneRun timeX264Alone(const std::vector<platform::VideoFrameBuffer>& pool, int32_t w,
                           int32_t h, int frames, int threads,
                           const platform::H264EncoderSettings& settings);

}  // namespace vistrelo::bench
