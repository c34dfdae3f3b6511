#include "platform/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/Clock.h"

namespace vistrelo::platform {
namespace {

std::string timestamp() {
    // Log lines carry the wall time of the system itself, not of the injected clock: they are
    // read beside other programs' logs, and logging needs no clock handed to it.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

std::string formatText(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

struct Logger;
Logger& logger();

// The process-wide log. Threading: every member takes `mutex`. Never destroyed, so that threads
// still logging while the process exits find it alive. It starts no thread of its own: the
// count of a repeat window that has ended is written by the next log call (or at exit).
struct Logger {
    std::mutex mutex;
    LogSink sink;                        // guarded by mutex
    LogPrioritySink prioritySink;        // guarded by mutex
    std::shared_ptr<Clock> clock;        // guarded by mutex; none: CLOCK_MONOTONIC
    bool flushAtExitRegistered = false;  // guarded by mutex

    struct Run {
        LogPriority priority;
        double windowEnd = 0;
        uint64_t copies = 0;  // counted, not written, in the current window
    };
    std::map<std::string, Run> runs;  // guarded by mutex; by text

    double nowLocked() const { return clock ? clock->now() : monotonicSeconds(); }

    void writeLocked(LogPriority priority, const std::string& text) {
        if (prioritySink) {
            prioritySink(priority, text);
            return;
        }
        if (sink) {
            sink(text);
            return;
        }
        static const bool toJournal = isJournalStream(std::getenv("JOURNAL_STREAM"), 2);
        std::string line;
        if (toJournal) {
            // The journal reads each line of the stream as an entry of its own.
            const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
            size_t start = 0;
            do {
                const size_t end = std::min(text.find('\n', start), text.size());
                line += prefix + text.substr(start, end - start) + "\n";
                start = end + 1;
            } while (start < text.size());
        } else {
            line = timestamp() + " vistrelo[" + std::to_string(::getpid()) + "]: " + text + "\n";
        }
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

    void writeCountLocked(const std::string& text, Run& run) {
        writeLocked(run.priority, text + " (repeated " + std::to_string(run.copies) +
                                      (run.copies == 1 ? " time)" : " times)"));
        run.copies = 0;
    }

    // Ends the windows that are over: a window with copies writes their count and opens the
    // next one, a window without copies ends its run.
    void endWindowsLocked(double now) {
        for (auto it = runs.begin(); it != runs.end();) {
            Run& run = it->second;
            if (run.windowEnd > now) {
                ++it;
            } else if (run.copies == 0) {
                it = runs.erase(it);
            } else {
                writeCountLocked(it->first, run);
                run.windowEnd = now + kLogRepeatWindow;
                ++it;
            }
        }
    }

    void repeating(LogPriority priority, const std::string& text) {
        const double now = nowLocked();
        endWindowsLocked(now);
        const auto [it, first] = runs.try_emplace(text, Run{priority, now + kLogRepeatWindow, 0});
        if (!first) {
            ++it->second.copies;
            return;
        }
        if (!flushAtExitRegistered) {
            flushAtExitRegistered = true;
            std::atexit([] { logger().flushAtExit(); });
        }
        writeLocked(priority, text);
    }

    void plain(LogPriority priority, const std::string& text) {
        if (!runs.empty()) endWindowsLocked(nowLocked());
        writeLocked(priority, text);
    }

    // The counts of windows still open when the process ends. A thread caught holding the
    // lock at exit must not block it: then the counts are lost.
    void flushAtExit() {
        std::unique_lock lock(mutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        for (auto& [text, run] : runs) {
            if (run.copies != 0) writeCountLocked(text, run);
        }
    }
};

Logger& logger() {
    static Logger* const instance = new Logger;
    return *instance;
}

bool containsWord(const std::string& lower, std::string_view word) {
    for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
        const bool startsWord = at == 0 || !std::isalpha(static_cast<unsigned char>(lower[at - 1]));
        const size_t end = at + word.size();
        const bool endsWord =
            end >= lower.size() || !std::isalpha(static_cast<unsigned char>(lower[end]));
        if (startsWord && endsWord) return true;
    }
    return false;
}

}  // namespace

LogPriority priorityOfText(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::array<std::string_view, 10> kErrors = {
        "error", "err",       "failed", "failure",        "cannot",
        "can't", "unable to", "boom",   "not authorized", "giving up"};
    static constexpr std::array<std::string_view, 14> kWarnings = {
        "wrong",    "malformed", "refused",     "denied",       "too slowly",
        "dropping", "dropped",   "not handled", "unexpected",   "ignoring",
        "ignored",  "not sent",  "not saved",   "not inhibited"};
    for (auto word : kErrors) {
        if (containsWord(lower, word)) return LogPriority::Error;
    }
    for (auto word : kWarnings) {
        if (containsWord(lower, word)) return LogPriority::Warning;
    }
    return LogPriority::Info;
}

bool isJournalStream(const char* journalStream, int fd) {
    if (journalStream == nullptr) return false;
    uintmax_t device = 0, inode = 0;
    char rest = 0;
    if (std::sscanf(journalStream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &rest) != 2) {
        return false;
    }
    struct stat status {};
    return ::fstat(fd, &status) == 0 && uintmax_t(status.st_dev) == device &&
           uintmax_t(status.st_ino) == inode;
}

void logLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatText(format, args);
    va_end(args);
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    log.plain(priorityOfText(text), text);
}

void logAt(LogPriority priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatText(format, args);
    va_end(args);
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    log.plain(priority, text);
}

void logRepeating(LogPriority priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatText(format, args);
    va_end(args);
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    log.repeating(priority, text);
}

void setLogSink(LogSink sink) {
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    log.sink = std::move(sink);
}

void setLogPrioritySink(LogPrioritySink sink) {
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    log.prioritySink = std::move(sink);
}

void setLogClock(std::shared_ptr<Clock> clock) {
    Logger& log = logger();
    std::lock_guard lock(log.mutex);
    log.clock = std::move(clock);
    log.runs.clear();
}

}  // namespace vistrelo::platform
