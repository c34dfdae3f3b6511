// `vistrelo-tv view` under Xvfb: against the camera program (`vistrelo --headless`, its
// synthetic pattern) for the picture, a click, the passcode dialog and a restart, and against the
// scripted camera (which writes down every command) for the keys and the wheel. The screen is
// read back with ImageMagick's `import`; keys and clicks come from xdotool.
//
// Set VISTRELO_VIEW_SCREENSHOTS to a folder to keep the pictures (docs/screenshots has them).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/LinkProtocol.h"
#include "support/CameraProcess.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"
#include "tools/FakeCamera.h"

namespace vistrelo::tv {
namespace {

using link::LinkMessageType;
using namespace std::chrono_literals;

const std::string kApp = VISTRELO_APP_PROGRAM;
const std::string kReceiver = VISTRELO_TV_PROGRAM;

bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process with its output in a file.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill(SIGKILL); }

    bool start(const std::vector<std::string>& args, const std::filesystem::path& log,
               const std::vector<std::pair<std::string, std::string>>& env = {}, int extraFd = -1,
               const std::string& input = "/dev/null") {
        _log = log;
        _pid = ::fork();
        if (_pid == 0) {
            for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = ::open(input.c_str(), O_RDONLY);
            ::dup2(null, STDIN_FILENO);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            if (extraFd >= 0) ::dup2(extraFd, 3);
            std::vector<char*> argv;
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        return _pid > 0;
    }
    std::string log() const { return readFile(_log); }
    // Waits until `count` lines of the log hold `text`.
    bool waitForLog(const std::string& text, int count = 1, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string all = log();
            int n = 0;
            for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
                ++n;
            if (n >= count) return true;
            if (std::chrono::steady_clock::now() > deadline || !alive()) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    bool alive() {
        if (_pid <= 0) return false;
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            _status = status;
            _pid = -1;
            return false;
        }
        return true;
    }
    // The exit status once it has ended by itself within `limit`; -1 when it did not.
    int waitForExit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (alive()) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(20ms);
        }
        return WIFEXITED(_status) ? WEXITSTATUS(_status) : 128 + WTERMSIG(_status);
    }
    // SIGTERM, then the exit status within `limit` (-1 when it did not end).
    int terminate(std::chrono::milliseconds limit = 10s) {
        if (_pid > 0) ::kill(_pid, SIGTERM);
        return waitForExit(limit);
    }
    void kill(int signal) {
        if (_pid <= 0) return;
        ::kill(_pid, signal);
        ::waitpid(_pid, &_status, 0);
        _pid = -1;
    }

  private:
    pid_t _pid = -1;
    int _status = 0;
    std::filesystem::path _log;
};

// An X server of the test's own, on a display number it picks itself (-displayfd).
class Xvfb {
  public:
    explicit Xvfb(const testsupport::TempDir& dir) {
        if (!onPath("Xvfb") || !onPath("xdotool") || !onPath("import")) return;
        int fds[2];
        if (::pipe(fds) != 0) return;
        _server.start({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                       "-noreset"},
                      dir.file("xvfb.log"), {}, fds[1]);
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) _display = ":" + number;
    }
    bool ok() const { return !_display.empty(); }
    const std::string& display() const { return _display; }

    // Runs an X client (xdotool, import) on this display; its output.
    std::string run(const std::string& command, int* status = nullptr) const {
        return testsupport::runCommand("DISPLAY=" + _display + " " + command + " 2>&1", status);
    }

  private:
    Child _server;
    std::string _display;
};

// A screenshot of the whole screen as RGB.
struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::filesystem::path png;

    struct Colour {
        double r = 0, g = 0, b = 0;
        double luma() const { return 0.299 * r + 0.587 * g + 0.114 * b; }
    };
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * size_t(width) + x) * 3]; }
    Colour mean(int x0, int y0, int w, int h) const {
        Colour c;
        int n = 0;
        for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x, ++n) {
                c.r += at(x, y)[0];
                c.g += at(x, y)[1];
                c.b += at(x, y)[2];
            }
        if (n > 0) c = {c.r / n, c.g / n, c.b / n};
        return c;
    }
    // Pixels of the focus cross's colour (a light red: Y 235, U 90, V 240) in a square.
    int crossPixels(int cx, int cy, int radius) const {
        int n = 0;
        for (int y = std::max(0, cy - radius); y < std::min(height, cy + radius); ++y)
            for (int x = std::max(0, cx - radius); x < std::min(width, cx + radius); ++x) {
                const uint8_t* p = at(x, y);
                n += p[0] > 215 && p[2] < 205 && p[0] - p[2] > 45 && p[1] < 205;
            }
        return n;
    }
};

