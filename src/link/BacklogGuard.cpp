/*
 * Decides whether an outgoing message is queued or dropped, from the queue's size and wait.
 * onVideoFrame and onAudio both run updateState first, the one place where the mode changes, and
 * take their verdict from the resulting mode; video also depends on whether a key frame is still
 * awaited. Recent video sizes set the byte cap. Starts and ends of drops are latched as flags
 * until a take call clears them.
 */
#include "link/BacklogGuard.h"

#include <algorithm>
#include <utility>

#include "h264/NalTypes.h"

namespace vistrelo::link {

bool BacklogGuard::containsKeyFrame(std::span<const uint8_t> frame) {
    size_t offset = 0;
    while (offset + 5 <= frame.size()) {
        const uint32_t size = (uint32_t{frame[offset]} << 24) |
                              (uint32_t{frame[offset + 1]} << 16) |
                              (uint32_t{frame[offset + 2]} << 8) | frame[offset + 3];
        if (h264::nalUnitType(frame[offset + 4]) == h264::kNalIDR) return true;
        // Ends the walk on a size that is zero or runs past the frame; the loop condition keeps
        // the subtraction from wrapping. A size of 10 at offset 0 leads to offset 14.
        if (size == 0 || size > frame.size() - offset - 4) break;
        offset += 4 + size;
    }
    return false;
}

size_t BacklogGuard::cap() const {
    // With 6 MiB of video in the window the cap is 6 MiB, and a full drop can end only below 3
    // MiB.
    return std::max(_minimumCap, _windowBytes);
}

void BacklogGuard::noteVideo(size_t size, double time) {
    _window.push_back({time, size});
    // _windowBytes must stay the sum of the sizes in _window, so the two change together.
    _windowBytes += size;
    while (!_window.empty() && time - _window.front().time > kWindowSeconds) {
        _windowBytes -= _window.front().size;
        _window.pop_front();
    }
}

// A drop that begins while the stream is whole counts afresh; one that grows from a video drop
// (or from waiting for the key frame) keeps counting.
void BacklogGuard::startDrop() {
    if (_mode == Mode::Sending && !_waitingForKeyFrame) {
        _droppedVideo = _droppedVideoBytes = _droppedAudio = 0;
        _droppedAll = false;
    }
}

void BacklogGuard::updateState(const Queue& queue, Decision& decision) {
    const bool overCap = queue.bytes > cap() || queue.wait > kStallAge;
    // Tested first, and from DroppingVideo too, so a video drop can grow into a full one.
    if (_mode != Mode::DroppingAll && overCap) {
        startDrop();
        _mode = Mode::DroppingAll;
        _droppedAll = true;
        _dropStarted = true;
    } else if (_mode == Mode::Sending && queue.wait > kVideoAgeBudget) {
        startDrop();
        _mode = Mode::DroppingVideo;
        _ageAtVideoDrop = queue.wait;
    } else {
        // Dropping ends when the queue has drained: below half the cap and the age budget after
        // dropping everything, below the resume age after dropping video. Video resumes at the
        // key frame asked for now.
        const bool drained = (_mode == Mode::DroppingAll && queue.bytes < cap() / 2 &&
                              queue.wait < kVideoAgeBudget) ||
                             (_mode == Mode::DroppingVideo && queue.wait < kResumeAge);
        // A video drop starts at a wait of 0.3 s, goes on at 0.1 s and ends at 0.04 s; the gap
        // between the limits keeps the mode from flapping.
        if (drained) {
            _mode = Mode::Sending;
            // Frames after a drop may refer to dropped ones, so video stays held back in Sending
            // mode until an IDR arrives.
            _waitingForKeyFrame = true;
            decision.requestKeyFrame = true;
        }
    }
}

BacklogGuard::Decision BacklogGuard::onVideoFrame(std::span<const uint8_t> frame, double time,
                                                  Queue queue) {
    // Counted before the verdict, so dropped frames raise the cap as well.
    noteVideo(frame.size(), time);
    Decision decision{Verdict::Send};
    updateState(queue, decision);
    if (_mode == Mode::Sending && _waitingForKeyFrame && containsKeyFrame(frame)) {
        _waitingForKeyFrame = false;
        (_droppedAll ? _dropEnded : _videoDropEnded) = true;
    }
    if (_mode != Mode::Sending || _waitingForKeyFrame) {
        ++_droppedVideo;
        _droppedVideoBytes += frame.size();
        decision.verdict = Verdict::Drop;
    }
    return decision;
}

BacklogGuard::Decision BacklogGuard::onAudio(Queue queue) {
    Decision decision{Verdict::Send};
    updateState(queue, decision);
    // The key frame wait is not consulted here, so audio resumes as soon as the mode leaves
    // DroppingAll.
    if (_mode == Mode::DroppingAll) {
        ++_droppedAudio;
        decision.verdict = Verdict::Drop;
    }
    return decision;
}

bool BacklogGuard::takeDropStarted() {
    return std::exchange(_dropStarted, false);
}
bool BacklogGuard::takeDropEnded() {
    return std::exchange(_dropEnded, false);
}
bool BacklogGuard::takeVideoDropEnded() {
    return std::exchange(_videoDropEnded, false);
}

}  // namespace vistrelo::link
