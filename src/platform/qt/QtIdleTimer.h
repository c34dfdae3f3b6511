#pragma once

#include <memory>

#include "platform/IdleTimer.h"

namespace vistrelo::platform::qt {

// The idle timer through the desktop's screen saver: disabled is an Inhibit call to
// org.freedesktop.ScreenSaver on the session bus, enabled the matching UnInhibit. Where no
// session bus or no screen saver service answers, a logging no-op (one line says so).
// Threading: setIdleTimerDisabled from any thread; the D-Bus calls are made on the Qt main
// thread (through the installed main queue, the Qt one) without blocking it.
std::shared_ptr<IdleTimer> makeScreenSaverIdleTimer();

}  // namespace vistrelo::platform::qt
