#pragma once

#include <memory>

#include "platform/SerialQueue.h"

namespace vistrelo::platform::qt {

// The main queue on Qt's event loop: tasks posted here run on the thread of the
// QCoreApplication, between Qt's own events, in the order they were posted.
// Threading: async/sync from any thread; run() on the application's thread. Create it on that
// thread, after the QCoreApplication, and install it with platform::installMainQueue there.
// Tasks still waiting when the queue is destroyed never run.
std::shared_ptr<MainQueue> makeQtMainQueue();

}  // namespace vistrelo::platform::qt
