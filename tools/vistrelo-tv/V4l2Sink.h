#pragma once

// Writes decoded pictures to a V4L2 video output device, in practice a v4l2loopback device
// that browsers, OBS and ffmpeg then open as a camera:
//
//     sudo modprobe v4l2loopback exclusive_caps=1 card_label=Vistrelo
//
// The format is set with VIDIOC_S_FMT on the output queue at the first picture: planar 4:2:0
// (V4L2_PIX_FMT_YUV420, what the decoder gives) where the device takes it, else packed 4:2:2
// (V4L2_PIX_FMT_YUYV); then each picture goes out with one write(). A new picture size sets the
// format again; a device that cannot change it now (v4l2loopback refuses while a reader has it
// open) keeps its size and the pictures are scaled to it.
//
// Threading: not thread-safe; one thread (the session's) calls every method.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vistrelo-tv/PictureSink.h"

namespace vistrelo::tv {

// The system calls the sink makes, so that tests can stand in for a device.
class V4l2OutputIo {
  public:
    virtual ~V4l2OutputIo() = default;
    virtual int open(const std::string& path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual ssize_t write(int fd, const void* data, size_t size) = 0;
};
// open(2), close(2), ioctl(2) and write(2) themselves.
std::shared_ptr<V4l2OutputIo> systemV4l2OutputIo();

class V4l2Sink final : public PictureSink {
  public:
    // Opens the device and checks that it is a video output device that takes write(); null
    // with `error` saying why not (and what to do about it).
    static std::unique_ptr<V4l2Sink> open(const std::string& path, std::string& error,
                                          std::shared_ptr<V4l2OutputIo> io = systemV4l2OutputIo());
    ~V4l2Sink() override;
    V4l2Sink(const V4l2Sink&) = delete;
    V4l2Sink& operator=(const V4l2Sink&) = delete;

    void onPicture(const PictureView& picture) override;

    // The device's format since the last negotiation: V4L2_PIX_FMT_YUV420 or _YUYV (0 before).
    uint32_t pixelFormat() const { return _pixelFormat; }
    int width() const { return _width; }
    int height() const { return _height; }
    uint64_t framesWritten() const { return _framesWritten; }
    // The device refused every format for the pictures, or a write failed: nothing more is
    // written. Sticky; lastError() says why (it was logged too).
    bool failed() const { return _failed; }
    const std::string& lastError() const { return _lastError; }

  private:
    V4l2Sink(std::string path, int fd, std::shared_ptr<V4l2OutputIo> io);
    // Sets the format for pictures of this size; false when the device takes none of ours.
    bool negotiate(int width, int height);
    // Tries one pixel format at this size; the device's answer is in the out-parameters.
    bool trySetFormat(uint32_t fourcc, int width, int height, int& errnoOut, uint32_t& gotFourcc,
                      int& gotWidth, int& gotHeight, uint32_t& bytesPerLine, uint32_t& sizeImage);
    void pack(const PictureView& picture);
    void fail(const std::string& text);

    std::string _path;
    int _fd = -1;
    std::shared_ptr<V4l2OutputIo> _io;
    uint32_t _pixelFormat = 0;
    int _width = 0;
    int _height = 0;
    uint32_t _bytesPerLine = 0;
    uint32_t _sizeImage = 0;
    // The picture size the format was last negotiated for (the device's own size may differ
    // when it could not follow a change).
    int _sourceWidth = 0;
    int _sourceHeight = 0;
    std::vector<uint8_t> _frame;   // one picture in the device's format
    std::vector<uint8_t> _scaled;  // I420 at the device's size, when pictures are scaled
    uint64_t _framesWritten = 0;
    bool _failed = false;
    std::string _lastError;
};

}  // namespace vistrelo::tv
