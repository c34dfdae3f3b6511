// vistrelo-tv: the receiver. Lists cameras, records what one streams, and drives it.

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "vistrelo-tv/PipeWireAudioSource.h"
#include "vistrelo-tv/PipeWireSink.h"
#include "vistrelo-tv/ReceiverSession.h"
#include "vistrelo-tv/Recorder.h"
#include "vistrelo-tv/Terminal.h"
#include "vistrelo-tv/V4l2Sink.h"
#include "vistrelo-tv/VirtualCamera.h"
#ifdef VISTRELO_TV_VIEWER
#include "vistrelo-tv/ViewMode.h"
#endif

namespace {

using namespace vistrelo;
using namespace vistrelo::tv;

// Exit status for a command line that cannot be used as written. Failures met while carrying one
// out, such as no cameras found or a device that does not open, give 1 instead.
constexpr int kUsageError = 2;

// The text ends with the heading of the command table, and main() prints commandHelp() straight
// after it, so that heading has to stay last.
const char* kUsage =
    "Usage:\n"
    "  vistrelo-tv list [--timeout SECONDS] [--parsable | --json]\n"
    "  vistrelo-tv record CAMERA -o FILE [--seconds N] [OPTIONS]\n"
    "  vistrelo-tv control CAMERA [--seconds N] [OPTIONS]\n"
    "  vistrelo-tv view [CAMERA] [--stills DIR] [--no-audio] [--full-screen]\n"
    "  vistrelo-tv --help | --version\n"
    "\n"
    "list     shows the cameras on the network (name, host, address, port, device); exit\n"
    "         status 0 when it found any, 1 when none.\n"
    "record   records the camera's video and audio into FILE without re-encoding: Matroska\n"
    "         for .mkv, MP4/QuickTime for .mp4, .m4v or .mov. Stills are saved beside it as\n"
    "         NAME-photo-001.jpg ... A new picture configuration starts NAME-2.EXT.\n"
    "         FILE '-' writes one Matroska stream to standard output (as does a FIFO or\n"
    "         /dev/stdout), e.g. 'vistrelo-tv record CAM -o - | mpv -': a new picture\n"
    "         configuration goes on in the same stream, stills go to ./vistrelo-photo-001.jpg\n"
    "         ..., and the final status:, recording: and photo: lines go to standard error.\n"
    "control  drives the camera from the terminal's keys or a command list.\n"
    "view     shows the camera live in a window, with its sound, and drives it: click the\n"
    "         picture to focus there, the wheel zooms, the toolbar and the keys send every\n"
    "         command (? in the window lists them; f or F11 full screen). Without CAMERA, a\n"
    "         list of the cameras on the network to choose from. It reconnects by name when\n"
    "         the camera restarts, and keeps trying one that cannot be reached yet.\n"
    "\n"
    "With --pipewire or --v4l2-sink (record or control), the camera is also a camera of this\n"
    "machine for other programs (OBS, browsers, ffmpeg, GStreamer), e.g.\n"
    "'vistrelo-tv control CAM --pipewire': the stream is decoded and each picture goes out\n"
    "as it arrives; the sound is a PipeWire audio source beside it. A v4l2loopback device\n"
    "comes from 'sudo modprobe v4l2loopback exclusive_caps=1 card_label=Vistrelo'.\n"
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
    "  --stills DIR          view: save stills in DIR (default: the Pictures folder, else\n"
    "                        the current one; the window can change it)\n"
    "  --no-audio            view: do not play the camera's sound\n"
    "  --full-screen         view: start in full screen\n"

