#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileHandle.h"

namespace vistrelo::filetail {

// Reads the NAL units out of a movie file while the writer appends to it: passes over the
// top-level boxes before "mdat" (also when their headers and bodies arrive over several
// events), then reads length-prefixed NAL units from the media data as they become complete.
// A unit not yet all written is read again, from its length field, on a later event.
// A top-level box before "mdat" whose size field is below 8 (the 0 and 1 forms included)
// stops the reader for that file with one log line.
//
// Where the writer tells the reader how far its whole samples go (noteSampleEnd), the reader
// reports the end of a frame (the frame-end sink) as soon as its read position stands at such
// an offset, instead of leaving the frame open until the first unit of the next one is read.
// A finished file ends a frame at the end of its media data.
//
// Threading: one thread at a time (the encoder's read queue, or the writer's completion thread
// while a finished file is drained); the encoder hands the reader over between them.
// noteSampleEnd may be called from any thread.
class TailReader {
  public:
    using NALUSink = std::function<void(std::vector<uint8_t> nalu)>;
    using FrameEndSink = std::function<void()>;

    TailReader(std::shared_ptr<platform::FileHandle> file, std::string path, int lengthSize,
               NALUSink sink, FrameEndSink frameEnd = {});

    // The writer has put whole samples into the file up to `offset`. True if that is further
    // than it had told before (the caller then lets the reader look again).
    bool noteSampleEnd(int64_t offset);

    // The file has grown: read what it now holds.
    void onFileUpdate();
    // Reads length-prefixed units from the read position while more than a length field's
    // worth of the given byte count is left.
    void readAndDeliver(int64_t available);
    // The writer has finished the file: read the media data up to the end of "mdat" (whose
    // size the writer has now filled in), never the movie header after it. Also finds "mdat"
    // first if no event came early enough to find it.
    void drainFinished();

    bool foundMDAT() const { return _foundMDAT; }
    uint64_t posMDAT() const { return _posMDAT; }
    bool stopped() const { return m_stopped; }
    const std::shared_ptr<platform::FileHandle>& file() const { return _inputFile; }
    const std::string& path() const { return m_path; }

  private:
    // Passes over the top-level boxes before "mdat" as far as the file goes; answers the bytes
    // left after the read position (-1 if the reader cannot go on).
    int64_t passBoxesBeforeMdat();
    // Reports a frame end when the read position stands at the last sample end told.
    void checkSampleEnd();

    std::shared_ptr<platform::FileHandle> _inputFile;
    std::string m_path;
    int _lengthSize;
    NALUSink m_sink;
    FrameEndSink m_frameEnd;
    std::atomic<int64_t> m_sampleEnd{0};  // any thread
    int64_t m_frameEndAt = 0;             // read position of the last frame end reported
    bool _foundMDAT = false;
    uint64_t _posMDAT = 0;
    int64_t _bytesToNextAtom = 0;
    bool m_stopped = false;
};

}  // namespace vistrelo::filetail
