// The tail reader over a real file that the test writes piece by piece, one event per piece.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "filetail/FiletailTestSupport.h"
#include "filetail/TailReader.h"
#include "platform/Log.h"

namespace vistrelo::filetail {
namespace {

using Bytes = std::vector<uint8_t>;

// A file opened for appending; every append is one write(2).
class GrowingFile {
  public:
    explicit GrowingFile(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    ~GrowingFile() { ::close(fd_); }
    void append(const Bytes& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void patch(off_t at, const Bytes& bytes) {
        ASSERT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), at),
                  static_cast<ssize_t>(bytes.size()));
    }

  private:
    std::string path_;
    int fd_ = -1;
};

Bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes typed(const char* t) {
    return Bytes(t, t + 4);
}
// The start of a QuickTime movie as the mov muxer writes it: ftyp, wide, mdat of size 0.
Bytes movieStart() {
    return be32(20) + typed("ftyp") + typed("qt  ") + be32(0x200) + typed("qt  ") + be32(8) +
           typed("wide") + be32(0) + typed("mdat");
}
Bytes unit(uint8_t header, size_t size) {
    Bytes u(size, 0x5A);
    u[0] = header;
    return u;
}
Bytes prefixed(const Bytes& u) {
    return be32(static_cast<uint32_t>(u.size())) + u;
}

struct Harness {
    testing::TempDir dir;
    std::string path = dir.file("capture1.mp4");
    GrowingFile file{path};
    std::vector<Bytes> got;
    std::vector<size_t> frameEnds;  // units read when each frame end was reported
    std::unique_ptr<TailReader> reader;

