#pragma once

#include <cstdint>
#include <span>

namespace vistrelo::capture {

// A consumer of the live encoded stream beside the link's receiver (the RTSP server): the AVC
// decoder configuration record of each encoder it is switched to, then that encoder's access
// units (NAL units with 4-byte big-endian sizes). After a configuration, the stream is to be
// taken up at its next key frame (a switch between encoders comes between two of them).
// Threading: called on the encoders' output threads, one call at a time; the data is valid
// during the call.
class EncodedVideoOutput {
  public:
    virtual ~EncodedVideoOutput() = default;
    virtual void onVideoConfig(std::span<const uint8_t> avcC, int32_t width, int32_t height,
                               int32_t bitrate) = 0;
    virtual void onVideoFrame(std::span<const uint8_t> accessUnit, double pts) = 0;
};

}  // namespace vistrelo::capture
