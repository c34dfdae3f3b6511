#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtsp/RTPPacketizer.h"

namespace vistrelo::rtsp {

// What a player's RTCP says about its picture that a key frame would repair: payload-specific
// feedback asking for one (RFC 4585 6.3.1 Picture Loss Indication, RFC 5104 4.3.1 Full Intra
// Request), and receiver reports that count more packets lost than before.

// One request for a key frame of the source `mediaSsrc`.
struct KeyFrameFeedback {
    enum class Kind { PictureLoss, FullIntraRequest };
    Kind kind = Kind::PictureLoss;
    uint32_t senderSsrc = 0;  // the player's own SSRC
    uint32_t mediaSsrc = 0;   // PLI: "SSRC of media source"; FIR: the FCI entry's SSRC
    uint8_t sequence = 0;     // FIR: the command sequence number ("Seq nr."); PLI: 0
};

// Every PLI, and every FCI entry of every FIR, in a compound RTCP datagram (or a lone feedback
// packet, RFC 5506). The walk stops at a packet that is not version 2, whose length runs past
// the datagram or whose padding count does not fit it; what came before it is kept. A feedback
// packet too short for its fields gives nothing.
std::vector<KeyFrameFeedback> keyFrameFeedback(std::span<const uint8_t> datagram);

// Whether a player's receiver reports about one source count new loss (the cumulative number
// of packets lost, RFC 3550 6.4.1).
//
// The first report about a source sets the baseline; it counts as new loss when it already
// shows packets lost (they were lost since the player's first packet, which came with the first
// key frame, so its picture may be broken since). After that, a report shows new loss when its
// count is above the previous report's. The count may fall (duplicates count against losses);
// the baseline follows it, so a later rise counts again. A report about another SSRC (a new
// SETUP draws a new one) starts again from a first report.
//
// Not thread-safe: its owner serialises every call.
class ReportedLoss {
  public:
    // Takes `report` as the latest about its source; true when it shows new loss.
    bool rose(const ReceptionReport& report);
    void reset() { _last.reset(); }

  private:
    struct Last {
        uint32_t ssrc = 0;
        int32_t cumulativeLost = 0;
    };
    std::optional<Last> _last;
};

// Whether a Full Intra Request is a new command or a repetition of the last one from the same
// player (RFC 5104 4.3.1.2: a repeated request keeps its sequence number and asks for nothing
// new).
//
// Not thread-safe: its owner serialises every call.
class FirSequence {
  public:
    // True when `request` is not the repetition of the last one taken.
    bool isNew(const KeyFrameFeedback& request);
    void reset() { _last.reset(); }

  private:
    struct Last {
        uint32_t senderSsrc = 0;
        uint8_t sequence = 0;
    };
    std::optional<Last> _last;
};

}  // namespace vistrelo::rtsp
