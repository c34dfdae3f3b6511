/*
 * Follows a growing movie file and hands its NAL units to a sink. Each file event first passes the
 * boxes before the media data, then delivers the units that are wholly on disk, then checks for a
 * frame end; the final drain takes the same path with the end of the media data as its limit. The
 * file's read position is the shared state: between calls it stands at the first byte not yet
 * consumed, so each step that reads ahead must put it back.
 */
#include "filetail/TailReader.h"

#include "filetail/MP4Atom.h"
#include "platform/Log.h"

namespace vistrelo::filetail {

namespace {
// Reads n bytes as one big-endian number, so 00 00 01 02 gives 258. Callers pass at most 8 bytes,
// so nothing is shifted out of the 64 bits.
uint64_t be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}
}  // namespace

TailReader::TailReader(std::shared_ptr<platform::FileHandle> file, std::string path, int lengthSize,
                       NALUSink sink, FrameEndSink frameEnd)
    : _inputFile(std::move(file)),
      m_path(std::move(path)),
      _lengthSize(lengthSize),
      m_sink(std::move(sink)),
      m_frameEnd(std::move(frameEnd)) {
    // The range also matches the four-byte buffer into which readAndDeliver reads the length
    // field.
    if (_lengthSize < 1 || _lengthSize > 4) {
        platform::logLine("tail reader: NAL length size %d in %s, not reading", _lengthSize,
                          m_path.c_str());
        m_stopped = true;
    }
}

int64_t TailReader::passBoxesBeforeMdat() {
    if (m_stopped || !_inputFile) {
        return -1;
    }
    // Once the media data is found the loop below is skipped and the answer is just size minus
    // position, so later events use this call as their byte count.
    const int64_t position = _inputFile->offset();
    const int64_t size = _inputFile->size();
    if (position < 0 || size < 0) {
        return -1;
    }
    int64_t available = size - position;
    // Fewer than 9 bytes are left where they are, header or body; the next event counts them again
    // from the read position.
    while (available >= 9 && !_foundMDAT) {
        if (_bytesToNextAtom == 0) {
            uint8_t header[8];
            const int64_t at = _inputFile->offset();
            if (_inputFile->readInto(header, 8) != 8) {
                _inputFile->seek(at);  // cannot happen with the size taken above
                return -1;
            }
            const uint32_t boxSize = static_cast<uint32_t>(be(header, 4));
            const uint32_t type = static_cast<uint32_t>(be(header + 4, 4));
            // The type is tested before the size because the size of "mdat" may not be filled in
            // while the writer is still at work.
            if (type == fourCC("mdat")) {
                _foundMDAT = true;
                _posMDAT = static_cast<uint64_t>(at);
            } else if (boxSize < 8) {
                platform::logLine("tail reader: box of size %u before mdat in %s, stopped reading",
                                  boxSize, m_path.c_str());
                m_stopped = true;
                return -1;
            } else {
                _bytesToNextAtom = int64_t{boxSize} - 8;
            }
            available -= 8;
        }
        // A body may be passed in parts. For a 32-byte box with 20 bytes on disk, the header takes
        // 8, 12 of the 24 body bytes are skipped now and _bytesToNextAtom keeps the other 12 for
        // the next event.
        if (_bytesToNextAtom > 0) {
            const int64_t n = available < _bytesToNextAtom ? available : _bytesToNextAtom;
            _bytesToNextAtom -= n;
            _inputFile->seek(_inputFile->offset() + n);
            available -= n;
        }
    }
    return available;
}

bool TailReader::noteSampleEnd(int64_t offset) {
    int64_t known = m_sampleEnd.load();
    while (offset > known) {
        // A failed exchange reloads known, so the loop tries again or gives up once another thread
        // has stored an offset at least as large. The stored end never moves back.
        if (m_sampleEnd.compare_exchange_weak(known, offset)) {
            return true;
        }
    }
    return false;
}

void TailReader::checkSampleEnd() {
    if (m_stopped || !_foundMDAT || !m_frameEnd) {
        return;
    }
    const int64_t position = _inputFile->offset();
    // The first test keeps repeated events at the same position from reporting one frame end
    // twice. The second waits until the position has reached the writer's latest sample end
    // exactly.
    if (position > m_frameEndAt && position == m_sampleEnd.load()) {
        m_frameEndAt = position;
        m_frameEnd();
    }
}

void TailReader::onFileUpdate() {
    const int64_t available = passBoxesBeforeMdat();
    if (_foundMDAT && available >= 0) {
        readAndDeliver(available);
        checkSampleEnd();
    }
}

void TailReader::readAndDeliver(int64_t available) {
    if (m_stopped || available <= _lengthSize) {
        return;
    }
    for (;;) {
        const int64_t start = _inputFile->offset();
        uint8_t field[4];
        if (start < 0 || _inputFile->readInto(field, static_cast<size_t>(_lengthSize)) !=
                             static_cast<size_t>(_lengthSize)) {
            _inputFile->seek(start);
            return;
        }
        // With 100 bytes available and a 4-byte field holding 60, 36 remain after the unit. If the
        // next field holds 50, only 32 bytes follow it, so the position returns to the start of
        // that field.
        const int64_t length = static_cast<int64_t>(be(field, _lengthSize));
        available -= _lengthSize;
        if (available < length) {
            _inputFile->seek(start);  // not all written yet: read the length again next time
            return;
        }
        available -= length;
        std::vector<uint8_t> nalu = _inputFile->read(static_cast<size_t>(length));
        if (static_cast<int64_t>(nalu.size()) != length) {
            _inputFile->seek(start);
            return;
        }
        // A unit of length zero is passed over without calling the sink.
        if (!nalu.empty()) {
            m_sink(std::move(nalu));
        }
        if (available <= _lengthSize) {
            return;
        }
    }
}

void TailReader::drainFinished() {
    // The file may have been finished before any event let the reader find its media data.
    passBoxesBeforeMdat();
    if (m_stopped || !_foundMDAT) {
        return;
    }
    const int64_t position = _inputFile->offset();
    uint8_t header[16];
    if (!_inputFile->seek(static_cast<int64_t>(_posMDAT)) || _inputFile->readInto(header, 16) < 8) {
        _inputFile->seek(position);
        return;
    }
    // Back to the first undelivered byte; the header was needed only for its size.
    _inputFile->seek(position);
    uint64_t mdatSize = be(header, 4);
    if (mdatSize == 1) {
        mdatSize = be(header + 8, 8);  // largesize
    }
    // The upper limit keeps the sum of box start and size, used below, within a signed 64-bit
    // number.
    if (mdatSize < 8 || mdatSize > static_cast<uint64_t>(INT64_MAX) - _posMDAT) {
        platform::logLine("tail reader: mdat size %llu in finished %s, not drained",
                          static_cast<unsigned long long>(mdatSize), m_path.c_str());
        return;
    }
    // For a box of 1000 bytes at offset 40 and a read position of 900, the end is 1040 and 140
    // bytes are left to deliver.
    readAndDeliver(static_cast<int64_t>(_posMDAT + mdatSize) - position);
    // The media data of a finished file ends with the end of its last sample.
    if (m_frameEnd && _inputFile->offset() == static_cast<int64_t>(_posMDAT + mdatSize)) {
        m_frameEnd();
    }
}

}  // namespace vistrelo::filetail
