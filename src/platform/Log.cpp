#include "platform/Log.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace vistrelo::platform {
namespace {

std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

LogSink& logSink() {
    static LogSink sink;
    return sink;
}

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

}  // namespace

void logLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);

    std::lock_guard lock(logMutex());
    if (logSink()) {
        logSink()(text);
        return;
    }
    // Under systemd the journal stamps time and pid itself.
    static const bool toJournal = std::getenv("JOURNAL_STREAM") != nullptr;
    const std::string line =
        toJournal ? text + "\n"
                  : timestamp() + " vistrelo[" + std::to_string(::getpid()) + "]: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void setLogSink(LogSink sink) {
    std::lock_guard lock(logMutex());
    logSink() = std::move(sink);
}

}  // namespace vistrelo::platform
