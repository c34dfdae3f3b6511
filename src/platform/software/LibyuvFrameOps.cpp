/*
 * Turns, mirrors, zooms and scales NV12 pictures into a buffer the caller provides. Turning and
 * mirroring go through I420 scratch planes, while zooming and scaling work on NV12 directly. The
 * scratch planes are members that keep their memory between calls, so one object must not orient
 * two frames at once.
 */
#include "platform/software/LibyuvFrameOps.h"

#include <libyuv.h>

#include <cassert>
#include <cmath>
#include <vector>

namespace vistrelo::platform::software {
namespace {

// Planes without padding: the stride is w for y and cs() for u and v. Chroma sizes round up, so a
// 5x3 picture has 3x2 chroma samples.
struct I420 {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> y, u, v;
    void resize(int32_t width, int32_t height) {
        w = width;
        h = height;
        y.resize(size_t(w) * size_t(h));
        u.resize(size_t((w + 1) / 2) * size_t((h + 1) / 2));
        v.resize(u.size());
    }
    int32_t cs() const { return (w + 1) / 2; }
};

// Replaces the buffer only when its shape differs, so a reused one keeps its memory from frame to
// frame.
void reshape(VideoFrameBuffer& dst, int32_t w, int32_t h) {
    if (dst.width != w || dst.height != h || dst.y.size() != size_t(w) * size_t(h)) {
        dst = VideoFrameBuffer::make(w, h);
    }
}

class LibyuvFrameOps final : public FrameOps {
  public:
    VideoFrame orient(const VideoFrame& src, Rotation rotation, bool mirror,
                      VideoFrameBuffer& dst) override {
        assert(src.planesFit());
        if (rotation == Rotation::None && !mirror) {
            // dst stays untouched here, and the result refers to the source's planes.
            return src;  // the picture is already as it is to be seen
        }
        const bool quarter = rotation == Rotation::Cw90 || rotation == Rotation::Cw270;
        const int32_t w = quarter ? src.height : src.width;
        const int32_t h = quarter ? src.width : src.height;
        reshape(dst, w, h);
        dst.time = src.time;
        a_.resize(w, h);
        // The cast needs the values of Rotation to equal those of libyuv::RotationMode.
        libyuv::NV12ToI420Rotate(src.y.data(), src.yStride, src.uv.data(), src.uvStride,
                                 a_.y.data(), w, a_.u.data(), a_.cs(), a_.v.data(), a_.cs(),
                                 src.width, src.height, libyuv::RotationMode(int(rotation)));
        I420* out = &a_;
        // Mirrored after the turn, so left and right swap as the viewer sees them.
        if (mirror) {
            b_.resize(w, h);
            libyuv::I420Mirror(a_.y.data(), w, a_.u.data(), a_.cs(), a_.v.data(), a_.cs(),
                               b_.y.data(), w, b_.u.data(), b_.cs(), b_.v.data(), b_.cs(), w, h);
            out = &b_;
        }
        libyuv::I420ToNV12(out->y.data(), w, out->u.data(), out->cs(), out->v.data(), out->cs(),
                           dst.yData(), dst.yStride, dst.uvData(), dst.uvStride, w, h);
        return dst.view();
    }

    void zoom(const VideoFrame& src, double zoom, VideoFrameBuffer& dst) override {
        assert(src.planesFit());
        reshape(dst, src.width, src.height);
        dst.time = src.time;
        // Written as a negation so that NaN also takes the plain copy.
        if (!(zoom > 1.0)) {
            libyuv::NV12Copy(src.y.data(), src.yStride, src.uv.data(), src.uvStride, dst.yData(),
                             dst.yStride, dst.uvData(), dst.uvStride, src.width, src.height);
            return;
        }
        // The crop is kept even because chroma covers 2x2 pixels. 1920x1080 at zoom 1.5 gives
        // 1280x720 at offset (320, 180); at 1.7 the width 1129 becomes 1128.
        const int32_t cw = std::max(2, int32_t(std::lround(src.width / zoom)) & ~1);
        const int32_t ch = std::max(2, int32_t(std::lround(src.height / zoom)) & ~1);
        const int32_t ox = ((src.width - cw) / 2) & ~1;
        const int32_t oy = ((src.height - ch) / 2) & ~1;
        const uint8_t* y = src.y.data() + size_t(oy) * size_t(src.yStride) + size_t(ox);
        // A chroma row holds ox / 2 pairs of two bytes before the crop, which is ox bytes again;
        // only the row number is halved.
        const uint8_t* uv = src.uv.data() + size_t(oy / 2) * size_t(src.uvStride) + size_t(ox);
        libyuv::NV12Scale(y, src.yStride, uv, src.uvStride, cw, ch, dst.yData(), dst.yStride,
                          dst.uvData(), dst.uvStride, src.width, src.height,
                          libyuv::kFilterBilinear);
    }

    void scale(const VideoFrame& src, int32_t width, int32_t height,
               VideoFrameBuffer& dst) override {
        assert(src.planesFit());
        reshape(dst, width, height);
        dst.time = src.time;
        libyuv::NV12Scale(src.y.data(), src.yStride, src.uv.data(), src.uvStride, src.width,
                          src.height, dst.yData(), dst.yStride, dst.uvData(), dst.uvStride, width,
                          height, libyuv::kFilterBilinear);
    }

  private:
    I420 a_, b_;  // scratch
};

}  // namespace

std::unique_ptr<FrameOps> makeLibyuvFrameOps() {
    return std::make_unique<LibyuvFrameOps>();
}

}  // namespace vistrelo::platform::software
