#pragma once

#include <optional>
#include <string>

namespace vistrelo::platform::linux_backend {

// Whole-file replacement that a crash can never tear: write a temporary file beside the
// target, fsync it, rename it over the target, fsync the directory. Mode 0600.
bool writeFileAtomically(const std::string& path, const std::string& contents);
std::optional<std::string> readWholeFile(const std::string& path);
// Creates the directory and its parents (mode 0700 for the ones it creates).
bool makeDirectories(const std::string& path);

// $XDG_DATA_HOME/vistrelo or ~/.local/share/vistrelo; likewise $XDG_CONFIG_HOME.
std::string dataDirectory();
std::string configDirectory();

}  // namespace vistrelo::platform::linux_backend
