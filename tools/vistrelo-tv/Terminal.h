#pragma once

// The controlling terminal: keys without line editing or echo, and a masked passcode prompt.

#include <termios.h>

#include <optional>
#include <string>

namespace vistrelo::tv {

// Puts a terminal into key-at-a-time mode (no echo, no line buffering; Ctrl-C still
// interrupts) and restores it when destroyed.
class RawKeys {
  public:
    explicit RawKeys(int fd);
    ~RawKeys();
    RawKeys(const RawKeys&) = delete;
    RawKeys& operator=(const RawKeys&) = delete;
    bool active() const { return active_; }

  private:
    int fd_;
    bool active_ = false;
    termios saved_{};
};

// Asks on /dev/tty with echo off, one '*' per character typed; none when there is no terminal
// or the input ends.
std::optional<std::string> promptMasked(const std::string& prompt);

// Reads one line (without its line break) from `fd`; none at end of input.
std::optional<std::string> readLine(int fd);

}  // namespace vistrelo::tv
