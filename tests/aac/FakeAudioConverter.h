/*
 * Test doubles for everything an encoder under test talks to: the audio converter, the clock, the
 * log sink and the output handler. A test fills in the script part of a `FakeConverterState` and
 * passes it to `fakeFactory`; the converter made from it answers from the script and writes down
 * what was done to it. The test thread then watches the encode thread through the recorders, each
 * of which pairs a mutex with a condition variable. Their waiting methods return false if the
 * condition still does not hold at the deadline, ten seconds by default, so a hang shows up as a
 * failed assertion.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioConverter.h"
#include "platform/Clock.h"
#include "platform/Log.h"

namespace vistrelo::aac_test {

using namespace platform;

// What a fake converter answers, and what was done to it. Shared between the test thread and
// the encode thread: every field is guarded by `mutex`.
struct FakeConverterState {
    // Script.
    AudioStatus createStatus = kAudioNoErr;
    // An empty list is a valid answer of size 0; no list makes the size question itself fail.
    std::optional<std::vector<AudioValueRange>> ranges = std::vector<AudioValueRange>{};
    // Fails the reading of the value while the size question still succeeds, so the two steps can
    // be tested apart. `cookieValueFails` does the same for the cookie.
    bool rangesValueFails = false;
    std::optional<std::vector<uint8_t>> cookie;  // none: the cookie question fails
    bool cookieValueFails = false;
    bool maxPacketSizeFails = false;
    // What the encoder is told. The packets the fake writes are 8 bytes long, so an output buffer
    // smaller than that makes `fillComplexBuffer` fail.
    uint32_t maxPacketSize = 64;
    uint32_t framesPerPacket = 32;  // input frames that make one output packet

    // Record.
    std::mutex mutex;
    // Signalled for `fillCalls`, `inputBytes` and `destroyed`. The formats, quality and bit rate
    // are recorded without a signal, so a test should read them after construction and not wait
    // for them.
    std::condition_variable changed;
    std::optional<AudioStreamBasicDescription> source;
    std::optional<AudioStreamBasicDescription> destination;
    std::optional<uint32_t> quality;
    std::optional<uint32_t> bitRate;
    // Counted on entry, before any input is asked for, so a call that is still waiting for input
    // is included.
    int fillCalls = 0;
    // An entry is added when the callback returns, not when it is called. An entry of 0 marks the
    // end of the input.
    std::vector<uint32_t> inputBytes;  // bytes handed over by each input callback
    bool destroyed = false;

    // `pred` runs with `mutex` held, so it may read the fields directly but must not lock the
    // mutex again.
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return pred(*this); });
    }
};

// A converter that turns every `framesPerPacket` input frames into one packet whose bytes are
// the packet's index (u32) followed by the first 4 input bytes of the packet.
class FakeAudioConverter final : public AudioConverter {
  public:
    FakeAudioConverter(std::shared_ptr<FakeConverterState> state,
                       AudioStreamBasicDescription source)
        : state_(std::move(state)), source_(source) {}
    // Takes the mutex, so a test must not hold it while it causes the converter to be destroyed,
    // for instance by tearing down the encoder.
    ~FakeAudioConverter() override {
        std::lock_guard lock(state_->mutex);
        state_->destroyed = true;
        state_->changed.notify_all();
    }

    AudioStatus getPropertyInfo(AudioConverterProperty property, uint32_t* outSize,
                                bool* outWritable) override {
        std::lock_guard lock(state_->mutex);
        if (outWritable) *outWritable = false;
        switch (property) {
            case AudioConverterProperty::applicableEncodeBitRates:
                if (!state_->ranges) return kAudioConverterErrPropertyNotSupported;
                *outSize = uint32_t(state_->ranges->size() * sizeof(AudioValueRange));
                return kAudioNoErr;
            case AudioConverterProperty::compressionMagicCookie:
                if (!state_->cookie) return kAudioConverterErrPropertyNotSupported;
                *outSize = uint32_t(state_->cookie->size());
                return kAudioNoErr;
            default:
                *outSize = 4;
                return kAudioNoErr;
        }
    }

    AudioStatus getProperty(AudioConverterProperty property, uint32_t* ioSize,
                            void* outData) override {
        std::lock_guard lock(state_->mutex);
        switch (property) {
            case AudioConverterProperty::applicableEncodeBitRates: {
                if (!state_->ranges || state_->rangesValueFails) {
                    return kAudioConverterErrPropertyNotSupported;
                }
                // Copies whole ranges only: the division drops a remainder too small for one. The
                // size written back tells the caller how much was filled in.
                const size_t n =
                    std::min<size_t>(state_->ranges->size(), *ioSize / sizeof(AudioValueRange));
                // An empty vector may give a null `data()`, which `memcpy` must not receive even
                // for 0 bytes.
                if (n) std::memcpy(outData, state_->ranges->data(), n * sizeof(AudioValueRange));
                *ioSize = uint32_t(n * sizeof(AudioValueRange));
                return kAudioNoErr;
            }
            case AudioConverterProperty::compressionMagicCookie: {
                if (!state_->cookie || state_->cookieValueFails) {
                    return kAudioConverterErrPropertyNotSupported;
                }
                const size_t n = std::min<size_t>(state_->cookie->size(), *ioSize);
                std::memcpy(outData, state_->cookie->data(), n);
                *ioSize = uint32_t(n);
                return kAudioNoErr;
            }
            case AudioConverterProperty::maximumOutputPacketSize:
                if (state_->maxPacketSizeFails) return kAudioConverterErrPropertyNotSupported;
                std::memcpy(outData, &state_->maxPacketSize, 4);
                *ioSize = 4;
                return kAudioNoErr;
            case AudioConverterProperty::currentInputStreamDescription:
                std::memcpy(outData, &source_, sizeof(source_));
                *ioSize = sizeof(source_);
                return kAudioNoErr;
            case AudioConverterProperty::currentOutputStreamDescription: {
                // Relies on `destination` having been recorded, which `fakeFactory` does before it
                // makes the converter.
                AudioStreamBasicDescription out = *state_->destination;
                // The requested format may leave the frames per packet at 0; the answer carries
                // the number the fake really works with.
                out.framesPerPacket = state_->framesPerPacket;
                std::memcpy(outData, &out, sizeof(out));
                *ioSize = sizeof(out);
                return kAudioNoErr;
            }
            default:
                return kAudioConverterErrPropertyNotSupported;
        }
    }

    AudioStatus setProperty(AudioConverterProperty property, uint32_t size,
                            const void* data) override {
        std::lock_guard lock(state_->mutex);
        // Both properties accepted here are 32-bit values. The size is checked first, so an
        // unknown property with another size reports the bad size.
        if (size != 4) return kAudioConverterErrBadPropertySize;
        uint32_t value;
        std::memcpy(&value, data, 4);
        if (property == AudioConverterProperty::codecQuality) {
            state_->quality = value;
        } else if (property == AudioConverterProperty::encodeBitRate) {
            state_->bitRate = value;
        } else {
            return kAudioConverterErrPropertyNotSupported;
        }
        return kAudioNoErr;
    }

    // Makes at most one packet a call, whatever number is asked for. Input gathered beyond a call
    // that ends early stays in `pending_` for the next one.
    AudioStatus fillComplexBuffer(const AudioConverterInputProc& inputProc,
                                  uint32_t& ioOutputDataPacketSize, AudioDataBuffer& outOutputData,
                                  AudioStreamPacketDescription* outPacketDescriptions) override {
        uint32_t framesPerPacket;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->fillCalls;
            // Copied out so that the mutex is free while the input callback runs. The callback can
            // wait a long time for samples, and the test has to be able to read the state
            // meanwhile.
            framesPerPacket = state_->framesPerPacket;
            state_->changed.notify_all();
        }
        ioOutputDataPacketSize = 0;
        // Read before the field is cleared: on entry it holds the room available, on return the
        // bytes written. Clearing both outputs first means that every early return reports no
        // data.
        const uint32_t capacity = outOutputData.dataByteSize;
        outOutputData.dataByteSize = 0;
        while (!ended_ && pending_.size() < framesPerPacket * source_.bytesPerFrame) {
            // Asks for just what is still needed: with 16 of 32 frames pending, it asks for 16.
            // Input packets count as frames here, which fits a PCM source with one frame a packet.
            // The callback replaces the number with what it handed over.
            uint32_t packets = framesPerPacket - uint32_t(pending_.size() / source_.bytesPerFrame);
            AudioDataBuffer input;
            AudioStreamPacketDescription* descriptions = nullptr;
            const AudioStatus status = inputProc(packets, input, &descriptions);
            if (status != kAudioNoErr) return status;
            {
                std::lock_guard lock(state_->mutex);
                state_->inputBytes.push_back(input.dataByteSize);
                state_->changed.notify_all();
            }
            if (packets == 0) {
                // The end is remembered, so later calls do not use the callback again; they flush
                // what is pending and then return no packet.
                ended_ = true;
                break;
            }
            const auto* bytes = static_cast<const uint8_t*>(input.data);
            pending_.insert(pending_.end(), bytes, bytes + packets * source_.bytesPerFrame);
        }
        if (pending_.empty()) return kAudioNoErr;  // ended and flushed
        // Less than a full packet can remain only after the end of the input; it goes out as a
        // last, short one.
        const size_t used =
            std::min<size_t>(pending_.size(), framesPerPacket * source_.bytesPerFrame);
        uint8_t packet[8] = {};
        std::memcpy(packet, &packetIndex_, 4);
        // With fewer than 4 bytes left, the rest of the packet keeps the zeros it was initialised
        // with.
        std::memcpy(packet + 4, pending_.data(), std::min<size_t>(4, used));
        // Checked before anything is removed from `pending_`, so a failed call loses no input and
        // the next one fails the same way.
        if (capacity < sizeof(packet) || outOutputData.data == nullptr) {
            return kAudioConverterErrInvalidOutputSize;
        }
        std::memcpy(outOutputData.data, packet, sizeof(packet));
        outOutputData.dataByteSize = sizeof(packet);
        if (outPacketDescriptions) *outPacketDescriptions = {0, 0, sizeof(packet)};
        pending_.erase(pending_.begin(), pending_.begin() + used);
        ++packetIndex_;
        ioOutputDataPacketSize = 1;
        return kAudioNoErr;
    }

  private:
    std::shared_ptr<FakeConverterState> state_;
    AudioStreamBasicDescription source_;
    // This, `packetIndex_` and `ended_` are used without the mutex, so calls to
    // `fillComplexBuffer` must not overlap.
    std::vector<uint8_t> pending_;
    uint32_t packetIndex_ = 0;
    bool ended_ = false;
};

// The formats are recorded even when creation is scripted to fail; `out` is then left untouched.
// The factory and the converter share ownership of the state, so it outlives both.
inline AudioConverterFactory fakeFactory(std::shared_ptr<FakeConverterState> state) {
    return [state](const AudioStreamBasicDescription& source,
                   const AudioStreamBasicDescription& destination,
                   std::unique_ptr<AudioConverter>& out) -> AudioStatus {
        {
            std::lock_guard lock(state->mutex);
            state->source = source;
            state->destination = destination;
            if (state->createStatus != kAudioNoErr) return state->createStatus;
        }
        out = std::make_unique<FakeAudioConverter>(state, source);
        return kAudioNoErr;
    };
}

// The real clock, with the encode thread's waits counted by length, so a test can tell that
// the thread has looked at its queue again. The waits are real: the encoder polls a queue that
// other threads fill, and its pauses are a handful of milliseconds.
class SleepRecorder final : public platform::Clock {
  public:
    double now() const override { return _clock->now(); }
    double wallNow() const override { return _clock->wallNow(); }
    std::shared_ptr<platform::DelayedTask> runAfter(double seconds,
                                                    std::shared_ptr<platform::SerialQueue> queue,
                                                    Task task) override {
        return _clock->runAfter(seconds, std::move(queue), std::move(task));
    }
    // Counts before it sleeps, so a count tells how many waits have begun, not how many have
    // ended.
    void sleepFor(double seconds) override {
        {
            std::lock_guard lock(_mutex);
            // Keyed by whole microseconds, so that a wait given in seconds matches a chrono
            // constant: 0.005 becomes 5000. Rounding matters, since a product slightly below the
            // whole number would otherwise land on the wrong key.
            ++_counts[std::llround(seconds * 1e6)];
        }
        _changed.notify_all();
        _clock->sleepFor(seconds);
    }

    int count(std::chrono::microseconds interval) {
        std::lock_guard lock(_mutex);
        return _counts[interval.count()];
    }
    bool waitForCount(std::chrono::microseconds interval, int atLeast,
                      std::chrono::seconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, deadline,
                                 [&] { return _counts[interval.count()] >= atLeast; });
    }

  private:
    const std::shared_ptr<platform::Clock> _clock = platform::systemClock();
    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<long long, int> _counts;  // guarded by _mutex
};

// Collects log lines while alive.
class LogCapture {
  public:
    LogCapture() {
        setLogSink([this](const std::string& line) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            changed_.notify_all();
        });
    }
    ~LogCapture() { setLogSink({}); }
    // Looks once at the lines so far, for text that is known to be logged already; `waitFor` is
    // for lines that another thread has yet to write.
    bool contains(const std::string& text) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    bool waitFor(const std::string& text,
                 std::chrono::seconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) {
                return l.find(text) != std::string::npos;
            });
        });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Records what the output handler receives.
struct HandlerCall {
    std::vector<uint8_t> data;
    uint64_t pts;
    uint64_t dts;
    bool isConfig;
};

class HandlerRecorder {
  public:
    void operator()(std::vector<uint8_t> data, uint64_t pts, uint64_t dts, bool isConfig) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({std::move(data), pts, dts, isConfig});
        }
        changed_.notify_all();
    }
    // Returns a copy, so the test can go through it while further calls come in.
    std::vector<HandlerCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Counts every call, the configuration included: a configuration and three packets make 4.
    bool waitForCalls(size_t atLeast, std::chrono::seconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return calls_.size() >= atLeast; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<HandlerCall> calls_;
};

}  // namespace vistrelo::aac_test
