// The RTSP server's listener when the process runs out of file descriptors: the accept loop
// (the socket facility's, which the link shares) pauses instead of spinning, logs once per
// episode, and accepts again once descriptors are free. The starved server runs in a child
// process (this test binary again, on the child test below), so that the runner keeps its
// own descriptor limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/linux/AsioSocketFacility.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/RtspTestClient.h"
#include "support/Sanitizers.h"

extern char** environ;

namespace vistrelo::rtsp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVariable = "VISTRELO_ACCEPT_LIMIT_CHILD";
constexpr int kPlayers = 10;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs only as the parent's child: serves with no descriptor to spare, then frees some.
TEST(RtspAcceptLimitChild, StarvedServer) {
    if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs as the child of the test below";
    std::mutex mutex;
    std::vector<std::string> lines;
    platform::setLogSink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    const auto count = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& line : lines) n += line.find(text) != std::string::npos;
        return n;
    };
    auto queue = platform::makeThreadQueue("rtsp-accept-limit");
    RTSPServerOptions options;
    options.port = 0;
    options.mediaPort = 0;
    options.queue = queue;
    options.sockets = platform::linux_backend::makeAsioSocketFacility();
    auto server = RTSPServer::setupListener({}, options);
    ASSERT_NE(server->port(), 0);

    // Descriptors held in reserve; the limit is then lowered to just above the highest in use,
    // so the next accept fails with EMFILE.
    std::vector<int> reserve;
    for (int i = 0; i < kPlayers + 6; ++i) reserve.push_back(::open("/dev/null", O_RDONLY));
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    // Gaps below the highest are filled too.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) reserve.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    std::printf("PORT %u\n", static_cast<unsigned>(server->port()));
    std::fflush(stdout);
    // The parent connects its players; they wait in the backlog.
    const auto allLines = [&] {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& line : lines) all += line + "\n";
        return all;
    };
    ASSERT_TRUE(eventually([&] { return count("out of file descriptors") > 0; }))
        << allLines() << "accepted " << server->connectionCount();
    const double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for(3s);
    const double cpu = cpuSeconds() - cpuBefore;
    EXPECT_LT(cpu, 0.3) << "CPU seconds in 3 s while out of descriptors";
    EXPECT_EQ(count("out of file descriptors"), 1) << "one line per episode";
    EXPECT_EQ(count("accepting again in 100 ms"), 1);
    EXPECT_EQ(server->connectionCount(), 0u);
    {
        std::lock_guard lock(mutex);
        EXPECT_LT(lines.size(), 10u) << "the log stays small";
    }

    // Descriptors free again: every waiting player is accepted within the longest pause.
    for (int fd : reserve) ::close(fd);
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == size_t{kPlayers}; }))
        << server->connectionCount();
    std::printf("CPU %.3f\n", cpu);
    std::fflush(stdout);
    server->shutdownServer();
    platform::setLogSink({});
}

using testsupport::kUndefinedBehaviourChecks;

TEST(RtspAcceptLimitTest, OutOfDescriptorsPausesAcceptingAndResumes) {
    if (std::getenv(kChildVariable)) GTEST_SKIP();
    // With no descriptor to spare, UBSan's own type checks fail and stop the starved child;
    // the release and ThreadSanitizer passes run this test.
    if (kUndefinedBehaviourChecks) GTEST_SKIP() << "UBSan cannot check types without descriptors";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string filter = "--gtest_filter=RtspAcceptLimitChild.StarvedServer";
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // Reads the child's output until `text` shows (or it ends); answers everything read.
    std::string output;
    const auto readUntil = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (output.find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            output.append(buffer, static_cast<size_t>(n));
        }
        return output.find(text) != std::string::npos;
    };
    ASSERT_TRUE(readUntil("PORT ")) << output;
    const size_t at = output.find("PORT ") + 5;
    const auto port = static_cast<uint16_t>(std::stoi(output.substr(at)));
    std::vector<std::unique_ptr<testing::RtspTestClient>> players;
    for (int i = 0; i < kPlayers; ++i) {
        players.push_back(std::make_unique<testing::RtspTestClient>(port));
        EXPECT_TRUE(players.back()->connected());
    }
    // The players stay connected until the child has seen them all accepted and ended.
    readUntil("[  PASSED  ]");
    readUntil("\n\n");  // the rest
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("CPU "), std::string::npos) << output;
}

}  // namespace
}  // namespace vistrelo::rtsp
