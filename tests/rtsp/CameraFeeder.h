#pragma once

// Feeds a CameraRtspBridge a moving picture at a camera's rate, from a thread of its own,
// until destroyed. Shared by the bridge tests and the first-picture benchmark.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/VideoFrame.h"
#include "rtsp/CameraRtspBridge.h"

namespace vistrelo::rtsp::testing {

class CameraFeeder {
  public:
    CameraFeeder(CameraRtspBridge& bridge, int width, int height, int fps)
        : bridge_(bridge), width_(width), height_(height), fps_(fps) {
        thread_ = std::thread([this] { run(); });
    }
    ~CameraFeeder() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    CameraFeeder(const CameraFeeder&) = delete;
    CameraFeeder& operator=(const CameraFeeder&) = delete;

  private:
    void run() {
        auto picture = platform::VideoFrameBuffer::make(width_, height_);
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0;; ++n) {
            {
                std::unique_lock lock(mutex_);
                if (wake_.wait_until(lock, start + n * std::chrono::microseconds(1000000 / fps_),
                                     [&] { return stop_; })) {
                    return;
                }
            }
            for (int y = 0; y < height_; ++y) {
                uint8_t* row = picture.y.data() + size_t(y) * size_t(picture.yStride);
                for (int x = 0; x < width_; ++x) row[x] = static_cast<uint8_t>(x + y + 4 * n);
            }
            picture.time = 1000.0 + static_cast<double>(n) / fps_;
            bridge_.onCameraFrame(picture.view());
        }
    }

    CameraRtspBridge& bridge_;
    const int width_, height_, fps_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace vistrelo::rtsp::testing
