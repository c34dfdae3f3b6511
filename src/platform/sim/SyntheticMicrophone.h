#pragma once

#include <atomic>
#include <thread>

#include "platform/Clock.h"
#include "platform/Microphone.h"

namespace vistrelo::platform::sim {

// A 440 Hz tone: 16-bit signed little-endian interleaved mono at 44100 Hz, in buffers of 1024
// frames paced in real time (the device's own rate, like a sound card's) and stamped with the
// time of `clock` when each is full. At each whole second of `clock` (the instants at which the
// synthetic camera flashes) the tone is four times as loud for 5 ms: a click that a recording's
// A/V offset is measured by. The click keeps the tone's phase, so the tone's zero crossings stay.
// Threading: start/stop from one controlling thread; the sink runs on the microphone's thread.
class SyntheticMicrophone final : public Microphone {
  public:
    static constexpr double kSampleRate = 44100.0;
    static constexpr int32_t kFramesPerBuffer = 1024;
    static constexpr double kToneAmplitude = 8000.0;
    static constexpr double kClickAmplitude = 32000.0;
    static constexpr double kClickSeconds = 0.005;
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
