/*
 * Generates sine samples on a thread of its own and hands them to the sink one buffer at a time.
 * Two times run side by side: the steady clock sets when a buffer goes out, while clock_ stamps it
 * and decides where the clicks fall. Stopping raises a flag and joins the thread.
 */
#include "platform/sim/SyntheticMicrophone.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "platform/Clock.h"
#include "platform/sim/SyntheticCamera.h"

namespace vistrelo::platform::sim {

SyntheticMicrophone::~SyntheticMicrophone() {
    stop();
}

AudioStreamDescription SyntheticMicrophone::format() const {
    AudioStreamDescription d;
    d.sampleRate = kSampleRate;
    d.channelsPerFrame = 1;
    d.bitsPerChannel = 16;
    d.isLinearPcm = true;
    d.isSignedInteger = true;
    d.isInterleaved = true;
    return d;
}

bool SyntheticMicrophone::start(Sink sink) {
    // An earlier thread is joined first: assigning to a joinable std::thread ends the program.
    stop();
    stop_ = false;
    thread_ = std::thread([this, sink = std::move(sink)] {
        const AudioStreamDescription fmt = format();
        std::vector<uint8_t> bytes(size_t(kFramesPerBuffer) * 2);
        const auto period =
            std::chrono::nanoseconds(int64_t(1e9 * double(kFramesPerBuffer) / kSampleRate));
        // The tone comes at the pace of a real sound card, whatever clock stamps it.
        auto next = std::chrono::steady_clock::now() + period;  // a buffer is full after its time
        uint64_t sample = 0;
        const double samplePeriod = 1.0 / kSampleRate;
        // 0.005 s * 44100 Hz = 220.5 samples, rounded to 221.
        const auto clickSamples = int32_t(std::lround(kClickSeconds * kSampleRate));
        SyncMarks marks(samplePeriod);
        int32_t clickLeft = 0;
        while (!stop_.load()) {
            std::this_thread::sleep_until(next);
            if (stop_.load()) {
                break;
            }
            // Counted from the last deadline, not from now, so that late wake-ups do not add up.
            next += period;
            // The buffer is full now: its last sample was captured at `now`.
            const double now = clock_->now();
            for (int32_t i = 0; i < kFramesPerBuffer; ++i, ++sample) {
                // The last sample (i = 1023) gets `now`, the first a time about 23.2 ms earlier.
                const double captured = now - double(kFramesPerBuffer - 1 - i) * samplePeriod;
                if (marks.markAt(captured)) {
                    clickLeft = clickSamples;
                }
                const double amplitude = clickLeft > 0 ? kClickAmplitude : kToneAmplitude;
                // The count outlives the buffer, so a click begun near its end goes on in the next
                // one.
                clickLeft = std::max(0, clickLeft - 1);
                const double t = double(sample) / kSampleRate;
                const auto v = int16_t(std::lround(amplitude * std::sin(2.0 * M_PI * 440.0 * t)));
                bytes[size_t(i) * 2] = uint8_t(uint16_t(v) & 0xFF);
                bytes[size_t(i) * 2 + 1] = uint8_t(uint16_t(v) >> 8);
            }
            AudioBuffer b;
            b.format = fmt;
            b.data = bytes;
            b.frames = kFramesPerBuffer;
            b.time = now;
            sink(b);
        }
    });
    return true;
}

void SyntheticMicrophone::stop() {
    stop_ = true;
    // Waits for the thread, so the sink must not call stop() or start().
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace vistrelo::platform::sim
