#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/MovieWriter.h"
#include "platform/VideoFrame.h"

namespace vistrelo::filetail {

// Writes one QuickTime movie of H.264 video (frame reordering allowed) through the platform's
// movie writer. Making one deletes any file already at its path.
// Threading: encodeFrame from the thread that hands frames in (the encoder serialises it);
// the completion of finishWithCompletionHandler runs on the writer's completion thread.
class VideoEncoder {
  public:
    struct Settings {
        int32_t fps = 30;
        int32_t bitrate = 0;
    };

    static std::unique_ptr<VideoEncoder> encoderForPath(const std::string& path, int32_t height,
                                                        int32_t width,
                                                        const platform::MovieWriterFactory& factory,
                                                        Settings settings);

    VideoEncoder(const std::string& path, int32_t height, int32_t width,
                 const platform::MovieWriterFactory& factory, Settings settings);

    // True if the frame went into the movie.
    bool encodeFrame(const platform::VideoFrame& frame);
    // Finishes the movie; the handler runs once the file is complete on disk (at once, on the
    // completion path, if there is no writer).
    void finishWithCompletionHandler(std::function<void()> handler);
    void requestKeyFrame();
    // The file offset after the last whole sample in the movie (0 when the writer cannot tell).
    int64_t completeSampleEnd() const { return _writer ? _writer->completeSampleEnd() : 0; }
    const std::string& path() const { return _path; }
    platform::MovieWriter* writer() const { return _writer.get(); }

  private:
    std::unique_ptr<platform::MovieWriter> _writer;
    std::string _path;
};

}  // namespace vistrelo::filetail
