/*
 * Feeds decoded I420 pictures to a V4L2 output device. open() checks the device's abilities before
 * a sink exists, and the sink then owns the descriptor. Each picture goes through onPicture(),
 * which negotiates a format when the source size changes, has pack() lay the picture out in
 * _frame, and writes that buffer. The negotiated size, line length and pixel format are the state
 * that pack() relies on, so negotiation has to succeed once before the first pack(). The first
 * failure is kept and stops all later output.
 */
#include "vistrelo-tv/V4l2Sink.h"

#include <fcntl.h>
#include <libyuv.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Log.h"

namespace vistrelo::tv {

namespace {

constexpr const char* kModprobeHint =
    "load v4l2loopback (sudo modprobe v4l2loopback exclusive_caps=1 card_label=Vistrelo) and "
    "give its device, see v4l2-ctl --list-devices";

class SystemIo final : public V4l2OutputIo {
  public:
    int open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
    int close(int fd) override { return ::close(fd); }
    // An ioctl interrupted by a signal is repeated here, so callers see only real errors. write()
    // is passed through as it is, since onPicture() does its own repeating.
    int ioctl(int fd, unsigned long request, void* arg) override {
        int rc;
        do {
            rc = ::ioctl(fd, request, arg);
        } while (rc < 0 && errno == EINTR);
        return rc;
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        return ::write(fd, data, size);
    }
};

// A fourcc holds its first character in the lowest byte, so the shifts by 0, 8, 16 and 24 give the
// letters in reading order.
std::string fourccText(uint32_t fourcc) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) text[size_t(i)] = char((fourcc >> (8 * i)) & 0xff);
    return text;
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Bytes of one picture, and of its first plane's line, in a format at this size.
uint32_t minimalLine(uint32_t fourcc, int width) {
    return fourcc == V4L2_PIX_FMT_YUYV ? uint32_t(width) * 2 : uint32_t(width);
}
// Takes the line length rather than the width so that padded lines are counted. At 640x480 without
// padding, YUYV has lines of 1280 bytes and 614400 bytes in all; planar 4:2:0 has luma lines of
// 640 and 460800 bytes, the half being the two chroma planes.
uint32_t minimalImage(uint32_t fourcc, uint32_t bytesPerLine, int height) {
    return fourcc == V4L2_PIX_FMT_YUYV ? bytesPerLine * uint32_t(height)
                                       : bytesPerLine * uint32_t(height) * 3 / 2;
}

}  // namespace

std::shared_ptr<V4l2OutputIo> systemV4l2OutputIo() {
    return std::make_shared<SystemIo>();
}

std::unique_ptr<V4l2Sink> V4l2Sink::open(const std::string& path, std::string& error,
                                         std::shared_ptr<V4l2OutputIo> io) {
    const int fd = io->open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because building the message may change errno before the comparisons below.
        const int e = errno;
        error = "cannot open " + path + ": " + std::strerror(e);
        if (e == ENOENT) error += "; " + std::string(kModprobeHint);
        if (e == EACCES) error += " (the device belongs to the video group: join it)";
        return nullptr;
    }
    v4l2_capability cap{};
    if (io->ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
        error = path + " is not a V4L2 device (" + std::strerror(errno) + "); " + kModprobeHint;
        io->close(fd);
        return nullptr;
    }
    // capabilities describes the whole device and device_caps just the node that was opened, so
    // the latter decides when the driver fills it in.
    const uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    // The length is bounded by the field's size, so a name that fills it without a terminator is
    // not read past its end.
    const std::string card(reinterpret_cast<const char*>(cap.card),
                           strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
    if (!(caps & V4L2_CAP_VIDEO_OUTPUT)) {
        error = path + " (\"" + card + "\") is not a video output device";
        if (caps & V4L2_CAP_VIDEO_CAPTURE) {
            error +=
                ": it is a capture device (a camera, or a v4l2loopback device that another "
                "program already writes to)";
        }
        error += "; " + std::string(kModprobeHint);
        io->close(fd);
        return nullptr;
    }
    // Pictures go out through write() alone; a device that offers only streaming buffers is turned
    // away here.
    if (!(caps & V4L2_CAP_READWRITE)) {
        error = path + " (\"" + card + "\") does not take pictures by write()";
        io->close(fd);
        return nullptr;
    }
    platform::logLine("V4L2 output: %s (\"%s\")", path.c_str(), card.c_str());
    // The constructor is private, which rules out make_unique. From here the sink's destructor
    // closes fd; the failure paths above close it themselves.
    return std::unique_ptr<V4l2Sink>(new V4l2Sink(path, fd, std::move(io)));
}

