/*
 * Turns link messages into bytes and back. The frame builders collect their fields in a small
 * buffer and pass it, with any raw data, to buildFrame, which puts the length and type in front.
 * In the other direction FrameReader cuts a byte stream into bodies, parseBody splits off the
 * type, and the payload readers check the size before decoding. Numbers are assembled by shifts,
 * so the host's byte order does not affect the layout.
 */
#include "link/LinkProtocol.h"

#include <array>
#include <bit>
#include <cstring>

namespace vistrelo::link {

static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

// 1280 is 0x0500 and goes out as 00 05.
void putU16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void putU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The float's bit pattern is sent unchanged: 0.5 is 0x3F000000 and goes out as 00 00 00 3F.
void putF32(std::vector<uint8_t>& out, float value) {
    putU32(out, std::bit_cast<uint32_t>(value));
}

// Like the other readers it checks no bounds; the caller must have made sure that enough bytes
// follow p.
uint16_t getU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t getU32(const uint8_t* p) {
    // Widened before shifting, because a byte promotes to int and a top byte of 0x80 or more
    // shifted by 24 would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int32_t getI32(const uint8_t* p) {
    return static_cast<int32_t>(getU32(p));
}
float getF32(const uint8_t* p) {
    return std::bit_cast<float>(getU32(p));
}

double getF64(const uint8_t* p) {
    uint64_t bits = 0;
    // Runs from the last byte down, so p[0] ends up in the lowest eight bits.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
    return std::bit_cast<double>(bits);
}

std::array<uint8_t, kHeaderSize + 1> frameHead(uint8_t type, size_t payloadSize) {
    // The type byte counts towards the length but the four length bytes do not: an 8-byte payload
    // gives 09 00 00 00, then the type.
    const auto length = static_cast<uint32_t>(payloadSize + 1);
    return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24), type};
}

std::vector<uint8_t> buildFrame(uint8_t type,
                                std::initializer_list<std::span<const uint8_t>> parts) {
    size_t payloadSize = 0;
    // The total is needed before any payload is copied, since the length comes first; it also lets
    // the frame be allocated once.
    for (const auto& part : parts) payloadSize += part.size();
    const auto head = frameHead(type, payloadSize);
    std::vector<uint8_t> frame;
    frame.reserve(head.size() + payloadSize);
    for (const uint8_t byte : head) frame.push_back(byte);
    for (const auto& part : parts) frame.insert(frame.end(), part.begin(), part.end());
    return frame;
}

std::vector<uint8_t> buildFrame(LinkMessageType type, std::span<const uint8_t> payload) {
    return buildFrame(static_cast<uint8_t>(type), {payload});
}

std::vector<uint8_t> videoConfigFrame(std::span<const uint8_t> record, int32_t width,
                                      int32_t height) {
    std::vector<uint8_t> size;
    putU16(size, static_cast<uint32_t>(width));
    putU16(size, static_cast<uint32_t>(height));
    // The parts are only views, so the size vector has to live until buildFrame has copied it.
    return buildFrame(static_cast<uint8_t>(LinkMessageType::VideoConfig), {size, record});
}

std::array<uint8_t, kHeaderSize + 1> videoFrameHead(size_t frameSize) {
    // The 8 added bytes are the time after the data: 100 encoded bytes make a payload of 108 and a
    // length of 109.
    return frameHead(static_cast<uint8_t>(LinkMessageType::VideoFrame), frameSize + 8);
}

std::array<uint8_t, 8> videoFrameTail(double time) {
    const auto bits = std::bit_cast<uint64_t>(time);
    std::array<uint8_t, 8> tail{};
    // Lowest byte first, the order getF64 expects.
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(bits >> (8 * i));
    return tail;
}

std::vector<uint8_t> videoFrameFrame(std::span<const uint8_t> frame, double time) {
    const auto tail = videoFrameTail(time);
    return buildFrame(static_cast<uint8_t>(LinkMessageType::VideoFrame), {frame, tail});
}

