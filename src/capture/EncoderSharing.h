#pragma once

#include <cstdint>

namespace vistrelo::capture {

// Whether the RTSP players take the live encoder's stream or get an encoder of their own.
//
// Both watch the same picture (one capture session, one orientation, one size), so one encoder
// serves both as long as they want about the same bit rate. They part only over the rate: the
// link's congestion control (link::VideoRateController, through CameraServer::setBitrateLimit)
// may hold the live encoder below the picture size's own rate for its receiver's path, while the
// players, on paths of their own, want that own rate.
//
// The rule:
//  - While the link does not watch, or sets no limit, or its limit is at least kSplitBelow of
//    the size's own rate, one encoder serves both, at the link's rate: the players accept a
//    picture of up to half the bits rather than a second full encode (an x264 encode is most of
//    the program's CPU; at 1080p it is about half a desktop core).
//  - Below kSplitBelow the players' picture would suffer more than a second encoder costs: they
//    get their own encoder at the size's own rate, and the live encoder follows the link alone.
//  - Once apart, they come together again when the link's limit rises to kJoinFrom of the own
//    rate (or goes, or either side stops watching). The gap between the two keeps a link whose
//    rate hovers around one threshold from building and dropping encoders in turn (one raise of
//    the rate controller is a quarter, VideoRateController::kRaiseFactor).
// Not thread-safe: CameraServer calls it under its state lock.
class EncoderSharing {
  public:
    static constexpr double kSplitBelow = 0.5;
    static constexpr double kJoinFrom = 0.75;

    // `linkLimit`: the link's limit in bits per second, 0 for none. Answers whether the RTSP
    // players now get an encoder of their own.
    bool update(bool linkWatching, bool rtspWatching, int32_t ownBitrate, int32_t linkLimit);
    bool separate() const { return _separate; }

  private:
    bool _separate = false;
};

}  // namespace vistrelo::capture
