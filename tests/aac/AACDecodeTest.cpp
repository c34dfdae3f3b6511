// The whole encoder over libavcodec: the packets it hands out, decoded by libavcodec's AAC
// decoder from the configuration it delivered, give back the tone that went in.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "aac/FakeAudioConverter.h"
#include "capture/AACEncode.h"
#include "platform/linux/FfmpegAudioConverter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace vistrelo::aac_test {
namespace {

using capture::AACEncode;
using platform::linux_backend::FfmpegAudioConverter;

constexpr double kToneHz = 1000.0;

// libavcodec's own notes (encoder statistics on closing) would drown the test output.
const bool kQuietCodecs = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
}();

struct Decoded {
    int sampleRate = 0;
    int channels = 0;
    std::vector<std::vector<float>> planes;  // one per channel
    int errors = 0;
};

// Decodes raw AAC packets with only the AudioSpecificConfig to go on: rate and channel count
// come from the configuration, not from the test.
Decoded decode(const std::vector<uint8_t>& config,
               const std::vector<std::vector<uint8_t>>& packets) {
    Decoded out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->extradata =
        static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, config.data(), config.size());
    ctx->extradata_size = int(config.size());
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        out.errors = 1;
        return out;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            out.sampleRate = frame->sample_rate;
            out.channels = frame->ch_layout.nb_channels;
            if (frame->format != AV_SAMPLE_FMT_FLTP) {
                ++out.errors;
            } else {
                out.planes.resize(size_t(out.channels));
                for (int c = 0; c < out.channels; ++c) {
                    const auto* s = reinterpret_cast<const float*>(frame->extended_data[c]);
                    out.planes[size_t(c)].insert(out.planes[size_t(c)].end(), s,
                                                 s + frame->nb_samples);
                }
            }
            av_frame_unref(frame);
        }
    };
    for (const auto& packet : packets) {
        av_new_packet(pkt, int(packet.size()));
        std::memcpy(pkt->data, packet.data(), packet.size());
        if (avcodec_send_packet(ctx, pkt) < 0) ++out.errors;
        av_packet_unref(pkt);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

struct ToneFit {
    double amplitude = 0;
    double phase = 0;
    double snrDb = 0;
};

// Least-squares fit of a 1 kHz sine (any phase) to `x` at `rate`; the SNR is the fitted tone's
// energy over the energy of what is left.
ToneFit fitTone(const std::vector<float>& x, size_t begin, size_t end, double rate) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t i = begin; i < end; ++i) {
        const double w = 2 * M_PI * kToneHz * double(i) / rate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s, sc += s * c, cc += c * c, xs += x[i] * s, xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;
    const double b = (xc * ss - xs * sc) / det;
    double signal = 0, noise = 0;
    for (size_t i = begin; i < end; ++i) {
        const double w = 2 * M_PI * kToneHz * double(i) / rate;
        const double fit = a * std::sin(w) + b * std::cos(w);
        signal += fit * fit;
        noise += (x[i] - fit) * (x[i] - fit);
    }
    ToneFit t;
    t.amplitude = std::hypot(a, b);
    t.phase = std::atan2(b, a);
    t.snrDb = 10 * std::log10(signal / std::max(noise, 1e-20));
    return t;
}

