#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/AudioConverter.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace vistrelo::platform::linux_backend {

// The audio converter over libavcodec's native "aac" encoder (AAC LC, raw packets without
// ADTS headers), with libswresample turning the interleaved 16-bit input into the planar float
// the encoder takes.
//
// Source: linear PCM, signed 16-bit integer, interleaved, native byte order, 1 to 8 channels,
// one frame per packet. Destination: MPEG-4 AAC at the same sample rate (one the encoder
// supports: 7350 to 96000 Hz) and channel count; 0 in either destination field means "as the
// source". The encoder takes the channel layouts of ISO/IEC 14496-3 (1 to 6 and 8 channels).
//
// Properties: codec quality (0..127; from kAudioConverterQualityMedium up the two-loop search,
// below it the fast search), applicable encode bit rates (discrete rates, each range with its
// minimum equal to its maximum, limited to what the encoder can put in a frame), encode bit
// rate (any value from the lowest to the highest applicable rate), current input and output
// stream descriptions, maximum output packet size, compression magic cookie (the body of an
// 'esds' box). Quality and bit rate can be set only before the first fillComplexBuffer.
//
// fillComplexBuffer hands out at most one packet a call: it pulls input through the callback
// until the encoder yields a packet. Input ended (0 packets from the callback) sends the last
// partial frame and flushes; the encoder's delayed packets then come one a call, and 0
// packets with status 0 follow the last.
//
// Threading: none of its own; one thread at a time (see AudioConverter).
class FfmpegAudioConverter final : public AudioConverter {
  public:
    // AudioConverterFactory: makes the converter or returns kAudioConverterErrFormatNotSupported.
    static AudioStatus create(const AudioStreamBasicDescription& source,
                              const AudioStreamBasicDescription& destination,
                              std::unique_ptr<AudioConverter>& outConverter);

    ~FfmpegAudioConverter() override;
    FfmpegAudioConverter(const FfmpegAudioConverter&) = delete;
    FfmpegAudioConverter& operator=(const FfmpegAudioConverter&) = delete;

    AudioStatus getPropertyInfo(AudioConverterProperty property, uint32_t* outSize,
                                bool* outWritable) override;
    AudioStatus getProperty(AudioConverterProperty property, uint32_t* ioSize,
                            void* outData) override;
    AudioStatus setProperty(AudioConverterProperty property, uint32_t size,
                            const void* data) override;
    AudioStatus fillComplexBuffer(const AudioConverterInputProc& inputProc,
                                  uint32_t& ioOutputDataPacketSize, AudioDataBuffer& outOutputData,
                                  AudioStreamPacketDescription* outPacketDescriptions) override;

  private:
    FfmpegAudioConverter(const AudioStreamBasicDescription& source,
                         const AudioStreamBasicDescription& destination);
    // (Re)opens the encoder with the current quality and bit rate and rebuilds the cookie.
    bool openEncoder();
    bool initResampler();
    void buildApplicableBitRates();
    void buildMagicCookie();
    // Pulls input until the frame is full or the input ends; sends what it has to the encoder.
    AudioStatus feedEncoder(const AudioConverterInputProc& inputProc);

    AudioStreamBasicDescription source_;
    AudioStreamBasicDescription destination_;
    uint32_t quality_;
    uint32_t bitRate_ = 0;
    std::vector<AudioValueRange> bitRates_;
    std::vector<uint8_t> cookie_;

    const AVCodec* codec_ = nullptr;
    AVCodecContext* context_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int frameSize_ = 0;  // samples a channel in one AAC frame
    int frameFill_ = 0;  // samples a channel already in frame_
    int64_t nextPts_ = 0;
    bool started_ = false;     // a conversion has begun: quality and bit rate are fixed
    bool inputEnded_ = false;  // the encoder has been told to flush
};

}  // namespace vistrelo::platform::linux_backend
