#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vistrelo::platform {

class Clock;

// How much a line matters, in syslog's numbers (what journald's "<N>" prefix and
// `journalctl -p` use).
enum class LogPriority : int { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// One line per event on stderr: "2026-12-18T16:30:00.123Z vistrelo[4242]: text" on a terminal
// or file; "<N>text" when stderr is the journal (JOURNAL_STREAM names it), which stamps time
// and pid itself and files the line under priority N.
// Callable from any thread; lines never interleave.
//
// logLine takes the priority from the words of the text (see priorityOfText), so the many
// fixed diagnostic texts need no level of their own; logAt gives it explicitly.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logAt(LogPriority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// For a line that can come once per frame (an encoder that is busy): the first of identical
// lines is written, the copies within the next kLogRepeatWindow seconds are only counted, and
// once that window is over "text (repeated N times)" is written, by the next log call of any
// kind or at exit (the log starts no thread for it). While copies keep coming each window ends
// with such a count; a window without copies ends the run.
inline constexpr double kLogRepeatWindow = 30.0;
void logRepeating(LogPriority priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Error for failures ("error", "failed", "cannot" ...), Warning for lost or refused things
// ("wrong passcode", "dropping", "malformed" ...), else Info. Case does not matter.
LogPriority priorityOfText(std::string_view text);

// True when `journalStream` (the JOURNAL_STREAM value, "device:inode") names the file open on
// `fd`, as sd-daemon(3) says a service checks that its stderr is connected to the journal.
bool isJournalStream(const char* journalStream, int fd);

// Tests capture log lines by installing a sink in place of stderr; an empty function restores
// stderr. The sink gets each line's text (repeat counts included) without time or priority.
using LogSink = std::function<void(const std::string& line)>;
void setLogSink(LogSink sink);
// The same with the priority of each line.
using LogPrioritySink = std::function<void(LogPriority priority, const std::string& line)>;
void setLogPrioritySink(LogPrioritySink sink);

// The clock that times repeat windows: CLOCK_MONOTONIC by default (none); tests give a
// ManualClock.
void setLogClock(std::shared_ptr<Clock> clock);

}  // namespace vistrelo::platform
