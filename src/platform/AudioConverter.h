#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vistrelo::platform {

// The audio converter: a codec that turns constant-rate PCM into compressed packets, driven by
// an input callback and configured through properties named by four-character codes.

// 0 is success; anything else is a failure code (four-character codes below).
using AudioStatus = int32_t;

constexpr uint32_t fourCharCode(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

constexpr AudioStatus kAudioNoErr = 0;
// A call without the object it needs (no converter, no buffer).
constexpr AudioStatus kAudioParamError = -50;
// The converter does not know the property, or cannot set it now.
constexpr AudioStatus kAudioConverterErrPropertyNotSupported = AudioStatus(fourCharCode("prop"));
// The size given for a property value does not fit the property.
constexpr AudioStatus kAudioConverterErrBadPropertySize = AudioStatus(fourCharCode("!siz"));
// A property value the converter cannot take (an unsupported bit rate, say).
constexpr AudioStatus kAudioConverterErrBadPropertyValue = AudioStatus(fourCharCode("!val"));
// The source or destination format cannot be converted.
constexpr AudioStatus kAudioConverterErrFormatNotSupported = AudioStatus(fourCharCode("fmt?"));
// The output buffer cannot hold the packet.
constexpr AudioStatus kAudioConverterErrInvalidOutputSize = AudioStatus(fourCharCode("insz"));
// The input callback handed over a buffer smaller than the packets it announced.
constexpr AudioStatus kAudioConverterErrInvalidInputSize = AudioStatus(fourCharCode("!ins"));
// The codec itself failed.
constexpr AudioStatus kAudioConverterErrUnspecified = AudioStatus(fourCharCode("what"));

// Format codes and flags of a stream description.
constexpr uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");  // 0x6C70636D
constexpr uint32_t kAudioFormatMPEG4AAC = fourCharCode("aac ");   // trailing space
constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;
// For AAC the flags carry the MPEG-4 audio object type (ISO/IEC 14496-3 Table 1.17).
constexpr uint32_t kMPEG4ObjectAACLC = 2;

// Converter properties by four-character code.
enum class AudioConverterProperty : uint32_t {
    codecQuality = fourCharCode("cdqu"),                    // u32, 0 (lowest) .. 127 (highest)
    applicableEncodeBitRates = fourCharCode("aebr"),        // AudioValueRange[], read only
    encodeBitRate = fourCharCode("brat"),                   // u32, bits per second
    currentInputStreamDescription = fourCharCode("acid"),   // the description, read only
    currentOutputStreamDescription = fourCharCode("acod"),  // the description, read only
    maximumOutputPacketSize = fourCharCode("xops"),         // u32, bytes, read only
    // Bytes, read only. For MPEG-4 AAC: the body of an 'esds' box (ISO/IEC 14496-14), i.e.
    // 4 bytes of version and flags followed by an ES_Descriptor (tag 3) that holds a
    // DecoderConfigDescriptor (tag 4) whose DecoderSpecificInfo (tag 5) is the
    // AudioSpecificConfig (ISO/IEC 14496-3), then an SLConfigDescriptor (tag 6).
    compressionMagicCookie = fourCharCode("cmgc"),
};

constexpr uint32_t kAudioConverterQualityMax = 0x7F;
constexpr uint32_t kAudioConverterQualityHigh = 0x60;
constexpr uint32_t kAudioConverterQualityMedium = 0x40;
constexpr uint32_t kAudioConverterQualityLow = 0x20;
constexpr uint32_t kAudioConverterQualityMin = 0;

// The audio stream description record (40 bytes). Its own name: the microphone's simpler
// AudioStreamDescription lives in the same namespace, and one name for two types is one
// definition rule broken (the linker keeps either's inline constructor).
struct AudioStreamBasicDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// One entry of the applicable bit rates (16 bytes). A range whose minimum equals its maximum is
// one discrete rate.
struct AudioValueRange {
    double minimum = 0;
    double maximum = 0;
};
static_assert(sizeof(AudioValueRange) == 16);

// A run of interleaved samples or of packet bytes. Whoever fills it says how many bytes are
// valid in `dataByteSize`; whoever provides it for filling says in `dataByteSize` how many
// bytes `data` can hold.
struct AudioDataBuffer {
    uint32_t numberChannels = 0;
    uint32_t dataByteSize = 0;
    void* data = nullptr;
};

// Where one packet lies in an output buffer.
struct AudioStreamPacketDescription {
    int64_t startOffset = 0;
    uint32_t variableFramesInPacket = 0;  // 0 when every packet holds the same number of frames
    uint32_t dataByteSize = 0;
};

// Called by fillComplexBuffer (on the caller's thread, inside the call) whenever the converter
// needs input. On entry `ioNumberDataPackets` is the number of input packets wanted; the
// callback sets it to the number it hands over and points `ioData` at them. The memory must
// stay valid until the next call of the callback or the end of fillComplexBuffer. Handing
// over 0 packets with status 0 ends the input: the converter flushes what it holds.
// `outPacketDescriptions` is non-null only for variable-rate input; constant-rate PCM sets it
// to null. A non-zero status stops the conversion and is returned by fillComplexBuffer.
using AudioConverterInputProc =
    std::function<AudioStatus(uint32_t& ioNumberDataPackets, AudioDataBuffer& ioData,
                              AudioStreamPacketDescription** outPacketDescriptions)>;

// Thread safety: none. One thread at a time; the owner serialises every call.
class AudioConverter {
  public:
    virtual ~AudioConverter() = default;

    // Size in bytes of the property's current value, and whether it can be set.
    // Either output pointer may be null.
    virtual AudioStatus getPropertyInfo(AudioConverterProperty property, uint32_t* outSize,
                                        bool* outWritable) = 0;
    // On entry `ioSize` is the room at `outData`; on return the bytes written. Properties of
    // fixed size need at least their size; arrays and byte strings are cut to whole entries
    // or bytes that fit.
    virtual AudioStatus getProperty(AudioConverterProperty property, uint32_t* ioSize,
                                    void* outData) = 0;
    virtual AudioStatus setProperty(AudioConverterProperty property, uint32_t size,
                                    const void* data) = 0;

    // Produces at most `ioOutputDataPacketSize` packets into `outOutputData` (whose
    // dataByteSize is its capacity on entry and the bytes written on return), pulling input
    // through `inputProc` as needed. On return `ioOutputDataPacketSize` is the number of
    // packets written; 0 with status 0 means the input has ended and everything is flushed.
    // `outPacketDescriptions`, when not null, receives one description per packet.
    // The AAC encoder hands out one packet per call however many are asked for: a call pulls
    // input until the codec yields a packet, then returns.
    virtual AudioStatus fillComplexBuffer(const AudioConverterInputProc& inputProc,
                                          uint32_t& ioOutputDataPacketSize,
                                          AudioDataBuffer& outOutputData,
                                          AudioStreamPacketDescription* outPacketDescriptions) = 0;
};

// Makes a converter from `source` to `destination`; on failure returns a non-zero status and
// leaves `outConverter` empty. Disposing of a converter is destroying it.
using AudioConverterFactory = std::function<AudioStatus(
    const AudioStreamBasicDescription& source, const AudioStreamBasicDescription& destination,
    std::unique_ptr<AudioConverter>& outConverter)>;

}  // namespace vistrelo::platform
