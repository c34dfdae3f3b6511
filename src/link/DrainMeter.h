#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace vistrelo::link {

// How fast the kernel sends what the link gives a connection, from the link's own counts: of
// the bytes given so far, those no longer waiting (in the connection's queue or unsent in the
// kernel) have gone out to the path. Unlike the kernel's delivery-rate estimate, which keeps its
// last value while nothing is acknowledged, this falls to zero at once when the receiver stops
// reading. Measured over windows of kWindowSeconds on the caller's clock.
// Not thread-safe: the owner calls it under its own lock.
class DrainMeter {
  public:
    static constexpr double kWindowSeconds = 0.02;

    // A new connection, nothing given yet.
    void reset() { *this = DrainMeter(); }

    // `given` bytes handed to the connection so far, `waiting` of them not sent yet, at `now`.
    void onSample(double now, uint64_t given, uint64_t waiting) {
        const uint64_t drained = given - std::min(given, waiting);
        if (!_started) {
            _started = true;
            _windowStart = _lastProgress = now;
            _drainedAtWindowStart = _lastDrained = drained;
            return;
        }
        if (drained != _lastDrained || waiting == 0) _lastProgress = now;
        _lastDrained = drained;
        if (now - _windowStart >= kWindowSeconds) {
            _rate = static_cast<double>(drained - _drainedAtWindowStart) / (now - _windowStart);
            _windowStart = now;
            _drainedAtWindowStart = drained;
        }
    }

    // Bytes per second over the last whole window; none before the first.
    std::optional<double> rate() const { return _rate; }
    // How long bytes have waited without any going out (0 while nothing waits).
    double stalledFor(double now) const {
        return _started ? std::max(0.0, now - _lastProgress) : 0;
    }

  private:
    bool _started = false;
    double _windowStart = 0;
    uint64_t _drainedAtWindowStart = 0;
    uint64_t _lastDrained = 0;
    double _lastProgress = 0;
    std::optional<double> _rate;
};

}  // namespace vistrelo::link
