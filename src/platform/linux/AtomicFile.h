#pragma once

#include <optional>
#include <string>

namespace vistrelo::platform::linux_backend {

// Whole-file replacement that a crash can never tear: write a temporary file beside the
// target, fsync it, rename it over the target, fsync the directory. Mode 0600.
// Temporary files of an interrupted write (their writer's process is gone) are removed first.
bool writeFileAtomically(const std::string& path, const std::string& contents);
std::optional<std::string> readWholeFile(const std::string& path);

// A per-user private file read without trusting what is at the path: never follows a symbolic
// link, never blocks (a FIFO or device is refused, not opened for reading), only a regular file
// owned by this user and at most `maxBytes` long. A wider mode than 0600 is narrowed to 0600
// (and `repaired` says so). `Missing` is only "no such file"; every other failure is `Failed`,
// with a short reason for a log line.
struct PrivateFileRead {
    enum class Status { Read, Missing, Failed };
    Status status = Status::Failed;
    std::string contents;  // Read only
    std::string reason;    // Failed: why; Read: what was repaired, or empty
};
PrivateFileRead readPrivateFile(const std::string& path, std::size_t maxBytes);

// Removes "<path>.tmp<pid>-<n>" files beside `path` whose writing process no longer runs.
void removeStaleTemporaries(const std::string& path);
// Creates the directory and its parents (mode 0700 for the ones it creates).
bool makeDirectories(const std::string& path);

// $XDG_DATA_HOME/vistrelo or ~/.local/share/vistrelo; likewise $XDG_CONFIG_HOME.
std::string dataDirectory();
std::string configDirectory();

}  // namespace vistrelo::platform::linux_backend
