// The libavcodec converter on its own: formats it takes, its properties, the cookie, and the
// one-packet-per-call protocol with its input callback.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "capture/AACEncode.h"
#include "platform/linux/FfmpegAudioConverter.h"

namespace vistrelo::aac_test {
namespace {

using namespace platform;
using platform::linux_backend::FfmpegAudioConverter;

// Every frame is a packet of its own, and the byte counts follow from two bytes a sample:
// pcm(44100, 2) has 4 bytes a packet and a frame, which the properties test reads back. The
// signed-integer flag stands alone, so the samples count as interleaved and not big-endian.
// Nothing is checked here, so a refusal test may pass in 0 or 9 channels.
AudioStreamBasicDescription pcm(double rate, uint32_t channels) {
    AudioStreamBasicDescription d;
    d.sampleRate = rate;
    d.formatID = kAudioFormatLinearPCM;
    d.formatFlags = kAudioFormatFlagIsSignedInteger;
    d.bytesPerPacket = channels * 2;
    d.framesPerPacket = 1;
    d.bytesPerFrame = channels * 2;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = 16;
    return d;
}

// Sets only what a caller has to choose. The packet layout is for the converter to work out: the
// properties test reads 1024 frames a packet from the output description it reports.
AudioStreamBasicDescription aac(double rate, uint32_t channels) {
    AudioStreamBasicDescription d;
    d.sampleRate = rate;
    d.formatID = kAudioFormatMPEG4AAC;
    d.channelsPerFrame = channels;
    return d;
}

// A function that returns a value cannot use ASSERT macros, so a failed create is recorded and a
// null pointer may still come back. Callers assert that it is not null before they use it.
std::unique_ptr<AudioConverter> make(double rate, uint32_t channels) {
    std::unique_ptr<AudioConverter> converter;
    EXPECT_EQ(FfmpegAudioConverter::create(pcm(rate, channels), aac(rate, channels), converter),
              kAudioNoErr);
    return converter;
}

// Asks for the size in bytes first, makes room for that many ranges, then fetches them.
std::vector<AudioValueRange> bitRates(AudioConverter& converter) {
    uint32_t size = 0;
    EXPECT_EQ(
        converter.getPropertyInfo(AudioConverterProperty::applicableEncodeBitRates, &size, nullptr),
        kAudioNoErr);
    std::vector<AudioValueRange> ranges(size / sizeof(AudioValueRange));
    EXPECT_EQ(converter.getProperty(AudioConverterProperty::applicableEncodeBitRates, &size,
                                    ranges.data()),
              kAudioNoErr);
    // getProperty also writes the size through the pointer, so the list is cut to the ranges it
    // reports and no default entries are left at the end.
    ranges.resize(size / sizeof(AudioValueRange));
    return ranges;
}

// The same two steps as in bitRates, with the size used directly as the element count because the
// cookie is plain bytes.
std::vector<uint8_t> cookie(AudioConverter& converter) {
    uint32_t size = 0;
    EXPECT_EQ(
        converter.getPropertyInfo(AudioConverterProperty::compressionMagicCookie, &size, nullptr),
        kAudioNoErr);
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(
        converter.getProperty(AudioConverterProperty::compressionMagicCookie, &size, bytes.data()),
        kAudioNoErr);
    bytes.resize(size);
    return bytes;
}

// The size goes in as the room available and comes back as the bytes written; anything but four
// bytes would mean that the property is not a 32-bit value.
uint32_t u32Property(AudioConverter& converter, AudioConverterProperty property) {
    uint32_t value = 0;
    uint32_t size = sizeof(value);
    EXPECT_EQ(converter.getProperty(property, &size, &value), kAudioNoErr);
    EXPECT_EQ(size, sizeof(value));
    return value;
}

// Hands out `frames` frames of a 16-bit tone, then the end of the input.
class ToneSource {
  public:
    // The chunk caps what one callback hands out, whatever the converter asks for, so a test can
    // make it gather a frame from several calls.
    ToneSource(uint32_t channels, uint32_t frames, uint32_t chunk = 1024)
        : channels_(channels), frames_(frames), chunk_(chunk) {}

