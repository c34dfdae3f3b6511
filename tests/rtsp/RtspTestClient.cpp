/*
 * Test-side RTSP control client and UDP receiver, built on loopback sockets with poll for the time
 * limits. Bytes from the control connection gather in pending_; split() cuts them into responses_
 * and frames_, and the read methods take from the front of those queues, so a reader waiting for
 * one kind keeps the other for later. A negative fd_ marks an RTSP connection that failed or was
 * closed, and sending, receiving and closing check it first.
 */
#include "rtsp/RtspTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/TempDir.h"

namespace vistrelo::rtsp::testing {

using Clock = std::chrono::steady_clock;

RtspTestClient::RtspTestClient(uint16_t port, int receiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // TCP settles window scaling during the handshake, so a buffer limit has to be set before
    // connect.
    if (receiveBuffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RtspTestClient::~RtspTestClient() {
    close();
}

void RtspTestClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RtspTestClient::sendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which
        // would end the test process. The rest of the bytes is then dropped without a report.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

void RtspTestClient::split() {
    for (;;) {
        if (!pending_.empty() && pending_[0] == '$') {
            if (pending_.size() < 4) return;
            // The casts through uint8_t stop a signed char from extending its sign: length bytes
            // 0x01 0x90 give 400, so the whole frame needs 404 bytes in pending_.
            const size_t length = (size_t{static_cast<uint8_t>(pending_[2])} << 8) |
                                  static_cast<uint8_t>(pending_[3]);
            if (pending_.size() < 4 + length) return;
            frames_.push_back(
                {static_cast<uint8_t>(pending_[1]),
                 std::vector<uint8_t>(pending_.begin() + 4, pending_.begin() + 4 + length)});
            pending_.erase(0, 4 + length);
            continue;
        }
        const size_t end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        // The head keeps its blank line so that headerValue finds a line end after the last header
        // too. An incomplete body leaves pending_ untouched, and the head is parsed again once
        // more bytes arrive.
        const std::string head = pending_.substr(0, end + 4);
        const std::string length = headerValue(head, "Content-Length");
        const size_t body = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
        if (pending_.size() < head.size() + body) return;
        responses_.push_back(pending_.substr(0, head.size() + body));
        pending_.erase(0, head.size() + body);
    }
}

bool RtspTestClient::receive(Clock::time_point deadline) {
    if (fd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // True here means only that the caller should try again; if the time is up, its next call
    // returns false. An interrupted poll takes the same way and doesn't cut the wait short.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    split();
    return true;
}

std::optional<std::string> RtspTestClient::readResponse(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    split();
    while (responses_.empty()) {
        if (!receive(deadline)) return std::nullopt;
    }
    std::string response = std::move(responses_.front());
    responses_.pop_front();
    return response;
}

std::optional<ReceivedFrame> RtspTestClient::readFrame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    split();
    while (frames_.empty()) {
        if (!receive(deadline)) return std::nullopt;
    }
    ReceivedFrame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

std::string RtspTestClient::interleaved(uint8_t channel, const std::vector<uint8_t>& data) {
    // The length field has 16 bits, so data may hold at most 65535 bytes; a size of 300 is written
    // as 0x01 0x2C.
    std::string frame = {'$', static_cast<char>(channel), static_cast<char>(data.size() >> 8),
                         static_cast<char>(data.size() & 0xFF)};
    return frame + std::string(data.begin(), data.end());
}

// Answers the oldest unread response, so an earlier one left in the queue would be taken for this
// request's.
std::optional<std::string> RtspTestClient::request(const std::string& bytes) {
    sendRaw(bytes);
    return readResponse();
}

bool RtspTestClient::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (fd_ >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        // Bytes read here are thrown away rather than added to pending_, so readResponse and
        // readFrame can't return them afterwards.
        char buffer[8192];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
    return true;
}

UdpReceiver::UdpReceiver() {
    fd_ = testsupport::bindLoopback(SOCK_DGRAM, port_);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

UdpReceiver::~UdpReceiver() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<uint8_t>> UdpReceiver::receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> data(65536);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(fd_, data.data(), data.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) return std::nullopt;
    lastSourcePort_ = ntohs(from.sin_port);
    data.resize(static_cast<size_t>(n));
    return data;
}

// MSG_DONTWAIT ends the loop with an error once the queue is empty. An empty datagram returns 0
// and still counts, and one over 2048 bytes is cut but counts once.
size_t UdpReceiver::drain() {
    size_t n = 0;
    uint8_t buffer[2048];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++n;
    return n;
}

void UdpReceiver::sendTo(uint16_t port, const std::vector<uint8_t>& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
}

std::string headerValue(const std::string& response, const std::string& name) {
    size_t at = 0;
    while ((at = response.find("\r\n", at)) != std::string::npos) {
        at += 2;
        // The search begins after the first line end, so the status line is never matched. Names
        // compare case-sensitively, and the second compare runs only after a full match, which
        // keeps its position within the string.
        if (response.compare(at, name.size(), name) == 0 &&
            response.compare(at + name.size(), 1, ":") == 0) {
            size_t from = at + name.size() + 1;
            while (from < response.size() && response[from] == ' ') ++from;
            return response.substr(from, response.find("\r\n", from) - from);
        }
    }
    return {};
}

}  // namespace vistrelo::rtsp::testing
