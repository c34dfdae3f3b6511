/*
 * Reads keys and lines from a terminal one byte at a time. RawKeys changes the terminal's mode for
 * its own lifetime, while promptMasked() changes /dev/tty for a single answer and handles erasing
 * itself, because the driver no longer edits lines without ICANON. readLine() leaves the settings
 * alone, and reading single bytes keeps it from consuming input past the line break.
 */
#include "vistrelo-tv/Terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vistrelo::tv {

RawKeys::RawKeys(int fd) : fd_(fd) {
    // For a pipe or a file active_ stays false, so the destructor restores nothing.
    if (!::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // read() then waits for one byte and returns it at once, with no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
}

RawKeys::~RawKeys() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
}

std::optional<std::string> promptMasked(const std::string& prompt) {
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    [[maybe_unused]] auto w = ::write(fd, prompt.data(), prompt.size());
    std::optional<std::string> text = std::string();
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0 || c == 4) {  // end of input, Ctrl-D, or interrupted (Ctrl-C)
            text.reset();
            break;
        }
        if (c == '\n' || c == '\r') break;
        if (c == 127 || c == 8) {  // erase one character
            if (!text->empty()) {
                // Remove a whole UTF-8 sequence.
                while (!text->empty() && (static_cast<unsigned char>(text->back()) & 0xC0) == 0x80)
                    text->pop_back();
                // The byte that starts the character goes last: for C3 A9 the loop took A9 and
                // this takes C3.
                if (!text->empty()) text->pop_back();
                w = ::write(fd, "\b \b", 3);
            }
            continue;
        }
        text->push_back(c);
        // Continuation bytes print nothing, so one star stands for one character and one erase
        // removes both.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) w = ::write(fd, "*", 1);
    }
    w = ::write(fd, "\n", 1);
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    ::close(fd);
    return text;
}

std::optional<std::string> readLine(int fd) {
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Text cut off by the end of input or a read error still counts as a line.
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace vistrelo::tv
