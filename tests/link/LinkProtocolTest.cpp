/*
 * Checks the link's wire format from both ends: the bytes the frame builders produce, and how
 * headers, payloads and a split stream are read back. A frame is a four-byte little-endian length,
 * a type byte and the payload, with the length counting the type and payload but not itself. The
 * message table is compared with a literal list of codes, names and directions, and its layouts
 * with the sizes of built frames. The same table then generates the fuzzing dictionaries, which
 * must match the files in the source tree exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "link/LinkProtocol.h"

namespace vistrelo::link {
namespace {

using Bytes = std::vector<uint8_t>;

struct FrameCase {
    const char* name;
    Bytes frame;
    // May be shorter than the frame; the bytes after it are not compared in this table.
    Bytes expectedPrefix;  // the first bytes
    // The value of the length field, so four less than the size of the whole frame.
    uint32_t expectedLength;
};

TEST(LinkFrames, ByteExactTable) {
    const Bytes thousand(1000, 0xAB);
    const Bytes eight(8, 0x11);
    // Multi-byte numbers are little-endian: 1280 is 0x0500 and goes out as 00 05, 44100 is 0xAC44
    // and goes out as 44 AC. The 1000-byte video frame has length 1 type + 1000 data + 8 time =
    // 1009 = 0x3F1, hence F1 03 00 00.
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
        // Must stop the test on failure: the range built next would otherwise run past the end of
        // a short frame.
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
    // The double is carried bit for bit, so exact equality is right here and no tolerance is
    // needed.
    EXPECT_EQ(getF64(frame.data() + frame.size() - 8), 12345.678);
    // The data lies between the five bytes of length and type and the eight bytes of time.
    EXPECT_EQ(Bytes(frame.begin() + 5, frame.end() - 8), data);
}

TEST(LinkFrames, FocusPointIsTwoLittleEndianFloats) {
    const auto frame = focusPointFrame(0.25f, 0.75f);
    // 4 length + 1 type + 2 × 4 float bytes = 13. Asserted first because the reads at offsets 5
    // and 9 rely on it.
    ASSERT_EQ(frame.size(), 13u);
    EXPECT_EQ(getF32(frame.data() + 5), 0.25f);
    EXPECT_EQ(getF32(frame.data() + 9), 0.75f);
}

TEST(LinkFrames, HeaderClassification) {
    EXPECT_EQ(classifyHeader(0), HeaderVerdict::Empty);
    EXPECT_EQ(classifyHeader(1), HeaderVerdict::Body);
    // The limit is inclusive: a body of exactly the maximum is accepted, and one byte more is too
    // long.
    EXPECT_EQ(classifyHeader(kMaxIncomingBodyLength), HeaderVerdict::Body);
    EXPECT_EQ(classifyHeader(kMaxIncomingBodyLength + 1), HeaderVerdict::TooLong);
}

TEST(LinkFrames, ShortCommandPayloadsAreNotRead) {
    EXPECT_FALSE(readRecordDuration(Bytes{1, 2, 3}));
    // Four bytes are enough and further ones are ignored: 4B 00 00 00 is 75, and the trailing 9
    // changes nothing.
    EXPECT_EQ(readRecordDuration(Bytes{0x4B, 0, 0, 0, 9}), 75);
    EXPECT_FALSE(readFocusPoint(Bytes(7, 0)));
    EXPECT_TRUE(readFocusPoint(Bytes(8, 0)));
}

TEST(FrameReader, ReassemblesSplitFramesAndSkipsUnknownCodes) {
    Bytes stream;
    // Two codes outside the table, 0 and 40, come before a known message, to show that they do not
    // disturb the framing of what follows. The stream is 5 + 6 + 9 = 20 bytes.
    for (const auto& frame :
         {buildFrame(0, {}), buildFrame(40, {Bytes{7}}), recordDurationFrame(75)}) {
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    FrameReader reader;
    std::vector<Bytes> bodies;
    for (uint8_t byte : stream) {  // one byte at a time
        // The reader is drained after each byte, so next() is also called in the middle of headers
        // and bodies, where it must return nothing and keep what it has so far.
        reader.feed(std::span<const uint8_t>(&byte, 1));
        while (auto body = reader.next()) bodies.push_back(*body);
    }
    // Unknown codes are not filtered out by the reader: all three bodies come back, each starting
    // with its type byte and without the length. Telling known from unknown is left to the lookup
    // by code.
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
    // next() returns nothing both when bytes are missing and when the stream is broken; failed()
    // tells the two apart.
    EXPECT_TRUE(reader.failed());
}

// The messages of the table by code, name and direction, as the protocol defines them.
TEST(LinkMessageTable, CodesNamesAndDirections) {
    using D = LinkDirection;
    struct Row {
        uint8_t code;
        const char* name;
        D direction;
    };
    // Written out as literals rather than derived from the table, so that a changed code, name or
    // direction there fails here.
    const Row rows[] = {
        {1, "SwapCamera", D::ToCamera},
        {2, "RotateCamera", D::ToCamera},
        {3, "TorchOn", D::Both},
        {4, "TorchOff", D::Both},
        {5, "TorchAvailable", D::ToReceiver},
        {6, "TorchUnavailable", D::ToReceiver},
        {7, "VideoMode", D::Both},
        {8, "PhotoMode", D::Both},
        {9, "TakePhoto", D::Both},
        {10, "ForceKeyFrame", D::ToCamera},
        {11, "RecordStart", D::Both},
        {12, "RecordStop", D::Both},
        {13, "RecordDuration", D::ToCamera},
        {14, "VideoConfig", D::ToReceiver},
        {15, "AudioConfig", D::ToReceiver},
        {16, "VideoFrame", D::ToReceiver},
        {17, "AudioSamples", D::ToReceiver},
        {18, "PhotoJpeg", D::ToReceiver},
        {19, "ToggleMirroring", D::ToCamera},
        {20, "FocusPoint", D::Both},
        {21, "ZoomIn", D::ToCamera},
        {22, "ZoomOut", D::ToCamera},
        {23, "BatteryStatus", D::ToReceiver},
        {24, "AllowAutoLock", D::ToCamera},
        {25, "ShowControls", D::ToCamera},
        {26, "HideControls", D::ToCamera},
        {27, "Passcode", D::Both},
        {28, "ConnectionAccepted", D::ToReceiver},
        {29, "ResolutionHigh", D::ToCamera},
        {30, "Resolution1280x720", D::ToCamera},
        {31, "Resolution640x480", D::ToCamera},
    };
    // The loop below only finds messages listed here; equal sizes also catch one that was added to
    // the table alone.
    ASSERT_EQ(std::size(kLinkMessages), std::size(rows));
    EXPECT_EQ(kHighestLinkCode, 31);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LinkMessageSpec* spec = linkMessageSpec(row.code);
        // Stops the test before the pointer is used below.
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->code(), row.code);
        EXPECT_EQ(spec->name, row.name);
        EXPECT_EQ(linkMessageName(row.code), row.name);
        EXPECT_EQ(spec->direction(), row.direction);
    }
    // 0 and 32 are the neighbours of the valid range 1 to 31, and 255 is the largest code a byte
    // holds. The loop variable is an int so that a failure prints a number and not a character.
    for (const int unknown : {0, 32, 40, 255}) {
        EXPECT_EQ(linkMessageSpec(static_cast<uint8_t>(unknown)), nullptr) << unknown;
        EXPECT_EQ(linkMessageName(static_cast<uint8_t>(unknown)), "Unknown") << unknown;
    }
}

// The table's layouts agree with the frames the builders make: each builder's payload is at
// least the layout's minimum, and exactly it where the layout has no rest.
TEST(LinkMessageTable, LayoutsMatchTheBuilders) {
    struct Case {
        LinkMessageType type;
        Bytes frame;
        // True when the frame carries the minimum payload. That includes VideoConfig without a
        // record and VideoFrame without data, whose layouts allow more bytes to follow.
        bool fixedSize;
    };
    const Case cases[] = {
        {LinkMessageType::RecordDuration, recordDurationFrame(75), true},
        {LinkMessageType::FocusPoint, focusPointFrame(0.5f, 0.5f), true},
        {LinkMessageType::BatteryStatus, batteryStatusFrame(1, 0.5f), true},
        {LinkMessageType::AudioConfig, audioConfigFrame(Bytes{0, 0}, 1, 44100), true},
        {LinkMessageType::VideoConfig, videoConfigFrame({}, 640, 480), true},
        {LinkMessageType::VideoFrame, videoFrameFrame({}, 1.0), true},
        {LinkMessageType::VideoConfig, videoConfigFrame(Bytes{1, 2}, 640, 480), false},
        {LinkMessageType::VideoFrame, videoFrameFrame(Bytes{1, 2}, 1.0), false},
    };
    for (const auto& c : cases) {
        const LinkMessageSpec& spec = linkMessageSpec(c.type);
        SCOPED_TRACE(std::string(spec.name));
        // What is left after the length field and the type byte: an empty VideoFrame is 13 bytes,
        // so its payload is the 8 bytes of time.
        const size_t payload = c.frame.size() - kHeaderSize - 1;
        // The layout towards the receiver is used where there is one; RecordDuration goes only to
        // the camera and falls back to the other.
        const size_t minimum = minimumPayloadSize(
            spec.toReceiver != PayloadLayout::Unused ? spec.toReceiver : spec.toCamera);
        if (c.fixedSize) {
            EXPECT_EQ(payload, minimum);
        } else {
            // With two extra bytes, VideoConfig has a payload of 6 against a minimum of 4, and
            // VideoFrame 10 against 8.
            EXPECT_GT(payload, minimum);
        }
    }
}

// A libFuzzer dictionary of the frame heads one side sends: the length and type of each
// message with its shortest payload.
std::string fuzzDictionary(bool toCamera) {
    std::string text =
        "# Generated from the link's message table (src/link/LinkProtocol.h); the test\n"
        "# LinkMessageTable.FuzzDictionariesFollowTheTable prints it when the table changes.\n";
    text += toCamera ? "# The frame heads of what a receiver sends to the camera.\n"
                     : "# The frame heads of what the camera sends to a receiver.\n";
    // Entries follow the table's order, so reordering the table changes the text as well and the
    // files must be written again.
    for (const LinkMessageSpec& m : kLinkMessages) {
        const PayloadLayout layout = toCamera ? m.toCamera : m.toReceiver;
        // A message not sent in this direction gets no entry; one sent both ways appears in both
        // dictionaries.
        if (layout == PayloadLayout::Unused) continue;
        // The length in the head covers the type and the shortest payload: RecordDuration needs 4
        // bytes, so its length is 5 and its entry reads \x05\x00\x00\x00\x0D.
        const auto head = frameHead(m.code(), minimumPayloadSize(layout));
        text += std::string(m.name) + "=\"";
        for (const uint8_t byte : head) {
            // Exactly enough for a backslash, an x, two hex digits and the terminating null.
            char hex[5];
            // The doubled backslash puts the escape itself into the text, as the dictionary syntax
            // wants it, and not the raw byte.
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            text += hex;
        }
        text += "\"\n";
    }
    return text;
}

TEST(LinkMessageTable, FuzzDictionariesFollowTheTable) {
    struct Dictionary {
        const char* path;
        bool toCamera;
    };
    for (const Dictionary& d : {Dictionary{"fuzz/link_dispatch/link_dispatch.dict", true},
                                Dictionary{"fuzz/receiver_stream/receiver_stream.dict", false}}) {
        SCOPED_TRACE(d.path);
        std::ifstream file(std::string(VISTRELO_SOURCE_DIR) + "/" + d.path);
        // Leaves the whole test, so when the first file is missing the second is not checked in
        // that run.
        ASSERT_TRUE(file) << "missing";
        std::stringstream content;
        content << file.rdbuf();
        const std::string expected = fuzzDictionary(d.toCamera);
        // Compares the full text, comment lines and final newline included. On a mismatch the
        // message holds the complete new content, ready to be saved to the file.
        EXPECT_EQ(content.str(), expected) << "write this to " << d.path << ":\n" << expected;
    }
}

}  // namespace
}  // namespace vistrelo::link
