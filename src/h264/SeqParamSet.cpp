/*
 * Parses an H.264 sequence parameter set as far as the picture size and the frame or field flag.
 * The fields have no fixed positions, so even values nobody keeps must be read in order to reach
 * the next one. The profile decides whether the chroma and scaling part is present, and the count
 * type decides which order count fields follow. Values outside their limits end the parse with
 * false.
 */
#include "h264/SeqParamSet.h"

namespace vistrelo::h264 {

namespace {

// Profiles whose SPS carries chroma_format_idc and the bit depths (clause 7.3.2.1.1).
bool hasChromaFields(int profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
            return true;
        default:
            return false;
    }
}

// With the 4 added later, both fields are 4 to 16 bits wide.
constexpr uint32_t kMaxLog2Minus4 = 12;            // log2_max_frame_num_minus4, ..._lsb_minus4
constexpr uint32_t kMaxRefFramesInPocCycle = 255;  // num_ref_frames_in_pic_order_cnt_cycle

}  // namespace

void SeqParamSet::SkipScalingList(NALUnit& nalu, int size) {
    // scaling_list() of clause 7.3.2.1.1.1, values dropped.
    int lastScale = 8;
    int nextScale = 8;
    for (int j = 0; j < size; ++j) {
        // After a zero no more deltas are in the stream, so the remaining entries must not read
        // bits.
        if (nextScale != 0) {
            const int64_t delta = nalu.ReadSE();  // delta_scale
            // The double remainder keeps the result in 0 to 255 when the sum is negative: 8 with a
            // delta of -10 gives -2, then 254.
            nextScale = static_cast<int>(((lastScale + delta) % 256 + 256) % 256);
        }
        if (nextScale != 0) {
            lastScale = nextScale;
        }
    }
}

bool SeqParamSet::ParseSps(NALUnit& nalu) {
    if (nalu.empty() || nalu.Type() != kNalSPS) {
        return false;
    }
    // The caller may already have read from this unit, so reading restarts before the header byte
    // is skipped.
    nalu.ResetBits();
    nalu.SkipBits(8);

    m_Profile = static_cast<int32_t>(nalu.ReadBits(8));        // profile_idc
    m_Compatibility = static_cast<uint8_t>(nalu.ReadBits(8));  // constraint_set0..5, reserved
    m_Level = static_cast<int32_t>(nalu.ReadBits(8));          // level_idc
    nalu.ReadUE();                                             // seq_parameter_set_id

    // If this part were not consumed for these profiles, every later field would be read from the
    // wrong bit.
    if (hasChromaFields(m_Profile)) {
        const uint32_t chromaFormatIdc = nalu.ReadUE();  // chroma_format_idc
        if (chromaFormatIdc == 3) {
            nalu.SkipBits(1);  // separate_colour_plane_flag
        }
        nalu.ReadUE();              // bit_depth_luma_minus8
        nalu.ReadUE();              // bit_depth_chroma_minus8
        nalu.SkipBits(1);           // qpprime_y_zero_transform_bypass_flag
        if (nalu.ReadBit() == 1) {  // seq_scaling_matrix_present_flag
            // Format 3 (4:4:4) has six 8x8 lists instead of two. The first six lists are 4x4 with
            // 16 entries, the others have 64.
            const int lists = chromaFormatIdc == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                if (nalu.ReadBit() == 1) {  // seq_scaling_list_present_flag[i]
                    SkipScalingList(nalu, i < 6 ? 16 : 64);
                }
            }
        }
    }

    const uint32_t log2MaxFrameNumMinus4 = nalu.ReadUE();  // log2_max_frame_num_minus4
    if (log2MaxFrameNumMinus4 > kMaxLog2Minus4) {
        return false;
    }
    m_FrameBits = static_cast<int32_t>(log2MaxFrameNumMinus4) + 4;

    const uint32_t pocType = nalu.ReadUE();  // pic_order_cnt_type
    // Types above 2 are stored as 3 and refused by the last branch below.
    m_pocType = pocType > 2 ? 3 : static_cast<int32_t>(pocType);
    if (pocType == 0) {
        const uint32_t log2MaxLsbMinus4 = nalu.ReadUE();  // log2_max_pic_order_cnt_lsb_minus4
        if (log2MaxLsbMinus4 > kMaxLog2Minus4) {
            return false;
        }
        // A coded 2 gives 6 bits, so the low part of the count runs from 0 to 63.
        m_pocLSBBits = static_cast<int32_t>(log2MaxLsbMinus4) + 4;
    } else if (pocType == 1) {
        m_pocLSBBits = 0;
        nalu.SkipBits(1);                      // delta_pic_order_always_zero_flag
        nalu.ReadUE();                         // offset_for_non_ref_pic (se(v), same bits)
        nalu.ReadUE();                         // offset_for_top_to_bottom_field (se(v), same bits)
        const uint32_t cycle = nalu.ReadUE();  // num_ref_frames_in_pic_order_cnt_cycle
        // The limit also bounds the loop below, whose count comes from the stream.
        if (cycle > kMaxRefFramesInPocCycle) {
            return false;
        }
        for (uint32_t i = 0; i < cycle; ++i) {
            nalu.ReadUE();  // offset_for_ref_frame[i] (se(v), same bits)
        }
    } else if (pocType == 2) {
        m_pocLSBBits = 0;
    } else {
        return false;
    }

    nalu.ReadUE();     // max_num_ref_frames
    nalu.SkipBits(1);  // gaps_in_frame_num_value_allowed_flag

    // Computed in 64 bits: a huge code must not wrap round to a small size.
    m_cx = int64_t{nalu.ReadUE()} * 16 + 16;  // pic_width_in_mbs_minus1
    // A coded 67 gives 1088. Cropping comes later in the stream and is not read, so these are
    // sizes in whole macroblocks, not the displayed ones.
    m_cy = int64_t{nalu.ReadUE()} * 16 + 16;  // pic_height_in_map_units_minus1
    if (m_cx > kMaxDimension || m_cy > kMaxDimension) {
        return false;
    }

    m_bFrameOnly = nalu.ReadBit() == 1;  // frame_mbs_only_flag
    if (!m_bFrameOnly) {
        nalu.SkipBits(1);  // mb_adaptive_frame_field_flag
    }
    nalu.SkipBits(1);  // direct_8x8_inference_flag
    if (!m_bFrameOnly) {
        // A coded height of 33 gives 544 above and 1088 here.
        m_cy *= 2;  // map units are field macroblock pairs
    }

    // Keeps a fresh reader over the same borrowed bytes, starting at the header; the caller's
    // buffer must stay alive as long as this unit is used.
    m_nalu = NALUnit(nalu.Start(), nalu.Length());
    return true;
}

}  // namespace vistrelo::h264
