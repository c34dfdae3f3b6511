#pragma once

#include <memory>

#include "platform/JpegEncoder.h"

namespace vistrelo::platform::linux_backend {

// JPEG stills over libturbojpeg, straight from the 4:2:0 planes (the NV12 chroma is split with
// libyuv). Threading: one call at a time per object.
std::unique_ptr<JpegEncoder> makeTurboJpegEncoder();

}  // namespace vistrelo::platform::linux_backend
