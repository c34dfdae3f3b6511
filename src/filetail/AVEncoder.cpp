/*
 * Feeds every accepted camera frame to a growing capture movie and reads the samples back from
 * that file through a TailReader, whose callbacks push NAL units into m_assembler. encodeWithBlock
 * has to come before the first frame, because it arms the parameter movie. When that movie is
 * finished, onParamsCompletion stores the configuration and starts tailing; from then on
 * encodeFrame wakes the reader after new samples and begins a swap when the file is too large.
 * swapFiles drains the old file and moves on to the new one. m_pendingFinishes counts the finishes
 * begun but not yet handled, and the destructor waits for it to reach zero.
 */
#include "filetail/AVEncoder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "filetail/MP4Atom.h"
#include "platform/BundleInfo.h"
#include "platform/FileHandle.h"
#include "platform/Log.h"

namespace vistrelo::filetail {

std::string defaultTemporaryDirectory() {
    static const std::string directory = [] {
        std::error_code error;
        std::string base = std::filesystem::temp_directory_path(error).string();
        if (error || base.empty()) {
            base = "/tmp";
        }
        std::string pattern = base + "/vistrelo-XXXXXX";
        // mkdtemp overwrites the X characters in place, so pattern is the real path only after
        // success. On failure the base directory itself is returned, and the static keeps that
        // choice for the life of the process.
        if (::mkdtemp(pattern.data()) == nullptr) {
            platform::logLine("cannot make a temporary directory under %s", base.c_str());
            return base;
        }
        return pattern;
    }();
    return directory;
}

std::unique_ptr<AVEncoder> AVEncoder::encoderForHeight(platform::PictureSize size, int32_t fps,
                                                       int32_t bitrate,
                                                       platform::MovieBackend backend,
                                                       Options options) {
    return std::make_unique<AVEncoder>(size, fps, bitrate, std::move(backend), std::move(options));
}

AVEncoder::AVEncoder(platform::PictureSize size, int32_t fps, int32_t bitrate,
                     platform::MovieBackend backend, Options options)
    : _width(size.width),
      _height(size.height),
      m_writerSettings{fps, bitrate},
      m_backend(std::move(backend)),
      m_directory(options.directory.empty() ? defaultTemporaryDirectory() : options.directory),
      m_rotateBytes(options.rotateBytes),
      _readQueue(platform::makeThreadQueue(platform::BundleInfo::queueLabel("read"))) {
    platform::MutexLock lock(m_lock);
    _headerWriter = VideoEncoder::encoderForPath(paramsPath(), _height, _width,
                                                 m_backend.writerFactory, m_writerSettings);
    _currentFile = 1;
    _writer = VideoEncoder::encoderForPath(makeFilenameLocked(), _height, _width,
                                           m_backend.writerFactory, m_writerSettings);
}

// The order matters: shutdown stops new work, the wait lets the completion handlers that captured
// this run to their end, and only then does the queue go, while the members its blocks use still
// exist.
AVEncoder::~AVEncoder() {
    shutdown();
    waitForWriters();
    // Runs what the read queue still holds (nothing reads any more) and stops its thread.
    _readQueue.reset();
}

std::string AVEncoder::paramsPath() const {
    return m_directory + "/params.mp4";
}

std::string AVEncoder::makeFilenameLocked() const {
    char name[32];
    std::snprintf(name, sizeof name, "capture%d.mp4", static_cast<int>(_currentFile));
    return m_directory + "/" + name;
}

int32_t AVEncoder::currentFile() const {
    platform::MutexLock lock(m_lock);
    return _currentFile;
}

void AVEncoder::encodeWithBlock(OutputBlock output, ParamsBlock params) {
    platform::MutexLock lock(m_lock);
    m_assembler.reset(std::move(output));
    _paramsBlock = std::move(params);
    // Makes the next encodeFrame put its frame into the parameter movie as well as the capture
    // file.
    _needParams = true;
}

std::vector<uint8_t> AVEncoder::getConfigData() const {
    platform::MutexLock lock(m_lock);
    return _avcC;
}

void AVEncoder::requestKeyFrame() {
    platform::MutexLock lock(m_lock);
    if (_writer) {
        _writer->requestKeyFrame();
    }
}

// Each completion handler ends with this call, which balances the increment made before its finish
// began. Notifying under m_lock keeps a waiting destructor from destroying m_finished while
// notifyAll is still running.
void AVEncoder::finishedOne() {
    platform::MutexLock lock(m_lock);
    --m_pendingFinishes;
    m_finished.notifyAll();
}

void AVEncoder::waitForWriters() {
    platform::MutexLock lock(m_lock);
    while (m_pendingFinishes != 0) {
        m_finished.wait(m_lock);
    }
}

void AVEncoder::encodeFrame(const platform::VideoFrame& frame) {
    std::shared_ptr<VideoEncoder> finishHeader;
    {
        platform::MutexLock lock(m_lock);
        if (m_shutdown) {
            return;
        }
        if (_needParams) {
            _needParams = false;
            if (_headerWriter && _headerWriter->encodeFrame(frame)) {
                finishHeader = _headerWriter;
                // Tells shutdown that this movie is already being finished, so that it does not
                // finish or count it a second time.
                m_headerFinishing = true;
                ++m_pendingFinishes;
            }
        }
    }
    if (finishHeader) {
        // Called after m_lock is released because onParamsCompletion takes that lock itself,
        // possibly before this call returns.
        finishHeader->finishWithCompletionHandler([this] { onParamsCompletion(); });
    }

    // The time goes in before the writer gets the frame: once the sample is in the file, the read
    // queue may deliver it and take its time from the list.
    _times.append(frame.time);

    bool accepted = false;
    {
        platform::MutexLock lock(m_lock);
        // Shutdown can slip in between the two locked sections; the frame then reaches no file and
        // its time has to come out again.
        if (m_shutdown) {
            _times.removeNewest();
            return;
        }
        // Rotation needs a reader on the current file, so none starts before the parameters are
        // read or while an earlier swap is still draining.
        if (!_swapping && m_reader && m_reader->file()) {
            const int64_t size = m_reader->file()->size();
            if (size > m_rotateBytes) {
                _swapping = true;
                std::shared_ptr<VideoEncoder> old = _writer;
                // Numbers run 1 to 5 and wrap: 4 becomes 5, and 5 becomes 1. Since only one swap
                // runs at a time and each ends by removing its old file, a name is free again
                // before its next turn.
                _currentFile = _currentFile > 4 ? 1 : _currentFile + 1;
                platform::logLine("Swap to file %d", static_cast<int>(_currentFile));
                _writer = VideoEncoder::encoderForPath(makeFilenameLocked(), _height, _width,
                                                       m_backend.writerFactory, m_writerSettings);
                if (_readSource) {
                    _readSource->cancel();  // nothing more of the old file is read by events
                }
                // Counted before the block is queued, so that waitForWriters also covers the time
                // the block spends in the queue.
                ++m_pendingFinishes;
                // Going through the read queue lets reads already queued there finish before the
                // old movie is completed and drained, so an event read and the drain never use the
                // reader together.
                _readQueue->async([this, old] {
                    std::unique_ptr<platform::FileWatch> source;
                    {
                        platform::MutexLock lock(m_lock);
                        source = std::move(_readSource);
                    }
                    source.reset();
                    const std::string oldPath = old->path();
                    old->finishWithCompletionHandler([this, oldPath] { swapFiles(oldPath); });
                });
            }
        }
        // A frame that triggered a swap goes into the new file, since _writer has been replaced by
        // now.
        if (_writer) {
            accepted = _writer->encodeFrame(frame);
            // Retries the tailing that startTailingLocked put off. If the writer's status is still
            // unknown, the flag is set again and the next frame tries once more. During a swap,
            // swapFiles starts the tailing itself.
            if (m_tailWhenStarted && !_swapping) {
                startTailingLocked();
            }
            // Tell the reader how far the writer's whole samples now go, and let it look again:
            // a frame whose sample it has read is then complete without waiting for the next.
            if (!_swapping && m_reader && m_reader->path() == _writer->path() &&
                m_reader->noteSampleEnd(_writer->completeSampleEnd())) {
                _readQueue->async([this] { onSampleWritten(); });
            }
        }
    }
    if (!accepted) {
        // The frame is in no capture file, so no delivered frame may take its time.
        _times.removeNewest();
    }
}

void AVEncoder::onParamsCompletion() {
    std::optional<MovieParams> params = parseParams(paramsPath());
    if (!params) {
        platform::logLine("no AVC configuration in %s: the encoder delivers nothing",
                          paramsPath().c_str());
        {
            platform::MutexLock lock(m_lock);
            _headerWriter.reset();
            m_headerFinishing = false;
        }
        finishedOne();
        return;
    }
    ParamsBlock paramsBlock;
    {
        platform::MutexLock lock(m_lock);
        _avcC = params->avcC;  // a copy: the handler below reads its own outside the lock
        _lengthSize = params->lengthSize;
        // The view points into _avcC's storage and the assembler keeps a pointer to the view, so
        // neither may be changed or reallocated once tailing has begun.
        m_avcCView = h264::avcCHeader(_avcC.data(), static_cast<int32_t>(_avcC.size()));
        m_assembler.attachConfig(&m_avcCView);
        paramsBlock = _paramsBlock;
    }
    // Runs without m_lock so that the handler may call methods such as getConfigData, and before
    // tailing starts, which is what keeps the configuration ahead of the first frame.
    if (paramsBlock) {
        paramsBlock(params->avcC);
    }
    {
        platform::MutexLock lock(m_lock);
        _headerWriter.reset();
        m_headerFinishing = false;
        _swapping = false;
        if (!m_shutdown) {
            startTailingLocked();
        }
    }
    finishedOne();
}

void AVEncoder::startTailingLocked() {
    if (!_writer) {
        return;
    }
    const std::string path = _writer->path();
    // The movie header can be ready before this writer has made its file (it does so with its
    // first frame, on the thread that hands frames in): tailing then starts after that frame.
    const auto* movie = _writer->writer();
    if (movie && movie->status() == platform::MovieWriterStatus::unknown) {
        m_tailWhenStarted = true;
        return;
    }
    m_tailWhenStarted = false;
    auto file = platform::FileHandle::openForReading(path);
    if (!file) {
        platform::logLine("cannot open %s for reading", path.c_str());
        return;
    }
    m_reader = std::make_shared<TailReader>(
        std::move(file), path, _lengthSize,
        [this](std::vector<uint8_t> nalu) { m_assembler.onNALU(std::move(nalu)); },
        [this] { m_assembler.onFrameEnd(); });
    // With no watch factory, or when it returns null, reading is driven only by the
    // onSampleWritten calls that encodeFrame queues.
    if (m_backend.fileWatchFactory) {
        _readSource = m_backend.fileWatchFactory(path, _readQueue, [this] { onFileUpdate(); });
        if (_readSource) {
            _readSource->resume();
        }
    }
}

void AVEncoder::onSampleWritten() {
    {
        platform::MutexLock lock(m_lock);
        if (m_shutdown || _swapping) {
            return;  // nothing more is read by events, or the drain reads the rest
        }
    }
    onFileUpdate();
}

// Copies the pointer under the lock and reads outside it, so that neither file reads nor the
// output handler hold up encodeFrame. The copy keeps the reader and its file alive if a swap takes
// m_reader meanwhile.
void AVEncoder::onFileUpdate() {
    std::shared_ptr<TailReader> reader;
    {
        platform::MutexLock lock(m_lock);
        reader = m_reader;
    }
    if (reader) {
        reader->onFileUpdate();
    }
}

void AVEncoder::swapFiles(const std::string& oldPath) {
    std::shared_ptr<TailReader> old;
    bool shut = false;
    {
        platform::MutexLock lock(m_lock);
        // With m_reader moved out, a late onFileUpdate finds no reader and does nothing.
        old = std::move(m_reader);
        shut = m_shutdown;
    }
    if (old && !shut) {
        old->drainFinished();  // the media data not yet read, never the movie header after it
    }
    old.reset();  // closes the old file
    platform::removeFile(oldPath);
    {
        platform::MutexLock lock(m_lock);
        if (!m_shutdown) {
            // The new file is tailed only after the old one is drained. Times are matched to
            // frames in the order the frames are read, so reading the new file sooner would give
            // its frames the times of older ones.
            startTailingLocked();
        }
        _swapping = false;
    }
    finishedOne();
}

void AVEncoder::shutdown() {
    std::unique_ptr<platform::FileWatch> source;
    std::shared_ptr<VideoEncoder> header;
    std::shared_ptr<VideoEncoder> writer;
    {
        platform::MutexLock lock(m_lock);
        if (m_shutdown) {
            return;
        }
        m_shutdown = true;
        if (_readSource) {
            _readSource->cancel();
            source = std::move(_readSource);
        }
        // A header movie already being finished is left to onParamsCompletion, which releases it
        // and has its own count.
        if (_headerWriter && !m_headerFinishing) {
            header = std::move(_headerWriter);
            ++m_pendingFinishes;
        }
        if (_writer) {
            writer = std::move(_writer);
            ++m_pendingFinishes;
        }
    }
    source.reset();
    if (header) {
        // Both finishes start outside m_lock because finishedOne takes it. Each handler holds a
        // reference that keeps its writer alive until the movie is complete, and drops it before
        // reporting.
        header->finishWithCompletionHandler([this, header]() mutable {
            header.reset();
            finishedOne();
        });
    }
    if (writer) {
        writer->finishWithCompletionHandler([this, writer]() mutable {
            writer.reset();
            finishedOne();
        });
    }
}

}  // namespace vistrelo::filetail
