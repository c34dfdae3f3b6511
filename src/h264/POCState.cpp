/*
 * Rebuilds full picture order counts from the low bits that slices carry. AttachConfig supplies
 * the field widths and flags that slice parsing needs, so it comes first; each ComputePoc then
 * compares the new low bits with those of the last reference picture.
 */
#include "h264/POCState.h"

namespace vistrelo::h264 {

namespace {
// Two's-complement wrap of a 64-bit intermediate into 32 bits (no undefined overflow).
int32_t wrap32(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}
}  // namespace

void POCState::AttachConfig(const avcCHeader* avc) {
    m_avc = avc;
    if (avc == nullptr) {
        return;
    }
    NALUnit sps = avc->sps();
    m_sps.ParseSps(sps);  // a failed parse keeps what was stored

    NALUnit pps = avc->pps();
    pps.ResetBits();
    // Skips the NAL header byte.
    pps.SkipBits(8);
    pps.ReadUE();                         // pic_parameter_set_id
    pps.ReadUE();                         // seq_parameter_set_id
    pps.SkipBits(1);                      // entropy_coding_mode_flag
    m_deltaPresent = pps.ReadBit() == 1;  // bottom_field_pic_order_in_frame_present_flag
}

bool POCState::ComputePoc(NALUnit& nalu, int32_t& poc) {
    SliceFields slice;
    if (!slice.ParseSlice(nalu, m_sps, m_deltaPresent)) {
        return false;
    }
    m_frameNum = slice.FrameNum();

    int64_t prevLsb = m_prevLSB;
    int64_t prevMsb = m_prevMSB;
    if (nalu.Type() == kNalIDR) {
        prevLsb = 0;
        prevMsb = 0;
    }
    const int64_t maxLsb = int64_t{1} << m_sps.PocLSBBits();  // MaxPicOrderCntLsb
    const int64_t half = maxLsb / 2;
    const int64_t lsb = slice.PocLSB();

    // With 4 low bits the range is 16 and half is 8. Going from 14 to 2 is a wrap forward and adds
    // 16, giving 18 from a high part of 0; going from 2 to 14 is a step back and subtracts 16.
    int64_t msb = prevMsb;  // PicOrderCntMsb, equation 8-3
    if (lsb < prevLsb && prevLsb - lsb >= half) {
        msb = prevMsb + maxLsb;
    } else if (lsb > prevLsb && lsb - prevLsb > half) {
        msb = prevMsb - maxLsb;
    }
    // Only reference pictures move the history, so a non-reference picture never affects the next
    // count.
    if (nalu.IsRefPic()) {
        m_prevLSB = wrap32(lsb);
        m_prevMSB = wrap32(msb);
    }
    poc = wrap32(msb + lsb);
    m_lastlsb = wrap32(lsb);
    return true;
}

}  // namespace vistrelo::h264
