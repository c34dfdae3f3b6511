/*
 * Builds the program's options from config files and the command line. parseCommandLine only
 * records what was said, as key and value pairs; applySetting is the one place that checks and
 * stores a value, for both sources. loadOptions parses the command line first, applies the files
 * from least to most important, and applies the command line last so that it wins. Errors travel
 * as text, with an empty string for success, and a caller must look at them before using the
 * options.
 */
#include "app/Options.h"

#include <getopt.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>

namespace vistrelo::app {
namespace {

// Strips "\r" too, so files with CRLF line ends read the same. Text that is all blanks returns
// early, because substr would throw on npos.
std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Matches exactly and in lower case: "On" gives nullopt, which the callers report as an error.
std::optional<bool> parseSwitch(const std::string& value) {
    if (value == "on" || value == "yes" || value == "true" || value == "1") return true;
    if (value == "off" || value == "no" || value == "false" || value == "0") return false;
    return std::nullopt;
}

// The whole text must be one number within low and high. "3x" stops before the end, "" and " 3" do
// not convert, and a value too large for long sets ec, so all of these give nullopt.
std::optional<long> parseNumber(const std::string& text, long low, long high) {
    long value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < low || value > high) return std::nullopt;
    return value;
}

bool allDigits(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

bool validCamera(const std::string& value) {
    // Checks the prefix and that something follows it, not whether the device exists.
    return value == "synthetic" || (value.rfind("v4l2:", 0) == 0 && value.size() > 5);
}

bool validMic(const std::string& value) {
    return value == "synthetic" || value == "pulse" || value == "none";
}

// One setting by name; the shared rules of the files and the command line.
std::string applySetting(Options& options, const std::string& key, const std::string& value) {
    // Each branch validates before it assigns, so a refused value leaves the options as they were.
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
        // The range check above keeps the value within 16 bits, so the cast loses nothing.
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

// A config file: settings whose key is in `skip` (the command line gives them) are not
// checked; syntax and unknown keys still are.
ParseResult applyConfig(const std::string& contents, Options base,
                        const std::set<std::string>& skip) {
    ParseResult result{std::move(base), ""};
    std::istringstream lines(contents);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // A "#" starts a comment anywhere in the line, so a value cannot contain one.
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if (line.empty()) continue;
        // Splits at the first "=", so a value may hold further ones.
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            result.error = "line " + std::to_string(number) + ": expected key = value";
            return result;
        }
        const std::string key = trim(line.substr(0, equals));
        Options scratch;  // a skipped setting is still checked for its name
        // With "camera" in skip, the line "camera = bad" is tried on the scratch copy and its
        // error dropped, so the command line can override a broken value in the file.
        std::string error = applySetting(skip.count(key) ? scratch : result.options, key,
                                         trim(line.substr(equals + 1)));
        // Knows an unknown key by the opening words of applySetting's message, so the two wordings
        // must change together.
        if (skip.count(key) && error.rfind("unknown setting", 0) != 0) error.clear();
        if (!error.empty()) {
            result.error = "line " + std::to_string(number) + ": " + error;
            // The options returned here already hold the settings of the earlier lines.
            return result;
        }
    }
    return result;
}

// What the command line says, before it is applied.
struct CommandLine {
    Options::Command command = Options::Command::Run;
    std::vector<std::pair<std::string, std::string>> settings;  // in the order given
    std::optional<std::string> configFile;
    std::string error;
};

// Starting at 256 keeps these values clear of every character getopt_long can return, such as 'h',
// ':' and '?'.
enum LongOnly : int { kCamera = 256, kMic, kOrientation, kRtsp, kHeadless, kConfig };

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine line;
    std::vector<std::string> storage;
    // argv will point into these strings, so storage must be complete before the pointers are
    // taken and stay unchanged while parsing runs.
    storage.reserve(arguments.size() + 1);
    // Stands in for the program name, since getopt_long begins at index 1.
    storage.push_back("vistrelo");
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    static const option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"headless", no_argument, nullptr, kHeadless},
        {"camera", required_argument, nullptr, kCamera},
        {"mic", required_argument, nullptr, kMic},
        {"orientation", required_argument, nullptr, kOrientation},
        {"rtsp", optional_argument, nullptr, kRtsp},
        {"config", required_argument, nullptr, kConfig},
        {nullptr, 0, nullptr, 0},
    };
    // getopt_long keeps its place in globals: start afresh, and say nothing ourselves. Options
    // come before the operands ("+"), so the parser never reorders the arguments under us.
    optind = 0;
    opterr = 0;
    for (;;) {
        // Remembers which argument is about to be read, so that an error can quote it as the user
        // typed it.
        const int previous = std::max(optind, 1);  // 0 asks for a fresh start
        // The ":" after "+" makes a missing argument come back as ':' and not '?', which gives it
        // a message of its own.
        const int c = getopt_long(argc, argv.data(), "+:hV", kOptions, nullptr);
        if (c == -1) break;
        const std::string given = previous < argc ? storage[size_t(previous)] : std::string();
        switch (c) {
            case 'h':
                // The first of help and version wins, as the command is changed only while it is
                // still Run.
                if (line.command == Options::Command::Run) line.command = Options::Command::Help;
                break;
            case 'V':
                if (line.command == Options::Command::Run) {
                    line.command = Options::Command::Version;
                }
                break;
            case kHeadless:
                line.settings.emplace_back("headless", "on");
                break;
            case kCamera:
                line.settings.emplace_back("camera", optarg);
                break;
            case kMic:
                line.settings.emplace_back("mic", optarg);
                break;
            case kOrientation:
                line.settings.emplace_back("orientation", optarg);
                break;
            case kConfig:
                line.configFile = optarg;
                break;
            case kRtsp:
                line.settings.emplace_back("rtsp", "on");
                if (optarg != nullptr) {
                    // "--rtsp=8554" becomes two settings, rtsp on and rtsp-port 8554. The port's
                    // range is checked later, in applySetting.
                    line.settings.emplace_back("rtsp-port", optarg);
                } else if (optind < argc && allDigits(argv[size_t(optind)])) {
                    // "--rtsp 8554": no other argument of this program is a bare number, so
                    // one right after --rtsp is its port; anything else leaves the default.
                    line.settings.emplace_back("rtsp-port", argv[size_t(optind)]);
                    // Steps over the port; otherwise parsing would stop there and take it for an
                    // operand.
                    ++optind;
                }
                break;
            case ':':
                line.error = "option '" + given + "' requires an argument";
                return line;
            default:
                // optopt alone does not mean a bad short option: getopt_long also sets it for a
                // long option given an argument it does not take, as in "--headless=1". The
                // leading "--" tells the two apart.
                if (optopt != 0 && given.rfind("--", 0) != 0) {
                    line.error = std::string("invalid option -- '") + char(optopt) + "'";
                } else {
                    const std::string name = given.substr(0, given.find('='));
                    // getopt_long accepts unique prefixes of long names, so the reason for a
                    // failure is worked out by counting matches: "--he" fits both help and
                    // headless and is ambiguous.
                    const bool ambiguous = name.size() > 2 && [&] {
                        int matches = 0;
                        for (const option* o = kOptions; o->name != nullptr; ++o) {
                            matches += std::string(o->name).rfind(name.substr(2), 0) == 0;
                        }
                        return matches > 1;
                    }();
                    // "--head=1" fits only headless, which takes no argument, so the message says
                    // so and does not call the option unknown.
                    const bool takesNone = given.find('=') != std::string::npos && [&] {
                        for (const option* o = kOptions; o->name != nullptr; ++o) {
                            if (std::string(o->name).rfind(name.substr(2), 0) == 0 &&
                                o->has_arg == no_argument)
                                return true;
                        }
                        return false;
                    }();
                    line.error = ambiguous   ? "option '" + name + "' is ambiguous"
                                 : takesNone ? "option '" + name + "' doesn't allow an argument"
                                             : "unrecognized option '" + given + "'";
                }
                return line;
        }
    }
    // Operands: the passcode commands.
    std::vector<std::string> operands(storage.begin() + std::min(optind, argc), storage.end());
    // Parsing stops at the first operand, so options must come before it: "passcode set
    // --headless" leaves three operands and is refused.
    if (!operands.empty()) {
        if (operands[0] != "passcode") {
            line.error = "unexpected argument '" + operands[0] + "'";
        } else if (operands.size() == 2 && operands[1] == "set") {
            // Help or version given before the operands stays in force, so "-h passcode set"
            // prints the help and stores nothing.
            if (line.command == Options::Command::Run) line.command = Options::Command::PasscodeSet;
        } else if (operands.size() == 2 && operands[1] == "clear") {
            if (line.command == Options::Command::Run) {
                line.command = Options::Command::PasscodeClear;
            }
        } else {
            line.error = "passcode takes 'set' (reads the passcode from standard input) or 'clear'";
        }
    }
    return line;
}

