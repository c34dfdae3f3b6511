#pragma once

#include <memory>

#include "platform/Clock.h"
#include "platform/software/SoftwareCaptureSystem.h"

namespace vistrelo::platform::sim {

// The software capture pipeline over the synthetic back and front cameras (zoom ramps on
// `clock`) and, when `withMicrophone`, the synthetic tone: the capture backend of the embedded
// default and of the tests.
std::shared_ptr<software::SoftwareCaptureSystem> makeSyntheticCaptureSystem(
    std::shared_ptr<Clock> clock = systemClock(), bool withMicrophone = true);

}  // namespace vistrelo::platform::sim
