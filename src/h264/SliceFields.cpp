/*
 * Reads the leading slice header fields in bitstream order, taking field widths and optional parts
 * from the SPS, so the SPS must be the one the slice refers to.
 */
#include "h264/SliceFields.h"

namespace vistrelo::h264 {

bool SliceFields::ParseSlice(NALUnit& nalu, const SeqParamSet& sps, bool bDeltaPresent) {
    const int type = nalu.Type();
    // Refused before any member is written, so a failed call leaves the previous slice's values in
    // place.
    if (type != kNalSlice && type != kNalPartitionA && type != kNalIDR) {
        return false;
    }
    nalu.ResetBits();
    nalu.SkipBits(8);
    nalu.ReadUE();                                                           // first_mb_in_slice
    nalu.ReadUE();                                                           // slice_type
    nalu.ReadUE();                                                           // pic_parameter_set_id
    m_sliceFrameNum = static_cast<int32_t>(nalu.ReadBits(sps.FrameBits()));  // frame_num

    m_isField = false;
    m_isBottomField = false;
    if (!sps.FrameOnly()) {
        m_isField = nalu.ReadBit() == 1;  // field_pic_flag
        if (m_isField) {
            m_isBottomField = nalu.ReadBit() == 1;  // bottom_field_flag
        }
    }
    if (type == kNalIDR) {
        nalu.ReadUE();  // idr_pic_id
    }

    // Cleared first because other POC types return just below, and a kept value would pass for
    // this slice's.
    m_pocLsbValue = 0;
    m_deltaPocBottom = 0;
    if (sps.PocType() != 0) {
        return true;
    }
    m_pocLsbValue = static_cast<int32_t>(nalu.ReadBits(sps.PocLSBBits()));  // pic_order_cnt_lsb
    // A field picture carries no bottom delta, so reading one would consume bits of the next
    // element.
    if (bDeltaPresent && !m_isField) {
        m_deltaPocBottom = nalu.ReadSE();  // delta_pic_order_cnt_bottom
    }
    return true;
}

uint32_t FirstMbInSlice(NALUnit& nalu) {
    nalu.ResetBits();
    nalu.SkipBits(8);
    return nalu.ReadUE();  // first_mb_in_slice
}

}  // namespace vistrelo::h264
