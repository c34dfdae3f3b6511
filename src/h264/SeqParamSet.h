#pragma once

#include <cstdint>

#include "h264/NALUnit.h"

namespace vistrelo::h264 {

// The fields of a sequence parameter set (ITU-T H.264 clause 7.3.2.1.1) that the stream code
// needs: profile, constraint byte, level, coded size in whole macroblocks (no cropping), the
// widths of frame_num and pic_order_cnt_lsb, the picture order count type.
//
// ParseSps fails for a unit that is not an SPS, a pic_order_cnt_type above 2, a coded width or
// height above 2000 pixels, and fields outside the standard's bounds (log2_max_frame_num_minus4
// or log2_max_pic_order_cnt_lsb_minus4 above 12, more than 255 offsets in a POC type 1 cycle).
// Parsing stops after direct_8x8_inference_flag. Not thread-safe.
class SeqParamSet {
  public:
    static constexpr int64_t kMaxDimension = 2000;

    SeqParamSet() = default;

    bool ParseSps(NALUnit& nalu);

    // After a successful parse: a unit over the same SPS bytes, read position at the start.
    const NALUnit& NALU() const { return m_nalu; }
    int32_t FrameBits() const { return m_FrameBits; }  // log2_max_frame_num_minus4 + 4
    int64_t EncodedWidth() const { return m_cx; }
    int64_t EncodedHeight() const { return m_cy; }
    bool FrameOnly() const { return m_bFrameOnly; }            // frame_mbs_only_flag
    int32_t Profile() const { return m_Profile; }              // profile_idc
    int32_t Level() const { return m_Level; }                  // level_idc
    uint8_t Compatibility() const { return m_Compatibility; }  // constraint_set flags byte
    int32_t PocType() const { return m_pocType; }              // pic_order_cnt_type
    int32_t PocLSBBits() const { return m_pocLSBBits; }  // log2_max_pic_order_cnt_lsb_minus4 + 4

  private:
    void SkipScalingList(NALUnit& nalu, int size);

    NALUnit m_nalu;
    int32_t m_FrameBits = 0;
    int64_t m_cx = 0;
    int64_t m_cy = 0;
    bool m_bFrameOnly = false;
    int32_t m_Profile = 0;
    int32_t m_Level = 0;
    uint8_t m_Compatibility = 0;
    int32_t m_pocType = 0;
    int32_t m_pocLSBBits = 0;
};

}  // namespace vistrelo::h264
