// Tables of cases for the NAL unit bit reader, SPS, avcC and slice/POC parsing, with real
// parameter sets and slices from libx264 next to hand-made ones.
// Designated initializers name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "h264/H264TestSupport.h"
#include "h264/NALUnit.h"
#include "h264/POCState.h"
#include "h264/SeqParamSet.h"
#include "h264/SliceFields.h"
#include "h264/avcCHeader.h"

namespace vistrelo::h264 {
namespace {

using testing::bitBytes;
using testing::BitWriter;

// NALUnit points into the buffer it is given, so the by-value parameter also keeps the bytes alive
// while they are read. The count may exceed the payload, to test reads past the end.
std::vector<uint8_t> payloadBytes(std::vector<uint8_t> bytes, size_t count) {
    NALUnit unit(bytes.data(), static_cast<int32_t>(bytes.size()));
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(unit.NextPayloadByte());
    }
    return out;
}

TEST(NALUnit, EmulationPreventionTable) {
    // In the third case both 03 bytes go, because counting zeros starts afresh after each removal.
    // In the sixth just the first 03 goes: the second no longer follows two zeros.
    struct Case {
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;  // as many bytes read; past the end they read 0
    } cases[] = {
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        {{0x00, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x03}},  // a third zero: 03 stays
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x00, 0x02}},
        {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x00}},  // 03 at the end is removed too
        {{0x00, 0x03, 0x00}, {0x00, 0x03, 0x00}},  // one zero is not the pattern
        {{0x01, 0x00, 0x00, 0x03, 0x03}, {0x01, 0x00, 0x00, 0x03}},
        {{}, {0x00, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payloadBytes(c.in, c.out.size()), c.out);
    }
    // Four stored bytes carry three payload bytes. Reading exactly to the end does not count as
    // running out; the fourth read does, and answers 0.
    std::vector<uint8_t> two{0x00, 0x00, 0x03, 0x01};
    NALUnit unit(two.data(), 4);
    for (int i = 0; i < 3; ++i) {
        unit.NextPayloadByte();
    }
    EXPECT_FALSE(unit.ranOut());
    EXPECT_EQ(unit.NextPayloadByte(), 0);
    EXPECT_TRUE(unit.ranOut());
}

TEST(NALUnit, SkipBitsTable) {
    // bytes 0xA5 0x3C 0xFF: 10100101 00111100 11111111
    const std::vector<uint8_t> bytes{0xA5, 0x3C, 0xFF};
    // For {3, 9}, 12 bits are used up, so the next four are the low half of 0x3C, 1100. For {2,
    // 3}, the reader stands at bit 5 and takes 101 from the first byte and 0 from the second.
    struct Case {
        int readFirst;  // bits read before the skip
        int skip;
        uint32_t next4;  // the four bits after the skip
    } cases[] = {
        {7, 1, 0b0011},   // one bit left in the byte: the next bit comes from the next byte
        {0, 0, 0b1010},   // nothing skipped
        {0, 8, 0b0011},   // a whole byte
        {3, 9, 0b1100},   // across a byte boundary: bits 12..15
        {2, 3, 0b1010},   // inside one byte: bits 5..8
        {0, 16, 0b1111},  // two whole bytes
        {0, 24, 0b0000},  // everything: zero bits after the end
        {0, -5, 0b1010},  // a negative count skips nothing
    };
    for (const auto& c : cases) {
        NALUnit unit(bytes.data(), 3);
        // The value is not needed; the read just leaves the reader in the middle of a byte, or at
        // the start when the count is 0.
        unit.ReadBits(c.readFirst);
        unit.SkipBits(c.skip);
        EXPECT_EQ(unit.ReadBits(4), c.next4) << c.readFirst << "+" << c.skip;
    }
}

