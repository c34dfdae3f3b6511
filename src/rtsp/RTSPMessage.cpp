/*
 * Turns the bytes of an RTSP control connection into requests and reads the fields of one request.
 * RequestFramer gathers bytes as they arrive and hands them on in order: next() yields request
 * heads and nextInterleaved() yields "$" frames. Each of the two returns nothing while the front
 * of the buffer belongs to the other, so a reader has to try both until neither yields. A head can
 * then be graded by classifyRequest, which works on raw bytes, and parsed into an RTSPMessage for
 * its method, URL, headers and the start of the answer.
 */
#include "rtsp/RTSPMessage.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "platform/Log.h"
#include "platform/Utf8.h"

namespace vistrelo::rtsp {
namespace {

constexpr std::string_view kLineBreak = "\r\n";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Compares ASCII header names. The casts matter because std::tolower is undefined for negative
// char values, which bytes above 127 can be.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Every piece between occurrences of `separator`, empty pieces included.
std::vector<std::string_view> splitAll(std::string_view text, std::string_view separator) {
    // The pieces are views into `text`, so they must not outlive it. `separator` must not be
    // empty, or the search would never advance. "a\r\n\r\n" split at CR LF gives "a" and two empty
    // pieces, and an empty text gives one empty piece.
    std::vector<std::string_view> pieces;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(from));
            return pieces;
        }
        pieces.push_back(text.substr(from, at - from));
        from = at + separator.size();
    }
}

}  // namespace

// Reads an optional sign and the digits after leading white space and ignores what follows:
// "12abc" gives 12, and text without digits gives 0. Values out of range are clamped to the
// int32_t limits.
int32_t leadingInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    // One more than the int32_t maximum, so that the minimum can be reached when negated. Capping
    // at each digit also keeps value * 10 within int64_t however many digits come.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = std::min(kLimit, value * 10 + (text[i] - '0'));
        ++i;
    }
    if (negative) return static_cast<int32_t>(-value);
    return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

std::optional<RTSPMessage> RTSPMessage::createWithData(std::span<const uint8_t> data) {
    RTSPMessage message;
    if (!message.initWithData(data)) return std::nullopt;
    return message;
}

