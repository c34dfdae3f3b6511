/*
 * Walks the box tree of an MP4 file to get the AVC decoder configuration out of a finished movie.
 * An MP4Atom is a window on one box's payload with a cursor that nextChild moves forward, and
 * childOfType searches from a given cursor position. parseParams chains these searches from the
 * root through the first enabled track down to avcC. The atoms of a file share one handle, so
 * reading a header or payload starts with a seek instead of relying on the current position.
 */
#include "filetail/MP4Atom.h"

#include <array>

namespace vistrelo::filetail {

namespace {

constexpr uint32_t kUuid = fourCC("uuid");

// Reads n big-endian bytes, at most 8 for a 64-bit result: 00 00 01 02 gives 258.
uint64_t be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace

// offset and length describe the payload without its box header; for the root they span the whole
// file.
std::optional<MP4Atom> MP4Atom::atomAt(int64_t offset, int32_t length, uint32_t type,
                                       std::shared_ptr<platform::FileHandle> file) {
    MP4Atom atom;
    if (!atom.init(offset, length, type, std::move(file))) {
        return std::nullopt;
    }
    return atom;
}

std::optional<MP4Atom> MP4Atom::rootOf(std::shared_ptr<platform::FileHandle> file) {
    if (!file) {
        return std::nullopt;
    }
    const int64_t size = file->size();
    if (size < 0) {
        return std::nullopt;
    }
    // The length is a 32-bit number: a file of 2 GiB or more gets a root nothing fits in.
    return atomAt(0, static_cast<int32_t>(static_cast<uint32_t>(size)), kFileType, std::move(file));
}

bool MP4Atom::init(int64_t offset, int32_t length, uint32_t type,
                   std::shared_ptr<platform::FileHandle> file) {
    _file = std::move(file);
    _offset = offset;
    _length = length;
    _type = type;
    _nextChild = 0;
    return true;
}

// offset counts from the start of the payload. An empty result stands for a missing file, a size
// of zero or less, an overflowing position or a failed seek, so callers check the size they get.
std::vector<uint8_t> MP4Atom::readAt(int64_t offset, int32_t size) {
    int64_t at = 0;
    if (!_file || size <= 0 || __builtin_add_overflow(_offset, offset, &at) || !_file->seek(at)) {
        return {};
    }
    return _file->read(static_cast<size_t>(size));
}

bool MP4Atom::setChildOffset(int64_t offset) {
    _nextChild = offset;
    return true;
}

std::optional<MP4Atom> MP4Atom::nextChild() {
    if (!_file || _nextChild < 0 || _nextChild > _length - 8) {
        return std::nullopt;  // no room for a header
    }
    std::array<uint8_t, 16> header{};
    int64_t at = 0;
    if (__builtin_add_overflow(_offset, _nextChild, &at) || !_file->seek(at) ||
        _file->readInto(header.data(), 8) != 8) {
        return std::nullopt;  // the file ends before the parent does
    }
    const uint32_t size32 = static_cast<uint32_t>(be(header.data(), 4));
    const uint32_t type = static_cast<uint32_t>(be(header.data() + 4, 4));

    uint64_t boxSize = 0;
    int64_t headerLength = 8;
    // With a parent length of 100 and the cursor at 60, a size field of 0 gives a box of 40 bytes,
    // while 24 gives a payload of 16 and moves the cursor to 84. A field of 1 means the real size
    // follows in 8 more bytes.
    if (size32 == 0) {
        boxSize = static_cast<uint64_t>(_length - _nextChild);  // runs to the parent's end
    } else if (size32 == 1) {
        if (_file->readInto(header.data() + 8, 8) != 8) {
            return std::nullopt;
        }
        boxSize = be(header.data() + 8, 8);  // largesize
        headerLength = 16;
    } else {
        boxSize = size32;
    }
    if (type == kUuid) {
        headerLength += 16;  // extended_type, skipped
    }
    if (boxSize >> 63) {
        return std::nullopt;
    }
    // Without this check the payload subtraction below would wrap. It also means that each child
    // moves the cursor on by at least 8 bytes, so loops over nextChild come to an end.
    if (boxSize < static_cast<uint64_t>(headerLength)) {
        return std::nullopt;
    }
    if (boxSize > static_cast<uint64_t>(_length - _nextChild)) {
        return std::nullopt;  // runs past the parent; the cursor stays
    }
    _nextChild += static_cast<int64_t>(boxSize);
    const auto payload =
        static_cast<int32_t>(static_cast<uint32_t>(boxSize - static_cast<uint64_t>(headerLength)));
    return atomAt(at + headerLength, payload, type, _file);
}

// startAt lets the caller step over fixed fields that precede the child boxes. After a match the
// cursor stands just behind the found child, so nextChild can carry on from there.
std::optional<MP4Atom> MP4Atom::childOfType(uint32_t type, int64_t startAt) {
    setChildOffset(startAt);
    while (auto child = nextChild()) {
        if (child->type() == type) {
            return child;
        }
    }
    return std::nullopt;
}

std::optional<MovieParams> parseParams(const std::string& path) {
    return parseParams(platform::FileHandle::openForReading(path));
}

std::optional<MovieParams> parseParams(std::shared_ptr<platform::FileHandle> file) {
    auto root = MP4Atom::rootOf(std::move(file));
    if (!root) {
        return std::nullopt;
    }
    auto moov = root->childOfType(fourCC("moov"), 0);
    if (!moov) {
        return std::nullopt;
    }
    std::optional<MP4Atom> video;
    while (auto child = moov->nextChild()) {
        if (child->type() != fourCC("trak")) {
            continue;
        }
        auto tkhd = child->childOfType(fourCC("tkhd"), 0);
        if (!tkhd) {
            continue;
        }
        const std::vector<uint8_t> versionAndFlags = tkhd->readAt(0, 4);
        // One version byte is followed by three flag bytes, the lowest last, so 00 00 00 07 counts
        // as enabled. Tracks with the bit clear, or without a tkhd, are passed over.
        if (versionAndFlags.size() == 4 && (versionAndFlags[3] & 1) != 0) {  // track_enabled
            video = child;
            break;
        }
    }
    if (!video) {
        return std::nullopt;
    }
    std::optional<MP4Atom> box = video;
    for (const uint32_t type : {fourCC("mdia"), fourCC("minf"), fourCC("stbl"), fourCC("stsd")}) {
        box = box->childOfType(type, 0);
        if (!box) {
            return std::nullopt;
        }
    }
    box = box->childOfType(fourCC("avc1"), 8);  // after version, flags, entry_count
    if (!box) {
        return std::nullopt;
    }
    box = box->childOfType(fourCC("avcC"), 78);  // after the visual sample entry's fields
    if (!box) {
        return std::nullopt;
    }
    MovieParams params;
    params.avcC = box->readAt(0, static_cast<int32_t>(box->length()));
    // The length size is in the fifth byte, so a shorter record is of no use.
    if (params.avcC.size() < 5) {
        return std::nullopt;
    }
    // The low two bits hold the size of the NAL length field minus one: 0xFF gives 3 + 1 = 4
    // bytes.
    params.lengthSize = (params.avcC[4] & 3) + 1;
    return params;
}

}  // namespace vistrelo::filetail
