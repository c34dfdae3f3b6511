/*
 * Encodes interleaved 16-bit PCM into AAC packets one at a time, pulling input from the caller's
 * callback. Creation checks both formats, works out the bit rates, opens the encoder, then sets up
 * the sample converter and the one frame that is refilled for the whole stream. Each fill call
 * asks the encoder for a packet first and feeds it another frame only when it has none ready.
 * Changing quality or bit rate reopens the encoder and rebuilds the cookie, which is why both are
 * locked once conversion starts.
 */
#include "platform/linux/FfmpegAudioConverter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace vistrelo::platform::linux_backend {

namespace {

// Must not exceed AV_NUM_DATA_POINTERS (8), because feedEncoder keeps one plane pointer per
// channel in an array of that size and reads the planes through frame_->data.
constexpr uint32_t kMaxChannels = 8;
// ISO/IEC 14496-3: a raw data block carries at most 6144 bits per channel.
constexpr uint32_t kMaxPacketBytesPerChannel = 6144 / 8;
// The most bits a second one channel can carry: 6144 bits in each frame of 1024 samples.
constexpr double kMaxBitsPerSamplePerChannel = 6144.0 / 1024.0;
// Discrete encode bit rates for one channel, in bits per second.
constexpr uint32_t kBitRateStepsPerChannel[] = {8000,  12000, 16000,  20000,  24000,  28000,
                                                32000, 40000, 48000,  56000,  64000,  72000,
                                                80000, 96000, 112000, 128000, 144000, 160000};

// ISO/IEC 14496-1 descriptor tags and field values.
constexpr uint8_t kESDescrTag = 0x03;
constexpr uint8_t kDecoderConfigDescrTag = 0x04;
constexpr uint8_t kDecSpecificInfoTag = 0x05;
constexpr uint8_t kSLConfigDescrTag = 0x06;
constexpr uint8_t kObjectTypeAudioISO14496_3 = 0x40;
constexpr uint8_t kStreamTypeAudio = 0x05;
constexpr uint8_t kSLConfigPredefinedMP4 = 0x02;

// sizeOfInstance in as few 7-bit groups as it needs, the top bit set on all but the last.
void appendDescriptor(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& body) {
    // A body of 200 bytes gives the groups 0x48 and 0x01, lowest first. Written back in reverse
    // with the continuation bit, the length becomes 0x81 0x48. A body under 128 bytes takes a
    // single length byte. Four groups hold 28 bits, far more than the descriptors built here need.
    out.push_back(tag);
    uint8_t groups[4];
    int count = 0;
    auto size = uint32_t(body.size());
    do {
        groups[count++] = uint8_t(size & 0x7F);
        size >>= 7;
    } while (size != 0 && count < 4);
    for (int i = count - 1; i >= 0; --i) {
        out.push_back(uint8_t(groups[i] | (i != 0 ? 0x80 : 0x00)));
    }
    out.insert(out.end(), body.begin(), body.end());
}

// Writes the lowest `bytes` bytes of value, highest first: 1536 in 3 bytes becomes 00 06 00.
void appendBigEndian(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(uint8_t(value >> (8 * i)));
    }
}

// The codec's list ends with a 0 entry. A codec without a list states no restriction, so the rate
// is accepted here and avcodec_open2 has the final say.
bool sampleRateSupported(const AVCodec* codec, int rate) {
    if (codec->supported_samplerates == nullptr) {
        return true;
    }
    for (const int* r = codec->supported_samplerates; *r != 0; ++r) {
        if (*r == rate) {
            return true;
        }
    }
    return false;
}

// The sample layout must match what the resampler is told to expect, AV_SAMPLE_FMT_S16 in host
// byte order, since nothing here swaps bytes or repacks. Stereo therefore needs bytesPerFrame 4.
// The rate must be a whole number because the encoder takes it as an int, and the upper limit
// keeps that cast in range. A NaN rate fails the first comparison.
bool sourceSupported(const AudioStreamBasicDescription& s) {
    constexpr bool bigEndianHost = std::endian::native == std::endian::big;
    const bool bigEndian = (s.formatFlags & kAudioFormatFlagIsBigEndian) != 0;
    return s.formatID == kAudioFormatLinearPCM && s.bitsPerChannel == 16 &&
           (s.formatFlags & kAudioFormatFlagIsSignedInteger) != 0 &&
           (s.formatFlags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved)) == 0 &&
           bigEndian == bigEndianHost && s.channelsPerFrame >= 1 &&
           s.channelsPerFrame <= kMaxChannels && s.bytesPerFrame == 2 * s.channelsPerFrame &&
           s.bytesPerPacket == s.bytesPerFrame && s.framesPerPacket == 1 && s.sampleRate >= 1 &&
           s.sampleRate <= 1e6 && std::floor(s.sampleRate) == s.sampleRate;
}

