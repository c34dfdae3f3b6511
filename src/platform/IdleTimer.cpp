/*
 * Keeps the idle timer's state in a flag and logs its changes, without touching the screen.
 */
#include "platform/IdleTimer.h"

#include <atomic>

#include "platform/Log.h"

namespace vistrelo::platform {
namespace {
class LoggingIdleTimer final : public IdleTimer {
  public:
    void setIdleTimerDisabled(bool disabled) override {
        // Swaps and compares in one step, so two threads disabling it together log one line.
        if (disabled_.exchange(disabled) != disabled) {
            logLine("idle timer %s", disabled ? "disabled" : "enabled");
        }
    }
    bool isIdleTimerDisabled() const override { return disabled_; }

  private:
    std::atomic<bool> disabled_{false};
};
}  // namespace

std::shared_ptr<IdleTimer> makeLoggingIdleTimer() {
    return std::make_shared<LoggingIdleTimer>();
}

}  // namespace vistrelo::platform
