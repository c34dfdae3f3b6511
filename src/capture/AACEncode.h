#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "capture/AudioFileIO.h"
#include "platform/AudioConverter.h"
#include "platform/Clock.h"

namespace vistrelo::capture {

// The decoder-specific configuration (for AAC the AudioSpecificConfig) out of a converter's
// magic cookie: an MPEG-4 descriptor chain (ISO/IEC 14496-1 ES_Descriptor, tag 3, holding a
// DecoderConfigDescriptor, tag 4, holding a DecoderSpecificInfo, tag 5), optionally preceded
// by 4 bytes that are skipped. Empty when the chain is not of that shape or a field would lie
// beyond the end of the cookie.
std::vector<uint8_t> decoderConfigFromMagicCookie(std::span<const uint8_t> cookie,
                                                  bool skipFirstFourBytes);

// Turns interleaved 16-bit PCM pushed from any thread into MPEG-4 AAC packets on an encode
// thread of its own. The output handler receives the decoder configuration once, during
// construction, as (configuration, 0, 0, true), then every packet as (packet, n, n, false)
// where n counts the packets delivered before it.
//
// Threading: pushBuffer() may be called from any thread. The encode thread runs the converter,
// the input callback and the packet handler; the constructing thread runs the configuration
// handler. m_encodeMutex serialises all of them and teardown; the handler is called with it
// held and must not call back into the encoder. The encode thread holds a reference to the
// encoder while it runs, so an encoder is destroyed only after teardownCompressionSession()
// has ended the thread (or the thread has ended by itself).
class AACEncode : public std::enable_shared_from_this<AACEncode> {
  public:
    using OutputCallback =
        std::function<void(std::vector<uint8_t> data, uint64_t pts, uint64_t dts, bool isConfig)>;

    static constexpr uint32_t kCodecQuality = platform::kAudioConverterQualityMax;  // 127
    static constexpr int32_t kBitRatePerChannel = 80000;
    static constexpr uint32_t kLeastPcmBytesPerChannel = 16;
    static constexpr std::chrono::microseconds kShortQueuePoll{500};
    static constexpr std::chrono::microseconds kEmptyQueuePoll{10000};
    static constexpr std::chrono::microseconds kFailurePause{1000};

    // Builds the converter through `converterFactory`, delivers the configuration and starts
    // the encode thread, which waits between its looks at the queue on `clock`. Called on any
    // thread.
    static std::shared_ptr<AACEncode> initWithChannels(
        int32_t channels, int32_t frequency, OutputCallback outputCallback,
        platform::AudioConverterFactory converterFactory, std::shared_ptr<platform::Clock> clock);

    ~AACEncode();
    AACEncode(const AACEncode&) = delete;
    AACEncode& operator=(const AACEncode&) = delete;

    // Queues PCM (interleaved, 16-bit signed, native byte order, m_channels channels).
    // Called on any thread.
    void pushBuffer(const void* bytes, uint64_t length);

    // Stops the encode thread and waits for it to end, then releases the converter, the output
    // buffer and the input side; later pushes are dropped. Called on any thread but the encode
    // thread (not from the output handler); also run by the destructor. Safe more than once.
    void teardownCompressionSession();

    // Nothing calls these two.
    void compressionSessionOutput(const uint8_t* data, size_t size, uint64_t pts, uint64_t dts);
    void compressionSessionOutputKeyFrame(bool keyFrame, uint64_t pts, uint64_t dts);

    // The decoder configuration delivered at construction (empty when the cookie had none).
    std::vector<uint8_t> outputMagicCookie() const;
    bool isRunning() const { return m_running.load(); }

  private:
    struct Private {};

  public:
    AACEncode(Private, int32_t channels, int32_t frequency, OutputCallback outputCallback,
              platform::AudioConverterFactory converterFactory,
              std::shared_ptr<platform::Clock> clock);

  private:
    void setupCompressionSession();
    void audioEncodeThread();
    // The converter's input callback; runs on the encode thread with m_encodeMutex held.
    platform::AudioStatus supplyInput(
        uint32_t& ioNumberDataPackets, platform::AudioDataBuffer& ioData,
        platform::AudioStreamPacketDescription** outPacketDescriptions);
    void sleepFor(std::chrono::microseconds interval) const;

    const int32_t m_channels;
    const int32_t m_frequency;
    const OutputCallback m_outputCallback;
    bool m_sentCodecInfo = false;
    std::vector<uint8_t> m_outputMagicCookie;  // guarded by m_encodeMutex
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_requestCancel{false};
    std::unique_ptr<platform::AudioConverter> m_converterEnc;  // guarded by m_encodeMutex
    uint32_t m_OutputBufSize = 0;                              // guarded by m_encodeMutex
    std::unique_ptr<uint8_t[]> m_outputBuffer;                 // guarded by m_encodeMutex
    mutable std::mutex m_encodeMutex;
    std::unique_ptr<AudioFileIO> m_encoderData;  // guarded by m_encodeMutex

    const platform::AudioConverterFactory m_converterFactory;
    const std::shared_ptr<platform::Clock> m_clock;
    std::mutex m_teardownMutex;  // serialises teardowns; taken before m_encodeMutex
    std::thread m_thread;        // started once by initWithChannels; guarded by m_teardownMutex
};

}  // namespace vistrelo::capture