V4l2Sink::V4l2Sink(std::string path, int fd, std::shared_ptr<V4l2OutputIo> io)
    : _path(std::move(path)), _fd(fd), _io(std::move(io)) {}

V4l2Sink::~V4l2Sink() {
    if (_fd >= 0) _io->close(_fd);
}

// S_FMT overwrites the structure with what the driver chose, so success means only that it
// answered. The caller has to compare the returned format and size with its request.
bool V4l2Sink::trySetFormat(uint32_t fourcc, int width, int height, int& errnoOut,
                            uint32_t& gotFourcc, int& gotWidth, int& gotHeight,
                            uint32_t& bytesPerLine, uint32_t& sizeImage) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = uint32_t(width);
    format.fmt.pix.height = uint32_t(height);
    format.fmt.pix.pixelformat = fourcc;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = minimalLine(fourcc, width);
    format.fmt.pix.sizeimage = minimalImage(fourcc, format.fmt.pix.bytesperline, height);
    // What decoders of a camera's H.264 give without colour information: BT.601, limited range.
    format.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
    if (_io->ioctl(_fd, VIDIOC_S_FMT, &format) < 0) {
        errnoOut = errno;
        return false;
    }
    errnoOut = 0;
    gotFourcc = format.fmt.pix.pixelformat;
    gotWidth = int(format.fmt.pix.width);
    gotHeight = int(format.fmt.pix.height);
    bytesPerLine = format.fmt.pix.bytesperline;
    sizeImage = format.fmt.pix.sizeimage;
    return true;
}

bool V4l2Sink::negotiate(int width, int height) {
    std::string refusals;  // what each try met, for the error
    bool busy = false;
    // Planar comes first because it needs only a copy of the planes, while YUYV needs a
    // conversion.
    for (const uint32_t fourcc : {V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YUYV}) {
        int error = 0;
        uint32_t gotFourcc = 0;
        int gotWidth = 0;
        int gotHeight = 0;
        uint32_t line = 0;
        uint32_t image = 0;
        const std::string tried = fourccText(fourcc) + " " + sizeText(width, height);
        if (!trySetFormat(fourcc, width, height, error, gotFourcc, gotWidth, gotHeight, line,
                          image)) {
            // EBUSY from either try is remembered, but it only adds a hint to the final error.
            busy = busy || error == EBUSY;
            refusals += (refusals.empty() ? "" : "; ") + tried + ": " + std::strerror(error);
            continue;
        }
        // A driver answers with the nearest format it has instead of failing: take it only
        // when it is what was asked for.
        if (gotFourcc != fourcc || gotWidth != width || gotHeight != height) {
            refusals += (refusals.empty() ? "" : "; ") + tried + ": offers " +
                        fourccText(gotFourcc) + " " + sizeText(gotWidth, gotHeight);
            continue;
        }
        const uint32_t minLine = minimalLine(fourcc, width);
        // A driver may report less than a picture needs, even 0, or more when it pads its lines.
        // The larger value counts, and the image minimum follows from the line chosen: lines of
        // 704 bytes for 640x480 planar give at least 506880 bytes.
        if (line < minLine) line = minLine;
        const uint32_t minImage = minimalImage(fourcc, line, height);
        if (image < minImage) image = minImage;
        // The members change only after a format has been accepted, so a refused change leaves the
        // earlier format in place for pack().
        _pixelFormat = fourcc;
        _width = width;
        _height = height;
        _bytesPerLine = line;
        _sizeImage = image;
        // Zeroing also settles the padding at the line ends, which pack() does not write.
        _frame.assign(image, 0);
        platform::logLine("V4L2 output: %s %s, %u bytes a picture", _path.c_str(), tried.c_str(),
                          image);
        return true;
    }
    // Nonzero only when an earlier negotiation succeeded. Returning true lets the caller go on,
    // and pack() sees that the sizes differ and scales.
    if (_pixelFormat != 0) {
        // A reader holds the device at its size: go on at that size.
        platform::logLine("V4L2 output: %s cannot change to %s (%s); pictures are scaled to %s",
                          _path.c_str(), sizeText(width, height).c_str(), refusals.c_str(),
                          sizeText(_width, _height).c_str());
        return true;
    }
    fail(_path + " refuses pictures of " + sizeText(width, height) + " (" + refusals + ")" +
         (busy ? ": another program holds the device at another format" : ""));
    return false;
}

