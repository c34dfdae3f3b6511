// vistrelo-tv: the receiver. Lists cameras, records what one streams, and drives it.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/BundleInfo.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "vistrelo-tv/CameraBrowser.h"
#include "vistrelo-tv/CameraList.h"
#include "vistrelo-tv/Command.h"
#include "vistrelo-tv/ReceiverSession.h"
#include "vistrelo-tv/Recorder.h"
#include "vistrelo-tv/Terminal.h"

namespace {

using namespace vistrelo;
using namespace vistrelo::tv;

constexpr int kUsageError = 2;

const char* kUsage =
    "Usage:\n"
    "  vistrelo-tv list [--timeout SECONDS] [--parsable | --json]\n"
    "  vistrelo-tv record CAMERA -o FILE [--seconds N] [OPTIONS]\n"
    "  vistrelo-tv control CAMERA [--seconds N] [OPTIONS]\n"
    "  vistrelo-tv --help | --version\n"
    "\n"
    "list     shows the cameras on the network (name, host, address, port, device); exit\n"
    "         status 0 when it found any, 1 when none.\n"
    "record   records the camera's video and audio into FILE without re-encoding: Matroska\n"
    "         for .mkv, MP4/QuickTime for .mp4, .m4v or .mov. Stills are saved beside it as\n"
    "         NAME-photo-001.jpg ... A new picture configuration starts NAME-2.EXT.\n"
    "control  drives the camera from the terminal's keys or a command list.\n"
    "\n"
    "CAMERA is a name that 'list' shows, or HOST:PORT.\n"
    "\n"
    "The status line (live in a terminal, and the final 'status:' line) shows the stream's\n"
    "health over its last second: frames per second, bit rate, the frame age p50/p95 (arrival\n"
    "on this machine's monotonic clock minus the frame's capture time, so meaningful only for\n"
    "a camera on this machine or on the same clock; shown when the connection is local or the\n"
    "first frame is less than a minute old), and drops since the start: frames missing from\n"
    "the sequence and stalls of more than 0.5 s between frames.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE     the recording (record); in control, stills are saved beside\n"
    "                        it (default ./vistrelo-photo-001.jpg ...), and with a video\n"
    "                        extension the camera's record button records NAME-001.EXT ...\n"
    "  --seconds N           stop after N seconds of recording (or of connection)\n"
    "  --command LIST        run commands once connected, e.g. \"torch-on,wait=1,photo\";\n"
    "                        control ends when the list is done\n"
    "  --passcode-stdin      read the passcode, one line per attempt, from standard input\n"
    "                        (otherwise it is asked for on the terminal)\n"
    "  --no-reconnect        end when the camera goes away instead of waiting for it\n"
    "  --wait                keep trying a camera that cannot be reached (a name not on\n"
    "                        the network, a port nothing listens on); without it the run\n"
    "                        fails after 15 s. A camera reached once is always waited for\n"
    "  --give-up SECONDS     end when the camera stays away this long\n"
    "  --timeout SECONDS     how long to look for cameras (default 3)\n"
    "  --parsable            list: one camera a line, fields separated by tabs, no header;\n"
    "                        in the fields \\\\, \\t, \\n and \\r stand for a backslash, tab,\n"
    "                        newline and carriage return\n"
    "  --json                list: a JSON array of {name, host, address, port, device}\n"
    "\n"
    "Commands (name, key, what it does):\n";

std::string commandHelp() {
    std::string out;
    for (const auto& c : commandTable()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-16s %c  %.*s\n", std::string(c.name).c_str(),
                      c.key ? c.key : ' ', static_cast<int>(c.help.size()), c.help.data());
        out += line;
    }
    return out;
}

ReceiverSession* gSession = nullptr;

void onSignal(int) {
    if (gSession) gSession->requestStop();
}

// Lines to stderr; in the terminal, the status line stays under them.
struct Screen {
    std::mutex mutex;
    bool statusShown = false;
    bool live = false;
    std::string status;

    void log(const std::string& text) {
        std::lock_guard lock(mutex);
        std::string out;
        if (live && statusShown) out += "\r\033[K";
        out += "vistrelo-tv: " + text + "\n";
        if (live && statusShown) out += status;
        std::fwrite(out.data(), 1, out.size(), stderr);
    }
    void showStatus(const std::string& line) {
        std::lock_guard lock(mutex);
        status = line;
        statusShown = true;
        const std::string out = "\r\033[K" + line;
        std::fwrite(out.data(), 1, out.size(), stderr);
    }
    void end() {
        std::lock_guard lock(mutex);
        if (live && statusShown) std::fputs("\n", stderr);
        statusShown = false;
    }
};

struct Args {
    std::string mode;
    std::string camera;
    std::optional<std::string> output;
    std::optional<double> seconds;
    std::optional<std::string> commands;
    bool passcodeStdin = false;
    bool reconnect = true;
    bool wait = false;
    std::optional<double> giveUp;
    double timeout = 3.0;
    enum class ListFormat { Table, Parsable, Json } listFormat = ListFormat::Table;
};

bool parseSeconds(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end && *end == '\0' && out >= 0 && out < 1e9;
}

int usageError(const std::string& text) {
    std::fprintf(stderr, "vistrelo-tv: %s\n%s", text.c_str(), kUsage);
    return kUsageError;
}

