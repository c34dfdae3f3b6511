#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vistrelo::app {

// What the camera program was asked to do, from the config files and the command line
// (the command line wins).
struct Options {
    enum class Command { Run, PasscodeSet, PasscodeClear, Help, Version };
    Command command = Command::Run;
    bool headless = false;
    std::string camera = "synthetic";  // "synthetic" or "v4l2:/dev/videoN[,/dev/videoM]"
    std::string mic = "synthetic";     // "synthetic", "pulse" or "none"
    int orientation = 3;               // natural orientation without an accelerometer, 1..4
    bool rtsp = false;
    uint16_t rtspPort = 554;
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the input was understood
};

// Applies "key = value" lines of the config file on top of `base`. Keys: camera, mic,
// orientation, rtsp (on/off), rtsp-port, headless (on/off). '#' starts a comment.
ParseResult applyConfigFile(const std::string& contents, Options base = {});
// Applies the command line (argv without the program name) on top of `base`; parsed with
// getopt_long, so "--opt=value", "--opt value", unique abbreviations and "--" work.
ParseResult applyCommandLine(const std::vector<std::string>& arguments, Options base = {});

// Where the config files are looked for.
struct ConfigEnvironment {
    std::string configHome;  // $XDG_CONFIG_HOME
    std::string configDirs;  // $XDG_CONFIG_DIRS
    std::string home;        // $HOME, else the password database's home directory
    static ConfigEnvironment fromProcess();
};

// The config files in the order they are applied (later ones win): each directory of
// $XDG_CONFIG_DIRS (default /etc/xdg), least important first, then $XDG_CONFIG_HOME (default
// ~/.config); "vistrelo/vistrelo.conf" in each. Relative directories are ignored.
std::vector<std::string> configSearchPath(const ConfigEnvironment& environment);
// The user's own file, the last of configSearchPath.
std::string defaultConfigPath();

struct LoadResult {
    Options options;
    std::string error;        // one line, empty on success
    bool usageError = false;  // the command line was not understood: point at --help
};
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The whole start-up reading: the command line first, so that --help and --version answer
// without looking at any file; then `--config FILE` alone (it must be readable) or the files of
// configSearchPath that exist, each on top of the one before; then the command line on top. A
// setting the command line gives is not checked in the files, so it can mend a bad value there.
LoadResult loadOptions(const std::vector<std::string>& arguments, const FileReader& readFile,
                       const ConfigEnvironment& environment);

std::string usageText();
// The second line of a usage error.
inline constexpr const char* kTryHelp = "Try 'vistrelo --help' for more information.";

}  // namespace vistrelo::app
