#pragma once

#include <cstdint>
#include <memory>

#include "rtsp/CameraRtspBridge.h"

namespace vistrelo::app {

// `vistrelo --rtsp[=PORT]`: the camera's frames also go to the file-tailing encoder and from it
// to the RTSP server. Standard players must see the camera whether or not a receiver is on the
// link, so the capture starts with the program and the composition root tells the link to keep
// it running (LinkEnvironment::keepsCameraRunning).
class RtspStreaming {
  public:
    // Starts the server on `port`, its control callbacks on `mainQueue`, its sockets from
    // `sockets` (null: a socket facility of its own), and hooks the capture's frame observer.
    // Main thread. Null when the port cannot be bound (logged).
    static std::unique_ptr<RtspStreaming> start(
        uint16_t port, std::shared_ptr<platform::SerialQueue> mainQueue,
        std::shared_ptr<platform::SocketFacility> sockets = nullptr);
    ~RtspStreaming();

    std::string url() const { return bridge_->url(); }

  private:
    explicit RtspStreaming(std::shared_ptr<rtsp::CameraRtspBridge> bridge);
    std::shared_ptr<rtsp::CameraRtspBridge> bridge_;
};

}  // namespace vistrelo::app
