#pragma once

namespace vistrelo::link {

// The camera operations the link calls (the capture singleton in the application; a double in
// tests). Called on the link's socket queue, under the controller lock.
class LinkCamera {
  public:
    virtual ~LinkCamera() = default;
    virtual void startup() = 0;
    virtual void shutdown() = 0;
    virtual void setHasPreviousSession(bool value) = 0;
    virtual bool hasTorch() = 0;
    virtual bool isFontCamera() = 0;
    virtual bool isRealMirroring() = 0;
    virtual void focusCameraAtPoint(double x, double y) = 0;
    virtual void requestKeyFrame() = 0;
};

}  // namespace vistrelo::link