std::optional<Shot> grab(const Xvfb& x, const std::filesystem::path& png) {
    int status = -1;
    const std::string ppm = png.string() + ".ppm";
    x.run("import -window root -depth 8 " + testsupport::shellQuote(ppm), &status);
    if (status != 0) return std::nullopt;
    testsupport::runCommand("convert " + testsupport::shellQuote(ppm) + " " +
                            testsupport::shellQuote(png.string()) + " 2>/dev/null");
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    Shot shot;
    int maxValue = 0;
    in >> magic >> shot.width >> shot.height >> maxValue;
    in.get();
    if (magic != "P6" || maxValue != 255 || shot.width <= 0) return std::nullopt;
    shot.rgb.resize(size_t(shot.width) * size_t(shot.height) * 3);
    in.read(reinterpret_cast<char*>(shot.rgb.data()), std::streamsize(shot.rgb.size()));
    std::filesystem::remove(ppm);
    if (!in) return std::nullopt;
    shot.png = png;
    // Kept without the empty screen around the window.
    if (const char* keep = std::getenv("VISTRELO_VIEW_SCREENSHOTS"))
        testsupport::runCommand(
            "convert " + testsupport::shellQuote(png.string()) + " -trim +repage " +
            testsupport::shellQuote((std::filesystem::path(keep) / png.filename()).string()));
    return shot;
}

// The picture's place on the screen, from the viewer's last "View: picture WxH at X,Y" line.
struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
    int px(double fx) const { return x + int(fx * width); }
    int py(double fy) const { return y + int(fy * height); }
};
std::optional<Placement> placement(const std::string& log) {
    static const std::regex re(R"(View: picture (\d+)x(\d+) at (-?\d+),(-?\d+) on the screen)");
    std::optional<Placement> last;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it)
        last = Placement{std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[1]),
                         std::stoi((*it)[2])};
    return last;
}

// A screenshot that is not one of the camera's once-a-second white flash frames.
std::optional<Shot> grabPattern(const Xvfb& x, const std::filesystem::path& png,
                                const Placement& p) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto shot = grab(x, png);
        if (!shot) return shot;
        if (shot->mean(p.x, p.y, p.width, p.height).luma() < 200) return shot;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

double meanDifference(const Shot& a, const Shot& b, const Placement& p) {
    double sum = 0;
    size_t n = 0;
    for (int y = p.y; y < p.y + p.height; y += 2)
        for (int x = p.x; x < p.x + p.width; x += 2, ++n)
            for (int c = 0; c < 3; ++c) sum += std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c]));
    return n ? sum / double(n * 3) : 0;
}

struct Viewer {
    testsupport::TempDir dir{"vistrelo-view"};
    Xvfb x{dir};
    Child view;

    // `input`: the viewer's standard input (a file), for --passcode-stdin.
    bool start(const std::string& camera, std::vector<std::string> extra = {},
               const std::string& input = "/dev/null",
               std::vector<std::pair<std::string, std::string>> env = {}) {
        std::filesystem::create_directories(dir.file("stills"));
        std::filesystem::create_directories(dir.file("runtime"));
        ::chmod(dir.file("runtime").c_str(), 0700);
        std::vector<std::string> args = {kReceiver, "view", camera, "--stills", dir.file("stills")};
        args.insert(args.end(), extra.begin(), extra.end());
        env.insert(env.end(), {{"DISPLAY", x.display()},
                               {"XDG_RUNTIME_DIR", dir.file("runtime")},
                               {"HOME", dir.path.string()}});
        return view.start(args, dir.file("view.log"), env, -1, input);
    }
    // The picture's place once pictures are shown and it has stayed put for a moment (the
    // camera may start with another picture size for its first frames).
    std::optional<Placement> waitForPicture(int count = 1) {
        if (!view.waitForLog("View: picture ", count, 15s)) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        size_t lines = 0;
        int still = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string log = view.log();
            size_t n = 0;
            for (size_t at = log.find("View: picture "); at != std::string::npos;
                 at = log.find("View: picture ", at + 1))
                ++n;
            still = n == lines ? still + 1 : 0;
            lines = n;
            if (still >= 8) return placement(log);
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }
    void pointAt(const Placement& p) {
        x.run("xdotool mousemove " + std::to_string(p.px(0.5)) + " " + std::to_string(p.py(0.5)));
    }
};

