#include "rtsp/RTPPacketizer.h"

#include <sys/random.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "h264/NalTypes.h"
#include "platform/Log.h"
#include "rtsp/BigEndian.h"
#include "rtsp/SessionDescription.h"

namespace vistrelo::rtsp {
namespace {}  // namespace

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

std::vector<uint8_t> buildSdesCname(uint32_t ssrc, std::string_view cname) {
    constexpr uint8_t kSourceDescription = 202;
    constexpr uint8_t kCnameItem = 1;
    if (cname.size() > 255) cname = cname.substr(0, 255);
    // Header, SSRC, item type and length, the text, then at least one null octet that ends the
    // chunk's item list, up to a 32-bit boundary.
    const size_t used = 4 + 4 + 2 + cname.size();
    const size_t total = (used / 4 + 1) * 4;
    std::vector<uint8_t> sdes(total, 0);
    sdes[0] = 0x81;  // V=2, P=0, SC=1
    sdes[1] = kSourceDescription;
    put16(&sdes[2], static_cast<uint32_t>(total / 4 - 1));
    put32(&sdes[4], ssrc);
    sdes[8] = kCnameItem;
    sdes[9] = static_cast<uint8_t>(cname.size());
    std::memcpy(&sdes[10], cname.data(), cname.size());
    return sdes;
}

const std::string& rtcpCname() {
    static const std::string cname = [] {
        std::array<uint8_t, 12> bits{};
        for (size_t i = 0; i < bits.size(); i += 4) {
            const uint64_t r = kernelRandom64();
            std::memcpy(&bits[i], &r, 4);
        }
        return base64Encode(bits);
    }();
    return cname;
}

uint64_t ntpTimestampFromUnixSeconds(double unixSeconds) {
    if (!(unixSeconds > 0)) unixSeconds = 0;
    const double whole = std::floor(unixSeconds);
    const uint64_t seconds = static_cast<uint64_t>(whole) + kNtpEpochOffset;
    const uint64_t fraction = static_cast<uint64_t>((unixSeconds - whole) * 4294967296.0);
    return (seconds << 32) + (fraction & 0xFFFFFFFFull);
}

void forEachRtcpPacket(std::span<const uint8_t> datagram,
                       const std::function<bool(std::span<const uint8_t>)>& packet) {
    size_t at = 0;
    while (at + 4 <= datagram.size()) {
        // V=2 (2 bits), P, count or FMT (5), PT (8), length in 32-bit words minus one (16).
        const size_t length = get16(datagram.data() + at + 2) * 4 + 4;
        if ((datagram[at] & 0xC0) != 0x80 || length > datagram.size() - at) break;
        if (!packet(datagram.subspan(at, length))) break;
        at += length;
    }
}

std::vector<ReceptionReport> receptionReports(std::span<const uint8_t> datagram) {
    constexpr uint8_t kSenderReport = 200;
    constexpr uint8_t kReceiverReport = 201;
    constexpr size_t kBlockSize = 24;
    std::vector<ReceptionReport> reports;
    forEachRtcpPacket(datagram, [&](std::span<const uint8_t> packet) {
        const uint8_t count = packet[0] & 0x1F;  // RC
        const uint8_t type = packet[1];          // PT
        // The blocks follow the reporter's SSRC, and in a sender report its sender info.
        size_t block = 8;
        if (type == kSenderReport) block += 20;
        if (type == kSenderReport || type == kReceiverReport) {
            for (uint8_t i = 0; i < count && block + kBlockSize <= packet.size(); ++i) {
                const uint8_t* b = packet.data() + block;
                ReceptionReport r;
                r.ssrc = get32(b);
                r.fractionLost = b[4];
                // cumulative number of packets lost: 24-bit signed
                int32_t lost = (int32_t{b[5]} << 16) | (int32_t{b[6]} << 8) | b[7];
                if (lost & 0x800000) lost -= 0x1000000;
                r.cumulativeLost = lost;
                r.highestSequence = get32(b + 8);
                r.jitter = get32(b + 12);
                reports.push_back(r);
                block += kBlockSize;
            }
        }
        return true;
    });
    return reports;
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

void RtpSenderReports::start(uint32_t ssrc, uint32_t rtpBase) {
    _ssrc = ssrc;
    _rtpBase = rtpBase;
    _ptsBase.reset();
    _packets = 0;
    _octets = 0;
    _firstRTCP.reset();
    _sentRTCP.reset();
    _receptionLogged.reset();
}

uint32_t RtpSenderReports::timestampFor(double pts) {
    if (!_ptsBase) _ptsBase = pts;
    // Truncated toward zero; the millionth of a tick keeps binary rounding of times such as
    // 1/30 s from losing a whole tick.
    double ticks = (pts - *_ptsBase) * _clockRate + 1e-6;
    if (!(ticks > 0)) ticks = 0;         // negative or NaN
    if (ticks > 1.8e19) ticks = 1.8e19;  // stays inside u64
    return static_cast<uint32_t>(static_cast<uint64_t>(ticks) + _rtpBase);
}

uint32_t RtpSenderReports::timestampAt(double now) const {
    assert(_ptsBase && "the media clock has no base before the first sample");
    // Signed: a report may come a little before the base's instant when a sample's time lies
    // ahead of the clock. Modulo 2^32 like the packets' timestamps.
    double ticks = std::round((now - _ptsBase.value_or(now)) * _clockRate);
    if (!std::isfinite(ticks)) ticks = 0;
    ticks = std::clamp(ticks, -9.0e18, 9.0e18);
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(ticks)) + _rtpBase);
}

