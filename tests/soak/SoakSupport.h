#pragma once

// A `vistrelo --headless` process with a home of its own, the counts the soak tests compare
// (open descriptors, threads, resident memory from /proc), a raw link peer that can stop in
// the middle of a frame, and the knobs that scripts/soak turns (environment variables).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/LinkProtocol.h"
#include "support/CameraProcess.h"
#include "support/ProcEntries.h"

namespace vistrelo::soak {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A count from the environment (scripts/soak sets the long form), else `fallback`.
inline long knob(const char* name, long fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atol(value) : fallback;
}

// One line of figures, picked up by scripts/soak and docs/hardening.md.
template <typename... Args>
void figure(const char* format, Args... args) {
    std::printf("SOAK ");
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// What /proc says about a process.
struct ProcessCounts {
    long fds = -1;
    long threads = -1;
    long rssKiB = -1;
    long peakRssKiB = -1;  // VmHWM: since the start or the last resetPeak()
};

using testsupport::entriesIn;

inline long statusField(pid_t pid, const std::string& key) {
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return -1;
}

inline ProcessCounts countsOf(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    return {entriesIn(proc / "fd"), entriesIn(proc / "task"), statusField(pid, "VmRSS"),
            statusField(pid, "VmHWM")};
}

// What each open descriptor refers to, for failure messages ("3 socket:[123]" lines).
inline std::string describeFds(pid_t pid) {
    std::string out;
    std::error_code error;
    const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code e;
        out +=
            it->path().filename().string() + " " + fs::read_symlink(it->path(), e).string() + "\n";
    }
    return out;
}

// The names of its threads (/proc/PID/task/N/comm), for failure messages.
inline std::string describeThreads(pid_t pid) {
    std::string out;
    std::error_code error;
    const fs::path dir = "/proc/" + std::to_string(pid) + "/task";
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::string name = readFile(it->path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out += name + " ";
    }
    return out;
}

// Resets VmHWM to the current RSS (clear_refs 5), so a later VmHWM is the peak since now.
inline bool resetPeak(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return out.good();
}

// One `vistrelo --headless` with a home of its own; killed and removed at the end. Nothing here
// needs the advertisement, so it starts without a bus (a missing daemon is only a log line).
class CameraProcess : public testsupport::CameraProcess {
  public:
    // `program`: the camera program, or a script that runs it (programWithDescriptorLimit).
    explicit CameraProcess(std::string program = VISTRELO_APP_PROGRAM)
        : testsupport::CameraProcess(std::move(program), "vistrelo-soak") {}
    void start(const std::vector<std::string>& extraArgs = {}) {
        testsupport::CameraProcess::start(
            extraArgs, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vistrelo-soak-bus"}});
    }
    ProcessCounts counts() const { return countsOf(pid()); }
};

// A receiver on a plain socket: whole frames, or as few bytes as a test wants.
class RawPeer {
  public:
    ~RawPeer() { close(); }
    // `receiveBuffer` > 0: SO_RCVBUF before connecting (it then also bounds the window).
    bool connect(uint16_t port, int receiveBuffer = 0) {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset instead of an orderly end (SO_LINGER 0).
    void abort() {
        if (fd_ < 0) return;
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    int fd() const { return fd_; }

    // Exactly n bytes, or false on close, error or deadline.
    bool readExact(uint8_t* out, size_t n, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        size_t got = 0;
        while (got < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t r = ::recv(fd_, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // The next frame's header: its type and the payload size.
    std::optional<std::pair<uint8_t, uint32_t>> readHeader() {
        uint8_t header[5];
        if (!readExact(header, 5)) return std::nullopt;
        const uint32_t length = link::getU32(header);
        if (length == 0) return std::nullopt;
        return std::make_pair(header[4], length - 1);
    }
    bool skip(size_t n) {
        std::vector<uint8_t> sink(n);
        return n == 0 || readExact(sink.data(), n);
    }
    bool sendAll(const std::vector<uint8_t>& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (r <= 0) return false;
            sent += static_cast<size_t>(r);
        }
        return true;
    }
    // Reads frames until one of `type`; `skipped` counts the payload bytes read before it.
    bool waitForType(link::LinkMessageType type, uint32_t* payloadSize = nullptr) {
        for (;;) {
            const auto header = readHeader();
            if (!header) return false;
            if (header->first == static_cast<uint8_t>(type)) {
                if (payloadSize) *payloadSize = header->second;
                return true;
            }
            if (!skip(header->second)) return false;
        }
    }
    // Through the accept sequence: answers the passcode request when one comes.
    bool handshake(const std::optional<std::string>& passcode) {
        const auto header = readHeader();
        if (!header) return false;
        if (header->first == static_cast<uint8_t>(link::LinkMessageType::Passcode)) {
            if (!passcode) return false;
            const std::vector<uint8_t> text(passcode->begin(), passcode->end());
            if (!sendAll(link::buildFrame(link::LinkMessageType::Passcode, text))) return false;
            return waitForType(link::LinkMessageType::ConnectionAccepted);
        }
        return header->first == static_cast<uint8_t>(link::LinkMessageType::ConnectionAccepted);
    }

  private:
    int fd_ = -1;
};

}  // namespace vistrelo::soak