    // The callback holds a pointer to this object, so the source has to outlive it and stay where
    // it is. The samples handed out are valid until the next call, which refills the same buffer.
    // The end of the input is zero packets with kAudioNoErr, not an error.
    AudioConverterInputProc proc() {
        return [this](uint32_t& packets, AudioDataBuffer& data,
                      AudioStreamPacketDescription** descs) {
            EXPECT_EQ(descs, nullptr);  // constant-rate input: no descriptions asked for
            ++calls;
            // Since n is at most what remains, the subtraction cannot wrap below zero. With 10540
            // frames and a chunk of 700, a converter that asks for at least 700 gets fifteen full
            // chunks (10500 frames), then 40, then 0.
            const uint32_t n = std::min({packets, frames_ - given_, chunk_});
            buffer_.resize(size_t(n) * channels_);
            for (uint32_t i = 0; i < n; ++i) {
                // The phase counts from the first frame of the whole tone, not of this chunk, so
                // the sine runs on without a jump between calls. At 48000 Hz one period is 48
                // frames.
                const auto v = int16_t(8000 * std::sin(2 * M_PI * 1000 * (given_ + i) / 48000.0));
                for (uint32_t c = 0; c < channels_; ++c) buffer_[i * channels_ + c] = v;
            }
            // Moved on only after the loop, which uses the old value as the position of the
            // chunk's first frame.
            given_ += n;
            packets = n;
            data.numberChannels = channels_;
            data.dataByteSize = n * channels_ * 2;
            data.data = buffer_.data();
            return kAudioNoErr;
        };
    }
    int calls = 0;

