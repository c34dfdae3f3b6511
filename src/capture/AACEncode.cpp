/*
 * Encodes pushed 16-bit PCM to AAC, one packet at a time, on a thread the encoder owns.
 * initWithChannels sets up the converter and delivers the configuration cut from its magic cookie,
 * and only then starts the thread. PCM goes from pushBuffer into the queue in m_encoderData; the
 * converter pulls it out through supplyInput, and each finished packet goes to the output
 * callback. m_encodeMutex covers the queue, the converter and the output buffer, and the encode
 * thread gives it up around its sleeps so that producers get in. Teardown must end the thread
 * before it frees what the thread uses.
 */
#include "capture/AACEncode.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/Log.h"

namespace vistrelo::capture {

using platform::AudioConverterProperty;
using platform::AudioDataBuffer;
using platform::AudioStatus;
using platform::AudioStreamBasicDescription;
using platform::AudioStreamPacketDescription;
using platform::AudioValueRange;
using platform::kAudioNoErr;

namespace {

// ISO/IEC 14496-1 descriptor tags.
constexpr uint8_t kESDescrTag = 0x03;
constexpr uint8_t kDecoderConfigDescrTag = 0x04;
constexpr uint8_t kDecSpecificInfoTag = 0x05;

// Bytes after the ES_Descriptor's size: ES_ID (16 bits) and the flags byte.
constexpr size_t kESDescrFixedBytes = 3;
// Used when the chain starts with a tag other than ES_Descriptor: two bytes are then skipped
// instead of three.
constexpr size_t kOtherDescrFixedBytes = 2;
// Bytes after the DecoderConfigDescriptor's size: objectTypeIndication (8), streamType,
// upStream and reserved (8), bufferSizeDB (24), maxBitrate (32), avgBitrate (32).
constexpr size_t kDecoderConfigFixedBytes = 13;
// sizeOfInstance is coded in at most 4 bytes of 7 bits each.
constexpr int kMaxSizeFieldBytes = 4;

// Reads the descriptor chain with a sticky error: once a read would pass the end, every later
// read fails and yields 0.
class CookieReader {
  public:
    explicit CookieReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }
    size_t remaining() const { return ok_ ? bytes_.size() - pos_ : 0; }

    void skip(size_t count) {
        // pos_ never exceeds the size, so the subtraction can't wrap. Writing the test as pos_ +
        // count could overflow for a huge count and let it through.
        if (!ok_ || count > bytes_.size() - pos_) {
            ok_ = false;
            return;
        }
        pos_ += count;
    }
    uint8_t readByte() {
        if (!ok_ || pos_ >= bytes_.size()) {
            ok_ = false;
            return 0;
        }
        return bytes_[pos_++];
    }
    // sizeOfInstance: up to 4 bytes, each adding 7 bits, the last one with its top bit clear.
    uint32_t readSize() {
        uint32_t size = 0;
        for (int i = 0; i < kMaxSizeFieldBytes; ++i) {
            const uint8_t b = readByte();
            // The most significant group comes first: 0x81 0x02 gives 1 * 128 + 2 = 130, and 0x80
            // 0x80 0x80 0x22 gives 34. The loop stops after four bytes even if the top bit is
            // still set, so the result stays below 2^28 and can't overflow.
            size = size * 128 + (b & 0x7F);
            if ((b & 0x80) == 0) {
                break;
            }
        }
        return ok_ ? size : 0;
    }
    // Returns a view into the caller's cookie, not a copy, so it is valid only as long as those
    // bytes are.
    std::span<const uint8_t> take(size_t count) {
        if (!ok_ || count > bytes_.size() - pos_) {
            ok_ = false;
            return {};
        }
        auto out = bytes_.subspan(pos_, count);
        pos_ += count;
        return out;
    }