// A code of n zeros, a one and n more bits has the value 2^n - 1 plus those bits. "00111" has n =
// 2 and bits 11, so 3 + 3 = 6; eight zeros followed by eight ones after the marker give 255 + 255
// = 510.
TEST(NALUnit, ExpGolombTable) {
    struct Case {
        const char* bits;
        uint32_t ue;
        bool ranOut;
    } ueCases[] = {
        {"1", 0, false},
        {"010", 1, false},
        {"011", 2, false},
        {"00111", 6, false},
        {"0001000", 7, false},
        {"000000001 11111111", 510, false},
        {"0000", 0, true},  // runs out while counting zeros
        // 31 leading zeros: the largest value, 2^32 - 2.
        {"0000000000000000000000000000000 1 1111111111111111111111111111111", 0xFFFFFFFEu, false},
        // 32 leading zeros is no valid code: 0, and the unit is marked as run out.
        {"00000000000000000000000000000000 1 11111111111111111111111111111111", 0, true},
        {"0000000000000000000000000000000000000000000000000000000000000000 1", 0, true},
    };
    for (const auto& c : ueCases) {
        const auto bytes = bitBytes(c.bits);
        NALUnit unit(bytes.data(), static_cast<int32_t>(bytes.size()));
        EXPECT_EQ(unit.ReadUE(), c.ue) << c.bits;
        // The flag is what tells a real 0 from a failure: "1" and "0000" both answer 0.
        EXPECT_EQ(unit.ranOut(), c.ranOut) << c.bits;
    }
    // Odd code numbers k become (k + 1) / 2 and even ones -k / 2. "00101" is code number 4, hence
    // -2, and the largest, 2^32 - 2, gives -2147483647, which still fits in 32 bits.
    struct SeCase {
        const char* bits;
        int32_t se;
    } seCases[] = {
        {"1", 0},
        {"010", 1},
        {"011", -1},
        {"00100", 2},
        {"00101", -2},
        {"0000000000000000000000000000000 1 1111111111111111111111111111111", -2147483647}};
    for (const auto& c : seCases) {
        const auto bytes = bitBytes(c.bits);
        NALUnit unit(bytes.data(), static_cast<int32_t>(bytes.size()));
        EXPECT_EQ(unit.ReadSE(), c.se) << c.bits;
    }
    // ReadSE maps the code numbers 1, 2, 3, 4 to 1, -1, 2, -2.
    BitWriter w;
    for (int k : {1, 2, 3, 4}) {
        w.ue(static_cast<uint64_t>(k));
    }
    // The four codes are 3, 3, 5 and 5 bits long and lie back to back in one unit, so each read
    // must use up exactly its own bits for the next to come out right.
    NALUnit unit(w.bytes().data(), static_cast<int32_t>(w.bytes().size()));
    EXPECT_EQ(unit.ReadSE(), 1);
    EXPECT_EQ(unit.ReadSE(), -1);
    EXPECT_EQ(unit.ReadSE(), 2);
    EXPECT_EQ(unit.ReadSE(), -2);
}

TEST(NALUnit, ResetBitsReadsAgainFromTheHeader) {
    const std::vector<uint8_t> bytes{0x67, 0x42, 0x00, 0x03, 0x80};
    NALUnit unit(bytes.data(), 5);
    // 0x67 is 0 11 00111 in bits: a reference value of 3, which is not zero, and type 7.
    EXPECT_EQ(unit.Type(), kNalSPS);
    EXPECT_TRUE(unit.IsRefPic());
    // 64 bits are more than the 40 in the unit, which sets the flag that ResetBits has to clear
    // along with the position.
    unit.SkipBits(64);
    EXPECT_TRUE(unit.ranOut());
    unit.ResetBits();
    EXPECT_FALSE(unit.ranOut());
    EXPECT_EQ(unit.ReadBits(8), 0x67u);
    // A unit without data must answer too: a type of -1, which no header can give, and zero bits.
    EXPECT_EQ(NALUnit().Type(), -1);
    EXPECT_EQ(NALUnit().ReadBits(8), 0u);
}

TEST(NALUnit, SplitsLengthPrefixedAccessUnits) {
    // The fields read: length 2 with 65 88, length 1 with 06, then length 9 with a single byte
    // left. The cut unit is not handed out; the complete flag reports it instead.
    const std::vector<uint8_t> au{0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x06, 0, 0, 0, 9, 1};
    const auto split = splitLengthPrefixed(au, 4);
    ASSERT_EQ(split.units.size(), 2u);
    EXPECT_EQ(split.units[0].size(), 2u);
    EXPECT_EQ(split.units[1][0], 0x06);
    EXPECT_FALSE(split.complete);  // the third claims 9 bytes, 1 is there
    // Empty input counts as complete, since nothing was cut off.
    EXPECT_TRUE(splitLengthPrefixed({}, 4).complete);
    const std::vector<uint8_t> two{0, 1, 0x09};
    EXPECT_EQ(splitLengthPrefixed(two, 2).units.size(), 1u);
}

// A hand-made SPS (clause 7.3.2.1.1).
struct SpsSpec {
    // The defaults describe a 1280x720 picture: (79 + 1) * 16 by (44 + 1) * 16. Fields named
    // "minus" hold the coded value, so a pocLsbMinus4 of 2 means 6 bits.
    int profile = 66;
    int compat = 0xC0;
    int level = 30;
    // Written for profiles 100 and 244 alone; for the others makeSps leaves it out, together with
    // the scaling lists.
    int chromaFormat = 1;
    bool scalingMatrix = false;
    std::vector<int> presentLists;  // indexes of the scaling lists sent
    int frameNumMinus4 = 0;
    int pocType = 0;
    int pocLsbMinus4 = 2;
    int cycle = 0;
    uint64_t widthMbsMinus1 = 79;
    // With frameOnly false a map unit is two macroblock rows high, so 23 stands for 24 * 2 * 16 =
    // 768 lines.
    uint64_t heightMapUnitsMinus1 = 44;
    bool frameOnly = true;
};

