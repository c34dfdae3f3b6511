#pragma once

#include <cstdint>
#include <vector>

#include "platform/VideoFrame.h"

namespace vistrelo::platform {

// Turns a video-range NV12 frame into a baseline (full-range) JPEG file of the frame's full size.
// Threading: one call at a time per encoder object.
class JpegEncoder {
  public:
    virtual ~JpegEncoder() = default;
    // `quality` 1..100 (values above 100 count as 100). Empty on failure.
    virtual std::vector<uint8_t> encode(const VideoFrame& frame, int quality) = 0;
};

}  // namespace vistrelo::platform
