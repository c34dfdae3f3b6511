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
        if (size == 0 || size > frame.size() - offset - 4) break;
        offset += 4 + size;
    }
    return false;
}

size_t BacklogGuard::cap() const {
    return std::max(minimumCap_, windowBytes_);
}

void BacklogGuard::noteVideo(size_t size, double time) {
    window_.push_back({time, size});
    windowBytes_ += size;
    while (!window_.empty() && time - window_.front().time > kWindowSeconds) {
        windowBytes_ -= window_.front().size;
        window_.pop_front();
    }
}

void BacklogGuard::updateState(size_t queuedBytes, Decision& decision) {
    if (!dropping_ && queuedBytes > cap()) {
        dropping_ = true;
        dropStarted_ = true;
        droppedVideo_ = droppedAudio_ = 0;
    } else if (dropping_ && queuedBytes < cap() / 2) {
        dropping_ = false;
        waitingForKeyFrame_ = true;
        decision.requestKeyFrame = true;
    }
}

BacklogGuard::Decision BacklogGuard::onVideoFrame(std::span<const uint8_t> frame, double time,
                                                  size_t queuedBytes) {
    noteVideo(frame.size(), time);
    Decision decision{Verdict::Send};
    updateState(queuedBytes, decision);
    if (dropping_) {
        ++droppedVideo_;
        decision.verdict = Verdict::Drop;
    } else if (waitingForKeyFrame_) {
        if (containsKeyFrame(frame)) {
            waitingForKeyFrame_ = false;
            dropEnded_ = true;
        } else {
            ++droppedVideo_;
            decision.verdict = Verdict::Drop;
        }
    }
    return decision;
}

BacklogGuard::Decision BacklogGuard::onAudio(size_t queuedBytes) {
    Decision decision{Verdict::Send};
    updateState(queuedBytes, decision);
    if (dropping_) {
        ++droppedAudio_;
        decision.verdict = Verdict::Drop;
    }
    return decision;
}

bool BacklogGuard::takeDropEnded() {
    return std::exchange(dropEnded_, false);
}
bool BacklogGuard::takeDropStarted() {
    return std::exchange(dropStarted_, false);
}

}  // namespace vistrelo::link
