#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "platform/MovieWriter.h"
#include "platform/SerialQueue.h"
#include "platform/Socket.h"
#include "platform/VideoFrame.h"

namespace vistrelo::filetail {
class AVEncoder;
}

namespace vistrelo::rtsp {

class RTSPServer;

// What `vistrelo --rtsp[=PORT]` runs beside the link: the camera's NV12 frames go to a
// file-tailing encoder (AVEncoder), whose configuration record, frames and measured bit rate go
// to an RTSPServer. A PLAY asks the encoder's writer for a key frame at its next frame, so a
// player that joins mid-stream shows its first picture within a few frame intervals.
//
// Threading: start, stop and url on the main thread (or any one thread); onCameraFrame on the
// capture thread. `mutex_` guards the encoder and the picture size; the server is set in start
// and cleared in stop. Encoder output arrives on the encoder's read queue and goes straight to
// the server's fan-out.
class CameraRtspBridge {
  public:
    struct Options {
        // Where the server's control callbacks run; null means the main queue.
        std::shared_ptr<platform::SerialQueue> queue;
        // The encoder's movie directory; empty for its default private temporary directory.
        std::string directory;
        // The server's sockets (required) and clock.
        std::shared_ptr<platform::SocketFacility> sockets;
        std::shared_ptr<platform::Clock> clock = platform::systemClock();
    };

    explicit CameraRtspBridge(platform::MovieBackend backend);
    CameraRtspBridge(platform::MovieBackend backend, Options options);
    ~CameraRtspBridge();
    CameraRtspBridge(const CameraRtspBridge&) = delete;
    CameraRtspBridge& operator=(const CameraRtspBridge&) = delete;

    // Listens on `port` (554 by default; 0 lets the system choose) and prepares an encoder for
    // frames of width x height at fps. False when the port cannot be bound. Logs the URL.
    bool start(uint16_t port, int width, int height, int fps);
    // One camera frame. A frame of another size rebuilds the encoder for that size.
    void onCameraFrame(const platform::VideoFrame& frame);
    // "rtsp://ADDRESS[:PORT]/" for a player to open; empty when not started.
    std::string url() const;
    uint16_t port() const;
    void stop();

    std::shared_ptr<RTSPServer> server() const;
    // The encoder's bit rate target for a picture size and frame rate.
    static int32_t bitrateFor(int width, int height, int fps);

  private:
    std::shared_ptr<filetail::AVEncoder> makeEncoder(int width, int height);

    // The encoder a PLAY asks for a key frame; shared with the server's play handler, which may
    // run on the control queue while the bridge stops.
    struct EncoderSlot {
        std::mutex mutex;
        std::weak_ptr<filetail::AVEncoder> encoder;  // guarded by mutex
    };

    const platform::MovieBackend backend_;
    const std::shared_ptr<EncoderSlot> slot_ = std::make_shared<EncoderSlot>();
    const Options options_;
    mutable std::mutex mutex_;
    std::shared_ptr<RTSPServer> server_;            // guarded by mutex_
    std::shared_ptr<filetail::AVEncoder> encoder_;  // guarded by mutex_
    int width_ = 0, height_ = 0, fps_ = 30;         // guarded by mutex_
};

}  // namespace vistrelo::rtsp
