#include <gtest/gtest.h>

#include <cmath>

#include "link/LinkProtocol.h"

namespace vistrelo::link {
namespace {

using Bytes = std::vector<uint8_t>;

struct FrameCase {
    const char* name;
    Bytes frame;
    Bytes expectedPrefix;  // the first bytes
    uint32_t expectedLength;
};

TEST(LinkFrames, ByteExactTable) {
    const Bytes thousand(1000, 0xAB);
    const Bytes eight(8, 0x11);
    const FrameCase cases[] = {
        {"ConnectionAccepted",
         buildFrame(LinkMessageType::ConnectionAccepted),
         {1, 0, 0, 0, 0x1C},
         1},
        {"Passcode request", buildFrame(LinkMessageType::Passcode), {1, 0, 0, 0, 0x1B}, 1},
        {"VideoConfig 1280x720 no record",
         videoConfigFrame({}, 1280, 720),
         {5, 0, 0, 0, 14, 0x00, 0x05, 0xD0, 0x02},
         5},
        {"VideoConfig with record",
         videoConfigFrame(Bytes{1, 2, 3}, 1920, 1080),
         {8, 0, 0, 0, 14, 0x80, 0x07, 0x38, 0x04, 1, 2, 3},
         8},
        {"AudioConfig",
         audioConfigFrame(Bytes{0, 0}, 1, 44100),
         {7, 0, 0, 0, 15, 1, 0, 0x44, 0xAC, 0, 0},
         7},
        {"VideoFrame of 1000 bytes", videoFrameFrame(thousand, 1.5), {0xF1, 0x03, 0, 0, 16}, 1009},
        {"VideoFrame of 0 bytes", videoFrameFrame({}, 0.0), {9, 0, 0, 0, 16}, 9},
        {"RecordDuration 75", recordDurationFrame(75), {5, 0, 0, 0, 13, 0x4B, 0, 0, 0}, 5},
        {"BatteryStatus charging half",
         batteryStatusFrame(2, 0.5f),
         {9, 0, 0, 0, 0x17, 2, 0, 0, 0, 0, 0, 0, 0x3F},
         9},
        {"control type 23 with 8 bytes", buildFrame(23, {eight}), {9, 0, 0, 0, 23}, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.frame.size(), c.expectedPrefix.size());
        EXPECT_EQ(Bytes(c.frame.begin(), c.frame.begin() + c.expectedPrefix.size()),
                  c.expectedPrefix);
        EXPECT_EQ(getU32(c.frame.data()), c.expectedLength);
        EXPECT_EQ(c.frame.size(), c.expectedLength + 4u);
    }
}

TEST(LinkFrames, VideoFrameCarriesTheTimeLast) {
    const Bytes data(1000, 0x42);
    const auto frame = videoFrameFrame(data, 12345.678);
    EXPECT_EQ(getF64(frame.data() + frame.size() - 8), 12345.678);
    EXPECT_EQ(Bytes(frame.begin() + 5, frame.end() - 8), data);
}

TEST(LinkFrames, FocusPointIsTwoLittleEndianFloats) {
    const auto frame = focusPointFrame(0.25f, 0.75f);
    ASSERT_EQ(frame.size(), 13u);
    EXPECT_EQ(getF32(frame.data() + 5), 0.25f);
    EXPECT_EQ(getF32(frame.data() + 9), 0.75f);
}

TEST(LinkFrames, HeaderClassification) {
    EXPECT_EQ(classifyHeader(0), HeaderVerdict::Empty);
    EXPECT_EQ(classifyHeader(1), HeaderVerdict::Body);
    EXPECT_EQ(classifyHeader(kMaxIncomingBodyLength), HeaderVerdict::Body);
    EXPECT_EQ(classifyHeader(kMaxIncomingBodyLength + 1), HeaderVerdict::TooLong);
}

TEST(LinkFrames, ShortCommandPayloadsAreNotRead) {
    EXPECT_FALSE(readRecordDuration(Bytes{1, 2, 3}));
    EXPECT_EQ(readRecordDuration(Bytes{0x4B, 0, 0, 0, 9}), 75);
    EXPECT_FALSE(readFocusPoint(Bytes(7, 0)));
    EXPECT_TRUE(readFocusPoint(Bytes(8, 0)));
}

TEST(FrameReader, ReassemblesSplitFramesAndSkipsUnknownCodes) {
    Bytes stream;
    for (const auto& frame :
         {buildFrame(0, {}), buildFrame(40, {Bytes{7}}), recordDurationFrame(75)}) {
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    FrameReader reader;
    std::vector<Bytes> bodies;
    for (uint8_t byte : stream) {  // one byte at a time
        reader.feed(std::span<const uint8_t>(&byte, 1));
        while (auto body = reader.next()) bodies.push_back(*body);
    }
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], Bytes{0});
    EXPECT_EQ(bodies[1], (Bytes{40, 7}));
    EXPECT_EQ(bodies[2], (Bytes{13, 0x4B, 0, 0, 0}));
    EXPECT_EQ(linkMessageName(bodies[2][0]), "RecordDuration");
    EXPECT_EQ(linkMessageName(40), "Unknown");
}

TEST(FrameReader, ZeroLengthHeaderFails) {
    FrameReader reader;
    const Bytes zero{0, 0, 0, 0};
    reader.feed(zero);
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.failed());
}

}  // namespace
}  // namespace vistrelo::link
