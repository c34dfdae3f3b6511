/*
 * Walks the record by its 16-bit big-endian lengths and keeps views of the first SPS and PPS,
 * checking each length against the end before using the bytes.
 */
#include "h264/avcCHeader.h"

namespace vistrelo::h264 {

// Clamped, since a larger size would not fit the int32_t the other constructor takes.
avcCHeader::avcCHeader(std::span<const uint8_t> record)
    : avcCHeader(record.data(), record.size() > static_cast<size_t>(INT32_MAX)
                                    ? INT32_MAX
                                    : static_cast<int32_t>(record.size())) {}

avcCHeader::avcCHeader(const uint8_t* header, int32_t cBytes) {
    if (header == nullptr || cBytes < 8) {
        return;
    }
    const int64_t end = cBytes;
    auto be16 = [header](int64_t at) { return (int64_t{header[at]} << 8) | header[at + 1]; };

    m_lengthFieldSize = static_cast<uint8_t>((header[4] & 3) + 1);  // lengthSizeMinusOne
    const int spsCount = header[5] & 0x1F;                          // numOfSequenceParameterSets
    int64_t pos = 6;
    // Every SPS entry is stepped over although only the first is kept, because the PPS count
    // follows the last one.
    for (int i = 0; i < spsCount; ++i) {
        if (pos + 2 > end) {
            return;
        }
        const int64_t length = be16(pos);  // sequenceParameterSetLength
        const int64_t start = pos + 2;
        pos = start + length;
        if (pos > end) {
            return;
        }
        if (i == 0) {
            m_firstSps = NALUnit(header + start, static_cast<int32_t>(length));
        }
    }

    // Requires the count, two length bytes and at least one more: in a 20-byte record pos may be
    // 16 but not 17.
    if (pos + 3 >= end) {
        return;
    }
    const int ppsCount = header[pos];  // numOfPictureParameterSets
    if (ppsCount == 0) {
        return;
    }
    const int64_t length = be16(pos + 1);  // pictureParameterSetLength
    const int64_t start = pos + 3;
    if (start + length <= end) {
        m_firstPps = NALUnit(header + start, static_cast<int32_t>(length));
    }
}

}  // namespace vistrelo::h264
