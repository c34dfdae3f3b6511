#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace vistrelo::link {

// Bounds what one connection may have queued when the receiver reads more slowly than the
// camera produces. The cap is about two seconds of video at the bit rate seen lately, and at
// least 4 MiB. Past the cap, video frames and audio buffers are dropped (nothing else is)
// until the queue has drained below half the cap; video then resumes at the next key frame,
// which the caller is told to request at once.
// Not thread-safe: the owner calls it under its own lock.
class BacklogGuard {
  public:
    static constexpr size_t kMinimumCap = 4u << 20;
    static constexpr double kWindowSeconds = 2.0;

    explicit BacklogGuard(size_t minimumCap = kMinimumCap) : minimumCap_(minimumCap) {}

    enum class Verdict { Send, Drop };
    struct Decision {
        Verdict verdict;
        bool requestKeyFrame = false;  // the queue drained: ask the encoder for a key frame now
    };

    // A video access unit (4-byte big-endian NAL sizes) about to be queued.
    Decision onVideoFrame(std::span<const uint8_t> frame, double time, size_t queuedBytes);
    // An audio buffer about to be queued.
    Decision onAudio(size_t queuedBytes);

    size_t cap() const;
    // Counts for the log lines.
    uint64_t droppedVideo() const { return droppedVideo_; }
    uint64_t droppedAudio() const { return droppedAudio_; }
    // True once after dropping ended (for the log line).
    bool takeDropEnded();
    bool takeDropStarted();

    static bool containsKeyFrame(std::span<const uint8_t> frame);

  private:
    void noteVideo(size_t size, double time);
    void updateState(size_t queuedBytes, Decision& decision);

    struct Sample {
        double time;
        size_t size;
    };
    size_t minimumCap_;
    std::deque<Sample> window_;
    size_t windowBytes_ = 0;
    bool dropping_ = false;
    bool waitingForKeyFrame_ = false;
    bool dropStarted_ = false;
    bool dropEnded_ = false;
    uint64_t droppedVideo_ = 0;
    uint64_t droppedAudio_ = 0;
};

}  // namespace vistrelo::link
