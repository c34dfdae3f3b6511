#pragma once

#include <functional>
#include <memory>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace vistrelo::platform {

// systemClock()->runAfter(...): for code that has not been given a clock of its own.
std::shared_ptr<DelayedTask> runAfter(double seconds, std::shared_ptr<SerialQueue> queue,
                                      std::function<void()> task);

}  // namespace vistrelo::platform
