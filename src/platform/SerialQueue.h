#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vistrelo::platform {

// A serial queue runs tasks one at a time, in the order they were posted.
// Promises:
//  - tasks run in FIFO order and never overlap;
//  - async() may be called from any thread, including from a task of this queue;
//  - sync() runs the task and returns when it has run; called from the queue's own thread it
//    runs the task at once (no self-deadlock);
//  - isCurrent() is true exactly on the thread that runs this queue's tasks.
class SerialQueue {
  public:
    using Task = std::function<void()>;
    virtual ~SerialQueue() = default;

    virtual void async(Task task) = 0;
    virtual void sync(Task task) = 0;
    virtual bool isCurrent() const = 0;
    virtual const std::string& label() const = 0;
};

// A serial queue on a thread of its own. Destruction runs the tasks already posted, then joins.
std::shared_ptr<SerialQueue> makeThreadQueue(std::string label);

// The main queue: tasks posted here run on the program's main thread, inside its event loop
// (the headless loop below, or Qt's loop in the desktop build).
class MainQueue : public SerialQueue {
  public:
    // Runs the loop on the calling thread until quit(); that thread becomes the main thread.
    virtual int run() = 0;
    virtual void quit(int code = 0) = 0;
};

// The process-wide main queue. Installed once at start-up by the composition root;
// until then a headless loop is created on first use.
MainQueue& mainQueue();
void installMainQueue(std::shared_ptr<MainQueue> queue);
std::shared_ptr<MainQueue> makeHeadlessMainQueue();

// True on the thread that runs (or will run) the main queue.
bool isMainThread();

}  // namespace vistrelo::platform
