#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "capture/CaptureDelegate.h"
#include "platform/Clock.h"
#include "platform/sim/ManualClock.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vistrelo::capture::test {

// What CameraServer handed to its receiver, in order.
struct Event {
    enum Kind { VideoConfig, VideoFrame, AudioConfig, AudioSamples, PhotoJpeg } kind;
    std::vector<uint8_t> bytes;
    int32_t a = 0;  // width or channels
    int32_t b = 0;  // height or rate
    double time = 0.0;
};

// A receiver that keeps everything it is given.
class FakeDelegate final : public CaptureDelegate {
  public:
    explicit FakeDelegate(int64_t orientation = 3) : orientation_(orientation) {}
    void onVideoCodecExtraData(std::span<const uint8_t> r, int32_t w, int32_t h) override {
        add({Event::VideoConfig, {r.begin(), r.end()}, w, h, 0.0});
    }
    void onVideoData(std::span<const uint8_t> f, double t) override {
        add({Event::VideoFrame, {f.begin(), f.end()}, 0, 0, t});
    }
    void onAudioCodecExtraData(std::span<const uint8_t> c, int32_t ch, int32_t hz) override {
        add({Event::AudioConfig, {c.begin(), c.end()}, ch, hz, 0.0});
    }
    void onAudioData(std::span<const uint8_t> pcm, double t) override {
        add({Event::AudioSamples, {pcm.begin(), pcm.end()}, 0, 0, t});
    }
    void onCapturePhoto(std::span<const uint8_t> jpeg) override {
        add({Event::PhotoJpeg, {jpeg.begin(), jpeg.end()}, 0, 0, 0.0});
    }
    int64_t orientationLast() const override { return orientation_.load(); }
    void setOrientation(int64_t o) { orientation_ = o; }

    // Waits (up to `seconds`) until `pred` holds for the events so far.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& pred,
                 double seconds = 20.0) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return pred(events_); });
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    void add(Event e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::atomic<int64_t> orientation_;
};

inline size_t countKind(const std::vector<Event>& ev, Event::Kind k) {
    size_t n = 0;
    for (const auto& e : ev) {
        n += e.kind == k;
    }
    return n;
}

// NAL unit types of an access unit with 4-byte big-endian sizes; empty when the sizes don't add
// up.
inline std::vector<int> nalTypes(std::span<const uint8_t> au) {
    std::vector<int> types;
    size_t i = 0;
    while (i + 4 <= au.size()) {
        const uint32_t n = uint32_t(au[i]) << 24 | uint32_t(au[i + 1]) << 16 |
                           uint32_t(au[i + 2]) << 8 | au[i + 3];
        i += 4;
        if (n == 0 || n > au.size() - i) {
            return {};
        }
        types.push_back(au[i] & 0x1F);
        i += n;
    }
    if (i != au.size()) {
        return {};
    }
    return types;
}
inline bool isKeyFrame(std::span<const uint8_t> au) {
    for (int t : nalTypes(au)) {
        if (t == 5) {
            return true;
        }
    }
    return false;
}

using ManualClock = platform::ManualClock;

// Decodes an avcC-described stream with libavcodec.
class AvcDecoder {
  public:
    explicit AvcDecoder(std::span<const uint8_t> avcC);
    ~AvcDecoder();
    // Decodes one access unit; true when a picture came out without error, its size in w, h.
    bool decode(std::span<const uint8_t> au, int* w, int* h);
    bool opened() const { return ctx_ != nullptr; }

  private:
    ::AVCodecContext* ctx_ = nullptr;
    ::AVFrame* frame_ = nullptr;
    ::AVPacket* packet_ = nullptr;
};

// The size in a JPEG's header; false when libturbojpeg cannot read it.
bool jpegSize(std::span<const uint8_t> jpeg, int* w, int* h);

}  // namespace vistrelo::capture::test
