#pragma once

// What the receiver knows about the camera, from the messages it has read: the stream's rate
// and size, the torch, the focus point, the battery, the mode and the latency. Used by one
// thread (the session's).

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

    int width() const { return width_; }
    int height() const { return height_; }
    Torch torch() const { return torch_; }
    bool torchAvailable() const { return torchAvailable_; }
    std::optional<std::pair<float, float>> focusPoint() const { return focus_; }
    std::optional<uint32_t> batteryState() const { return batteryState_; }
    std::optional<float> batteryLevel() const { return batteryLevel_; }
    std::optional<double> latencySeconds() const { return latency_; }
    std::optional<bool> photoMode() const { return photoMode_; }
    int audioChannels() const { return channels_; }
    int audioRate() const { return rate_; }
    uint64_t videoFrames() const { return videoFrames_; }
    uint64_t photos() const { return photos_; }

    // "1280x720 30.0 fps 2.10 Mbit/s | torch off | focus 0.50,0.50 | battery 80% charging |
    // latency 12 ms"
    std::string line(double now) const;

  private:
    struct Arrival {
        double time;
        size_t bytes;
    };
    void trim(double now) const;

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
};

// "unknown", "unplugged", "charging", "full", or the number for other codes.
std::string batteryStateName(uint32_t state);

}  // namespace vistrelo::tv
