#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "platform/Clock.h"

namespace vistrelo::link {

// Fits the live video's bit rate to what the path to the receiver delivers. The link hands it
// what the connection reports with every message it sends (the kernel's delivery-rate estimate
// and how long a byte sent now waits before the path takes it) and the size of every video
// frame it sends; it looks at most every kSampleInterval and answers with a new bit rate when
// one is due.
//
// The rule:
//  - The path is congested when a byte waits kCongestedDelay or more and the sender is short
//    of path, not of data (the kernel's estimate was not limited by the sender, or the link's
//    own queue holds something). The path's rate is then the highest delivery rate the kernel
//    measured over the last kCapacityWindow while the sender was not short of data, and the
//    video gets kHeadroom of it less the audio's rate (audio is never thinned), held between
//    the floor and the ceiling. A cut waits kCutInterval for the one before it to take effect;
//    when a wait that was congested at a cut is no shorter kStillCongestedAfter later, the rate
//    was still too high and the next cut takes a further kStillCongestedFactor off.
//  - The path is clear when a byte waits less than kClearDelay. After a hold (kFirstRaiseHold)
//    of clear path since the last change or congestion, and once the encoder has used at least
//    kUsedBeforeRaise of the present rate over the last second (a rate it does not use proves
//    nothing about the path), the rate is raised by kRaiseFactor, up to the ceiling. A raise
//    that meets congestion within kProbeWindow doubles the hold (up to kLongestRaiseHold), so a
//    full path is probed ever more rarely; a raise that goes through sets it back.
//  - The ceiling is the picture size's own rate (kLiveLinkEncoder's rule): on a path that keeps
//    up the rate stays there and nothing changes. The floor is a twentieth of the ceiling, and
//    never less than kLowestFloor.
// Not thread-safe: the link calls it under its controller lock.
class VideoRateController {
  public:
    static constexpr double kSampleInterval = 0.1;
    static constexpr double kCongestedDelay = 0.05;
    static constexpr double kClearDelay = 0.025;
    static constexpr double kCapacityWindow = 1.0;
    static constexpr double kHeadroom = 0.85;
    static constexpr double kCutInterval = 0.5;
    static constexpr double kStillCongestedAfter = 1.0;
    static constexpr double kStillCongestedFactor = 0.8;
    static constexpr double kRaiseFactor = 1.25;
    static constexpr double kUsedBeforeRaise = 0.6;
    static constexpr double kFirstRaiseHold = 1.0;
    static constexpr double kLongestRaiseHold = 4.0;
    static constexpr double kProbeWindow = 2.0;
    static constexpr double kUseWindow = 1.0;
    static constexpr int32_t kLowestFloor = 150000;
    static constexpr int32_t kFloorDivisor = 20;

    // What the connection reports at one moment.
    struct Sample {
        double deliveryRate = 0;  // bytes per second, the kernel's estimate (0: none)
        bool appLimited = true;   // measured while the sender had too little to send
        double queueDelay = 0;    // seconds a byte sent now waits before the path takes it
        bool backlogged = false;  // the link's own queue holds something
    };
    // A new bit rate, and what led to it (for the log line).
    struct Change {
        int32_t from = 0;
        int32_t to = 0;
        double pathRate = 0;  // bits per second the path was found to deliver; 0 on a raise
        double queueDelay = 0;
    };

    explicit VideoRateController(std::shared_ptr<platform::Clock> clock)
        : _clock(std::move(clock)) {}

    // A new receiver: nothing known about its path; the rate is the ceiling.
    void start(int32_t ceiling, int32_t audioBitrate);
    // The picture size changed: the rate follows a ceiling it was at and stays under a lower one.
    void setCeiling(int32_t ceiling);
    void setAudioBitrate(int32_t bitsPerSecond) { _audioBitrate = bitsPerSecond; }
    // A video frame of `bytes` went to the connection.
    void onVideoSent(size_t bytes);

    std::optional<Change> onSample(const Sample& sample);

    int32_t bitrate() const { return _bitrate; }
    int32_t ceiling() const { return _ceiling; }
    int32_t floor() const;
    // Below the ceiling: the encoder is to be held at bitrate().
    bool limited() const { return _bitrate < _ceiling; }
    double raiseHold() const { return _hold; }

  private:
    struct Measured {
        double time;
        double value;  // bits per second, or bytes
    };
    std::optional<Change> onCongested(double now, const Sample& sample);
    std::optional<Change> onClear(double now);
    std::optional<Change> changeTo(int32_t bitrate, double pathRate, double queueDelay, double now);
    int32_t clamp(double bitrate) const;
    double videoBitsLastSecond(double now);

    std::shared_ptr<platform::Clock> _clock;
    int32_t _ceiling = 0;
    int32_t _bitrate = 0;
    int32_t _audioBitrate = 0;
    std::deque<Measured> _measured;  // delivery rates not limited by the sender, last window
    std::deque<Measured> _sent;      // video frames sent, last kUseWindow
    static constexpr double kNever = -1e18;
    double _lastSample = kNever;
    double _lastChange = kNever;
    double _lastCut = kNever;
    double _delayAtCut = 0;
    double _lastCongested = kNever;
    bool _congested = false;
    double _congestedSince = kNever;
    double _raisedAt = kNever;  // the last raise, until congestion answers it
    double _hold = kFirstRaiseHold;
};

}  // namespace vistrelo::link
