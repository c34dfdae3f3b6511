#include "rtsp/RTPPacketizer.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "h264/NalTypes.h"
#include "platform/Log.h"

namespace vistrelo::rtsp {
namespace {

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

std::array<uint8_t, kSenderReportSize> buildSenderReport(uint32_t ssrc, uint64_t ntpTimestamp,
                                                         uint32_t rtpTimestamp,
                                                         uint32_t packetCount,
                                                         uint32_t octetCount) {
    std::array<uint8_t, kSenderReportSize> report{};
    report[0] = 0x80;  // V=2, P=0, RC=0
    report[1] = 200;   // PT=SR
    put16(&report[2], kSenderReportSize / 4 - 1);
    put32(&report[4], ssrc);
    put32(&report[8], static_cast<uint32_t>(ntpTimestamp >> 32));
    put32(&report[12], static_cast<uint32_t>(ntpTimestamp));
    put32(&report[16], rtpTimestamp);
    put32(&report[20], packetCount);
    put32(&report[24], octetCount);
    return report;
}

uint64_t ntpTimestampFromUnixSeconds(double unixSeconds) {
    if (!(unixSeconds > 0)) unixSeconds = 0;
    const double whole = std::floor(unixSeconds);
    const uint64_t seconds = static_cast<uint64_t>(whole) + kNtpEpochOffset;
    const uint64_t fraction = static_cast<uint64_t>((unixSeconds - whole) * 4294967296.0);
    return (seconds << 32) + (fraction & 0xFFFFFFFFull);
}

RtpEnvironment rtpEnvironment(std::shared_ptr<platform::Clock> clock) {
    RtpEnvironment env;
    env.random = [] { return static_cast<uint32_t>(kernelRandom64() & 0x7FFFFFFF); };
    env.sequenceBase = [] { return static_cast<uint16_t>(kernelRandom64()); };
    env.clock = std::move(clock);
    return env;
}

bool isRtcpReport(std::span<const uint8_t> datagram) {
    constexpr uint8_t kSenderReport = 200;
    constexpr uint8_t kReceiverReport = 201;
    if (datagram.size() < 8) return false;
    // Version 2, no padding, a sender or receiver report first.
    if ((datagram[0] & 0xE0) != 0x80) return false;
    if (datagram[1] != kSenderReport && datagram[1] != kReceiverReport) return false;
    size_t at = 0;
    while (at + 4 <= datagram.size()) {
        if ((datagram[at] & 0xC0) != 0x80) return false;
        const size_t words = (size_t{datagram[at + 2]} << 8) | datagram[at + 3];
        at += (words + 1) * 4;
    }
    return at == datagram.size();
}

uint64_t kernelRandom64() {
    uint64_t value = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(&value);
    size_t got = 0;
    while (got < sizeof value) {
        const ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Only before the kernel's pool is ready, or without the call at all; the session
            // must not go on with a guessable number.
            platform::logLine("getrandom failed: errno %d", errno);
            std::abort();
        }
    }
    return value;
}

RTPPacketizer::RTPPacketizer(RtpEnvironment environment) : env_(std::move(environment)) {}

void RTPPacketizer::reset() {
    _ssrc = env_.random();
    _sequenceBase = env_.sequenceBase ? env_.sequenceBase() : 0;
    _packets = 0;
    _bytesSent = 0;
    _rtpBase = 0;
    _sentRTCP.reset();
    _packetsReported = 0;
    _bytesReported = 0;
}

void RTPPacketizer::onVideoData(std::span<const std::span<const uint8_t>> units, double pts,
                                RtpPacketSink& sink) {
    uint8_t* packet = buffer_.data();
    // The marker goes on the last packet of the frame's last (non-empty) unit.
    size_t last = units.size();
    while (last > 0 && units[last - 1].empty()) --last;
    for (size_t i = 0; i < units.size(); ++i) {
        const std::span<const uint8_t> unit = units[i];
        if (unit.empty()) continue;
        const uint8_t header = unit[0];
        if (_bFirst) {
            if (h264::nalUnitType(header) != h264::kNalIDR) continue;
            _bFirst = false;
            platform::logLine("Playback starting at first IDR");
        }
        const bool lastUnit = i + 1 == last;
        if (unit.size() <= kMaxSingleNalSize) {
            writeHeader(packet, lastUnit, pts);
            std::memcpy(packet + kRtpHeaderSize, unit.data(), unit.size());
            sendPacket(packet, kRtpHeaderSize + unit.size(), sink);
            continue;
        }
        // FU-A: the header byte goes into the FU indicator and FU header, the rest is cut.
        const uint8_t* rest = unit.data() + 1;
        size_t remaining = unit.size() - 1;
        bool start = true;
        while (remaining > 0) {
            const size_t piece = remaining < kFuPieceSize ? remaining : kFuPieceSize;
            const bool end = piece == remaining;
            writeHeader(packet, lastUnit && end, pts);
            packet[12] = static_cast<uint8_t>((header & 0xE0) | h264::kNalFuA);  // FU indicator
            packet[13] = static_cast<uint8_t>((header & 0x1F) | (start ? 0x80 : 0) |
                                              (end ? 0x40 : 0));  // FU header: S, E, type
            std::memcpy(packet + 14, rest, piece);
            sendPacket(packet, 14 + piece, sink);
            rest += piece;
            remaining -= piece;
            start = false;
        }
    }
}

void RTPPacketizer::writeHeader(uint8_t* packet, bool marker, double pts) {
    packet[0] = 0x80;  // V=2, P=0, X=0, CC=0
    packet[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | kPayloadType);
    put16(packet + 2, static_cast<uint32_t>((_packets + _sequenceBase) & 0xFFFF));
    while (_rtpBase == 0) {
        _rtpBase = env_.random();
        _ptsBase = pts;
        _ntpBase = ntpTimestampFromUnixSeconds(env_.clock->wallNow());
    }
    // Truncated toward zero; the millionth of a tick keeps binary rounding of times such as
    // 1/30 s from losing a whole tick.
    double ticks = (pts - _ptsBase) * kRtpClockRate + 1e-6;
    if (!(ticks > 0)) ticks = 0;         // negative or NaN
    if (ticks > 1.8e19) ticks = 1.8e19;  // stays inside u64
    const uint64_t timestamp = static_cast<uint64_t>(ticks) + _rtpBase;
    put32(packet + 4, static_cast<uint32_t>(timestamp));
    put32(packet + 8, static_cast<uint32_t>(_ssrc));
}

void RTPPacketizer::sendPacket(const uint8_t* packet, size_t length, RtpPacketSink& sink) {
    sink.sendRTP({packet, length});
    _packets += 1;
    _bytesSent += static_cast<int64_t>(length);
    // The interval is measured on monotonic time, so a wall-clock step cannot hold reports back.
    const double now = env_.clock->now();
    if (_sentRTCP && now - *_sentRTCP < 1.0) return;
    const auto report =
        buildSenderReport(static_cast<uint32_t>(_ssrc), _ntpBase, static_cast<uint32_t>(_rtpBase),
                          static_cast<uint32_t>(_packets - _packetsReported),
                          static_cast<uint32_t>(_bytesSent - _bytesReported));
    sink.sendRTCP(report);
    _sentRTCP = now;
    _packetsReported = _packets;
    _bytesReported = _bytesSent;
}

}  // namespace vistrelo::rtsp