int runList(const Args& args) {
    std::string error;
    const auto cameras = browseCameras(*platform::systemClock(), args.timeout, error);
    if (!error.empty()) {
        std::fprintf(stderr, "vistrelo-tv: %s\n", error.c_str());
        return 1;
    }
    std::string out;
    switch (args.listFormat) {
        case Args::ListFormat::Table:
            if (!cameras.empty()) out = cameraTable(cameras);
            break;
        case Args::ListFormat::Parsable:
            out = cameraParsable(cameras);
            break;
        case Args::ListFormat::Json:
            out = cameraJson(cameras);
            break;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (cameras.empty()) {
        std::fprintf(stderr, "vistrelo-tv: no cameras found\n");
        return 1;
    }
    return 0;
}

int runSession(const Args& args) {
    std::string error;
    SessionOptions options;
    options.clock = platform::systemClock();  // the clock the camera on this machine stamps with
    if (args.mode == "record") {
        if (!args.output) return usageError("record needs -o FILE");
        if (!Recorder::formatForPath(*args.output))
            return usageError("the recording's name must end in .mkv, .mp4, .m4v or .mov");
        const auto parent = std::filesystem::path(*args.output).parent_path();
        const std::string folder = parent.empty() ? "." : parent.string();
        if (::access(folder.c_str(), W_OK) != 0) {
            std::fprintf(stderr, "vistrelo-tv: cannot write in %s: %s\n", folder.c_str(),
                         std::strerror(errno));
            return 1;
        }
        options.recordPath = args.output;
    }
    if (args.mode == "control" && args.output) {
        options.stillsPath = *args.output;
        if (Recorder::formatForPath(*args.output)) options.cameraRecordPath = args.output;
    }
    options.seconds = args.seconds;
    if (args.commands) {
        auto list = parseCommandList(*args.commands, error);
        if (!list) return usageError(error);
        options.commands = std::move(*list);
        options.quitAfterCommands = args.mode == "control" && !args.seconds;
    }
    options.reconnect = args.reconnect;
    options.giveUpAfter = args.giveUp;
    if (args.wait) options.neverReachedGiveUp.reset();

    const bool keysFromStdin = !args.passcodeStdin && ::isatty(STDIN_FILENO);
    RawKeys keys(keysFromStdin ? STDIN_FILENO : -1);
    if (keys.active()) options.keyFd = STDIN_FILENO;

    Screen screen;
    screen.live = keys.active() && ::isatty(STDERR_FILENO);
    platform::setLogSink([&screen](const std::string& line) { screen.log(line); });
    if (screen.live) options.statusInterval = 0.5;

    const std::string camera = args.camera;
    const double timeout = args.timeout;
    const auto clock = options.clock;
    EndpointResolver resolver = [camera, timeout,
                                 clock](std::string& err) -> std::optional<Endpoint> {
        if (auto endpoint = parseHostPort(camera)) return endpoint;
        auto found = browseCameras(*clock, timeout, err, camera);
        for (const auto& c : found)
            if (c.name == camera) return Endpoint{c.address, c.port};
        if (err.empty()) err = "no camera named \"" + camera + "\" on the network";
        return std::nullopt;
    };
    PasscodeSource passcode;
    if (args.passcodeStdin) {
        passcode = [](bool) { return readLine(STDIN_FILENO); };
    } else {
        passcode = [camera, &screen](bool retry) {
            screen.end();  // the prompt gets a line of its own
            return promptMasked(retry ? "Wrong passcode. Passcode for " + camera + ": "
                                      : "Passcode for " + camera + ": ");
        };
    }

    ReceiverSession session(resolver, passcode, options);
    session.onStatus = [&screen](const std::string& line) { screen.showStatus(line); };
    gSession = &session;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (keys.active()) screen.log("press ? for the keys, q to quit");

    const auto result = session.run();
    gSession = nullptr;
    screen.end();
    platform::setLogSink({});

    std::printf("status: %s\n", session.statusLine().c_str());
    for (const auto& path : session.recordings()) std::printf("recording: %s\n", path.c_str());
    for (const auto& path : session.photos()) std::printf("photo: %s\n", path.c_str());
    std::fflush(stdout);
    return static_cast<int>(result);
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                usageError(std::string(name) + " needs a value");
                std::exit(kUsageError);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::printf("%s%s", kUsage, commandHelp().c_str());
            return 0;
        } else if (a == "-V" || a == "--version") {
            std::printf("vistrelo-tv %s\n", platform::BundleInfo::version().c_str());
            return 0;
        } else if (a == "-o" || a == "--output") {
            args.output = value("-o");
        } else if (a == "--seconds" || a == "--give-up" || a == "--timeout") {
            double s = 0;
            if (!parseSeconds(value(a.c_str()), s))
                return usageError(a + " needs a number of seconds");
            if (a == "--seconds")
                args.seconds = s;
            else if (a == "--give-up")
                args.giveUp = s;
            else
                args.timeout = s;
        } else if (a == "--command") {
            args.commands = value("--command");
        } else if (a == "--passcode-stdin") {
            args.passcodeStdin = true;
        } else if (a == "--no-reconnect") {
            args.reconnect = false;
        } else if (a == "--parsable") {
            args.listFormat = Args::ListFormat::Parsable;
        } else if (a == "--json") {
            args.listFormat = Args::ListFormat::Json;
        } else if (a == "--wait") {
            args.wait = true;
        } else if (!a.empty() && a[0] == '-') {
            return usageError("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty()) return usageError("no mode given");
    args.mode = positional[0];
    if (args.mode == "list") {
        if (positional.size() != 1) return usageError("list takes no camera");
        return runList(args);
    }
    if (args.mode != "record" && args.mode != "control")
        return usageError("unknown mode " + args.mode);
    if (positional.size() != 2) return usageError(args.mode + " needs one CAMERA");
    args.camera = positional[1];
    return runSession(args);
}

// ThreadSanitizer builds: libdbus (under the Avahi client) takes its own locks in an order
// that the sanitizer cannot see through; those reports are about the library, not this code.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libdbus-1.so\n";
}
