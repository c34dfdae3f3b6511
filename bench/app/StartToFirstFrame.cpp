// Exec to the first picture: starts `vistrelo --headless` (synthetic camera, its natural
// landscape orientation), connects a receiver as soon as the program names its port, and times
// exec -> port, exec -> first VideoConfig and exec -> first VideoFrame. The first VideoConfig
// must already have the landscape shape (width > height) and be the only one; a run that gets a
// portrait one first, or a second one, is counted as wrong. Runs one after the other and prints
// one table: median, lowest and highest of each time.
//
//   bench_app_start_to_first_frame [--runs N] [--program PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "link/LinkProtocol.h"
#include "support/LinkTestClient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vistrelo::link::LinkMessageType;

struct Run {
    double port = -1, config = -1, frame = -1;  // seconds after exec
    int configWidth = 0, configHeight = 0;
    int configs = 0;  // VideoConfigs before and with the first VideoFrame, and 0.5 s after
};

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The program's standard error, read line by line until "listening on port N".
std::optional<uint16_t> readPort(int fd, Clock::time_point deadline) {
    std::string text;
    char buffer[4096];
    while (Clock::now() < deadline) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        text.append(buffer, size_t(n));
        const auto at = text.find("listening on port ");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            return static_cast<uint16_t>(std::atoi(text.c_str() + at + 18));
        }
    }
    return std::nullopt;
}

Run once(const std::string& program) {
    Run run;
    char home[] = "/tmp/vistrelo-start-bench-XXXXXX";
    if (!::mkdtemp(home)) return run;
    int err[2];
    if (::pipe(err) != 0) return run;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home, 1);
        ::setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
        ::dup2(err[1], STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::close(err[0]);
        ::close(err[1]);
        ::execl(program.c_str(), program.c_str(), "--headless", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    if (const auto port = readPort(err[0], start + 10s)) {
        run.port = since(start);
        // The program's log is not read further: let it go to a pipe nobody drains only as far
        // as the pipe holds (64 KiB is far more than a few seconds of its log).
        vistrelo::testsupport::LinkTestClient client;
        if (client.connect(*port, "127.0.0.1", 5s)) {
            const auto deadline = Clock::now() + 10s;
            while (Clock::now() < deadline && run.frame < 0) {
                auto f = client.readFrame(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
                if (!f) break;
                if (f->is(LinkMessageType::VideoConfig) && f->payload.size() >= 4) {
                    if (run.configs++ == 0) {
                        run.config = since(start);
                        run.configWidth = vistrelo::link::getU16(f->payload.data());
                        run.configHeight = vistrelo::link::getU16(f->payload.data() + 2);
                    }
                } else if (f->is(LinkMessageType::VideoFrame)) {
                    run.frame = since(start);
                }
            }
            // A second configuration soon after would be a rebuild at start.
            const auto until = Clock::now() + 500ms;
            while (Clock::now() < until) {
                auto f = client.readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - Clock::now() + 1ms));
                if (!f) break;
                run.configs += f->is(LinkMessageType::VideoConfig);
            }
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(err[0]);
    std::filesystem::remove_all(home);
    return run;
}

struct Spread {
    double median = -1, low = -1, high = -1;
};
Spread spread(std::vector<double> v) {
    std::erase_if(v, [](double x) { return x < 0; });
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 9;
    std::string program = VISTRELO_APP_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
        if (!std::strcmp(argv[i], "--program") && i + 1 < argc) program = argv[++i];
    }
    std::vector<double> port, config, frame;
    int wrong = 0, failed = 0;
    for (int r = 0; r < runs; ++r) {
        const Run run = once(program);
        if (run.frame < 0) {
            ++failed;
            continue;
        }
        port.push_back(run.port);
        config.push_back(run.config);
        frame.push_back(run.frame);
        if (run.configWidth <= run.configHeight || run.configs != 1) ++wrong;
        std::fprintf(stderr,
                     "run %d: port %.1f ms, config %dx%d at %.1f ms, frame %.1f ms, %d config(s)\n",
                     r + 1, run.port * 1e3, run.configWidth, run.configHeight, run.config * 1e3,
                     run.frame * 1e3, run.configs);
    }
    std::printf(
        "exec to ...        median     low    high  (ms, %d runs, %d failed, %d wrong shape or "
        "rebuilt)\n",
        runs, failed, wrong);
    const auto row = [](const char* name, const Spread& s) {
        std::printf("%-18s %7.1f %7.1f %7.1f\n", name, s.median * 1e3, s.low * 1e3, s.high * 1e3);
    };
    row("listening port", spread(port));
    row("first VideoConfig", spread(config));
    row("first VideoFrame", spread(frame));
    return failed == 0 && wrong == 0 ? 0 : 1;
}
