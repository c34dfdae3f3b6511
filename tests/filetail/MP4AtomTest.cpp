// The box reader: header forms and validity rules as a table of small files, then the walk to
// "avcC" in movies written by libavformat (our writer) and by the ffmpeg command-line tool.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "filetail/FiletailTestSupport.h"
#include "filetail/MP4Atom.h"
#include "h264/avcCHeader.h"
#include "platform/linux/MovieWriterBackend.h"

namespace vistrelo::filetail {
namespace {

using testing::TempDir;
using Bytes = std::vector<uint8_t>;

// Takes a 64-bit value but writes just its low 32 bits, highest byte first, so 28 becomes 00 00 00
// 1C. The wide parameter lets callers pass size_t sums and halves of a 64-bit size without casts;
// a larger value is cut silently.
void put32(Bytes& b, uint64_t v) {
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(static_cast<uint8_t>(v >> s));
    }
}
// Copies exactly four characters and no terminator, so the string must hold at least four.
void putType(Bytes& b, const char* t) {
    b.insert(b.end(), t, t + 4);
}

// The size field counts the 8 header bytes as well: 12 bytes of payload give a size of 20. Because
// the result is plain bytes, boxes nest by passing one as the payload of another.
Bytes box(const char* type, const Bytes& payload) {
    Bytes b;
    put32(b, payload.size() + 8);
    putType(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
// A box with its size field given as is.
Bytes rawBox(uint32_t sizeField, const char* type, const Bytes& payload) {
    Bytes b;
    // Nothing ties this value to the payload, which is how the tables make boxes that lie: a size
    // of 100 over 20 bytes of payload still takes up just 28 bytes in the file.
    put32(b, sizeField);
    putType(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
// A 32-bit size of 1 announces a 64-bit size after the type, which makes the header 16 bytes long.
// A largeSize of 0 means "work out the true size", so this helper cannot write a 64-bit size of 0.
Bytes largeBox(const char* type, const Bytes& payload, uint64_t largeSize = 0) {
    Bytes b;
    put32(b, 1);
    putType(b, type);
    const uint64_t size = largeSize ? largeSize : payload.size() + 16;
    // The high half goes first: 0x8000000000000010 is written as 80000000 and then 00000010.
    put32(b, size >> 32);
    put32(b, size & 0xFFFFFFFF);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}
// Four of these bytes read as a size give 0xABABABAB, far beyond the end of these small files, so
// a walk that strays into filler finds no plausible box there.
Bytes filler(size_t n) {
    return Bytes(n, 0xAB);
}

// The offset is that of the payload, not of the header. The root's own payload starts at file
// position 0, so for its children these are also file positions.
struct Child {
    const char* type;
    int64_t offset;
    int64_t length;
};

TEST(MP4Atom, HeaderFormsTable) {
    // The box made from this is 8 + 21 = 29 bytes long. Its own payload starts at 24, and a
    // compact box after it has its payload at 29 + 8 = 37.
    const Bytes uuidPayload = cat({filler(16), filler(5)});  // extended type, then 5 bytes
    // An empty list means that the first header is already refused. For the size 0 case, ftyp
    // fills bytes 0 to 11 and the mdat header 12 to 19, so the payload runs from 20 to the end at
    // 50, which is 30 bytes.
    struct Case {
        const char* name;
        Bytes file;
        std::vector<Child> children;  // what nextChild yields from the root, then none
    } cases[] = {
        {"compact boxes",
         cat({box("ftyp", filler(12)), box("free", {})}),
         {{"ftyp", 8, 12}, {"free", 28, 0}}},
        {"size 0 as the last child runs to the parent's end",
         cat({box("ftyp", filler(4)), rawBox(0, "mdat", filler(30))}),
         {{"ftyp", 8, 4}, {"mdat", 20, 30}}},
        {"large form: payload 16 bytes after the box start",
         cat({largeBox("mdat", filler(10)), box("moov", filler(2))}),
         {{"mdat", 16, 10}, {"moov", 34, 2}}},
        {"uuid: 16 bytes later still",
         cat({box("uuid", uuidPayload), box("free", {})}),
         {{"uuid", 24, 5}, {"free", 37, 0}}},
        {"large uuid", largeBox("uuid", uuidPayload), {{"uuid", 32, 5}}},
        {"size 0 uuid", rawBox(0, "uuid", uuidPayload), {{"uuid", 24, 5}}},
        {"a child past the parent's end ends the walk",
         cat({box("ftyp", {}), rawBox(100, "moov", filler(20)), box("free", {})}),
         {{"ftyp", 8, 0}}},
        {"size field 7", cat({rawBox(7, "free", filler(8))}), {}},
        {"size field 2", cat({rawBox(2, "free", filler(8))}), {}},
        {"large size below 16", largeBox("mdat", filler(8), 15), {}},
        {"large size with the top bit set", largeBox("mdat", filler(8), 0x8000000000000010ull), {}},
        {"uuid box smaller than its 24-byte header", rawBox(20, "uuid", filler(16)), {}},
        {"large header cut off by the end of the file",
         Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0},
         {}},
        {"fewer than 8 bytes", Bytes{0, 0, 0, 8, 'f', 'r'}, {}},
        {"empty file", Bytes{}, {}},
    };
    TempDir dir;
    // The cases share one path, so each relies on writeFile replacing what the case before it
    // left; the length check below would notice leftover bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("box.mp4");
        testing::writeFile(path, c.file);
        auto root = MP4Atom::rootOf(platform::FileHandle::openForReading(path));
        ASSERT_TRUE(root);
        EXPECT_EQ(root->type(), MP4Atom::kFileType);
        EXPECT_EQ(root->length(), static_cast<int64_t>(c.file.size()));
        for (const auto& expected : c.children) {
            auto child = root->nextChild();
            ASSERT_TRUE(child);
            // The cast turns the pointer back into the five-character array that a literal has. It
            // holds because the types in the table are four-letter literals with their terminating
            // zero.
            EXPECT_EQ(child->type(), fourCC(*reinterpret_cast<const char(*)[5]>(expected.type)));
            EXPECT_EQ(child->offset(), expected.offset);
            EXPECT_EQ(child->length(), expected.length);
        }
        // Taken after the last good child and before the failing calls, so the comparison catches
        // a refused header that still moves the cursor.
        const int64_t cursor = root->childOffset();
        EXPECT_FALSE(root->nextChild());
        EXPECT_FALSE(root->nextChild()) << "a second call answers none too";
        EXPECT_EQ(root->childOffset(), cursor) << "the cursor stays";
    }
}

// In the file, ftyp takes bytes 0 to 11 and the stsd header 12 to 19. The stsd payload starts at
// 20 with 8 plain bytes, then come an avc1 with its payload at 36 to 38 and an empty avc1 at 39 to
// 46.
TEST(MP4Atom, ChildOfTypeAndReads) {
    TempDir dir;
    const Bytes stsd =
        cat({Bytes{0, 0, 0, 0, 0, 0, 0, 1}, box("avc1", filler(3)), box("avc1", {})});
    const Bytes file = cat({box("ftyp", filler(4)), box("stsd", stsd)});
    const std::string path = dir.file("f.mp4");
    testing::writeFile(path, file);
    auto root = MP4Atom::rootOf(platform::FileHandle::openForReading(path));
    ASSERT_TRUE(root);
    auto parent = root->childOfType(fourCC("stsd"), 0);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->readAt(0, 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    // The first match from the start offset; a second search from 0 finds the same one.
    auto first = parent->childOfType(fourCC("avc1"), 8);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length(), 3);
    // The search starts again at 8 and not at the cursor, then leaves the cursor behind the match
    // once more, which the nextChild call below depends on.
    EXPECT_EQ(parent->childOfType(fourCC("avc1"), 8)->offset(), first->offset());
    auto second = parent->nextChild();  // the cursor stands just after the first match
    ASSERT_TRUE(second);
    EXPECT_EQ(second->length(), 0);
    EXPECT_FALSE(parent->childOfType(fourCC("avcC"), 8));
    // A start past the last possible header yields none at once.
    EXPECT_FALSE(parent->childOfType(fourCC("avc1"), parent->length() - 7));
    // Reads are not held to the payload, but never leave the file.
    EXPECT_EQ(first->readAt(0, 100).size(), 3u + 8u);
    // The payload starts at file position 36, so an offset of -1000 points before the file. That,
    // an offset far past the end and a negative count all give an empty result.
    EXPECT_TRUE(first->readAt(-1000, 4).empty());
    EXPECT_TRUE(first->readAt(1 << 20, 4).empty());
    EXPECT_TRUE(first->readAt(0, -4).empty());
}

// The Annex B SPS and PPS an encoder reports, against the record found by the box walk.
void expectRecordCarries(const Bytes& avcC, const Bytes& annexB) {
    // The low five bits of a unit's first byte are its type: 0x67 gives 7 for an SPS and 0x68
    // gives 8 for a PPS. The first of each is kept, and empty units are passed over before their
    // first byte is read.
    const auto units = testing::splitAnnexB(annexB);
    Bytes sps, pps;
    for (const auto& u : units) {
        if (!u.empty() && (u[0] & 0x1F) == 7 && sps.empty()) {
            sps = u;
        } else if (!u.empty() && (u[0] & 0x1F) == 8 && pps.empty()) {
            pps = u;
        }
    }
    // A failed ASSERT returns from this helper alone; the calling test is marked as failed but
    // runs on.
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());
    h264::avcCHeader avc(avcC);
    EXPECT_EQ(Bytes(avc.sps().Bytes().begin(), avc.sps().Bytes().end()), sps);
    EXPECT_EQ(Bytes(avc.pps().Bytes().begin(), avc.pps().Bytes().end()), pps);
    EXPECT_EQ(avcC[0], 1);       // configurationVersion
    // The indexes match because each side has one byte in front: the version in the record, the
    // NAL header in the SPS.
    EXPECT_EQ(avcC[1], sps[1]);  // AVCProfileIndication
    EXPECT_EQ(avcC[2], sps[2]);  // profile_compatibility
    EXPECT_EQ(avcC[3], sps[3]);  // AVCLevelIndication
}

TEST(MP4Atom, ParamsFromAMovieWrittenByLibavformat) {
    TempDir dir;
    const std::string path = dir.file("params.mp4");
    auto writer =
        platform::linux_backend::makeLibavMovieWriter(path, {.width = 320, .height = 240});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->startWriting());
    writer->startSessionAtSourceTime(5.0);
    auto frame = testing::makeFrame(320, 240, 0, 5.0);
    ASSERT_TRUE(writer->appendFrame(frame.frame));
    // Copied before finishWriting, so the comparison at the end does not depend on what the writer
    // still holds by then.
    const Bytes extradata = writer->encoderExtradata();
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    writer->finishWriting([&] {
        // The flag is set under the mutex and tested by the wait's predicate, so a completion that
        // comes before the wait begins is not missed.
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    }
    EXPECT_EQ(writer->status(), platform::MovieWriterStatus::completed);
    auto params = parseParams(path);
    ASSERT_TRUE(params);
    EXPECT_EQ(params->lengthSize, 4);
    EXPECT_EQ(params->avcC, testing::ffprobeExtradata(path));
    expectRecordCarries(params->avcC, extradata);
}

TEST(MP4Atom, ParamsFromMoviesWrittenByTheFfmpegTool) {
    TempDir dir;
    // ffmpeg picks the container from the file extension, so the same walk is tried on a QuickTime
    // and on an MP4 layout.
    for (const char* name : {"cli.mov", "cli.mp4"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        testing::runCommand(
            "ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=30 -frames:v 3 "
            "-c:v libx264 -bf 2 '" +
            path + "' 2>&1");
        auto params = parseParams(path);
        ASSERT_TRUE(params);
        EXPECT_EQ(params->lengthSize, 4);
        EXPECT_EQ(params->avcC, testing::ffprobeExtradata(path));
        // The encoder's own parameter sets, as the tool writes them into a raw stream.
        const Bytes annexB = h264::testing::runCommandBytes(
            "ffmpeg -v error -i '" + path +
            "' -c copy -bsf:v h264_mp4toannexb -f h264 - 2>/dev/null");
        expectRecordCarries(params->avcC, annexB);
    }
}

TEST(MP4Atom, ParamsWalkFailsOnMoviesWithoutTheBoxes) {
    TempDir dir;
    // These four bytes are the version and the flags; the lowest flag bit marks the track as
    // enabled.
    const Bytes tkhdOff = box("tkhd", Bytes{0, 0, 0, 0});
    const Bytes tkhdOn = box("tkhd", Bytes{0, 0, 0, 1});
    // A record with no parameter sets: the low five bits of 0xE0 give 0 SPS and the last byte
    // gives 0 PPS. The low two bits of 0xFF are 3, hence a length size of 4.
    const Bytes avcC = box("avcC", Bytes{1, 0x42, 0, 0x1E, 0xFF, 0xE0, 0});
    // A video sample entry has 78 bytes of fixed fields before its child boxes.
    auto avc1 = [&](const Bytes& inner) { return box("avc1", cat({filler(78), inner})); };
    // The 8 bytes ahead of the entry are filler, so the entry count they hold is nonsense and the
    // walk must go by box headers.
    auto track = [&](const Bytes& tkhd, const Bytes& entry) {
        return box(
            "trak",
            cat({tkhd,
                 box("mdia", box("minf", box("stbl", box("stsd", cat({filler(8), entry})))))}));
    };
    // In the second case the disabled track has an empty avcC, so choosing it would fail. With
    // avcC inside the fixed fields, a search from 78 sees just the last 15 filler bytes of the 93.
    struct Case {
        const char* name;
        Bytes file;
        bool found;
    } cases[] = {
        {"complete", box("moov", track(tkhdOn, avc1(avcC))), true},
        {"disabled track first, enabled second",
         box("moov", cat({track(tkhdOff, avc1(box("avcC", {}))), track(tkhdOn, avc1(avcC))})),
         true},
        {"no moov", box("free", filler(4)), false},
        {"no enabled track", box("moov", track(tkhdOff, avc1(avcC))), false},
        {"trak without tkhd", box("moov", box("trak", filler(4))), false},
        {"no avc1", box("moov", track(tkhdOn, box("hvc1", filler(90)))), false},
        {"avcC inside the fixed fields",
         box("moov", track(tkhdOn, box("avc1", cat({avcC, filler(78)})))), false},
        {"record too short", box("moov", track(tkhdOn, avc1(box("avcC", Bytes{1, 2, 3})))), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("m.mp4");
        testing::writeFile(path, cat({box("ftyp", filler(4)), c.file}));
        auto params = parseParams(path);
        EXPECT_EQ(params.has_value(), c.found);
        if (params) {
            EXPECT_EQ(params->avcC, (Bytes{1, 0x42, 0, 0x1E, 0xFF, 0xE0, 0}));
            EXPECT_EQ(params->lengthSize, 4);
        }
    }
    EXPECT_FALSE(parseParams(dir.file("missing.mp4")));
}

}  // namespace
}  // namespace vistrelo::filetail
