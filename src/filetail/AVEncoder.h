#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "filetail/FrameAssembler.h"
#include "filetail/PresentationTimes.h"
#include "filetail/TailReader.h"
#include "filetail/VideoEncoder.h"
#include "h264/avcCHeader.h"
#include "platform/MovieWriter.h"
#include "platform/Mutex.h"
#include "platform/SerialQueue.h"
#include "platform/VideoFrame.h"

namespace vistrelo::filetail {

// A private directory for the encoder's movies, made once per process (mode 0700) under the
// system's temporary directory.
std::string defaultTemporaryDirectory();

constexpr int64_t kDefaultRotateBytes = 52428800;  // 50 MiB; a file of exactly this size stays

struct AVEncoderOptions {
    std::string directory;                      // empty: defaultTemporaryDirectory()
    int64_t rotateBytes = kDefaultRotateBytes;  // rotate once the tailed file is larger
};

// Turns camera frames into timed H.264 access units without driving an encoder itself: it hands
// the frames to the platform's movie writer and reads the encoded samples back out of the movie
// file while the writer is still appending to it.
//
// The first frame also goes into a one-frame parameter movie ("params.mp4"), finished at once,
// whose movie header gives the AVC decoder configuration record; the configuration handler gets
// it once, before any frame. The capture files capture1.mp4 .. capture5.mp4 are tailed in turn:
// one grows past the rotation size (50 MiB), the next one takes the frames, the old one is
// finished, drained up to the end of its media data and deleted.
//
// Threading: encodeFrame, requestKeyFrame, shutdown and the getters may be called from any
// thread (frames from one thread at a time). m_lock guards the members marked GUARDED_BY (the
// writers, the tail reader and read source, the file number, the configuration and the
// shutdown state); clang checks that. The times list has its own lock. The tail reader, frame
// assembly and both handlers run on the read queue or on the movie writer's completion thread
// (never both at once): the read source is cancelled before a finished file is drained, and a new
// one starts only after the drain.
class AVEncoder {
  public:
    using OutputBlock = FrameAssembler::OutputBlock;
    using ParamsBlock = std::function<void(std::span<const uint8_t> avcC)>;

    static constexpr int64_t kRotateBytes = kDefaultRotateBytes;

    using Options = AVEncoderOptions;

    static std::unique_ptr<AVEncoder> encoderForHeight(platform::PictureSize size, int32_t fps,
                                                       int32_t bitrate,
                                                       platform::MovieBackend backend,
                                                       Options options = {});
    AVEncoder(platform::PictureSize size, int32_t fps, int32_t bitrate,
              platform::MovieBackend backend, Options options = {});
    // Shuts down and waits for the writers it finished.
    ~AVEncoder();
    AVEncoder(const AVEncoder&) = delete;
    AVEncoder& operator=(const AVEncoder&) = delete;

    // Sets the frame and configuration handlers; called once, before the first frame.
    void encodeWithBlock(OutputBlock output, ParamsBlock params) EXCLUDES(m_lock);
    // Hands one frame in (called on the camera's thread).
    void encodeFrame(const platform::VideoFrame& frame) EXCLUDES(m_lock);
    // The configuration record; empty before it has been read.
    std::vector<uint8_t> getConfigData() const EXCLUDES(m_lock);
    // Finishes both movies and stops tailing. Frames not yet delivered are dropped; files stay.
    void shutdown() EXCLUDES(m_lock);
    // Bits of the frames delivered in the stream's first second.
    int32_t bitspersecond() const { return m_assembler.bitspersecond(); }
    // The writer's next frame becomes an IDR picture.
    void requestKeyFrame() EXCLUDES(m_lock);

    // Blocks until every movie this encoder has begun to finish is complete and handled.
    void waitForWriters() EXCLUDES(m_lock);
    int32_t currentFile() const EXCLUDES(m_lock);
    std::string paramsPath() const;

  private:
    void onParamsCompletion() EXCLUDES(m_lock);
    void onFileUpdate() EXCLUDES(m_lock);
    // On the read queue: the writer has put another whole sample into the tailed file.
    void onSampleWritten() EXCLUDES(m_lock);
    void swapFiles(const std::string& oldPath) EXCLUDES(m_lock);
    // Starts tailing the current capture file.
    void startTailingLocked() REQUIRES(m_lock);
    std::string makeFilenameLocked() const REQUIRES(m_lock);
    void finishedOne() EXCLUDES(m_lock);

    const int32_t _width;
    const int32_t _height;
    const VideoEncoder::Settings m_writerSettings;
    const platform::MovieBackend m_backend;
    const std::string m_directory;
    const int64_t m_rotateBytes;

    mutable platform::Mutex m_lock;
    platform::ConditionVariable m_finished;  // notified when m_pendingFinishes drops
    int m_pendingFinishes GUARDED_BY(m_lock) = 0;
    bool m_shutdown GUARDED_BY(m_lock) = false;
    bool m_headerFinishing GUARDED_BY(m_lock) = false;
    std::shared_ptr<VideoEncoder> _headerWriter GUARDED_BY(m_lock);
    std::shared_ptr<VideoEncoder> _writer GUARDED_BY(m_lock);
    std::shared_ptr<TailReader> m_reader GUARDED_BY(m_lock);  // owns the tailed file
    std::unique_ptr<platform::FileWatch> _readSource GUARDED_BY(m_lock);
    bool _swapping GUARDED_BY(m_lock) = false;
    bool m_tailWhenStarted GUARDED_BY(m_lock) = false;  // tail the writer's file once it exists
    int32_t _currentFile GUARDED_BY(m_lock) = 1;
    bool _needParams GUARDED_BY(m_lock) = false;
    std::vector<uint8_t> _avcC GUARDED_BY(m_lock);  // set once
    int _lengthSize GUARDED_BY(m_lock) = 0;         // set once, before tailing starts
    // Over _avcC; set once, then read by the frame assembly.
    h264::avcCHeader m_avcCView GUARDED_BY(m_lock);
    ParamsBlock _paramsBlock GUARDED_BY(m_lock);

    PresentationTimes _times;
    FrameAssembler m_assembler{_times};

    std::shared_ptr<platform::SerialQueue> _readQueue;  // last member: drained first
};

}  // namespace vistrelo::filetail
