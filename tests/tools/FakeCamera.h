#pragma once

// A scripted camera for the receiver's tests: a loopback server that speaks the link as the
// camera does. It asks for a passcode when one is set, accepts, announces audio and video,
// streams real H.264 (libx264) and PCM in real time, answers the torch and photo commands,
// switches picture size on Resolution640x480, and records every command it receives.
//
// Threading: the camera runs on a thread of its own; the public methods may be called from any
// thread (the recorded state is guarded by `mutex_`).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vistrelo::testtools {

// A ready-made H.264 stream: one group of pictures (IDR first) and its configuration record.
struct EncodedClip {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> avcC;
    std::vector<std::vector<uint8_t>> frames;  // access units, 4-byte NAL sizes
};
// Encodes `count` frames of a moving pattern at width x height with libx264 (baseline, no
// B-frames, one IDR at the start). Cached per size.
const EncodedClip& encodedClip(int width, int height, int count = 30);

// A small real JPEG (libturbojpeg).
std::vector<uint8_t> sampleJpeg();

struct ReceivedCommand {
    uint8_t type;
    std::vector<uint8_t> payload;
};

class FakeCamera {
  public:
    struct Options {
        std::optional<std::string> passcode;
        int width = 320;
        int height = 240;
        int fps = 30;
        int channels = 2;
        int rate = 48000;
        int samplesPerBuffer = 1024;
        uint16_t port = 0;  // 0: the system chooses
    };

    explicit FakeCamera(Options options);
    ~FakeCamera();

    // Listens on 127.0.0.1; false when the port cannot be bound.
    bool start();
    // Closes the connection and the listener, like a camera that goes away.
    void stop();
    uint16_t port() const { return port_; }

    // The camera's own record button: sends RecordStart (or RecordStop) to the receiver.
    void pressRecord(bool start);

    // What the camera has seen, in order.
    std::vector<ReceivedCommand> commands() const;
    std::vector<std::string> passcodeAttempts() const;
    int acceptedConnections() const;
    // Waits until `count` connections have been accepted; false after `timeoutSeconds`.
    bool waitForAccepted(int count, double timeoutSeconds) const;
    // Waits until a command of `type` has arrived.
    bool waitForCommand(uint8_t type, double timeoutSeconds) const;
    // Waits until `done` accepts the commands received so far.
    bool waitForCommands(const std::function<bool(const std::vector<ReceivedCommand>&)>& done,
                         double timeoutSeconds) const;

  private:
    void run();
    void serve(int fd);

    Options options_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedCommand> commands_;      // guarded by mutex_
    std::vector<std::string> passcodeAttempts_;  // guarded by mutex_
    int accepted_ = 0;                           // guarded by mutex_
    std::vector<std::vector<uint8_t>> outbox_;   // guarded by mutex_
};

}  // namespace vistrelo::testtools
