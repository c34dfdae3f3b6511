#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// Seconds between the picture's sender reports after its first seconds (see RTPPacketizer).
inline constexpr double kVideoReportInterval = 0.1;
// Seconds from 1900-01-01 (the NTP epoch) to 1970-01-01.
inline constexpr uint64_t kNtpEpochOffset = 2208988800ull;

// An RTCP sender report (RFC 3550 6.4.1) with no reception report blocks.
std::array<uint8_t, kSenderReportSize> buildSenderReport(uint32_t ssrc, uint64_t ntpTimestamp,
                                                         uint32_t rtpTimestamp,
                                                         uint32_t packetCount, uint32_t octetCount);
// An RTCP source description (RFC 3550 6.5) of one chunk holding only the CNAME item, padded
// with null octets to a 32-bit boundary. `cname` is cut to 255 bytes.
std::vector<uint8_t> buildSdesCname(uint32_t ssrc, std::string_view cname);

// The canonical name this process gives its RTP sources: 96 random bits in base64 (RFC 7022
// 4.2), the same for every stream and session, since all of them are timed by one clock.
const std::string& rtcpCname();

// Wall-clock seconds since 1970-01-01 UTC as a 32.32 NTP timestamp (seconds since 1900).
uint64_t ntpTimestampFromUnixSeconds(double unixSeconds);

// One reception report block (RFC 3550 6.4.1) of a receiver or sender report.
struct ReceptionReport {
    uint32_t ssrc = 0;           // the source it is about
    uint8_t fractionLost = 0;    // since the previous report, in 256ths
    int32_t cumulativeLost = 0;  // 24-bit signed
    uint32_t highestSequence = 0;
    uint32_t jitter = 0;  // interarrival jitter in timestamp units
};
// Calls `packet` with each RTCP packet of a compound datagram (RFC 3550 6.1), header included,
// in order. A packet that is not version 2 or whose length runs past the datagram ends the
// walk, as does `packet` answering false; what came before is kept.
void forEachRtcpPacket(std::span<const uint8_t> datagram,
                       const std::function<bool(std::span<const uint8_t>)>& packet);
// Every reception report block of the SR and RR packets in a compound RTCP datagram.
std::vector<ReceptionReport> receptionReports(std::span<const uint8_t> datagram);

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
    // Wall time for the NTP timestamp; monotonic time, which is also the timeline of the
    // presentation times, for the reports' RTP time and their interval.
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

// What RTP-Info (RFC 2326 12.33) says of one stream: the sequence number and RTP timestamp of
// the first packet a session will get.
struct RtpStart {
    uint16_t sequence = 0;
    uint32_t rtpTime = 0;
};

// The sending side of one RTP stream as RTCP reports it (RFC 3550 6.4.1): its SSRC, the media
// clock that turns presentation times into RTP timestamps, the running packet and payload octet
// totals, and when the next sender report is due. Every stream of a session has its own (the
// video packetizer owns one; an audio packetizer owns another with its own clock rate).
//
// Presentation times are seconds on the clock's monotonic timeline (the capture clock), so a
// report made at any instant carries the RTP time the media clock shows at that instant beside
// the wall time of that same instant: the pair of the moment of sending, consistent with the
// packets' timestamps.
//
// When reports go: one with the first packet of a stream, then with the first packet at least
// kRapidReportInterval after the previous one for the stream's first kRapidReportPeriod (from
// its first report), and at least the stream's steady interval (kReportInterval unless its
// packetizer gives another) after it from then on. A player that places
// each stream by the arrival of its first packets lines the streams up anew at every report
// while it learns their usual delay (GStreamer's jitter buffer does so over its first 2 s); when
// one stream's first packets came late (a video encoder that starts with the session), a report
// a second apart moves the other stream back by all of that delay at once, behind times it has
// already given out. Reports a frame apart keep each of those steps within a packet's duration.
//
// Not thread-safe: its packetizer's owner serialises every call.
class RtpSenderReports {
  public:
    static constexpr double kReportInterval = 1.0;
    static constexpr double kRapidReportInterval = 0.025;
    static constexpr double kRapidReportPeriod = 3.0;

    explicit RtpSenderReports(uint32_t clockRate, double steadyInterval = kReportInterval)
        : _clockRate(clockRate), _steadyInterval(steadyInterval) {}

    // A new source (SETUP): SSRC and timestamp base (never 0); totals start from nothing.
    void start(uint32_t ssrc, uint32_t rtpBase);
    uint32_t ssrc() const { return _ssrc; }
    uint32_t rtpBase() const { return _rtpBase; }

    // The RTP timestamp of a sample presented at `pts`: the base at the stream's first sample,
    // which this call fixes, then the clock rate's ticks since it, truncated toward zero (0 if
    // earlier), modulo 2^32.
    uint32_t timestampFor(double pts);
    // The RTP time of the media clock at `now` on the clock's monotonic timeline; only once a
    // first sample has fixed the base.
    uint32_t timestampAt(double now) const;
    bool started() const { return _ptsBase.has_value(); }

