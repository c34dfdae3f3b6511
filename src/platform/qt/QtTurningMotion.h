#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/MotionSource.h"

namespace vistrelo::platform::qt {

class QtCameraWindow;

// For a desktop without an accelerometer: wraps the motion managers of `inner` (the fixed
// gravity source) so that every sample also turns `window` to the orientation that
// `orientationOf` reads from it (none: keep the last), on the main thread. The screen's own
// handler gets every sample unchanged, first.
MotionManagerFactory turningMotionManagers(
    MotionManagerFactory inner, QtCameraWindow* window,
    std::function<std::optional<int64_t>(const Acceleration&)> orientationOf);

}  // namespace vistrelo::platform::qt
