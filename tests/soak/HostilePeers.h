#pragma once

// Peers that a stranger on the network would bring: link probes that connect and go (some
// with a wrong passcode), crowds of idle RTSP connections, and a camera program started under
// a small descriptor limit. Everything talks to loopback only; strangers come from other
// loopback addresses (127.1.x.y) so that their wrong answers are counted apart from the
// honest receiver's (127.0.0.1).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SoakSupport.h"
#include "link/LinkProtocol.h"

namespace vistrelo::soak {

// The n-th stranger's address: 127.1.0.1 ... 127.1.249.250 (more addresses than the link's
// table of wrong answers holds), then round again.
inline std::string strangerAddress(long n) {
    return "127.1." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1);
}

// A TCP connection to 127.0.0.1:port from `source`, made without blocking longer than
// `limit` (a camera out of descriptors lets its accept queue fill, and then the kernel drops
// the handshake). The connected descriptor, or -1.
inline int connectFrom(const std::string& source, uint16_t port,
                       std::chrono::milliseconds limit = 2s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// What a link probe saw from the camera.
enum class ProbeOutcome {
    NoConnection,     // the connection could not be made in time
    Silent,           // connected, nothing came within the probe's time
    PasscodeRequest,  // asked for the passcode (and nothing else)
    Closed,           // closed by the camera before anything else came
    Admitted,         // anything but a passcode request: the fault these tests look for
};

// One stranger on the link: connects, waits up to `limit` for the camera's first frame, when
// `answerWrong` answers a passcode request with a wrong passcode and waits for what follows,
// then closes. `admittedType` receives the type of a frame that should never have come.
inline ProbeOutcome probeLink(uint16_t port, const std::string& source, bool answerWrong,
                              std::chrono::milliseconds limit, uint8_t* admittedType = nullptr) {
    const int fd = connectFrom(source, port, limit);
    if (fd < 0) return ProbeOutcome::NoConnection;
    // Reads one frame header; its type, -1 when the camera closed, -2 when nothing came.
    const auto nextType = [&]() -> int {
        uint8_t header[link::kHeaderSize + 1];  // the length and the type
        size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got < sizeof header) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return -2;
            const ssize_t r = ::recv(fd, header + got, sizeof header - got, 0);
            if (r <= 0) return -1;
            got += static_cast<size_t>(r);
        }
        return header[4];
    };
    const auto verdict = [&](int type) {
        if (type == -1) return ProbeOutcome::Closed;
        if (type == -2) return ProbeOutcome::Silent;
        if (type == static_cast<uint8_t>(link::LinkMessageType::Passcode))
            return ProbeOutcome::PasscodeRequest;
        if (admittedType) *admittedType = static_cast<uint8_t>(type);
        return ProbeOutcome::Admitted;
    };
    ProbeOutcome outcome = verdict(nextType());
    if (outcome == ProbeOutcome::PasscodeRequest && answerWrong) {
        const std::string guess = "not the passcode";
        const auto frame = link::buildFrame(link::LinkMessageType::Passcode,
                                            std::vector<uint8_t>(guess.begin(), guess.end()));
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(frame.size())) {
            // A second request, a close or silence (the back-off) are all fine; the payload of
            // the first request is empty, so the next bytes are the next frame.
            const ProbeOutcome after = verdict(nextType());
            if (after == ProbeOutcome::Admitted) outcome = after;
        }
    }
    ::close(fd);
    return outcome;
}

// Probes counted by outcome.
struct ProbeTally {
    std::atomic<long> probes{0};
    std::atomic<long> noConnection{0};
    std::atomic<long> silent{0};
    std::atomic<long> passcodeRequests{0};
    std::atomic<long> closed{0};
    std::atomic<long> admitted{0};
    std::atomic<int> lastAdmittedType{-1};

    void add(ProbeOutcome outcome, uint8_t type) {
        ++probes;
        switch (outcome) {
            case ProbeOutcome::NoConnection:
                ++noConnection;
                break;
            case ProbeOutcome::Silent:
                ++silent;
                break;
            case ProbeOutcome::PasscodeRequest:
                ++passcodeRequests;
                break;
            case ProbeOutcome::Closed:
                ++closed;
                break;
            case ProbeOutcome::Admitted:
                ++admitted;
                lastAdmittedType = type;
                break;
        }
    }
};