TEST(AACEncodeDecode, ToneComesBackAtTheInputsRateAndChannels) {
    struct Case {
        int32_t rate;
        int32_t channels;
    };
    const Case cases[] = {{48000, 1}, {44100, 2}, {16000, 1}, {32000, 2}};
    // Each channel its own level, so a swap or a mix shows.
    const double levels[] = {0.5, 0.25};

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        HandlerRecorder handler;
        auto encoder = AACEncode::initWithChannels(
            c.channels, c.rate,
            [&](std::vector<uint8_t> data, uint64_t pts, uint64_t dts, bool isConfig) {
                handler(std::move(data), pts, dts, isConfig);
            },
            &FfmpegAudioConverter::create, platform::systemClock());

        // One second of tone, pushed in 10 ms buffers as a microphone would.
        const int total = c.rate;
        const int chunk = c.rate / 100;
        std::vector<int16_t> pcm(size_t(chunk) * size_t(c.channels));
        for (int start = 0; start < total; start += chunk) {
            for (int i = 0; i < chunk; ++i) {
                const double w = 2 * M_PI * kToneHz * double(start + i) / c.rate;
                for (int ch = 0; ch < c.channels; ++ch) {
                    pcm[size_t(i * c.channels + ch)] =
                        int16_t(std::lround(32767 * levels[ch] * std::sin(w + ch * M_PI / 2)));
                }
            }
            encoder->pushBuffer(pcm.data(), pcm.size() * sizeof(int16_t));
        }
        // Every whole frame of 1024 samples comes out, less the encoder's one frame of delay;
        // teardown then ends the input and the converter flushes one more packet.
        const size_t wholeFrames = size_t(total) / 1024;
        ASSERT_TRUE(handler.waitForCalls(1 + wholeFrames - 1, std::chrono::seconds(30)));
        encoder->teardownCompressionSession();

        const auto calls = handler.calls();
        ASSERT_TRUE(calls[0].isConfig);
        ASSERT_GE(calls[0].data.size(), 2u);
        std::vector<std::vector<uint8_t>> packets;
        for (size_t i = 1; i < calls.size(); ++i) {
            ASSERT_FALSE(calls[i].isConfig);
            EXPECT_EQ(calls[i].pts, i - 1);
            EXPECT_EQ(calls[i].dts, i - 1);
            EXPECT_LE(calls[i].data.size(), 768u * uint32_t(c.channels));
            packets.push_back(calls[i].data);
        }

        const Decoded decoded = decode(calls[0].data, packets);
        EXPECT_EQ(decoded.errors, 0);
        EXPECT_EQ(decoded.sampleRate, c.rate);
        ASSERT_EQ(decoded.channels, c.channels);
        const size_t length = decoded.planes[0].size();
        ASSERT_GE(length, (wholeFrames - 1) * 1024);
        // Leave out the encoder's priming frame, the first frame and the last one.
        const size_t begin = 2048;
        const size_t end = (wholeFrames - 2) * 1024;
        ASSERT_GT(end, begin + 4096);
        double phases[2] = {};
        for (int ch = 0; ch < c.channels; ++ch) {
            SCOPED_TRACE(testing::Message() << "channel " << ch);
            const ToneFit fit = fitTone(decoded.planes[size_t(ch)], begin, end, c.rate);
            // A wrong rate, order or layout leaves no 1 kHz tone (about 0 dB or less).
            EXPECT_GT(fit.snrDb, 20.0);
            EXPECT_NEAR(fit.amplitude, levels[ch], 0.1 * levels[ch]);
            phases[ch] = fit.phase;
            std::printf(
                "[ measure  ] %d Hz, %d ch, channel %d: %zu packets, SNR %.1f dB, level %.3f\n",
                c.rate, c.channels, ch, packets.size(), fit.snrDb, fit.amplitude);
        }
        if (c.channels == 2) {
            // The right channel leads the left by a quarter turn, as it went in.
            const double lead = std::remainder(phases[1] - phases[0], 2 * M_PI);
            EXPECT_NEAR(lead, M_PI / 2, 0.1);
        }
    }
}

TEST(AACEncodeDecode, AsksTheRealConverterForEightyThousandBitsAChannel) {
    struct Case {
        int32_t rate;
        int32_t channels;
        uint32_t expected;
    };
    // At 8000 Hz one channel carries at most 48000 bits a second: the last applicable rate.
    const Case cases[] = {{48000, 1, 80000}, {48000, 2, 160000}, {8000, 1, 48000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        platform::AudioConverter* converter = nullptr;
        auto encoder = AACEncode::initWithChannels(
            c.channels, c.rate, nullptr,
            [&](const platform::AudioStreamBasicDescription& in,
                const platform::AudioStreamBasicDescription& out,
                std::unique_ptr<platform::AudioConverter>& made) {
                const auto status = FfmpegAudioConverter::create(in, out, made);
                converter = made.get();
                return status;
            },
            platform::systemClock());
        ASSERT_NE(converter, nullptr);
        // No PCM is queued, so the encode thread does not touch the converter.
        uint32_t bitRate = 0;
        uint32_t size = sizeof(bitRate);
        EXPECT_EQ(converter->getProperty(platform::AudioConverterProperty::encodeBitRate, &size,
                                         &bitRate),
                  platform::kAudioNoErr);
        EXPECT_EQ(bitRate, c.expected);
        uint32_t quality = 0;
        EXPECT_EQ(
            converter->getProperty(platform::AudioConverterProperty::codecQuality, &size, &quality),
            platform::kAudioNoErr);
        EXPECT_EQ(quality, 127u);
        encoder->teardownCompressionSession();
    }
}

}  // namespace
}  // namespace vistrelo::aac_test
