#pragma once

#include <cstdint>

#include "h264/NALUnit.h"
#include "h264/SeqParamSet.h"
#include "h264/SliceFields.h"
#include "h264/avcCHeader.h"

namespace vistrelo::h264 {

// Picture order count of type 0 (ITU-T H.264 clause 8.2.1.1) for slices in decoding order.
// AttachConfig once with the stream's configuration record, then ComputePoc for each slice.
// The reference history is reset by each IDR slice. For count types 1 and 2 every slice yields 0.
// Not thread-safe: one reader thread uses it (AttachConfig happens before that thread starts).
class POCState {
  public:
    void AttachConfig(const avcCHeader* avc);
    // Fails (and leaves poc and the state alone) for a unit that is not a slice.
    bool ComputePoc(NALUnit& nalu, int32_t& poc);

    const SeqParamSet& sps() const { return m_sps; }
    bool DeltaPresent() const { return m_deltaPresent; }
    int32_t FrameNum() const { return m_frameNum; }
    int32_t LastLSB() const { return m_lastlsb; }
    int32_t PrevLSB() const { return m_prevLSB; }
    int32_t PrevMSB() const { return m_prevMSB; }

  private:
    int32_t m_prevLSB = 0;
    int32_t m_prevMSB = 0;
    const avcCHeader* m_avc = nullptr;
    SeqParamSet m_sps;
    bool m_deltaPresent = false;
    int32_t m_frameNum = 0;
    int32_t m_lastlsb = 0;
};

}  // namespace vistrelo::h264
