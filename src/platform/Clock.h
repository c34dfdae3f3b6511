#pragma once

#include <chrono>
#include <memory>

namespace vistrelo::platform {

// The one source of time for logic that waits or stamps. Tests substitute a manual clock and
// advance it instead of sleeping.
class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds on the monotonic clock (the capture clock); does not start at zero.
    virtual double now() const = 0;
};

// CLOCK_MONOTONIC in seconds.
double monotonicSeconds();
std::shared_ptr<Clock> systemClock();

}  // namespace vistrelo::platform
