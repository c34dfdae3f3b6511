#include <gtest/gtest.h>

#include "capture/EncoderSharing.h"

namespace vistrelo::capture {
namespace {

// One encoder while the link's limit stays at half the own rate or above; apart below half;
// together again from three quarters, when the limit goes, or when either side stops watching.
TEST(EncoderSharing, PlayersGetTheirOwnEncoderOnlyWhenTheLinkIsHeldWellBelowTheirRate) {
    constexpr int32_t kOwn = 5225472;  // 1920x1080
    struct Step {
        bool link, rtsp;
        int32_t limit;
        bool separate;
    } steps[] = {
        {true, true, 0, false},                // no limit: one encoder
        {true, true, kOwn * 6 / 10, false},    // held at 60%: the players take that
        {true, true, kOwn / 2, false},         // exactly half: still one
        {true, true, kOwn / 2 - 1, true},      // below half: apart
        {true, true, kOwn * 6 / 10, true},     // back to 60%: still apart (hysteresis)
        {true, true, kOwn * 3 / 4 - 1, true},  // just under three quarters
        {true, true, kOwn * 3 / 4, false},     // three quarters: together
        {true, true, kOwn / 4, true},          // a quarter: apart
        {true, true, 0, false},                // the limit goes: together
        {true, true, kOwn / 4, true},          //
        {false, true, kOwn / 4, false},        // the receiver left
        {true, true, kOwn / 4, true},          //
        {true, false, kOwn / 4, false},        // no player
        {false, false, 0, false},              //
        {true, false, kOwn / 10, false},       // the link alone is never split
        {false, true, kOwn / 10, false},       // nor are the players alone
    };
    EncoderSharing sharing;
    int n = 0;
    for (const auto& s : steps) {
        EXPECT_EQ(sharing.update(s.link, s.rtsp, kOwn, s.limit), s.separate) << "step " << n;
        EXPECT_EQ(sharing.separate(), s.separate) << "step " << n;
        ++n;
    }
}

}  // namespace
}  // namespace vistrelo::capture
