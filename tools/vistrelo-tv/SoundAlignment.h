#pragma once

// Keeps a recording run's sound on its pictures after the run has been placed.
//
// A run is placed from its first half second, which on a path that is still filling or
// draining (a camera starting at a rate the path does not carry, its first pictures waiting
// behind the first key frame while the sound goes through) can hold pictures that all came
// late: the run's pictures are then placed late by that much against its sound, for the whole
// run. Each track's least delay over the last kWindowSeconds of arrivals tells where it would
// sit had it come as fast as the path allows: the pictures from their first bytes' arrival
// minus capture time, the sound from each block's arrival minus the run's samples up to its
// end. When the sound sits off the pictures by more than kToleranceSeconds for kHoldSeconds,
// shift() tells how far to move it (the recorder puts in silence or leaves samples out);
// written pictures are never moved.
//
// Threading: not thread-safe; the recorder's thread calls every method.

#include <deque>
#include <optional>

namespace vistrelo::tv {

// The least of the values added over the last `span` seconds (of the times they come with).
class LeastOverWindow {
  public:
    explicit LeastOverWindow(double span) : _span(span) {}
    void add(double at, double value);
    std::optional<double> least() const;
    void clear() { _kept.clear(); }

  private:
    struct Entry {
        double at;
        double value;
    };
    double _span;
    double _latest = 0;
    // Rising values, each added after those before it: the front is the least.
    std::deque<Entry> _kept;
};

class SoundAlignment {
  public:
    static constexpr double kWindowSeconds = 10.0;
    static constexpr double kToleranceSeconds = 0.015;
    static constexpr double kHoldSeconds = 0.1;
    // Further than this, the camera's clock jumped rather than a queue drained: left alone.
    static constexpr double kMaxShiftSeconds = 1.0;

    // A picture captured at `capture` (camera clock) whose first bytes came at `firstByte`.
    void notePicture(double arrival, double firstByte, double capture);
    // A block of sound that came at `arrival` and ends `soundSecondsThrough` seconds into the
    // run's sound.
    void noteSound(double arrival, double soundSecondsThrough);
    // Seconds to move the sound later (negative: earlier) at `now`, or 0. `pictureDelay` is the
    // delay the pictures are placed by (a picture captured at t is where t + pictureDelay is on
    // the arrival clock), `soundStart` where the run's first sample is placed on that clock.
    double shift(double now, double pictureDelay, double soundStart);
    // The run ended, or the camera's clock jumped: what was seen no longer applies.
    void clear();
    void clearPictures() { _pictures.clear(); }

  private:
    LeastOverWindow _pictures{kWindowSeconds};  // first-byte arrival minus capture
    LeastOverWindow _sound{kWindowSeconds};     // where the run's first sample would start
    std::optional<double> _offSince;            // when the offset went past the tolerance
    bool _offLate = false;                      // ... with the sound late
};

}  // namespace vistrelo::tv
