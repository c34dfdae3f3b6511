#pragma once

#include <memory>

#include "platform/JpegEncoder.h"

namespace vistrelo::platform::linux_backend {

// JPEG stills over libturbojpeg: the video-range NV12 frame is rendered to a full-size RGB image
// (libyuv, BT.601) and that is compressed at quality 100 (chroma at the frame's own 4:2:0
// resolution), so a still decodes to the colours and levels of the video frame it was taken
// from. Threading: one call at a time per object.
std::unique_ptr<JpegEncoder> makeTurboJpegEncoder();

}  // namespace vistrelo::platform::linux_backend
