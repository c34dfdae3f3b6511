/*
 * Plays the far end of the link over one blocking TCP socket. Bytes from the socket go into a
 * frame reader, and readFrame takes whole frames out of it; waitUntil, waitFor and handshake all
 * loop over readFrame under a single deadline. Outgoing commands are built as frames and pass
 * through sendRaw. The socket and the frame reader have separate lives: losing the connection
 * closes the socket but keeps the buffered frames readable, and the next connect discards them.
 */
#include "support/LinkTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

namespace vistrelo::testsupport {

namespace {

int remainingMs(LinkTestClient::Clock::time_point deadline) {
    // Rounded up, so that a wait never ends before its deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - LinkTestClient::Clock::now());
    // Never negative, because poll takes a negative timeout as "wait forever". With 0.4 ms left
    // this gives 1, and past the deadline it gives 0.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

LinkTestClient::~LinkTestClient() {
    close();
}

bool LinkTestClient::connect(uint16_t port, const std::string& host,
                             std::chrono::milliseconds timeout) {
    // Ends any earlier connection and drops its half-read frame, which would otherwise be joined
    // to the new stream's first bytes. bytesReceived_ is not reset, so it counts over all
    // connections of the object.
    close();
    reader_ = link::FrameReader();
    peerClosed_ = false;
    error_.clear();
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    // inet_pton accepts only address literals, so "localhost" ends in the error branch without a
    // name lookup.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        addrLen = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        addrLen = sizeof(sockaddr_in6);
    } else {
        error_ = "not a numeric address: " + host;
        return false;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Each attempt gets a new socket, since POSIX leaves a socket's state unspecified after a
        // failed connect.
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error_ = std::strerror(errno);
            return false;
        }
        // The source port stays 0, so the system picks one. An IPv6 target ignores the source
        // address.
        if (!sourceAddress_.empty() && family == AF_INET) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            if (inet_pton(AF_INET, sourceAddress_.c_str(), &source.sin_addr) != 1 ||
                ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
                error_ = "cannot bind the source address " + sourceAddress_;
                ::close(fd);
                return false;
            }
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) == 0) {
            // Turns off Nagle's algorithm, so that a small command frame leaves at once instead of
            // waiting for earlier data to be acknowledged.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            return true;
        }
        // Saved before the close, which may change errno.
        error_ = std::strerror(errno);
        ::close(fd);
        // Checked after the attempt, so even a timeout of zero tries once.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // retry interval
    }
}

void LinkTestClient::close() {
    // Calling this again does nothing, as fd_ is -1 by then. reader_ is left alone, so frames
    // already received can still be read.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<ReceivedFrame> LinkTestClient::readFrame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Buffered frames come before the socket: one recv may have brought several, and poll
        // would not report those again. The first byte of a body is the type code, so a body of
        // one byte gives an empty payload.
        if (auto body = reader_.next()) {
            ReceivedFrame frame;
            frame.type = (*body)[0];
            frame.payload.assign(body->begin() + 1, body->end());
            return frame;
        }
        if (reader_.failed()) {
            error_ = "malformed frame header";
            return std::nullopt;
        }
        // Keeps an error that is already set, so "peer closed" from the pass before is not
        // replaced by "not connected".
        if (fd_ < 0) {
            if (error_.empty()) error_ = "not connected";
            return std::nullopt;
        }
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // A poll that wakes a little early goes round again; "timed out" is reported only once the
        // clock has reached the deadline.
        if (ready == 0 && Clock::now() < deadline) continue;
        if (ready <= 0) {
            error_ = ready == 0 ? "timed out" : std::strerror(errno);
            return std::nullopt;
        }
        uint8_t buffer[64 * 1024];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is an orderly end and a negative result an error such as a reset; both count as the
        // peer being gone.
        if (n <= 0) {
            peerClosed_ = true;
            error_ = n == 0 ? "peer closed" : std::strerror(errno);
            close();
            continue;  // frames already buffered are still delivered
        }
        bytesReceived_ += static_cast<uint64_t>(n);
        reader_.feed({buffer, static_cast<size_t>(n)});
    }
}

std::optional<ReceivedFrame> LinkTestClient::waitFor(link::LinkMessageType type,
                                                     std::chrono::milliseconds timeout,
                                                     std::vector<ReceivedFrame>* skipped) {
    return waitUntil([type](const ReceivedFrame& f) { return f.is(type); }, timeout, skipped);
}

std::optional<ReceivedFrame> LinkTestClient::waitUntil(
    const std::function<bool(const ReceivedFrame&)>& match, std::chrono::milliseconds timeout,
    std::vector<ReceivedFrame>* skipped) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Each read gets only what is left of the whole wait: if frames that don't match use up
        // 4000 of 10000 ms, the next read has 6000. At zero, frames already buffered are still
        // looked at.
        auto frame = readFrame(std::chrono::milliseconds(remainingMs(deadline)));
        if (!frame) return std::nullopt;
        if (match(*frame)) return frame;
        // Without `skipped` the passed-over frames are lost to later reads. The matching frame is
        // returned and not appended.
        if (skipped) skipped->push_back(std::move(*frame));
    }
}

bool LinkTestClient::sendRaw(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (fd_ < 0) return false;
        // The kernel may take only part of the bytes, so the loop goes on from `done`.
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that would end
        // the test process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool LinkTestClient::send(link::LinkMessageType type, std::span<const uint8_t> payload) {
    const auto frame = link::buildFrame(type, payload);
    return sendRaw(frame);
}

bool LinkTestClient::sendPasscode(const std::string& passcode) {
    // The payload is the characters alone, without a length or a terminating zero.
    return send(link::LinkMessageType::Passcode,
                {reinterpret_cast<const uint8_t*>(passcode.data()), passcode.size()});
}

bool LinkTestClient::sendFocusPoint(float x, float y) {
    return sendRaw(link::focusPointFrame(x, y));
}

bool LinkTestClient::sendRecordDuration(int32_t seconds) {
    return sendRaw(link::recordDurationFrame(seconds));
}

bool LinkTestClient::handshake(const std::optional<std::string>& passcode,
                               std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto frame = readFrame(std::chrono::milliseconds(remainingMs(deadline)));
        if (!frame) return false;
        if (frame->is(link::LinkMessageType::ConnectionAccepted)) return true;
        // Every request gets the same answer, however many come. Frames of other types are read
        // and dropped, so a caller that needs them must use waitUntil instead.
        if (frame->is(link::LinkMessageType::Passcode)) {
            if (!passcode) {
                error_ = "the camera asked for a passcode";
                return false;
            }
            if (!sendPasscode(*passcode)) return false;
        }
    }
}

bool LinkTestClient::setReceiveBufferSize(int bytes) {
    // Needs an open connection, and applies to that socket only: a later connect starts with the
    // default size again.
    return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

std::optional<uint16_t> portFromLogLine(const std::string& line) {
    // Takes the first "port" followed by at least one separator and one to five digits. The word
    // boundary refuses longer numbers, so "port 123456" gives none rather than 12345.
    static const std::regex kPort(R"(port[ (:=]+([0-9]{1,5})\b)");
    std::smatch m;
    if (!std::regex_search(line, m, kPort)) return std::nullopt;
    const long value = std::stol(m[1].str());
    // Five digits can still exceed a port's range, as 99999 does; 0 is refused too.
    if (value <= 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace vistrelo::testsupport