    explicit Harness(int lengthSize = 4) {
        reader = std::make_unique<TailReader>(
            platform::FileHandle::openForReading(path), path, lengthSize,
            [this](Bytes u) { got.push_back(u); }, [this] { frameEnds.push_back(got.size()); });
    }
    // Appends the pieces, one event after each.
    void feed(const std::vector<Bytes>& pieces) {
        for (const auto& p : pieces) {
            file.append(p);
            reader->onFileUpdate();
        }
    }
};

TEST(TailReader, UnitWrittenOverSeveralWritesIsDeliveredWholeOnce) {
    Harness h;
    const Bytes a = unit(0x65, 300);
    const Bytes b = unit(0x41, 40);
    const Bytes stream = prefixed(a) + prefixed(b) + prefixed(unit(0x01, 2));
    h.feed({movieStart()});
    EXPECT_FALSE(h.reader->foundMDAT()) << "a header is read only with 9 bytes or more there";
    // The length field alone, then the unit in three pieces, then the next unit's field split.
    h.feed({Bytes(stream.begin(), stream.begin() + 4)});
    EXPECT_TRUE(h.reader->foundMDAT());
    EXPECT_EQ(h.reader->posMDAT(), 28u);
    EXPECT_TRUE(h.got.empty());
    h.feed({Bytes(stream.begin() + 4, stream.begin() + 100),
            Bytes(stream.begin() + 100, stream.begin() + 303)});
    EXPECT_TRUE(h.got.empty()) << "one byte of the unit is still missing";
    h.feed({Bytes(stream.begin() + 303, stream.begin() + 306)});
    ASSERT_EQ(h.got.size(), 1u);
    EXPECT_EQ(h.got[0], a);
    h.feed({Bytes(stream.begin() + 306, stream.begin() + 350)});
    ASSERT_EQ(h.got.size(), 2u);
    EXPECT_EQ(h.got[1], b);
    // An event with nothing new delivers nothing again.
    h.reader->onFileUpdate();
    EXPECT_EQ(h.got.size(), 2u);
}

TEST(TailReader, AvailableBytesTable) {
    struct Case {
        const char* name;
        int lengthSize;
        Bytes media;  // after the mdat header
        size_t units;
    } cases[] = {
        {"4-byte field and 4 bytes: nothing read", 4, be32(1), 0},
        {"5 bytes, length 1: one unit of one byte", 4, be32(1) + Bytes{0x09}, 1},
        {"two units, then a third's field", 4,
         be32(1) + Bytes{0x09} + be32(1) + Bytes{0x06} + be32(7), 2},
        {"2-byte fields", 2, Bytes{0, 2, 0x65, 1, 0, 1, 0x41}, 2},
        {"1-byte fields", 1, Bytes{1, 0x65, 2, 0x41, 0}, 2},
        {"a zero-length unit is passed over", 4, be32(0) + be32(1) + Bytes{0x41}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.lengthSize);
        h.feed({movieStart() + c.media});
        EXPECT_EQ(h.got.size(), c.units);
        for (const auto& u : h.got) {
            EXPECT_FALSE(u.empty());
        }
    }
}

TEST(TailReader, BoxesBeforeMdatArriveAcrossEvents) {
    Harness h;
    const Bytes start = be32(20) + typed("ftyp") + Bytes(12, 1) + be32(1000) + typed("free") +
                        Bytes(992, 2) + be32(0) + typed("mdat");
    const Bytes media = prefixed(unit(0x65, 50));
    const Bytes all = start + media;
    // Cut through the ftyp header, the free payload and the mdat header.
    const size_t cuts[] = {3, 10, 25, 500, 1019, 1025, 1030, all.size()};
    size_t from = 0;
    for (size_t to : cuts) {
        h.feed({Bytes(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(to))});
        from = to;
    }
    EXPECT_EQ(h.reader->posMDAT(), 1020u);
    ASSERT_EQ(h.got.size(), 1u);
    EXPECT_EQ(h.got[0], unit(0x65, 50));
}

TEST(TailReader, BoxSizeBelowEightBeforeMdatStopsTheReaderWithOneLine) {
    for (uint32_t size : {0u, 1u, 7u}) {
        SCOPED_TRACE(size);
        std::vector<std::string> lines;
        platform::setLogSink([&](const std::string& line) { lines.push_back(line); });
        Harness h;
        h.feed({be32(size) + typed("free") + Bytes(16, 0), be32(0) + typed("mdat"),
                prefixed(unit(0x65, 10))});
        h.reader->onFileUpdate();
        platform::setLogSink({});
        EXPECT_TRUE(h.reader->stopped());
        EXPECT_FALSE(h.reader->foundMDAT());
        EXPECT_TRUE(h.got.empty());
        EXPECT_EQ(lines.size(), 1u);
    }
}

TEST(TailReader, DrainReadsToTheEndOfMdatAndNeverTheMovieHeader) {
    Harness h;
    const Bytes a = unit(0x65, 30);
    const Bytes b = unit(0x41, 20);
    h.feed({movieStart() + prefixed(a) + Bytes{0, 0}});
    ASSERT_EQ(h.got.size(), 1u);
    // The writer finishes: the rest of the media, then the size patched in, then "moov" with
    // bytes that would read as NAL units.
    h.file.append(Bytes{0, 20} + b);
    const Bytes moov = be32(16) + typed("moov") + be32(1) + Bytes{0x67, 0, 0, 0};
    h.file.append(moov);
    h.file.patch(28, be32(static_cast<uint32_t>(8 + 4 + a.size() + 4 + b.size())));
    h.reader->drainFinished();
    ASSERT_EQ(h.got.size(), 2u);
    EXPECT_EQ(h.got[1], b);
}

TEST(TailReader, DrainFindsMdatWhenNoEventCameFirst) {
    Harness h;
    const Bytes a = unit(0x65, 30);
    h.file.append(movieStart() + prefixed(a) + be32(16) + typed("moov") + be32(1) +
                  Bytes{0x67, 0, 0, 0});
    h.file.patch(28, be32(static_cast<uint32_t>(8 + 4 + a.size())));
    h.reader->drainFinished();
    ASSERT_EQ(h.got.size(), 1u);
    EXPECT_EQ(h.got[0], a);
}

TEST(TailReader, FrameEndsWhereTheWriterSaysItsWholeSamplesEnd) {
    Harness h;
    const Bytes sei = unit(0x06, 12);
    const Bytes idr = unit(0x65, 40);
    const Bytes p = unit(0x41, 25);
    const int64_t mdatData = static_cast<int64_t>(movieStart().size());
    const int64_t firstEnd = mdatData + 4 + 12 + 4 + 40;  // sample 1: SEI and IDR slice
    const int64_t secondEnd = firstEnd + 4 + 25;          // sample 2: one P slice
    // Sample 1 arrives as SEI and half the slice: no unit stands at a sample end yet.
    const Bytes idrPrefixed = prefixed(idr);
    h.reader->noteSampleEnd(firstEnd);
    h.feed({movieStart() + prefixed(sei) + Bytes(idrPrefixed.begin(), idrPrefixed.begin() + 20)});
    EXPECT_EQ(h.got.size(), 1u);
    EXPECT_TRUE(h.frameEnds.empty());
    // The rest of the slice: the reader stands at the sample end and says so, once.
    h.feed({Bytes(idrPrefixed.begin() + 20, idrPrefixed.end())});
    EXPECT_EQ(h.frameEnds, (std::vector<size_t>{2}));
    h.reader->onFileUpdate();
    EXPECT_EQ(h.frameEnds, (std::vector<size_t>{2}));
    // Sample 2 is in the file before the writer has told its end: the frame end comes with the
    // next look once it has.
    h.feed({prefixed(p)});
    EXPECT_EQ(h.frameEnds, (std::vector<size_t>{2}));
    EXPECT_FALSE(h.reader->noteSampleEnd(firstEnd)) << "an older end tells nothing new";
    EXPECT_TRUE(h.reader->noteSampleEnd(secondEnd));
    h.reader->onFileUpdate();
    EXPECT_EQ(h.frameEnds, (std::vector<size_t>{2, 3}));
    EXPECT_EQ(h.got, (std::vector<Bytes>{sei, idr, p}));
}

TEST(TailReader, DrainEndsTheLastFrameOfAFinishedFile) {
    Harness h;
    const Bytes a = unit(0x65, 30);
    const Bytes b = unit(0x41, 20);
    h.feed({movieStart() + prefixed(a) + Bytes{0, 0}});
    EXPECT_TRUE(h.frameEnds.empty()) << "the writer told no sample end";
    h.file.append(Bytes{0, 20} + b + be32(16) + typed("moov") + be32(1) + Bytes{0x67, 0, 0, 0});
    h.file.patch(28, be32(static_cast<uint32_t>(8 + 4 + a.size() + 4 + b.size())));
    h.reader->drainFinished();
    EXPECT_EQ(h.got, (std::vector<Bytes>{a, b}));
    EXPECT_EQ(h.frameEnds, (std::vector<size_t>{2}));
}

}  // namespace
}  // namespace vistrelo::filetail
