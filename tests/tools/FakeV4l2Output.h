#pragma once

// A V4L2 output device in memory, behind the sink's system-call seam: the capabilities it
// reports, the formats and sizes it takes (answering with its nearest one, as drivers do, or
// refusing), a reader that holds its format, and every write.

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "vistrelo-tv/V4l2Sink.h"

namespace vistrelo::tv::test {

class FakeV4l2Output final : public V4l2OutputIo {
  public:
    const char* path = "/dev/fake-output";
    uint32_t capabilities = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_READWRITE | V4L2_CAP_STREAMING;
    const char* card = "Vistrelo";
    std::set<uint32_t> formats = {V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YUYV};
    // An unknown format: false answers with the first one it has (the V4L2 rule), true fails
    // with EINVAL (what some drivers do).
    bool refuseUnknownFormat = false;
    int maxWidth = 8192, maxHeight = 8192;  // larger sizes are clamped to these
    uint32_t linePadding = 0;               // bytes the device adds to each line
    // Like v4l2loopback once a reader has opened it: the first format set stays, another size
    // fails with EBUSY.
    bool holdsFirstFormat = false;
    bool notV4l2 = false;   // QUERYCAP fails as on a file that is no V4L2 device
    int writeErrno = 0;     // non-zero: write() fails with it
    size_t writeLimit = 0;  // non-zero: write() takes at most this many bytes a call

    std::vector<v4l2_format> setFormats;  // every accepted S_FMT, as answered
    std::vector<uint8_t> written;         // every byte written, in order
    int opens = 0, closes = 0;

    int open(const std::string& name, int) override {
        if (name != path) {
            errno = ENOENT;
            return -1;
        }
        ++opens;
        return 7;
    }
    int close(int) override {
        ++closes;
        return 0;
    }
    ssize_t write(int, const void* data, size_t size) override {
        if (writeErrno) {
            errno = writeErrno;
            return -1;
        }
        if (writeLimit && size > writeLimit) size = writeLimit;
        const auto* bytes = static_cast<const uint8_t*>(data);
        written.insert(written.end(), bytes, bytes + size);
        return ssize_t(size);
    }
    int ioctl(int, unsigned long request, void* arg) override {
        switch (request) {
            case VIDIOC_QUERYCAP: {
                if (notV4l2) return fail(ENOTTY);
                auto* c = static_cast<v4l2_capability*>(arg);
                *c = {};
                std::snprintf(reinterpret_cast<char*>(c->card), sizeof c->card, "%s", card);
                c->capabilities = capabilities | V4L2_CAP_DEVICE_CAPS;
                c->device_caps = capabilities;
                return 0;
            }
            case VIDIOC_S_FMT: {
                auto* f = static_cast<v4l2_format*>(arg);
                if (f->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return fail(EINVAL);
                auto& pix = f->fmt.pix;
                if (!formats.count(pix.pixelformat)) {
                    if (refuseUnknownFormat) return fail(EINVAL);
                    pix.pixelformat = *formats.begin();
                }
                if (holdsFirstFormat && !setFormats.empty()) {
                    const auto& held = setFormats.front().fmt.pix;
                    if (pix.width != held.width || pix.height != held.height ||
                        pix.pixelformat != held.pixelformat) {
                        return fail(EBUSY);
                    }
                }
                pix.width = std::min<uint32_t>(pix.width, uint32_t(maxWidth));
                pix.height = std::min<uint32_t>(pix.height, uint32_t(maxHeight));
                const uint32_t perPixel = pix.pixelformat == V4L2_PIX_FMT_YUYV ? 2 : 1;
                pix.bytesperline = pix.width * perPixel + linePadding;
                pix.sizeimage = pix.pixelformat == V4L2_PIX_FMT_YUYV
                                    ? pix.bytesperline * pix.height
                                    : pix.bytesperline * pix.height * 3 / 2;
                setFormats.push_back(*f);
                return 0;
            }
            default:
                return fail(ENOTTY);
        }
    }

  private:
    static int fail(int e) {
        errno = e;
        return -1;
    }
};

}  // namespace vistrelo::tv::test