  private:
    uint32_t channels_;
    uint32_t frames_;
    uint32_t chunk_;
    // Frames handed out so far; it never passes frames_.
    uint32_t given_ = 0;
    // A member rather than a local, because the converter reads the samples after the callback has
    // returned.
    std::vector<int16_t> buffer_;
};

TEST(FfmpegAudioConverter, RefusesFormatsItCannotConvert) {
    struct Case {
        const char* name;
        AudioStreamBasicDescription source;
        AudioStreamBasicDescription destination;
    };
    // Takes the description by value, so each case alters its own copy and differs from a plain
    // pcm() or aac() result only in the fields its lambda sets.
    auto with = [](AudioStreamBasicDescription d, auto change) {
        change(d);
        return d;
    };
    // The rate and channel-count cases put the same odd value on both sides, so a mismatch cannot
    // be the reason for the refusal. Mismatches have rows of their own, "rate change" and "channel
    // change".
    const Case cases[] = {
        {"rate the encoder lacks", pcm(12345, 1), aac(12345, 1)},
        {"no channels", pcm(48000, 0), aac(48000, 0)},
        {"nine channels", pcm(48000, 9), aac(48000, 9)},
        {"float input",
         with(pcm(48000, 1), [](auto& d) { d.formatFlags = kAudioFormatFlagIsFloat; }),
         aac(48000, 1)},
        {"unsigned input", with(pcm(48000, 1), [](auto& d) { d.formatFlags = 0; }), aac(48000, 1)},
        {"8-bit input",
         with(pcm(48000, 1),
              [](auto& d) { d.bitsPerChannel = 8, d.bytesPerFrame = 1, d.bytesPerPacket = 1; }),
         aac(48000, 1)},
        {"planar input",
         with(pcm(48000, 2), [](auto& d) { d.formatFlags |= kAudioFormatFlagIsNonInterleaved; }),
         aac(48000, 2)},
        {"big-endian input",
         with(pcm(48000, 1), [](auto& d) { d.formatFlags |= kAudioFormatFlagIsBigEndian; }),
         aac(48000, 1)},
        {"not AAC out", pcm(48000, 1),
         with(aac(48000, 1), [](auto& d) { d.formatID = 0x2E6D7033; })},
        {"rate change", pcm(48000, 1), aac(44100, 1)},
        {"channel change", pcm(48000, 2), aac(48000, 1)},
        {"HE-AAC out", pcm(48000, 1), with(aac(48000, 1), [](auto& d) { d.formatFlags = 5; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<AudioConverter> converter;
        EXPECT_EQ(FfmpegAudioConverter::create(c.source, c.destination, converter),
                  kAudioConverterErrFormatNotSupported);
        // A refused create must leave the caller's pointer empty, so there is no half-made
        // converter to use by mistake.
        EXPECT_EQ(converter, nullptr);
    }
}

TEST(FfmpegAudioConverter, OffersDiscreteBitRatesWithinWhatAFrameCarries) {
    struct Case {
        double rate;
        uint32_t channels;
        double highest;  // 6144 bits a channel in every 1024 samples, capped by the steps
    };
    // 6144 bits in 1024 samples are 6 bits a sample. At 8000 Hz mono that allows 48000 bit/s,
    // which is also the highest step; at 48000 Hz mono it allows 288000, but the steps end at
    // 160000.
    const Case cases[] = {{48000, 1, 160000}, {48000, 2, 320000}, {44100, 2, 320000},
                          {16000, 1, 96000},  {8000, 1, 48000},   {8000, 2, 96000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        auto converter = make(c.rate, c.channels);
        ASSERT_NE(converter, nullptr);
        const auto ranges = bitRates(*converter);
        ASSERT_FALSE(ranges.empty());
        for (size_t i = 0; i < ranges.size(); ++i) {
            // Equal ends make each range a single rate. The strict order below rules out
            // duplicates and makes the last entry the highest, which the checks after the loop
            // rely on.
            EXPECT_EQ(ranges[i].minimum, ranges[i].maximum);
            if (i) {
                EXPECT_LT(ranges[i - 1].minimum, ranges[i].minimum);
            }
        }
        EXPECT_LE(ranges.back().maximum, 6.0 * c.rate * c.channels);
        EXPECT_EQ(ranges.back().maximum, c.highest);
        // Every applicable rate can be set; rates outside them cannot.
        for (const auto& r : ranges) {
            const auto b = uint32_t(r.minimum);
            EXPECT_EQ(converter->setProperty(AudioConverterProperty::encodeBitRate, 4, &b),
                      kAudioNoErr);
            EXPECT_EQ(u32Property(*converter, AudioConverterProperty::encodeBitRate), b);
        }
        // One below the lowest rate and one above the highest, for example 160001 at 48000 Hz
        // mono.
        for (uint32_t b :
             {uint32_t(ranges.front().minimum - 1), uint32_t(ranges.back().maximum + 1)}) {
            EXPECT_EQ(converter->setProperty(AudioConverterProperty::encodeBitRate, 4, &b),
                      kAudioConverterErrBadPropertyValue);
        }
    }
}

TEST(FfmpegAudioConverter, ReportsItsStreamsAndRefusesBadPropertyValues) {
    auto converter = make(44100, 2);
    ASSERT_NE(converter, nullptr);
    AudioStreamBasicDescription in, out;
    uint32_t size = sizeof(in);
    ASSERT_EQ(
        converter->getProperty(AudioConverterProperty::currentInputStreamDescription, &size, &in),
        kAudioNoErr);
    EXPECT_EQ(in.formatID, kAudioFormatLinearPCM);
    EXPECT_EQ(in.bytesPerPacket, 4u);
    EXPECT_EQ(in.channelsPerFrame, 2u);
    // Set again because the call before may have changed it.
    size = sizeof(out);
    ASSERT_EQ(
        converter->getProperty(AudioConverterProperty::currentOutputStreamDescription, &size, &out),
        kAudioNoErr);
    EXPECT_EQ(out.formatID, kAudioFormatMPEG4AAC);
    EXPECT_EQ(out.sampleRate, 44100.0);
    EXPECT_EQ(out.framesPerPacket, 1024u);
    EXPECT_EQ(out.channelsPerFrame, 2u);
    // Zero stands for packets of varying size, as AAC produces; the size of each one comes with
    // the packet.
    EXPECT_EQ(out.bytesPerPacket, 0u);

    // 6144 bits are 768 bytes a channel, so 1536 for stereo.
    EXPECT_EQ(u32Property(*converter, AudioConverterProperty::maximumOutputPacketSize), 2u * 768);

    // One above 127, the highest quality, which is accepted further down.
    const uint32_t quality = 128;
    EXPECT_EQ(converter->setProperty(AudioConverterProperty::codecQuality, 4, &quality),
              kAudioConverterErrBadPropertyValue);
    const uint16_t shortValue = 1;
    EXPECT_EQ(converter->setProperty(AudioConverterProperty::codecQuality, 2, &shortValue),
              kAudioConverterErrBadPropertySize);
    // Eight bytes hold the sample rate alone, not a whole description, so the call has to fail
    // rather than fill in a part.
    uint32_t tooSmall = 8;
    uint8_t room[8];
    EXPECT_EQ(converter->getProperty(AudioConverterProperty::currentInputStreamDescription,
                                     &tooSmall, room),
              kAudioConverterErrBadPropertySize);
    const uint32_t maxQuality = 127;
    EXPECT_EQ(converter->setProperty(AudioConverterProperty::codecQuality, 4, &maxQuality),
              kAudioNoErr);
    EXPECT_EQ(u32Property(*converter, AudioConverterProperty::codecQuality), 127u);
    // This property can be read, as above, but not set. The value has the right size, so the size
    // cannot be the reason for the refusal.
    EXPECT_EQ(
        converter->setProperty(AudioConverterProperty::maximumOutputPacketSize, 4, &maxQuality),
        kAudioConverterErrPropertyNotSupported);
}

TEST(FfmpegAudioConverter, CookieIsAnEsdsBodyCarryingTheAudioSpecificConfig) {
    struct Case {
        double rate;
        uint32_t channels;
        uint8_t frequencyIndex;  // ISO/IEC 14496-3 samplingFrequencyIndex
    };
    const Case cases[] = {{48000, 1, 3}, {44100, 2, 4}, {16000, 1, 8}, {8000, 6, 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        auto converter = make(c.rate, c.channels);
        ASSERT_NE(converter, nullptr);
        const auto bytes = cookie(*converter);
        ASSERT_GE(bytes.size(), 6u);
        EXPECT_EQ(bytes[0] | bytes[1] | bytes[2] | bytes[3], 0);  // version and flags
        EXPECT_EQ(bytes[4], 0x03);                                // ES_Descriptor
        // The cookie goes through the capture code's own parser, so the test also shows that the
        // two agree on the layout.
        const auto asc = capture::decoderConfigFromMagicCookie(bytes, true);
        ASSERT_GE(asc.size(), 2u);
        // audioObjectType (5 bits), samplingFrequencyIndex (4), channelConfiguration (4).
        EXPECT_EQ(asc[0] >> 3, 2);  // AAC LC
        // The index lies across two bytes: three bits end the first and one begins the second. For
        // 44100 Hz stereo the config starts 0x12 0x10, which gives (2 << 1) | 0 = 4, and the
        // channel bits of 0x10 give 2.
        EXPECT_EQ(((asc[0] & 0x07) << 1) | (asc[1] >> 7), c.frequencyIndex);
        EXPECT_EQ((asc[1] >> 3) & 0x0F, c.channels);
        // The chain ends with the SLConfigDescriptor.
        EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 3, bytes.end()),
                  (std::vector<uint8_t>{0x06, 0x01, 0x02}));
    }
}

TEST(FfmpegAudioConverter, HandsOutOnePacketACallUntilFlushed) {
    constexpr uint32_t kFrames = 10 * 1024 + 300;  // ends with a partial frame
    auto converter = make(48000, 2);
    ASSERT_NE(converter, nullptr);
    const uint32_t maxSize =
        u32Property(*converter, AudioConverterProperty::maximumOutputPacketSize);
    // 700 does not divide 1024, so packets need input joined from several callbacks, with the rest
    // of a chunk kept for the next packet.
    ToneSource source(2, kFrames, 700);
    const auto proc = source.proc();
    std::vector<uint8_t> out(maxSize);
    int packets = 0;
    // The bound only keeps a converter that never reports the end from looping forever.
    for (int call = 0; call < 100; ++call) {
        // Asks for eight to show that one call still gives at most one packet. The count and the
        // buffer size are both overwritten by the call, so they are set up anew each time round.
        uint32_t asked = 8;
        AudioDataBuffer buffer{2, maxSize, out.data()};
        AudioStreamPacketDescription description{};
        ASSERT_EQ(converter->fillComplexBuffer(proc, asked, buffer, &description), kAudioNoErr);
        ASSERT_LE(asked, 1u);
        // No packet and no error means that the input has ended and the encoder is drained.
        if (asked == 0) break;
        ++packets;
        EXPECT_GT(buffer.dataByteSize, 0u);
        EXPECT_LE(buffer.dataByteSize, maxSize);
        EXPECT_EQ(description.dataByteSize, buffer.dataByteSize);
        EXPECT_EQ(description.startOffset, 0);
    }
    // 10 whole frames, the partial one and the encoder's 1024 samples of delay.
    EXPECT_EQ(packets, 12);
    // Once flushed it stays flushed.
    uint32_t asked = 1;
    AudioDataBuffer buffer{2, maxSize, out.data()};
    EXPECT_EQ(converter->fillComplexBuffer(proc, asked, buffer, nullptr), kAudioNoErr);
    EXPECT_EQ(asked, 0u);
    // Quality and bit rate are fixed once converting.
    const uint32_t b = 64000;
    EXPECT_EQ(converter->setProperty(AudioConverterProperty::encodeBitRate, 4, &b),
              kAudioConverterErrPropertyNotSupported);
}

TEST(FfmpegAudioConverter, PassesOnInputCallbackFailures) {
    // All cases share this converter, so a failure in one must not keep the next from reaching its
    // own callback.
    auto converter = make(48000, 1);
    ASSERT_NE(converter, nullptr);
    // 768 bytes is the largest packet for one channel, so the output size cannot cause any of
    // these failures.
    std::vector<uint8_t> out(768);
    std::vector<int16_t> samples(1024);

    struct Case {
        const char* name;
        AudioConverterInputProc proc;
        AudioStatus expected;
    };
    // A code of the test's own, which shows that the callback's status comes back unchanged.
    const AudioStatus kOwn = AudioStatus(fourCharCode("mine"));
    const Case cases[] = {
        {"callback status",
         [&](uint32_t&, AudioDataBuffer&, AudioStreamPacketDescription**) { return kOwn; }, kOwn},
        {"fewer bytes than packets",
         [&](uint32_t& n, AudioDataBuffer& d, AudioStreamPacketDescription**) {
             n = 100;
             d = {1, 100, samples.data()};  // 100 frames need 200 bytes
             return kAudioNoErr;
         },
         kAudioConverterErrInvalidInputSize},
        {"more packets than asked",
         [&](uint32_t& n, AudioDataBuffer& d, AudioStreamPacketDescription**) {
             n = n + 1;
             d = {1, 4096, samples.data()};
             return kAudioNoErr;
         },
         kAudioConverterErrInvalidInputSize},
        {"no memory",
         [&](uint32_t& n, AudioDataBuffer& d, AudioStreamPacketDescription**) {
             // Ten mono frames and 20 bytes agree, so only the null pointer is wrong.
             n = 10;
             d = {1, 20, nullptr};
             return kAudioNoErr;
         },
         kAudioConverterErrInvalidInputSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t asked = 1;
        AudioDataBuffer buffer{1, uint32_t(out.size()), out.data()};
        EXPECT_EQ(converter->fillComplexBuffer(c.proc, asked, buffer, nullptr), c.expected);
        EXPECT_EQ(asked, 0u);
    }
}

TEST(FfmpegAudioConverter, RefusesAnOutputBufferTooSmallForThePacket) {
    auto converter = make(48000, 1);
    ASSERT_NE(converter, nullptr);
    // Four whole frames are enough input for the encoder to produce a packet, so the call gets as
    // far as the output check.
    ToneSource source(1, 4 * 1024);
    const auto proc = source.proc();
    uint8_t out[4];
    uint32_t asked = 1;
    AudioDataBuffer buffer{1, sizeof(out), out};
    EXPECT_EQ(converter->fillComplexBuffer(proc, asked, buffer, nullptr),
              kAudioConverterErrInvalidOutputSize);
    EXPECT_EQ(asked, 0u);
    // The size is cleared on failure too, so the caller cannot take the buffer's capacity for the
    // length of a packet.
    EXPECT_EQ(buffer.dataByteSize, 0u);
}

}  // namespace
}  // namespace vistrelo::aac_test
