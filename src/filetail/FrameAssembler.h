#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "filetail/PresentationTimes.h"
#include "h264/POCState.h"
#include "h264/avcCHeader.h"

namespace vistrelo::filetail {

// A frame held back until its display time is known.
struct EncodedFrame {
    int32_t poc = 0;
    std::vector<std::vector<uint8_t>> frame;  // one element per NAL unit, no length fields
};

// The stream side of the file-tailing encoder: splits the NAL units read from the movie (in
// decoding order) into frames, gives each its picture order count, holds frames that display
// before a frame already read, matches each with the presentation time of the camera frame it
// came from, counts the bits of the stream's first second and hands each frame on.
// Frames are delivered in decoding order; only their times follow display order.
//
// Threading: onNALU and everything it calls run on one thread at a time (the tail reader's
// queue, or the writer's completion thread while a finished file is drained; the two never
// overlap). The times list is shared with the thread that hands frames in and has its own lock;
// bitspersecond() may be read from any thread.
class FrameAssembler {
  public:
    // One frame: an access unit of NAL units with 4-byte big-endian lengths, and its time.
    using OutputBlock = std::function<void(std::span<const uint8_t> accessUnit, double time)>;

    explicit FrameAssembler(PresentationTimes& times) : _times(times) {}

    // Configuration record view (must outlive the assembler's use of it).
    void attachConfig(const h264::avcCHeader* avc) { _pocState.AttachConfig(avc); }
    // Sets the output, drops any pending units, restarts the first-second bit count.
    void reset(OutputBlock output);

    // One NAL unit, header byte first. Called on the reader thread.
    void onNALU(std::vector<uint8_t> nalu);
    // The units read so far end a frame (the reader stands at the end of a sample of the
    // movie): the pending frame is complete now rather than at the first unit of the next one.
    // Ends it only where the next frame's first unit would: after a slice.
    void onFrameEnd();
    void onEncodedFrame();
    void processStoredFrames();
    void deliverFrame(const std::vector<std::vector<uint8_t>>& units, double time);

    int32_t bitspersecond() const { return _bitspersecond.load(); }
    size_t heldFrames() const { return _frames.size(); }

  private:
    PresentationTimes& _times;
    h264::POCState _pocState;
    int32_t _prev_nal_idc = 0;
    int32_t _prev_nal_type = 0;
    std::vector<std::vector<uint8_t>> _pendingNALU;
    std::vector<EncodedFrame> _frames;
    int32_t _prevPOC = 0;
    OutputBlock _outputBlock;
    std::atomic<int32_t> _bitspersecond{0};
    double _firstpts = -1.0;
    std::vector<uint8_t> m_accessUnit;  // reused output buffer
};

}  // namespace vistrelo::filetail