// Rate and channel count may be left at 0 but may not differ from the source, as no rate
// conversion or mixing is done. The constructor later replaces the zeros with the source's values.
bool destinationSupported(const AudioStreamBasicDescription& d,
                          const AudioStreamBasicDescription& s) {
    return d.formatID == kAudioFormatMPEG4AAC &&
           (d.sampleRate == 0 || d.sampleRate == s.sampleRate) &&
           (d.channelsPerFrame == 0 || d.channelsPerFrame == s.channelsPerFrame) &&
           (d.formatFlags == 0 || d.formatFlags == kMPEG4ObjectAACLC);
}

// Copies a fixed-size property value out, checking the room the caller gave.
template <typename T>
AudioStatus copyOut(const T& value, uint32_t* ioSize, void* outData) {
    // A buffer larger than T is accepted, and ioSize then reports the bytes really written. On an
    // error neither ioSize nor outData is touched.
    if (ioSize == nullptr || outData == nullptr) {
        return kAudioParamError;
    }
    if (*ioSize < sizeof(T)) {
        return kAudioConverterErrBadPropertySize;
    }
    std::memcpy(outData, &value, sizeof(T));
    *ioSize = sizeof(T);
    return kAudioNoErr;
}

}  // namespace

AudioStatus FfmpegAudioConverter::create(const AudioStreamBasicDescription& source,
                                         const AudioStreamBasicDescription& destination,
                                         std::unique_ptr<AudioConverter>& outConverter) {
    // Cleared first so that the caller holds no converter after any failure. The new object stays
    // in a local unique_ptr until the end, so each early return releases whatever was allocated so
    // far through the destructor.
    outConverter.reset();
    if (!sourceSupported(source) || !destinationSupported(destination, source)) {
        return kAudioConverterErrFormatNotSupported;
    }
    std::unique_ptr<FfmpegAudioConverter> converter(new FfmpegAudioConverter(source, destination));
    converter->codec_ = avcodec_find_encoder_by_name("aac");
    if (converter->codec_ == nullptr ||
        !sampleRateSupported(converter->codec_, int(source.sampleRate))) {
        return kAudioConverterErrFormatNotSupported;
    }
    // The order from here on matters: the default bit rate needs the list, openEncoder needs the
    // bit rate, the resampler copies its rate and layout from the open context, and the frame
    // needs frameSize_.
    converter->buildApplicableBitRates();
    // Until told otherwise: 64 kbit/s a channel, within what the encoder can carry.
    const double preferred = 64000.0 * source.channelsPerFrame;
    // The cap matters at low rates. Mono at 8000 Hz can carry 6 * 8000 = 48000 bit/s, so the
    // default drops from 64000 to 48000. Stereo at 44100 Hz keeps 128000.
    converter->bitRate_ = uint32_t(std::min(preferred, converter->bitRates_.back().maximum));
    if (!converter->openEncoder() || !converter->initResampler()) {
        return kAudioConverterErrFormatNotSupported;
    }
    converter->packet_ = av_packet_alloc();
    converter->frame_ = av_frame_alloc();
    if (converter->packet_ == nullptr || converter->frame_ == nullptr) {
        return kAudioConverterErrUnspecified;
    }
    // Format, sample count and layout must be set before av_frame_get_buffer, which sizes the
    // planes from them.
    AVFrame* frame = converter->frame_;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = converter->context_->sample_rate;
    frame->nb_samples = converter->frameSize_;
    if (av_channel_layout_copy(&frame->ch_layout, &converter->context_->ch_layout) < 0 ||
        av_frame_get_buffer(frame, 0) < 0) {
        return kAudioConverterErrUnspecified;
    }
    outConverter = std::move(converter);
    return kAudioNoErr;
}

