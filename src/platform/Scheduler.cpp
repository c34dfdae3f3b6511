/*
 * Forwards a delayed task to the system clock, handing over the queue reference and the task.
 */
#include "platform/Scheduler.h"

namespace vistrelo::platform {

std::shared_ptr<DelayedTask> runAfter(double seconds, std::shared_ptr<SerialQueue> queue,
                                      std::function<void()> task) {
    return systemClock()->runAfter(seconds, std::move(queue), std::move(task));
}

}  // namespace vistrelo::platform