ParseResult applyParsed(const CommandLine& line, Options base) {
    ParseResult result{std::move(base), line.error};
    if (!line.error.empty()) return result;
    result.options.command = line.command;
    // Goes in the order given, so of two --orientation options the later one stays. A refused
    // setting ends the loop with the earlier ones already applied.
    for (const auto& [key, value] : line.settings) {
        result.error = applySetting(result.options, key, value);
        if (!result.error.empty()) return result;
    }
    return result;
}

std::string homeDirectory(const char* home) {
    // A relative or empty $HOME is passed over, as paths built from it would depend on the working
    // directory.
    if (home != nullptr && home[0] == '/') return home;
    // Without $HOME, the password database says where this user lives.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
    // pw_dir points into buffer and is copied into the returned string before buffer goes.
    if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return "";
}

}  // namespace

ParseResult applyConfigFile(const std::string& contents, Options base) {
    return applyConfig(contents, std::move(base), {});
}

ParseResult applyCommandLine(const std::vector<std::string>& arguments, Options base) {
    return applyParsed(parseCommandLine(arguments), std::move(base));
}

ConfigEnvironment ConfigEnvironment::fromProcess() {
    ConfigEnvironment environment;
    // getenv gives null for an unset variable, which must not be assigned to a string. Unset and
    // empty both end up as empty here.
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) environment.configHome = v;
    if (const char* v = std::getenv("XDG_CONFIG_DIRS")) environment.configDirs = v;
    environment.home = homeDirectory(std::getenv("HOME"));
    return environment;
}

