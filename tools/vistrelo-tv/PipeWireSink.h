#pragma once

// The camera as a PipeWire video source ("Video/Source", media role "Camera"), which OBS,
// browsers through the camera portal and GStreamer's pipewiresrc can open. It connects to the
// user's PipeWire daemon (PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR; PIPEWIRE_REMOTE names
// another socket).
//
// The node appears once the camera's frame rate is known (its first few pictures) and stays
// while the program runs; it offers raw video at the camera's size and rate in I420 (what the
// decoder gives), NV12 or YUY2, whichever the reader takes. The stream drives its graph: each
// picture goes out when it is decoded, stamped with its capture time moved onto this machine's
// monotonic clock (the graph's clock), so readers that sync to it neither wait nor drop.
//
// A new picture size: while a reader is linked, the node keeps the format they agreed on and
// scales the pictures to it (GStreamer's pipewiresrc of Debian 12 keeps its first caps when a
// source changes its format mid-stream, and reads the new pictures wrongly); once no reader is
// linked, the node offers the new size, which the next reader gets.
//
// Threading: onPicture() and onCameraGone() are called on the session's thread; the stream's
// events run on the sink's own PipeWire thread loop. What both touch (the negotiated format,
// the picture waiting to go out) is guarded by that loop's lock. The counters are atomic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vistrelo-tv/PictureSink.h"
#include "vistrelo-tv/PipeWireConnection.h"

struct pw_stream;
struct spa_pod;

namespace vistrelo::tv {

// A frame rate as the fraction a format carries.
struct FrameRate {
    int num = 0;
    int den = 1;
    bool operator==(const FrameRate&) const = default;
};

// The camera's frame rate from its pictures' capture times: the mean of the first intervals that
// are near their median (a dropped frame or a late one does not move it), as the nearest of the
// usual camera rates (within 4%; NTSC's n*1000/1001 where the times are that precise), else in
// thousandths.
class FrameRateMeter {
  public:
    static constexpr int kIntervals = 12;
    // Adds a picture's capture time; the rate once enough pictures have been seen.
    std::optional<FrameRate> add(double cameraTime);
    std::optional<FrameRate> rate() const { return _rate; }

  private:
    std::vector<double> _times;
    std::optional<FrameRate> _rate;
};

class PipeWireSink final : public PictureSink {
  public:
    // Connects to the daemon; null with `error` when there is none to connect to. `camera` names
    // the node: its description is "Vistrelo CAMERA", its name "vistrelo.CAMERA" in the
    // characters node names keep.
    static std::unique_ptr<PipeWireSink> create(const std::string& camera, std::string& error);
    ~PipeWireSink() override;
    PipeWireSink(const PipeWireSink&) = delete;
    PipeWireSink& operator=(const PipeWireSink&) = delete;

    void onPicture(const PictureView& picture) override;
    // The next pictures' times are placed on this machine's clock afresh.
    void onCameraGone() override;

    const std::string& nodeName() const { return _nodeName; }
    // Pictures handed to the graph so far, and pictures that found no format or no free buffer.
    uint64_t picturesSent() const { return _sent; }
    uint64_t picturesDropped() const { return _dropped; }

  private:
    // The picture layout the link agreed on; format 0 while there is none.
    struct Layout {
        uint32_t format = 0;  // spa_video_format
        int width = 0;
        int height = 0;
        int strides[3] = {0, 0, 0};
        size_t offsets[3] = {0, 0, 0};
        size_t size = 0;
    };
    static Layout layoutFor(uint32_t format, int width, int height);

    PipeWireSink() = default;
    // Creates the stream and connects it, offering pictures of this size (loop lock held).
    bool connectStream(int width, int height, std::string& error);
    // Offers pictures of this size to the next reader (loop lock held).
    void offerSize(int width, int height);
    // The EnumFormat parameter for pictures of this size at the measured rate.
    const spa_pod* enumFormat(uint8_t* buffer, size_t size, int width, int height) const;
    void convert(const PictureView& picture, const Layout& layout, std::vector<uint8_t>& out);

    // The stream's events (on the loop's thread, loop lock held).
    static void onStateChanged(void* self, int old, int state, const char* error);
    static void onParamChanged(void* self, uint32_t id, const spa_pod* param);
    static void onProcess(void* self);

    std::string _nodeName;
    std::string _description;
    // Fed on the session's thread until the rate is known, before the stream exists; read-only
    // after, on both threads.
    FrameRateMeter _rateMeter;

    std::unique_ptr<PipeWireConnection> _connection;
    pw_stream* _stream = nullptr;
    struct Listener;
    std::unique_ptr<Listener> _listener;

    // Guarded by the loop lock.
    int _offeredWidth = 0;  // the size the stream offers now
    int _offeredHeight = 0;
    int _cameraWidth = 0;  // the size of the camera's latest picture
    int _cameraHeight = 0;
    Layout _layout;                 // what the link agreed on
    bool _reading = false;          // a reader is linked and the graph runs
    std::vector<uint8_t> _pending;  // the newest picture in _layout, waiting for the graph
    uint64_t _pendingPts = 0;       // its time on the graph's clock, in nanoseconds
    bool _hasPending = false;
    uint64_t _sequence = 0;

    // The session's thread only.
    std::vector<uint8_t> _work;    // the next picture being converted
    bool _streamFailed = false;    // the stream could not be made: nothing more is tried
    std::vector<uint8_t> _scaled;  // I420 at the agreed size, when the camera's differs
    // Local monotonic time minus capture time, the smallest seen since the camera came: capture
    // time plus this is the picture's time on the graph's clock.
    std::optional<double> _clockOffset;
    bool _scaling = false;  // logged once per change
    std::atomic<uint64_t> _sent{0};
    std::atomic<uint64_t> _dropped{0};
};

}  // namespace vistrelo::tv
