/*
 * Captures video from V4L2 devices through an injectable I/O interface and delivers each picture
 * as an NV12 frame. Opening checks that the node can capture and passes the descriptor to a camera
 * object, which reads the device's sizes and controls once and keeps them. Starting a stream
 * negotiates the format, maps the driver's buffers and launches a thread that dequeues, converts,
 * delivers and requeues them. Settings changed by other threads are guarded by a mutex, and the
 * zoom ramp is a formula over the clock that the streaming thread evaluates after each dequeued
 * buffer. Stopping joins that thread before the buffers are unmapped.
 */
#include "platform/linux/V4l2Camera.h"

#include <fcntl.h>
#include <libv4l2.h>
#include <libyuv.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/Log.h"

namespace vistrelo::platform::linux_backend {
namespace {

// Upper zoom limit without a usable hardware zoom range, and also the factor assigned to the top
// of a hardware range whose minimum is not positive.
constexpr double kDigitalMaxZoom = 4.0;
// Frames out at once: those waiting on the capture queue, those the encoders hold, the
// preview's last one, and the one being converted.
constexpr size_t kFrameBuffers = 12;

// Goes through libv4l2 rather than plain system calls, so that the library can convert a camera's
// native format to the 4:2:0 asked for in startStreaming().
class LibV4l2Io final : public V4l2Io {
  public:
    int open(const std::string& path, int flags) override { return v4l2_open(path.c_str(), flags); }
    int close(int fd) override { return v4l2_close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        return v4l2_ioctl(fd, request, arg);
    }
    void* mmap(size_t length, int fd, int64_t offset) override {
        return v4l2_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    }
    int munmap(void* address, size_t length) override { return v4l2_munmap(address, length); }
    int pollIn(int fd, int timeoutMs) override {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, timeoutMs);
    }
};

// Repeats a request that a signal interrupted, so callers see -1 only for other errors and can
// read errno right after.
int xioctl(V4l2Io& io, int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = io.ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// A device control's range as the driver reports it. An absent or disabled control keeps `present`
// false and zeros.
struct Control {
    bool present = false;
    int32_t min = 0, max = 0, def = 0;
};

class V4l2Camera final : public CameraSource {
  public:
    // Takes over `fd`, which the destructor closes. Everything queried here stays fixed
    // afterwards, so the capability getters read it without the mutex.
    V4l2Camera(std::shared_ptr<V4l2Io> io, int fd, std::string path, int64_t position,
               std::shared_ptr<Clock> clock)
        : io_(std::move(io)),
          fd_(fd),
          path_(std::move(path)),
          position_(position),
          clock_(std::move(clock)) {
        v4l2_capability cap{};
        if (xioctl(*io_, fd_, VIDIOC_QUERYCAP, &cap) == 0) {
            name_ = reinterpret_cast<const char*>(cap.card);
        }
        enumerateSizes();
        zoom_ = query(V4L2_CID_ZOOM_ABSOLUTE);
        focusAuto_ = query(V4L2_CID_FOCUS_AUTO);
        focusStart_ = query(V4L2_CID_AUTO_FOCUS_START);
        exposureAuto_ = query(V4L2_CID_EXPOSURE_AUTO);
        flashMode_ = query(V4L2_CID_FLASH_LED_MODE);
        // A flash unit whose menu ends below the torch entry can only strobe, so it does not count
        // as a torch.
        if (flashMode_.present && flashMode_.max < V4L2_FLASH_LED_MODE_TORCH) {
            flashMode_.present = false;
        }
        if (zoom_.present && zoom_.max > zoom_.min) {
            // With a positive minimum, the control's values are read as proportional to
            // magnification: 100..400 gives a maximum factor of 4. A minimum of zero or less
            // allows no such ratio, so the range is spread over 1..kDigitalMaxZoom.
            maxZoom_ = zoom_.min > 0 ? double(zoom_.max) / double(zoom_.min) : kDigitalMaxZoom;
        }
    }
    ~V4l2Camera() override {
        // The streaming thread uses the descriptor, so it has to be joined before the close.
        stopStreaming();
        io_->close(fd_);
    }

    std::string uniqueId() const override { return "v4l2:" + path_; }
    std::string localizedName() const override { return name_.empty() ? path_ : name_; }
    int64_t position() const override { return position_; }

    // Takes a flag, not the mutex itself: a second caller gets false at once instead of waiting.
    // While the flag is clear, the setters for focus, exposure, zoom and torch return without
    // changing anything.
    bool lockForConfiguration() override {
        std::lock_guard lock(mutex_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }
    void unlockForConfiguration() override {
        std::lock_guard lock(mutex_);
        locked_ = false;
    }

    bool isFocusPointOfInterestSupported() const override {
        return focusAuto_.present || focusStart_.present;
    }
    bool isFocusModeSupported(int mode) const override {
        return mode == kFocusModeAutoFocus && isFocusPointOfInterestSupported();
    }
    PointOfInterest focusPointOfInterest() const override {
        std::lock_guard lock(mutex_);
        return focusPoint_;
    }
    void setFocusPointOfInterest(PointOfInterest p) override {
        std::lock_guard lock(mutex_);
        if (locked_) focusPoint_ = p;  // the device focuses on its own area; the point is kept
    }
    int focusMode() const override {
        std::lock_guard lock(mutex_);
        return focusMode_;
    }
    void setFocusMode(int mode) override {
        std::lock_guard lock(mutex_);
        if (!locked_ || !isFocusModeSupported(mode)) return;
        focusMode_ = mode;
        // A one-shot focus run is preferred. Continuous autofocus is turned off first so that it
        // does not move the lens again after the run; without the one-shot control, continuous
        // autofocus is the fallback.
        if (focusStart_.present) {
            setControl(V4L2_CID_FOCUS_AUTO, 0);
            setControl(V4L2_CID_AUTO_FOCUS_START, 1);  // one focus run, then hold
        } else {
            setControl(V4L2_CID_FOCUS_AUTO, 1);
        }
    }

    bool isExposurePointOfInterestSupported() const override { return exposureAuto_.present; }
    bool isExposureModeSupported(int mode) const override {
        return mode == kExposureModeContinuousAutoExposure && exposureAuto_.present;
    }
    PointOfInterest exposurePointOfInterest() const override {
        std::lock_guard lock(mutex_);
        return exposurePoint_;
    }
    void setExposurePointOfInterest(PointOfInterest p) override {
        std::lock_guard lock(mutex_);
        if (locked_) exposurePoint_ = p;
    }
    int exposureMode() const override {
        std::lock_guard lock(mutex_);
        return exposureMode_;
    }
    void setExposureMode(int mode) override {
        std::lock_guard lock(mutex_);
        if (!locked_ || !isExposureModeSupported(mode)) return;
        exposureMode_ = mode;
        // Full auto where the menu offers it, else aperture priority (auto exposure time).
        if (setControl(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO) != 0) {
            setControl(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY);
        }
    }

    double videoZoomFactor() const override {
        std::lock_guard lock(mutex_);
        return zoomAtLocked(clock_->now());
    }
    double videoMaxZoomFactor() const override { return maxZoom_; }
    // Records the ramp without touching the device; the factor at a given moment comes from
    // zoomAtLocked(), and the streaming thread passes it on to a hardware zoom.
    void rampToVideoZoomFactor(double factor, float rate) override {
        std::lock_guard lock(mutex_);
        if (!locked_) return;
        const double now = clock_->now();
        // Evaluated before the other ramp fields change, because it depends on the old ramp. A new
        // ramp thus begins where a running one has got to, without a jump.
        rampFrom_ = zoomAtLocked(now);
        rampTo_ = std::clamp(factor, 1.0, maxZoom_);
        rampRate_ = rate;
        rampStart_ = now;
    }

    bool hasTorch() const override { return flashMode_.present; }
    int torchMode() const override {
        std::lock_guard lock(mutex_);
        return torchMode_;
    }
    void setTorchMode(int mode) override {
        std::lock_guard lock(mutex_);
        if (!locked_ || !flashMode_.present || (mode != kTorchModeOff && mode != kTorchModeOn)) {
            return;
        }
        // The mode is remembered only once the device has accepted it, so torchMode() keeps the
        // previous value after a failure.
        if (setControl(V4L2_CID_FLASH_LED_MODE, mode == kTorchModeOn
                                                    ? V4L2_FLASH_LED_MODE_TORCH
                                                    : V4L2_FLASH_LED_MODE_NONE) == 0) {
            torchMode_ = mode;
        }
    }

    // Maps a preset to a size the device listed. An empty size means the preset is not available,
    // and startStreaming() refuses it.
    PictureSize formatForPreset(SessionPreset preset) const override {
        if (sizes_.empty()) return {};
        auto has = [&](int32_t w, int32_t h) {
            return std::find(sizes_.begin(), sizes_.end(), PictureSize{w, h}) != sizes_.end();
        };
        switch (preset) {
            // Picks the largest area that fits within 1920x1080. From 640x480, 1280x720 and
            // 2592x1944 it takes 1280x720; if every size is too big, the largest one is used.
            case SessionPreset::High: {
                PictureSize best{};
                for (auto s : sizes_) {
                    if (s.width <= 1920 && s.height <= 1080 &&
                        int64_t(s.width) * s.height > int64_t(best.width) * best.height) {
                        best = s;
                    }
                }
                return best.width > 0 ? best : sizes_.back();
            }
            case SessionPreset::P1280x720:
                return has(1280, 720) ? PictureSize{1280, 720} : PictureSize{};
            case SessionPreset::P640x480:
                return has(640, 480) ? PictureSize{640, 480} : PictureSize{};
            case SessionPreset::Low:
                return sizes_.front();
        }
        return {};
    }

    // Each step relies on the one before: format, frame rate, buffer request, mapping and
    // queueing, stream on, thread. The sink is called on the streaming thread.
    bool startStreaming(SessionPreset preset, FrameSink sink) override {
        stopStreaming();
        const PictureSize size = formatForPreset(preset);
        if (size.width <= 0) return false;
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = uint32_t(size.width);
        fmt.fmt.pix.height = uint32_t(size.height);
        fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        // A successful S_FMT may still have changed the request, so the pixel format is checked
        // again; run() can read nothing but planar 4:2:0.
        if (xioctl(*io_, fd_, VIDIOC_S_FMT, &fmt) != 0 ||
            fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_YUV420) {
            logLine("%s: cannot capture %dx%d in 4:2:0 (%s)", path_.c_str(), size.width,
                    size.height, std::strerror(errno));
            return false;
        }
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = {1, 30};
        xioctl(*io_, fd_, VIDIOC_S_PARM, &parm);  // a device that keeps its own rate is fine

        v4l2_requestbuffers req{};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // The driver may grant a different count than the 4 requested, and the loop below uses
        // what it granted. With fewer than two, one buffer could not be filled while another is
        // being converted.
        if (xioctl(*io_, fd_, VIDIOC_REQBUFS, &req) != 0 || req.count < 2) {
            logLine("%s: VIDIOC_REQBUFS: %s", path_.c_str(), std::strerror(errno));
            return false;
        }
        buffers_.clear();
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (xioctl(*io_, fd_, VIDIOC_QUERYBUF, &b) != 0) return releaseBuffers(false);
            void* p = io_->mmap(b.length, fd_, b.m.offset);
            if (p == MAP_FAILED) return releaseBuffers(false);
            buffers_.push_back({p, b.length});
            // Every buffer is queued before streaming starts, so the driver has somewhere to put
            // the first frames.
            if (xioctl(*io_, fd_, VIDIOC_QBUF, &b) != 0) return releaseBuffers(false);
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(*io_, fd_, VIDIOC_STREAMON, &type) != 0) {
            logLine("%s: VIDIOC_STREAMON: %s", path_.c_str(), std::strerror(errno));
            return releaseBuffers(false);
        }
        // The size the driver settled on, which may differ from the preset's; the plane offsets in
        // run() depend on it.
        const PictureSize actual{int32_t(fmt.fmt.pix.width), int32_t(fmt.fmt.pix.height)};
        stop_ = false;
        thread_ = std::thread([this, actual, sink = std::move(sink)] { run(actual, sink); });
        return true;
    }

    // The thread reads the mapped buffers, so it is joined before they are released. It notices
    // the flag within one 100 ms poll, plus any frame in progress. Without a thread there is
    // nothing to undo, as a failed start has already cleaned up. Must not be called from the sink,
    // which runs on that thread.
    void stopStreaming() override {
        stop_ = true;
        if (!thread_.joinable()) return;
        thread_.join();
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(*io_, fd_, VIDIOC_STREAMOFF, &type);
        releaseBuffers(true);
    }

    // The part of the zoom left for software. It is 1.0 with a hardware zoom, since run() already
    // sends the factor to the device and applying it again would magnify twice.
    double digitalZoomFactor() const override {
        if (zoom_.present) return 1.0;
        std::lock_guard lock(mutex_);
        return zoomAtLocked(clock_->now());
    }

  private:
    struct Mapped {
        void* p;
        size_t len;
    };

    // Unmaps before asking for zero buffers, because a driver may refuse to free memory that is
    // still mapped. Hands `ok` back so that failure paths can clean up and return in one
    // statement.
    bool releaseBuffers(bool ok) {
        for (auto& m : buffers_) io_->munmap(m.p, m.len);
        buffers_.clear();
        v4l2_requestbuffers req{};
        req.count = 0;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        xioctl(*io_, fd_, VIDIOC_REQBUFS, &req);
        return ok;
    }

    Control query(uint32_t id) const {
        v4l2_queryctrl q{};
        q.id = id;
        Control c;
        if (xioctl(*io_, fd_, VIDIOC_QUERYCTRL, &q) == 0 && !(q.flags & V4L2_CTRL_FLAG_DISABLED)) {
            c.present = true;
            c.min = q.minimum;
            c.max = q.maximum;
            c.def = q.default_value;
        }
        return c;
    }
    int setControl(uint32_t id, int32_t value) const {
        v4l2_control c{};
        c.id = id;
        c.value = value;
        return xioctl(*io_, fd_, VIDIOC_S_CTRL, &c);
    }

    // Walks every pixel format and its frame sizes until the driver reports no more. The set drops
    // sizes that several formats share and sorts by area, so 640x480 (307200) comes before
    // 1280x720 (921600); formatForPreset() relies on this order for its first and last entries.
    void enumerateSizes() {
        std::set<std::pair<int64_t, std::pair<int32_t, int32_t>>> found;  // by area
        for (uint32_t i = 0;; ++i) {
            v4l2_fmtdesc d{};
            d.index = i;
            d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (xioctl(*io_, fd_, VIDIOC_ENUM_FMT, &d) != 0) break;
            for (uint32_t j = 0;; ++j) {
                v4l2_frmsizeenum s{};
                s.index = j;
                s.pixel_format = d.pixelformat;
                if (xioctl(*io_, fd_, VIDIOC_ENUM_FRAMESIZES, &s) != 0) break;
                if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                    const int32_t w = int32_t(s.discrete.width), h = int32_t(s.discrete.height);
                    // Odd sizes are skipped because 4:2:0 chroma has half the resolution in both
                    // directions; the bounds reject implausible values.
                    if (w >= 16 && h >= 16 && w <= 8192 && h <= 8192 && !(w & 1) && !(h & 1)) {
                        found.insert({int64_t(w) * h, {w, h}});
                    }
                } else {
                    // Stepwise: offer the common sizes inside the range.
                    const PictureSize common[] = {
                        {1920, 1080}, {1280, 720}, {640, 480}, {320, 240}};
                    for (auto c : common) {
                        if (uint32_t(c.width) >= s.stepwise.min_width &&
                            uint32_t(c.width) <= s.stepwise.max_width &&
                            uint32_t(c.height) >= s.stepwise.min_height &&
                            uint32_t(c.height) <= s.stepwise.max_height) {
                            found.insert({int64_t(c.width) * c.height, {c.width, c.height}});
                        }
                    }
                    // A stepwise or continuous range is described by a single entry, so there is
                    // no further index to ask for.
                    break;
                }
            }
        }
        for (auto& f : found) sizes_.push_back({f.second.first, f.second.second});
    }

    // The factor at time `now`; the caller holds mutex_. The rate counts doublings per second, so
    // zooming looks even: from 1 to 4 at rate 1 it is 2 after one second and 4 after two, then
    // stays there. Zooming out halves in the same way. A rate of zero or less jumps straight to
    // the target.
    double zoomAtLocked(double now) const {
        if (rampRate_ <= 0.0 || rampFrom_ == rampTo_) return rampTo_;
        const double steps = rampRate_ * std::max(0.0, now - rampStart_);
        if (rampTo_ > rampFrom_) return std::min(rampTo_, rampFrom_ * std::exp2(steps));
        return std::max(rampTo_, rampFrom_ * std::exp2(-steps));
    }

    void run(PictureSize size, FrameSink sink) {
        // Each frame goes into a buffer of its own that the frame keeps alive, so that a
        // session can pass it on without a copy.
        VideoFramePool pool(kFrameBuffers);
        const int cw = (size.width + 1) / 2, ch = (size.height + 1) / 2;
        // Bytes in one tightly packed I420 picture: 640x480 needs 307200 for luma and 2 * 76800
        // for chroma, 460800 in all.
        const size_t need = size_t(size.width) * size_t(size.height) + 2 * size_t(cw) * size_t(ch);
        // Lies outside any realistic control range, so the first pass normally sends the zoom even
        // if it has not changed since the last stream.
        int32_t lastZoomValue = INT32_MIN;
        while (!stop_.load()) {
            const int r = io_->pollIn(fd_, 100);
            // A timeout or an interrupted poll just leads back to the stop check.
            if (r <= 0) continue;
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (xioctl(*io_, fd_, VIDIOC_DQBUF, &b) != 0) {
                // The descriptor is non-blocking, so EAGAIN means that no buffer is ready yet. Any
                // other error ends the thread, and stopStreaming() still has to join it and
                // release the buffers.
                if (errno != EAGAIN) {
                    logLine("%s: VIDIOC_DQBUF: %s", path_.c_str(), std::strerror(errno));
                    break;
                }
                continue;
            }
            // A short buffer, such as a truncated frame, is not converted, since the plane
            // pointers would reach past its data. It still goes back to the driver below.
            if (b.index < buffers_.size() && b.bytesused >= need) {
                const auto* y = static_cast<const uint8_t*>(buffers_[b.index].p);
                const uint8_t* u = y + size_t(size.width) * size_t(size.height);
                const uint8_t* v = u + size_t(cw) * size_t(ch);
                if (auto out = pool.acquire()) {
                    // A pooled buffer is allocated when its size does not match and is reused as
                    // it is from then on.
                    if (out->width != size.width || out->height != size.height) {
                        *out = VideoFrameBuffer::make(size.width, size.height);
                    }
                    libyuv::I420ToNV12(y, size.width, u, cw, v, cw, out->yData(), out->yStride,
                                       out->uvData(), out->uvStride, size.width, size.height);
                    out->time = clock_->now();
                    sink(VideoFramePool::frameOf(out));
                }  // else every buffer is still held downstream: this frame is dropped
            }
            // The picture has been copied out by now, so the driver may overwrite the buffer.
            // Dropped and short frames are requeued too; otherwise the driver would run out of
            // buffers.
            xioctl(*io_, fd_, VIDIOC_QBUF, &b);
            if (zoom_.present) {
                double z;
                {
                    // Held just for the calculation, so that setting the control on the device
                    // does not keep other threads waiting.
                    std::lock_guard lock(mutex_);
                    z = zoomAtLocked(clock_->now());
                }
                // With a positive minimum the factor scales it: range 100..400 at factor 2 gives
                // 200. Otherwise 1..maxZoom_ is mapped linearly onto the range: 0..100 with a
                // maximum of 4 gives 50 at factor 2.5.
                const int32_t value =
                    zoom_.min > 0 ? int32_t(std::lround(z * zoom_.min))
                                  : int32_t(std::lround(zoom_.min + (z - 1.0) / (maxZoom_ - 1.0) *
                                                                        (zoom_.max - zoom_.min)));
                const int32_t clamped = std::clamp(value, zoom_.min, zoom_.max);
                // Sends the control only when its rounded value changes, which spares the device a
                // request per frame while the zoom rests.
                if (clamped != lastZoomValue) {
                    setControl(V4L2_CID_ZOOM_ABSOLUTE, clamped);
                    lastZoomValue = clamped;
                }
            }
        }
    }

    const std::shared_ptr<V4l2Io> io_;
    const int fd_;
    const std::string path_;
    const int64_t position_;
    const std::shared_ptr<Clock> clock_;
    std::string name_;
    std::vector<PictureSize> sizes_;  // by area, smallest first; fixed after construction
    Control zoom_, focusAuto_, focusStart_, exposureAuto_, flashMode_;
    double maxZoom_ = kDigitalMaxZoom;

    // Guards the settings below, which controlling threads write; the streaming thread takes it to
    // read the zoom ramp.
    mutable std::mutex mutex_;
    bool locked_ = false;                                                      // guarded by mutex_
    PointOfInterest focusPoint_;                                               // guarded by mutex_
    PointOfInterest exposurePoint_;                                            // guarded by mutex_
    int focusMode_ = 2;                                                        // guarded by mutex_
    int exposureMode_ = kExposureModeContinuousAutoExposure;                   // guarded by mutex_
    int torchMode_ = kTorchModeOff;                                            // guarded by mutex_
    double rampFrom_ = 1.0, rampTo_ = 1.0, rampRate_ = 0.0, rampStart_ = 0.0;  // guarded by mutex_

    std::vector<Mapped> buffers_;  // controlling thread while stopped, streaming thread reads
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace

std::shared_ptr<V4l2Io> libv4l2Io() {
    return std::make_shared<LibV4l2Io>();
}

// Answers null with a reason in `error`, which may itself be null. On success the camera owns the
// descriptor; if the capability check fails, it is closed here.
std::shared_ptr<CameraSource> openV4l2Camera(const std::string& path, int64_t position,
                                             std::shared_ptr<Clock> clock, std::string* error,
                                             std::shared_ptr<V4l2Io> io) {
    // Non-blocking, so that dequeuing in run() cannot hang and keep the thread from seeing the
    // stop flag.
    const int fd = io->open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    v4l2_capability cap{};
    // `device_caps` describes this node, while `capabilities` covers the whole device, whose other
    // nodes may do the capturing. The wider set is used only when the driver leaves the first at
    // zero.
    if (xioctl(*io, fd, VIDIOC_QUERYCAP, &cap) != 0 ||
        !((cap.device_caps ? cap.device_caps : cap.capabilities) & V4L2_CAP_VIDEO_CAPTURE)) {
        if (error) *error = path + ": not a video capture device";
        io->close(fd);
        return nullptr;
    }
    return std::make_shared<V4l2Camera>(io, fd, path, position, std::move(clock));
}

// Opens a comma-separated list of paths with an optional "v4l2:" prefix, such as
// "v4l2:/dev/video0,/dev/video2". A camera that fails to open is logged and left out, so the
// result may be empty.
std::vector<std::shared_ptr<CameraSource>> openV4l2Cameras(const std::string& devices,
                                                           std::shared_ptr<Clock> clock,
                                                           std::shared_ptr<V4l2Io> io) {
    std::string list = devices;
    if (list.rfind("v4l2:", 0) == 0) list = list.substr(5);
    std::vector<std::shared_ptr<CameraSource>> cams;
    int64_t position = kCameraPositionBack;
    size_t start = 0;
    while (start <= list.size() && position <= kCameraPositionFront) {
        const size_t comma = list.find(',', start);
        const std::string path =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!path.empty()) {
            std::string error;
            if (auto cam = openV4l2Camera(path, position, clock, &error, io)) {
                cams.push_back(std::move(cam));
            } else {
                logLine("Cannot open camera %s", error.c_str());
            }
        }
        // Advances for empty and failed entries too, so a position follows from the place in the
        // list: in ",/dev/video2" the camera gets the position after kCameraPositionBack. Entries
        // beyond kCameraPositionFront are ignored.
        ++position;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return cams;
}

}  // namespace vistrelo::platform::linux_backend
