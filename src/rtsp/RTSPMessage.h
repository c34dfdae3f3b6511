#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vistrelo::rtsp {

// One RTSP request (RFC 2326) as it arrived on a control connection, and the start of its
// response.
//
// The request text is split at every CR LF; the method word is the first word of the first
// line, kept in the case it was sent in; CSeq is the request's sequence number. Header lookup
// matches a line "Name: value" whose name equals the asked name without regard to case; a line
// with no colon or with more than one never matches.
//
// Bytes that are not valid UTF-8, a request without a second line, or one without a CSeq
// header yield no message (and one log line: "msg parse error" or "no cseq").
// A value type; not shared between threads.
class RTSPMessage {
  public:
    // The bytes of one whole request (head only).
    static std::optional<RTSPMessage> createWithData(std::span<const uint8_t> data);
    static std::optional<RTSPMessage> createWithData(std::string_view text);

    // The trimmed value of header `name`, or none.
    std::optional<std::string> valueForOption(std::string_view name) const;

    // "RTSP/1.0 <code> <text>\r\nCSeq: <sequence>\r\n": the head of the response, left open for
    // the caller's header lines and the empty line that ends it.
    std::string createResponse(int32_t code, std::string_view text) const;

    const std::string& command() const { return _request; }
    // The request URL: the second word of the request line; empty when there is none.
    std::string url() const;
    void setCommand(std::string command) { _request = std::move(command); }
    int32_t sequence() const { return _cseq; }
    void setSequence(int32_t sequence) { _cseq = sequence; }

  private:
    RTSPMessage() = default;
    bool initWithData(std::span<const uint8_t> data);

    std::vector<std::string> _lines;
    std::string _request;
    int32_t _cseq = 0;
};

// What a session does with the bytes of one whole request before it parses them (RFC 2326
// 7.1 and 12.17): a request whose CSeq header can be read (a value of 1 to 9 digits) but which
// is otherwise malformed is answered 400, or 505 when its version is another RTSP version; one
// whose CSeq cannot be read cannot be answered, and its connection is closed. A well-formed
// request is handed to RTSPMessage::createWithData. A request line is well formed when it is
// three words, one space apart, the last "RTSP/1.0"; header lines are not checked here.
struct RequestVerdict {
    enum Kind { kWellFormed, kBadRequest, kVersionNotSupported, kUnanswerable };
    Kind kind = kWellFormed;
    int32_t cseq = 0;  // for kBadRequest and kVersionNotSupported
    bool operator==(const RequestVerdict&) const = default;
};
RequestVerdict classifyRequest(std::span<const uint8_t> request);
RequestVerdict classifyRequest(std::string_view request);

// The integer at the start of `text` the way a C-style text-to-int reads it: leading white
// space skipped, an optional sign, the digits that follow; 0 when there are none. Clamped to
// the 32-bit range.
int32_t leadingInt(std::string_view text);

// A binary frame interleaved with the requests on a control connection (RFC 2326 10.12): "$",
// a one-byte channel, a 16-bit big-endian length, then that many bytes (an RTP or RTCP
// packet).
struct InterleavedFrame {
    static constexpr uint8_t kMagic = '$';
    static constexpr size_t kHeaderSize = 4;
    uint8_t channel = 0;
    std::vector<uint8_t> data;
    bool operator==(const InterleavedFrame&) const = default;
};

// Gathers the bytes of a control connection into whole requests and interleaved frames.
//
// A request ends at the empty line after its header lines; a Content-Length header adds that
// many body bytes, which are consumed and not handed on. Empty lines before a request are
// skipped. A request (head plus body) larger than kMaxRequestBytes puts the framer in a sticky
// overflow state: the connection is to be closed. An item that starts with "$" is an
// interleaved frame, never a request; its length field bounds it (65,535 bytes at most).
// Callers take frames with nextInterleaved() and requests with next() until both give none.
// Not thread-safe.
class RequestFramer {
  public:
    static constexpr size_t kMaxRequestBytes = 64 * 1024;

    void append(std::span<const uint8_t> bytes);
    // The head of the next whole request (up to and including its empty line), or none while
    // the request is incomplete, while an interleaved frame comes first, or after an overflow.
    std::optional<std::vector<uint8_t>> next();
    // The next interleaved frame, or none while it is incomplete or a request comes first.
    std::optional<InterleavedFrame> nextInterleaved();
    bool overflowed() const { return overflow_; }
    size_t buffered() const { return buffer_.size() - start_; }

  private:
    void skipEmptyLines();
    // Lets go of handed-on bytes while an item is incomplete, so the buffer stays bounded.
    void compact();

    std::vector<uint8_t> buffer_;
    size_t start_ = 0;     // first byte not yet handed on
    size_t searched_ = 0;  // bytes after start_ already searched for the end of the head
    bool overflow_ = false;
};

}  // namespace vistrelo::rtsp
