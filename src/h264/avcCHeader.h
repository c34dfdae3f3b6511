#pragma once

#include <cstdint>
#include <span>

#include "h264/NALUnit.h"

namespace vistrelo::h264 {

// A view of an AVC decoder configuration record (ISO/IEC 14496-15 5.3.3.1, the "avcC" box
// payload): the NAL length field size and the first SPS and PPS. The view points into the
// record's bytes, which must outlive it. A record too short or cut off leaves the missing units
// empty; nothing outside the record is ever read.
class avcCHeader {
  public:
    avcCHeader() = default;
    avcCHeader(const uint8_t* header, int32_t cBytes);
    explicit avcCHeader(std::span<const uint8_t> record);

    // lengthSizeMinusOne + 1 (1 to 4); 0 when the record is shorter than 8 bytes.
    int LengthSize() const { return m_lengthFieldSize; }
    const NALUnit& sps() const { return m_firstSps; }
    const NALUnit& pps() const { return m_firstPps; }

  private:
    uint8_t m_lengthFieldSize = 0;
    NALUnit m_firstSps;
    NALUnit m_firstPps;
};

}  // namespace vistrelo::h264