// Returns paths from least to most important, the order in which loadOptions applies them. With
// configDirs "/a:/b" and home "/h" the files lie under /b, then /a, then /h/.config.
std::vector<std::string> configSearchPath(const ConfigEnvironment& environment) {
    std::vector<std::string> directories;  // most important first
    std::istringstream dirs(environment.configDirs.empty() ? std::string("/etc/xdg")
                                                           : environment.configDirs);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && dir[0] == '/') directories.push_back(dir);
    }
    std::vector<std::string> path;
    // The first directory listed matters most, so it has to be applied last of these; hence the
    // reverse walk.
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
        path.push_back(*it + "/vistrelo/vistrelo.conf");
    }
    std::string home;
    // A relative configHome is ignored and the home directory is used in its place.
    if (!environment.configHome.empty() && environment.configHome[0] == '/') {
        home = environment.configHome;
    } else if (!environment.home.empty()) {
        home = environment.home + "/.config";
    }
    if (!home.empty()) path.push_back(home + "/vistrelo/vistrelo.conf");
    return path;
}

std::string defaultConfigPath() {
    const auto path = configSearchPath(ConfigEnvironment::fromProcess());
    // The last path is the most important: the user's own file, or that of the first system
    // directory when no home is known.
    return path.empty() ? std::string() : path.back();
}

LoadResult loadOptions(const std::vector<std::string>& arguments, const FileReader& readFile,
                       const ConfigEnvironment& environment) {
    LoadResult result;
    const CommandLine line = parseCommandLine(arguments);
    if (!line.error.empty()) {
        result.error = line.error;
        result.usageError = true;
        return result;
    }
    // Leaves before any file is read, so a broken config file cannot keep the help or version from
    // printing.
    if (line.command == Options::Command::Help || line.command == Options::Command::Version) {
        result.options.command = line.command;
        return result;
    }
    std::set<std::string> given;
    // Keys are skipped one by one: a plain "--rtsp" overrides the file's rtsp but leaves its
    // rtsp-port in force.
    for (const auto& setting : line.settings) given.insert(setting.first);
    std::vector<std::string> files;
    if (line.configFile) {
        files.push_back(*line.configFile);
    } else {
        files = configSearchPath(environment);
    }
    Options options;
    for (const auto& file : files) {
        const auto contents = readFile(file);
        if (!contents) {
            // A file named with --config must be readable, while those of the search path are
            // optional.
            if (line.configFile) {
                result.error = *line.configFile + ": cannot be read";
                return result;
            }
            continue;  // a file of the search path that is not there
        }
        const auto parsed = applyConfig(*contents, options, given);
        if (!parsed.error.empty()) {
            result.error = file + ": " + parsed.error;
            return result;
        }
        // Each file starts from the result of the one before, so it changes only the keys it
        // names.
        options = parsed.options;
    }
    const auto parsed = applyParsed(line, options);
    if (!parsed.error.empty()) {
        result.error = parsed.error;
        // Set only for mistakes on the command line; an error in a config file comes back without
        // it.
        result.usageError = true;
        return result;
    }
    result.options = parsed.options;
    return result;
}

std::string usageText() {
    // Repeats the names in kOptions and the values applySetting accepts, so a change to either
    // belongs here too.
    return R"(Usage: vistrelo [OPTIONS]
       vistrelo passcode set      read the TV passcode from standard input and store it
       vistrelo passcode clear    store the empty passcode: receivers connect without one

Turns this machine's camera into a wireless camera for a receiver on the local network.

Options:
      --headless          run without a display (the screen's texts go to the log)
      --camera=SOURCE     synthetic (default) or v4l2:/dev/videoN[,/dev/videoM]
                          (back camera, then front camera)
      --mic=SOURCE        synthetic (default), pulse or none
      --orientation=N     the device's natural orientation without an accelerometer:
                          1 portrait, 2 upside down, 3 landscape (default), 4 landscape left
      --rtsp[=PORT]       also serve the camera over RTSP (default port 554; a number
                          right after --rtsp is taken as its port too)
      --config=FILE       read the settings from FILE instead of the usual places
  -V, --version           print the version and exit
  -h, --help              print this help and exit

Settings (key = value lines: camera, mic, orientation, rtsp, rtsp-port, headless) are read
from vistrelo/vistrelo.conf in each directory of $XDG_CONFIG_DIRS (default /etc/xdg), then
in $XDG_CONFIG_HOME (default ~/.config); later files and then the command line win.
)";
}

}  // namespace vistrelo::app
