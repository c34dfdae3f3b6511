/*
 * Feeds video frames to a platform movie writer that is created with the object and started by the
 * first frame. The writer's own status decides what each call does, so no separate started flag is
 * kept. Without a writer, frames are refused, key frame requests do nothing and finishing only
 * runs the handler.
 */
#include "filetail/VideoEncoder.h"

#include "platform/FileHandle.h"
#include "platform/Log.h"

namespace vistrelo::filetail {

std::unique_ptr<VideoEncoder> VideoEncoder::encoderForPath(
    const std::string& path, int32_t height, int32_t width,
    const platform::MovieWriterFactory& factory, Settings settings) {
    return std::make_unique<VideoEncoder>(path, height, width, factory, settings);
}

VideoEncoder::VideoEncoder(const std::string& path, int32_t height, int32_t width,
                           const platform::MovieWriterFactory& factory, Settings settings)
    : _path(path) {
    // The old file must go before the factory is called, as the new writer takes the same path.
    platform::removeFile(_path);
    platform::MovieWriterSettings output;
    output.width = width;
    output.height = height;
    output.fps = settings.fps;
    output.bitrate = settings.bitrate;
    output.allowFrameReordering = true;
    output.expectsMediaDataInRealTime = true;
    output.encoder = platform::kMovieWriterEncoder;
    if (factory) {
        _writer = factory(_path, output);  // creation errors leave no writer
    }
}

bool VideoEncoder::encodeFrame(const platform::VideoFrame& frame) {
    if (!frame.ready() || !_writer) {
        return false;
    }
    // The first ready frame starts the writer, and its time becomes the start of the session, so
    // the movie's timeline need not begin at zero.
    if (_writer->status() == platform::MovieWriterStatus::unknown) {
        if (_writer->startWriting()) {
            _writer->startSessionAtSourceTime(frame.time);
        }
    }
    // The status is read anew because the attempt to start just above may have changed it.
    if (_writer->status() == platform::MovieWriterStatus::failed) {
        platform::logLine("writer error %s", _writer->errorDescription().c_str());
        return false;
    }
    if (!_writer->isReadyForMoreMediaData()) {
        return false;
    }
    return _writer->appendFrame(frame);
}

void VideoEncoder::finishWithCompletionHandler(std::function<void()> handler) {
    if (!_writer) {
        if (handler) {
            handler();
        }
        return;
    }
    _writer->finishWriting(std::move(handler));
}

void VideoEncoder::requestKeyFrame() {
    if (_writer) {
        _writer->requestKeyFrame();
    }
}

}  // namespace vistrelo::filetail
