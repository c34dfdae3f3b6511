#pragma once

// Stands in for the camera behind a CameraRtspBridge: a moving picture at a camera's rate,
// encoded by the live encoder (H264Encode over libx264) on a thread of its own, until
// destroyed. It answers the bridge's requests (key frames, whether anyone watches) as the
// camera does, except that it encodes whether or not anyone watches. Shared by the bridge
// tests and the first-picture benchmark.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/H264Encode.h"
#include "platform/Clock.h"
#include "platform/VideoFrame.h"
#include "platform/linux/X264Compression.h"
#include "rtsp/CameraRtspBridge.h"

namespace vistrelo::rtsp::testing {

class CameraFeeder {
  public:
    CameraFeeder(CameraRtspBridge& bridge, int width, int height, int fps)
        : bridge_(bridge), width_(width), height_(height), fps_(fps) {
        const int32_t bitrate = capture::liveBitrateForSize(width, height);
        encoder_ = std::make_shared<capture::H264Encode>(
            std::make_shared<platform::linux_backend::X264CompressionFactory>(), width, height, fps,
            bitrate, true, 0,
            // The bridge outlives the feeder; an output call may finish after the feeder went.
            [bridge = &bridge_, bitrate](std::span<const uint8_t> data, bool isConfiguration,
                                         double pts, double) {
                if (isConfiguration) {
                    bridge->onVideoConfig(data, bitrate);
                } else {
                    bridge->onVideoFrame(data, pts);
                }
            });
        hooks_->encoder = encoder_;
        thread_ = std::thread([this] { run(); });
    }
    ~CameraFeeder() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        encoder_->teardownCompressionSession();
    }
    CameraFeeder(const CameraFeeder&) = delete;
    CameraFeeder& operator=(const CameraFeeder&) = delete;

    // What the bridge is to be started with (safe to call after the feeder went).
    CameraRtspBridge::Camera camera() {
        CameraRtspBridge::Camera camera;
        camera.setWatching = [hooks = hooks_](bool watching) { hooks->watched = watching; };
        camera.requestKeyFrame = [hooks = hooks_] {
            if (auto encoder = hooks->encoder.lock()) encoder->requestKeyframe();
        };
        return camera;
    }
    // What the bridge last told it.
    bool watched() const { return hooks_->watched.load(); }

  private:
    void run() {
        auto picture = platform::VideoFrameBuffer::make(width_, height_);
        const auto start = std::chrono::steady_clock::now();
        // Stamped as the camera stamps its frames: on the monotonic clock the bridge reads.
        const double startTime = platform::monotonicSeconds();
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
            picture.time = startTime + static_cast<double>(n) / fps_;
            encoder_->pushBuffer(picture.view());
        }
    }

    CameraRtspBridge& bridge_;
    const int width_, height_, fps_;
    struct Hooks {
        std::atomic<bool> watched{false};
        std::weak_ptr<capture::H264Encode> encoder;  // set once, before the bridge starts
    };
    const std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
    std::shared_ptr<capture::H264Encode> encoder_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace vistrelo::rtsp::testing