void V4l2Sink::fail(const std::string& text) {
    _failed = true;
    _lastError = text;
    platform::logLine("V4L2 output failed: %s", text.c_str());
}

// Fills _frame from the picture in up to two steps: scale within I420 if the sizes differ, then
// copy or convert to the device's format. The source planes are only read; scaling redirects the
// local pointers and strides to _scaled.
void V4l2Sink::pack(const PictureView& picture) {
    const uint8_t* y = picture.planes[0];
    const uint8_t* u = picture.planes[1];
    const uint8_t* v = picture.planes[2];
    int yStride = picture.strides[0];
    int uStride = picture.strides[1];
    int vStride = picture.strides[2];
    if (picture.width != _width || picture.height != _height) {
        // Chroma sizes round up so that an odd last column or row keeps its colour: 5x3 has chroma
        // planes of 3x2, and the buffer takes 15 + 2 * 6 = 27 bytes.
        const int chromaW = (_width + 1) / 2;
        const int chromaH = (_height + 1) / 2;
        _scaled.resize(size_t(_width) * size_t(_height) + 2 * size_t(chromaW) * size_t(chromaH));
        uint8_t* sy = _scaled.data();
        uint8_t* su = sy + size_t(_width) * size_t(_height);
        uint8_t* sv = su + size_t(chromaW) * size_t(chromaH);
        libyuv::I420Scale(y, yStride, u, uStride, v, vStride, picture.width, picture.height, sy,
                          _width, su, chromaW, sv, chromaW, _width, _height,
                          libyuv::kFilterBilinear);
        y = sy;
        u = su;
        v = sv;
        yStride = _width;
        uStride = vStride = chromaW;
    }
    uint8_t* out = _frame.data();
    if (_pixelFormat == V4L2_PIX_FMT_YUYV) {
        libyuv::I420ToYUY2(y, yStride, u, uStride, v, vStride, out, int(_bytesPerLine), _width,
                           _height);
        return;
    }
    // YUV420: the chroma planes' lines are half the luma's (the V4L2 layout of this format).
    const int line = int(_bytesPerLine);
    const int chromaLine = line / 2;
    // The planes follow one another by line length, not by width. With 640-byte lines at height
    // 480, U starts at 307200 and V at 307200 + 320 * 240 = 384000.
    uint8_t* outU = out + size_t(line) * size_t(_height);
    uint8_t* outV = outU + size_t(chromaLine) * size_t((_height + 1) / 2);
    libyuv::I420Copy(y, yStride, u, uStride, v, vStride, out, line, outU, chromaLine, outV,
                     chromaLine, _width, _height);
}

void V4l2Sink::onPicture(const PictureView& picture) {
    if (_failed || picture.width <= 0 || picture.height <= 0) return;
    // The source size is recorded before negotiating, so a device that keeps its old size is asked
    // once per change and not again for each picture.
    if (picture.width != _sourceWidth || picture.height != _sourceHeight) {
        _sourceWidth = picture.width;
        _sourceHeight = picture.height;
        if (!negotiate(picture.width, picture.height)) return;
    }
    pack(picture);
    size_t done = 0;
    // A write may take part of the picture; the next one goes on from where it stopped.
    while (done < _frame.size()) {
        const ssize_t n = _io->write(_fd, _frame.data() + done, _frame.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, since repeating it could loop forever.
        if (n <= 0) {
            fail("cannot write to " + _path + ": " +
                 (n < 0 ? std::strerror(errno) : "the device took nothing"));
            return;
        }
        done += size_t(n);
    }
    // Reached only when the whole picture has been taken.
    ++_framesWritten;
}

}  // namespace vistrelo::tv
