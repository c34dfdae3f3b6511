// vistrelo-tv in a terminal (a pseudo-terminal): the masked passcode prompt, the keys and the
// status line.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "link/LinkProtocol.h"
#include "tools/FakeCamera.h"

namespace vistrelo::tv {
namespace {

using link::LinkMessageType;
using testtools::FakeCamera;

// Runs the program under test as a child on its own pseudo-terminal and plays the user: keys go in
// at the master side, and what the program prints gathers in one growing buffer. Each wait
// searches that whole buffer, so text that came earlier satisfies a later wait at once. The test
// pairs it with a fake camera on a local port and alternates between waiting for output, typing
// and checking what reached the camera. wait() belongs last: it collects the remaining output,
// reaps the child and keeps the destructor from killing and reaping it again.
class TerminalRun {
  public:
    explicit TerminalRun(const std::vector<std::string>& args) {
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            std::vector<char*> argv;
            static std::string program = VISTRELO_TV_PROGRAM;
            argv.push_back(program.data());
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~TerminalRun() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    bool started() const { return pid_ > 0; }
    void type(const std::string& keys) {
        [[maybe_unused]] auto n = ::write(master_, keys.data(), keys.size());
    }
    // Reads the terminal until `text` has appeared in it.
    bool waitFor(const std::string& text, double seconds = 10.0) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (output_.find(text, 0) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{master_, POLLIN, 0};
            // The milliseconds left are rounded down, so one is added to keep poll from returning
            // just before the deadline. A timeout or an interrupted poll goes round again, and the
            // check above decides whether to give up.
            if (::poll(&pfd, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            // On Linux, reading the master fails once the child has closed its side, so this is
            // the normal end of output too.
            if (n <= 0) return output_.find(text) != std::string::npos;
            output_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    int wait() {
        // The marker is not expected in the output, so this reads for up to half a second or until
        // the terminal ends, leaving the last output in output_ for failure messages.
        while (waitFor("\x01never\x01", 0.5)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        // A child ended by a signal gives -1, and a failed exec gives 127, so neither passes for a
        // clean exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& output() const { return output_; }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string output_;
};

TEST(VistreloTvTerminal, MasksThePasscodeAndDrivesTheCameraByKeys) {
    FakeCamera::Options options;
    options.passcode = "4711";
    FakeCamera camera(options);
    ASSERT_TRUE(camera.start());
    TerminalRun run({"control", "127.0.0.1:" + std::to_string(camera.port())});
    ASSERT_TRUE(run.started());

    ASSERT_TRUE(run.waitFor("Passcode for 127.0.0.1")) << run.output();
    run.type("1234\r");
    ASSERT_TRUE(run.waitFor("Wrong passcode.")) << run.output();
    run.type("4711\r");
    ASSERT_TRUE(run.waitFor("Connection accepted")) << run.output();
    EXPECT_NE(run.output().find("****"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("4711"), std::string::npos) << "typed passcodes are not echoed";
    EXPECT_EQ(run.output().find("1234"), std::string::npos) << "typed passcodes are not echoed";

    // The status line, then keys.
    ASSERT_TRUE(run.waitFor("fps")) << run.output();
    run.type("t");
    ASSERT_TRUE(camera.waitForCommand(static_cast<uint8_t>(LinkMessageType::TorchOn), 10.0));
    ASSERT_TRUE(run.waitFor("torch on")) << run.output();
    run.type("t");  // the torch is on now: the same key turns it off
    ASSERT_TRUE(camera.waitForCommand(static_cast<uint8_t>(LinkMessageType::TorchOff), 10.0));
    run.type("f+3");
    ASSERT_TRUE(
        camera.waitForCommand(static_cast<uint8_t>(LinkMessageType::Resolution640x480), 10.0));
    ASSERT_TRUE(run.waitFor("640x480")) << run.output();
    run.type("q");
    EXPECT_EQ(run.wait(), 0) << run.output();
    const auto commands = camera.commands();
    std::vector<uint8_t> types;
    for (const auto& c : commands) types.push_back(c.type);
    // The five keys t, t, f, + and 3 give one command each, in the order typed; the passcodes and
    // q add none.
    EXPECT_EQ(types, (std::vector<uint8_t>{3, 4, 20, 21, 31}));
    EXPECT_EQ(camera.passcodeAttempts(), (std::vector<std::string>{"1234", "4711"}));
}

}  // namespace
}  // namespace vistrelo::tv
