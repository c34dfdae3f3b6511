/*
 * Turns the camera's messages into the state shown on the receiver's status line. Each message
 * goes through apply(), which stores the camera's latest report or, for a video frame, checks its
 * timing for gaps and adds it to a sliding window of arrivals. The frame rate, bit rate and age
 * quantiles are all computed from that window when asked for, and line() joins them with the
 * stored reports. connectionStarted() has to run before a new connection's first frame, so that
 * its times are not compared with those of the connection before.
 */
#include "vistrelo-tv/ReceiverStatus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "link/LinkProtocol.h"

namespace vistrelo::tv {

using link::LinkMessageType;

namespace {
// Both the span that trim() keeps and the divisor of the two rates, so the rates stay per second
// if it changes.
constexpr double kWindowSeconds = 1.0;
// The first frame of a connection this young is taken as stamped by this machine's clock.
constexpr double kSharedClockAgeLimit = 60.0;
// Capture intervals kept, and needed before a gap counts as dropped frames.
constexpr size_t kMaxIntervals = 31;
// Ten intervals take eleven frames with rising capture times, so the twelfth is the first whose
// gap can count.
constexpr size_t kMinIntervals = 10;

// Both values are passed every time; printf ignores the second when `fmt` has one conversion.
// `fmt` may hold only floating-point conversions, two at most, and text beyond 95 characters is
// cut off.
std::string format(const char* fmt, double a, double b = 0) {
    char text[96];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}
}  // namespace

std::string batteryStateName(uint32_t state) {
    switch (state) {
        case 0:
            return "unknown";
        case 1:
            return "unplugged";
        case 2:
            return "charging";
        case 3:
            return "full";
        default:
            return "state " + std::to_string(state);
    }
}

// Forgetting the last arrival keeps the time between connections from counting as a stall. The
// drop and stall totals are left alone.
void ReceiverStatus::connectionStarted() {
    window_.clear();
    latency_.reset();
    _showAge.reset();
    _lastCaptured.reset();
    _lastVideoArrival.reset();
    _intervals.clear();
}

// Stalls are judged by arrival times and drops by capture times, so frames delayed on the way but
// all delivered can add a stall without adding drops.
void ReceiverStatus::countGaps(double captured, double arrival) {
    if (_lastVideoArrival && arrival - *_lastVideoArrival > kStallSeconds) ++_stalls;
    _lastVideoArrival = arrival;
    if (_lastCaptured && captured > *_lastCaptured) {
        const double delta = captured - *_lastCaptured;
        // The frame interval is the mean of the recent ones: a camera's uneven pacing averages
        // out, and a gap stretches it only a little.
        if (_intervals.size() >= kMinIntervals) {
            double sum = 0;
            for (double i : _intervals) sum += i;
            const double interval = sum / static_cast<double>(_intervals.size());
            // With a mean of 33 ms, a gap of 100 ms rounds to 3 intervals, so 2 frames are
            // missing. A ratio above 1.5 rounds to at least 2, so the subtraction leaves at least
            // 1.
            if (delta > 1.5 * interval)
                _droppedFrames += static_cast<uint64_t>(std::llround(delta / interval)) - 1;
        }
        // Added only after it was judged, so a gap does not soften its own test. A lasting change
        // from 30 to 15 fps counts one drop per frame until about a third of the kept intervals
        // are long ones.
        _intervals.push_back(delta);
        if (_intervals.size() > kMaxIntervals) _intervals.pop_front();
    }
    // Keeps the latest capture time, so a frame stamped out of order neither adds an interval nor
    // makes the next one look longer.
    if (!_lastCaptured || captured > *_lastCaptured) _lastCaptured = captured;
}

std::string ReceiverStatus::apply(uint8_t type, std::span<const uint8_t> payload, double arrival) {
    switch (static_cast<LinkMessageType>(type)) {
        case LinkMessageType::VideoFrame: {
            // The last 8 bytes are the capture time and what precedes them is the picture data.
            if (payload.size() < 8) return "";
            ++videoFrames_;
            const double captured = link::getF64(payload.data() + payload.size() - 8);
            std::optional<double> age;
            // A frame whose time is NaN or infinite still counts in the rates, but has no age and
            // does not decide whether ages are shown.
            if (std::isfinite(captured)) {
                countGaps(captured, arrival);
                // Decided once per connection: a first frame captured at 499.96 and arriving at
                // 500.00 turns ages on, one captured at 20 (480 s old) leaves them off.
                if (!_showAge)
                    _showAge = sharedClock_ || (arrival - captured >= 0 &&
                                                arrival - captured < kSharedClockAgeLimit);
                if (*_showAge) age = latency_ = arrival - captured;
            }
            window_.push_back({arrival, payload.size() - 8, age});
            trim(arrival);
            return "";
        }
        case LinkMessageType::VideoConfig:
            if (payload.size() < 4) return "";
            width_ = link::getU16(payload.data());
            height_ = link::getU16(payload.data() + 2);
            return "video " + std::to_string(width_) + "x" + std::to_string(height_);
        case LinkMessageType::AudioConfig:
            if (payload.size() < 4) return "";
            channels_ = link::getU16(payload.data());
            rate_ = link::getU16(payload.data() + 2);
            return "audio " + std::to_string(channels_) + " ch " + std::to_string(rate_) + " Hz";
        case LinkMessageType::TorchAvailable:
            torchAvailable_ = true;
            // A torch already reported as on stays on.
            if (torch_ == Torch::Unknown || torch_ == Torch::Unavailable) torch_ = Torch::Off;
            return "torch available";
        case LinkMessageType::TorchUnavailable:
            torchAvailable_ = false;
            torch_ = Torch::Unavailable;
            return "no torch";
        case LinkMessageType::TorchOn:
            torch_ = Torch::On;
            return "torch on";
        case LinkMessageType::TorchOff:
            // Stays unavailable only if the camera has said there is no torch; from Unknown it
            // becomes Off.
            torch_ =
                torchAvailable_ || torch_ != Torch::Unavailable ? Torch::Off : Torch::Unavailable;
            return "torch off";
        case LinkMessageType::FocusPoint: {
            auto p = link::readFocusPoint(payload);
            if (!p) return "";
            focus_ = std::pair(p->x, p->y);
            return format("focus %.2f,%.2f", p->x, p->y);
        }
        case LinkMessageType::BatteryStatus: {
            if (payload.size() < 8) return "";
            batteryState_ = link::getU32(payload.data());
            batteryLevel_ = link::getF32(payload.data() + 4);
            std::string text = "battery ";
            // The level is a fraction, 0.8 giving "80%". A negative or NaN level is left out and
            // only the state is shown.
            if (*batteryLevel_ >= 0) text += format("%.0f%% ", *batteryLevel_ * 100.0);
            return text + batteryStateName(*batteryState_);
        }
        case LinkMessageType::VideoMode:
            photoMode_ = false;
            return "video mode";
        case LinkMessageType::PhotoMode:
            photoMode_ = true;
            return "photo mode";
        case LinkMessageType::TakePhoto:
            return "photo taken on the camera";
        case LinkMessageType::PhotoJpeg:
            ++photos_;
            return "";
        case LinkMessageType::RecordStart:
            return "record pressed on the camera (start)";
        case LinkMessageType::RecordStop:
            return "record pressed on the camera (stop)";
        default:
            return "";
    }
}

// Pops from the front only, which relies on arrivals being added in time order. Removal is
// permanent even from the const readers, so `now` should not go backwards between calls.
void ReceiverStatus::trim(double now) const {
    while (!window_.empty() && window_.front().time <= now - kWindowSeconds) window_.pop_front();
}

double ReceiverStatus::framesPerSecond(double now) const {
    trim(now);
    return static_cast<double>(window_.size()) / kWindowSeconds;
}

std::optional<double> ReceiverStatus::frameAgeQuantile(double now, double q) const {
    trim(now);
    std::vector<double> ages;
    for (const auto& a : window_)
        if (a.age) ages.push_back(*a.age);
    if (ages.empty()) return std::nullopt;
    std::sort(ages.begin(), ages.end());
    // Nearest rank: the smallest age that at least a fraction q of the ages do not exceed.
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(ages.size())));
    // For 30 ages and q = 0.95 the rank is ceil(28.5) = 29, hence index 28. The clamp keeps q = 0
    // on the first age.
    return ages[std::clamp<size_t>(rank, 1, ages.size()) - 1];
}

