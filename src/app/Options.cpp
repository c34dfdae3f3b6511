#include "app/Options.h"

#include <charconv>
#include <cstdlib>
#include <sstream>

namespace vistrelo::app {
namespace {

std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

std::optional<bool> parseSwitch(const std::string& value) {
    if (value == "on" || value == "yes" || value == "true" || value == "1") return true;
    if (value == "off" || value == "no" || value == "false" || value == "0") return false;
    return std::nullopt;
}

std::optional<long> parseNumber(const std::string& text, long low, long high) {
    long value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < low || value > high) return std::nullopt;
    return value;
}

bool validCamera(const std::string& value) {
    return value == "synthetic" || (value.rfind("v4l2:", 0) == 0 && value.size() > 5);
}

bool validMic(const std::string& value) {
    return value == "synthetic" || value == "pulse" || value == "none";
}

// One setting by name; the shared rules of the file and the command line.
std::string applySetting(Options& options, const std::string& key, const std::string& value) {
    if (key == "camera") {
        if (!validCamera(value))
            return "camera must be synthetic or v4l2:/dev/videoN[,/dev/videoM]";
        options.camera = value;
    } else if (key == "mic") {
        if (!validMic(value)) return "mic must be synthetic, pulse or none";
        options.mic = value;
    } else if (key == "orientation") {
        const auto n = parseNumber(value, 1, 4);
        if (!n) return "orientation must be 1, 2, 3 or 4";
        options.orientation = static_cast<int>(*n);
    } else if (key == "rtsp") {
        const auto on = parseSwitch(value);
        if (!on) return "rtsp must be on or off";
        options.rtsp = *on;
    } else if (key == "rtsp-port") {
        const auto n = parseNumber(value, 1, 65535);
        if (!n) return "rtsp-port must be a port number from 1 to 65535";
        options.rtspPort = static_cast<uint16_t>(*n);
    } else if (key == "headless") {
        const auto on = parseSwitch(value);
        if (!on) return "headless must be on or off";
        options.headless = *on;
    } else {
        return "unknown setting '" + key + "'";
    }
    return "";
}

}  // namespace

ParseResult applyConfigFile(const std::string& contents, Options base) {
    ParseResult result{base, ""};
    std::istringstream lines(contents);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if (line.empty()) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            result.error = "line " + std::to_string(number) + ": expected key = value";
            return result;
        }
        const std::string error = applySetting(result.options, trim(line.substr(0, equals)),
                                               trim(line.substr(equals + 1)));
        if (!error.empty()) {
            result.error = "line " + std::to_string(number) + ": " + error;
            return result;
        }
    }
    return result;
}

ParseResult applyCommandLine(const std::vector<std::string>& arguments, Options base) {
    ParseResult result{base, ""};
    Options& o = result.options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        auto valueOf = [&](const std::string& name) -> std::optional<std::string> {
            if (arg.rfind(name + "=", 0) == 0) return arg.substr(name.size() + 1);
            if (arg == name && i + 1 < arguments.size()) return arguments[++i];
            return std::nullopt;
        };
        std::string error;
        if (arg == "--help" || arg == "-h") {
            o.command = Options::Command::Help;
        } else if (arg == "--version") {
            o.command = Options::Command::Version;
        } else if (arg == "--headless") {
            o.headless = true;
        } else if (arg == "--rtsp") {
            o.rtsp = true;
        } else if (arg.rfind("--rtsp=", 0) == 0) {
            o.rtsp = true;
            error = applySetting(o, "rtsp-port", arg.substr(7));
        } else if (arg == "--camera" || arg.rfind("--camera=", 0) == 0) {
            const auto v = valueOf("--camera");
            error = v ? applySetting(o, "camera", *v) : "--camera needs a value";
        } else if (arg == "--mic" || arg.rfind("--mic=", 0) == 0) {
            const auto v = valueOf("--mic");
            error = v ? applySetting(o, "mic", *v) : "--mic needs a value";
        } else if (arg == "--orientation" || arg.rfind("--orientation=", 0) == 0) {
            const auto v = valueOf("--orientation");
            error = v ? applySetting(o, "orientation", *v) : "--orientation needs a value";
        } else if (arg == "passcode" && i + 1 < arguments.size() && arguments[i + 1] == "set") {
            o.command = Options::Command::PasscodeSet;
            ++i;
        } else if (arg == "passcode" && i + 1 < arguments.size() && arguments[i + 1] == "clear") {
            o.command = Options::Command::PasscodeClear;
            ++i;
        } else if (arg == "passcode") {
            error = "passcode takes 'set' (reads the passcode from standard input) or 'clear'";
        } else {
            error = "unknown argument '" + arg + "'";
        }
        if (!error.empty()) {
            result.error = error;
            return result;
        }
    }
    return result;
}

std::string defaultConfigPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/vistrelo/vistrelo.conf";
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] ? home : "/tmp") + "/.config/vistrelo/vistrelo.conf";
}

std::string usageText() {
    return R"(Usage: vistrelo [OPTIONS]
       vistrelo passcode set      read the TV passcode from standard input and store it
       vistrelo passcode clear    store the empty passcode: receivers connect without one

Turns this machine's camera into a wireless camera for a receiver on the local network.

Options:
  --headless              run without a display (the screen's texts go to the log)
  --camera SOURCE         synthetic (default) or v4l2:/dev/videoN[,/dev/videoM]
                          (back camera, then front camera)
  --mic SOURCE            synthetic (default), pulse or none
  --orientation N         the device's natural orientation without an accelerometer:
                          1 portrait, 2 upside down, 3 landscape (default), 4 landscape left
  --rtsp[=PORT]           also serve the camera over RTSP (default port 554)
  --version               print the version and exit
  -h, --help              print this help and exit

Settings are read first from $XDG_CONFIG_HOME/vistrelo/vistrelo.conf (key = value lines:
camera, mic, orientation, rtsp, rtsp-port, headless); the command line wins.
)";
}

}  // namespace vistrelo::app
