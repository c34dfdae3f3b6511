#pragma once

// What the receiver knows about the camera, from the messages it has read: the stream's rate
// and size, its health (frame age, dropped frames, stalls), the torch, the focus point, the
// battery and the mode. Used by one thread (the session's).
//
// A frame's age is its arrival on this machine's monotonic clock minus its own capture time,
// which the camera takes from its monotonic clock: it means something only when both read one
// clock (the camera on this machine, or in a network namespace of it). It is shown when the
// connection is on this machine, or when the first frame's age is between 0 and a minute (a
// camera elsewhere, whose clock started at its own boot, is almost never that close).

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

namespace vistrelo::tv {

class ReceiverStatus {
  public:
    enum class Torch { Unknown, Unavailable, Off, On };

    // Takes one received message. `arrival` is the receiver's monotonic clock in seconds.
    // Returns a one-line description of a camera report worth showing ("torch on"), or an empty
    // text for media and for nothing new.
    std::string apply(uint8_t type, std::span<const uint8_t> payload, double arrival);

    // Whether camera and receiver share one clock, so that a frame's capture time can be
    // compared with its arrival (both on this machine's monotonic clock).
    void setSharedClock(bool shared) { sharedClock_ = shared; }
    // A new connection: the rates start again; the camera's last reports are kept until it
    // sends new ones.
    void connectionStarted();

    // Frames per second and bits per second over the last second of arrivals before `now`.
    double framesPerSecond(double now) const;
    double bitsPerSecond(double now) const;
    // The q-quantile (0.5, 0.95) of the ages of the frames that arrived in the last second;
    // none when no age is known there.
    std::optional<double> frameAgeQuantile(double now, double q) const;
    // Frames missing from the sequence of capture times (a gap of more than one and a half
    // frame intervals, the mean of the recent ones, counts the frames that would have filled it),
    // and pauses of more than half a second between two frames' arrivals. Totals of every
    // connection.
    uint64_t droppedFrames() const { return _droppedFrames; }
    uint64_t stalls() const { return _stalls; }
    static constexpr double kStallSeconds = 0.5;

    int width() const { return width_; }
    int height() const { return height_; }
    Torch torch() const { return torch_; }
    bool torchAvailable() const { return torchAvailable_; }
    std::optional<std::pair<float, float>> focusPoint() const { return focus_; }
    std::optional<uint32_t> batteryState() const { return batteryState_; }
    std::optional<float> batteryLevel() const { return batteryLevel_; }
    // The last frame's age, when ages are shown.
    std::optional<double> latencySeconds() const { return latency_; }
    std::optional<bool> photoMode() const { return photoMode_; }
    int audioChannels() const { return channels_; }
    int audioRate() const { return rate_; }
    uint64_t videoFrames() const { return videoFrames_; }
    uint64_t photos() const { return photos_; }

    // "1280x720 30.0 fps 2.10 Mbit/s | age p50 35 ms p95 52 ms | drops 0 frames 0 stalls |
    // torch off | focus 0.50,0.50 | battery 80% charging"
    std::string line(double now) const;

  private:
    struct Arrival {
        double time;
        size_t bytes;
        std::optional<double> age;
    };
    void trim(double now) const;
    void countGaps(double captured, double arrival);

    mutable std::deque<Arrival> window_;
    bool sharedClock_ = false;
    int width_ = 0;
    int height_ = 0;
    int channels_ = 0;
    int rate_ = 0;
    Torch torch_ = Torch::Unknown;
    bool torchAvailable_ = false;
    std::optional<std::pair<float, float>> focus_;
    std::optional<uint32_t> batteryState_;
    std::optional<float> batteryLevel_;
    std::optional<double> latency_;
    std::optional<bool> photoMode_;
    uint64_t videoFrames_ = 0;
    uint64_t photos_ = 0;

    // Per connection: whether ages are shown (decided at its first frame), the previous frame,
    // and the recent capture intervals whose mean is the frame interval.
    std::optional<bool> _showAge;
    std::optional<double> _lastCaptured;
    std::optional<double> _lastVideoArrival;
    std::deque<double> _intervals;
    uint64_t _droppedFrames = 0;
    uint64_t _stalls = 0;
};

// "unknown", "unplugged", "charging", "full", or the number for other codes.
std::string batteryStateName(uint32_t state);

}  // namespace vistrelo::tv
