#pragma once

#include <functional>
#include <memory>

#include "platform/SerialQueue.h"

namespace vistrelo::platform {

// Runs a task on a queue after a delay. One timer thread serves the whole process.
// The task is posted to `queue` when the delay has passed; cancel() before then drops it.
class DelayedTask {
  public:
    virtual ~DelayedTask() = default;
    virtual void cancel() = 0;
};

std::shared_ptr<DelayedTask> runAfter(double seconds, std::shared_ptr<SerialQueue> queue,
                                      std::function<void()> task);

}  // namespace vistrelo::platform