#define SKIP_WITHOUT_X(viewer) \
    if (!(viewer).x.ok()) GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick's import"

TEST(View, ShowsTheLivePatternAndAClickFocusesWhereItWas) {
    Viewer viewer;
    SKIP_WITHOUT_X(viewer);
    testsupport::CameraProcess camera(kApp, "vistrelo-view-cam");
    camera.start({"--camera", "synthetic", "--mic", "synthetic"});
    const uint16_t port = camera.waitForPort(10s);
    ASSERT_NE(port, 0) << camera.logTail();
    ASSERT_TRUE(viewer.start("127.0.0.1:" + std::to_string(port)));
    auto p = viewer.waitForPicture();
    ASSERT_TRUE(p) << viewer.view.log();
    // The camera's 16:9 picture in a window of another shape: black bars on two sides.
    EXPECT_NEAR(double(p->width) / p->height, 16.0 / 9.0, 0.02) << viewer.view.log();

    auto first = grabPattern(viewer.x, viewer.dir.file("viewer-live.png"), *p);
    ASSERT_TRUE(first);
    // The back camera's pattern: blue (its chroma U 160, V 110), neither black nor white.
    const auto whole = first->mean(p->x, p->y, p->width, p->height);
    EXPECT_GT(whole.luma(), 40);
    EXPECT_LT(whole.luma(), 190);
    EXPECT_GT(whole.b, whole.r + 40) << whole.r << "," << whole.g << "," << whole.b;
    // The caption box at the top left: black behind white letters.
    const auto caption = first->mean(p->px(0.01), p->py(0.02), p->width / 6, p->height / 40);
    EXPECT_LT(caption.luma(), 140);
    // The focus cross at the centre, where the camera starts.
    EXPECT_GT(first->crossPixels(p->px(0.5), p->py(0.5), 12), 20);
    // Outside the picture, the window is black.
    if (p->x >= 6) {
        EXPECT_LT(first->mean(p->x - 5, p->py(0.5), 4, 20).luma(), 8);
    }

    // The pattern moves: a later picture differs.
    std::this_thread::sleep_for(400ms);
    auto second = grabPattern(viewer.x, viewer.dir.file("viewer-live-later.png"), *p);
    ASSERT_TRUE(second);
    EXPECT_GT(meanDifference(*first, *second, *p), 8.0);

    // A click at (0.3, 0.7) of the picture: the camera hears that point and its cross moves
    // there on the screen.
    viewer.x.run("xdotool mousemove " + std::to_string(p->px(0.3)) + " " +
                 std::to_string(p->py(0.7)) + " click 1");
    ASSERT_TRUE(camera.waitForLog("orignal(0.3, 0.7)", 5s)) << camera.logTail();
    viewer.x.run("xdotool mousemove " + std::to_string(p->px(0.95)) + " " +
                 std::to_string(p->py(0.05)));
    bool moved = false;
    for (int attempt = 0; attempt < 20 && !moved; ++attempt) {
        std::this_thread::sleep_for(100ms);
        auto shot = grabPattern(viewer.x, viewer.dir.file("viewer-focus.png"), *p);
        ASSERT_TRUE(shot);
        moved = shot->crossPixels(p->px(0.3), p->py(0.7), 12) > 20 &&
                shot->crossPixels(p->px(0.5), p->py(0.5), 12) == 0;
    }
    EXPECT_TRUE(moved) << "the cross did not move to the clicked point";

    // A new size in mid-stream (3: 640x480): the picture goes on at 4:3, still the pattern.
    viewer.x.run("xdotool key 3");
    ASSERT_TRUE(viewer.view.waitForLog("Stream: video 640x480")) << viewer.view.log();
    auto q = viewer.waitForPicture(2);
    ASSERT_TRUE(q) << viewer.view.log();
    EXPECT_NEAR(double(q->width) / q->height, 4.0 / 3.0, 0.02) << viewer.view.log();
    auto small = grabPattern(viewer.x, viewer.dir.file("viewer-640x480.png"), *q);
    ASSERT_TRUE(small);
    const auto colour = small->mean(q->x, q->y, q->width, q->height);
    EXPECT_GT(colour.b, colour.r + 40);
    EXPECT_GT(colour.luma(), 40);

    // At the end, the ages over the run.
    viewer.x.run("xdotool key q");
    EXPECT_EQ(viewer.view.waitForExit(10s), 0) << viewer.view.log();
    const std::string log = viewer.view.log();
    EXPECT_NE(log.find("pictures shown of"), std::string::npos) << log;
    EXPECT_NE(log.find("frame age at display p50"), std::string::npos) << log;
}