std::vector<uint8_t> audioConfigFrame(std::span<const uint8_t> codecBytes, int32_t channels,
                                      int32_t rate) {
    std::vector<uint8_t> fields;
    putU16(fields, static_cast<uint32_t>(channels));
    putU16(fields, static_cast<uint32_t>(rate));
    return buildFrame(static_cast<uint8_t>(LinkMessageType::AudioConfig), {fields, codecBytes});
}

std::vector<uint8_t> focusPointFrame(float x, float y) {
    std::vector<uint8_t> payload;
    putF32(payload, x);
    putF32(payload, y);
    return buildFrame(LinkMessageType::FocusPoint, payload);
}

std::vector<uint8_t> batteryStatusFrame(uint32_t state, float level) {
    std::vector<uint8_t> payload;
    putU32(payload, state);
    putF32(payload, level);
    return buildFrame(LinkMessageType::BatteryStatus, payload);
}

std::vector<uint8_t> recordDurationFrame(int32_t seconds) {
    std::vector<uint8_t> payload;
    // The cast keeps the bits, and getI32 restores the sign on the other side.
    putU32(payload, static_cast<uint32_t>(seconds));
    return buildFrame(LinkMessageType::RecordDuration, payload);
}

// A body holds at least its type byte, so a length of 0 is never valid. The limit here is
// kMaxIncomingBodyLength, separate from the one FrameReader keeps for itself.
HeaderVerdict classifyHeader(uint32_t length) {
    if (length == 0) return HeaderVerdict::Empty;
    if (length > kMaxIncomingBodyLength) return HeaderVerdict::TooLong;
    return HeaderVerdict::Body;
}

std::optional<LinkMessage> parseBody(std::span<const uint8_t> body) {
    if (body.empty()) return std::nullopt;
    // The payload is a view into body, valid only while the caller's bytes are; a body of one byte
    // gives an empty payload.
    return LinkMessage{body[0], body.subspan(1)};
}

std::optional<int32_t> readRecordDuration(std::span<const uint8_t> payload) {
    if (payload.size() < minimumPayloadSize(PayloadLayout::Seconds)) return std::nullopt;
    return getI32(payload.data());
}

std::optional<FocusPointPayload> readFocusPoint(std::span<const uint8_t> payload) {
    if (payload.size() < minimumPayloadSize(PayloadLayout::Point)) return std::nullopt;
    return FocusPointPayload{getF32(payload.data()), getF32(payload.data() + 4)};
}

void FrameReader::feed(std::span<const uint8_t> bytes) {
    // When everything has been taken the buffer is emptied without moving a byte; otherwise the
    // start of an unfinished frame must stay in front of the new bytes.
    if (offset_ > 0 && offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<uint8_t>> FrameReader::next() {
    if (failed_ || buffer_.size() - offset_ < kHeaderSize) return std::nullopt;
    const uint32_t length = getU32(buffer_.data() + offset_);
    // After a bad length the next frame's start is unknown, so the failure is permanent and every
    // later call returns nothing.
    if (length == 0 || length > maxBody_) {
        failed_ = true;
        return std::nullopt;
    }
    // offset_ has not moved yet, so the header is read again on the next call, once more bytes
    // have been fed.
    if (buffer_.size() - offset_ - kHeaderSize < length) return std::nullopt;
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(offset_ + kHeaderSize);
    // Copied out, so the body stays valid through the erase below and later feeds.
    std::vector<uint8_t> body(begin, begin + length);
    offset_ += kHeaderSize + length;
    // Taken bytes are removed only past 1 MiB and when they exceed half the buffer, so each erase
    // moves fewer bytes than it frees: 1.5 MiB taken of 2 MiB moves 0.5 MiB, while 1.5 MiB of 4
    // MiB waits.
    if (offset_ > (1u << 20) && offset_ * 2 > buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    return body;
}

}  // namespace vistrelo::link
