#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace vistrelo::link {

// Bounds what one connection keeps queued when the path or the receiver takes less than the
// camera produces: by age first, by bytes as the memory bound. The age is how long a byte that
// joins the queue now waits before the path takes it (the oldest queued write's age, and what
// waits in the kernel and at the bottleneck; the link estimates it).
//  - A wait over kVideoAgeBudget: video frames are dropped (audio goes on) until the wait is
//    under kResumeAge; video then resumes at the next key frame, which the caller is told to
//    request at once.
//  - A wait over kStallAge (the path does not even carry the audio, or the receiver stopped
//    reading) or a queue larger than the cap (about two seconds of video at the bit rate seen
//    lately, at least 4 MiB): video frames and audio buffers are both dropped (nothing else is)
//    until the queue has drained below half the cap and the wait is under kVideoAgeBudget;
//    audio resumes then and video at the next key frame, as above.
// Audio is dropped only in that last case: the receiver times audio by its sample count, so each
// dropped buffer moves the rest of a recording's audio earlier against the video.
// Not thread-safe: the owner calls it under its own lock.
class BacklogGuard {
  public:
    static constexpr size_t kMinimumCap = 4u << 20;
    static constexpr double kWindowSeconds = 2.0;
    static constexpr double kVideoAgeBudget = 0.25;
    static constexpr double kResumeAge = 0.05;
    static constexpr double kStallAge = 2.0;

    // What waits in the connection's queue as a message is about to join it.
    struct Queue {
        size_t bytes = 0;
        double wait = 0;  // seconds a byte joining the queue now waits for the path
    };

    explicit BacklogGuard(size_t minimumCap = kMinimumCap) : _minimumCap(minimumCap) {}

    enum class Verdict { Send, Drop };
    struct Decision {
        Verdict verdict;
        bool requestKeyFrame = false;  // the queue drained: ask the encoder for a key frame now
    };

    // A video access unit (4-byte big-endian NAL sizes) about to be queued.
    Decision onVideoFrame(std::span<const uint8_t> frame, double time, Queue queue);
    Decision onVideoFrame(std::span<const uint8_t> frame, double time, size_t queuedBytes) {
        return onVideoFrame(frame, time, Queue{queuedBytes, 0});
    }
    // An audio buffer about to be queued.
    Decision onAudio(Queue queue);
    Decision onAudio(size_t queuedBytes) { return onAudio(Queue{queuedBytes, 0}); }

    size_t cap() const;
    bool droppingVideo() const { return _mode != Mode::Sending || _waitingForKeyFrame; }
    // Counts for the log lines, since the drop began.
    uint64_t droppedVideo() const { return _droppedVideo; }
    uint64_t droppedVideoBytes() const { return _droppedVideoBytes; }
    uint64_t droppedAudio() const { return _droppedAudio; }
    // The wait when video began to be dropped for age.
    double ageAtVideoDrop() const { return _ageAtVideoDrop; }
    // True once when dropping audio and video began, and once when the stream resumed at a key
    // frame after it (for the log lines).
    bool takeDropStarted();
    bool takeDropEnded();
    // True once when the stream resumed at a key frame after video alone was dropped for age.
    bool takeVideoDropEnded();

    static bool containsKeyFrame(std::span<const uint8_t> frame);

  private:
    enum class Mode { Sending, DroppingVideo, DroppingAll };

    void noteVideo(size_t size, double time);
    void updateState(const Queue& queue, Decision& decision);
    void startDrop();

    struct Sample {
        double time;
        size_t size;
    };
    size_t _minimumCap;
    std::deque<Sample> _window;
    size_t _windowBytes = 0;
    Mode _mode = Mode::Sending;
    bool _waitingForKeyFrame = false;
    bool _droppedAll = false;  // this drop reached audio too
    bool _dropStarted = false;
    bool _dropEnded = false;
    bool _videoDropEnded = false;
    uint64_t _droppedVideo = 0;
    uint64_t _droppedVideoBytes = 0;
    uint64_t _droppedAudio = 0;
    double _ageAtVideoDrop = 0;
};

}  // namespace vistrelo::link
