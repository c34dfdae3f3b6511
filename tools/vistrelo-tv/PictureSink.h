#pragma once

// Where decoded pictures go when the receiver acts as a camera for other programs: a PipeWire
// video source, a v4l2loopback device.

#include <cstdint>

namespace vistrelo::tv {

// One decoded picture in planar 4:2:0 (I420): Y, then U and V at half width and height. The
// planes belong to the caller and are valid during the call only.
struct PictureView {
    int width = 0;
    int height = 0;
    const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    double cameraTime = 0;  // the frame's capture time in seconds, on the camera's clock
};

class PictureSink {
  public:
    virtual ~PictureSink() = default;
    // A new picture; its size may differ from the one before (the camera's resolution
    // changed). Called on the session's thread.
    virtual void onPicture(const PictureView& picture) = 0;
    // The camera went away; pictures may follow after it comes back. Called on the session's
    // thread.
    virtual void onCameraGone() {}
};

}  // namespace vistrelo::tv
