#pragma once

#include <memory>

namespace vistrelo::platform {

// The application's idle timer: while disabled, the screen does not lock or blank when idle.
// Safe from any thread.
class IdleTimer {
  public:
    virtual ~IdleTimer() = default;
    virtual void setIdleTimerDisabled(bool disabled) = 0;
    virtual bool isIdleTimerDisabled() const = 0;
};

// Remembers the state and logs each change; the default where no screen saver is reachable.
std::shared_ptr<IdleTimer> makeLoggingIdleTimer();

}  // namespace vistrelo::platform
