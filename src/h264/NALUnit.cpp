/*
 * Reads H.264 syntax elements bit by bit from a borrowed NAL unit and cuts length-prefixed access
 * units into such pieces. Bit reads and skips fetch their bytes through NextPayloadByte, so
 * emulation prevention is handled in one place. The reader keeps the current byte and the number
 * of its bits still unread; the Exp-Golomb readers build on that.
 */
#include "h264/NALUnit.h"

namespace vistrelo::h264 {

// A null pointer or a negative length becomes an empty unit, so later length checks also cover the
// pointer.
NALUnit::NALUnit(const uint8_t* pStart, int32_t cBytes)
    : m_pStart(pStart), m_cBytes(pStart && cBytes > 0 ? cBytes : 0) {}

NALUnit::NALUnit(std::span<const uint8_t> bytes)
    : NALUnit(bytes.data(), bytes.size() > static_cast<size_t>(INT32_MAX)
                                ? INT32_MAX
                                : static_cast<int32_t>(bytes.size())) {}

NALUnit::~NALUnit() = default;

void NALUnit::ResetBits() {
    m_idx = 0;
    m_nBits = 0;
    m_cZeros = 0;
    m_bRanOut = false;
}

uint8_t NALUnit::NextPayloadByte() {
    if (m_idx >= m_cBytes) {
        m_bRanOut = true;
        return 0;
    }
    const uint8_t b = m_pStart[m_idx++];
    if (b != 0) {
        m_cZeros = 0;
        return b;
    }
    // emulation_prevention_three_byte: 00 00 03 reads as 00 00.
    if (++m_cZeros == 2 && m_idx < m_cBytes && m_pStart[m_idx] == 0x03) {
        // The 03 goes in the same call as the second zero: 00 00 03 01 comes out as 00, 00, 01.
        // The zero count restarts, so a second 00 00 03 right behind is handled too.
        ++m_idx;
        m_cZeros = 0;
    }
    return 0;
}

uint32_t NALUnit::ReadBit() {
    if (m_nBits == 0) {
        m_byte = NextPayloadByte();
        m_nBits = 8;
    }
    --m_nBits;
    return (m_byte >> m_nBits) & 1u;
}

uint32_t NALUnit::ReadBits(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        value = (value << 1) | ReadBit();
    }
    return value;
}

void NALUnit::SkipBits(int n) {
    if (n <= 0) {
        return;
    }
    if (n < m_nBits) {
        m_nBits -= n;
        return;
    }
    // With 3 bits left, skipping 20 uses those 3, then two whole bytes, then 1 bit of the next
    // byte, leaving 7 bits in it. Whole bytes are still fetched one by one because removed 03
    // bytes must not count.
    n -= m_nBits;
    m_nBits = 0;
    for (int bytes = n / 8; bytes > 0; --bytes) {
        if (m_idx >= m_cBytes) {
            m_bRanOut = true;  // the rest would read as zeros; no need to count them out
            break;
        }
        NextPayloadByte();
    }
    if (n % 8 != 0) {
        m_byte = NextPayloadByte();
        m_nBits = 8 - n % 8;
    }
}

uint32_t NALUnit::ReadUE() {
    if (ReadBit() == 1) {
        return 0;
    }
    int leadingZeros = 1;
    for (;;) {
        if (m_idx >= m_cBytes && m_nBits == 0) {
            m_bRanOut = true;
            return 0;
        }
        if (ReadBit() == 1) {
            break;
        }
        if (++leadingZeros >= 32) {
            m_bRanOut = true;  // no valid ue(v) has 32 leading zeros
            return 0;
        }
    }
    // For the bits 00101 there are two leading zeros and the suffix 01, so the value is 4 - 1 + 1
    // = 4.
    return static_cast<uint32_t>((uint64_t{1} << leadingZeros) - 1 + ReadBits(leadingZeros));
}

int32_t NALUnit::ReadSE() {
    const int64_t k = ReadUE();
    // Codes 1, 2, 3, 4 map to 1, -1, 2, -2.
    return static_cast<int32_t>((k & 1) ? (k + 1) / 2 : -(k / 2));
}

LengthPrefixedUnits splitLengthPrefixed(std::span<const uint8_t> accessUnit, int lengthSize) {
    LengthPrefixedUnits result;
    if (lengthSize < 1 || lengthSize > 4) {
        result.complete = accessUnit.empty();
        return result;
    }
    size_t pos = 0;
    const size_t size = accessUnit.size();
    while (pos < size) {
        if (size - pos < static_cast<size_t>(lengthSize)) {
            result.complete = false;
            break;
        }
        uint64_t length = 0;
        for (int i = 0; i < lengthSize; ++i) {
            length = (length << 8) | accessUnit[pos + static_cast<size_t>(i)];
        }
        pos += static_cast<size_t>(lengthSize);
        // Compared with the bytes left rather than by adding to pos, so a huge length cannot wrap
        // round.
        if (length > size - pos) {
            result.complete = false;
            break;
        }
        // The view points into the caller's buffer, which must outlive the result. A zero length
        // gives an empty view.
        result.units.push_back(accessUnit.subspan(pos, static_cast<size_t>(length)));
        pos += static_cast<size_t>(length);
    }
    return result;
}

}  // namespace vistrelo::h264