    "  --pipewire            offer the camera as a PipeWire video source (a node named\n"
    "                        vistrelo.CAMERA, \"Vistrelo CAMERA\" in camera lists) in I420,\n"
    "                        NV12 or YUY2 at its size and frame rate\n"
    "  --v4l2-sink DEVICE    write the camera's pictures to a V4L2 output device (a\n"
    "                        v4l2loopback /dev/videoN) in YUV420 or YUYV\n"
    "\n"
    "Commands (name, key, what it does):\n";

// Builds one row per entry of commandTable(), so the help follows the table without a second list
// to maintain. A row has to fit in 159 characters, newline included, because snprintf cuts what is
// longer and the newline is the first thing to go.
std::string commandHelp() {
    std::string out;
    for (const auto& c : commandTable()) {
        char line[160];
        // The help text is printed by its length, so it needs no terminating zero. A command
        // without a key (0) shows a space, which keeps the help column aligned and keeps a zero
        // byte from ending the row early.
        std::snprintf(line, sizeof line, "  %-16s %c  %.*s\n", std::string(c.name).c_str(),
                      c.key ? c.key : ' ', static_cast<int>(c.help.size()), c.help.data());
        out += line;
    }
    return out;
}

// The signal handler has no argument to carry the session, so it finds it here. runSession() sets
// this just before it installs the handlers and clears it once run() has returned, after which a
// signal does nothing.
ReceiverSession* gSession = nullptr;

// Runs in signal context, so requestStop() has to stay async-signal-safe: no locks, no allocation,
// no stdio. The handler only passes on the request; the summary is printed by runSession() after
// run() returns.
void onSignal(int) {
    if (gSession) gSession->requestStop();
}

// Lines to stderr; in the terminal, the status line stays under them.
struct Screen {
    // Held for a whole erase, write and redraw, so that a log line and a status update from
    // different threads cannot interleave on the terminal.
    std::mutex mutex;
    bool statusShown = false;
    // True when raw keys are active and stderr is a terminal. Otherwise log() writes plain lines
    // without escape sequences, which suits a stderr sent to a file.
    bool live = false;
    // The last status line shown, kept because log() has to draw it again under the new text.
    std::string status;

    // Puts the text where the status line was and the status line below it. With "A" on display,
    // log("x") sends a carriage return, the erase-to-end-of-line sequence, "vistrelo-tv: x", a
    // newline and "A" again. It is all built first and written with one call, so the status does
    // not flicker.
    void log(const std::string& text) {
        std::lock_guard lock(mutex);
        std::string out;
        if (live && statusShown) out += "\r\033[K";
        out += "vistrelo-tv: " + text + "\n";
        if (live && statusShown) out += status;
        std::fwrite(out.data(), 1, out.size(), stderr);
    }
    // No newline is written, so the cursor stays on the status line and the next update overwrites
    // it. The erase sequence matters when the new line is shorter than the old one, whose tail
    // would otherwise remain.
    void showStatus(const std::string& line) {
        std::lock_guard lock(mutex);
        status = line;
        statusShown = true;
        const std::string out = "\r\033[K" + line;
        std::fwrite(out.data(), 1, out.size(), stderr);
    }
    // Leaves the status line standing and moves below it, so that a prompt or the summary starts
    // on a fresh line. With statusShown cleared, a second call prints nothing and log() does not
    // bring the old status back; the next showStatus() starts it again.
    void end() {
        std::lock_guard lock(mutex);
        if (live && statusShown) std::fputs("\n", stderr);
        statusShown = false;
    }
};

// The command line after parsing: main() fills it, and runList() and runSession() read it. The
// optional members tell "not given" from a given value, so "--seconds 0" differs from no --seconds
// at all.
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
    // --parsable and --json both write this one value, so when both are given the later one wins.
    enum class ListFormat { Table, Parsable, Json } listFormat = ListFormat::Table;
    std::optional<std::string> stills;
    bool noAudio = false;
    bool fullScreen = false;

    bool pipewire = false;                // --pipewire
    std::optional<std::string> v4l2Sink;  // --v4l2-sink DEVICE
};

// Accepts a text only if it is a number to its last character: "2.5" passes, "5s" stops at the "s"
// and fails. The range test also turns away negative numbers, infinity and NaN, since a comparison
// with NaN is false. `out` is written even on failure, so callers must look at the result before
// using it.
bool parseSeconds(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end && *end == '\0' && out >= 0 && out < 1e9;
}