  private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Converts a rate given by the converter to a u32 by truncation, keeping the value in range.
uint32_t truncateToU32(double value) {
    if (!(value > 0)) {
        return 0;  // also NaN
    }
    // Converting a double that is too large for the target type is undefined behaviour, so such
    // values are clamped before the cast.
    if (value >= double(std::numeric_limits<uint32_t>::max())) {
        return std::numeric_limits<uint32_t>::max();
    }
    return uint32_t(value);
}

}  // namespace

// Walks the chain in one forward pass. For example, after the 4 skipped bytes, 03 16 and three
// bytes, then 04 11 and thirteen bytes, then 05 02 12 10 yields the two bytes 12 10. The sizes of
// the two outer descriptors are read only to step over them; the innermost size decides how much
// is returned.
std::vector<uint8_t> decoderConfigFromMagicCookie(std::span<const uint8_t> cookie,
                                                  bool skipFirstFourBytes) {
    CookieReader reader(cookie);
    if (skipFirstFourBytes) {
        reader.skip(4);  // version and flags of the 'esds' box
    }
    const uint8_t firstTag = reader.readByte();
    (void)reader.readSize();
    reader.skip(firstTag == kESDescrTag ? kESDescrFixedBytes : kOtherDescrFixedBytes);

    const uint8_t configTag = reader.readByte();
    (void)reader.readSize();
    // The sticky error makes one check enough for all the reads so far. A truncated cookie yields
    // tag 0 here, which doesn't match either.
    if (!reader.ok() || configTag != kDecoderConfigDescrTag) {
        return {};
    }
    reader.skip(kDecoderConfigFixedBytes);

    const uint8_t specificTag = reader.readByte();
    const uint32_t specificSize = reader.readSize();
    if (!reader.ok() || specificTag != kDecSpecificInfoTag) {
        return {};
    }
    // The size comes from the cookie and may claim more than is left; take() then fails and the
    // result is empty instead of a partial configuration.
    const auto info = reader.take(specificSize);
    if (!reader.ok()) {
        return {};
    }
    return std::vector<uint8_t>(info.begin(), info.end());
}

std::shared_ptr<AACEncode> AACEncode::initWithChannels(
    int32_t channels, int32_t frequency, OutputCallback outputCallback,
    platform::AudioConverterFactory converterFactory, std::shared_ptr<platform::Clock> clock) {
    auto encoder =
        std::make_shared<AACEncode>(Private{}, channels, frequency, std::move(outputCallback),
                                    std::move(converterFactory), std::move(clock));
    // Runs before the thread exists, so the configuration reaches the callback on the calling
    // thread and ahead of any packet.
    encoder->setupCompressionSession();
    // Raised before the thread starts so that a teardown right after construction already
    // finds a thread to stop.
    encoder->m_running = true;
    // The captured reference keeps the encoder alive while the loop runs. Dropping the caller's
    // pointer is therefore not enough to stop encoding; teardownCompressionSession has to be
    // called.
    encoder->m_thread = std::thread([self = encoder] { self->audioEncodeThread(); });
    return encoder;
}

AACEncode::AACEncode(Private, int32_t channels, int32_t frequency, OutputCallback outputCallback,
                     platform::AudioConverterFactory converterFactory,
                     std::shared_ptr<platform::Clock> clock)
    : m_channels(channels),
      m_frequency(frequency),
      m_outputCallback(std::move(outputCallback)),
      m_converterFactory(std::move(converterFactory)),
      m_clock(std::move(clock)) {
    assert(channels > 0 && frequency > 0 && m_clock);
}

AACEncode::~AACEncode() {
    teardownCompressionSession();
}

void AACEncode::sleepFor(std::chrono::microseconds interval) const {
    // The clock takes seconds as a double, so a 500 microsecond poll becomes 0.0005.
    m_clock->sleepFor(std::chrono::duration<double>(interval).count());
}

void AACEncode::setupCompressionSession() {
    std::lock_guard lock(m_encodeMutex);
    // Two bytes per sample: 2 for mono, 4 for stereo. In PCM a packet is a single frame, hence the
    // same value for both sizes below.
    const auto bytesPerFrame = uint32_t(m_channels) * 2;

    AudioStreamBasicDescription inputFormat;
    inputFormat.sampleRate = m_frequency;
    inputFormat.formatID = platform::kAudioFormatLinearPCM;
    inputFormat.formatFlags = platform::kAudioFormatFlagIsSignedInteger;
    inputFormat.bytesPerPacket = bytesPerFrame;
    inputFormat.framesPerPacket = 1;
    inputFormat.bytesPerFrame = bytesPerFrame;
    inputFormat.channelsPerFrame = uint32_t(m_channels);
    inputFormat.bitsPerChannel = 16;

    AudioStreamBasicDescription outputFormat;
    outputFormat.sampleRate = m_frequency;
    outputFormat.formatID = platform::kAudioFormatMPEG4AAC;
    outputFormat.channelsPerFrame = uint32_t(m_channels);

    // Starts as an error so that an empty factory ends in the same failure branch as a factory
    // that reports one.
    AudioStatus status = platform::kAudioParamError;
    if (m_converterFactory) {
        status = m_converterFactory(inputFormat, outputFormat, m_converterEnc);
    }
    // Setup carries on without a converter, so the code below tests the pointer before each use
    // and the encoder is still constructed.
    if (status != kAudioNoErr || !m_converterEnc) {
        m_converterEnc.reset();
        platform::logLine("Boom encoder converter init failed");
    }
    platform::AudioConverter* converter = m_converterEnc.get();

    if (converter) {
        const uint32_t quality = kCodecQuality;
        converter->setProperty(AudioConverterProperty::codecQuality, sizeof(quality), &quality);
    }

    // The applicable encode bit rates: an array of (minimum, maximum) ranges.
    std::vector<AudioValueRange> ranges;
    {
        uint32_t size = 0;
        status = converter ? converter->getPropertyInfo(
                                 AudioConverterProperty::applicableEncodeBitRates, &size, nullptr)
                           : platform::kAudioParamError;
        if (status == kAudioNoErr) {
            // The property size is in bytes and is turned into a whole number of ranges.
            // getProperty may then write fewer than announced, so the list is cut again to the
            // size it reports, or emptied when it fails.
            ranges.resize(size / sizeof(AudioValueRange));
            size = uint32_t(ranges.size() * sizeof(AudioValueRange));
            status = converter->getProperty(AudioConverterProperty::applicableEncodeBitRates, &size,
                                            ranges.data());
            ranges.resize(status == kAudioNoErr
                              ? std::min<size_t>(ranges.size(), size / sizeof(AudioValueRange))
                              : 0);
        }
        if (status != kAudioNoErr) {
            platform::logLine("err kAudioConverterApplicableEncodeBitRates From AudioConverter");
        }
    }

    // Ask for 80000 bits per second a channel; with ranges, no less than the first range's
    // minimum and no more than the last range's minimum.
    uint32_t bitRate = uint32_t(m_channels) * uint32_t(kBitRatePerChannel);
    // Stereo asks for 160000. If the first range starts at 192000 the request rises to that; if
    // the last one starts at 128000 it drops to that. The upper test comes second, so the last
    // range's minimum wins if the two conflict.
    if (!ranges.empty()) {
        if (double(bitRate) < ranges.front().minimum) {
            bitRate = truncateToU32(ranges.front().minimum);
        }
        if (double(bitRate) > ranges.back().minimum) {
            bitRate = truncateToU32(ranges.back().minimum);
        }
    }
    if (converter) {
        converter->setProperty(AudioConverterProperty::encodeBitRate, sizeof(bitRate), &bitRate);

        // Once the properties are set, the converter's own view of both formats replaces the
        // requested one, but only if a complete description came back. The input side and the
        // packet buffer below are sized from the result.
        AudioStreamBasicDescription current;
        uint32_t size = sizeof(current);
        if (converter->getProperty(AudioConverterProperty::currentInputStreamDescription, &size,
                                   &current) == kAudioNoErr &&
            size == sizeof(current)) {
            inputFormat = current;
        }
        size = sizeof(current);
        if (converter->getProperty(AudioConverterProperty::currentOutputStreamDescription, &size,
                                   &current) == kAudioNoErr &&
            size == sizeof(current)) {
            outputFormat = current;
        }
    }

    // Created even when there is no converter, because the encode loop reads the queue through
    // this pointer without testing it.
    m_encoderData = std::make_unique<AudioFileIO>(inputFormat);

    uint32_t maxPacketSize = outputFormat.bytesPerPacket;
    {
        uint32_t size = sizeof(maxPacketSize);
        status = converter ? converter->getProperty(AudioConverterProperty::maximumOutputPacketSize,
                                                    &size, &maxPacketSize)
                           : platform::kAudioParamError;
        if (status != kAudioNoErr) {
            // Puts the format's value back, since the failed call may have written to the
            // variable.
            maxPacketSize = outputFormat.bytesPerPacket;
            platform::logLine("Boom kAudioConverterPropertyMaximumOutputPacketSize");
        }
    }
    // Room for one packet is enough, because the encode loop asks for one packet at a time.
    m_OutputBufSize = maxPacketSize;
    m_outputBuffer = std::make_unique<uint8_t[]>(m_OutputBufSize);

    uint32_t cookieSize = 0;
    if (converter &&
        converter->getPropertyInfo(AudioConverterProperty::compressionMagicCookie, &cookieSize,
                                   nullptr) == kAudioNoErr &&
        cookieSize != 0) {
        std::vector<uint8_t> cookie(cookieSize);
        if (converter->getProperty(AudioConverterProperty::compressionMagicCookie, &cookieSize,
                                   cookie.data()) == kAudioNoErr) {
            cookie.resize(std::min<size_t>(cookie.size(), cookieSize));
        } else {
            platform::logLine("err Get Cookie From AudioConverter");
            cookie.clear();
        }
        // If the cookie exists but can't be read, it is empty here and the callback receives an
        // empty configuration. If the converter reports no cookie at all, the callback isn't
        // called during setup.
        m_outputMagicCookie = decoderConfigFromMagicCookie(cookie, true);
        if (m_outputCallback) {
            m_outputCallback(m_outputMagicCookie, 0, 0, true);
        }
    }
}

// Each pass waits for a little PCM, asks the converter for one packet and delivers it. The mutex
// is held throughout except around the sleeps and briefly between passes. The loop ends on a
// cancel request or when the converter returns no packet.
void AACEncode::audioEncodeThread() {
    m_running = true;
    std::unique_lock lock(m_encodeMutex);
    // For stereo this is 32 bytes, or 8 frames. It is only the threshold for starting a pass; if
    // the converter needs more for a packet, supplyInput does the waiting.
    const uint32_t leastPcmBytes = uint32_t(m_channels) * kLeastPcmBytesPerChannel;
    uint64_t packetCount = 0;
    const platform::AudioConverterInputProc inputProc =
        [this](uint32_t& ioNumberDataPackets, AudioDataBuffer& ioData,
               AudioStreamPacketDescription** outPacketDescriptions) {
            return supplyInput(ioNumberDataPackets, ioData, outPacketDescriptions);
        };

    while (!m_requestCancel) {
        AudioDataBuffer output;
        output.numberChannels = uint32_t(m_channels);
        output.dataByteSize = m_OutputBufSize;
        output.data = m_outputBuffer.get();
        AudioStreamPacketDescription packetDescription{};

        bool cancelled = false;
        while (m_encoderData->pcmData.size() < leastPcmBytes) {
            if (m_requestCancel) {
                cancelled = true;
                break;
            }
            // pushBuffer needs this mutex to append, so sleeping with it held would keep the queue
            // short for good.
            lock.unlock();
            sleepFor(kShortQueuePoll);
            lock.lock();
        }
        if (cancelled || m_requestCancel) {
            break;
        }

        // In and out value: the number of packets wanted, then the number produced.
        uint32_t packets = 1;
        const AudioStatus status =
            m_converterEnc
                ? m_converterEnc->fillComplexBuffer(inputProc, packets, output, &packetDescription)
                : platform::kAudioParamError;
        bool failed = false;
        if (status != kAudioNoErr) {
            platform::logLine("Error converterEnc %ld", long(status));
            failed = true;
        } else {
            if (packets == 0) {
                break;  // the input has ended and the converter is flushed
            }
            if (m_outputCallback) {
                // The size reported by the converter is capped at the buffer's capacity so that
                // the copy can't read past its end.
                const auto size = std::min(output.dataByteSize, m_OutputBufSize);
                // Both time arguments carry a packet number, not a time: the first packet gets 0
                // and, at one packet per pass, the next gets 1. A failed pass leaves the count
                // unchanged, so the numbering has no gaps.
                m_outputCallback(
                    std::vector<uint8_t>(m_outputBuffer.get(), m_outputBuffer.get() + size),
                    packetCount, packetCount, false);
            }
            packetCount += packets;
        }

        // Let producers and teardown in between two attempts.
        lock.unlock();
        if (failed) {
            // Slept without the lock, so that a converter that keeps failing neither spins nor
            // blocks producers.
            sleepFor(kFailurePause);
        }
        lock.lock();
    }
    lock.unlock();
    m_running = false;
}

// Called by the converter from inside fillComplexBuffer, possibly several times for one packet. It
// blocks until PCM arrives or the input is marked done, then lends the converter a buffer of whole
// frames. Zero packets with no error is how the end of input is signalled.
AudioStatus AACEncode::supplyInput(uint32_t& ioNumberDataPackets, AudioDataBuffer& ioData,
                                   AudioStreamPacketDescription** outPacketDescriptions) {
    AudioFileIO& io = *m_encoderData;
    const uint32_t asked = ioNumberDataPackets;
    const uint32_t wanted = std::min(asked, io.numPacketsPerRead);

    // Wait for at least one whole frame; a partial frame stays queued until the rest arrives.
    while (io.pcmData.size() < std::max<uint32_t>(io.srcSizePerPacket, 1) && !io.fileReaderDone) {
        // The encode loop's unique_lock owns this mutex while the converter runs. It is unlocked
        // directly here and must be locked again before returning, so that the unique_lock's idea
        // of its state stays true.
        m_encodeMutex.unlock();
        sleepFor(kEmptyQueuePoll);
        m_encodeMutex.lock();
    }

    const uint32_t bytes = io.takePackets(wanted);
    if (asked == 0) {
        std::fputs("End\n", stdout);
    }
    ioData.numberChannels = io.srcFormat.channelsPerFrame;
    ioData.dataByteSize = bytes;
    // Points into the input side's own buffer; nothing is copied here, so that buffer must stay in
    // place while the converter reads it.
    ioData.data = io.srcBuffer.data();
    // Bytes become frames: 4096 bytes of 4-byte frames are 1024 packets. The test avoids a
    // division by zero.
    ioNumberDataPackets = io.srcSizePerPacket != 0 ? bytes / io.srcSizePerPacket : 0;
    io.pos += ioNumberDataPackets;
    if (outPacketDescriptions) {
        *outPacketDescriptions = io.pktDescs;
    }
    return kAudioNoErr;
}

// Copies the bytes into the queue, so the caller may reuse its buffer on return. It can block
// while the encode thread is inside the converter. The queue has no upper limit here, so it grows
// if producers outrun the encoder.
void AACEncode::pushBuffer(const void* bytes, uint64_t length) {
    if (length == 0 || bytes == nullptr) {
        return;
    }
    std::lock_guard lock(m_encodeMutex);
    if (m_encoderData) {
        const auto* begin = static_cast<const uint8_t*>(bytes);
        m_encoderData->pcmData.insert(m_encoderData->pcmData.end(), begin, begin + length);
    }
}

// Works in a fixed order: request the stop, wait for the thread, then free the shared objects. A
// second call finds no joinable thread and already empty pointers, so it changes nothing.
void AACEncode::teardownCompressionSession() {
    std::lock_guard teardownLock(m_teardownMutex);
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // The encode thread dropped the last reference on its way out; it has already
            // left its loop.
            m_thread.detach();
        } else {
            // Two flags are needed because the thread can be waiting in two places. This one ends
            // the encode loop and its wait for PCM; fileReaderDone ends the wait in supplyInput,
            // which doesn't look at m_requestCancel.
            m_requestCancel = true;
            {
                std::lock_guard lock(m_encodeMutex);
                if (m_encoderData) {
                    m_encoderData->fileReaderDone = true;
                }
            }
            // m_encodeMutex must be free at this point: the thread has to lock it again after a
            // sleep before it can leave, and joining with it held would deadlock.
            m_thread.join();
        }
    }
    {
        // Safe to free only now, as the loop uses these objects without checking whether they
        // still exist. An empty m_encoderData is also what makes later pushes do nothing.
        std::lock_guard lock(m_encodeMutex);
        m_outputBuffer.reset();
        m_OutputBufSize = 0;
        m_converterEnc.reset();
        m_encoderData.reset();
    }
    m_requestCancel = false;
}

void AACEncode::compressionSessionOutput(const uint8_t* /*data*/, size_t /*size*/, uint64_t /*pts*/,
                                         uint64_t /*dts*/) {}

void AACEncode::compressionSessionOutputKeyFrame(bool /*keyFrame*/, uint64_t /*pts*/,
                                                 uint64_t /*dts*/) {
    m_sentCodecInfo = true;
}

std::vector<uint8_t> AACEncode::outputMagicCookie() const {
    // Returns a copy made under the lock. Teardown doesn't clear the configuration, so it can
    // still be read afterwards.
    std::lock_guard lock(m_encodeMutex);
    return m_outputMagicCookie;
}

}  // namespace vistrelo::capture
