#pragma once

// A small blocking peer of the link for tests: connects to a camera on loopback, reads whole
// frames with a deadline and sends commands. One thread uses an object at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/LinkProtocol.h"

namespace vistrelo::testsupport {

// One received frame: its type code and payload (the bytes after the type).
struct ReceivedFrame {
    uint8_t type = 0;
    std::vector<uint8_t> payload;

    link::LinkMessageType messageType() const { return static_cast<link::LinkMessageType>(type); }
    bool is(link::LinkMessageType t) const { return type == static_cast<uint8_t>(t); }
};

class LinkTestClient {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

    LinkTestClient() = default;
    ~LinkTestClient();
    LinkTestClient(const LinkTestClient&) = delete;
    LinkTestClient& operator=(const LinkTestClient&) = delete;

    // Connects to host:port (host a numeric loopback address), retrying refused connections
    // until `timeout` has passed. False when no connection was made; error() says why.
    bool connect(uint16_t port, const std::string& host = "127.0.0.1",
                 std::chrono::milliseconds timeout = kDefaultTimeout);
    // Connections made after this come from `address` (another loopback address such as
    // 127.0.0.2 stands for another host). IPv4 only.
    void setSourceAddress(std::string address) { sourceAddress_ = std::move(address); }
    bool isConnected() const { return fd_ >= 0; }
    // Shrinks the socket's receive buffer, so that a peer that stops reading falls behind
    // quickly (the kernel otherwise takes megabytes on loopback).
    bool setReceiveBufferSize(int bytes);
    void close();

    // The next whole frame, or none when the deadline passes, the peer closes or the stream is
    // malformed (peerClosed() and error() tell which).
    std::optional<ReceivedFrame> readFrame(std::chrono::milliseconds timeout = kDefaultTimeout);
    // Reads until a frame of `type` arrives; the frames read before it are appended to
    // `skipped` when given.
    std::optional<ReceivedFrame> waitFor(link::LinkMessageType type,
                                         std::chrono::milliseconds timeout = kDefaultTimeout,
                                         std::vector<ReceivedFrame>* skipped = nullptr);
    // Reads until `match` accepts a frame.
    std::optional<ReceivedFrame> waitUntil(const std::function<bool(const ReceivedFrame&)>& match,
                                           std::chrono::milliseconds timeout = kDefaultTimeout,
                                           std::vector<ReceivedFrame>* skipped = nullptr);

    // Writes whole frames; false when the connection is gone.
    bool sendRaw(std::span<const uint8_t> bytes);
    bool send(link::LinkMessageType type, std::span<const uint8_t> payload = {});
    bool sendCommand(link::LinkMessageType type) { return send(type); }
    bool sendPasscode(const std::string& passcode);
    bool sendFocusPoint(float x, float y);
    bool sendRecordDuration(int32_t seconds);

    // Reads through the accept sequence: answers Passcode requests with `passcode` (or fails
    // on the first request when none is given) until ConnectionAccepted arrives.
    bool handshake(const std::optional<std::string>& passcode = std::nullopt,
                   std::chrono::milliseconds timeout = kDefaultTimeout);

    bool peerClosed() const { return peerClosed_; }
    const std::string& error() const { return error_; }
    uint64_t bytesReceived() const { return bytesReceived_; }

  private:
    std::string sourceAddress_;
    int fd_ = -1;
    link::FrameReader reader_;
    bool peerClosed_ = false;
    std::string error_;
    uint64_t bytesReceived_ = 0;
};

// Parses the port out of a log line that names it like "... port(40123)" or "port 40123";
// none when the line names no port.
std::optional<uint16_t> portFromLogLine(const std::string& line);

}  // namespace vistrelo::testsupport
