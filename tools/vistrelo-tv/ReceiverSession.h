#pragma once

// One receiver session: connects to a camera, presents the passcode, records what it streams,
// sends the commands of a list and of the terminal's keys, shows the camera's reports, and
// reconnects with a bounded back-off when the camera goes away.
//
// Threading: run() does all the work on the calling thread (one poll loop over the link, the
// keys and a wake-up pipe); the observers are called there too. requestStop() may be called from
// any thread and from a signal handler; post() and setStillsPath() from any thread (they queue
// under `_inboxMutex` and write the wake-up pipe; the session thread runs what they queued).
// addObserver() is called before run(); everything else belongs to the thread that runs the
// session, before or after run().
//
// Why POSIX poll and not the platform's socket facility: one loop here waits on the link socket,
// the terminal's key descriptor and a pipe that a signal handler writes, all at once. The
// facility serves sockets only, through callbacks on queues, so the keys and the signal-safe stop
// would need threads and locks of their own; a single poll over three descriptors needs none.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "vistrelo-tv/Command.h"
#include "vistrelo-tv/ReceiverStatus.h"
#include "vistrelo-tv/Recorder.h"
#include "vistrelo-tv/SessionObserver.h"

namespace vistrelo::tv {

struct Endpoint {
    std::string host;  // a name or numeric address
    uint16_t port = 0;
};

// Finds the camera for each connection attempt (a DNS-SD name is looked up again, since a
// restarted camera listens on a new port). None and `error` set when it is not found.
using EndpointResolver = std::function<std::optional<Endpoint>(std::string& error)>;

// Gives the passcode when the camera asks for it; `retry` is true after a wrong one. None ends
// the session.
using PasscodeSource = std::function<std::optional<std::string>(bool retry)>;

struct SessionOptions {
    std::optional<std::string> recordPath;  // record into this file
    // Where stills go when nothing is recorded: NAME-photo-001.jpg ... beside this path.
    std::string stillsPath = "vistrelo.jpg";
    // Without recordPath: record when the camera's own record button starts a recording, into
    // NAME-001.EXT, NAME-002.EXT ... beside this path, until the button stops it.
    std::optional<std::string> cameraRecordPath;
    std::optional<double> seconds;   // stop after this much recording (or connection)
    std::vector<Command> commands;   // run in order once the camera has accepted
    bool quitAfterCommands = false;  // end when the list is done
    bool reconnect = true;
    double firstBackoff = 0.25;  // seconds before the first retry, doubling up to maxBackoff
    double maxBackoff = 4.0;
    std::optional<double> giveUpAfter;  // stop when the camera stays away this long
    // Stop when no connection to the camera has been made this long from the start (a name
    // nobody publishes, a port nothing listens on). None: keep trying. A camera that was
    // reached once is waited for (giveUpAfter bounds that).
    std::optional<double> neverReachedGiveUp = kNeverReachedGiveUp;
    static constexpr double kNeverReachedGiveUp = 15.0;
    double connectTimeout = 3.0;
    int keyFd = -1;             // read terminal keys from this descriptor (raw mode)
    double statusInterval = 0;  // > 0: call onStatus this often
    // Arrival times, back-off, deadlines and the status interval are read on this clock; it must
    // be the monotonic clock a camera on this machine stamps its frames with, for the latency.
    // The waits are poll(2) time-outs worked out from it.
    std::shared_ptr<platform::Clock> clock = platform::systemClock();
};

class ReceiverSession {
  public:
    enum class Result { Done = 0, Failed = 1, NoPasscode = 3 };

    ReceiverSession(EndpointResolver resolver, PasscodeSource passcode, SessionOptions options);
    ~ReceiverSession();
    ReceiverSession(const ReceiverSession&) = delete;
    ReceiverSession& operator=(const ReceiverSession&) = delete;

    Result run();
    // Ends run() soon: a recording is stopped and closed. Async-signal-safe.
    void requestStop();

    // Called before run(): `observer` hears the connection, the media and the reports on the
    // session's thread until run() returns. Not owned; it must outlive run().
    void addObserver(SessionObserver* observer);
    // Runs `command` on the session's thread soon, in the order posted: sent to the camera when
    // it has accepted the connection, else logged as not sent. Any thread.
    void post(Command command);
    // Where later stills go (NAME-photo-001.jpg ... beside `path`). Any thread.
    void setStillsPath(std::string path);

    // The status line's text now (called on the session's thread, e.g. from onStatus).
    std::string statusLine() const;
    const ReceiverStatus& status() const { return status_; }
    // The recording of record mode, or the one the camera's button is making now.
    const Recorder* recorder() const { return recorder_.get(); }
    // Every file recorded so far, in order.
    std::vector<std::string> recordings() const;
    int connections() const { return accepted_; }
    const std::vector<std::string>& photos() const { return photos_; }
    // Stills that arrived and could not be saved; any makes run() end in Failed.
    int failedPhotos() const { return failedPhotos_; }

    // Called on the session's thread.
    std::function<void(const std::string& line)> onStatus;

  private:
    enum class LinkEnd { Stop, Lost, Fatal };

    int connect(const Endpoint& endpoint, std::string& error);
    LinkEnd serve(int fd);
    // `firstByteArrival`: when the frame's first bytes came (before `now` for a large one).
    bool handleBody(int fd, const std::vector<uint8_t>& body, double now, double firstByteArrival);
    bool sendFrame(int fd, const std::vector<uint8_t>& frame);
    void runCommand(int fd, const Command& command);
    void handleKeys(int fd);
    bool waitBackoff(double seconds);
    double now() const { return options_.clock->now(); }
    bool deadlinePassed(double now) const;
    void tick(int fd, double now);
    // Empties the wake-up pipe and runs what post() and setStillsPath() queued; `fd` is the
    // accepted link, or -1.
    void runInbox(int fd);
    void notifyStatus(double now);

    EndpointResolver resolver_;
    PasscodeSource passcode_;
    SessionOptions options_;
    ReceiverStatus status_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<Recorder> stills_;  // saves stills when nothing is recorded
    std::vector<std::string> finishedRecordings_;
    // The stream's latest configurations (payloads), for a recording that starts mid-stream.
    std::vector<uint8_t> videoConfig_;
    std::vector<uint8_t> audioConfig_;
    bool startCameraRecording(int fd, double now);
    void stopCameraRecording();
    bool connected_ = false;
    double lastArrival_ = -1;
    std::vector<std::string> photos_;
    int failedPhotos_ = 0;  // stills that arrived and could not be saved

    std::atomic<bool> stop_{false};
    int wakePipe_[2] = {-1, -1};
    std::vector<SessionObserver*> _observers;

    std::mutex _inboxMutex;
    std::vector<Command> _inbox;                // guarded by _inboxMutex
    std::optional<std::string> _newStillsPath;  // guarded by _inboxMutex

    // Per connection.
    bool accepted_now_ = false;
    int passcodeRequests_ = 0;
    std::optional<std::string> sentPasscode_;
    // Across connections.
    std::optional<std::string> goodPasscode_;
    int accepted_ = 0;
    double firstAccept_ = -1;
    size_t nextCommand_ = 0;
    double commandsResume_ = 0;
    double nextDuration_ = 0;
    double nextStatus_ = 0;
    int lastDurationSent_ = -1;
    Result result_ = Result::Done;
};

// "HOST:PORT" or "[V6]:PORT"; none when the text is not of that form.
std::optional<Endpoint> parseHostPort(const std::string& text);

}  // namespace vistrelo::tv
