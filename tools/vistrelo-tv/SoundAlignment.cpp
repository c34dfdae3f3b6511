/*
 * Tells how far a recording's sound is off its pictures by comparing where each track was placed
 * with the least delay it has shown recently. The note methods feed one sliding-window minimum per
 * track; shift() reads both and reports an offset only once it has lasted, and clear() forgets it
 * all.
 */
#include "vistrelo-tv/SoundAlignment.h"

#include <algorithm>
#include <cmath>

namespace vistrelo::tv {

// An older value that is no smaller than the new one can never be the least again, so it is
// dropped: adding 5, 7, 6 keeps 5, 6.
void LeastOverWindow::add(double at, double value) {
    while (!_kept.empty() && _kept.back().value >= value) _kept.pop_back();
    _kept.push_back({at, value});
    _latest = std::max(_latest, at);
    while (_kept.size() > 1 && _kept.front().at < _latest - _span) _kept.pop_front();
}

std::optional<double> LeastOverWindow::least() const {
    if (_kept.empty()) return std::nullopt;
    return _kept.front().value;
}

void SoundAlignment::notePicture(double arrival, double firstByte, double capture) {
    _pictures.add(arrival, firstByte - capture);
}

void SoundAlignment::noteSound(double arrival, double soundSecondsThrough) {
    _sound.add(arrival, arrival - soundSecondsThrough);
}

double SoundAlignment::shift(double now, double pictureDelay, double soundStart) {
    const auto picture = _pictures.least();
    const auto sound = _sound.least();
    if (!picture || !sound) return 0;
    // How much later than its fastest each track is placed; the difference is how far the
    // sound sits early against the pictures.
    const double early = (pictureDelay - *picture) - (soundStart - *sound);
    // Pictures placed 0.20 s above their least delay and sound 0.05 s above its own give early =
    // 0.15: the sound moves 0.15 s later.
    if (std::abs(early) <= kToleranceSeconds || std::abs(early) > kMaxShiftSeconds) {
        _offSince.reset();
        return 0;
    }
    const bool late = early < 0;
    if (!_offSince || _offLate != late) {
        _offSince = now;
        _offLate = late;
    }
    if (now - *_offSince < kHoldSeconds) return 0;
    // The next report needs a full hold of its own.
    _offSince.reset();
    return early;
}

void SoundAlignment::clear() {
    _pictures.clear();
    _sound.clear();
    _offSince.reset();
}

}  // namespace vistrelo::tv
