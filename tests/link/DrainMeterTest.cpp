#include <gtest/gtest.h>

#include "link/DrainMeter.h"
#include "link/LinkService.h"

namespace vistrelo::link {
namespace {

// Samples as the sender takes them: a time, the bytes given so far, the bytes still waiting.
struct Sample {
    double time;
    uint64_t given;
    uint64_t waiting;
};

TEST(DrainMeter, RateOverWholeWindows) {
    DrainMeter meter;
    EXPECT_FALSE(meter.rate());
    meter.onSample(1.000, 0, 0);
    meter.onSample(1.010, 50000, 40000);  // 10 000 out so far, the window not yet whole
    EXPECT_FALSE(meter.rate());
    meter.onSample(1.025, 100000, 60000);  // 40 000 out in 25 ms
    ASSERT_TRUE(meter.rate());
    EXPECT_NEAR(*meter.rate(), 1.6e6, 1);
    // The next window: nothing more goes out although bytes wait (the receiver stopped).
    meter.onSample(1.035, 100000, 60000);
    meter.onSample(1.050, 100000, 60000);
    EXPECT_NEAR(*meter.rate(), 0, 1e-9);
    meter.reset();
    EXPECT_FALSE(meter.rate());
}

TEST(DrainMeter, StalledOnlyWhileBytesWaitAndNoneGoOut) {
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        double at;
        double stalled;
    };
    const Case cases[] = {
        {"nothing waits", {{0.0, 0, 0}, {0.5, 1000, 0}, {1.0, 2000, 0}}, 1.0, 0.0},
        {"bytes go out between samples",
         {{0.0, 0, 0}, {0.5, 9000, 8000}, {1.0, 9000, 4000}},
         1.0,
         0.0},
        {"waiting bytes stuck since 0.5 s",
         {{0.0, 0, 0}, {0.5, 9000, 8000}, {1.0, 9000, 8000}},
         1.2,
         0.7},
        {"more given, none out", {{0.0, 0, 0}, {0.5, 9000, 8000}, {1.0, 19000, 18000}}, 1.0, 0.5},
        {"before any sample", {}, 3.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DrainMeter meter;
        for (const auto& s : c.samples) meter.onSample(s.time, s.given, s.waiting);
        EXPECT_NEAR(meter.stalledFor(c.at), c.stalled, 1e-9);
    }
}

TEST(DrainMeter, WatermarkFollowsTheRateInPowerOfTwoSteps) {
    struct Case {
        double rate;
        int watermark;
    };
    const Case cases[] = {
        {0, LinkService::kNotSentLowWatermark},
        {187500, LinkService::kNotSentLowWatermark},  // 1.5 Mbit/s
        {1.6e6, LinkService::kNotSentLowWatermark},   // 16 000 bytes in 10 ms
        {1.7e6, 2 * LinkService::kNotSentLowWatermark},
        {12.5e6, 128 * 1024},  // 100 Mbit/s: 125 000 bytes in 10 ms
        {1e9, LinkService::kMaxNotSentLowWatermark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(LinkService::notSentLowWatermarkFor(c.rate), c.watermark);
    }
}

}  // namespace
}  // namespace vistrelo::link
