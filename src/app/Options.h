#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vistrelo::app {

// What the camera program was asked to do, from the config file and the command line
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
// Applies the command line (argv without the program name) on top of `base`.
ParseResult applyCommandLine(const std::vector<std::string>& arguments, Options base = {});

// $XDG_CONFIG_HOME/vistrelo/vistrelo.conf (or ~/.config/vistrelo/vistrelo.conf).
std::string defaultConfigPath();

std::string usageText();

}  // namespace vistrelo::app
