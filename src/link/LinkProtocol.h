#pragma once

// The link's frame: [u32 little-endian length = 1 + payload size][u8 type][payload].
// Pure format code: no sockets, no state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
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

// How a payload is laid out, in one direction. Fields are little-endian, without padding.
enum class PayloadLayout : uint8_t {
    Unused,       // the message is not sent in this direction
    Empty,        // no payload
    Seconds,      // i32 seconds
    Point,        // f32 x, f32 y, each normally 0..1
    VideoConfig,  // u16 width, u16 height, AVC decoder configuration record (rest, may be empty)
    AudioConfig,  // u16 channels, u16 sample rate, 2 codec bytes
    VideoFrame,   // encoded access unit (rest before the time), f64 time
    Battery,      // u32 state, f32 level
    Bytes,        // the rest: PCM samples or a JPEG file
    Text,         // the rest: UTF-8 text without a terminator
};

// The fewest payload bytes a layout needs; a shorter payload is not acted on.
constexpr size_t minimumPayloadSize(PayloadLayout layout) {
    switch (layout) {
        case PayloadLayout::Seconds:
            return 4;
        case PayloadLayout::Point:
        case PayloadLayout::VideoFrame:
        case PayloadLayout::Battery:
            return 8;
        case PayloadLayout::VideoConfig:
            return 4;
        case PayloadLayout::AudioConfig:
            return 6;
        case PayloadLayout::Unused:
        case PayloadLayout::Empty:
        case PayloadLayout::Bytes:
        case PayloadLayout::Text:
            return 0;
    }
    return 0;
}

// Who sends a message: the receiver (to the camera), the camera (to the receiver), or both,
// with a meaning of its own each way.
enum class LinkDirection : uint8_t { ToCamera, ToReceiver, Both };

// One link message: everything the camera, the receiver and the tools know of it.
struct LinkMessageSpec {
    LinkMessageType type;
    std::string_view name;
    PayloadLayout toCamera;    // as the receiver sends it; Unused: never sent that way
    PayloadLayout toReceiver;  // as the camera sends it; Unused: never sent that way
    // The receiver's command that sends it ("swap"), and what the command does; empty for
    // the messages no command sends.
    std::string_view command = {};
    std::string_view help = {};

    constexpr uint8_t code() const { return static_cast<uint8_t>(type); }
    constexpr LinkDirection direction() const {
        if (toCamera == PayloadLayout::Unused) return LinkDirection::ToReceiver;
        if (toReceiver == PayloadLayout::Unused) return LinkDirection::ToCamera;
        return LinkDirection::Both;
    }
    constexpr bool sentToCamera() const { return toCamera != PayloadLayout::Unused; }
    constexpr bool sentToReceiver() const { return toReceiver != PayloadLayout::Unused; }
};

