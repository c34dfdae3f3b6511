#pragma once

// One camera program (`vistrelo --headless`) as a child process with a home of its own, for
// tests that drive the real program: start it, read its log, find its port, end it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vistrelo::testsupport {

class CameraProcess {
  public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // `program` is the vistrelo binary. The home goes under /tmp with `prefix`; it is removed
    // at the end unless VISTRELO_KEEP_HOMES is set.
    explicit CameraProcess(std::string program, const std::string& prefix = "vistrelo-app")
        : program_(std::move(program)) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        home_ = ::mkdtemp(pattern.data());
    }
    ~CameraProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!std::getenv("VISTRELO_KEEP_HOMES")) std::filesystem::remove_all(home_);
    }
    CameraProcess(const CameraProcess&) = delete;
    CameraProcess& operator=(const CameraProcess&) = delete;

    // The environment words that put a command in this home ("HOME=... XDG_...").
    std::string env() const {
        return "HOME=" + home_.string() + " XDG_CONFIG_HOME=" + home_.string() +
               "/config XDG_DATA_HOME=" + home_.string() + "/data";
    }
    // `vistrelo passcode set` in this home, before start(). The passcode must not contain '.
    bool setPasscode(const std::string& passcode) const {
        const std::string command = "printf '%s\\n' '" + passcode + "' | env " + env() + " " +
                                    program_ + " passcode set >/dev/null";
        return std::system(command.c_str()) == 0;
    }

    void start(const std::vector<std::string>& extraArgs = {}, const Environment& extraEnv = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("HOME", home_.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
            for (const auto& [key, value] : extraEnv) ::setenv(key.c_str(), value.c_str(), 1);
            const int fd = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
            std::vector<std::string> args = {program_, "--headless"};
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(program_.c_str(), argv.data());
            ::_exit(127);
        }
    }

    pid_t pid() const { return pid_; }
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path keychain() const { return home_ / "data" / "vistrelo" / "keychain"; }
    std::filesystem::path logPath() const { return home_ / "camera.log"; }
    std::string log() const {
        std::ifstream in(logPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string logTail(size_t bytes = 3000) const {
        const std::string text = log();
        return text.size() > bytes ? text.substr(text.size() - bytes) : text;
    }

    bool waitForLog(const std::string& needle,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (log().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // The port of the log line "Link: listening on port N"; 0 when it never came.
    uint16_t waitForPort(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        static const std::string kNeedle = "listening on port ";
        if (!waitForLog(kNeedle, limit)) return 0;
        // Read once more and search that text: the log may have been replaced in between.
        const std::string text = log();
        const size_t at = text.find(kNeedle);
        if (at == std::string::npos) return 0;
        return static_cast<uint16_t>(std::atoi(text.c_str() + at + kNeedle.size()));
    }
    // SIGTERM, then the exit status (128 + signal when killed; -1 when it did not end in time).
    int terminate(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    std::string program_;
    std::filesystem::path home_;
    pid_t pid_ = -1;
};

}  // namespace vistrelo::testsupport
