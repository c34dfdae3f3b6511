#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rtsp/CameraRtspBridge.h"
#include "rtsp/RtspAudioFeed.h"

namespace vistrelo::app {

// `vistrelo --rtsp[=PORT]`: the RTSP server beside the link, fed by the camera's live encoder
// (one encode for the link's receiver and the players; capture::EncoderSharing says when the
// players get one of their own). The camera runs for the players only while one plays: the
// bridge tells CameraServer (setRtspWatching), and the link tells it of its receiver itself
// (startup, shutdown). The microphone's buffers go to the server's AAC track (RtspAudioFeed)
// while the capture runs.
class RtspStreaming {
  public:
    // Starts the server on `port` (0: the system chooses), its control callbacks on
    // `mainQueue`, its sockets from `sockets` (null: a socket facility of its own), and joins it
    // to the camera. Main thread. Null when the port cannot be bound (logged).
    static std::unique_ptr<RtspStreaming> start(
        uint16_t port, std::shared_ptr<platform::SerialQueue> mainQueue,
        std::shared_ptr<platform::SocketFacility> sockets = nullptr);
    // Main thread.
    ~RtspStreaming();

    std::string url() const { return _bridge->url(); }
    uint16_t port() const { return _bridge->port(); }
    const std::shared_ptr<rtsp::CameraRtspBridge>& bridge() const { return _bridge; }

  private:
    RtspStreaming(std::shared_ptr<rtsp::CameraRtspBridge> bridge,
                  std::shared_ptr<rtsp::RtspAudioFeed> audio);
    std::shared_ptr<rtsp::CameraRtspBridge> _bridge;
    std::shared_ptr<rtsp::RtspAudioFeed> _audio;
};

}  // namespace vistrelo::app
