#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vistrelo::capture {
class AACEncode;
}

namespace vistrelo::rtsp {

class RTSPServer;

// One buffer of the microphone's PCM as the feed takes it: interleaved signed 16-bit samples in
// native byte order, stamped (seconds on the capture clock's monotonic scale) when its last
// sample had been captured, as the microphones stamp theirs.
struct PcmBuffer {
    std::span<const uint8_t> data;
    int32_t frames = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    double time = 0;
};

// The capture times of a run of samples, from the stamps of the buffers that brought them: the
// first buffer anchors sample 0, and later samples count on from the anchor at the sample rate,
// so the stamps' jitter does not reach the timestamps. A buffer whose stamp is more than
// kResyncSeconds off the count (samples lost, or the sound card's clock drifted from the
// capture clock) anchors the samples from it anew. Not thread-safe.
class SampleTimeline {
  public:
    static constexpr double kResyncSeconds = 0.08;

    explicit SampleTimeline(int32_t sampleRate) : _rate(sampleRate) {}
    // A buffer of `frames` samples whose first was captured at `firstSampleTime`. Answers how
    // far (seconds) the buffer's stamp moved the count when it anchored it anew, else 0.
    double append(int64_t frames, double firstSampleTime);
    // The capture time of sample `index` (before 0: counted back from the first anchor).
    // Anchors wholly before `index` are forgotten, so indices are asked in rising order.
    double timeOf(int64_t index);
    int64_t samples() const { return _samples; }
    // How far (seconds) a buffer that starts now at `firstSampleTime` lies from the count: 0
    // before the first buffer.
    double offsetOf(double firstSampleTime) const;

  private:
    struct Anchor {
        int64_t index;
        double time;
    };
    const int32_t _rate;
    std::deque<Anchor> _anchors;
    int64_t _samples = 0;
};

// The audio track of `vistrelo --rtsp`: the camera's microphone through an AAC encoder
// (AACEncode) into the RTSP server, timed on the capture clock like the video so that the
// sender reports of both tracks line them up.
//
// describe(), and the first buffer of another format, make an encoder only to learn its
// AudioSpecificConfig, which the server's session description then offers. After that an encoder
// runs only while some session plays the audio track (the server's audioWanted), made at the first
// buffer that finds one and torn down at the first that finds none. The link's audio is not
// touched: the feed is given copies of the buffers the capture delivers.
//
// An access unit's time is that of its first sample: packet n of an encoder starts with input
// sample n x 1024 - kEncoderDelay (the AAC encoder's priming delay), whose capture time the
// encoder's SampleTimeline gives.
//
// Threading: onPcm on the microphone's thread (one buffer at a time), stop and the destructor
// on any other thread. `_mutex` guards the encoder, its run and the format; it is never taken
// by the encoder's output handler, which runs on the encode thread and takes only its run's
// own lock, so tearing an encoder down under `_mutex` cannot deadlock.
class RtspAudioFeed {
  public:
    using EncoderOutput =
        std::function<void(std::vector<uint8_t> data, uint64_t pts, uint64_t dts, bool isConfig)>;
    // Makes an AAC encoder for the format whose output goes to the handler (the composition
    // root's gives AACEncode over libavcodec).
    using EncoderFactory = std::function<std::shared_ptr<capture::AACEncode>(
        int32_t channels, int32_t sampleRate, EncoderOutput output)>;

    // Input samples the encoder holds back before its first packet's first sample.
    static constexpr int64_t kEncoderDelay = 1024;
    // A buffer this much later than the samples counted so far follows a pause of the capture
    // (nobody watched): it starts a new encoder, so that the samples the old one held back
    // from before the pause are not sent as if they were new.
    static constexpr double kPauseSeconds = 0.5;

    RtspAudioFeed(std::shared_ptr<RTSPServer> server, EncoderFactory encoders);
    ~RtspAudioFeed();
    RtspAudioFeed(const RtspAudioFeed&) = delete;
    RtspAudioFeed& operator=(const RtspAudioFeed&) = delete;

    // The microphone's format, known before its first buffer (the capture may not run while
    // nobody watches): the session description offers the audio from now on. Any thread but
    // the microphone's.
    void describe(int32_t sampleRate, int32_t channels);
    void onPcm(const PcmBuffer& buffer);
    // Tears the encoder down; nothing reaches the server after it returns. More than once.
    void stop();
    // Whether an encoder runs now (for tests).
    bool encoding() const;

  private:
    // The timeline of one encoder's input, shared with its output handler.
    struct Run {
        explicit Run(int32_t rate) : timeline(rate) {}
        std::mutex mutex;
        SampleTimeline timeline;  // guarded by mutex
    };

    // A new format: an encoder of it tells the session description its configuration.
    void takeFormat(int32_t sampleRate, int32_t channels);
    void startEncoder(int32_t channels, int32_t sampleRate);
    void stopEncoder();

    const std::weak_ptr<RTSPServer> _server;
    const EncoderFactory _encoders;
    mutable std::mutex _mutex;
    bool _stopped = false;                         // guarded by _mutex
    int32_t _rate = 0, _channels = 0;              // the format described; guarded by _mutex
    std::shared_ptr<capture::AACEncode> _encoder;  // guarded by _mutex
    std::shared_ptr<Run> _run;                     // guarded by _mutex
};

}  // namespace vistrelo::rtsp
