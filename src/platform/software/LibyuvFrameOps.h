#pragma once

#include <memory>

#include "platform/FrameOps.h"

namespace vistrelo::platform::software {

// FrameOps over libyuv (NV12 -> I420 rotate/mirror -> NV12; NV12 scaling for zoom).
std::unique_ptr<FrameOps> makeLibyuvFrameOps();

}  // namespace vistrelo::platform::software