    // One RTP packet sent with `payloadOctets` after its header (RFC 3550's octet count leaves
    // the header out).
    void countPacket(size_t payloadOctets);
    int64_t packets() const { return _packets; }
    int64_t payloadOctets() const { return _octets; }

    // Whether a report is due at `now` (monotonic, by the rule above); only once the base is
    // fixed.
    bool due(double now) const;
    // The compound report of `now` (monotonic) and `wallNow` (Unix seconds, the same instant):
    // the sender report with the running totals, then the CNAME. Marks the report as sent.
    std::vector<uint8_t> makeReport(double now, double wallNow);

    // Whether a receiver's report about this source may be logged at `now`: the first, then at
    // most one each kReceptionLogInterval. Marks it as logged.
    static constexpr double kReceptionLogInterval = 10.0;
    bool takeReceptionLogTurn(double now);
    uint32_t clockRate() const { return _clockRate; }

  private:
    const uint32_t _clockRate;
    const double _steadyInterval;
    uint32_t _ssrc = 0;
    uint32_t _rtpBase = 0;
    std::optional<double> _ptsBase;
    int64_t _packets = 0;
    int64_t _octets = 0;
    std::optional<double> _firstRTCP;
    std::optional<double> _sentRTCP;
    std::optional<double> _receptionLogged;
};

// A receiver's report about a source, as one log line: "<who>: receiver reports 2.3% lost
// (41 in all), jitter 4.1 ms". Jitter is turned from timestamp units at `clockRate` into ms.
std::string receptionReportText(std::string_view who, const ReceptionReport& report,
                                uint32_t clockRate);

// H.264 over RTP for one session (RFC 6184, non-interleaved mode) with RTCP sender reports.
//
// A NAL unit of at most 1,187 bytes goes in one packet; a larger one is cut into FU-A
// fragments of 1,186 payload bytes. The marker bit is set on the last packet of a frame's last
// unit. Timestamps run at 90 kHz from a random base drawn at reset(), so that PLAY can name the
// first packet's sequence number and timestamp before it is sent (playStart()). After
// setFirst() (PLAY), frames before the first one with an IDR slice are skipped; that frame goes
// out whole.
//
// Parameter sets in-band: every IDR slice that its frame does not precede with both an SPS and
// a PPS gets the current ones (setParameterSets, from the server's configuration record) just
// before it, so a player that joins late, or lives through a new configuration, decodes from
// the next key frame whatever the description told it.
//
// Sender reports (RtpSenderReports says when): one before the session's first RTP packet, then
// before the first packet due after the previous one, a frame or so apart in the stream's
// first seconds and kVideoReportInterval apart after them. Each carries the NTP and RTP times
// of its own sending and the totals since SETUP. A camera that falls behind for a moment and
// catches up changes the picture's delay; a player that lines the sound up anew at each report
// then moves a track by all that a second of catching up changed (GStreamer moved the picture
// back by up to 40 ms at once), where reports 0.1 s apart keep those steps to a few ms. That is
// RTP's reduced minimum interval for a stream of 3.6 Mbit/s, and a small share of it.
//
// Not thread-safe: the owner serialises every call (the session does so under its lock).
class RTPPacketizer {
  public:
    explicit RTPPacketizer(RtpEnvironment environment);

    // New SSRC, timestamp base, counters (SETUP).
    void reset();
    // Nothing goes out before the next frame with an IDR slice (PLAY).
    void setFirst() { _bFirst = true; }
    // The SPS and PPS (whole NAL units, header byte first) that go before IDR slices; empty
    // ones are left out. Kept across reset().
    void setParameterSets(std::vector<std::vector<uint8_t>> units);

    // One frame: its NAL units in order (header byte first, no length field) and its
    // presentation time in seconds on the clock's monotonic timeline. Empty units are passed
    // over.
    void onVideoData(std::span<const std::span<const uint8_t>> units, double pts,
                     RtpPacketSink& sink);

    // Fills the 12-byte RTP header.
    void writeHeader(uint8_t* packet, bool marker, double pts);
    // Sends one RTP packet, after a sender report when one is due.
    void sendPacket(const uint8_t* packet, size_t length, RtpPacketSink& sink);

    // The first packet the session will get, for RTP-Info: what the next packet will carry.
    RtpStart playStart() const;
    int64_t packets() const { return _packets; }
    uint16_t sequenceBase() const { return _sequenceBase; }
    uint32_t ssrc() const { return _reports.ssrc(); }
    uint64_t rtpBase() const { return _reports.rtpBase(); }
    bool first() const { return _bFirst; }
    RtpSenderReports& reports() { return _reports; }

  private:
    void sendUnit(std::span<const uint8_t> unit, bool lastUnit, double pts, RtpPacketSink& sink);

    RtpEnvironment env_;
    RtpSenderReports _reports{kRtpClockRate, kVideoReportInterval};
    int64_t _packets = 0;
    uint16_t _sequenceBase = 0;
    bool _bFirst = false;
    std::vector<std::vector<uint8_t>> _parameterSets;
    std::array<uint8_t, kMaxPacketSize> buffer_{};
};

}  // namespace vistrelo::rtsp
