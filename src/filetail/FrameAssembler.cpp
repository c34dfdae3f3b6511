/*
 * Groups NAL units into frames and pairs each frame with a capture time. onNALU and onFrameEnd
 * find where a frame ends, onEncodedFrame uses its picture order count to deliver or hold it, and
 * processStoredFrames releases the held frames with a group of times. deliverFrame joins the units
 * into one buffer for the output.
 */
#include "filetail/FrameAssembler.h"

#include <limits>

#include "h264/NALUnit.h"
#include "h264/SliceFields.h"

namespace vistrelo::filetail {

void FrameAssembler::reset(OutputBlock output) {
    _outputBlock = std::move(output);
    _pendingNALU.clear();
    _firstpts = -1.0;
    _bitspersecond = 0;
}

void FrameAssembler::onNALU(std::vector<uint8_t> nalu) {
    if (nalu.empty()) {
        return;  // a unit without its header byte belongs to no frame
    }
    const int type = nalu[0] & 0x1F;
    // The mask leaves the two reference bits unshifted, which is enough because they are only
    // compared with zero.
    const int refIdc = nalu[0] & 0x60;
    // Units of type 6 and up that come before a slice stay with it. For types 6, 1, 1, where the
    // last has first_mb_in_slice 0, the first frame is 6 and 1, and the last unit opens the next.
    if (!_pendingNALU.empty() && _prev_nal_type < 6) {
        bool ends = type >= 6 ||                                // non-slice after a slice
                    ((refIdc == 0) != (_prev_nal_idc == 0)) ||  // reference change
                    (type == h264::kNalIDR && _prev_nal_type != h264::kNalIDR);  // first IDR slice
        if (!ends && type >= 1 && type <= 5) {
            h264::NALUnit unit(nalu.data(), static_cast<int32_t>(nalu.size()));
            ends = h264::FirstMbInSlice(unit) == 0;  // first_mb_in_slice
        }
        if (ends) {
            onEncodedFrame();
            _pendingNALU.clear();
        }
    }
    _prev_nal_type = type;
    _prev_nal_idc = refIdc;
    if (_pendingNALU.empty()) {
        _pendingNALU.reserve(2);
    }
    _pendingNALU.push_back(std::move(nalu));
}

void FrameAssembler::onFrameEnd() {
    if (!_pendingNALU.empty() && _prev_nal_type < 6) {
        onEncodedFrame();
        _pendingNALU.clear();
    }
}

void FrameAssembler::onEncodedFrame() {
    int32_t poc = 0;
    for (const auto& bytes : _pendingNALU) {
        h264::NALUnit unit(bytes.data(), static_cast<int32_t>(bytes.size()));
        unit.ResetBits();
        if (_pocState.ComputePoc(unit, poc)) {
            break;
        }
    }
    if (poc == 0) {
        // Held frames go first so that they take the older times.
        processStoredFrames();
        deliverFrame(_pendingNALU, _times.takeOldest());
        _prevPOC = 0;
        return;
    }
    EncodedFrame held{poc, std::move(_pendingNALU)};
    _pendingNALU.clear();
    // A count above the highest so far closes the held group. With counts 0, 4, 2, 8, frame 0 goes
    // out at once, 4 and 2 are held, and 8 releases both in that order.
    if (poc > _prevPOC) {
        processStoredFrames();
        _prevPOC = poc;
    }
    if (_frames.empty()) {
        _frames.reserve(2);
    }
    _frames.push_back(std::move(held));
}

void FrameAssembler::processStoredFrames() {
    if (_frames.empty()) {
        return;
    }
    const std::vector<double> times = _times.takeGroup(_frames.size());
    for (size_t i = 0; i < _frames.size(); ++i) {
        deliverFrame(_frames[i].frame, times[i]);
    }
    _frames.clear();
}

void FrameAssembler::deliverFrame(const std::vector<std::vector<uint8_t>>& units, double time) {
    if (_firstpts < 0) {
        _firstpts = time;
    }
    size_t total = 0;
    for (const auto& unit : units) {
        total += unit.size();
    }
    // With a first time of 5.0, a frame at 5.9 counts and one at 6.0 does not. The sum is made in
    // 64 bits and clamped, so the counter cannot wrap.
    if (time - _firstpts < 1.0) {
        const int64_t bits = int64_t{_bitspersecond.load()} + 8 * static_cast<int64_t>(total);
        _bitspersecond = bits > std::numeric_limits<int32_t>::max()
                             ? std::numeric_limits<int32_t>::max()
                             : static_cast<int32_t>(bits);
    }
    if (!_outputBlock) {
        return;
    }
    m_accessUnit.clear();
    m_accessUnit.reserve(total + 4 * units.size());
    for (const auto& unit : units) {
        const auto n = static_cast<uint32_t>(unit.size());
        const uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        m_accessUnit.insert(m_accessUnit.end(), length, length + 4);
        m_accessUnit.insert(m_accessUnit.end(), unit.begin(), unit.end());
    }
    // The span refers to the reused buffer, so it is valid only until the next frame is delivered.
    _outputBlock(m_accessUnit, time);
}

}  // namespace vistrelo::filetail