// Every message of the link, in code order. The one place a message is described: names,
// the highest code, the dispatch checks, the receiver's commands and the fuzz dictionaries
// follow from it.
inline constexpr LinkMessageSpec kLinkMessages[] = {
    // clang-format off
    // type                               name                  to camera               to receiver                 command          what the command does
    {LinkMessageType::SwapCamera,         "SwapCamera",         PayloadLayout::Empty,   PayloadLayout::Unused,      "swap",          "switch between the back and the front camera"},
    {LinkMessageType::RotateCamera,       "RotateCamera",       PayloadLayout::Empty,   PayloadLayout::Unused,      "rotate",        "turn the picture a quarter turn"},
    {LinkMessageType::TorchOn,            "TorchOn",            PayloadLayout::Empty,   PayloadLayout::Empty,       "torch-on",      "torch on"},
    {LinkMessageType::TorchOff,           "TorchOff",           PayloadLayout::Empty,   PayloadLayout::Empty,       "torch-off",     "torch off"},
    {LinkMessageType::TorchAvailable,     "TorchAvailable",     PayloadLayout::Unused,  PayloadLayout::Empty},
    {LinkMessageType::TorchUnavailable,   "TorchUnavailable",   PayloadLayout::Unused,  PayloadLayout::Empty},
    {LinkMessageType::VideoMode,          "VideoMode",          PayloadLayout::Empty,   PayloadLayout::Empty,       "video-mode",    "video mode"},
    {LinkMessageType::PhotoMode,          "PhotoMode",          PayloadLayout::Empty,   PayloadLayout::Empty,       "photo-mode",    "photo mode"},
    {LinkMessageType::TakePhoto,          "TakePhoto",          PayloadLayout::Empty,   PayloadLayout::Empty,       "photo",         "take a still"},
    {LinkMessageType::ForceKeyFrame,      "ForceKeyFrame",      PayloadLayout::Empty,   PayloadLayout::Unused,      "key-frame",     "ask for a key frame"},
    {LinkMessageType::RecordStart,        "RecordStart",        PayloadLayout::Empty,   PayloadLayout::Empty,       "record-start",  "tell the camera a recording started"},
    {LinkMessageType::RecordStop,         "RecordStop",         PayloadLayout::Empty,   PayloadLayout::Empty,       "record-stop",   "tell the camera the recording stopped"},
    {LinkMessageType::RecordDuration,     "RecordDuration",     PayloadLayout::Seconds, PayloadLayout::Unused,      "duration",      "show a recording time on the camera (duration=SECONDS)"},
    {LinkMessageType::VideoConfig,        "VideoConfig",        PayloadLayout::Unused,  PayloadLayout::VideoConfig},
    {LinkMessageType::AudioConfig,        "AudioConfig",        PayloadLayout::Unused,  PayloadLayout::AudioConfig},
    {LinkMessageType::VideoFrame,         "VideoFrame",         PayloadLayout::Unused,  PayloadLayout::VideoFrame},
    {LinkMessageType::AudioSamples,       "AudioSamples",       PayloadLayout::Unused,  PayloadLayout::Bytes},
    {LinkMessageType::PhotoJpeg,          "PhotoJpeg",          PayloadLayout::Unused,  PayloadLayout::Bytes},
    {LinkMessageType::ToggleMirroring,    "ToggleMirroring",    PayloadLayout::Empty,   PayloadLayout::Unused,      "mirror",        "mirror the picture on or off"},
    {LinkMessageType::FocusPoint,         "FocusPoint",         PayloadLayout::Point,   PayloadLayout::Point,       "focus",         "focus at the centre (focus=X:Y for another point)"},
    {LinkMessageType::ZoomIn,             "ZoomIn",             PayloadLayout::Empty,   PayloadLayout::Unused,      "zoom-in",       "zoom in one step"},
    {LinkMessageType::ZoomOut,            "ZoomOut",            PayloadLayout::Empty,   PayloadLayout::Unused,      "zoom-out",      "zoom out one step"},
    {LinkMessageType::BatteryStatus,      "BatteryStatus",      PayloadLayout::Unused,  PayloadLayout::Battery},
    {LinkMessageType::AllowAutoLock,      "AllowAutoLock",      PayloadLayout::Empty,   PayloadLayout::Unused,      "allow-auto-lock", "let the camera's screen lock when idle"},
    {LinkMessageType::ShowControls,       "ShowControls",       PayloadLayout::Empty,   PayloadLayout::Unused,      "show-controls", "show the camera's controls"},
    {LinkMessageType::HideControls,       "HideControls",       PayloadLayout::Empty,   PayloadLayout::Unused,      "hide-controls", "hide the camera's controls"},
    // The receiver answers the camera's request with the passcode, not with a command.
    {LinkMessageType::Passcode,           "Passcode",           PayloadLayout::Text,    PayloadLayout::Empty},
    {LinkMessageType::ConnectionAccepted, "ConnectionAccepted", PayloadLayout::Unused,  PayloadLayout::Empty},
    {LinkMessageType::ResolutionHigh,     "ResolutionHigh",     PayloadLayout::Empty,   PayloadLayout::Unused,      "res-high",      "capture at the camera's high-quality size"},
    {LinkMessageType::Resolution1280x720, "Resolution1280x720", PayloadLayout::Empty,   PayloadLayout::Unused,      "res-720",       "capture at 1280x720"},
    {LinkMessageType::Resolution640x480,  "Resolution640x480",  PayloadLayout::Empty,   PayloadLayout::Unused,      "res-480",       "capture at 640x480"},
    // clang-format on
};

inline constexpr uint8_t kLowestLinkCode = kLinkMessages[0].code();
inline constexpr uint8_t kHighestLinkCode = std::end(kLinkMessages)[-1].code();

namespace detail {
// Codes run from 1 without a gap, each once, in order, so a code is its row's index + 1.
constexpr bool linkCodesAreDense() {
    for (size_t i = 0; i < std::size(kLinkMessages); ++i)
        if (kLinkMessages[i].code() != i + 1) return false;
    return true;
}
constexpr bool linkMessagesAreWellFormed() {
    for (size_t i = 0; i < std::size(kLinkMessages); ++i) {
        const LinkMessageSpec& m = kLinkMessages[i];
        if (m.name.empty() || (!m.sentToCamera() && !m.sentToReceiver())) return false;
        // Only what the receiver sends can be one of its commands.
        if (!m.command.empty() && (!m.sentToCamera() || m.help.empty())) return false;
        for (size_t j = 0; j < i; ++j) {
            if (kLinkMessages[j].name == m.name) return false;
            if (!m.command.empty() && kLinkMessages[j].command == m.command) return false;
        }
    }
    return true;
}
}  // namespace detail
static_assert(kLowestLinkCode == 1 && detail::linkCodesAreDense(),
              "link codes run from 1 without a gap, in order");
static_assert(detail::linkMessagesAreWellFormed(),
              "every link message has a unique name, a direction, and commands only towards "
              "the camera, each with a unique name and a help text");

// The description of a code, or null for 0 and codes above kHighestLinkCode.
constexpr const LinkMessageSpec* linkMessageSpec(uint8_t code) {
    if (code < kLowestLinkCode || code > kHighestLinkCode) return nullptr;
    return &kLinkMessages[code - kLowestLinkCode];
}
constexpr const LinkMessageSpec& linkMessageSpec(LinkMessageType type) {
    return *linkMessageSpec(static_cast<uint8_t>(type));
}

// The name of a code ("SwapCamera"), or "Unknown" for 0 and codes above kHighestLinkCode.
constexpr std::string_view linkMessageName(uint8_t code) {
    const LinkMessageSpec* spec = linkMessageSpec(code);
    return spec ? spec->name : std::string_view("Unknown");
}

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
    // Bytes fed and not yet taken: the start of a frame still arriving.
    size_t pending() const { return buffer_.size() - offset_; }
    void setMaxBodyLength(uint32_t max) { maxBody_ = max; }

  private:
    std::vector<uint8_t> buffer_;
    size_t offset_ = 0;
    bool failed_ = false;
    uint32_t maxBody_ = 64u << 20;
};

}  // namespace vistrelo::link
