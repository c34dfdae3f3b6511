#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vistrelo::rtsp {

// The streams' control attributes; a stream's URL is the Content-base with its own after it.
// A SETUP whose URL ends in neither is taken for the video.
inline constexpr std::string_view kVideoControl = "streamid=1";
inline constexpr std::string_view kAudioControl = "streamid=2";

// Base64 (RFC 4648 section 4: standard alphabet, "=" padding).
std::string base64Encode(std::span<const uint8_t> bytes);

// The first SPS and the first PPS of an AVC decoder configuration record, whole NAL units in
// that order, for sending in-band; a unit the record lacks is left out.
std::vector<std::vector<uint8_t>> parameterSetsOf(std::span<const uint8_t> configRecord);

// What the session description says of the audio track.
struct AudioTrackConfig {
    int32_t sampleRate = 0;
    int32_t channels = 0;
    // The AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1), the SDP's "config" parameter.
    std::vector<uint8_t> audioSpecificConfig;
    bool valid() const { return sampleRate > 0 && channels > 0 && !audioSpecificConfig.empty(); }
    bool operator==(const AudioTrackConfig&) const = default;
};

// The media section of the AAC track: payload type 97, "mpeg4-generic" at the sample rate
// with the channel count, the AAC-hbr parameters of RFC 3640 (4.1, 3.3.6) with the
// AudioSpecificConfig in hexadecimal, and a=control: kAudioControl.
std::string audioMediaSection(const AudioTrackConfig& audio);

// The session description (RFC 4566) of the H.264 stream whose AVC decoder configuration
// record (ISO/IEC 14496-15) is `configRecord`: profile-level-id and the coded size from the
// record's first SPS, sprop-parameter-sets from its first SPS and PPS (RFC 6184 8.1), the
// bit rate as TIAS and maxprate, `version` as the origin's session id and version, and
// `localAddress` (dotted IPv4) as the origin's address.
//
// A record that is short, cut off or holds an SPS that does not parse gives the values that
// could be read and zero for the rest; the description is always plain ASCII. A valid `audio`
// adds its media section after the video's.
std::string makeSessionDescription(std::span<const uint8_t> configRecord, int32_t bitrate,
                                   std::string_view localAddress, long version,
                                   const AudioTrackConfig& audio = {});

}  // namespace vistrelo::rtsp
