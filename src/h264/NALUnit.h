#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "h264/NalTypes.h"

namespace vistrelo::h264 {

// One NAL unit (header byte first, no start code, no length field) with a bit reader over its
// RBSP: emulation-prevention bytes (00 00 03) are removed as the bytes are fetched.
//
// The unit borrows its bytes; the caller keeps them alive. Reading never leaves the unit: past
// its last byte the reader yields zero bits and notes that it ran out (ranOut()). An ue(v) code
// with 32 or more leading zero bits is not valid H.264; ReadUE answers 0 for it and also marks
// the unit as run out. The run-out mark is sticky until ResetBits().
//
// Not thread-safe: one thread reads a unit at a time (units are cheap to copy).
class NALUnit {
  public:
    NALUnit() = default;
    NALUnit(const uint8_t* pStart, int32_t cBytes);
    explicit NALUnit(std::span<const uint8_t> bytes);
    NALUnit(const NALUnit&) = default;
    NALUnit& operator=(const NALUnit&) = default;
    virtual ~NALUnit();

    // nal_unit_type (header & 0x1F); -1 for an empty unit.
    int Type() const { return m_cBytes > 0 ? nalUnitType(m_pStart[0]) : -1; }
    // nal_ref_idc left in place (header & 0x60); 0 for an empty unit.
    int RefIdc() const { return m_cBytes > 0 ? (m_pStart[0] & 0x60) : 0; }
    bool IsRefPic() const { return RefIdc() != 0; }
    bool empty() const { return m_cBytes <= 0; }

    const uint8_t* Start() const { return m_pStart; }
    int32_t Length() const { return m_cBytes; }
    std::span<const uint8_t> Bytes() const {
        return m_cBytes > 0 ? std::span<const uint8_t>(m_pStart, static_cast<size_t>(m_cBytes))
                            : std::span<const uint8_t>();
    }

    // Reading starts again at the header byte; clears the run-out mark.
    void ResetBits();
    // The next RBSP byte; 0 once the bytes are used up.
    uint8_t NextPayloadByte();
    uint32_t ReadBit();
    // n bits, most significant first; n <= 0 yields 0. At most the last 32 bits are kept.
    uint32_t ReadBits(int n);
    // Consumes exactly n bits (n <= 0: none).
    void SkipBits(int n);
    uint32_t ReadUE();  // ue(v), clause 9.1
    int32_t ReadSE();   // se(v), clause 9.1.1

    // True once a read went past the last byte or met an overlong ue(v) code.
    bool ranOut() const { return m_bRanOut; }
    // No bits left to read.
    bool NoMoreBits() const { return m_idx >= m_cBytes && m_nBits == 0; }

  private:
    const uint8_t* m_pStart = nullptr;
    int32_t m_cBytes = 0;
    int32_t m_idx = 0;
    int32_t m_nBits = 0;
    uint8_t m_byte = 0;
    int32_t m_cZeros = 0;
    bool m_bRanOut = false;
};

// Splits an access unit of length-prefixed NAL units (lengthSize 1 to 4 bytes, big-endian) into
// views of the units, without their length fields. A truncated last unit is left out; the
// answer's second member tells whether every byte was accounted for.
struct LengthPrefixedUnits {
    std::vector<std::span<const uint8_t>> units;
    bool complete = true;
};
LengthPrefixedUnits splitLengthPrefixed(std::span<const uint8_t> accessUnit, int lengthSize = 4);

}  // namespace vistrelo::h264
