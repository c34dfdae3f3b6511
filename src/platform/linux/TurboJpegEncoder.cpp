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
        // The camera's planes are video range (luma 16..235) with BT.601 colour, as the H.264
        // stream carries them, while a JPEG file is full-range YCbCr by definition. Render to
        // RGB first so the still shows the levels the video shows; libyuv's "RAW" layout is
        // R, G, B in memory.
        const int pitch = f.width * 3;
        rgb_.resize(size_t(pitch) * size_t(f.height));
        if (libyuv::NV12ToRAW(f.y.data(), f.yStride, f.uv.data(), f.uvStride, rgb_.data(), pitch,
                              f.width, f.height) != 0) {
            logLine("still: cannot convert the %dx%d frame to RGB", int(f.width), int(f.height));
            return {};
        }
        unsigned char* out = nullptr;
        unsigned long outSize = 0;
        const int q = std::clamp(quality, 1, 100);
        // Quality 100 with the exact DCT. Chroma stays at the camera's 4:2:0 resolution: 4:4:4
        // would hold no detail the frame has, at about twice the bytes on the link.
        if (tjCompress2(handle_, rgb_.data(), f.width, pitch, f.height, TJPF_RGB, &out, &outSize,
                        TJSAMP_420, q, TJFLAG_ACCURATEDCT) != 0) {
            logLine("tjCompress2: %s", tjGetErrorStr2(handle_));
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
    std::vector<uint8_t> rgb_;
};

}  // namespace

std::unique_ptr<JpegEncoder> makeTurboJpegEncoder() {
    return std::make_unique<TurboJpegEncoder>();
}

}  // namespace vistrelo::platform::linux_backend
