/*
 * Answers the camera's V4L2 calls from memory, so that capture code can run with no driver. S_FMT
 * fixes the size, REQBUFS allocates buffers for that size, QUERYBUF gives each an offset that mmap
 * turns back into a pointer, and QBUF and DQBUF pass buffer indices through a queue that STREAMON
 * opens. Callers need that order, because each step uses what the one before it stored. One mutex
 * guards the stream state, so one thread may wait in pollIn while another queues buffers.
 */
#pragma once

// A V4L2 device in memory, behind the camera's system-call seam: frame sizes, controls, mmap
// buffers and a stream whose frames carry their number in the luma plane.

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/linux/V4l2Camera.h"

namespace vistrelo::capture::test {

class FakeV4l2 final : public platform::linux_backend::V4l2Io {
  public:
    // The range is inclusive at both ends.
    struct Ctrl {
        int32_t min = 0, max = 0, value = 0;
    };
    // S_FMT accepts exactly these pairs. Direct access takes no lock, so change the list before
    // another thread calls ioctl.
    std::vector<std::pair<uint32_t, uint32_t>> sizes = {
        {320, 240}, {640, 480}, {1280, 720}, {1920, 1080}, {2592, 1944}};
    std::map<uint32_t, Ctrl> controls = {{V4L2_CID_ZOOM_ABSOLUTE, {100, 500, 100}},
                                         {V4L2_CID_FOCUS_AUTO, {0, 1, 1}},
                                         {V4L2_CID_AUTO_FOCUS_START, {0, 1, 0}},
                                         {V4L2_CID_EXPOSURE_AUTO, {0, 3, 3}},
                                         {V4L2_CID_FLASH_LED_MODE, {0, 2, 0}}};
    // Only accepted settings get here: S_CTRL returns before the push when the id is unknown or
    // the value is out of range.
    std::vector<std::pair<uint32_t, int32_t>> setLog;  // every S_CTRL, in order

    int32_t control(uint32_t id) {
        std::lock_guard lock(m_);
        return controls[id].value;
    }
    // Returns a copy made under the lock, so the caller can walk it while new settings are
    // appended.
    std::vector<std::pair<uint32_t, int32_t>> setCalls() {
        std::lock_guard lock(m_);
        return setLog;
    }

