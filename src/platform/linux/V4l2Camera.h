#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/CameraSource.h"
#include "platform/Clock.h"

namespace vistrelo::platform::linux_backend {

// The cameras of `--camera v4l2:/dev/videoN[,/dev/videoM]`: the first is the back camera
// (position 1), the second the front camera (position 2). A device that cannot be opened is
// left out with a log line (a refused permission counts as refused access).
// Frames come through libv4l2 as planar 4:2:0 (it converts YUYV, MJPEG and the like) and are
// repacked as NV12. Presets map to the device's frame sizes: High = the largest up to
// 1920x1080, 1280x720 and 640x480 where the device lists them, Low = the smallest.
// Controls where the device has them: zoom (V4L2_CID_ZOOM_ABSOLUTE; otherwise digital zoom
// up to 4x), auto focus (focus point kept, focus run started), auto exposure (exposure point
// kept), the flash LED in torch mode as torch.
// The system calls the camera makes, so that tests can stand in for a device.
class V4l2Io {
  public:
    virtual ~V4l2Io() = default;
    virtual int open(const std::string& path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(size_t length, int fd, int64_t offset) = 0;  // MAP_FAILED on failure
    virtual int munmap(void* address, size_t length) = 0;
    // Waits up to `timeoutMs` for a filled buffer: > 0 ready, 0 timed out, < 0 error.
    virtual int pollIn(int fd, int timeoutMs) = 0;
};
// libv4l2 (v4l2_open, v4l2_ioctl, v4l2_mmap...).
std::shared_ptr<V4l2Io> libv4l2Io();

std::vector<std::shared_ptr<CameraSource>> openV4l2Cameras(
    const std::string& devices, std::shared_ptr<Clock> clock = systemClock(),
    std::shared_ptr<V4l2Io> io = libv4l2Io());

// One device; null with `error` filled when it cannot be opened.
std::shared_ptr<CameraSource> openV4l2Camera(const std::string& path, int64_t position,
                                             std::shared_ptr<Clock> clock, std::string* error,
                                             std::shared_ptr<V4l2Io> io = libv4l2Io());

}  // namespace vistrelo::platform::linux_backend
