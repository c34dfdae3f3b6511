#include "platform/Clock.h"

#include <time.h>

namespace vistrelo::platform {
namespace {
class MonotonicClock final : public Clock {
  public:
    double now() const override { return monotonicSeconds(); }
};
}  // namespace

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::shared_ptr<Clock> systemClock() {
    static const auto clock = std::make_shared<MonotonicClock>();
    return clock;
}

}  // namespace vistrelo::platform