FfmpegAudioConverter::FfmpegAudioConverter(const AudioStreamBasicDescription& source,
                                           const AudioStreamBasicDescription& destination)
    : source_(source), destination_(destination), quality_(kAudioConverterQualityHigh) {
    // Settles the fields the caller may have left open, so the output stream description reads
    // back complete. The byte and bit sizes are 0 because compressed packets vary in length.
    // framesPerPacket is filled in by openEncoder, once the encoder has reported its frame size.
    destination_.sampleRate = source.sampleRate;
    destination_.channelsPerFrame = source.channelsPerFrame;
    destination_.formatFlags = kMPEG4ObjectAACLC;
    destination_.bytesPerPacket = 0;
    destination_.bytesPerFrame = 0;
    destination_.bitsPerChannel = 0;
    destination_.reserved = 0;
}

FfmpegAudioConverter::~FfmpegAudioConverter() {
    // These free functions accept a pointer to null, so a converter abandoned halfway through
    // create is destroyed the same way as a complete one.
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    swr_free(&resampler_);
    avcodec_free_context(&context_);
}

// Scales each per-channel step by the channel count and keeps those the format can carry. Stereo
// at 44100 Hz has a ceiling of 6 * 44100 * 2 = 529200, so every step fits and the list runs from
// 16000 to 320000. The steps ascend and the list is never left empty; create and setProperty rely
// on both when they take front() as the lowest rate and back() as the highest.
void FfmpegAudioConverter::buildApplicableBitRates() {
    const uint32_t channels = source_.channelsPerFrame;
    const double ceiling = kMaxBitsPerSamplePerChannel * source_.sampleRate * channels;
    bitRates_.clear();
    for (uint32_t step : kBitRateStepsPerChannel) {
        const double rate = double(step) * channels;
        if (rate <= ceiling) {
            bitRates_.push_back({rate, rate});
        }
    }
    if (bitRates_.empty()) {
        // A rate so low that even the smallest step does not fit: offer the ceiling alone.
        bitRates_.push_back({std::floor(ceiling), std::floor(ceiling)});
    }
}

bool FfmpegAudioConverter::openEncoder() {
    // Drops the encoder of an earlier open, as a codec context is not reopened with new settings.
    // On the first call context_ is null and this does nothing.
    avcodec_free_context(&context_);
    context_ = avcodec_alloc_context3(codec_);
    if (context_ == nullptr) {
        return false;
    }
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context_->sample_rate = int(source_.sampleRate);
    av_channel_layout_default(&context_->ch_layout, int(source_.channelsPerFrame));
    context_->bit_rate = bitRate_;
    context_->profile = FF_PROFILE_AAC_LOW;
    // One tick is one sample, which lets feedEncoder use a running sample count as the timestamp.
    context_->time_base = AVRational{1, context_->sample_rate};
    // Asks for the stream configuration in extradata instead of in the packets. buildMagicCookie
    // copies it from there, so an open without extradata counts as a failure below.
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "aac_coder",
                quality_ >= kAudioConverterQualityMedium ? "twoloop" : "fast", 0);
    const int ret = avcodec_open2(context_, codec_, &options);
    // avcodec_open2 leaves the options it did not recognise in the dictionary, so it has to be
    // freed whether the open succeeded or not.
    av_dict_free(&options);
    // A frame size of 0 would leave feedEncoder with no frame to fill, so it is refused along with
    // a failed open. context_ is null after a failure.
    if (ret < 0 || context_->frame_size <= 0 || context_->extradata_size <= 0) {
        avcodec_free_context(&context_);
        return false;
    }
    frameSize_ = context_->frame_size;
    destination_.framesPerPacket = uint32_t(frameSize_);
    // Rebuilt on every open because the cookie carries the bit rate as well as the encoder's
    // extradata.
    buildMagicCookie();
    return true;
}

// Rate and layout are the same on both sides, so only the sample format changes and no samples are
// held back. feedEncoder depends on this when it expects as many samples out as it put in. The
// context must already be open.
bool FfmpegAudioConverter::initResampler() {
    swr_free(&resampler_);
    const int rate = context_->sample_rate;
    if (swr_alloc_set_opts2(&resampler_, &context_->ch_layout, AV_SAMPLE_FMT_FLTP, rate,
                            &context_->ch_layout, AV_SAMPLE_FMT_S16, rate, 0, nullptr) < 0) {
        return false;
    }
    return swr_init(resampler_) >= 0;
}

