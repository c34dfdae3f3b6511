#pragma once

#include <cstdint>
#include <span>

namespace vistrelo::platform {

// One NV12 picture (8-bit luma plane, then one interleaved Cb/Cr plane at half resolution) with
// its presentation time. A view: the planes belong to whoever made the frame and must stay
// alive while it is used. A frame with an empty luma plane carries no picture ("not ready").
struct VideoFrame {
    int32_t width = 0;
    int32_t height = 0;
    std::span<const uint8_t> y;  // at least yStride * (height - 1) + width bytes
    int32_t yStride = 0;
    std::span<const uint8_t> uv;  // at least uvStride * ((height + 1) / 2 - 1) + width bytes
    int32_t uvStride = 0;
    double time = 0.0;  // presentation time in seconds

    bool ready() const { return !y.empty() && !uv.empty() && width > 0 && height > 0; }
    // The planes hold the bytes their size and strides promise.
    bool planesFit() const {
        if (!ready() || yStride < width || uvStride < width + (width & 1)) {
            return false;
        }
        const uint64_t yNeed = uint64_t(yStride) * uint64_t(height - 1) + uint64_t(width);
        const uint64_t uvRows = (uint64_t(height) + 1) / 2;
        const uint64_t uvNeed = uint64_t(uvStride) * (uvRows - 1) + uint64_t(width + (width & 1));
        return y.size() >= yNeed && uv.size() >= uvNeed;
    }
};

}  // namespace vistrelo::platform
