#pragma once

#include <filesystem>
#include <system_error>

namespace vistrelo::testsupport {

// How many entries a directory has (a process's /proc/PID/fd or /proc/PID/task), -1 if it
// cannot be read.
inline long entriesIn(const std::filesystem::path& dir) {
    std::error_code error;
    long n = 0;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error))
        ++n;
    return error ? -1 : n;
}

}  // namespace vistrelo::testsupport
