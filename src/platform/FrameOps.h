#pragma once

#include <cstdint>

#include "platform/VideoFrame.h"

namespace vistrelo::platform {

// Quarter-turn rotations, clockwise.
enum class Rotation { None = 0, Cw90 = 90, Cw180 = 180, Cw270 = 270 };

// Picture operations on NV12 frames, for the video connection (orientation, mirroring) and
// digital zoom. Threading: stateless apart from scratch memory; one call at a time per object.
class FrameOps {
  public:
    virtual ~FrameOps() = default;
    // Rotates `src` by `rotation` and then mirrors it left-right if `mirror`, into `dst`,
    // which it resizes (a quarter turn exchanges width and height), and answers a view of
    // `dst`. The time is copied. When nothing turns or mirrors, `src` itself is answered (the
    // same planes and keepAlive, nothing copied) and `dst` is left as it was.
    virtual VideoFrame orient(const VideoFrame& src, Rotation rotation, bool mirror,
                              VideoFrameBuffer& dst) = 0;
    // Digital zoom: the centre 1/zoom of `src`, scaled back to the full size, into `dst`.
    // zoom <= 1 copies.
    virtual void zoom(const VideoFrame& src, double zoom, VideoFrameBuffer& dst) = 0;
    // Scales `src` to `width` x `height` into `dst`.
    virtual void scale(const VideoFrame& src, int32_t width, int32_t height,
                       VideoFrameBuffer& dst) = 0;
};

}  // namespace vistrelo::platform
