#pragma once

#include <memory>

#include "platform/Clock.h"
#include "rtsp/RtspAudioFeed.h"

namespace vistrelo::app {

// AAC encoders for the RTSP audio track: AACEncode over libavcodec's converter, polling on
// `clock`. Kept apart from the files that see the microphone's types, whose names the
// converter's interface shares.
rtsp::RtspAudioFeed::EncoderFactory libavcodecAacEncoders(std::shared_ptr<platform::Clock> clock);

}  // namespace vistrelo::app
