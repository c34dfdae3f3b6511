#pragma once

#include <functional>
#include <thread>

namespace vistrelo::app {

// Turns SIGINT and SIGTERM into a callback on a thread of its own, so that shutdown runs as
// ordinary code (the callback posts to the main queue). Construct before any other thread
// starts: the signals are blocked in the constructing thread and so in every thread it makes.
class SignalWatcher {
  public:
    explicit SignalWatcher(std::function<void(int signal)> onSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

  private:
    std::thread thread_;
    int wakeFd_ = -1;
};

}  // namespace vistrelo::app
