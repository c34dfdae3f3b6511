/*
 * Turns AAC access units into RTP packets and hands them to a sink, with RTCP sender reports in
 * between. packAccessUnits first groups or splits the units into payloads; onAudioData then gives
 * each payload a header, a timestamp and a sequence number. reset must come first, since it
 * creates the report state that supplies the SSRC and the timestamps. Packets are built one after
 * another in the same buffer, and the running packet count drives the sequence numbers.
 */
#include "rtsp/AACPacketizer.h"

#include <algorithm>
#include <cstring>

#include "platform/Log.h"
#include "rtsp/BigEndian.h"

namespace vistrelo::rtsp {
namespace {

// AU-size in the upper 13 bits, AU-Index (-delta) 0 in the lower 3.
void putAuHeader(std::vector<uint8_t>& out, size_t auSize) {
    // A unit of 200 bytes gives 200 << 3 = 1600, written as 06 40. The largest allowed size, 8191,
    // gives 65528 and still fits 16 bits.
    const auto header = static_cast<uint32_t>(auSize << 3);
    out.push_back(static_cast<uint8_t>(header >> 8));
    out.push_back(static_cast<uint8_t>(header));
}

void putAuHeadersLength(std::vector<uint8_t>& out, size_t headers) {
    // The length is in bits, not bytes: three headers give 3 * 2 * 8 = 48.
    const auto bits = static_cast<uint32_t>(headers * kAuHeaderBytes * 8);
    out.push_back(static_cast<uint8_t>(bits >> 8));
    out.push_back(static_cast<uint8_t>(bits));
}

}  // namespace

// Units of 300, 400 and 500 bytes fill 304, then 706 bytes; the third would make 1,208, over the
// room of 1,188, so it begins a payload of its own. Left-out units still count in `firstUnit`,
// which keeps the times of later ones right.
std::vector<AudioPayload> packAccessUnits(std::span<const std::span<const uint8_t>> units) {
    std::vector<AudioPayload> payloads;
    size_t i = 0;
    while (i < units.size()) {
        if (units[i].size() > kMaxAccessUnitSize) {
            platform::logLine("RTSP audio: an access unit of %zu bytes is too large for RTP",
                              units[i].size());
            ++i;
            continue;
        }
        if (units[i].empty()) {
            ++i;
            continue;
        }
        const size_t alone = kAuHeadersLengthBytes + kAuHeaderBytes + units[i].size();
        if (alone > kAudioPayloadRoom) {
            // Fragments: each names the size of the whole unit; the marker ends the last one.
            const std::span<const uint8_t> unit = units[i];
            // A unit of 3,000 bytes goes out as 1,184, 1,184 and 632 bytes, each piece under a
            // header that says 3,000.
            for (size_t at = 0; at < unit.size(); at += kAudioFragmentSize) {
                const size_t piece = std::min(kAudioFragmentSize, unit.size() - at);
                AudioPayload payload;
                payload.firstUnit = i;
                payload.lastFragment = at + piece == unit.size();
                putAuHeadersLength(payload.bytes, 1);
                putAuHeader(payload.bytes, unit.size());
                const std::span<const uint8_t> bytes = unit.subspan(at, piece);
                payload.bytes.insert(payload.bytes.end(), bytes.begin(), bytes.end());
                payloads.push_back(std::move(payload));
            }
            ++i;
            continue;
        }
        // As many whole units as fit: each adds its AU header and its bytes.
        size_t end = i;
        size_t used = kAuHeadersLengthBytes;
        // The unit at `i` is known to be non-empty and to fit, so `end` moves at least once and
        // the outer loop advances. An empty unit ends the group: with index deltas of 0, units
        // behind a gap would be read as following directly.
        while (end < units.size() && !units[end].empty() &&
               used + kAuHeaderBytes + units[end].size() <= kAudioPayloadRoom) {
            used += kAuHeaderBytes + units[end].size();
            ++end;
        }
        AudioPayload payload;
        payload.firstUnit = i;
        payload.bytes.reserve(used);
        putAuHeadersLength(payload.bytes, end - i);
        for (size_t k = i; k < end; ++k) putAuHeader(payload.bytes, units[k].size());
        for (size_t k = i; k < end; ++k)
            payload.bytes.insert(payload.bytes.end(), units[k].begin(), units[k].end());
        payloads.push_back(std::move(payload));
        i = end;
    }
    return payloads;
}

AACPacketizer::AACPacketizer(RtpEnvironment environment) : _env(std::move(environment)) {}

// Building the report state anew drops the old stream's counters together with its SSRC and
// timestamp base.
void AACPacketizer::reset(int32_t sampleRate) {
    _sampleRate = sampleRate;
    const uint32_t ssrc = _env.random();
    _sequenceBase = _env.sequenceBase ? _env.sequenceBase() : 0;
    uint32_t rtpBase = 0;
    while (rtpBase == 0) rtpBase = _env.random();  // 0 stands for "no time" in RTP-Info readers
    _reports.emplace(static_cast<uint32_t>(sampleRate));
    _reports->start(ssrc, rtpBase);
    _packets = 0;
}

RtpStart AACPacketizer::playStart() const {
    // The mask wraps the number at 16 bits: a base of 65535 and one packet sent give 0.
    return {static_cast<uint16_t>((_packets + _sequenceBase) & 0xFFFF), rtpBase()};
}

void AACPacketizer::onAudioData(std::span<const std::span<const uint8_t>> units, double pts,
                                RtpPacketSink& sink) {
    // The rate is a divisor below, so a zero or negative one is turned away along with a call
    // before reset.
    if (!_reports || _sampleRate <= 0) return;
    for (const AudioPayload& payload : packAccessUnits(units)) {
        // At 48,000 Hz a payload starting with unit 3 lies 3 * 1024 / 48000 = 0.064 s after `pts`.
        // Fragments of one unit share its index and therefore its timestamp.
        const double unitPts =
            pts + static_cast<double>(payload.firstUnit) * kAacFrameSamples / _sampleRate;
        uint8_t* packet = _buffer.data();
        packet[0] = 0x80;  // V=2, P=0, X=0, CC=0
        packet[1] = static_cast<uint8_t>((payload.lastFragment ? 0x80 : 0) | kAudioPayloadType);
        put16(packet + 2, static_cast<uint32_t>((_packets + _sequenceBase) & 0xFFFF));
        put32(packet + 4, _reports->timestampFor(unitPts));
        put32(packet + 8, _reports->ssrc());
        // Fits without a check, because packAccessUnits keeps a payload within the buffer's size
        // less the RTP header.
        std::memcpy(packet + kRtpHeaderSize, payload.bytes.data(), payload.bytes.size());
        // The report goes first, so that a player has the stream's clock before its first
        // packet; the interval is measured on monotonic time.
        const double now = _env.clock->now();
        if (_reports->due(now)) sink.sendRTCP(_reports->makeReport(now, _env.clock->wallNow()));
        // The sink must be finished with these bytes, or have copied them, when it returns: the
        // next payload overwrites the buffer.
        sink.sendRTP({packet, kRtpHeaderSize + payload.bytes.size()});
        _packets += 1;
        // Counted after sending and without the RTP header, so a report covers the packets that
        // went before it.
        _reports->countPacket(payload.bytes.size());
    }
}

}  // namespace vistrelo::rtsp