// Builds the nested descriptors from the inside out, because each one's length precedes its body
// and must be known first. With a 2-byte AudioSpecificConfig the decoder config body is 13 + 4 =
// 17 bytes, the ES descriptor body 3 + 19 + 3 = 25, and the whole cookie 4 + 27 = 31.
void FfmpegAudioConverter::buildMagicCookie() {
    const std::vector<uint8_t> audioSpecificConfig(context_->extradata,
                                                   context_->extradata + context_->extradata_size);

    std::vector<uint8_t> decoderConfig;
    decoderConfig.push_back(kObjectTypeAudioISO14496_3);
    decoderConfig.push_back(uint8_t(kStreamTypeAudio << 2 | 0x01));  // upStream 0, reserved 1
    appendBigEndian(decoderConfig, kMaxPacketBytesPerChannel * source_.channelsPerFrame, 3);
    appendBigEndian(decoderConfig, bitRate_, 4);  // maxBitrate
    appendBigEndian(decoderConfig, bitRate_, 4);  // avgBitrate
    appendDescriptor(decoderConfig, kDecSpecificInfoTag, audioSpecificConfig);

    std::vector<uint8_t> esDescriptor;
    appendBigEndian(esDescriptor, 0, 2);  // ES_ID
    esDescriptor.push_back(0);            // no stream dependence, no URL, no OCR stream, priority 0
    appendDescriptor(esDescriptor, kDecoderConfigDescrTag, decoderConfig);
    appendDescriptor(esDescriptor, kSLConfigDescrTag, {kSLConfigPredefinedMP4});

    cookie_.assign(4, 0);  // version and flags of the 'esds' box
    appendDescriptor(cookie_, kESDescrTag, esDescriptor);
}

AudioStatus FfmpegAudioConverter::getPropertyInfo(AudioConverterProperty property,
                                                  uint32_t* outSize, bool* outWritable) {
    uint32_t size = 0;
    bool writable = false;
    switch (property) {
        case AudioConverterProperty::codecQuality:
        case AudioConverterProperty::encodeBitRate:
            size = sizeof(uint32_t);
            // Agrees with setProperty, which refuses both properties once started_ is set.
            writable = !started_;
            break;
        case AudioConverterProperty::maximumOutputPacketSize:
            size = sizeof(uint32_t);
            break;
        case AudioConverterProperty::applicableEncodeBitRates:
            size = uint32_t(bitRates_.size() * sizeof(AudioValueRange));
            break;
        case AudioConverterProperty::currentInputStreamDescription:
        case AudioConverterProperty::currentOutputStreamDescription:
            size = sizeof(AudioStreamBasicDescription);
            break;
        case AudioConverterProperty::compressionMagicCookie:
            size = uint32_t(cookie_.size());
            break;
        default:
            return kAudioConverterErrPropertyNotSupported;
    }
    if (outSize) {
        *outSize = size;
    }
    if (outWritable) {
        *outWritable = writable;
    }
    return kAudioNoErr;
}

AudioStatus FfmpegAudioConverter::getProperty(AudioConverterProperty property, uint32_t* ioSize,
                                              void* outData) {
    switch (property) {
        case AudioConverterProperty::codecQuality:
            return copyOut(quality_, ioSize, outData);
        case AudioConverterProperty::encodeBitRate:
            return copyOut(bitRate_, ioSize, outData);
        case AudioConverterProperty::maximumOutputPacketSize:
            return copyOut(uint32_t(kMaxPacketBytesPerChannel * source_.channelsPerFrame), ioSize,
                           outData);
        case AudioConverterProperty::currentInputStreamDescription:
            return copyOut(source_, ioSize, outData);
        case AudioConverterProperty::currentOutputStreamDescription:
            return copyOut(destination_, ioSize, outData);
        case AudioConverterProperty::applicableEncodeBitRates: {
            if (ioSize == nullptr || (outData == nullptr && *ioSize != 0)) {
                return kAudioParamError;
            }
            // Copies whole ranges only, as many as fit, and reports the bytes copied. A short
            // buffer is not an error, so a caller that wants the full list takes its size from
            // getPropertyInfo first.
            const size_t count =
                std::min<size_t>(bitRates_.size(), *ioSize / sizeof(AudioValueRange));
            if (count != 0) {
                std::memcpy(outData, bitRates_.data(), count * sizeof(AudioValueRange));
            }
            *ioSize = uint32_t(count * sizeof(AudioValueRange));
            return kAudioNoErr;
        }
        case AudioConverterProperty::compressionMagicCookie: {
            if (ioSize == nullptr || (outData == nullptr && *ioSize != 0)) {
                return kAudioParamError;
            }
            // A short buffer gets the first bytes of the cookie and success, so ask
            // getPropertyInfo for the full size beforehand. With size 0 outData may be null, hence
            // the guard around memcpy.
            const size_t count = std::min<size_t>(cookie_.size(), *ioSize);
            if (count != 0) {
                std::memcpy(outData, cookie_.data(), count);
            }
            *ioSize = uint32_t(count);
            return kAudioNoErr;
        }
    }
    return kAudioConverterErrPropertyNotSupported;
}

