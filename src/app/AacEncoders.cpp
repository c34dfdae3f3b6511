/*
 * Returns a factory that holds the clock and hands it to each AACEncode it creates, together with
 * libavcodec's converter, so that one factory can serve more than one encoder.
 */
#include "app/AacEncoders.h"

#include "capture/AACEncode.h"
#include "platform/linux/FfmpegAudioConverter.h"

namespace vistrelo::app {

rtsp::RtspAudioFeed::EncoderFactory libavcodecAacEncoders(std::shared_ptr<platform::Clock> clock) {
    return [clock = std::move(clock)](int32_t channels, int32_t sampleRate,
                                      rtsp::RtspAudioFeed::EncoderOutput output) {
        return capture::AACEncode::initWithChannels(
            channels, sampleRate, std::move(output),
            platform::linux_backend::FfmpegAudioConverter::create, clock);
    };
}

}  // namespace vistrelo::app
