#pragma once

// The link's frame: [u32 little-endian length = 1 + payload size][u8 type][payload].
// Pure format code: no sockets, no state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vistrelo::link {

enum class LinkMessageType : uint8_t {
    SwapCamera = 1,
    RotateCamera = 2,
    TorchOn = 3,
    TorchOff = 4,
    TorchAvailable = 5,
    TorchUnavailable = 6,
    VideoMode = 7,
    PhotoMode = 8,
    TakePhoto = 9,
    ForceKeyFrame = 10,
    RecordStart = 11,
    RecordStop = 12,
    RecordDuration = 13,
    VideoConfig = 14,
    AudioConfig = 15,
    VideoFrame = 16,
    AudioSamples = 17,
    PhotoJpeg = 18,
    ToggleMirroring = 19,
    FocusPoint = 20,
    ZoomIn = 21,
    ZoomOut = 22,
    BatteryStatus = 23,
    AllowAutoLock = 24,
    ShowControls = 25,
    HideControls = 26,
    Passcode = 27,
    ConnectionAccepted = 28,
    ResolutionHigh = 29,
    Resolution1280x720 = 30,
    Resolution640x480 = 31,
};

// The name of a code ("SwapCamera"), or "Unknown" for 0 and 32..255.
std::string_view linkMessageName(uint8_t code);
inline constexpr uint8_t kLowestLinkCode = 1;
inline constexpr uint8_t kHighestLinkCode = 31;

inline constexpr size_t kHeaderSize = 4;
// Read labels of the link: a 4-byte header, then its body.
inline constexpr long kHeaderReadTag = 1;
inline constexpr long kBodyReadTag = 2;
inline constexpr long kWriteTag = 0;
// Largest body accepted from a peer. Commands are a few bytes; a passcode is short text.
inline constexpr uint32_t kMaxIncomingBodyLength = 1u << 20;

// Little-endian field writers and readers.
void putU16(std::vector<uint8_t>& out, uint32_t value);  // low 16 bits
void putU32(std::vector<uint8_t>& out, uint32_t value);
void putF32(std::vector<uint8_t>& out, float value);
uint16_t getU16(const uint8_t* p);
uint32_t getU32(const uint8_t* p);
int32_t getI32(const uint8_t* p);
float getF32(const uint8_t* p);
double getF64(const uint8_t* p);

// The length and type that start a frame with `payloadSize` bytes of payload.
std::array<uint8_t, kHeaderSize + 1> frameHead(uint8_t type, size_t payloadSize);
// Builds a whole frame in one buffer: the payload parts are copied once, in order.
std::vector<uint8_t> buildFrame(uint8_t type,
                                std::initializer_list<std::span<const uint8_t>> parts);
std::vector<uint8_t> buildFrame(LinkMessageType type, std::span<const uint8_t> payload = {});

// The frames of the link, one builder each.
std::vector<uint8_t> videoConfigFrame(std::span<const uint8_t> record, int32_t width,
                                      int32_t height);
std::vector<uint8_t> videoFrameFrame(std::span<const uint8_t> frame, double time);
// The bytes around a VideoFrame's encoded data: length and type before it, the time after it.
// videoFrameFrame() is the three together; the senders write them as pieces around the data.
std::array<uint8_t, kHeaderSize + 1> videoFrameHead(size_t frameSize);
std::array<uint8_t, 8> videoFrameTail(double time);
std::vector<uint8_t> audioConfigFrame(std::span<const uint8_t> codecBytes, int32_t channels,
                                      int32_t rate);
std::vector<uint8_t> focusPointFrame(float x, float y);
std::vector<uint8_t> batteryStatusFrame(uint32_t state, float level);
std::vector<uint8_t> recordDurationFrame(int32_t seconds);

// What a header announces.
enum class HeaderVerdict { Body, Empty, TooLong };
HeaderVerdict classifyHeader(uint32_t length);

// A received body split into its type and payload.
struct LinkMessage {
    uint8_t type = 0;
    std::span<const uint8_t> payload;
};
std::optional<LinkMessage> parseBody(std::span<const uint8_t> body);

// Payload readers for the commands with arguments; none when the payload is shorter than its
// layout. Extra bytes are ignored.
std::optional<int32_t> readRecordDuration(std::span<const uint8_t> payload);
struct FocusPointPayload {
    float x;
    float y;
};
std::optional<FocusPointPayload> readFocusPoint(std::span<const uint8_t> payload);

// Incremental frame reader for peers that read a byte stream (the receiver, test clients):
// feed bytes, take whole messages.
class FrameReader {
  public:
    void feed(std::span<const uint8_t> bytes);
    // The next whole frame's body (type + payload), if one has arrived.
    std::optional<std::vector<uint8_t>> next();
    bool failed() const { return failed_; }  // a header announced 0 or an oversize length
    void setMaxBodyLength(uint32_t max) { maxBody_ = max; }

  private:
    std::vector<uint8_t> buffer_;
    size_t offset_ = 0;
    bool failed_ = false;
    uint32_t maxBody_ = 64u << 20;
};

}  // namespace vistrelo::link