AudioStatus FfmpegAudioConverter::setProperty(AudioConverterProperty property, uint32_t size,
                                              const void* data) {
    if (property != AudioConverterProperty::codecQuality &&
        property != AudioConverterProperty::encodeBitRate) {
        return kAudioConverterErrPropertyNotSupported;
    }
    if (started_) {
        return kAudioConverterErrPropertyNotSupported;
    }
    if (data == nullptr) {
        return kAudioParamError;
    }
    if (size != sizeof(uint32_t)) {
        return kAudioConverterErrBadPropertySize;
    }
    uint32_t value = 0;
    // Copied bytewise, so the caller's data needs no particular alignment.
    std::memcpy(&value, data, sizeof(value));
    const uint32_t oldQuality = quality_;
    const uint32_t oldBitRate = bitRate_;
    if (property == AudioConverterProperty::codecQuality) {
        if (value > kAudioConverterQualityMax) {
            return kAudioConverterErrBadPropertyValue;
        }
        quality_ = value;
    } else {
        // Any whole number between the lowest and highest listed rate passes, not just the listed
        // ones: 100000 is accepted for stereo at 44100 Hz, where the limits are 16000 and 320000.
        if (double(value) < bitRates_.front().minimum || double(value) > bitRates_.back().maximum) {
            return kAudioConverterErrBadPropertyValue;
        }
        bitRate_ = value;
    }
    // Setting the current value again succeeds without the cost of reopening the encoder.
    if (quality_ == oldQuality && bitRate_ == oldBitRate) {
        return kAudioNoErr;
    }
    // The new value is tried by opening an encoder with it. If that fails, the old settings are
    // restored and opened again: the bad-value status means the previous encoder is back, the
    // unspecified one that it would not open either. The frame and resampler stay, since neither
    // depends on quality or bit rate.
    if (!openEncoder()) {
        quality_ = oldQuality;
        bitRate_ = oldBitRate;
        return openEncoder() ? kAudioConverterErrBadPropertyValue : kAudioConverterErrUnspecified;
    }
    return kAudioNoErr;
}

