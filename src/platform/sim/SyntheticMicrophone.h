#pragma once

#include <atomic>
#include <thread>

#include "platform/Clock.h"
#include "platform/Microphone.h"

namespace vistrelo::platform::sim {

// A 440 Hz tone: 16-bit signed little-endian interleaved mono at 44100 Hz, in buffers of 1024
// frames paced in real time (the device's own rate, like a sound card's) and stamped with the
// time of `clock` when each is full.
// Threading: start/stop from one controlling thread; the sink runs on the microphone's thread.
class SyntheticMicrophone final : public Microphone {
  public:
    static constexpr double kSampleRate = 44100.0;
    static constexpr int32_t kFramesPerBuffer = 1024;
    explicit SyntheticMicrophone(std::shared_ptr<Clock> clock = systemClock())
        : clock_(std::move(clock)) {}
    ~SyntheticMicrophone() override;
    std::string localizedName() const override { return "Synthetic microphone"; }
    AudioStreamDescription format() const override;
    bool start(Sink sink) override;
    void stop() override;

  private:
    const std::shared_ptr<Clock> clock_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace vistrelo::platform::sim