    int open(const std::string& path, int) override {
        if (path != "/dev/fake-video") {
            errno = ENOENT;
            return -1;
        }
        // Any non-negative number would do, as the other calls ignore the descriptor.
        return 42;
    }
    int close(int) override { return 0; }
    // Reverses the offset from QUERYBUF: 8192 >> 12 gives buffer 2. The pointer goes straight into
    // the vector, so it is good only until the next REQBUFS.
    void* mmap(size_t length, int, int64_t offset) override {
        std::lock_guard lock(m_);
        const size_t i = size_t(offset >> 12);
        if (i >= buffers_.size() || length > buffers_[i].size()) return MAP_FAILED;
        return buffers_[i].data();
    }
    int munmap(void*, size_t) override { return 0; }
    // Like poll, gives 1 when a frame can be taken and 0 on timeout. The wait releases the mutex,
    // which lets QBUF or STREAMON in to end it. Nothing paces the frames: a queued buffer counts
    // as filled at once.
    int pollIn(int, int timeoutMs) override {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return streaming_ && !queued_.empty(); })
                   ? 1
                   : 0;
    }

    int ioctl(int, unsigned long request, void* arg) override {
        std::lock_guard lock(m_);
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto* c = static_cast<v4l2_capability*>(arg);
                *c = {};
                std::snprintf(reinterpret_cast<char*>(c->card), sizeof c->card, "Fake camera");
                c->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
                return 0;
            }
            case VIDIOC_ENUM_FMT: {
                auto* d = static_cast<v4l2_fmtdesc*>(arg);
                // EINVAL past the last index is how V4L2 ends an enumeration. YUYV comes first but
                // S_FMT refuses it, so a caller has to look further than the first entry.
                if (d->index > 1) return fail(EINVAL);
                d->pixelformat = d->index == 0 ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_YUV420;
                return 0;
            }
            case VIDIOC_ENUM_FRAMESIZES: {
                auto* s = static_cast<v4l2_frmsizeenum*>(arg);
                if (s->index >= sizes.size()) return fail(EINVAL);
                s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                s->discrete.width = sizes[s->index].first;
                s->discrete.height = sizes[s->index].second;
                return 0;
            }
            case VIDIOC_QUERYCTRL: {
                auto* q = static_cast<v4l2_queryctrl*>(arg);
                auto it = controls.find(q->id);
                if (it == controls.end()) return fail(EINVAL);
                q->minimum = it->second.min;
                q->maximum = it->second.max;
                // The current value is reported as the default, so it follows S_CTRL.
                q->default_value = it->second.value;
                q->flags = 0;
                return 0;
            }
            case VIDIOC_S_CTRL: {
                auto* c = static_cast<v4l2_control*>(arg);
                auto it = controls.find(c->id);
                // Zoom 500 is accepted and 501 refused; a refusal leaves both the value and the
                // log as they were.
                if (it == controls.end() || c->value < it->second.min ||
                    c->value > it->second.max) {
                    return fail(EINVAL);
                }
                it->second.value = c->value;
                setLog.push_back({c->id, c->value});
                return 0;
            }
            case VIDIOC_S_FMT: {
                auto* f = static_cast<v4l2_format*>(arg);
                bool known = false;
                for (auto& s : sizes)
                    known = known || (s.first == f->fmt.pix.width && s.second == f->fmt.pix.height);
                // No rounding to a near size: 1280x720 passes, 720x1280 fails and keeps the
                // earlier size.
                if (!known || f->fmt.pix.pixelformat != V4L2_PIX_FMT_YUV420) return fail(EINVAL);
                width_ = f->fmt.pix.width;
                height_ = f->fmt.pix.height;
                // 4:2:0 has a full luma plane and two quarter-size chroma planes: 1280x720 gives
                // 1382400 bytes.
                f->fmt.pix.sizeimage = width_ * height_ * 3 / 2;
                return 0;
            }
            case VIDIOC_S_PARM:
                return 0;
            case VIDIOC_REQBUFS: {
                auto* r = static_cast<v4l2_requestbuffers*>(arg);
                // Replaces all buffers, so earlier mappings are void. The queue is emptied too,
                // since its indices refer to the old set.
                buffers_.assign(r->count, std::vector<uint8_t>(width_ * height_ * 3 / 2));
                queued_.clear();
                return 0;
            }
            case VIDIOC_QUERYBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                if (b->index >= buffers_.size()) return fail(EINVAL);
                b->length = uint32_t(buffers_[b->index].size());
                // The offset is a token, not a byte position: one 4096-byte step per index keeps
                // it page-aligned and unique, however large the buffers are.
                b->m.offset = b->index << 12;
                return 0;
            }
            case VIDIOC_QBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                if (b->index >= buffers_.size()) return fail(EINVAL);
                queued_.push_back(b->index);
                cv_.notify_all();
                return 0;
            }
            case VIDIOC_DQBUF: {
                auto* b = static_cast<v4l2_buffer*>(arg);
                // An early call fails at once, as on a non-blocking device; waiting is left to
                // pollIn.
                if (!streaming_ || queued_.empty()) return fail(EAGAIN);
                b->index = queued_.front();
                queued_.pop_front();
                auto& buf = buffers_[b->index];
                const size_t luma = size_t(width_) * height_;
                // The number wraps after 200 frames: frame 0 gives luma 16, frame 199 gives 215
                // and frame 200 gives 16 again.
                std::fill(buf.begin(), buf.begin() + long(luma), uint8_t(16 + frame_++ % 200));
                // 128 is neutral chroma, so the picture is plain grey.
                std::fill(buf.begin() + long(luma), buf.end(), uint8_t(128));
                b->bytesused = uint32_t(buf.size());
                return 0;
            }
            case VIDIOC_STREAMON:
                streaming_ = true;
                cv_.notify_all();
                return 0;
            case VIDIOC_STREAMOFF:
                streaming_ = false;
                // A restart needs its buffers queued again. frame_ is not reset, so the numbering
                // runs on across restarts.
                queued_.clear();
                return 0;
            default:
                return fail(ENOTTY);
        }
    }

  private:
    static int fail(int e) {
        errno = e;
        return -1;
    }
    std::mutex m_;
    // Notified by QBUF and STREAMON, the two changes that can make pollIn's condition true.
    std::condition_variable cv_;
    uint32_t width_ = 0, height_ = 0;
    std::vector<std::vector<uint8_t>> buffers_;
    std::deque<uint32_t> queued_;
    bool streaming_ = false;
    uint32_t frame_ = 0;
};

}  // namespace vistrelo::capture::test