AudioStatus FfmpegAudioConverter::feedEncoder(const AudioConverterInputProc& inputProc) {
    const uint32_t bytesPerFrame = source_.bytesPerFrame;
    bool ended = false;
    while (frameFill_ < frameSize_) {
        // The encoder may still hold a reference to the buffer it was last sent, so a new frame
        // must not overwrite it. Once filling has begun the buffer is ours until it is sent, so
        // one check per frame is enough.
        if (frameFill_ == 0 && av_frame_make_writable(frame_) < 0) {
            return kAudioConverterErrUnspecified;
        }
        const auto wanted = uint32_t(frameSize_ - frameFill_);
        uint32_t packets = wanted;
        AudioDataBuffer input;
        // The callback gets the number of packets wanted and replaces it with the number supplied.
        // One packet is one sample per channel, so the count also measures the frame. On an error
        // status the samples already gathered stay in frame_, and a later call carries on from
        // frameFill_.
        const AudioStatus status = inputProc(packets, input, nullptr);
        if (status != kAudioNoErr) {
            return status;
        }
        if (packets == 0) {
            ended = true;
            break;
        }
        // More than was asked for would run past the end of the planes. The product is taken in 64
        // bits so that it cannot wrap.
        if (packets > wanted || input.data == nullptr ||
            input.dataByteSize < uint64_t(packets) * bytesPerFrame) {
            return kAudioConverterErrInvalidInputSize;
        }
        uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
        for (uint32_t c = 0; c < source_.channelsPerFrame; ++c) {
            // Appends behind what earlier callbacks delivered: with 600 of 1024 samples present,
            // writing starts at byte 2400 of each plane and at most 424 more are accepted.
            planes[c] = frame_->data[c] + size_t(frameFill_) * sizeof(float);
        }
        const uint8_t* interleaved[1] = {static_cast<const uint8_t*>(input.data)};
        const int converted =
            swr_convert(resampler_, planes, int(packets), interleaved, int(packets));
        if (converted != int(packets)) {
            return kAudioConverterErrUnspecified;
        }
        frameFill_ += int(packets);
    }

    // Skipped when the input ends exactly on a frame boundary; then only the flush below is sent.
    if (frameFill_ > 0) {
        if (frameFill_ < frameSize_) {
            // The last, partial frame: shorter where the encoder takes that, else padded.
            if (codec_->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) {
                frame_->nb_samples = frameFill_;
            } else {
                for (uint32_t c = 0; c < source_.channelsPerFrame; ++c) {
                    std::memset(frame_->data[c] + size_t(frameFill_) * sizeof(float), 0,
                                size_t(frameSize_ - frameFill_) * sizeof(float));
                }
            }
        }
        // Timestamps count samples per channel: 0, 1024, 2048 and so on for frames of 1024.
        frame_->pts = nextPts_;
        nextPts_ += frame_->nb_samples;
        frameFill_ = 0;
        if (avcodec_send_frame(context_, frame_) < 0) {
            return kAudioConverterErrUnspecified;
        }
    }
    if (ended) {
        inputEnded_ = true;
        // A null frame puts the encoder into draining mode, after which it takes no more input.
        // inputEnded_ keeps fillComplexBuffer from calling here again.
        if (avcodec_send_frame(context_, nullptr) < 0) {
            return kAudioConverterErrUnspecified;
        }
    }
    return kAudioNoErr;
}

AudioStatus FfmpegAudioConverter::fillComplexBuffer(
    const AudioConverterInputProc& inputProc, uint32_t& ioOutputDataPacketSize,
    AudioDataBuffer& outOutputData, AudioStreamPacketDescription* outPacketDescriptions) {
    // The caller's count and buffer size are saved and zeroed at once, so every early return,
    // errors included, reports no output.
    const uint32_t wanted = ioOutputDataPacketSize;
    ioOutputDataPacketSize = 0;
    const uint32_t capacity = outOutputData.dataByteSize;
    outOutputData.dataByteSize = 0;
    if (wanted == 0) {
        return kAudioNoErr;
    }
    if (outOutputData.data == nullptr || !inputProc) {
        return kAudioParamError;
    }
    // Set only after the argument checks, so a call that asks for 0 packets or is refused leaves
    // quality and bit rate changeable.
    started_ = true;
    for (;;) {
        // Asking for output before feeding drains packets the encoder already has, and makes sure
        // it is ready for input when feedEncoder sends the next frame. Several rounds may pass
        // before the first packet, since the encoder can delay its output.
        const int ret = avcodec_receive_packet(context_, packet_);
        if (ret == 0) {
            const auto size = uint32_t(packet_->size);
            if (size > capacity) {
                av_packet_unref(packet_);
                return kAudioConverterErrInvalidOutputSize;
            }
            std::memcpy(outOutputData.data, packet_->data, size);
            av_packet_unref(packet_);
            outOutputData.dataByteSize = size;
            outOutputData.numberChannels = source_.channelsPerFrame;
            if (outPacketDescriptions) {
                *outPacketDescriptions = AudioStreamPacketDescription{0, 0, size};
            }
            ioOutputDataPacketSize = 1;
            return kAudioNoErr;
        }
        if (ret == AVERROR_EOF) {
            return kAudioNoErr;  // flushed: no more packets
        }
        // EAGAIN means that more input is needed. After the flush there is none to give, so it is
        // then treated as an error instead of calling the callback again.
        if (ret != AVERROR(EAGAIN) || inputEnded_) {
            return kAudioConverterErrUnspecified;
        }
        const AudioStatus status = feedEncoder(inputProc);
        if (status != kAudioNoErr) {
            return status;
        }
    }
}

}  // namespace vistrelo::platform::linux_backend
