#pragma once

#include <cstdint>
#include <memory>

#include "rtsp/CameraRtspBridge.h"
#include "screen/ScreenCamera.h"

namespace vistrelo::app {

// `vistrelo --rtsp[=PORT]`: the camera's frames also go to the file-tailing encoder and from it
// to the RTSP server. Standard players must see the camera whether or not a receiver is on the
// link, so while it runs the capture keeps running: the link's stops of the camera are not
// passed on (`keepCapturing` below), and the capture starts with the program.
class RtspStreaming {
  public:
    // Starts the server on `port`, its control callbacks on `mainQueue`, and hooks the
    // capture's frame observer. Main thread. Null when the port cannot be bound (logged).
    static std::unique_ptr<RtspStreaming> start(uint16_t port,
                                                std::shared_ptr<platform::SerialQueue> mainQueue);
    ~RtspStreaming();

    // The camera as the link and the screen should see it while RTSP runs.
    static std::shared_ptr<screen::ScreenCamera> keepCapturing(
        std::shared_ptr<screen::ScreenCamera> camera);

    std::string url() const { return bridge_->url(); }

  private:
    explicit RtspStreaming(std::shared_ptr<rtsp::CameraRtspBridge> bridge);
    std::shared_ptr<rtsp::CameraRtspBridge> bridge_;
};

}  // namespace vistrelo::app
