#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/CameraControls.h"
#include "capture/CaptureDelegate.h"
#include "link/BacklogGuard.h"
#include "link/DrainMeter.h"
#include "link/LinkProtocol.h"
#include "link/LinkScreen.h"
#include "link/PasscodeGate.h"
#include "link/VideoRateController.h"
#include "platform/Clock.h"
#include "platform/IdleTimer.h"
#include "platform/Mutex.h"
#include "platform/NetService.h"
#include "platform/SecretStore.h"
#include "platform/SerialQueue.h"
#include "platform/Socket.h"

namespace vistrelo::link {

// What the link needs around it, chosen by the composition root.
struct LinkEnvironment {
    std::shared_ptr<platform::SocketFacility> sockets;
    std::shared_ptr<platform::NetServiceFactory> netServices;  // none: nothing is advertised
    std::shared_ptr<capture::CameraCommands> camera;
    std::shared_ptr<platform::IdleTimer> idleTimer;
    std::shared_ptr<platform::SerialQueue> mainQueue;  // where screen work is handed over
    // The passcode delays run on it; tests give a ManualClock.
    std::shared_ptr<platform::Clock> clock = platform::systemClock();
    // Bounds for a receiver that reads slowly: the smallest queue cap, and the kernel send
    // buffer of each connection (0: the system's own).
    size_t backlogMinimumCap = BacklogGuard::kMinimumCap;
    int socketSendBuffer = 0;
};

// The link side of the main screen's controller: the listening and the connected socket, the
// DNS-SD advertisement, the passcode exchange, the command dispatcher and the six senders.
// The dispatcher hands each command to the camera (CameraCommands) or, where the screen acts
// too, to the screen side (LinkScreen), which the screen controller (VistreloViewController)
// implements by deriving from this class.
//
// Threading: socket callbacks run on `_socketQueue` (made afresh by each startServer). The
// controller lock `_controllerLock` (re-entrant) is taken by every sender for each message and
// by the read handler for its whole run, so frames never interleave and commands are handled
// one at a time. Screen hooks that touch views are handed to the main queue without waiting,
// so the lock is never held while waiting for the main thread. startServer and stopServer run
// on the main thread. The fields marked GUARDED_BY need `_controllerLock` (clang checks it);
// `env_` is set once, in the constructor.
class LinkService : public platform::SocketDelegate,
                    public platform::NetServiceDelegate,
                    public capture::CaptureDelegate,
                    public LinkScreen,
                    public std::enable_shared_from_this<LinkService> {
  public:
    static constexpr const char* kServiceDomain = "local.";
    static constexpr const char* kServiceType = "_Vistrelo._tcp.";
    // After this many wrong passcodes in a row from one address, on one connection or across
    // reconnections, each new request to it waits (1 s, doubling to 30 s); the right passcode
    // resets the count (PasscodeGate).
    static constexpr int kFreePasscodeAttempts = PasscodeGate::kFreeAttempts;
    static constexpr double kFirstPasscodeDelay = PasscodeGate::kFirstDelay;
    static constexpr double kLongestPasscodeDelay = PasscodeGate::kLongestDelay;
    // With a passcode set, a new connection waits as a pending one (no media, no commands) until
    // it answers right; only then does it replace the accepted receiver. At most this many wait
    // at once (a newcomer pushes out the longest waiting), and each must answer a request within
    // kPasscodeAnswerSeconds or it is closed.
    static constexpr size_t kMaxPendingConnections = 8;
    static constexpr double kPasscodeAnswerSeconds = 60.0;
    // What an accepted connection lets the kernel hold unsent: enough to keep a fast path busy
    // between two wake-ups, little enough that a backlog waits in the link's queue, where it is
    // seen and bounded by age. It starts at the least (16 KiB is 90 ms at 1.5 Mbit/s) and
    // follows the rate at which the kernel has lately sent what the link gave it (DrainMeter),
    // as kNotSentHoldSeconds of it in power-of-two steps up to the most: at 16 KiB a backlog on
    // a path of a few hundred Mbit/s or more would wait for the sender's wake-ups and go out in
    // small pieces. Bytes held past the least count as waiting for as long as none go out.
    static constexpr int kNotSentLowWatermark = 16 * 1024;
    static constexpr int kMaxNotSentLowWatermark = 4 * 1024 * 1024;
    static constexpr double kNotSentHoldSeconds = 0.01;
    // The sender asks the kernel about the path (TCP_INFO) at most this often: a system call
    // before each of many small messages would cost as much as sending them.
    static constexpr double kPathSampleSeconds = 0.001;
    // The watermark for a path that has lately sent `bytesPerSecond`.
    static int notSentLowWatermarkFor(double bytesPerSecond);

    explicit LinkService(LinkEnvironment environment);
    ~LinkService() override;

    // Called on the main thread.
    void startServer();
    void stopServer();

    // Makes `connection` the accepted peer and starts the stream. Called on the socket queue.
    void onAcceptedConnectionFromSocket(const std::shared_ptr<platform::TcpConnection>& connection);

    // Senders; callable from any thread.
    void onVideoCodecExtraData(std::span<const uint8_t> record, int32_t width,
                               int32_t height) override;
    void onVideoData(std::span<const uint8_t> frame, double time) override;
    void onAudioCodecExtraData(std::span<const uint8_t> codecBytes, int32_t channels,
                               int32_t frequency) override;
    void onAudioData(std::span<const uint8_t> pcm, double time) override;
    void onCapturePhoto(std::span<const uint8_t> jpeg) override;
    void onControlRequest(uint8_t type,
                          std::optional<std::span<const uint8_t>> data = std::nullopt);
    void onControlRequest(LinkMessageType type,
                          std::optional<std::span<const uint8_t>> data = std::nullopt) {
        onControlRequest(static_cast<uint8_t>(type), data);
    }

    // State, for the screen and tests.
    bool isConnected() const;
    bool isServing() const;             // listening
    uint16_t listeningPort() const;     // 0 while stopped
    std::string publishedName() const;  // empty until published
    size_t queuedBytes() const;         // bytes queued for the peer and not yet sent

    // Socket and advertisement callbacks (socket queue / main queue).
    void onNewConnection(const std::shared_ptr<platform::TcpConnection>& connection) override;
    void onReadData(const std::shared_ptr<platform::TcpConnection>& connection,
                    std::vector<uint8_t> data, long tag) override;
    void onDisconnect(const std::shared_ptr<platform::Socket>& socket,
                      const std::string& error) override;
    void netServiceDidPublish(platform::NetService& service) override;
    void netServiceDidNotPublish(platform::NetService& service, const std::string& error) override;

  protected:
    // Runs one command body of an accepted connection (the dispatch table).
    void dispatchCommand(uint8_t code, std::span<const uint8_t> payload) REQUIRES(_controllerLock);

    const LinkEnvironment& environment() const { return env_; }

    // The torch as the receiver is to know it: TorchAvailable then TorchOn or TorchOff (the
    // camera's real torch), or TorchUnavailable. After an acceptance and after every swap.
    void reportTorchState();

  private:
    // A connection that has not yet given the right passcode.
    struct PendingConnection {
        std::shared_ptr<platform::TcpConnection> connection;
        std::shared_ptr<platform::DelayedTask> delayedRequest;  // a request put off by back-off
        std::shared_ptr<platform::DelayedTask> answerDeadline;  // armed while a request is open
    };

    void handleHeader(const std::shared_ptr<platform::TcpConnection>& connection,
                      const std::vector<uint8_t>& header);
    void handleBody(const std::shared_ptr<platform::TcpConnection>& connection,
                    const std::vector<uint8_t>& body) REQUIRES(_controllerLock);
    void checkPasscode(const std::shared_ptr<platform::TcpConnection>& connection,
                       std::span<const uint8_t> payload) REQUIRES(_controllerLock);
    void addPendingConnection(const std::shared_ptr<platform::TcpConnection>& connection)
        REQUIRES(_controllerLock);
    PendingConnection* findPending(const std::shared_ptr<platform::Socket>& socket)
        REQUIRES(_controllerLock);
    // Cancels its timers and forgets it; closes it too when `close`.
    void dropPending(const std::shared_ptr<platform::TcpConnection>& connection, bool close)
        REQUIRES(_controllerLock);
    void dropAllPending() REQUIRES(_controllerLock);
    // Writes a passcode request and starts the answer deadline.
    void requestPasscode(const std::shared_ptr<platform::TcpConnection>& connection)
        REQUIRES(_controllerLock);
    // At once after few wrong answers in a row from its address, else after the back-off.
    void requestPasscodeAfterWrongAnswers(
        const std::shared_ptr<platform::TcpConnection>& connection, double delay)
        REQUIRES(_controllerLock);
    // Makes a pending connection that answered right the accepted receiver, replacing the
    // previous one.
    void promote(const std::shared_ptr<platform::TcpConnection>& connection)
        REQUIRES(_controllerLock);
    // The keychain cannot be read: nobody is let in. Logged and shown once per episode.
    void refuseForUnreadablePasscode(const std::shared_ptr<platform::TcpConnection>& connection)
        REQUIRES(_controllerLock);
    void focusPointCommand(std::span<const uint8_t> payload);
    void requestKeyFrame();
    // The receiver went or the service stopped: the camera stops unless it must keep running.
    void stopCamera();
    void send(std::vector<uint8_t> frame) REQUIRES(_controllerLock);
    bool canSend() const REQUIRES(_controllerLock);
    // What waits in the peer's queue now; feeds the bit-rate controller with the path's state.
    BacklogGuard::Queue lookAtPath() REQUIRES(_controllerLock);
    void logBacklog(size_t queuedBytes) REQUIRES(_controllerLock);
    // Applies the controller's bit rate to the camera, and logs a change.
    void applyBitrate(const std::optional<VideoRateController::Change>& change)
        REQUIRES(_controllerLock);
    static int32_t pcmBitrate(int32_t channels, int32_t frequency);
    static platform::SecretLookup storedPasscode();

    LinkEnvironment env_;
    mutable platform::RecursiveMutex _controllerLock;

    std::unique_ptr<platform::NetService> netService GUARDED_BY(_controllerLock);
    std::shared_ptr<platform::TcpListener> listenSocket GUARDED_BY(_controllerLock);
    std::shared_ptr<platform::TcpConnection> connectedSocket GUARDED_BY(_controllerLock);
    bool _connected GUARDED_BY(_controllerLock) = false;
    std::shared_ptr<platform::SerialQueue> _socketQueue GUARDED_BY(_controllerLock);
    std::vector<PendingConnection> _pending GUARDED_BY(_controllerLock);  // oldest first
    PasscodeGate _passcodeGate GUARDED_BY(_controllerLock);
    bool _passcodeUnreadable GUARDED_BY(_controllerLock) =
        false;  // the episode has been logged and shown
    std::string _publishedMessage
        GUARDED_BY(_controllerLock);  // the screen's text naming the camera, once published
    BacklogGuard backlog_ GUARDED_BY(_controllerLock);
    VideoRateController _rate GUARDED_BY(_controllerLock);
    // The low watermark the accepted connection has now, the bytes given to it, and how fast
    // the kernel sends them.
    int _notSentLowWatermark GUARDED_BY(_controllerLock) = kNotSentLowWatermark;
    uint64_t _bytesGiven GUARDED_BY(_controllerLock) = 0;
    DrainMeter _drain GUARDED_BY(_controllerLock);
    // When the path was last sampled, and the wait estimated then.
    bool _pathSampled GUARDED_BY(_controllerLock) = false;
    double _pathSampledAt GUARDED_BY(_controllerLock) = 0;
    double _pathDelay GUARDED_BY(_controllerLock) = 0;
    // What the camera was last told (0: none).
    int32_t _appliedBitrateLimit GUARDED_BY(_controllerLock) = 0;

    // The configuration cache: written whether connected or not, never cleared.
    std::optional<std::vector<uint8_t>> videoCodecExtraData GUARDED_BY(_controllerLock);
    int32_t _video_width GUARDED_BY(_controllerLock) = 0;
    int32_t _video_height GUARDED_BY(_controllerLock) = 0;
    std::optional<std::vector<uint8_t>> audioCodecExtraData GUARDED_BY(_controllerLock);
    int32_t _channels GUARDED_BY(_controllerLock) = 0;
    int32_t _frequency GUARDED_BY(_controllerLock) = 0;
};

}  // namespace vistrelo::link