void RtpSenderReports::countPacket(size_t payloadOctets) {
    _packets += 1;
    _octets += static_cast<int64_t>(payloadOctets);
}

bool RtpSenderReports::due(double now) const {
    if (!_ptsBase) return false;
    if (!_sentRTCP || !_firstRTCP) return true;
    const bool rapid = now - *_firstRTCP < kRapidReportPeriod;
    return now - *_sentRTCP >= (rapid ? kRapidReportInterval : _steadyInterval);
}

std::vector<uint8_t> RtpSenderReports::makeReport(double now, double wallNow) {
    // The counts wrap modulo 2^32 (RFC 3550 6.4.1).
    const auto sr =
        buildSenderReport(_ssrc, ntpTimestampFromUnixSeconds(wallNow), timestampAt(now),
                          static_cast<uint32_t>(_packets), static_cast<uint32_t>(_octets));
    std::vector<uint8_t> compound = buildSdesCname(_ssrc, rtcpCname());
    compound.insert(compound.begin(), sr.begin(), sr.end());
    if (!_firstRTCP) _firstRTCP = now;
    _sentRTCP = now;
    return compound;
}

bool RtpSenderReports::takeReceptionLogTurn(double now) {
    if (_receptionLogged && now - *_receptionLogged < kReceptionLogInterval) return false;
    _receptionLogged = now;
    return true;
}

std::string receptionReportText(std::string_view who, const ReceptionReport& report,
                                uint32_t clockRate) {
    char text[160];
    const double jitterMs = clockRate ? 1000.0 * report.jitter / clockRate : 0.0;
    std::snprintf(text, sizeof text, ": receiver reports %.1f%% lost (%d in all), jitter %.1f ms",
                  report.fractionLost * 100.0 / 256.0, static_cast<int>(report.cumulativeLost),
                  jitterMs);
    return std::string(who) + text;
}

RTPPacketizer::RTPPacketizer(RtpEnvironment environment) : env_(std::move(environment)) {}

void RTPPacketizer::reset() {
    const uint32_t ssrc = env_.random();
    _sequenceBase = env_.sequenceBase ? env_.sequenceBase() : 0;
    uint32_t rtpBase = 0;
    while (rtpBase == 0) rtpBase = env_.random();  // 0 stands for "no time" in RTP-Info readers
    _reports.start(ssrc, rtpBase);
    _packets = 0;
}

void RTPPacketizer::setParameterSets(std::vector<std::vector<uint8_t>> units) {
    std::erase_if(units, [](const auto& unit) { return unit.empty(); });
    _parameterSets = std::move(units);
}

RtpStart RTPPacketizer::playStart() const {
    return {static_cast<uint16_t>((_packets + _sequenceBase) & 0xFFFF), _reports.rtpBase()};
}

void RTPPacketizer::onVideoData(std::span<const std::span<const uint8_t>> units, double pts,
                                RtpPacketSink& sink) {
    // The first IDR slice, and whether an SPS and a PPS come before it in this frame.
    size_t firstIdr = units.size();
    bool haveSps = false, havePps = false;
    for (size_t i = 0; i < units.size() && firstIdr == units.size(); ++i) {
        if (units[i].empty()) continue;
        const int type = h264::nalUnitType(units[i][0]);
        if (type == h264::kNalIDR) firstIdr = i;
        haveSps = haveSps || type == h264::kNalSPS;
        havePps = havePps || type == h264::kNalPPS;
    }
    if (_bFirst) {
        if (firstIdr == units.size()) return;
        _bFirst = false;
        platform::logLine("Playback starting at first IDR");
    }
    const bool insertSets = firstIdr < units.size() && !(haveSps && havePps);
    // The marker goes on the last packet of the frame's last (non-empty) unit.
    size_t last = units.size();
    while (last > 0 && units[last - 1].empty()) --last;
    for (size_t i = 0; i < units.size(); ++i) {
        if (i == firstIdr && insertSets) {
            for (const auto& set : _parameterSets) sendUnit(set, false, pts, sink);
        }
        if (units[i].empty()) continue;
        sendUnit(units[i], i + 1 == last, pts, sink);
    }
}

void RTPPacketizer::sendUnit(std::span<const uint8_t> unit, bool lastUnit, double pts,
                             RtpPacketSink& sink) {
    uint8_t* packet = buffer_.data();
    const uint8_t header = unit[0];
    if (unit.size() <= kMaxSingleNalSize) {
        writeHeader(packet, lastUnit, pts);
        std::memcpy(packet + kRtpHeaderSize, unit.data(), unit.size());
        sendPacket(packet, kRtpHeaderSize + unit.size(), sink);
        return;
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

void RTPPacketizer::writeHeader(uint8_t* packet, bool marker, double pts) {
    packet[0] = 0x80;  // V=2, P=0, X=0, CC=0
    packet[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | kPayloadType);
    put16(packet + 2, static_cast<uint32_t>((_packets + _sequenceBase) & 0xFFFF));
    put32(packet + 4, _reports.timestampFor(pts));
    put32(packet + 8, _reports.ssrc());
}

void RTPPacketizer::sendPacket(const uint8_t* packet, size_t length, RtpPacketSink& sink) {
    // The interval is measured on monotonic time, so a wall-clock step cannot hold reports
    // back. The report goes first, so that a player has the stream's clock before its first
    // packet.
    const double now = env_.clock->now();
    if (_reports.due(now)) sink.sendRTCP(_reports.makeReport(now, env_.clock->wallNow()));
    sink.sendRTP({packet, length});
    _packets += 1;
    _reports.countPacket(length - kRtpHeaderSize);
}

}  // namespace vistrelo::rtsp
