/*
 * Compares two bit rates, with hysteresis, to decide whether the players need a second encoder.
 */
#include "capture/EncoderSharing.h"

namespace vistrelo::capture {

bool EncoderSharing::update(bool linkWatching, bool rtspWatching, int32_t ownBitrate,
                            int32_t linkLimit) {
    if (!linkWatching || !rtspWatching || linkLimit <= 0 || ownBitrate <= 0) {
        _separate = false;
        return _separate;
    }
    const double share = double(linkLimit) / double(ownBitrate);
    // At a share of 0.6 the previous answer stands, since 0.6 is below 0.75 but not below 0.5.
    if (_separate) {
        _separate = share < kJoinFrom;
    } else {
        _separate = share < kSplitBelow;
    }
    return _separate;
}

}  // namespace vistrelo::capture
