// The screen's pure rules as tables: orientation classification, recording time, model names,
// battery payloads and the receiver's point of a tap.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "link/LinkProtocol.h"
#include "platform/sim/SimDeviceStatus.h"
#include "screen/VistreloViewController.h"

namespace vistrelo::screen {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(OrientationClassification, Table) {
    // Ordered comparisons with NaN are false, so a NaN axis can't pass its bound test: two NaNs
    // give no code, while {nan, -0.9} is still decided by y and gives 1.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double x, y;
        std::optional<int64_t> code;
    } rows[] = {
        {0.8, -0.9, 4},   // the x tests come first
        {-0.75, 0.0, 3},  // the bound belongs to the decisive range
        {0.0, 0.75, 2},
        {0.0, -0.75, 1},
        {0.75, 0.0, 4},
        {-0.9, 0.9, 3},
        {0.0, -1.0, 1},
        {0.5, -0.5, std::nullopt},  // dead zone
        {0.7499, 0.7499, std::nullopt},
        {0.0, 0.0, std::nullopt},
        {nan, nan, std::nullopt},
        {nan, -0.9, 1},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(VistreloViewController::orientationForAcceleration(r.x, r.y), r.code)
            << "(" << r.x << ", " << r.y << ")";
    }
}

// Ties the simulated gravity to the classifier: each code from 1 to 4 must survive the trip
// through a vector and back, so changing an axis or sign on one side only fails here.
TEST(OrientationClassification, FixedGravityOfEachCodeClassifiesAsThatCode) {
    for (int64_t code = 1; code <= 4; ++code) {
        const auto g = platform::sim::gravityForOrientation(code);
        EXPECT_EQ(VistreloViewController::orientationForAcceleration(g.x, g.y), code);
    }
    // Code 0 stands for no decisive direction; its x and y have to stay inside the dead zone,
    // short of 0.75 either way.
    const auto flat = platform::sim::gravityForOrientation(0);
    EXPECT_EQ(VistreloViewController::orientationForAcceleration(flat.x, flat.y), std::nullopt);
    EXPECT_EQ(platform::sim::FixedGravity().acceleration().x, -1.0);  // landscape 3 by default
}

// Minutes never roll over into hours and the field grows past two digits: 6000 s is 100:00, and
// the largest int32, 2147483647, is 35791394 * 60 + 7. A negative time shows as 00:00.
TEST(RecordTimeText, Table) {
    const std::pair<int32_t, const char*> rows[] = {
        {75, "01:15"},    {0, "00:00"},        {3599, "59:59"},
        {6000, "100:00"}, {59, "00:59"},       {60, "01:00"},
        {-1, "00:00"},    {599999, "9999:59"}, {std::numeric_limits<int32_t>::max(), "35791394:07"},
    };
    for (const auto& [seconds, text] : rows) {
        EXPECT_EQ(VistreloViewController::recordTimeText(seconds), text) << seconds;
    }
}

// The lookup is exact: a lower-case letter or a trailing blank makes an identifier unknown, and it
// comes back unchanged, as the empty string does.
TEST(ModelName, Table) {
    const std::pair<const char*, const char*> rows[] = {
        {"iPhone7,2", "iPhone 6"},
        {"iPad2,1", "iPad 2 (WiFi)"},
        {"iPad2,4", "iPad 2 (WiFi)"},
        {"x86_64", "Simulator"},
        {"i386", "Simulator"},
        {"iPhone1,1", "iPhone 1G"},
        {"iPhone3,3", "Verizon iPhone 4"},
        {"iPad2,5", "iPad Mini (WiFi)"},
        {"iPad4,4", "iPad mini 2G (WiFi)"},
        {"iPad4,9", "iPad mini 3 (China Model)"},
        {"iPad5,4", "iPad Air 2 (Cellular)"},
        {"iPod5,1", "iPod Touch 5G"},
        // Not in the table: returned as they are.
        {"iPhone9,1", "iPhone9,1"},
        {"iphone7,2", "iphone7,2"},
        {"iPhone7,2 ", "iPhone7,2 "},
        {"Pine64 PinePhone", "Pine64 PinePhone"},
        {"aarch64", "aarch64"},
        {"", ""},
    };
    for (const auto& [identifier, name] : rows) {
        EXPECT_EQ(VistreloViewController::modelNameForIdentifier(identifier), name) << identifier;
    }
}

// The payload is eight little-endian bytes, the state as 32 bits and then the level as an IEEE 754
// float: 0.5f is 0x3F000000, sent as 00 00 00 3F.
TEST(BatteryStatus, Payloads) {
    struct Row {
        int64_t state;
        float level;
        Bytes payload;
    } rows[] = {
        {2, 0.5f, {0x02, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F}},
        {0, -1.0f, {0x00, 0, 0, 0, 0x00, 0x00, 0x80, 0xBF}},
        {3, 1.0f, {0x03, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F}},
        {1, 0.0f, {0x01, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}},
        {0x100000002, 0.5f, {0x02, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F}},  // low 32 bits only
    };
    for (const auto& r : rows) {
        EXPECT_EQ(VistreloViewController::batteryStatusPayload(r.state, r.level), r.payload)
            << r.state << " " << r.level;
    }
    // The leading length counts the type byte and the payload but not itself: 1 + 8 = 9, then type
    // 0x17, 13 bytes in all.
    const Bytes frame = link::buildFrame(link::LinkMessageType::BatteryStatus,
                                         VistreloViewController::batteryStatusPayload(2, 0.5f));
    EXPECT_EQ(frame, (Bytes{0x09, 0, 0, 0, 0x17, 0x02, 0, 0, 0, 0x00, 0x00, 0x00, 0x3F}));
}

// Orientation 2 maps (u, v) to (1-u, 1-v), 3 to (v, 1-u) and 4 to (1-v, u); other values, such as
// 0, 1 and 7, leave the point alone. So (0.1, 0.2) under 4 becomes (0.8, 0.1).
TEST(TapPointForReceiver, Table) {
    struct Row {
        float u, v;
        int64_t o;
        double x, y;
    } rows[] = {
        {0.25f, 0.75f, 1, 0.25, 0.75}, {0.25f, 0.75f, 0, 0.25, 0.75}, {0.25f, 0.75f, 2, 0.75, 0.25},
        {0.25f, 0.75f, 3, 0.75, 0.75}, {0.25f, 0.75f, 4, 0.25, 0.25}, {0.5f, 0.5f, 3, 0.5, 0.5},
        {0.1f, 0.2f, 4, 0.8, 0.1},     {0.1f, 0.2f, 3, 0.2, 0.9},     {0.1f, 0.2f, 7, 0.1, 0.2},
    };
    for (const auto& r : rows) {
        const auto p = VistreloViewController::focusPointForTap(r.u, r.v, r.o);
        // The inputs are floats and the rows doubles, and 0.1f widened to double isn't 0.1, so
        // exact equality would fail.
        EXPECT_NEAR(p.x, r.x, 1e-6) << r.o;
        EXPECT_NEAR(p.y, r.y, 1e-6) << r.o;
    }
}

}  // namespace
}  // namespace vistrelo::screen
