#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vistrelo::rtsp {

// The video stream's control attribute; its URL is the Content-base with this after it.
inline constexpr std::string_view kVideoControl = "streamid=1";

// Base64 (RFC 4648 section 4: standard alphabet, "=" padding).
std::string base64Encode(std::span<const uint8_t> bytes);

// The first SPS and the first PPS of an AVC decoder configuration record, whole NAL units in
// that order, for sending in-band; a unit the record lacks is left out.
std::vector<std::vector<uint8_t>> parameterSetsOf(std::span<const uint8_t> configRecord);

// The session description (RFC 4566) of the H.264 stream whose AVC decoder configuration
// record (ISO/IEC 14496-15) is `configRecord`: profile-level-id and the coded size from the
// record's first SPS, sprop-parameter-sets from its first SPS and PPS (RFC 6184 8.1), the
// bit rate as TIAS and maxprate, `version` as the origin's session id and version, and
// `localAddress` (dotted IPv4) as the origin's address.
//
// A record that is short, cut off or holds an SPS that does not parse gives the values that
// could be read and zero for the rest; the description is always plain ASCII.
std::string makeSessionDescription(std::span<const uint8_t> configRecord, int32_t bitrate,
                                   std::string_view localAddress, long version);

}  // namespace vistrelo::rtsp