// A window's place on the screen, once a window of that name is shown (and `wanted` holds).
std::optional<Placement> waitForWindow(
    const Xvfb& x, const std::string& name,
    const std::function<bool(const Placement&)>& wanted = [](const Placement&) { return true; },
    std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    static const std::regex re(R"(X=(\d+)\s+Y=(\d+)\s+WIDTH=(\d+)\s+HEIGHT=(\d+))");
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = x.run("xdotool search --onlyvisible --name " +
                                      testsupport::shellQuote(name) + " getwindowgeometry --shell");
        std::smatch m;
        if (std::regex_search(out, m, re)) {
            const Placement p{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
            if (wanted(p)) return p;
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// One key (or wheel click) and the link messages the camera must receive for it, in order.
struct KeyCase {
    const char* input;  // an xdotool key name, or "wheel-up" / "wheel-down"
    std::vector<LinkMessageType> expected;
};

TEST(View, EachKeyAndTheWheelSendTheirCommand) {
    Viewer viewer;
    SKIP_WITHOUT_X(viewer);
    testtools::FakeCamera camera({});
    ASSERT_TRUE(camera.start());
    ASSERT_TRUE(viewer.start("127.0.0.1:" + std::to_string(camera.port()), {"--no-audio"}));
    auto p = viewer.waitForPicture();
    ASSERT_TRUE(p) << viewer.view.log();
    viewer.pointAt(*p);  // no window manager: the keys go to the window under the pointer

    using T = LinkMessageType;
    const std::vector<KeyCase> cases = {
        {"s", {T::SwapCamera}},
        {"r", {T::RotateCamera}},
        {"m", {T::ToggleMirroring}},
        {"t", {T::TorchOn}},   // the camera says the torch is off
        {"t", {T::TorchOff}},  // and now on
        {"plus", {T::ZoomIn}},
        {"minus", {T::ZoomOut}},
        {"wheel-up", {T::ZoomIn}},
        {"wheel-down", {T::ZoomOut}},
        {"k", {T::ForceKeyFrame}},
        {"p", {T::TakePhoto}},
        {"o", {T::PhotoMode}},
        {"v", {T::VideoMode}},
        {"1", {T::ResolutionHigh}},
        {"2", {T::Resolution1280x720}},
        {"3", {T::Resolution640x480}},
        {"h", {T::HideControls}},
        {"c", {T::ShowControls}},
        {"a", {T::AllowAutoLock}},
        {"d", {T::RecordStart, T::RecordDuration}},
        {"d", {T::RecordStop}},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string input = c.input;
        if (input == "wheel-up" || input == "wheel-down") {
            viewer.x.run(std::string("xdotool click ") + (input == "wheel-up" ? "4" : "5"));
        } else {
            viewer.x.run("xdotool key " + input);
        }
        // The expected messages, in order, among those that came since the last key (the
        // record display's time ticks along on its own, so RecordDuration is left out unless
        // asked for).
        const bool got = camera.waitForCommands(
            [&](const std::vector<testtools::ReceivedCommand>& all) {
                size_t want = 0;
                for (size_t i = seen; i < all.size() && want < c.expected.size(); ++i)
                    if (all[i].type == uint8_t(c.expected[want])) ++want;
                return want == c.expected.size();
            },
            5.0);
        ASSERT_TRUE(got) << viewer.view.log();
        seen = camera.commands().size();
    }
    // f: full screen, the whole screen; Esc: back.
    const std::string title = "127.0.0.1:" + std::to_string(camera.port()) + " - vistrelo-tv";
    auto window = waitForWindow(viewer.x, title);
    ASSERT_TRUE(window);
    EXPECT_LT(window->width, 1280);
    viewer.x.run("xdotool key f");
    auto full = waitForWindow(
        viewer.x, title, [](const Placement& w) { return w.width == 1280 && w.height == 800; });
    EXPECT_TRUE(full) << "not full screen";
    viewer.pointAt(*p);
    viewer.x.run("xdotool key Escape");
    auto back = waitForWindow(viewer.x, title, [&](const Placement& w) {
        return w.width == window->width && w.height == window->height;
    });
    EXPECT_TRUE(back) << "not back: "
                      << viewer.x.run("xdotool search --onlyvisible --name " +
                                      testsupport::shellQuote(title) + " getwindowgeometry");

    // The still came back and was saved in the folder given.
    EXPECT_TRUE(viewer.view.waitForLog("Saved a still as " + viewer.dir.file("stills") +
                                       "/vistrelo-photo-001.jpg"))
        << viewer.view.log();
    viewer.x.run("xdotool key q");
    EXPECT_EQ(viewer.view.waitForExit(10s), 0) << viewer.view.log();
}

TEST(View, ThePasscodeDialogRejectsAWrongAnswerAndAcceptsTheRightOne) {
    Viewer viewer;
    SKIP_WITHOUT_X(viewer);
    testsupport::CameraProcess camera(kApp, "vistrelo-view-cam");
    ASSERT_TRUE(camera.setPasscode("2468"));
    camera.start({"--camera", "synthetic", "--mic", "synthetic"});
    const uint16_t port = camera.waitForPort(10s);
    ASSERT_NE(port, 0) << camera.logTail();
    ASSERT_TRUE(viewer.start("127.0.0.1:" + std::to_string(port), {"--no-audio"}));

    auto dialog = waitForWindow(viewer.x, "Passcode - vistrelo-tv");
    ASSERT_TRUE(dialog) << viewer.view.log();
    viewer.x.run("xdotool mousemove " + std::to_string(dialog->px(0.5)) + " " +
                 std::to_string(dialog->py(0.3)) + " type 1357");
    viewer.x.run("xdotool key Return");
    ASSERT_TRUE(camera.waitForLog("wrong passcode", 5s)) << camera.logTail();

    // Said plainly, in the dialog's title and text.
    auto again = waitForWindow(viewer.x, "Wrong passcode - vistrelo-tv");
    ASSERT_TRUE(again) << viewer.view.log();
    EXPECT_TRUE(grab(viewer.x, viewer.dir.file("viewer-wrong-passcode.png")));
    EXPECT_EQ(viewer.view.log().find("Connection accepted"), std::string::npos);
    viewer.x.run("xdotool mousemove " + std::to_string(again->px(0.5)) + " " +
                 std::to_string(again->py(0.3)) + " type 2468");
    viewer.x.run("xdotool key Return");
    ASSERT_TRUE(viewer.view.waitForLog("Connection accepted")) << viewer.view.log();
    auto p = viewer.waitForPicture();
    ASSERT_TRUE(p) << viewer.view.log();
    auto shot = grabPattern(viewer.x, viewer.dir.file("viewer-after-passcode.png"), *p);
    ASSERT_TRUE(shot);
    EXPECT_GT(shot->mean(p->x, p->y, p->width, p->height).luma(), 40);
    EXPECT_EQ(viewer.view.terminate(), 0) << viewer.view.log();  // closes as its window does
    EXPECT_NE(viewer.view.log().find("pictures shown of"), std::string::npos);
}

// The camera's published DNS-SD name, from its log.
std::optional<std::string> publishedName(const testsupport::CameraProcess& camera) {
    if (!camera.waitForLog("Bonjour Service Published", 10s)) return std::nullopt;
    static const std::regex re(R"(Bonjour Service Published: .* name\((.*)\) port)");
    std::smatch m;
    const std::string log = camera.log();
    if (!std::regex_search(log, m, re)) return std::nullopt;
    return m[1].str();
}

TEST(View, ComesBackByNameAfterTheCameraRestarts) {
    Viewer viewer;
    SKIP_WITHOUT_X(viewer);
    testsupport::CameraProcess camera(kApp, "vistrelo-view-cam");
    // With a passcode, a receiver of another test that looks up a name this camera has taken
    // over cannot replace the viewer's connection.
    ASSERT_TRUE(camera.setPasscode("8642"));
    camera.start({"--camera", "synthetic", "--mic", "none"});
    ASSERT_NE(camera.waitForPort(10s), 0) << camera.logTail();
    const auto name = publishedName(camera);
    if (!name)
        GTEST_SKIP() << "needs avahi-daemon (scripts/avahi-test start): " << camera.logTail();
    // Short DNS-SD look-ups, so the camera is found soon after it is back.
    { std::ofstream(viewer.dir.file("passcode")) << "8642\n"; }
    ASSERT_TRUE(viewer.start(*name, {"--no-audio", "--timeout", "2", "--passcode-stdin"},
                             viewer.dir.file("passcode")));
    auto p = viewer.waitForPicture();
    ASSERT_TRUE(p) << viewer.view.log();

    // Back at once, so that no other camera on this machine takes the name meanwhile.
    ASSERT_EQ(camera.terminate(), 0);
    std::filesystem::remove(camera.logPath());  // so that only the new run's lines are read
    camera.start({"--camera", "synthetic", "--mic", "none"});
    ASSERT_TRUE(viewer.view.waitForLog("The camera went away")) << viewer.view.log();
    EXPECT_TRUE(grab(viewer.x, viewer.dir.file("viewer-camera-away.png")));
    ASSERT_NE(camera.waitForPort(10s), 0) << camera.logTail();
    if (publishedName(camera) != name)
        GTEST_SKIP() << "another camera on this machine took the name meanwhile";
    // For a while DNS-SD may answer the name with the last run's port as well as the new one:
    // the viewer goes on to the next answer.
    ASSERT_TRUE(viewer.view.waitForLog("View: first picture of connection 2", 1, 15s))
        << viewer.view.log();
    // The picture is back, and live: two shots a moment apart differ (the camera may start with
    // a few frames of another size).
    std::this_thread::sleep_for(800ms);
    auto back = grabPattern(viewer.x, viewer.dir.file("viewer-back.png"), *p);
    ASSERT_TRUE(back);
    std::this_thread::sleep_for(400ms);
    auto later = grabPattern(viewer.x, viewer.dir.file("viewer-back-later.png"), *p);
    ASSERT_TRUE(later);
    const auto colour = back->mean(p->x, p->y, p->width, p->height);
    EXPECT_GT(colour.b, colour.r + 40);
    EXPECT_GT(meanDifference(*back, *later, *p), 8.0) << viewer.view.log() << camera.logTail();
    EXPECT_EQ(viewer.view.terminate(), 0) << viewer.view.log();  // closes as its window does
    EXPECT_NE(viewer.view.log().find("pictures shown of"), std::string::npos);
}

TEST(View, WithoutACameraItListsTheCamerasToChooseFrom) {
    Viewer viewer;
    SKIP_WITHOUT_X(viewer);
    testsupport::CameraProcess camera(kApp, "vistrelo-view-cam");
    ASSERT_TRUE(camera.setPasscode("1593"));  // no receiver of another test takes it over
    camera.start({"--camera", "synthetic", "--mic", "none"});
    ASSERT_NE(camera.waitForPort(10s), 0) << camera.logTail();
    const auto name = publishedName(camera);
    if (!name)
        GTEST_SKIP() << "needs avahi-daemon (scripts/avahi-test start): " << camera.logTail();
    { std::ofstream(viewer.dir.file("passcode")) << "1593\n"; }
    ASSERT_TRUE(viewer.view.start(
        {kReceiver, "view", "--no-audio", "--passcode-stdin", "--stills", viewer.dir.path.string()},
        viewer.dir.file("view.log"),
        {{"DISPLAY", viewer.x.display()},
         {"XDG_RUNTIME_DIR", viewer.dir.path.string()},
         {"HOME", viewer.dir.path.string()}},
        -1, viewer.dir.file("passcode")));
    ::chmod(viewer.dir.path.c_str(), 0700);
    auto list = waitForWindow(viewer.x, "Cameras - vistrelo-tv");
    ASSERT_TRUE(list) << viewer.view.log();
    // Once the list has this camera: its name typed picks it, Return connects.
    const std::regex listed(
        "Cameras on the network: (.*, )?" +
        std::regex_replace(*name, std::regex(R"([.^$|()\[\]{}*+?\\#])"), R"(\$&)") + "(, |\n)");
    bool found = false;
    for (int i = 0; i < 100 && !found; ++i) {
        found = std::regex_search(viewer.view.log(), listed);
        if (!found) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(found) << viewer.view.log();
    EXPECT_TRUE(grab(viewer.x, viewer.dir.file("viewer-cameras.png")));
    // Home and Down to its row (the rows are in the order of the last list line); the title says
    // which camera is picked, and only when it is this one does Return connect (a camera of
    // another test is never connected to).
    const std::string escaped =
        std::regex_replace(*name, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    bool picked = false;
    for (int attempt = 0; attempt < 5 && !picked; ++attempt) {
        const std::string log = viewer.view.log();
        const size_t line = log.rfind("Cameras on the network: ");
        ASSERT_NE(line, std::string::npos);
        std::istringstream names(log.substr(line + 24, log.find('\n', line) - line - 24));
        int row = -1, index = 0;
        for (std::string n; std::getline(names, n, ','); ++index) {
            if (n.starts_with(" ")) n.erase(0, 1);
            if (n == *name) row = index;
        }
        if (row < 0) {
            std::this_thread::sleep_for(500ms);
            continue;
        }
        viewer.x.run("xdotool mousemove " + std::to_string(list->px(0.5)) + " " +
                     std::to_string(list->py(0.1)) + " key Home" +
                     (row > 0 ? " key --repeat " + std::to_string(row) + " Down" : ""));
        picked = waitForWindow(
                     viewer.x, "^" + escaped + " - Cameras - vistrelo-tv$",
                     [](const Placement&) { return true; }, 1s)
                     .has_value();
    }
    if (!picked) viewer.x.run("xdotool key Escape");
    ASSERT_TRUE(picked) << viewer.view.log();
    viewer.x.run("xdotool key Return");
    ASSERT_TRUE(viewer.view.waitForLog("Chose the camera " + *name + "\n")) << viewer.view.log();
    EXPECT_TRUE(viewer.view.waitForLog("View: first picture of connection 1", 1, 15s))
        << viewer.view.log();
    EXPECT_TRUE(camera.waitForLog("Link: new connection", 1s)) << camera.logTail();
    EXPECT_EQ(viewer.view.terminate(), 0) << viewer.view.log();
}

TEST(View, HoldsOffTheScreenSaverWhileACameraPlays) {
    Viewer viewer;
    SKIP_WITHOUT_X(viewer);
    if (!onPath("dbus-daemon") || !std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP() << "needs dbus-daemon and Debian's python3 with gi";
    // A session bus of the test's own, with a screen saver that writes down its calls.
    const std::string bus =
        testsupport::runCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1");
    std::istringstream words(bus);
    std::string address;
    pid_t busPid = -1;
    words >> address >> busPid;
    ASSERT_FALSE(address.empty()) << bus;
    struct BusEnd {
        pid_t pid;
        ~BusEnd() {
            if (pid > 0) ::kill(pid, SIGTERM);
        }
    } busEnd{busPid};
    Child saver;
    ASSERT_TRUE(saver.start({"/usr/bin/python3", VISTRELO_FAKE_SCREENSAVER},
                            viewer.dir.file("saver.log"), {{"DBUS_SESSION_BUS_ADDRESS", address}}));
    ASSERT_TRUE(saver.waitForLog("ready")) << saver.log();

    testtools::FakeCamera camera({});
    ASSERT_TRUE(camera.start());
    ASSERT_TRUE(viewer.start("127.0.0.1:" + std::to_string(camera.port()), {"--no-audio"},
                             "/dev/null", {{"DBUS_SESSION_BUS_ADDRESS", address}}));
    EXPECT_TRUE(saver.waitForLog("Inhibit Vistrelo")) << saver.log() << viewer.view.log();
    const std::regex cookie(R"(-> (\d+))");
    std::smatch m;
    const std::string first = saver.log();
    ASSERT_TRUE(std::regex_search(first, m, cookie)) << first;
    // The camera goes away: the screen may sleep again; back: held off again.
    camera.stop();
    EXPECT_TRUE(saver.waitForLog("UnInhibit " + m[1].str())) << saver.log() << viewer.view.log();
    ASSERT_TRUE(camera.start());
    EXPECT_TRUE(saver.waitForLog("Inhibit Vistrelo", 2, 15s)) << saver.log() << viewer.view.log();
    EXPECT_EQ(viewer.view.terminate(), 0) << viewer.view.log();
}

}  // namespace
}  // namespace vistrelo::tv
