/*
 * Keeps one camera link going: run() resolves an address, connects, lets serve() read frames until
 * the link ends, then waits and tries again with growing pauses. serve() polls the socket, the
 * wake pipe and the key descriptor; it hands whole frames to handleBody() and calls tick() for
 * work that depends on time. handleBody() deals with the passcode and acceptance first, and only
 * then passes messages to the status, the recorder and the observers. Commands and a new stills
 * path come in through a mutex-guarded inbox plus a byte in the wake pipe; the rest of the
 * session's state has no lock and belongs to the thread in run().
 */
#include "vistrelo-tv/ReceiverSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "link/LinkProtocol.h"
#include "platform/Clock.h"
#include "platform/Log.h"

namespace vistrelo::tv {

using link::LinkMessageType;

namespace {

// Size of the receive buffer, which serve() allocates once per connection; a larger frame simply
// takes several reads.
constexpr size_t kReadChunk = 256 * 1024;
// Largest frame accepted from a camera: a still or a key frame of a large picture fits well.
constexpr uint32_t kMaxCameraBody = 64u << 20;
// Longest sleep of the poll loops, in seconds. It bounds how late a stop, a deadline or timed work
// is noticed when no descriptor wakes the loop.
constexpr double kPollSlice = 0.1;
// Seconds a timed recording may run past its length while its streams catch up; see
// deadlinePassed().
constexpr double kMediaGrace = 5.0;

// Rounds up, so a short remainder such as 0.0004 s becomes 1 ms and not a zero timeout that would
// spin. Negative times give 0, and anything above the slice gives 100 ms.
int pollMs(double seconds) {
    return static_cast<int>(std::ceil(std::clamp(seconds, 0.0, kPollSlice) * 1000.0));
}

// Camera and receiver share the monotonic clock when both ends of the connection are on this
// machine.
bool sameMachine(int fd) {
    // sockaddr_storage has room for either address family; the family is checked before each cast
    // below.
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
        return false;
    if (local.ss_family != peer.ss_family) return false;
    if (peer.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<sockaddr_in&>(local).sin_addr;
        const auto& p = reinterpret_cast<sockaddr_in&>(peer).sin_addr;
        return l.s_addr == p.s_addr || (ntohl(p.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& l = reinterpret_cast<sockaddr_in6&>(local).sin6_addr;
        const auto& p = reinterpret_cast<sockaddr_in6&>(peer).sin6_addr;
        return std::memcmp(&l, &p, sizeof l) == 0 || IN6_IS_ADDR_LOOPBACK(&p);
    }
    return false;
}

}  // namespace

// Accepts "host:port" and "[v6 address]:port". "[::1]:5000" finds "]:" at index 4, which gives
// host "::1" and port "5000". The brackets are needed for IPv6: without them a text with more than
// one colon, such as "::1", is refused because its port cannot be told apart.
std::optional<Endpoint> parseHostPort(const std::string& text) {
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Five digits at most also keeps std::stol from throwing: it sees digits only, and no more
    // than 99999. The range check below then refuses 0 and 65536 upwards.
    if (host.empty() || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const long value = std::stol(port);
    if (value < 1 || value > 65535) return std::nullopt;
    return Endpoint{host, static_cast<uint16_t>(value)};
}

ReceiverSession::ReceiverSession(EndpointResolver resolver, PasscodeSource passcode,
                                 SessionOptions options)
    : resolver_(std::move(resolver)), passcode_(std::move(passcode)), options_(std::move(options)) {
    // Non-blocking at both ends: runInbox() reads until the pipe is empty, and a writer must not
    // hang on a full one. If the pipe cannot be made, both ends are -1, which poll() ignores; a
    // stop is then still seen after one poll slice.
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
    if (options_.recordPath) {
        // With a record path the recorder lives for the whole session, across reconnects. Without
        // one, recorder_ stays null until the camera itself starts a recording.
        recorder_ = std::make_unique<Recorder>(*options_.recordPath);
        if (options_.seconds) recorder_->setLength(*options_.seconds);
    }
}

ReceiverSession::~ReceiverSession() {
    for (int fd : wakePipe_)
        if (fd >= 0) ::close(fd);
}

// The flag is set before the byte is written, so a loop woken by the byte already sees it. The
// result of the write is ignored because a full pipe wakes the loop just as well.
void ReceiverSession::requestStop() {
    stop_.store(true);
    if (wakePipe_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wakePipe_[1], &byte, 1);
    }
}

// Keeps the bare pointer without owning it, so the observer must outlive its use by the session.
// The list has no lock: add observers before run() starts, or on its thread.
void ReceiverSession::addObserver(SessionObserver* observer) {
    if (observer) _observers.push_back(observer);
}

// Queues a command for the session's thread. The command goes in before the wake byte, so the
// wakened runInbox() finds it; the lock is released first so that thread does not wake up only to
// wait for it.
void ReceiverSession::post(Command command) {
    {
        std::lock_guard lock(_inboxMutex);
        _inbox.push_back(std::move(command));
    }
    if (wakePipe_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wakePipe_[1], &byte, 1);
    }
}

// Holds one path, not a queue: a second call before the inbox is run replaces the first.
void ReceiverSession::setStillsPath(std::string path) {
    {
        std::lock_guard lock(_inboxMutex);
        _newStillsPath = std::move(path);
    }
    if (wakePipe_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wakePipe_[1], &byte, 1);
    }
}

// Empties the pipe before taking the queue, and that order matters. A command posted after the
// swap leaves a new byte behind, so the next poll returns at once; draining last could swallow
// that byte and leave the command waiting. `fd` is -1 while there is no accepted connection.
void ReceiverSession::runInbox(int fd) {
    char drain[64];
    while (wakePipe_[0] >= 0 && ::read(wakePipe_[0], drain, sizeof drain) > 0) {
    }
    std::vector<Command> commands;
    std::optional<std::string> stillsPath;
    {
        std::lock_guard lock(_inboxMutex);
        // Taking the whole queue by swap lets the commands run without the lock, so a slow send
        // does not hold up post().
        commands.swap(_inbox);
        stillsPath.swap(_newStillsPath);
    }
    // Applied before the commands taken in the same round, whichever was posted first.
    if (stillsPath) {
        options_.stillsPath = *stillsPath;
        stills_.reset();  // the next still starts the numbering in the new place
    }
    for (const auto& command : commands) runCommand(fd, command);
}

void ReceiverSession::notifyStatus(double t) {
    for (auto* observer : _observers) observer->onStatus(status_, t);
}

std::string ReceiverSession::statusLine() const {
    // Once the link has ended, the rates are those of its last second.
    const double t = connected_ || lastArrival_ < 0 ? now() : lastArrival_;
    std::string line = status_.line(t);
    if (recorder_) {
        // Whole seconds, cut off and not rounded: 125.9 s shows as 02:05. Megabytes are decimal,
        // 1e6 bytes.
        const int seconds = static_cast<int>(recorder_->elapsed(now()));
        char rec[64];
        std::snprintf(rec, sizeof rec, " | REC %02d:%02d %.1f MB", seconds / 60, seconds % 60,
                      static_cast<double>(recorder_->bytesWritten()) / 1e6);
        line += rec;
    }
    return line;
}

// With no time set the session has no deadline. For a 10 s recording, the end comes when
// mediaSeconds() reaches 10, or when elapsed() reaches 15 if the media lags. Before the recorder
// has started, neither limit applies.
bool ReceiverSession::deadlinePassed(double t) const {
    if (!options_.seconds) return false;
    // A recording ends when both streams hold the time asked for; a camera that falls behind
    // (or stops sending one stream) gets a few seconds more at most.
    if (options_.recordPath)
        return recorder_->started() && (recorder_->mediaSeconds() >= *options_.seconds ||
                                        recorder_->elapsed(t) >= *options_.seconds + kMediaGrace);
    // Without a recording the time counts from the first acceptance of the session. Waiting for
    // the camera or the passcode is not counted, and a reconnect does not restart it; a negative
    // firstAccept_ means nothing was accepted yet.
    return firstAccept_ >= 0 && t - firstAccept_ >= *options_.seconds;
}

// Returns when stopped, when serve() reports a clean or fatal end, or when one of the give-up
// rules applies. The rules set result_ to Failed; a plain stop leaves it as it was.
ReceiverSession::Result ReceiverSession::run() {
    double backoff = options_.firstBackoff;
    double awaySince = now();
    const double started = now();
    bool reached = false;
    while (!stop_.load()) {
        std::string error;
        int fd = -1;
        if (auto endpoint = resolver_(error)) {
            fd = connect(*endpoint, error);
            if (fd < 0)
                error = endpoint->host + " port " + std::to_string(endpoint->port) + ": " + error;
            if (fd >= 0)
                platform::logLine("Connected to %s port %u", endpoint->host.c_str(),
                                  endpoint->port);
        }
        if (fd >= 0) {
            // An open connection is enough here, accepted or not. From now on neverReachedGiveUp
            // no longer applies, and only giveUpAfter limits the attempts.
            reached = true;
            const int acceptedBefore = accepted_;
            connected_ = true;
            const LinkEnd end = serve(fd);
            connected_ = false;
            // A connection that ended before the camera accepted it is not reported as lost.
            if (accepted_now_)
                for (auto* observer : _observers) observer->onLost();
            ::close(fd);
            // The recorder is told of the gap but kept, so the next connection goes on with the
            // same one.
            if (recorder_) recorder_->onDisconnect();
            if (end == LinkEnd::Fatal) break;
            if (end == LinkEnd::Stop || stop_.load()) break;
            // Only an accepted connection resets the pause and the time away. A camera that takes
            // the connection and drops it before acceptance is therefore still met with growing
            // pauses.
            if (accepted_ > acceptedBefore) {
                backoff = options_.firstBackoff;
                awaySince = now();
            }
            platform::logLine("The camera went away");
        } else {
            platform::logLine("Cannot reach the camera: %s", error.c_str());
        }
        if (!options_.reconnect) {
            result_ = Result::Failed;
            break;
        }
        if (!reached && options_.neverReachedGiveUp &&
            now() - started >= *options_.neverReachedGiveUp) {
            platform::logLine(
                "Giving up: the camera could not be reached in %.0f s (--wait keeps trying)",
                *options_.neverReachedGiveUp);
            result_ = Result::Failed;
            break;
        }
        // awaySince is the start of run() or the end of the last accepted connection, so failed
        // attempts in between do not extend the limit.
        if (options_.giveUpAfter && now() - awaySince >= *options_.giveUpAfter) {
            platform::logLine("Giving up: the camera has been away for %.0f s", now() - awaySince);
            result_ = Result::Failed;
            break;
        }
        platform::logLine("Reconnecting in %.2f s", backoff);
        if (!waitBackoff(backoff)) break;
        // Doubles up to the limit: a first pause of 0.5 s with a limit of 4 s gives 0.5, 1, 2, 4,
        // 4.
        backoff = std::min(backoff * 2, options_.maxBackoff);
    }
    // Closes a recording the camera started and keeps its file names for recordings(). After this,
    // a recorder_ that is still set is the one made for recordPath.
    if (!options_.recordPath) stopCameraRecording();
    // A still that was not saved turns success into failure, but does not replace a result such as
    // NoPasscode.
    if (failedPhotos_ > 0 && result_ == Result::Done) {
        platform::logLine("%d still%s could not be saved", failedPhotos_,
                          failedPhotos_ == 1 ? "" : "s");
        result_ = Result::Failed;
    }
    if (recorder_) {
        recorder_->close();
        if (!recorder_->started() && result_ == Result::Done && options_.recordPath) {
            platform::logLine("Nothing was recorded");
            result_ = Result::Failed;
        }
    }
    return result_;
}

// Sleeps in slices and still serves the inbox and the keys, so quitting works between connections.
// They get -1 as the socket, so commands that need the camera are not sent. Returns false when a
// stop was asked for, true when the time is up.
bool ReceiverSession::waitBackoff(double seconds) {
    const double until = now() + seconds;
    while (!stop_.load()) {
        const double left = until - now();
        if (left <= 0) return true;
        // The key descriptor comes last so that it can be left out by passing a smaller count; its
        // revents then stay 0.
        pollfd fds[2] = {{wakePipe_[0], POLLIN, 0}, {options_.keyFd, POLLIN, 0}};
        const int n = ::poll(fds, options_.keyFd >= 0 ? 2 : 1, pollMs(left));
        if (n > 0 && (fds[0].revents & POLLIN)) runInbox(-1);
        if (n > 0 && (fds[1].revents & POLLIN) && options_.keyFd >= 0) handleKeys(-1);
    }
    return false;
}

// Tries the resolved addresses in turn and returns the first socket that connects, or -1. The
// socket is non-blocking only so that poll() can limit the wait. It is made blocking again before
// it is returned, which sendFrame() relies on. The time limit holds for each address: two silent
// ones at 3 s take 6 s.
int ReceiverSession::connect(const Endpoint& endpoint, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(endpoint.port);
    const int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        error = endpoint.host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      ai->ai_protocol);
        if (fd < 0) continue;
        // EINPROGRESS is the normal answer of a non-blocking connect; the poll below waits for the
        // outcome.
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
            error = std::strerror(errno);
            ::close(fd);
            fd = -1;
            continue;
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int ready =
            ::poll(&pfd, 1, static_cast<int>(std::ceil(options_.connectTimeout * 1000)));
        // A socket also becomes writable when its connect has failed, so only SO_ERROR tells
        // success from a refusal.
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (ready <= 0 || soError != 0) {
            error = ready <= 0 ? "connection timed out" : std::strerror(soError);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(list);
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The frames sent to the camera are small; without this the kernel may hold one back until
    // earlier data is acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends the whole frame, going on after partial sends and signals. MSG_NOSIGNAL makes a closed
// connection an error return and not a SIGPIPE that would end the process. After false, part of
// the frame may already be out, so no further frame can follow on this connection.
bool ReceiverSession::sendFrame(int fd, const std::vector<uint8_t>& frame) {
    size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Runs one connection to its end; the caller closes `fd`. Lost lets run() try again, Fatal means
// result_ holds a failure, and Stop is the clean end after a stop, the deadline or the last
// command.
ReceiverSession::LinkEnd ReceiverSession::serve(int fd) {
    link::FrameReader reader;
    reader.setMaxBodyLength(kMaxCameraBody);
    // When the first bytes of the frame still arriving came.
    double partialSince = 0;
    // These belong to one connection. goodPasscode_, nextCommand_ and firstAccept_ are left alone
    // because they must outlast a reconnect.
    accepted_now_ = false;
    passcodeRequests_ = 0;
    sentPasscode_.reset();
    status_.connectionStarted();
    status_.setSharedClock(sameMachine(fd));
    std::vector<uint8_t> buffer(kReadChunk);
    for (;;) {
        const double t = now();
        if (stop_.load() || deadlinePassed(t)) break;
        if (accepted_now_) tick(fd, t);
        if (result_ != Result::Done) return LinkEnd::Fatal;
        // The time test makes a closing Wait count: after "send, wait 2 s" the index is already at
        // the end when the wait begins, but the link stays open for those 2 s.
        if (options_.quitAfterCommands && accepted_now_ &&
            nextCommand_ >= options_.commands.size() && t >= commandsResume_)
            break;

        pollfd fds[3] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}, {options_.keyFd, POLLIN, 0}};
        const int n = ::poll(fds, options_.keyFd >= 0 ? 3 : 2, pollMs(kPollSlice));
        if (n < 0 && errno != EINTR) return LinkEnd::Lost;
        if (n <= 0) continue;
        // Before acceptance the commands get -1, so they cannot send a frame in the middle of the
        // passcode exchange.
        if (fds[1].revents & POLLIN) runInbox(accepted_now_ ? fd : -1);
        if (options_.keyFd >= 0 && (fds[2].revents & POLLIN)) handleKeys(accepted_now_ ? fd : -1);
        // Hang-ups and errors go on to recv() too, which returns the data still queued before it
        // reports the end.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return LinkEnd::Lost;
        // Must be asked before feed(), which adds the new bytes. If one read at 10.0 s brings half
        // a frame, and one at 10.2 s the other half and a whole second frame, the first frame
        // counts as begun at 10.0 and the second at 10.2.
        const bool continuesAFrame = reader.pending() > 0;
        reader.feed({buffer.data(), static_cast<size_t>(got)});
        const double arrival = now();
        double started = continuesAFrame ? partialSince : arrival;
        while (auto body = reader.next()) {
            if (!handleBody(fd, *body, arrival, started))
                return result_ == Result::Done ? LinkEnd::Lost : LinkEnd::Fatal;
            started = arrival;  // the frames after it began in this read
        }
        // If no frame was completed, this keeps the earlier start time; otherwise a frame left
        // incomplete began in this read.
        partialSince = started;
        if (reader.failed()) {
            platform::logLine("The camera sent a malformed frame; closing the connection");
            return LinkEnd::Lost;
        }
    }
    // A clean end: the camera's recording display goes off.
    if (accepted_now_ && recorder_) sendFrame(fd, link::buildFrame(LinkMessageType::RecordStop));
    ::shutdown(fd, SHUT_WR);
    return LinkEnd::Stop;
}

// Handles one frame; false ends the connection, and result_ tells serve() whether that is fatal. A
// body that cannot be parsed is skipped and the link goes on.
bool ReceiverSession::handleBody(int fd, const std::vector<uint8_t>& body, double arrival,
                                 double firstByteArrival) {
    auto message = link::parseBody(body);
    if (!message) return true;
    lastArrival_ = arrival;
    const auto type = static_cast<LinkMessageType>(message->type);
    const auto& payload = message->payload;

    if (!accepted_now_) {
        if (type == LinkMessageType::Passcode) {
            // A second request on the same connection means the answer just sent was refused. A
            // remembered passcode is thus tried once per connection, and after that the source is
            // asked.
            const bool retry = passcodeRequests_ > 0;
            ++passcodeRequests_;
            std::optional<std::string> answer;
            if (!retry && goodPasscode_) {
                answer = goodPasscode_;  // the one that worked before
            } else {
                if (retry) platform::logLine("Wrong passcode");
                answer = passcode_ ? passcode_(retry) : std::nullopt;
                if (!answer) {
                    platform::logLine("The camera asks for a passcode and none was given");
                    result_ = Result::NoPasscode;
                    return false;
                }
            }
            sentPasscode_ = answer;
            return sendFrame(fd, link::buildFrame(LinkMessageType::Passcode,
                                                  {reinterpret_cast<const uint8_t*>(answer->data()),
                                                   answer->size()}));
        }
        if (type != LinkMessageType::ConnectionAccepted) return true;  // not before acceptance
        accepted_now_ = true;
        ++accepted_;
        // A passcode is remembered only once the camera has accepted it, so a wrong one is not
        // sent again after a reconnect.
        if (sentPasscode_) goodPasscode_ = sentPasscode_;
        if (firstAccept_ < 0) firstAccept_ = arrival;
        platform::logLine("Connection accepted");
        // A Wait that was running when the link broke keeps its end time. nextCommand_ is not
        // reset either, so commands already run are not repeated.
        commandsResume_ = std::max(commandsResume_, arrival);
        nextDuration_ = arrival;
        lastDurationSent_ = -1;
        if (recorder_) {
            // The camera forces a key frame and shows the recording.
            if (!sendFrame(fd, link::buildFrame(LinkMessageType::RecordStart))) return false;
        }
        for (auto* observer : _observers) observer->onConnected(accepted_);
        return true;
    }

    // The status sees each accepted message before the recorder and the observers do, so what they
    // read from it is current.
    const std::string report = status_.apply(message->type, payload, arrival);
    switch (type) {
        case LinkMessageType::RecordStart:
            // The camera's own recording is followed only when the session has no recordPath. The
            // test on recorder_ keeps a repeated RecordStart from opening a second file.
            if (!options_.recordPath && options_.cameraRecordPath && !recorder_)
                if (!startCameraRecording(fd, arrival)) return false;
            break;
        case LinkMessageType::RecordStop:
            if (!options_.recordPath) stopCameraRecording();
            break;
        default:
            break;
    }
    switch (type) {
        case LinkMessageType::VideoConfig:
            // Kept even when nobody records: startCameraRecording() hands it to a recorder made
            // later, and the frames below need its length size. The payload is two 16-bit numbers,
            // then the decoder record.
            videoConfig_.assign(payload.begin(), payload.end());
            if (payload.size() >= 4 && recorder_)
                recorder_->onVideoConfig(link::getU16(payload.data()),
                                         link::getU16(payload.data() + 2), payload.subspan(4));
            if (payload.size() >= 4)
                for (auto* observer : _observers)
                    observer->onVideoConfig(payload.subspan(4), link::getU16(payload.data()),
                                            link::getU16(payload.data() + 2));
            break;
        case LinkMessageType::AudioConfig:
            audioConfig_.assign(payload.begin(), payload.end());
            if (payload.size() >= 4 && recorder_)
                recorder_->onAudioConfig(link::getU16(payload.data()),
                                         link::getU16(payload.data() + 2));
            if (payload.size() >= 4)
                for (auto* observer : _observers)
                    observer->onAudioConfig(link::getU16(payload.data()),
                                            link::getU16(payload.data() + 2));
            break;
        case LinkMessageType::VideoFrame:
            // The last 8 bytes are the capture time and the rest is the picture: a payload of 1008
            // bytes holds 1000 bytes of video. Shorter payloads are ignored.
            if (payload.size() >= 8 && !_observers.empty()) {
                // The record's lengthSizeMinusOne (avcC byte 4, after width and height here);
                // 4-byte sizes when the camera sent no record.
                const int lengthSize = videoConfig_.size() > 8 ? (videoConfig_[8] & 3) + 1 : 4;
                const auto unit = payload.first(payload.size() - 8);
                const double time = link::getF64(payload.data() + payload.size() - 8);
                const bool key = accessUnitHasIdr(unit, lengthSize);
                for (auto* observer : _observers) observer->onVideoFrame(unit, time, arrival, key);
            }
            if (payload.size() >= 8 && recorder_) {
                recorder_->onVideoFrame(payload.first(payload.size() - 8),
                                        link::getF64(payload.data() + payload.size() - 8), arrival,
                                        firstByteArrival);
                if (recorder_->failed()) {
                    platform::logLine("Cannot record: %s", recorder_->lastError().c_str());
                    // A recorder that failed ends the whole session and not just this link, since
                    // serve() then returns Fatal.
                    result_ = Result::Failed;
                    return false;
                }
            }
            break;
        case LinkMessageType::AudioSamples:
            if (recorder_) recorder_->onAudioSamples(payload, arrival);
            for (auto* observer : _observers) observer->onAudioSamples(payload, arrival);
            break;
        case LinkMessageType::PhotoJpeg: {
            // Stills go to the running recorder if there is one. The separate one is made on the
            // first need and kept, so its numbering carries on until setStillsPath() resets it.
            if (!recorder_ && !stills_) stills_ = std::make_unique<Recorder>(options_.stillsPath);
            const std::string path = (recorder_ ? recorder_ : stills_)->onPhoto(payload);
            if (!path.empty()) {
                photos_.push_back(path);
                platform::logLine("Saved a still as %s", path.c_str());
            } else {
                ++failedPhotos_;  // the session goes on; its result says it failed
            }
            // Observers get the picture even when it was not saved; the path is then empty.
            for (auto* observer : _observers) observer->onPhoto(payload, path);
            break;
        }
        default:
            break;
    }
    if (!report.empty()) {
        const bool media =
            type == LinkMessageType::VideoConfig || type == LinkMessageType::AudioConfig;
        platform::logLine("%s%s", media ? "Stream: " : "Camera: ", report.c_str());
        for (auto* observer : _observers) observer->onReport(report);
        notifyStatus(arrival);
    }
    return true;
}

// Called on each round of serve() once the link is accepted. Each job keeps its own next time, so
// calls may come at any pace.
void ReceiverSession::tick(int fd, double t) {
    if (recorder_ && t >= nextDuration_) {
        const int seconds = static_cast<int>(recorder_->elapsed(t));
        // The time is checked four times a second but sent only when the whole second changes.
        // lastDurationSent_ is -1 after acceptance, so the first value goes out even if it is 0.
        if (seconds != lastDurationSent_) {
            sendFrame(fd, link::recordDurationFrame(seconds));
            lastDurationSent_ = seconds;
        }
        nextDuration_ = t + 0.25;  // catches each whole second within a quarter
    }
    // Runs the commands back to back up to the next Wait. The index moves on before the command is
    // looked at, so a Wait is not met again when its time is over.
    while (nextCommand_ < options_.commands.size() && t >= commandsResume_) {
        const Command& c = options_.commands[nextCommand_++];
        if (c.kind == Command::Kind::Wait) {
            commandsResume_ = t + c.seconds;
            break;
        }
        runCommand(fd, c);
    }
    if (options_.statusInterval > 0 && (onStatus || !_observers.empty()) && t >= nextStatus_) {
        if (onStatus) onStatus(statusLine());
        notifyStatus(t);
        nextStatus_ = t + options_.statusInterval;
    }
}

// Runs a command from the option list, the inbox or a key. `fd` is -1 without an accepted
// connection; Quit and Help work then too. Send results are ignored here, as serve() notices a
// broken link by itself.
void ReceiverSession::runCommand(int fd, const Command& c) {
    switch (c.kind) {
        case Command::Kind::Send:
            if (fd < 0) {
                platform::logLine("Not connected: %s not sent", c.name.c_str());
                return;
            }
            sendFrame(fd, c.frame);
            return;
        case Command::Kind::ToggleTorch: {
            if (fd < 0) return;
            // Any state other than On, including one not known yet, makes the toggle switch the
            // torch on.
            const bool on = status_.torch() == ReceiverStatus::Torch::On;
            sendFrame(fd,
                      link::buildFrame(on ? LinkMessageType::TorchOff : LinkMessageType::TorchOn));
            return;
        }
        // Waiting is done by tick() for the option list; a Wait from the inbox or a key has no
        // effect.
        case Command::Kind::Wait:
            return;
        case Command::Kind::Quit:
            requestStop();
            return;
        case Command::Kind::Help:
            platform::logLine("Keys:\n%s", keyHelp().c_str());
            return;
    }
}

// Takes up to 64 keys per call; more of them leave the descriptor readable for the next poll. Keys
// without a command are skipped.
void ReceiverSession::handleKeys(int fd) {
    char keys[64];
    const ssize_t n = ::read(options_.keyFd, keys, sizeof keys);
    if (n <= 0) {
        options_.keyFd = -1;  // the terminal is gone; go on without keys
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (auto c = commandForKey(keys[i])) runCommand(fd, *c);
    }
}

}  // namespace vistrelo::tv

