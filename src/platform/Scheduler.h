#pragma once

#include <functional>
#include <memory>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace vistrelo::platform {

// systemClock()->runAfter(...). Nothing in the program uses it any more: code that waits is
// given a Clock, so that its tests can drive a ManualClock. Kept for branches still moving over.
std::shared_ptr<DelayedTask> runAfter(double seconds, std::shared_ptr<SerialQueue> queue,
                                      std::function<void()> task);

}  // namespace vistrelo::platform