// One line that says what is wrong, and where to read more.
int usageError(const std::string& text) {
    std::fprintf(stderr, "vistrelo-tv: %s\nTry 'vistrelo-tv --help' for more information.\n",
                 text.c_str());
    // Handed back so that a caller can print the message and leave with the right status in one
    // return statement.
    return kUsageError;
}

// Standard output carries nothing but the list and messages go to standard error, so a script can
// read the output as it is. The status is 0 only when at least one camera was found.
int runList(const Args& args) {
    std::string error;
    const auto cameras = browseCameras(*platform::systemClock(), args.timeout, error);
    // An empty result has two causes, told apart by `error`: a text means the search itself
    // failed, no text means that it ran and found nothing.
    if (!error.empty()) {
        std::fprintf(stderr, "vistrelo-tv: %s\n", error.c_str());
        return 1;
    }
    std::string out;
    switch (args.listFormat) {
        case Args::ListFormat::Table:
            // Without cameras the table is left out altogether, header included. The two
            // machine-readable formats still go through their formatters, so what they give for an
            // empty list is printed even though the status is 1.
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

// "-", or a path that names the file standard output is open on (/dev/stdout, a FIFO that
// standard output also writes to).
bool outputIsStdout(const std::string& path) {
    // Tested first because "-" stands for the stream here, while stat() would look for a file of
    // that name.
    if (path == "-") return true;
    struct stat out {
    }, named{};
    // Device and inode together identify a file whatever path leads to it, so /dev/stdout matches,
    // and so does a regular file that standard output was redirected to. If either call fails, for
    // example because the path does not exist, the answer is no.
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path.c_str(), &named) == 0 &&
           out.st_dev == named.st_dev && out.st_ino == named.st_ino;
}

// Carries out record and control: turns Args into SessionOptions, sets up keys, screen, passcode
// source and virtual camera, runs the session and prints the summary. Checks that can fail come
// before the session is built, so those mistakes are reported without contacting the camera. They
// return 1 or 2; after that the session's own result is the exit status.
int runSession(const Args& args) {
    std::string error;
    SessionOptions options;
    options.clock = platform::systemClock();  // the clock the camera on this machine stamps with
    if (args.mode == "record") {
        if (!args.output) return usageError("record needs -o FILE");
        if (!Recorder::formatForPath(*args.output))
            return usageError("the recording's name must end in .mkv, .mp4, .m4v or .mov");
        const auto parent = std::filesystem::path(*args.output).parent_path();
        // A bare "clip.mkv" has an empty parent path, which access() would reject, so the current
        // folder is tested as "."; for "/tmp/clip.mkv" it is "/tmp".
        const std::string folder = parent.empty() ? "." : parent.string();
        // Stream paths are exempt, because the recording then creates no file in a folder of its
        // own.
        if (!Recorder::isStreamPath(*args.output) && ::access(folder.c_str(), W_OK) != 0) {
            std::fprintf(stderr, "vistrelo-tv: cannot write in %s: %s\n", folder.c_str(),
                         std::strerror(errno));
            return 1;
        }
        options.recordPath = args.output;
    }
    // In control, the output names where stills go, whatever its extension. Only one that the
    // recorder knows also makes it the pattern for recordings: "a.mkv" sets both options, "a.jpg"
    // just the stills path.
    if (args.mode == "control" && args.output) {
        options.stillsPath = *args.output;
        if (Recorder::formatForPath(*args.output)) options.cameraRecordPath = args.output;
    }
    options.seconds = args.seconds;
    if (args.commands) {
        auto list = parseCommandList(*args.commands, error);
        if (!list) return usageError(error);
        options.commands = std::move(*list);
        // In control a command list ends the run, unless --seconds is there to set its length. In
        // record the recording goes on after the last command.
        options.quitAfterCommands = args.mode == "control" && !args.seconds;
    }
    options.reconnect = args.reconnect;
    options.giveUpAfter = args.giveUp;
    // Clearing the limit removes the deadline for a camera that has not been reached yet. The
    // limit for one that went away, giveUpAfter, is separate and stays as given.
    if (args.wait) options.neverReachedGiveUp.reset();

    // Passcodes and keys cannot share standard input: key handling would swallow the passcode
    // lines. So --passcode-stdin turns the keys off even on a terminal, as does input from a pipe
    // or file, and RawKeys then gets -1 instead of a descriptor.
    const bool keysFromStdin = !args.passcodeStdin && ::isatty(STDIN_FILENO);
    RawKeys keys(keysFromStdin ? STDIN_FILENO : -1);
    if (keys.active()) options.keyFd = STDIN_FILENO;

    Screen screen;
    screen.live = keys.active() && ::isatty(STDERR_FILENO);
    // From here log lines go through the screen, which keeps them above the status line. The sink
    // refers to the local `screen`, so it must not be used after that object is gone.
    platform::setLogSink([&screen](const std::string& line) { screen.log(line); });
    if (screen.live) options.statusInterval = 0.5;

    // The resolver keeps copies of what it needs, so it does not depend on `args` or `options`
    // staying unchanged.
    const std::string camera = args.camera;
    const double timeout = args.timeout;
    const auto clock = options.clock;
    // Turns CAMERA into an address each time the session asks. The lambda is mutable because
    // `attempt` lives on between calls: it is 0 for the first search by name and one higher for
    // each further one, and pickByName() gets it along with the cameras found.
    EndpointResolver resolver = [camera, timeout, clock, attempt = size_t(0)](
                                    std::string& err) mutable -> std::optional<Endpoint> {
        // HOST:PORT needs no search on the network. A name is looked up afresh on each call, so a
        // camera that comes back at another address can still be found.
        if (auto endpoint = parseHostPort(camera)) return endpoint;
        if (auto c = pickByName(browseCameras(*clock, timeout, err, camera), camera, attempt++))
            return Endpoint{c->address, c->port};
        // A text already left by the search says more than "no camera named", so it is not
        // overwritten.
        if (err.empty()) err = "no camera named \"" + camera + "\" on the network";
        return std::nullopt;
    };
    PasscodeSource passcode;
    if (args.passcodeStdin) {
        // `retry` is ignored because there is nobody to prompt: each attempt simply takes the next
        // line of the input.
        passcode = [](bool) { return readLine(STDIN_FILENO); };
    } else {
        passcode = [camera, &screen](bool retry) {
            screen.end();  // the prompt gets a line of its own
            return promptMasked(retry ? "Wrong passcode. Passcode for " + camera + ": "
                                      : "Passcode for " + camera + ": ");
        };
    }

    // The virtual camera's sinks, opened before the camera is reached so that a missing
    // daemon or device is said at once.
    std::unique_ptr<VirtualCamera> virtualCamera;
    if (args.pipewire || args.v4l2Sink) {
        std::vector<std::unique_ptr<PictureSink>> sinks;
        if (args.pipewire) {
            auto sink = PipeWireSink::create(args.camera, error);
            if (!sink) {
                std::fprintf(stderr, "vistrelo-tv: %s\n", error.c_str());
                return 1;
            }
            sinks.push_back(std::move(sink));
        }
        if (args.v4l2Sink) {
            auto sink = V4l2Sink::open(*args.v4l2Sink, error);
            if (!sink) {
                std::fprintf(stderr, "vistrelo-tv: %s\n", error.c_str());
                return 1;
            }
            sinks.push_back(std::move(sink));
        }
        // The sound beside the picture, for call programs: a PipeWire source where there is
        // a daemon (with --v4l2-sink alone and no daemon, that is only said).
        std::string soundError;
        // Failure here does not end the run, unlike that of a picture sink, and it has an error
        // text of its own. VirtualCamera accepts a null sound source and tests for it before each
        // use.
        auto sound = PipeWireAudioSource::create(args.camera, soundError);
        if (!sound) std::fprintf(stderr, "vistrelo-tv: no sound source: %s\n", soundError.c_str());
        virtualCamera = std::make_unique<VirtualCamera>(std::move(sinks), std::move(sound));
    }

    ReceiverSession session(resolver, passcode, options);
    // The session is given a bare pointer and virtualCamera keeps the ownership. It is declared
    // before the session and therefore destroyed after it, which keeps the pointer valid for the
    // session's whole life; the same order protects `screen`. Keep these declarations in this
    // order.
    if (virtualCamera) session.addObserver(virtualCamera.get());
    session.onStatus = [&screen](const std::string& line) { screen.showStatus(line); };
    gSession = &session;
    // The flags stay zero, so SA_RESTART is not set: a signal makes a blocking call such as poll()
    // return with EINTR instead of leaving it asleep.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // When the program reading the piped recording quits, the write then fails with EPIPE instead
    // of killing the process, so the code after run() can still execute.
    signal(SIGPIPE, SIG_IGN);
    if (keys.active()) screen.log("press ? for the keys, q to quit");

    const auto result = session.run();
    gSession = nullptr;
    screen.end();
    // Removed before the summary and before `screen` goes out of scope, because the sink refers to
    // it.
    platform::setLogSink({});

    // When standard output carries the stream, the summary goes to standard error.
    FILE* summary = args.mode == "record" && outputIsStdout(*args.output) ? stderr : stdout;
    std::fprintf(summary, "status: %s\n", session.statusLine().c_str());
    for (const auto& path : session.recordings())
        std::fprintf(summary, "recording: %s\n", path.c_str());
    for (const auto& path : session.photos()) std::fprintf(summary, "photo: %s\n", path.c_str());
    std::fflush(summary);
    return static_cast<int>(result);
}

// The long options without a short form.
enum LongOption : int {
    // Starts above the range of a char, so that no long option can share a value with "h", "o",
    // "V", "?" or ":" in main()'s switch.
    kSeconds = 256,
    kGiveUp,
    kTimeout,
    kCommand,
    kPasscodeStdin,
    kNoReconnect,
    kWait,
    kParsable,
    kJson,
    kStills,
    kNoAudio,
    kFullScreen,

    kPipeWire,
    kV4l2Sink,
};

// The text of a getopt_long error, in the words of GNU getopt. `arg` is the argument it was
// looking at.
std::string optionError(int c, const std::string& arg, const option* options) {
    const bool isLong = arg.rfind("--", 0) == 0;
    // Cuts off an attached value: "--timeout=5" gives "--timeout". Without "=", find() returns
    // npos and the whole argument is the name.
    const std::string name = arg.substr(0, arg.find('='));
    int matches = 0;  // long options that `name` abbreviates
    // getopt_long accepts unique abbreviations, so a prefix that fits several options is
    // ambiguous: "--s" fits seconds and stills. For a short option the loop condition fails at
    // once, which also keeps substr(2) away from names that are too short for it.
    for (const option* o = options; isLong && o->name; ++o)
        matches += std::string(o->name).rfind(name.substr(2), 0) == 0;
    if (matches > 1 && c == '?') return "option '" + name + "' is ambiguous";
    // The leading ":" in main()'s option string is what makes getopt report a missing argument as
    // ":" rather than "?".
    if (c == ':') {
        return isLong ? "option '" + name + "' requires an argument"
                      : std::string("option requires an argument -- '") + char(optopt) + "'";
    }
    if (!isLong) return std::string("invalid option -- '") + char(optopt) + "'";
    // For a known long option given an unwanted value, getopt leaves that option's code in optopt;
    // for an unknown name it leaves 0. So "--wait=3" is told that --wait takes no argument, and
    // "--foo" is unrecognized. This relies on every entry in the table having a nonzero code.
    if (optopt != 0) return "option '" + name + "' doesn't allow an argument";
    return "unrecognized option '" + arg + "'";
}

}  // namespace

