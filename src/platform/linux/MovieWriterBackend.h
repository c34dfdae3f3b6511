#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/MovieWriter.h"
#include "platform/SerialQueue.h"

namespace vistrelo::platform::linux_backend {

// The movie writer over libavformat's "mov" muxer and libavcodec's libx264 encoder.
//
// Encoder: preset, tuning, profile, key-frame interval, B-frames and VBV from
// MovieWriterSettings::encoder (kMovieWriterEncoder: veryfast, High, a key frame every two seconds,
// two B-frames, no VBV). B-frames are never references (no B-pyramid), so every B-frame follows in
// decoding order the reference frame that displays after it. To keep the delay from frame to
// file short, the encoder holds a frame only for its B-frame decisions: two frames, three above
// 1280x720 where a second frame thread is used (no macroblock tree, no sync look-ahead, constant
// frame rate timing). Average bit rate when one is given, else constant quality.
// Input NV12, copied into the encoder's frame.
// Muxer: QuickTime movie (ftyp "qt  ", wide, mdat growing from offset 28, moov appended by the
// trailer). Each packet is flushed to the file as it is written; completeSampleEnd() is then
// the file's end.
// Frame times: (time - session start) in a 1/90000 time base; a frame whose time does not
// increase is refused. Completions run on one process-wide completion thread.
std::unique_ptr<MovieWriter> makeLibavMovieWriter(const std::string& path,
                                                  const MovieWriterSettings& settings);

// A file watch over inotify (IN_MODIFY | IN_CLOSE_WRITE) with a thread of its own that sleeps
// in poll(2) until the file is written to or the watch is cancelled. No polling by time.
std::unique_ptr<FileWatch> makeInotifyFileWatch(const std::string& path,
                                                std::shared_ptr<SerialQueue> queue,
                                                std::function<void()> handler);

// Both of the above, for the file-tailing encoder.
MovieBackend linuxMovieBackend();

}  // namespace vistrelo::platform::linux_backend