std::optional<RTSPMessage> RTSPMessage::createWithData(std::string_view text) {
    return createWithData(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Text that is not valid UTF-8 adds no lines and so fails the same check as text without a line
// break. The line count must be checked before _lines[0] is read.
bool RTSPMessage::initWithData(std::span<const uint8_t> data) {
    if (platform::isValidUtf8(data)) {
        const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
        for (std::string_view line : splitAll(text, kLineBreak)) _lines.emplace_back(line);
    }
    if (_lines.size() < 2) {
        platform::logLine("msg parse error");
        return false;
    }
    const std::string_view first = _lines[0];
    _request = std::string(first.substr(0, first.find(' ')));
    const auto cseq = valueForOption("CSeq");
    if (!cseq) {
        platform::logLine("no cseq");
        return false;
    }
    // More lenient than classifyRequest: a CSeq value without leading digits becomes 0 here
    // instead of failing.
    _cseq = leadingInt(*cseq);
    return true;
}

// The second word of the request line, or empty when the line has no space. Without a second
// space, everything after the first is returned.
std::string RTSPMessage::url() const {
    const std::string_view first = _lines.empty() ? std::string_view() : _lines[0];
    const size_t start = first.find(' ');
    if (start == std::string_view::npos) return {};
    const std::string_view rest = first.substr(start + 1);
    return std::string(rest.substr(0, rest.find(' ')));
}

// The search starts after the request line, and the first matching line wins. The name must match
// right up to the colon apart from case, while the value is trimmed.
std::optional<std::string> RTSPMessage::valueForOption(std::string_view name) const {
    for (size_t i = 1; i < _lines.size(); ++i) {
        const std::string_view line = _lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (line.find(':', colon + 1) != std::string_view::npos) continue;
        if (!equalsIgnoringCase(line.substr(0, colon), name)) continue;
        return std::string(trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

// Ends after the CSeq line without the empty line that closes a response, so further header lines
// can still be appended.
std::string RTSPMessage::createResponse(int32_t code, std::string_view text) const {
    std::string response = "RTSP/1.0 ";
    response += std::to_string(code);
    response += ' ';
    response += text;
    response += "\r\nCSeq: ";
    response += std::to_string(_cseq);
    response += "\r\n";
    return response;
}

RequestVerdict classifyRequest(std::span<const uint8_t> request) {
    return classifyRequest(
        std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
}

// The CSeq is settled first because it decides whether an answer is possible at all; only then do
// encoding, request line and version choose between the verdicts.
RequestVerdict classifyRequest(std::string_view request) {
    const std::vector<std::string_view> lines = splitAll(request, kLineBreak);
    // The CSeq is looked for in the raw bytes, so that even a request that is not valid text
    // can be answered.
    std::optional<int32_t> cseq;
    for (size_t i = 1; i < lines.size() && !cseq; ++i) {
        const std::string_view line = lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !equalsIgnoringCase(line.substr(0, colon), "CSeq"))
            continue;
        const std::string_view value = trim(line.substr(colon + 1));
        // At most nine digits, so the value, 999999999 at the most, fits an int32_t without
        // clamping.
        const bool digits =
            !value.empty() && value.size() <= 9 &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        // The first CSeq line decides: if its value is malformed, a later one is not tried and the
        // request is unanswerable.
        if (!digits) break;
        cseq = leadingInt(value);
    }
    if (!cseq) return {RequestVerdict::kUnanswerable, 0};
    if (!platform::isValidUtf8(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(request.data()), request.size())))
        return {RequestVerdict::kBadRequest, *cseq};
    // Two spaces in a row make an empty piece and so fail the three-word test. splitAll returns at
    // least one piece, so lines[0] exists even for an empty request.
    const std::vector<std::string_view> words = splitAll(lines[0], " ");
    const bool threeWords = words.size() == 3 && std::none_of(words.begin(), words.end(),
                                                              [](auto w) { return w.empty(); });
    if (!threeWords) return {RequestVerdict::kBadRequest, *cseq};
    const std::string_view version = words[2];
    if (version == "RTSP/1.0") return {RequestVerdict::kWellFormed, *cseq};
    // "RTSP/2.0" gets the version verdict, while a bare "RTSP/" or another protocol name is a bad
    // request.
    if (version.substr(0, 5) == "RTSP/" && version.size() > 5)
        return {RequestVerdict::kVersionNotSupported, *cseq};
    return {RequestVerdict::kBadRequest, *cseq};
}

void RequestFramer::append(std::span<const uint8_t> bytes) {
    // Once overflow_ is set, further bytes are dropped and both readers return nothing.
    if (overflow_) return;
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void RequestFramer::skipEmptyLines() {
    // Empty lines between requests (some clients end a request with an extra CR LF).
    while (buffer_.size() - start_ >= 2 && buffer_[start_] == '\r' && buffer_[start_ + 1] == '\n') {
        start_ += 2;
        // searched_ counts from start_, so it has to be reset whenever start_ moves past consumed
        // bytes.
        searched_ = 0;
    }
}

// Erases consumed bytes only once they exceed the request limit, so the cost of moving the rest is
// not paid on each read. searched_ stays valid because it is relative to start_, but pointers into
// the buffer do not.
void RequestFramer::compact() {
    if (start_ > kMaxRequestBytes) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
        start_ = 0;
    }
}

std::optional<InterleavedFrame> RequestFramer::nextInterleaved() {
    if (overflow_) return std::nullopt;
    skipEmptyLines();
    const size_t available = buffer_.size() - start_;
    if (available == 0 || buffer_[start_] != InterleavedFrame::kMagic) return std::nullopt;
    if (available < InterleavedFrame::kHeaderSize) return std::nullopt;
    // With length bytes 0x01 0x02 the payload is 258 bytes, and the frame is taken only when the
    // header and all of them have arrived.
    const uint8_t* base = buffer_.data() + start_;
    // "$", channel, length (16 bits, big-endian), data.
    const size_t length = (size_t{base[2]} << 8) | base[3];
    if (available < InterleavedFrame::kHeaderSize + length) {
        compact();
        return std::nullopt;
    }
    // The payload is copied out before the buffer may be cleared below.
    InterleavedFrame frame{base[1],
                           std::vector<uint8_t>(base + InterleavedFrame::kHeaderSize,
                                                base + InterleavedFrame::kHeaderSize + length)};
    start_ += InterleavedFrame::kHeaderSize + length;
    searched_ = 0;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return frame;
}

std::optional<std::vector<uint8_t>> RequestFramer::next() {
    if (overflow_) return std::nullopt;
    skipEmptyLines();
    const uint8_t* base = buffer_.data() + start_;
    const size_t available = buffer_.size() - start_;
    // A "$" at the front starts an interleaved frame, which nextInterleaved() must take before any
    // request behind it can be read.
    if (available > 0 && base[0] == InterleavedFrame::kMagic) return std::nullopt;
    static constexpr uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
    // Resumes three bytes before the end of the last search, as the four-byte terminator may
    // straddle two reads. If 10 bytes ended in CR LF CR, the search restarts at 7 and finds the
    // end when the LF arrives.
    const size_t from = searched_ >= 3 ? searched_ - 3 : 0;
    const uint8_t* end = std::search(base + from, base + available, kEnd, kEnd + 4);
    if (end == base + available) {
        searched_ = available;
        if (available > kMaxRequestBytes) overflow_ = true;
        compact();  // keep the buffer from growing with handed-on bytes
        return std::nullopt;
    }
    const size_t headLength = static_cast<size_t>(end - base) + 4;
    if (headLength > kMaxRequestBytes) {
        overflow_ = true;
        return std::nullopt;
    }
    // Content-Length, if any: a body follows the head.
    size_t bodyLength = 0;
    {
        const std::string_view head(reinterpret_cast<const char*>(base), headLength);
        for (std::string_view line : splitAll(head, kLineBreak)) {
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            if (!equalsIgnoringCase(trim(line.substr(0, colon)), "Content-Length")) continue;
            const int32_t value = leadingInt(line.substr(colon + 1));
            // Rejecting negative and oversized lengths here keeps the cast and the sum below from
            // wrapping.
            if (value < 0 || static_cast<size_t>(value) > kMaxRequestBytes) {
                overflow_ = true;
                return std::nullopt;
            }
            bodyLength = static_cast<size_t>(value);
        }
    }
    if (headLength + bodyLength > kMaxRequestBytes) {
        overflow_ = true;
        return std::nullopt;
    }
    // Neither length is kept between calls, so the head is found and parsed again when more bytes
    // arrive.
    if (available < headLength + bodyLength) {
        searched_ = 0;  // the head is complete; wait for the body
        return std::nullopt;
    }
    // Only the head is returned; the body is consumed and discarded. A head of 100 bytes with
    // Content-Length 20 moves start_ by 120.
    std::vector<uint8_t> request(base, base + headLength);
    start_ += headLength + bodyLength;
    searched_ = 0;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return request;
}

}  // namespace vistrelo::rtsp