// Writes the fields in the order of the syntax. Each field's place depends on those before it, so
// a condition here that differs from the parser's shifts everything that follows and shows up as a
// wrong size or bit count.
std::vector<uint8_t> makeSps(const SpsSpec& s) {
    BitWriter w;
    w.bits(static_cast<uint64_t>(s.profile), 8);
    w.bits(static_cast<uint64_t>(s.compat), 8);
    w.bits(static_cast<uint64_t>(s.level), 8);
    w.ue(0);  // seq_parameter_set_id
    // These are the two profiles in the tables that carry the chroma, bit depth and scaling
    // fields. A new case with another such profile has to be added here as well.
    if (s.profile == 100 || s.profile == 244) {
        w.ue(static_cast<uint64_t>(s.chromaFormat));
        // The flag for separately coded colour planes exists for 4:4:4 alone.
        if (s.chromaFormat == 3) {
            w.bit(0);
        }
        // Both bit depths are sent as the depth minus 8, so the two zeros mean 8-bit luma and
        // chroma.
        w.ue(0);
        w.ue(0);
        w.bit(0);
        w.bit(s.scalingMatrix);
        if (s.scalingMatrix) {
            // 4:4:4 sends flags for twelve lists, other formats for eight: six with 16 entries,
            // the rest with 64.
            const int lists = s.chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                const bool present = std::find(s.presentLists.begin(), s.presentLists.end(), i) !=
                                     s.presentLists.end();
                // A flag is sent for absent lists too; the parser must read it and then skip no
                // deltas.
                w.bit(present);
                if (present) {
                    // Deltas that walk the scale round 0..255 and wrap; the last one brings
                    // the next scale to 0 (the rest of the list repeats it, nothing is sent).
                    const int size = i < 6 ? 16 : 64;
                    int last = 8;
                    for (int j = 0; j < size - 1; ++j) {
                        // From 8 the scale goes 108, 71, 171, 134, 234, 197 and then 297, which
                        // wraps to 41.
                        int delta = j % 2 == 0 ? 100 : -37;
                        // A next scale of 0 makes a parser stop reading deltas, so a step that
                        // would land there is moved on by one; otherwise the remaining deltas
                        // would be read as later SPS fields.
                        if ((last + delta + 256) % 256 == 0) {
                            ++delta;
                        }
                        w.se(delta);
                        last = (last + delta + 256) % 256;
                    }
                    w.se(-last);
                }
            }
        }
    }
    w.ue(static_cast<uint64_t>(s.frameNumMinus4));
    w.ue(static_cast<uint64_t>(s.pocType));
    if (s.pocType == 0) {
        w.ue(static_cast<uint64_t>(s.pocLsbMinus4));
    } else if (s.pocType == 1) {
        // Type 1 sends a flag, two signed offsets and a counted list; a cycle of 3 gives -2, -1
        // and 0. Types 2 and 3 send nothing here, so the type alone decides whether the parse goes
        // on.
        w.bit(0);
        w.se(-3);
        w.se(7);
        w.ue(static_cast<uint64_t>(s.cycle));
        for (int i = 0; i < s.cycle; ++i) {
            w.se(i - 2);
        }
    }
    w.ue(1);  // max_num_ref_frames
    w.bit(0);
    w.ue(s.widthMbsMinus1);
    w.ue(s.heightMapUnitsMinus1);
    w.bit(s.frameOnly);
    // The flag for switching between frame and field macroblocks is sent just when fields are
    // allowed.
    if (!s.frameOnly) {
        w.bit(1);
    }
    w.bit(1);  // direct_8x8_inference_flag
    w.bit(0);  // vui_parameters_present_flag
    return w.nal(0x67);
}

