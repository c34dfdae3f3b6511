#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "platform/Socket.h"

namespace vistrelo::rtsp {

class RTSPServer;

// What `vistrelo --rtsp[=PORT]` runs beside the link: an RTSPServer fed with the camera's live
// encoded stream (the encoder the link's receiver takes too, see capture::EncoderSharing), and
// the players' demand for it.
//
// Demand. The camera runs only while someone watches: the bridge tells it (Camera::setWatching)
// when the first player starts playing and when the last one has left (a TEARDOWN, a closed
// connection or a session time-out). Once at start it also watches until the first
// configuration record has come, so that a DESCRIBE can be answered while nobody watches (the
// record is kept; a later encoder's record replaces it). A PLAY asks the camera for a key frame.
//
// The stream. Each configuration record goes to the server (which puts its SPS and PPS in band
// before every IDR picture); after one, frames wait for the next IDR picture (a new encoder, or
// a switch between the shared and an own one, starts there). An encoder that starts with the
// players gives its first pictures late (it opens while the camera's first frames wait, some
// hundreds of ms on a busy machine) and catches up within a few frames. A player that times
// each stream by the arrival of its first packets (GStreamer's rtspsrc) would then move the
// sound back by that lateness while it learns the picture's usual delay, behind times it has
// already given out; so an IDR picture more than kLateKeyFrame after its capture (on the
// clock's monotonic timeline, the frames' own) is passed over and another asked for, for at
// most kCatchUpTime after the first one passed over.
//
// Threading: start, stop, url and port on the control thread (the main thread); the Camera
// callbacks run on the control queue; onVideoConfig and onVideoFrame on the encoders' output
// threads, one at a time. `_mutex` guards the server, the last record and the wait for a key
// frame; `_watch` the demand.
class CameraRtspBridge {
  public:
    static constexpr double kLateKeyFrame = 0.1;
    static constexpr double kCatchUpTime = 1.0;

    struct Options {
        // Where the server's control callbacks run; null means the main queue.
        std::shared_ptr<platform::SerialQueue> queue;
        // The server's sockets (required) and clock.
        std::shared_ptr<platform::SocketFacility> sockets;
        std::shared_ptr<platform::Clock> clock = platform::systemClock();
    };
    // What the bridge asks of the camera, on the control queue.
    struct Camera {
        std::function<void(bool watching)> setWatching;
        std::function<void()> requestKeyFrame;
    };

    explicit CameraRtspBridge(Options options);
    ~CameraRtspBridge();
    CameraRtspBridge(const CameraRtspBridge&) = delete;
    CameraRtspBridge& operator=(const CameraRtspBridge&) = delete;

    // Listens on `port` (554 by default; 0 lets the system choose). False when the port cannot
    // be bound. Logs the URL.
    bool start(uint16_t port, Camera camera);
    // The encoder's configuration record and bit rate (bits per second, for the description).
    // Kept, also when it comes before start.
    void onVideoConfig(std::span<const uint8_t> avcC, int32_t bitrate);
    // One access unit: NAL units with 4-byte big-endian sizes, captured at `pts` (seconds on
    // the clock's monotonic timeline).
    void onVideoFrame(std::span<const uint8_t> accessUnit, double pts);
    // "rtsp://ADDRESS[:PORT]/" for a player to open; empty when not started.
    std::string url() const;
    uint16_t port() const;
    void stop();

    std::shared_ptr<RTSPServer> server() const;
    // A player plays now, or the bridge still waits for the first configuration record.
    bool watching() const { return _watch->demand.load(); }

  private:
    // The demand, on the control queue: shared with tasks that may run while the bridge stops.
    struct Watch {
        std::mutex tellMutex;  // held while the camera is told, so that it hears them in order
        std::mutex mutex;
        Camera camera;                    // guarded by mutex
        bool playing = false;             // guarded by mutex
        bool learning = false;            // guarded by mutex: waiting for the first record
        bool told = false;                // guarded by mutex: what the camera was last told
        std::atomic<bool> demand{false};  // what the camera was last told, for any thread
        std::atomic<bool> checkPosted{false};
    };
    static bool anyonePlaying(const RTSPServer& server);
    // Whether the IDR picture captured at `pts` is passed over as late (under _mutex).
    bool passOverLate(double pts);
    // Asks the camera for a key frame, on the control queue.
    void postKeyFrameRequest();
    // On the control queue: tells the camera when the demand changed.
    static void settle(const std::shared_ptr<Watch>& watch);
    void postPlayersCheck();

    const Options _options;
    const std::shared_ptr<Watch> _watch = std::make_shared<Watch>();
    mutable std::mutex _mutex;
    std::shared_ptr<RTSPServer> _server;  // guarded by _mutex
    std::vector<uint8_t> _config;         // guarded by _mutex: the last record, kept
    int32_t _bitrate = 0;                 // guarded by _mutex
    bool _waitForIdr = true;              // guarded by _mutex
    // guarded by _mutex: when the first late IDR picture of this wait was passed over
    std::optional<double> _passingLateSince;
};

}  // namespace vistrelo::rtsp
