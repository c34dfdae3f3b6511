/*
 * Steers the video bit rate between a floor and a ceiling from samples of the path. onSample()
 * sorts each sample by queue delay: a long one leads to onCongested(), which cuts towards the
 * measured path rate, a short one to onClear(), which probes upwards. Both go through changeTo(),
 * whose result tells the caller what to apply; nothing is returned when the rate stays. start()
 * comes first, since without a ceiling every sample is ignored.
 */
#include "link/VideoRateController.h"

#include <algorithm>
#include <cmath>

namespace vistrelo::link {

void VideoRateController::start(int32_t ceiling, int32_t audioBitrate) {
    *this = VideoRateController(_clock);
    _ceiling = std::max(ceiling, 0);
    _bitrate = _ceiling;
    _audioBitrate = audioBitrate;
}

void VideoRateController::setCeiling(int32_t ceiling) {
    // Read before the ceiling moves: a rate that was at the old ceiling follows the new one up,
    // while a reduced rate stays reduced.
    const bool atCeiling = !limited();
    _ceiling = std::max(ceiling, 0);
    _bitrate = atCeiling ? _ceiling : std::min(_bitrate, _ceiling);
    if (_bitrate < floor()) _bitrate = std::min(floor(), _ceiling);
}

void VideoRateController::onVideoSent(size_t bytes) {
    const double now = _clock->now();
    _sent.push_back({now, static_cast<double>(bytes)});
    while (now - _sent.front().time > kUseWindow) _sent.pop_front();
}

double VideoRateController::videoBitsLastSecond(double now) {
    while (!_sent.empty() && now - _sent.front().time > kUseWindow) _sent.pop_front();
    double bytes = 0;
    for (const auto& s : _sent) bytes += s.value;
    return bytes * 8 / kUseWindow;
}

int32_t VideoRateController::floor() const {
    return std::max(kLowestFloor, _ceiling / kFloorDivisor);
}

int32_t VideoRateController::clamp(double bitrate) const {
    // A small ceiling can lie below the floor; std::clamp needs low <= high, so the ceiling wins.
    const double low = std::min<double>(floor(), _ceiling);
    return static_cast<int32_t>(std::clamp(bitrate, low, static_cast<double>(_ceiling)));
}

std::optional<VideoRateController::Change> VideoRateController::onSample(const Sample& sample) {
    if (_ceiling <= 0) return std::nullopt;  // no picture size yet
    const double now = _clock->now();
    if (now - _lastSample < kSampleInterval) return std::nullopt;
    _lastSample = now;
    // An app-limited sample shows how little was offered, not what the path can carry, so it must
    // not lower the estimate.
    if (!sample.appLimited && sample.deliveryRate > 0)
        _measured.push_back({now, sample.deliveryRate * 8});
    while (!_measured.empty() && now - _measured.front().time > kCapacityWindow)
        _measured.pop_front();

    const bool shortOfPath = !sample.appLimited || sample.backlogged;
    if (sample.queueDelay >= kCongestedDelay && shortOfPath) return onCongested(now, sample);
    // A delay between the two thresholds ends the congestion but changes no rate.
    _congested = false;
    if (sample.queueDelay < kClearDelay) return onClear(now);
    return std::nullopt;
}

std::optional<VideoRateController::Change> VideoRateController::onCongested(double now,
                                                                            const Sample& sample) {
    if (!_congested) _congestedSince = now;
    _congested = true;
    _lastCongested = now;
    // Congestion soon after a raise blames that raise, so the next probe waits twice as long;
    // clearing _raisedAt counts it once.
    if (now - _raisedAt < kProbeWindow) _hold = std::min(2 * _hold, kLongestRaiseHold);
    _raisedAt = kNever;  // answered
    if (now - _lastCut < kCutInterval) return std::nullopt;

    double pathRate = 0;
    for (const auto& m : _measured) pathRate = std::max(pathRate, m.value);
    // The path carries audio too, so its share comes off the measured rate. With no measurement
    // left in the window, the current rate is scaled down instead.
    double target =
        pathRate > 0 ? pathRate * kHeadroom - _audioBitrate : _bitrate * kStillCongestedFactor;
    // Congested since before the last cut, and not draining: that cut was not enough.
    const bool stillCongested = _congestedSince <= _lastCut &&
                                now - _lastCut >= kStillCongestedAfter &&
                                sample.queueDelay >= _delayAtCut;
    if (stillCongested) target = std::min(target, _bitrate * kStillCongestedFactor);
    // At the floor this equals the current rate, so the test below ends the cutting. From
    // 2,000,000 bit/s, a target must be under 1,940,000 to count.
    const int32_t next = clamp(target);
    // Small steps down are left out: they would only follow the estimate's noise.
    if (next >= _bitrate * 0.97) return std::nullopt;
    _lastCut = now;
    _delayAtCut = sample.queueDelay;
    return changeTo(next, pathRate, sample.queueDelay, now);
}

std::optional<VideoRateController::Change> VideoRateController::onClear(double now) {
    if (_bitrate >= _ceiling) return std::nullopt;
    if (now - std::max(_lastChange, _lastCongested) < _hold) return std::nullopt;
    // A clear queue proves nothing about a higher rate unless the video nearly fills the present
    // one.
    if (videoBitsLastSecond(now) < kUsedBeforeRaise * _bitrate) return std::nullopt;
    // The raise before this one went through: probing goes back to its first pace.
    if (_raisedAt != kNever) _hold = kFirstRaiseHold;
    _raisedAt = now;
    // The 50,000 bit/s minimum step keeps low rates from creeping up.
    return changeTo(clamp(std::max(_bitrate * kRaiseFactor, _bitrate + 50000.0)), 0, 0, now);
}

std::optional<VideoRateController::Change> VideoRateController::changeTo(int32_t bitrate,
                                                                         double pathRate,
                                                                         double queueDelay,
                                                                         double now) {
    if (bitrate == _bitrate) return std::nullopt;
    Change change{_bitrate, bitrate, pathRate, queueDelay};
    _bitrate = bitrate;
    _lastChange = now;
    return change;
}

}  // namespace vistrelo::link