namespace vistrelo::tv {

// Records to the first free numbered name beside cameraRecordPath: "clip.mp4" gives
// "clip-001.mp4", or "clip-002.mp4" if that exists. False means the camera could not be told,
// which ends the connection.
bool ReceiverSession::startCameraRecording(int fd, double now) {
    const std::filesystem::path base(*options_.cameraRecordPath);
    std::string path;
    for (int n = 1; n < 100000 && path.empty(); ++n) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "-%03d", n);
        const auto candidate =
            base.parent_path() / (base.stem().string() + suffix + base.extension().string());
        std::error_code ec;
        if (!std::filesystem::exists(candidate, ec)) path = candidate.string();
    }
    recorder_ = std::make_unique<Recorder>(path);
    // The camera may have sent its stream configurations long before this recorder existed, so the
    // stored ones are replayed into it.
    if (videoConfig_.size() >= 4)
        recorder_->onVideoConfig(link::getU16(videoConfig_.data()),
                                 link::getU16(videoConfig_.data() + 2),
                                 std::span(videoConfig_).subspan(4));
    if (audioConfig_.size() >= 4)
        recorder_->onAudioConfig(link::getU16(audioConfig_.data()),
                                 link::getU16(audioConfig_.data() + 2));
    platform::logLine("The camera started a recording: %s", path.c_str());
    // Makes the next tick() send the duration at once, even if it equals the last one of an
    // earlier recording.
    lastDurationSent_ = -1;
    nextDuration_ = now;
    // The camera forces a key frame, so the file starts at once.
    return sendFrame(fd, link::buildFrame(LinkMessageType::RecordStart));
}

// Does nothing without a recorder, so a repeated stop is harmless. Callers check recordPath first,
// because this would close that recording as well.
void ReceiverSession::stopCameraRecording() {
    if (!recorder_) return;
    recorder_->close();
    const auto& segments = recorder_->segments();
    // The names are copied before reset(), which destroys the list that `segments` refers to.
    finishedRecordings_.insert(finishedRecordings_.end(), segments.begin(), segments.end());
    platform::logLine("The recording stopped");
    recorder_.reset();
}

// Files of finished camera recordings first, then those of the recorder still held. It takes no
// lock, so call it on the session's thread or after run() has returned.
std::vector<std::string> ReceiverSession::recordings() const {
    std::vector<std::string> all = finishedRecordings_;
    if (recorder_)
        all.insert(all.end(), recorder_->segments().begin(), recorder_->segments().end());
    return all;
}

}  // namespace vistrelo::tv
