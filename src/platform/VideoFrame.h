#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vistrelo::platform {

// The size of a picture in pixels. A type of its own, so that a width and a height cannot be
// passed in each other's place; written with designators ({.width = w, .height = h}) the
// compiler checks their order too.
struct PictureSize {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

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
    // Optional: holds the planes alive. A consumer that keeps a copy of it may go on reading the
    // planes after the call that delivered the frame (an encoder queue does, instead of copying).
    std::shared_ptr<const void> keepAlive;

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

// An NV12 picture that owns its planes (tight strides, even-rounded chroma). Used where a frame
// must outlive the callback that delivered it (stills, previews, encoder input queues).
struct VideoFrameBuffer {
    int32_t width = 0;
    int32_t height = 0;
    int32_t yStride = 0;
    int32_t uvStride = 0;
    std::vector<uint8_t> y;
    std::vector<uint8_t> uv;
    double time = 0.0;

    // A black picture of the given size (luma 16, chroma 128: video range).
    static VideoFrameBuffer make(int32_t w, int32_t h) {
        VideoFrameBuffer b;
        b.width = w;
        b.height = h;
        b.yStride = w;
        b.uvStride = w + (w & 1);
        b.y.assign(size_t(w) * size_t(h), 16);
        b.uv.assign(size_t(b.uvStride) * size_t((h + 1) / 2), 128);
        return b;
    }
    // A deep copy of a frame whose planes fit (see VideoFrame::planesFit).
    static VideoFrameBuffer copyOf(const VideoFrame& f) {
        VideoFrameBuffer b = make(f.width, f.height);
        b.time = f.time;
        for (int32_t r = 0; r < f.height; ++r) {
            const uint8_t* src = f.y.data() + size_t(r) * size_t(f.yStride);
            std::copy(src, src + f.width, b.y.data() + size_t(r) * size_t(b.yStride));
        }
        for (int32_t r = 0; r < (f.height + 1) / 2; ++r) {
            const uint8_t* src = f.uv.data() + size_t(r) * size_t(f.uvStride);
            std::copy(src, src + b.uvStride, b.uv.data() + size_t(r) * size_t(b.uvStride));
        }
        return b;
    }
    VideoFrame view() const {
        VideoFrame f;
        f.width = width;
        f.height = height;
        f.y = y;
        f.yStride = yStride;
        f.uv = uv;
        f.uvStride = uvStride;
        f.time = time;
        return f;
    }
    uint8_t* yData() { return y.data(); }
    uint8_t* uvData() { return uv.data(); }
};

// A few picture buffers that one producer fills in turn and hands on without copying: a frame
// made with frameOf keeps its buffer alive (VideoFrame::keepAlive), and the buffer is free
// again once no such frame is held anywhere. Threading: acquire from one thread at a time; the
// frames may travel to any thread.
class VideoFramePool {
  public:
    explicit VideoFramePool(size_t capacity) : _capacity(capacity) {}

    // A buffer nobody holds (its size and content are what its last use left), or null when
    // all `capacity` are held, as a camera that runs out of buffers drops a frame.
    std::shared_ptr<VideoFrameBuffer> acquire() {
        for (auto& buffer : _buffers) {
            if (buffer.use_count() == 1) {
                return buffer;
            }
        }
        if (_buffers.size() >= _capacity) {
            return nullptr;
        }
        _buffers.push_back(std::make_shared<VideoFrameBuffer>());
        return _buffers.back();
    }
    // A view of `buffer` that holds it for as long as the view (or a copy of it) is kept.
    static VideoFrame frameOf(const std::shared_ptr<VideoFrameBuffer>& buffer) {
        VideoFrame frame = buffer->view();
        frame.keepAlive = buffer;
        return frame;
    }

  private:
    const size_t _capacity;
    std::vector<std::shared_ptr<VideoFrameBuffer>> _buffers;
};

}  // namespace vistrelo::platform
