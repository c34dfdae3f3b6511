#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/H264EncoderSettings.h"
#include "platform/SerialQueue.h"
#include "platform/VideoFrame.h"

namespace vistrelo::platform {

// The movie writer: encodes NV12 frames to H.264 and writes them into a QuickTime movie file
// with one video track. While the file is written its media data sits in one growing "mdat"
// box whose samples are access units of NAL units with 4-byte big-endian length fields, in
// decoding order; every sample reaches the file (not just a buffer) when append returns, so a
// reader of the growing file sees it. The AVC decoder configuration record ("avcC") is in the
// movie header, written after the media data when the movie is finished.

struct MovieWriterSettings {
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 30;     // expected frame rate, for rate control
    int32_t bitrate = 0;  // average bits per second; 0 leaves the rate to constant quality
    bool allowFrameReordering = true;  // B-frames: frames may leave the encoder out of order
    bool expectsMediaDataInRealTime = true;
    // Preset, tuning, profile, key-frame interval, B-frames and VBV of the encoder.
    H264EncoderSettings encoder = kMovieWriterEncoder;
};

enum class MovieWriterStatus { unknown, writing, completed, failed, cancelled };

// Thread safety: every operation may be called from any thread; the writer locks for itself.
// The completion of finishWriting runs on the writer's own completion thread, never inside the
// call; the writer object may be destroyed from that completion or before it runs.
class MovieWriter {
  public:
    virtual ~MovieWriter() = default;

    // Opens the file and the encoder. False (and status failed) if either cannot be opened.
    virtual bool startWriting() = 0;
    // The presentation time (seconds) that becomes the movie's time zero.
    virtual void startSessionAtSourceTime(double seconds) = 0;
    // True while the writer is writing and can take a frame now.
    virtual bool isReadyForMoreMediaData() const = 0;
    // Encodes one frame (times must increase) and writes what the encoder has ready.
    // False if the frame was not taken.
    virtual bool appendFrame(const VideoFrame& frame) = 0;
    virtual MovieWriterStatus status() const = 0;
    // What went wrong, for a writer that failed.
    virtual std::string errorDescription() const = 0;
    // The encoder's parameter sets as it reports them (its extradata: SPS and PPS in Annex B
    // form); empty before startWriting.
    virtual std::vector<uint8_t> encoderExtradata() const = 0;
    // The next frame appended becomes an IDR picture.
    virtual void requestKeyFrame() = 0;
    // The file offset just past the last sample that is wholly in the file; 0 before the first
    // sample, and from a writer that cannot tell. Each sample is one access unit, so a reader
    // that has read up to this offset has read whole frames only.
    virtual int64_t completeSampleEnd() const { return 0; }
    // Drains the encoder, writes the movie header and closes the file; then runs the completion
    // on the completion thread. A writer that never started completes at once (no file).
    virtual void finishWriting(std::function<void()> completion) = 0;
};

using MovieWriterFactory = std::function<std::unique_ptr<MovieWriter>(
    const std::string& path, const MovieWriterSettings& settings)>;

// Watches a file that another party is writing, like a read source on its descriptor: after
// resume() the handler runs on the given serial queue once at once and then whenever the file
// has been written to. Events that arrive while a run is pending are merged into that run.
// Thread safety: resume and cancel may be called from any thread. After cancel() returns no new
// run of the handler starts (one already running finishes). Destruction cancels.
class FileWatch {
  public:
    virtual ~FileWatch() = default;
    virtual void resume() = 0;
    virtual void cancel() = 0;
};

using FileWatchFactory = std::function<std::unique_ptr<FileWatch>(
    const std::string& path, std::shared_ptr<SerialQueue> queue, std::function<void()> handler)>;

// What the file-tailing encoder needs from the platform: a movie writer per file, and a watch
// on the file it tails.
struct MovieBackend {
    MovieWriterFactory writerFactory;
    FileWatchFactory fileWatchFactory;
};

}  // namespace vistrelo::platform