// Reads the entire command line before acting on any of it, then decides in a fixed order: help,
// version, the first mistake, and last the mode with its camera.
int main(int argc, char** argv) {
    static const option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"output", required_argument, nullptr, 'o'},
        {"seconds", required_argument, nullptr, kSeconds},
        {"give-up", required_argument, nullptr, kGiveUp},
        {"timeout", required_argument, nullptr, kTimeout},
        {"command", required_argument, nullptr, kCommand},
        {"passcode-stdin", no_argument, nullptr, kPasscodeStdin},
        {"no-reconnect", no_argument, nullptr, kNoReconnect},
        {"wait", no_argument, nullptr, kWait},
        {"parsable", no_argument, nullptr, kParsable},
        {"json", no_argument, nullptr, kJson},
        {"stills", required_argument, nullptr, kStills},
        {"no-audio", no_argument, nullptr, kNoAudio},
        {"full-screen", no_argument, nullptr, kFullScreen},

        {"pipewire", no_argument, nullptr, kPipeWire},
        {"v4l2-sink", required_argument, nullptr, kV4l2Sink},
        {nullptr, 0, nullptr, 0},
    };
    Args args;
    bool help = false;
    bool version = false;
    std::optional<std::string> firstError;
    // Options may stand before, between and after the mode and the camera (the arguments are
    // permuted); "--" ends them. Errors are our own one line, so getopt says nothing itself.
    // --help and --version win over any other mistake on the line.
    opterr = 0;
    for (;;) {
        // Remembered because getopt_long moves optind on, and the error branch needs to know where
        // this step began.
        const int at = optind;
        const int c = getopt_long(argc, argv, ":ho:V", kOptions, nullptr);
        if (c == -1) break;
        // Reads getopt's global optarg, so it has to be called before the next step of the loop. A
        // bad value leaves `into` as it was and is recorded only if no earlier mistake was, so the
        // user hears about the first one.
        auto seconds = [&](std::optional<double>& into, const char* name) {
            double s = 0;
            if (parseSeconds(optarg, s)) {
                into = s;
            } else if (!firstError) {
                firstError = std::string(name) + " needs a number of seconds";
            }
        };
        // The timeout is a plain number with a default, whereas the helper fills an optional.
        // Going through `value` leaves the default in place when the text is bad.
        std::optional<double> value;
        switch (c) {
            case 'h':
                help = true;
                break;
            case 'V':
                version = true;
                break;
            case 'o':
                args.output = optarg;
                break;
            case kSeconds:
                seconds(args.seconds, "--seconds");
                break;
            case kGiveUp:
                seconds(args.giveUp, "--give-up");
                break;
            case kTimeout:
                seconds(value, "--timeout");
                if (value) args.timeout = *value;
                break;
            case kCommand:
                args.commands = optarg;
                break;
            case kPasscodeStdin:
                args.passcodeStdin = true;
                break;
            case kNoReconnect:
                args.reconnect = false;
                break;
            case kWait:
                args.wait = true;
                break;
            case kParsable:
                args.listFormat = Args::ListFormat::Parsable;
                break;
            case kJson:
                args.listFormat = Args::ListFormat::Json;
                break;
            case kStills:
                args.stills = optarg;
                break;
            case kNoAudio:
                args.noAudio = true;
                break;
            case kFullScreen:
                args.fullScreen = true;
                break;
            case kPipeWire:
                args.pipewire = true;
                break;
            case kV4l2Sink:
                args.v4l2Sink = optarg;
                break;
            default: {  // '?' or ':'
                // The argument getopt was looking at: the one it stepped past, or a cluster of
                // short options it is still in.
                const int index = optind > at ? optind - 1 : at;
                // With "--foo" as argv[1], `at` is 1 and optind becomes 2, so the index is 1. In
                // "-xV" an unknown x leaves optind at 1 while V is still to be read, and the index
                // is again 1. The bound keeps the lookup inside argv.
                const std::string given = index < argc ? argv[index] : "";
                if (!firstError) firstError = optionError(c, given, kOptions);
                break;
            }
        }
    }
    if (help) {
        std::printf("%s%s", kUsage, commandHelp().c_str());
        return 0;
    }
    if (version) {
        std::printf("vistrelo-tv %s\n", platform::BundleInfo::version().c_str());
        return 0;
    }
    // Held back until now so that --help and --version could take effect first.
    if (firstError) return usageError(*firstError);
    // getopt has moved the arguments that are not options to the end: "record --wait CAM -o a.mkv"
    // leaves "record" and "CAM" here. The min() covers a start with an empty argv, where optind is
    // 1 but argc is 0 and the range would run backwards.
    const std::vector<std::string> positional(argv + std::min(optind, argc), argv + argc);
    if (positional.empty()) return usageError("no mode given");
    args.mode = positional[0];
    // Tested ahead of the modes so that list and view refuse these options instead of silently
    // ignoring them.
    if ((args.pipewire || args.v4l2Sink) && args.mode != "record" && args.mode != "control")
        return usageError("--pipewire and --v4l2-sink go with record or control");
    if (args.mode == "list") {
        if (positional.size() != 1) return usageError("list takes no camera");
        return runList(args);
    }
    if (args.mode == "view") {
        if (positional.size() > 2) return usageError("view takes at most one CAMERA");
#ifdef VISTRELO_TV_VIEWER
        ViewArgs view;
        // Otherwise view.camera keeps its default, since view may be started without a camera.
        if (positional.size() == 2) view.camera = positional[1];
        if (args.stills) {
            std::error_code ec;
            // The error_code overload returns false for a path that cannot be examined, where the
            // other one would throw, so a missing folder ends as a usage error.
            if (!std::filesystem::is_directory(*args.stills, ec))
                return usageError("--stills needs a folder: " + *args.stills);
            // Made absolute so that the folder stays the same one even if the working directory
            // changes later.
            view.stillsFolder = std::filesystem::absolute(*args.stills, ec).string();
        }
        view.audio = !args.noAudio;
        view.fullScreen = args.fullScreen;
        view.passcodeStdin = args.passcodeStdin;
        view.reconnect = args.reconnect;
        view.giveUp = args.giveUp;
        view.timeout = args.timeout;
        view.program = argv[0];
        // This path does not go through runSession(), so SIGPIPE has to be ignored here as well.
        signal(SIGPIPE, SIG_IGN);
        return runView(view);
#else
        // The mode is known and its arguments were checked, so this counts as a failure (1) and
        // not as a usage error.
        std::fprintf(stderr, "vistrelo-tv: this build has no viewer (it was built without Qt 6)\n");
        return 1;
#endif
    }
    if (args.mode != "record" && args.mode != "control")
        return usageError("unknown mode '" + args.mode + "'");
    // Both remaining modes need a camera and take nothing more: "record CAM extra" is refused as
    // well as "record" alone.
    if (positional.size() != 2) return usageError(args.mode + " needs one CAMERA");
    args.camera = positional[1];
    return runSession(args);
}

// ThreadSanitizer builds: libdbus (under the Avahi client) takes its own locks in an order
// that the sanitizer cannot see through; those reports are about the library, not this code.
extern "C" const char* __tsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
    // The sanitizer's runtime finds this function by its exact name, hence the C linkage; an
    // ordinary build does not call it. The text holds one "type:pattern" suppression per line.
    return "deadlock:libdbus-1.so\n";
}

// AddressSanitizer builds: the viewer's font configuration library keeps caches for the life of
// the process, and libdbus (under Qt's session bus) a buffer.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
    // Each pattern is matched against the functions, files and modules on a leak's allocation
    // stack, so leaks allocated elsewhere are still reported.
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