// Strangers connecting and closing on one thread until stop() (every fourth answers wrong),
// each from the next stranger address.
class ProbeFlood {
  public:
    ProbeFlood(uint16_t port, std::chrono::milliseconds probeLimit) {
        _thread = std::thread([this, port, probeLimit] {
            for (long n = 0; !_stop; ++n) {
                uint8_t type = 0;
                const auto outcome =
                    probeLink(port, strangerAddress(n), n % 4 == 3, probeLimit, &type);
                _tally.add(outcome, type);
            }
        });
    }
    ~ProbeFlood() { stop(); }
    const ProbeTally& stop() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        return _tally;
    }
    const ProbeTally& tally() const { return _tally; }

  private:
    ProbeTally _tally;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Idle RTSP control connections: opened, held without sending a byte, and told apart by what
// the camera did with them: closed at once (refused at its connection cap), closed later (its
// idle time-out), or still open.
class IdleRtspCrowd {
  public:
    using Clock = std::chrono::steady_clock;
    // A camera closes a connection it refuses within this time; later closes are time-outs.
    static constexpr auto kRefusalTime = 5s;

    explicit IdleRtspCrowd(uint16_t port) : _port(port) {}
    ~IdleRtspCrowd() { closeAll(); }

    // Opens one more; false when the connection could not be made.
    bool open(const std::string& source = "127.0.0.1") {
        const int fd = connectFrom(source, _port);
        if (fd < 0) return false;
        _held.push_back({fd, Clock::now()});
        return true;
    }
    // Closes the last `n` opened (most recent first).
    void closeLast(size_t n) {
        for (; n > 0 && !_held.empty(); --n) {
            ::close(_held.back().fd);
            _held.pop_back();
        }
    }
    void closeAll() { closeLast(_held.size()); }
    size_t size() const { return _held.size(); }

    struct Closes {
        long refused = 0;   // closed by the camera within kRefusalTime of opening
        long timedOut = 0;  // closed by the camera later
    };
    // Lets go of the connections the camera has closed (a read would see the end or a reset):
    // the refused ones for good, the timed-out ones are opened again (a crowd that stays).
    Closes sweep() {
        Closes closes;
        const auto now = Clock::now();
        for (auto& held : _held) {
            if (!closedByCamera(held.fd)) continue;
            const bool refused = now - held.opened < kRefusalTime;
            ++(refused ? closes.refused : closes.timedOut);
            ::close(held.fd);
            held = {refused ? -1 : connectFrom("127.0.0.1", _port), Clock::now()};
        }
        std::erase_if(_held, [](const Held& held) { return held.fd < 0; });
        return closes;
    }

  private:
    struct Held {
        int fd;
        Clock::time_point opened;
    };
    static bool closedByCamera(int fd) {
        pollfd p{fd, POLLIN, 0};
        uint8_t byte;
        return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

    uint16_t _port;
    std::vector<Held> _held;
};

// Lets this test process open as many descriptors as its hard limit allows (the crowds above
// are large); the soft limit afterwards.
inline rlim_t raiseOwnDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// A script in `dir` that runs the camera program with both descriptor limits at `limit`, so
// that the program lives its whole life under it (and cannot raise its soft limit above it).
inline std::string programWithDescriptorLimit(const fs::path& dir, long limit) {
    const fs::path script = dir / "vistrelo-limited";
    std::ofstream out(script);
    out << "#!/bin/sh\nulimit -n " << limit << " || exit 126\nexec '" << VISTRELO_APP_PROGRAM
        << "' \"$@\"\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
}

// The soft descriptor limit of a process, from /proc/PID/limits; -1 if unreadable.
inline long descriptorLimitOf(pid_t pid) {
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Max open files", 0) == 0) return std::atol(line.c_str() + 14);
    }
    return -1;
}

// How many of a process's open descriptors are numbered below `limit`.
inline long descriptorsBelow(pid_t pid, long limit) {
    long n = 0;
    std::error_code error;
    const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        n += std::atol(it->path().filename().c_str()) < limit;
    return error ? -1 : n;
}

}  // namespace vistrelo::soak