double ReceiverStatus::bitsPerSecond(double now) const {
    trim(now);
    size_t bytes = 0;
    for (const auto& a : window_) bytes += a.bytes;
    return static_cast<double>(bytes) * 8.0 / kWindowSeconds;
}

std::string ReceiverStatus::line(double now) const {
    std::string text;
    text += width_ > 0 ? std::to_string(width_) + "x" + std::to_string(height_) : "no video";
    text += format(" %.1f fps %.2f Mbit/s", framesPerSecond(now), bitsPerSecond(now) / 1e6);
    if (const auto p50 = frameAgeQuantile(now, 0.5))
        text += format(" | age p50 %.0f ms p95 %.0f ms", *p50 * 1000.0,
                       frameAgeQuantile(now, 0.95).value_or(*p50) * 1000.0);
    if (videoFrames_ > 0) {
        text += " | drops " + std::to_string(_droppedFrames) + " frames " +
                std::to_string(_stalls) + (_stalls == 1 ? " stall" : " stalls");
        // A pause still going on is shown here; it joins the stall total only when the next frame
        // arrives.
        if (_lastVideoArrival && now - *_lastVideoArrival > kStallSeconds)
            text += format(" (stalled %.1f s)", now - *_lastVideoArrival);
    }
    text += " | torch ";
    switch (torch_) {
        case Torch::Unknown:
            text += "?";
            break;
        case Torch::Unavailable:
            text += "none";
            break;
        case Torch::Off:
            text += "off";
            break;
        case Torch::On:
            text += "on";
            break;
    }
    text += " | focus ";
    text += focus_ ? format("%.2f,%.2f", focus_->first, focus_->second) : "?";
    text += " | battery ";
    if (batteryState_) {
        if (batteryLevel_ && *batteryLevel_ >= 0) text += format("%.0f%% ", *batteryLevel_ * 100.0);
        text += batteryStateName(*batteryState_);
    } else {
        text += "?";
    }
    if (photoMode_) text += *photoMode_ ? " | photo mode" : " | video mode";
    return text;
}

}  // namespace vistrelo::tv
