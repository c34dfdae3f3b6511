#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileHandle.h"

namespace vistrelo::filetail {

// Four type characters packed big-endian ("moov" is 0x6D6F6F76).
constexpr uint32_t fourCC(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

// One box of an MP4 / QuickTime movie file (ISO/IEC 14496-12 4.2): where its payload lies,
// how long it is and its type. Children are read one header at a time on demand; nothing is
// cached. Header forms: compact (u32 size, u32 type), to the end of the parent (size 0), large
// (size 1, then a u64 size) and any of those with type "uuid" followed by a 16-byte extended
// type. A child whose header does not fit, whose size is smaller than its header, whose 64-bit
// size has its top bit set, or that would run past its parent ends the walk of that parent:
// nextChild() answers none and keeps answering none. Every read stays inside the file.
//
// Threading: a box and its children share the file handle and its read position; a walk runs
// on one thread from start to end.
class MP4Atom {
  public:
    static constexpr uint32_t kFileType = 0x66696C65;  // "file": the root of a walk, no real box

    // A box over [offset, offset + length) of the file. The length is a signed 32-bit number.
    static std::optional<MP4Atom> atomAt(int64_t offset, int32_t length, uint32_t type,
                                         std::shared_ptr<platform::FileHandle> file);
    // The root box over a whole file (offset 0, the file's size, type "file").
    static std::optional<MP4Atom> rootOf(std::shared_ptr<platform::FileHandle> file);

    bool init(int64_t offset, int32_t length, uint32_t type,
              std::shared_ptr<platform::FileHandle> file);

    // Reads size bytes at offset (relative to the payload start); fewer at the end of the
    // file, none for a position before the file's start.
    std::vector<uint8_t> readAt(int64_t offset, int32_t size);
    bool setChildOffset(int64_t offset);
    std::optional<MP4Atom> nextChild();
    // The first child of that type at or after the start offset (relative to the payload).
    std::optional<MP4Atom> childOfType(uint32_t type, int64_t startAt);

    uint32_t type() const { return _type; }
    void setType(uint32_t type) { _type = type; }
    int64_t length() const { return _length; }
    void setLength(int64_t length) { _length = length; }
    int64_t offset() const { return _offset; }
    int64_t childOffset() const { return _nextChild; }

  private:
    MP4Atom() = default;

    std::shared_ptr<platform::FileHandle> _file;
    int64_t _offset = 0;
    int64_t _length = 0;
    uint32_t _type = 0;
    int64_t _nextChild = 0;
};

// What the movie header says about the video track: the avcC payload and the NAL length size.
struct MovieParams {
    std::vector<uint8_t> avcC;
    int lengthSize = 0;
};

// The box walk from the file down to the "avcC" of its first enabled track:
// moov / trak (tkhd flags bit 0) / mdia / minf / stbl / stsd (+8) / avc1 (+78) / avcC.
// None if any step is missing, or the record is shorter than 5 bytes.
std::optional<MovieParams> parseParams(const std::string& path);
std::optional<MovieParams> parseParams(std::shared_ptr<platform::FileHandle> file);

}  // namespace vistrelo::filetail
