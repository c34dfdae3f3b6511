#pragma once

#include <cstdint>

#include "h264/NALUnit.h"
#include "h264/SeqParamSet.h"

namespace vistrelo::h264 {

// The start of a slice header (ITU-T H.264 clause 7.3.3) up to delta_pic_order_cnt_bottom.
class SliceFields {
  public:
    // Fails unless the unit is a slice (type 1, 2 or 5).
    bool ParseSlice(NALUnit& nalu, const SeqParamSet& sps, bool bDeltaPresent);

    int32_t FrameNum() const { return m_sliceFrameNum; }
    bool IsField() const { return m_isField; }
    bool IsBottomField() const { return m_isBottomField; }
    int32_t DeltaPocBottom() const { return m_deltaPocBottom; }
    int32_t PocLSB() const { return m_pocLsbValue; }

  private:
    int32_t m_sliceFrameNum = 0;
    bool m_isField = false;
    bool m_isBottomField = false;
    int32_t m_deltaPocBottom = 0;
    int32_t m_pocLsbValue = 0;
};

// first_mb_in_slice of a slice unit (the first ue(v) after the header byte); resets the unit.
uint32_t FirstMbInSlice(NALUnit& nalu);

}  // namespace vistrelo::h264
