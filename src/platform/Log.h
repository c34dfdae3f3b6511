#pragma once

#include <functional>
#include <string>

namespace vistrelo::platform {

// One line per event on stderr: "2026-12-18T16:30:00.123Z vistrelo[4242]: text".
// Callable from any thread; lines never interleave.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests capture log lines by installing a sink; an empty function restores stderr.
using LogSink = std::function<void(const std::string& line)>;
void setLogSink(LogSink sink);

}  // namespace vistrelo::platform
