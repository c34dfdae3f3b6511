#pragma once

// The viewer's side of a receiver session: decodes each frame as it arrives, scales the newest
// picture to the size the window shows it at and converts it for the screen, keeps only that
// newest one for the window to take, sends the audio to the player, and keeps a copy of the
// camera's state for the status line. Knows nothing of Qt.
//
// Threading: the SessionObserver methods run on the session's thread (decoding and scaling
// happen there). takePicture(), setTargetSize(), snapshot() and arrivalAges() may be called from
// any thread (the window's); what they share with the session's thread is guarded by `_mutex`
// or atomic. `onPicture` is called on the session's thread when a picture is put in an empty
// slot: it must only hand the news over (post to the window's thread), never wait for it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vistrelo-tv/LiveDecoder.h"
#include "vistrelo-tv/ReceiverStatus.h"
#include "vistrelo-tv/SessionObserver.h"

namespace vistrelo::tv {

class AudioPlayer;

// A picture ready for the screen: 32-bit pixels, B, G, R, 0xFF in memory order (Qt's
// Format_RGB32 on a little-endian machine), `width` * 4 bytes a line.
struct DisplayPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    int sourceWidth = 0;  // the decoded picture's size (the camera's)
    int sourceHeight = 0;
    double cameraTime = 0;
    double arrivalTime = 0;
    double readyTime = 0;  // decoded and converted, on the session's clock
};

// What the status line shows of the camera, copied from the session's status.
struct ViewSnapshot {
    bool connected = false;
    int connections = 0;
    int width = 0;
    int height = 0;
    double framesPerSecond = 0;
    double bitsPerSecond = 0;
    std::optional<double> ageP50;  // at arrival, over the last second
    std::optional<double> ageP95;
    ReceiverStatus::Torch torch = ReceiverStatus::Torch::Unknown;
    std::optional<std::pair<float, float>> focus;
    std::optional<uint32_t> batteryState;
    std::optional<float> batteryLevel;
    std::optional<bool> photoMode;
    uint64_t pictures = 0;  // decoded so far
    std::string lastReport;
    std::string decoderError;
};

// Where (x, y, width, height) a picture of `sourceWidth` x `sourceHeight` goes in an area of
// `areaWidth` x `areaHeight`: as large as fits with its aspect ratio kept, centred.
struct FitRect {
    int x = 0, y = 0, width = 0, height = 0;
};
FitRect fitPicture(int sourceWidth, int sourceHeight, int areaWidth, int areaHeight);

class ViewFeed : public SessionObserver {
  public:
    // `clock` gives the time for readyTime (the session's clock). `audio` may be null.
    ViewFeed(std::function<double()> clock, AudioPlayer* audio);
    ~ViewFeed() override;

    // Called on the session's thread when a new picture waits in an empty slot.
    std::function<void()> onPicture;

    // The newest picture, taken out of the slot; none when there is no new one.
    std::optional<DisplayPicture> takePicture();
    // The area the window shows the picture in, in pixels; pictures are scaled to fit it.
    void setTargetSize(int width, int height);
    ViewSnapshot snapshot() const;
    // Every frame's age at arrival (arrival minus capture time) so far, in seconds.
    std::vector<double> arrivalAges() const;

    void onConnected(int count) override;
    void onLost() override;
    void onVideoConfig(std::span<const uint8_t> avcC, int width, int height) override;
    void onVideoFrame(std::span<const uint8_t> accessUnit, double cameraTime, double arrival,
                      bool keyFrame) override;
    void onAudioConfig(int channels, int rate) override;
    void onAudioSamples(std::span<const uint8_t> pcm, double arrival) override;
    void onStatus(const ReceiverStatus& status, double now) override;
    void onReport(const std::string& text) override;

  private:
    DisplayPicture convert(const DecodedPicture& picture) const;

    const std::function<double()> _clock;
    AudioPlayer* const _audio;
    LiveDecoder _decoder;           // the session's thread only
    std::string _lastDecoderError;  // the session's thread only
    std::atomic<uint32_t> _targetWidth{0};
    std::atomic<uint32_t> _targetHeight{0};

    mutable std::mutex _mutex;
    std::optional<DisplayPicture> _latest;  // guarded by _mutex
    ViewSnapshot _snapshot;                 // guarded by _mutex
    std::vector<double> _arrivalAges;       // guarded by _mutex
};

}  // namespace vistrelo::tv