TEST(SeqParamSet, HandMadeTable) {
    // A cx of 0 means that the sizes are not compared, for parses that stop before reaching them.
    // The size limit lies between (124 + 1) * 16 = 2000 and (125 + 1) * 16 = 2016. In the huge
    // case 0x10000000 * 16 is 2^32, which is 0 in 32 bits. A frameNumMinus4 of 13 would mean 17
    // bits.
    struct Case {
        const char* name;
        SpsSpec spec;
        bool ok;
        int64_t cx, cy;
        int frameBits, pocType, lsbBits;
    } cases[] = {
        {"baseline 1280x720", {}, true, 1280, 720, 4, 0, 6},
        {"profile 100, 4:2:0, scaling matrix with 16- and 64-entry lists",
         {.profile = 100,
          .chromaFormat = 1,
          .scalingMatrix = true,
          .presentLists = {0, 3, 6, 7},
          .frameNumMinus4 = 5},
         true,
         1280,
         720,
         9,
         0,
         6},
        {"profile 100, 4:4:4, twelve list flags",
         {.profile = 100,
          .chromaFormat = 3,
          .scalingMatrix = true,
          .presentLists = {1, 8, 11},
          .pocLsbMinus4 = 4},
         true,
         1280,
         720,
         4,
         0,
         8},
        {"profile 244, 4:4:4, flags but no lists",
         {.profile = 244, .chromaFormat = 3, .scalingMatrix = true},
         true,
         1280,
         720,
         4,
         0,
         6},
        {"width 2000 passes", {.widthMbsMinus1 = 124}, true, 2000, 720, 4, 0, 6},
        {"width 2016 fails", {.widthMbsMinus1 = 125}, false, 2016, 720, 4, 0, 6},
        {"height 2016 fails", {.heightMapUnitsMinus1 = 125}, false, 1280, 2016, 4, 0, 6},
        {"field-coded height doubles",
         {.heightMapUnitsMinus1 = 23, .frameOnly = false},
         true,
         1280,
         768,
         4,
         0,
         6},
        {"POC type 1 with a cycle", {.pocType = 1, .cycle = 3}, true, 1280, 720, 4, 1, 0},
        {"POC type 2", {.pocType = 2}, true, 1280, 720, 4, 2, 0},
        {"POC type 3 fails", {.pocType = 3}, false, 0, 0, 4, 3, 0},
        // A width code whose 32-bit product wraps to 0 must not pass as a small picture.
        {"huge width", {.widthMbsMinus1 = 0x0FFFFFFF}, false, 0x0FFFFFFFll * 16 + 16, 720, 4, 0, 6},
        {"frame_num wider than the standard allows", {.frameNumMinus4 = 13}, false, 0, 0, 0, 0, 0},
        {"POC lsb wider than the standard allows", {.pocLsbMinus4 = 13}, false, 0, 0, 4, 0, 0},
        {"POC cycle longer than the standard allows",
         {.pocType = 1, .cycle = 256},
         false,
         0,
         0,
         4,
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = makeSps(c.spec);
        NALUnit unit(bytes.data(), static_cast<int32_t>(bytes.size()));
        SeqParamSet sps;
        EXPECT_EQ(sps.ParseSps(unit), c.ok);
        // Compared for failing cases as well: these three bytes come before the fields that make a
        // parse fail, so they must already be stored.
        EXPECT_EQ(sps.Profile(), c.spec.profile);
        EXPECT_EQ(sps.Level(), c.spec.level);
        EXPECT_EQ(sps.Compatibility(), c.spec.compat);
        if (c.cx != 0) {
            EXPECT_EQ(sps.EncodedWidth(), c.cx);
            EXPECT_EQ(sps.EncodedHeight(), c.cy);
        }
        if (c.ok) {
            EXPECT_EQ(sps.FrameBits(), c.frameBits);
            EXPECT_EQ(sps.PocType(), c.pocType);
            EXPECT_EQ(sps.PocLSBBits(), c.lsbBits);
            EXPECT_EQ(sps.FrameOnly(), c.spec.frameOnly);
            // The same pointer, not an equal copy: the parsed set refers to the caller's bytes, so
            // the buffer has to outlive it when NALU() is used.
            EXPECT_EQ(sps.NALU().Start(), bytes.data());
            EXPECT_EQ(sps.NALU().Length(), static_cast<int32_t>(bytes.size()));
        }
    }
    // Not an SPS at all.
    const std::vector<uint8_t> pps{0x68, 0xCE, 0x38, 0x80};
    // 0x68 is type 8, so the unit is refused although its bytes are there to read; the empty unit
    // below has no type at all.
    NALUnit unit(pps.data(), 4);
    SeqParamSet sps;
    EXPECT_FALSE(sps.ParseSps(unit));
    NALUnit empty;
    EXPECT_FALSE(sps.ParseSps(empty));
}

TEST(SeqParamSet, RealX264ParameterSets) {
    // Encoded sizes are whole macroblocks with no cropping taken off, which is why 1080 lines come
    // back as 68 * 16 = 1088. The interlaced case is the one where frameOnly is false.
    struct Case {
        const char* size;
        const char* options;
        int profile;
        int64_t cx, cy;
        bool frameOnly;
        int pocType;  // x264: 2 without B-frames, else 0
    } cases[] = {
        {"1280x720", "-profile:v baseline -pix_fmt yuv420p", 66, 1280, 720, true, 2},
        {"1920x1080", "-profile:v high -pix_fmt yuv420p", 100, 1920, 1088, true, 0},
        {"640x480", "-pix_fmt yuv444p", 244, 640, 480, true, 0},
        {"720x576", "-pix_fmt yuv420p -flags +ildct+ilme -x264-params tff=1", 100, 720, 576, false,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + c.options);
        const auto units = testing::x264Units(c.size, 1, c.options);
        auto spsBytes = std::find_if(units.begin(), units.end(), [](const auto& u) {
            return !u.empty() && (u[0] & 0x1F) == 7;
        });
        // Stops the test before end() is dereferenced when no SPS came back.
        ASSERT_NE(spsBytes, units.end()) << "no SPS from ffmpeg/libx264";
        NALUnit unit(spsBytes->data(), static_cast<int32_t>(spsBytes->size()));
        SeqParamSet sps;
        ASSERT_TRUE(sps.ParseSps(unit));
        EXPECT_EQ(sps.Profile(), c.profile);
        // Byte 0 is the NAL header, followed by the profile, compatibility and level bytes, so the
        // raw unit serves as the reference.
        EXPECT_EQ(sps.Level(), (*spsBytes)[3]);
        EXPECT_EQ(sps.Compatibility(), (*spsBytes)[2]);
        EXPECT_EQ(sps.EncodedWidth(), c.cx);
        EXPECT_EQ(sps.EncodedHeight(), c.cy);
        EXPECT_EQ(sps.FrameOnly(), c.frameOnly);
        EXPECT_EQ(sps.PocType(), c.pocType);
    }
}

// Builds an avcC record from whole NAL units, headers included. The profile and level bytes are
// fixed and not taken from the SPS given, so the record's own bytes and its parameter sets may
// disagree.
std::vector<uint8_t> makeRecord(const std::vector<std::vector<uint8_t>>& spss,
                                const std::vector<std::vector<uint8_t>>& ppss,
                                int lengthMinus1 = 3) {
    // The last two bytes share their space with reserved one bits: the length size minus 1 takes
    // the low two bits, and the SPS count the low five, so up to 31 sets fit.
    std::vector<uint8_t> r{1,
                           0x64,
                           0x00,
                           0x1F,
                           static_cast<uint8_t>(0xFC | lengthMinus1),
                           static_cast<uint8_t>(0xE0 | spss.size())};
    for (const auto& s : spss) {
        r.push_back(static_cast<uint8_t>(s.size() >> 8));
        r.push_back(static_cast<uint8_t>(s.size()));
        r.insert(r.end(), s.begin(), s.end());
    }
    // The PPS count has a byte to itself, without reserved bits. It is written even when it is 0.
    r.push_back(static_cast<uint8_t>(ppss.size()));
    for (const auto& p : ppss) {
        r.push_back(static_cast<uint8_t>(p.size() >> 8));
        r.push_back(static_cast<uint8_t>(p.size()));
        r.insert(r.end(), p.begin(), p.end());
    }
    return r;
}

TEST(avcCHeader, RecordTable) {
    const std::vector<uint8_t> sps1{0x67, 0x42, 0xC0, 0x1E, 0xDA};
    const std::vector<uint8_t> sps2{0x67, 0x64, 0x00, 0x28};
    const std::vector<uint8_t> pps1{0x68, 0xCE, 0x38, 0x80};
    const std::vector<uint8_t> pps2{0x68, 0xEE};
    // The layout the cuts below rely on: 6 header bytes, the SPS entries at 6 to 12 and 13 to 18,
    // the PPS count at 19, then the PPS entries at 20 to 25 and 26 to 29.
    const auto full = makeRecord({sps1, sps2}, {pps1, pps2}, 3);
    // A cut at 10 leaves two bytes of the first SPS, so nothing is found. A cut at 16 leaves one
    // byte of the second SPS; the first is kept, but the PPS cannot be reached. A cut at 24 leaves
    // two of the four bytes of the first PPS. The length size is still answered in these cases,
    // and is 0 just for the record under 8 bytes.
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
        int lengthSize;
        std::vector<uint8_t> sps, pps;
    } cases[] = {
        {"two of each: the first ones", full, 4, sps1, pps1},
        {"length size 2", makeRecord({sps1}, {pps1}, 1), 2, sps1, pps1},
        {"no SPS still finds the PPS", makeRecord({}, {pps2, pps1}, 0), 1, {}, pps2},
        {"no PPS", makeRecord({sps2}, {}), 4, sps2, {}},
        {"shorter than 8 bytes", std::vector<uint8_t>(full.begin(), full.begin() + 7), 0, {}, {}},
        {"cut inside the first SPS",
         std::vector<uint8_t>(full.begin(), full.begin() + 10),
         4,
         {},
         {}},
        {"cut inside the second SPS",
         std::vector<uint8_t>(full.begin(), full.begin() + 16),
         4,
         sps1,
         {}},
        {"cut inside the first PPS",
         std::vector<uint8_t>(full.begin(), full.begin() + 6 + 7 + 6 + 3 + 2),
         4,
         sps1,
         {}},
        {"SPS length past the end", {1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0xFF, 0xFF, 0x67}, 4, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the record's bytes, so reads past it show up under ASan.
        auto* copy = new uint8_t[c.record.size() + 1];
        std::copy(c.record.begin(), c.record.end(), copy);
        avcCHeader avc(copy, static_cast<int32_t>(c.record.size()));
        EXPECT_EQ(avc.LengthSize(), c.lengthSize);
        EXPECT_EQ(std::vector<uint8_t>(avc.sps().Bytes().begin(), avc.sps().Bytes().end()), c.sps);
        EXPECT_EQ(std::vector<uint8_t>(avc.pps().Bytes().begin(), avc.pps().Bytes().end()), c.pps);
        delete[] copy;
    }
}

// A hand-made slice header start (clause 7.3.3) for an SPS of frameBits / lsbBits.
std::vector<uint8_t> makeSlice(uint8_t header, uint32_t firstMb, uint32_t frameNum, int frameBits,
                               uint32_t lsb, int lsbBits, bool frameOnly = true, int field = -1,
                               int32_t deltaBottom = 0, bool deltaPresent = false) {
    // Writes the header as far as the picture order fields. The bit widths passed in must equal
    // those of the SPS used for parsing, or the parser reads frame_num and the lsb from the wrong
    // bits.
    BitWriter w;
    w.ue(firstMb);
    w.ue(5);  // slice_type P (all slices of the picture)
    w.ue(0);  // pic_parameter_set_id
    w.bits(frameNum, frameBits);
    // Streams of frames alone carry no field flag. Where it is sent, the bottom flag follows it
    // for field pictures only.
    if (!frameOnly) {
        w.bit(field >= 0);
        if (field >= 0) {
            w.bit(field == 1);
        }
    }
    // Type 5 is an IDR slice, which has one more code before the lsb; a parser that misses it gets
    // a wrong lsb for 0x65 and a right one for 0x41.
    if ((header & 0x1F) == 5) {
        w.ue(3);  // idr_pic_id
    }
    w.bits(lsb, lsbBits);
    // Field pictures never carry the bottom delta, even if the PPS announces it.
    if (deltaPresent && field < 0) {
        w.se(deltaBottom);
    }
    w.ue(0);  // rest of the header, not read
    return w.nal(header);
}

std::vector<uint8_t> makePps(bool deltaPresent) {
    BitWriter w;
    // Both ids are 0, matching the id written by makeSps and the PPS id written by makeSlice.
    w.ue(0);
    w.ue(0);
    w.bit(1);  // entropy_coding_mode_flag
    w.bit(deltaPresent);
    w.ue(0);
    return w.nal(0x68);
}

TEST(SliceFields, HeaderTable) {
    struct Case {
        const char* name;
        bool frameOnly;
        int field;  // -1 frame, 0 top, 1 bottom
        bool deltaPresent;
        int32_t deltaBottom;
    } cases[] = {
        {"frame", true, -1, false, 0},
        {"frame with delta_pic_order_cnt_bottom", true, -1, true, -5},
        {"frame picture of a field stream", false, -1, true, 9},
        {"top field, no delta for fields", false, 0, true, 0},
        {"bottom field", false, 1, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpsSpec spec;
        // Gives 6 bits for frame_num and 7 for the lsb. The values 37 and 101 fit these widths and
        // have mixed bits, so a reader that is off by a bit or a field does not get them by
        // chance.
        spec.frameNumMinus4 = 2;
        spec.pocLsbMinus4 = 3;
        spec.frameOnly = c.frameOnly;
        const auto spsBytes = makeSps(spec);
        NALUnit spsUnit(spsBytes.data(), static_cast<int32_t>(spsBytes.size()));
        SeqParamSet sps;
        ASSERT_TRUE(sps.ParseSps(spsUnit));
        // The headers are an IDR slice, a type 1 slice with and without reference use, and type 2,
        // the first part of a partitioned slice, which has the same header start.
        for (uint8_t header : {uint8_t(0x65), uint8_t(0x41), uint8_t(0x01), uint8_t(0x22)}) {
            const auto bytes = makeSlice(header, 7, 37, 6, 101, 7, c.frameOnly, c.field,
                                         c.deltaBottom, c.deltaPresent);
            NALUnit unit(bytes.data(), static_cast<int32_t>(bytes.size()));
            SliceFields slice;
            ASSERT_TRUE(slice.ParseSlice(unit, sps, c.deltaPresent)) << int(header);
            EXPECT_EQ(slice.FrameNum(), 37);
            EXPECT_EQ(slice.PocLSB(), 101);
            EXPECT_EQ(slice.IsField(), c.field >= 0);
            EXPECT_EQ(slice.IsBottomField(), c.field == 1);
            EXPECT_EQ(slice.DeltaPocBottom(), c.deltaBottom);
            // Parsing has already gone through the header, so 7 comes out only if the function
            // reads from the start again.
            EXPECT_EQ(FirstMbInSlice(unit), 7u);
            // Parsing twice gives the same answer (the parse resets the unit).
            ASSERT_TRUE(slice.ParseSlice(unit, sps, c.deltaPresent));
            EXPECT_EQ(slice.PocLSB(), 101);
        }
    }
    // This SPS was never filled in. The units are refused for their types: 6, 7, 8, 9 and 0.
    SeqParamSet sps;
    for (uint8_t header :
         {uint8_t(0x06), uint8_t(0x67), uint8_t(0x68), uint8_t(0x09), uint8_t(0x00)}) {
        const std::vector<uint8_t> bytes{header, 0x80};
        NALUnit unit(bytes.data(), 2);
        SliceFields slice;
        EXPECT_FALSE(slice.ParseSlice(unit, sps, false)) << int(header);
    }
}

// A POCState over hand-made parameter sets with 8-bit pic_order_cnt_lsb (max 256).
class PocFixture : public ::testing::Test {
  protected:
    // The order matters: the record is built from the parameter sets, the avcC object from the
    // record, and the POC state is then attached to that object by pointer.
    void SetUp() override {
        SpsSpec spec;
        spec.pocLsbMinus4 = 4;
        sps_ = makeSps(spec);
        pps_ = makePps(false);
        record_ = makeRecord({sps_}, {pps_});
        avc_ = avcCHeader(record_.data(), static_cast<int32_t>(record_.size()));
        poc_.AttachConfig(&avc_);
    }
    // Answers the count, or INT32_MIN when ComputePoc fails.
    int32_t slice(uint8_t header, uint32_t lsb, uint32_t frameNum = 1) {
        // The 4 and 8 are the frame_num and lsb widths of the SPS built in SetUp; a change there
        // must be repeated here.
        const auto bytes = makeSlice(header, 0, frameNum, 4, lsb, 8);
        NALUnit unit(bytes.data(), static_cast<int32_t>(bytes.size()));
        // ComputePoc leaves its output alone on failure, so this start value comes through and
        // cannot be taken for a real count.
        int32_t out = INT32_MIN;
        poc_.ComputePoc(unit, out);
        return out;
    }
    // The record and the avcC object stay members because later members refer to what came before.
    // Members are destroyed in reverse order, so the state goes first.
    std::vector<uint8_t> sps_, pps_, record_;
    avcCHeader avc_;
    POCState poc_;
};

TEST_F(PocFixture, WrapsIdrResetsAndNonReferenceSlicesLeaveTheHistory) {
    EXPECT_EQ(poc_.sps().PocLSBBits(), 8);
    EXPECT_FALSE(poc_.DeltaPresent());
    // The steps run on one state, so each expected value depends on the rows above it. With 256
    // lsb values the half is 128: a drop of at least that much means the next cycle, a rise of
    // more than that the previous one. Going from 4 to 128 is a rise of 124, so the cycle stays.
    struct Step {
        uint8_t header;  // 0x65 IDR, 0x41 reference non-IDR, 0x01 non-reference
        uint32_t lsb;
        int32_t poc;
        int32_t prevLSB, prevMSB;  // after the step
    } steps[] = {
        {0x65, 0, 0, 0, 0},
        {0x41, 250, -6, 250, -256},  // 250 after 0: more than half back, previous cycle
        {0x41, 4, 4, 4, 0},          // 4 after 250 (msb -256): next cycle, -256 + 256 + 4
        {0x41, 250, -6, 250, -256},  // lsb 4 msb 0 before, lsb 250: -6
        {0x41, 4, 4, 4, 0},
        {0x41, 128, 128, 128, 0},  // 124 on: less than half, same cycle
        {0x41, 250, 250, 250, 0},
        {0x41, 4, 260, 4, 256},    // lsb 250 msb 0 before, lsb 4: 260
        {0x01, 100, 356, 4, 256},  // non-reference: the history stays
        {0x01, 250, 250, 4, 256},  // 250 after 4: more than half ahead, msb 256 - 256
        {0x65, 0, 0, 0, 0},        // IDR: 0 whatever came before
        {0x65, 2, 2, 2, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::Message() << "header " << int(s.header) << " lsb " << s.lsb);
        EXPECT_EQ(slice(s.header, s.lsb), s.poc);
        EXPECT_EQ(poc_.PrevLSB(), s.prevLSB);
        EXPECT_EQ(poc_.PrevMSB(), s.prevMSB);
        // Unlike PrevLSB, this follows non-reference slices too: after the step with lsb 100 it is
        // 100, while PrevLSB remains 4.
        EXPECT_EQ(poc_.LastLSB(), static_cast<int32_t>(s.lsb));
    }
}

TEST_F(PocFixture, NonSliceUnitsFailAndLeaveTheStateAlone) {
    // Gives the state values that differ from a fresh one, so a reset by the units below would be
    // noticed.
    slice(0x41, 250, 9);
    for (const auto& bytes :
         {std::vector<uint8_t>{0x06, 0x05, 0x10}, sps_, pps_, std::vector<uint8_t>{0x09, 0x10}}) {
        NALUnit unit(bytes.data(), static_cast<int32_t>(bytes.size()));
        // An arbitrary mark that shows whether a failing call wrote to its output.
        int32_t out = 12345;
        EXPECT_FALSE(poc_.ComputePoc(unit, out));
        EXPECT_EQ(out, 12345);
        EXPECT_EQ(poc_.PrevLSB(), 250);
        EXPECT_EQ(poc_.FrameNum(), 9);
    }
}

TEST(POCState, RealX264StreamWithBFrames) {
    // Decoding order from libx264 with two non-reference B-frames: every count once, each
    // the display position times two (x264 counts in steps of 2 from each IDR).
    const auto units = testing::x264Units("320x240", 60, "-bf 2 -g 30 -x264-params b-pyramid=none");
    std::vector<uint8_t> spsBytes, ppsBytes;
    for (const auto& u : units) {
        if ((u[0] & 0x1F) == 7 && spsBytes.empty()) {
            spsBytes = u;
        } else if ((u[0] & 0x1F) == 8 && ppsBytes.empty()) {
            ppsBytes = u;
        }
    }
    ASSERT_FALSE(spsBytes.empty());
    const auto record = makeRecord({spsBytes}, {ppsBytes});
    avcCHeader avc(record.data(), static_cast<int32_t>(record.size()));
    POCState state;
    state.AttachConfig(&avc);
    std::vector<std::vector<int32_t>> gops;
    bool sawReorder = false;
    int32_t last = -1;
    for (const auto& u : units) {
        NALUnit unit(u.data(), static_cast<int32_t>(u.size()));
        int32_t poc = -1;
        // Parameter sets and SEI units in the stream fail here and are skipped, so just the slices
        // are counted.
        if (!state.ComputePoc(unit, poc)) {
            continue;
        }
        if (unit.Type() == kNalIDR) {
            gops.emplace_back();
            EXPECT_EQ(poc, 0);
            // Without this the IDR's 0 would compare as lower than the last count of the previous
            // group and be taken for a reordered frame.
            last = -1;
        }
        ASSERT_FALSE(gops.empty());
        // Compares with the unit decoded just before: in the order 0, 6, 2, 4 the 2 is seen as
        // going back, while the 4 is not.
        if (poc < last) {
            sawReorder = true;
            EXPECT_FALSE(unit.IsRefPic()) << "only B-frames display before a frame decoded earlier";
        }
        last = poc;
        gops.back().push_back(poc);
    }
    EXPECT_TRUE(sawReorder);
    int frames = 0;
    for (auto gop : gops) {
        std::sort(gop.begin(), gop.end());
        for (size_t i = 0; i < gop.size(); ++i) {
            // After sorting, a gap or a repeated count moves a value away from 0, 2, 4 and so on,
            // so this checks both.
            EXPECT_EQ(gop[i], static_cast<int32_t>(2 * i));
        }
        frames += static_cast<int>(gop.size());
    }
    // Counts one entry per slice, so this also needs the encoder to code each picture as a single
    // slice.
    EXPECT_EQ(frames, 60);
    EXPECT_EQ(gops.size(), 2u);
}

}  // namespace
}  // namespace vistrelo::h264
