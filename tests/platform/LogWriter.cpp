// Writes a few log lines to stderr, for the log tests to read what a real process writes.
#include "platform/Log.h"

int main() {
    using vistrelo::platform::LogPriority;
    vistrelo::platform::logLine("Failed to Publish Service: domain(local.) - Avahi: gone");
    vistrelo::platform::logLine("Client connected");
    vistrelo::platform::logAt(LogPriority::Warning, "Keys:\n  a\n  b");
    for (int i = 0; i < 5; ++i) {
        vistrelo::platform::logRepeating(LogPriority::Warning, "encoder busy");
    }
    return 0;  // the counts of the open window are written at exit
}
