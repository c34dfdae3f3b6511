#include "platform/linux/TurboJpegEncoder.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <vector>

#include "platform/Log.h"

namespace vistrelo::platform::linux_backend {
namespace {

class TurboJpegEncoder final : public JpegEncoder {
  public:
    TurboJpegEncoder() : handle_(tjInitCompress()) {}
    ~TurboJpegEncoder() override {
        if (handle_ != nullptr) {
            tjDestroy(handle_);
        }
    }

    std::vector<uint8_t> encode(const VideoFrame& f, int quality) override {
        if (handle_ == nullptr || !f.planesFit()) {
            return {};
        }
        const int cw = (f.width + 1) / 2, ch = (f.height + 1) / 2;
        u_.resize(size_t(cw) * size_t(ch));
        v_.resize(u_.size());
        libyuv::SplitUVPlane(f.uv.data(), f.uvStride, u_.data(), cw, v_.data(), cw, cw, ch);
        const unsigned char* planes[3] = {f.y.data(), u_.data(), v_.data()};
        const int strides[3] = {f.yStride, cw, cw};
        unsigned char* out = nullptr;
        unsigned long outSize = 0;
        const int q = std::clamp(quality, 1, 100);
        if (tjCompressFromYUVPlanes(handle_, planes, f.width, strides, f.height, TJSAMP_420, &out,
                                    &outSize, q, 0) != 0) {
            logLine("tjCompressFromYUVPlanes: %s", tjGetErrorStr2(handle_));
            if (out != nullptr) {
                tjFree(out);
            }
            return {};
        }
        std::vector<uint8_t> jpeg(out, out + outSize);
        tjFree(out);
        return jpeg;
    }

  private:
    tjhandle handle_;
    std::vector<uint8_t> u_, v_;
};

}  // namespace

std::unique_ptr<JpegEncoder> makeTurboJpegEncoder() {
    return std::make_unique<TurboJpegEncoder>();
}

}  // namespace vistrelo::platform::linux_backend
