#include "rtsp/RtcpFeedback.h"

#include "rtsp/BigEndian.h"

namespace vistrelo::rtsp {
namespace {

// RTCP common header (RFC 3550 6.4.1): V=2 (2 bits), P (1), count or FMT (5), PT (8),
// length in 32-bit words minus one (16).
constexpr size_t kRtcpHeaderSize = 4;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kCountMask = 0x1F;
// Payload-specific feedback (RFC 4585 6.1): PT=PSFB, then the packet sender's SSRC and the
// media source's SSRC, then the feedback control information (FCI).
constexpr uint8_t kPayloadSpecificFeedback = 206;
constexpr size_t kFeedbackHeaderSize = kRtcpHeaderSize + 8;
constexpr uint8_t kFmtPictureLoss = 1;       // RFC 4585 6.3.1: no FCI
constexpr uint8_t kFmtFullIntraRequest = 4;  // RFC 5104 4.3.1: FCI entries of 8 octets
constexpr size_t kFirEntrySize = 8;          // SSRC (32), Seq nr. (8), reserved (24)

// The feedback of one payload-specific packet, `packet` without its padding.
void readFeedback(std::span<const uint8_t> packet, std::vector<KeyFrameFeedback>& out) {
    if (packet.size() < kFeedbackHeaderSize) return;
    const uint8_t fmt = packet[0] & kCountMask;
    const uint32_t sender = get32(packet.data() + 4);  // SSRC of packet sender
    if (fmt == kFmtPictureLoss) {
        // SSRC of media source: the stream whose picture is lost.
        out.push_back({KeyFrameFeedback::Kind::PictureLoss, sender, get32(packet.data() + 8), 0});
    } else if (fmt == kFmtFullIntraRequest) {
        // The media source field is unused (0); each FCI entry names a source of its own.
        for (size_t at = kFeedbackHeaderSize; at + kFirEntrySize <= packet.size();
             at += kFirEntrySize) {
            out.push_back({KeyFrameFeedback::Kind::FullIntraRequest, sender,
                           get32(packet.data() + at), packet[at + 4]});
        }
    }
}

}  // namespace

std::vector<KeyFrameFeedback> keyFrameFeedback(std::span<const uint8_t> datagram) {
    std::vector<KeyFrameFeedback> found;
    forEachRtcpPacket(datagram, [&](std::span<const uint8_t> packet) {
        size_t used = packet.size();
        if (packet[0] & kPaddingBit) {
            // The last octet counts the padding octets, itself included.
            const uint8_t padding = packet.back();
            if (padding == 0 || padding > packet.size() - kRtcpHeaderSize) return false;
            used -= padding;
        }
        if (packet[1] == kPayloadSpecificFeedback) readFeedback(packet.first(used), found);
        return true;
    });
    return found;
}

bool ReportedLoss::rose(const ReceptionReport& report) {
    const bool first = !_last || _last->ssrc != report.ssrc;
    const bool more =
        first ? report.cumulativeLost > 0 : report.cumulativeLost > _last->cumulativeLost;
    _last = Last{report.ssrc, report.cumulativeLost};
    return more;
}

bool FirSequence::isNew(const KeyFrameFeedback& request) {
    const bool repeated =
        _last && _last->senderSsrc == request.senderSsrc && _last->sequence == request.sequence;
    _last = Last{request.senderSsrc, request.sequence};
    return !repeated;
}

}  // namespace vistrelo::rtsp
