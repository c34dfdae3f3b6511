#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/Clock.h"

namespace vistrelo::rtsp {

// RTP packet limits: a 12-byte header (RFC 3550 5.1) and the payload, 1,200 bytes at most.
inline constexpr size_t kRtpHeaderSize = 12;
inline constexpr size_t kMaxPacketSize = 1200;
// A NAL unit up to this size goes in one packet (RFC 6184 5.6); larger ones as FU-A (5.8).
inline constexpr size_t kMaxSingleNalSize = kMaxPacketSize - kRtpHeaderSize - 1;  // 1,187
// Payload bytes of one FU-A fragment after the FU indicator and FU header.
inline constexpr size_t kFuPieceSize = kMaxPacketSize - kRtpHeaderSize - 2;  // 1,186
inline constexpr uint8_t kPayloadType = 96;
inline constexpr uint32_t kRtpClockRate = 90000;
inline constexpr size_t kSenderReportSize = 28;
// Seconds from 1900-01-01 (the NTP epoch) to 1970-01-01.
inline constexpr uint64_t kNtpEpochOffset = 2208988800ull;

// An RTCP sender report (RFC 3550 6.4.1) with no reception report blocks.
std::array<uint8_t, kSenderReportSize> buildSenderReport(uint32_t ssrc, uint64_t ntpTimestamp,
                                                         uint32_t rtpTimestamp,
                                                         uint32_t packetCount, uint32_t octetCount);

// Wall-clock seconds since 1970-01-01 UTC as a 32.32 NTP timestamp (seconds since 1900).
uint64_t ntpTimestampFromUnixSeconds(double unixSeconds);

// Where the packetizer's output goes.
class RtpPacketSink {
  public:
    virtual ~RtpPacketSink() = default;
    virtual void sendRTP(std::span<const uint8_t> packet) = 0;
    virtual void sendRTCP(std::span<const uint8_t> packet) = 0;
};

// The time and randomness a packetizer draws on; tests script the numbers and drive a
// ManualClock.
struct RtpEnvironment {
    // Non-negative 31-bit random values (SSRC, timestamp base, SDP version).
    std::function<uint32_t()> random;
    // Wall time for the NTP timestamp, monotonic time for the report interval.
    std::shared_ptr<platform::Clock> clock;
    // The first sequence number of a session; none: 0.
    std::function<uint16_t()> sequenceBase;
};
// `clock` with numbers from the kernel's random source (getrandom), so that no player can
// foretell another session's SSRC, sequence numbers or timestamps.
RtpEnvironment rtpEnvironment(std::shared_ptr<platform::Clock> clock);
// Whether a datagram is a compound RTCP packet as RFC 3550 (appendix A.2) has a receiver check
// it: every packet of version 2 with lengths that add up to the datagram, the first a sender
// or receiver report without padding.
bool isRtcpReport(std::span<const uint8_t> datagram);

// 64 bits from the kernel's random source.
uint64_t kernelRandom64();

// H.264 over RTP for one session (RFC 6184, non-interleaved mode) with RTCP sender reports at
// most once a second.
//
// A NAL unit of at most 1,187 bytes goes in one packet; a larger one is cut into FU-A
// fragments of 1,186 payload bytes. The marker bit is set on the last packet of a frame's last
// unit. Timestamps run at 90 kHz from a random base drawn at the first packet. After first()
// is set (PLAY), every unit before the first IDR slice is skipped. A sender report goes out
// with the first packet and then with the first packet at least 1.0 s after the previous
// report; its NTP and RTP timestamps are the pair fixed at the session's first packet, its
// counts are those since the previous report.
//
// Not thread-safe: the owner serialises every call (the session does so under its lock).
class RTPPacketizer {
  public:
    explicit RTPPacketizer(RtpEnvironment environment);

    // New SSRC, counters and bases (SETUP).
    void reset();
    // Nothing goes out before the next IDR slice (PLAY).
    void setFirst() { _bFirst = true; }

    // One frame: its NAL units in order (header byte first, no length field) and its
    // presentation time in seconds. Empty units are passed over.
    void onVideoData(std::span<const std::span<const uint8_t>> units, double pts,
                     RtpPacketSink& sink);

    // Fills the 12-byte RTP header; draws the bases at the session's first packet.
    void writeHeader(uint8_t* packet, bool marker, double pts);
    // Sends one RTP packet and, when due, a sender report.
    void sendPacket(const uint8_t* packet, size_t length, RtpPacketSink& sink);

    int64_t packets() const { return _packets; }
    uint16_t sequenceBase() const { return _sequenceBase; }
    uint32_t ssrc() const { return static_cast<uint32_t>(_ssrc); }
    uint64_t rtpBase() const { return _rtpBase; }
    bool first() const { return _bFirst; }

  private:
    RtpEnvironment env_;
    int64_t _packets = 0;
    int64_t _bytesSent = 0;
    int64_t _ssrc = 0;
    uint16_t _sequenceBase = 0;
    bool _bFirst = false;
    uint64_t _rtpBase = 0;
    double _ptsBase = 0;
    uint64_t _ntpBase = 0;
    std::optional<double> _sentRTCP;
    int64_t _packetsReported = 0;
    int64_t _bytesReported = 0;
    std::array<uint8_t, kMaxPacketSize> buffer_{};
};

}  // namespace vistrelo::rtsp
