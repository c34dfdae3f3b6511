#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtsp/RTPPacketizer.h"

namespace vistrelo::rtsp {

// AAC over RTP as RFC 3640 "mpeg4-generic" in the AAC-hbr mode: every payload starts with the
// AU-headers-length (16 bits, the length of the AU headers in bits), then one 16-bit AU header
// per access unit (13-bit AU-size, 3-bit AU-Index or AU-Index-delta, always 0 since the access
// units follow one another), then the access units themselves.
inline constexpr uint8_t kAudioPayloadType = 97;
inline constexpr size_t kAuHeaderBytes = 2;
inline constexpr size_t kAuHeadersLengthBytes = 2;
// The 13-bit AU-size field bounds an access unit.
inline constexpr size_t kMaxAccessUnitSize = (1u << 13) - 1;
// Payload room of one packet after the RTP header.
inline constexpr size_t kAudioPayloadRoom = kMaxPacketSize - kRtpHeaderSize;  // 1,188
// Bytes of an access unit a fragment carries: the room after one AU header.
inline constexpr size_t kAudioFragmentSize =
    kAudioPayloadRoom - kAuHeadersLengthBytes - kAuHeaderBytes;  // 1,184
// Samples per channel in one AAC frame (an access unit), and the frames of delay an AAC
// encoder puts before the first input sample.
inline constexpr uint32_t kAacFrameSamples = 1024;

// The RTP payloads for consecutive access units: as many whole units as fit a packet go
// together; a unit too large for a packet of its own goes as fragments (RFC 3640 3.2.3), each
// with one AU header that gives the size of the whole unit. Units larger than the AU-size field
// can name are left out (logged). `firstUnit` is the index of each payload's first unit, and
// `lastFragment` tells whether the payload ends a unit (the marker bit: whole units, or the
// final fragment of one).
struct AudioPayload {
    std::vector<uint8_t> bytes;
    size_t firstUnit = 0;
    bool lastFragment = true;
};
std::vector<AudioPayload> packAccessUnits(std::span<const std::span<const uint8_t>> units);

// One AAC stream of one session: RTP timestamps at the sample rate from a random base drawn at
// reset (SETUP), so that PLAY can name the first packet's numbers (playStart), a random SSRC and
// first sequence number, and RTCP sender reports (RtpSenderReports at the sample rate, which
// says when): one before the first RTP packet, then before the first packet due after the
// previous report, each pairing the wall time of its sending with the RTP time of a sample
// captured at that instant. Presentation times are on the environment clock's monotonic timeline,
// like the video's, so a player lines the two tracks up by the reports.
//
// Not thread-safe: the owner serialises every call (the session does so under its lock).
class AACPacketizer {
  public:
    explicit AACPacketizer(RtpEnvironment environment);

    // New SSRC, sequence, timestamp base and counters; `sampleRate` is the RTP clock (SETUP).
    void reset(int32_t sampleRate);

    // Consecutive access units, the first presented at `pts` seconds, each kAacFrameSamples
    // after the one before it. Nothing before reset().
    void onAudioData(std::span<const std::span<const uint8_t>> units, double pts,
                     RtpPacketSink& sink);

    // The first packet the session will get, for RTP-Info.
    RtpStart playStart() const;
    int64_t packets() const { return _packets; }
    uint16_t sequenceBase() const { return _sequenceBase; }
    uint32_t ssrc() const { return _reports ? _reports->ssrc() : 0; }
    uint32_t rtpBase() const { return _reports ? _reports->rtpBase() : 0; }
    int32_t sampleRate() const { return _sampleRate; }
    // The stream's report state; null before reset().
    RtpSenderReports* reports() { return _reports ? &*_reports : nullptr; }

  private:
    RtpEnvironment _env;
    int32_t _sampleRate = 0;
    std::optional<RtpSenderReports> _reports;
    uint16_t _sequenceBase = 0;
    int64_t _packets = 0;
    std::array<uint8_t, kMaxPacketSize> _buffer{};
};

}  // namespace vistrelo::rtsp
