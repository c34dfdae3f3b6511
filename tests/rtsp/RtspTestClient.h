#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vistrelo::rtsp::testing {

// An interleaved frame from the server: its channel and its bytes (an RTP or RTCP packet).
struct ReceivedFrame {
    uint8_t channel = 0;
    std::vector<uint8_t> data;
};

// A plain RTSP control connection to 127.0.0.1 for tests: sends raw bytes and reads whole
// responses (head and Content-Length body) and the "$" frames between them.
class RtspTestClient {
  public:
    // `receiveBuffer` > 0 caps the socket's receive buffer (SO_RCVBUF, before connecting).
    explicit RtspTestClient(uint16_t port, int receiveBuffer = 0);
    ~RtspTestClient();
    bool connected() const { return fd_ >= 0; }
    void sendRaw(const std::string& bytes);
    // The next whole response, or none on close or after the deadline (default 10 s).
    std::optional<std::string> readResponse(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next interleaved frame, or none on close or after the deadline.
    std::optional<ReceivedFrame> readFrame(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends a request and reads its response.
    std::optional<std::string> request(const std::string& bytes);
    // "$", channel, length, data.
    static std::string interleaved(uint8_t channel, const std::vector<uint8_t>& data);
    // True when the server closed the connection within the timeout.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void close();

  private:
    // Moves whole items from pending_ to responses_ and frames_.
    void split();
    // Reads once, waiting until the deadline; false on close or time-out.
    bool receive(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
    std::deque<std::string> responses_;
    std::deque<ReceivedFrame> frames_;
};

// A UDP socket on 127.0.0.1 with a system-chosen port.
class UdpReceiver {
  public:
    UdpReceiver();
    ~UdpReceiver();
    uint16_t port() const { return port_; }
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout);
    // Drains what is queued now; answers the number of datagrams.
    size_t drain();
    // The source port of the last datagram received.
    uint16_t lastSourcePort() const { return lastSourcePort_; }
    // One datagram from this socket to 127.0.0.1:`port`.
    void sendTo(uint16_t port, const std::vector<uint8_t>& datagram);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    uint16_t lastSourcePort_ = 0;
};

// The big-endian 32-bit value at `at`.
inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// The value of header `name` in a response, or empty.
std::string headerValue(const std::string& response, const std::string& name);

}  // namespace vistrelo::rtsp::testing
