#pragma once

// The one set of NAL unit type numbers for the whole program (header-only, so that code which
// only looks at a unit's type needs nothing else of the parsers).

#include <cstdint>

namespace vistrelo::h264 {

// nal_unit_type values (ITU-T H.264 table 7-1) used by this code, and the RTP payload format's
// aggregation and fragmentation units, which take numbers H.264 leaves unspecified (RFC 6184
// 5.2).
enum NalType : int {
    kNalUnspecified = 0,
    kNalSlice = 1,       // coded slice of a non-IDR picture
    kNalPartitionA = 2,  // coded slice data partition A
    kNalIDR = 5,         // coded slice of an IDR picture
    kNalSEI = 6,
    kNalSPS = 7,
    kNalPPS = 8,
    kNalAUD = 9,   // access unit delimiter
    kNalFuA = 28,  // RTP fragmentation unit A (RFC 6184 5.8)
};

// nal_unit_type of a unit whose first (header) byte is `header`.
constexpr int nalUnitType(uint8_t header) {
    return header & 0x1F;
}

}  // namespace vistrelo::h264
