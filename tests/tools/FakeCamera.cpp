/*
 * Plays the camera's side of the link over TCP, sending a looping x264 clip and a 440 Hz tone to
 * one receiver at a time. start() opens the listening socket and launches a thread; run() accepts
 * a connection there and stays in serve() until it ends. serve() settles the passcode, sends the
 * stream configuration, then interleaves due media, queued frames and incoming commands in one
 * loop. Test threads read what was received under a single mutex and wait on a single condition
 * variable, while pressRecord() hands frames to the loop through a queue.
 */
#include "tools/FakeCamera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

// clang-format off
#include <cstdint>
extern "C" {
#include <x264.h>
}
// clang-format on
#include <turbojpeg.h>

#include "link/LinkProtocol.h"
#include "platform/Clock.h"

namespace vistrelo::testtools {

using link::LinkMessageType;

namespace {

// Encodes a synthetic clip into the two pieces the link sends: the decoder configuration in avcC
// and one access unit per entry in frames.
EncodedClip encode(int width, int height, int count) {
    EncodedClip clip;
    clip.width = width;
    clip.height = height;
    x264_param_t param;
    // zerolatency turns off lookahead and B-frames, so each picture comes out of the call that put
    // it in and nothing has to be flushed at the end.
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = 30;
    param.i_fps_den = 1;
    // With the key frame interval equal to the clip's length, the IDR picture at index 0 is the
    // one place where decoding can start.
    param.i_keyint_max = count;
    param.i_keyint_min = count;
    // NAL units get a four-byte length in front instead of a start code, as avcC streams require.
    param.b_annexb = 0;
    // The parameter sets are left out of the frames, so a receiver has to get them from avcC.
    param.b_repeat_headers = 0;
    param.i_threads = 1;
    param.i_log_level = X264_LOG_NONE;
    x264_param_apply_profile(&param, "baseline");
    x264_t* encoder = x264_encoder_open(&param);
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_encoder_headers(encoder, &nals, &nalCount);
    std::vector<uint8_t> sps, pps;
    for (int i = 0; i < nalCount; ++i) {
        // Skips the four-byte length, because the configuration record stores its own 16-bit
        // lengths.
        std::vector<uint8_t> body(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
        if (nals[i].i_type == NAL_SPS) sps = body;
        if (nals[i].i_type == NAL_PPS) pps = body;
    }
    // AVCDecoderConfigurationRecord (ISO/IEC 14496-15).
    clip.avcC = {1,
                 sps[1],
                 sps[2],
                 sps[3],
                 0xFF,
                 0xE1,
                 static_cast<uint8_t>(sps.size() >> 8),
                 static_cast<uint8_t>(sps.size())};
    // The record so far ends with the SPS length, high byte first: 10 bytes would be 0, 10. The
    // SPS follows, then a count of one PPS, its length and its bytes.
    clip.avcC.insert(clip.avcC.end(), sps.begin(), sps.end());
    clip.avcC.insert(clip.avcC.end(),
                     {1, static_cast<uint8_t>(pps.size() >> 8), static_cast<uint8_t>(pps.size())});
    clip.avcC.insert(clip.avcC.end(), pps.begin(), pps.end());

    x264_picture_t pic, out;
    x264_picture_alloc(&pic, X264_CSP_I420, width, height);
    for (int n = 0; n < count; ++n) {
        // A diagonal gradient that moves by four levels a frame, so later frames have a change to
        // code. The pixel at x 10, y 20 is 30 in frame 0 and 34 in frame 1; values wrap at 256.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pic.img.plane[0][y * pic.img.i_stride[0] + x] =
                    static_cast<uint8_t>((x + y + n * 4) & 0xFF);
        // Both chroma planes are flat, 138 and 148. In I420 they have half the picture's height,
        // and the stride is used so that row padding is filled too.
        for (int p = 1; p < 3; ++p)
            std::memset(pic.img.plane[p], 128 + p * 10,
                        static_cast<size_t>(pic.img.i_stride[p] * height / 2));
        pic.i_pts = n;
        pic.i_type = n == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
        const int size = x264_encoder_encode(encoder, &nals, &nalCount, &pic, &out);
        // A picture may come out as several NAL units, which are joined into one access unit. They
        // are copied because the encoder reuses its buffers on the next call.
        std::vector<uint8_t> au;
        for (int i = 0; i < nalCount; ++i)
            au.insert(au.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
        // Zero means no output and a negative size an error. Either leaves the clip shorter than
        // count, so serve() wraps on frames.size().
        if (size > 0) clip.frames.push_back(std::move(au));
    }
    x264_picture_clean(&pic);
    x264_encoder_close(encoder);
    return clip;
}

// send() may take just part of the data, hence the loop. False means that the connection is
// finished, and serve() returns on it.
bool sendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer an ordinary error here instead of a SIGPIPE that would
        // kill the test program.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Each size and count is encoded once and shared by all cameras. Entries are never erased and sit
// behind unique_ptr, so the returned reference stays valid while the program runs.
const EncodedClip& encodedClip(int width, int height, int count) {
    static std::mutex mutex;
    static std::map<std::tuple<int, int, int>, std::unique_ptr<EncodedClip>> cache;
    std::lock_guard lock(mutex);
    // A new key yields a null slot. The lock is held while it is filled, so a second caller waits
    // instead of encoding the same clip again.
    auto& slot = cache[{width, height, count}];
    if (!slot) slot = std::make_unique<EncodedClip>(encode(width, height, count));
    return *slot;
}

std::vector<uint8_t> sampleJpeg() {
    constexpr int kW = 64, kH = 48;
    std::vector<uint8_t> rgb(kW * kH * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
    tjhandle tj = tjInitCompress();
    // Left null so that TurboJPEG allocates the buffer itself; that buffer must go back through
    // tjFree, after its bytes have been copied out.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), kW, 0, kH, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0);
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

FakeCamera::FakeCamera(Options options) : options_(std::move(options)) {}

FakeCamera::~FakeCamera() {
    stop();
}

// Listens as the real camera does, on IPv6 that also takes IPv4 where the machine has IPv6, so
// a receiver reaches it at whichever loopback address the DNS-SD answer names; plain IPv4
// loopback otherwise.
bool FakeCamera::start() {
    // Lets start() be called on a running camera, which then restarts.
    stop();
    // A port from an earlier start is used again, so a restarted camera comes back where the
    // receiver last found it. SO_REUSEADDR allows that while old connections still linger. Port 0
    // lets the system choose.
    const uint16_t port = port_ ? port_ : options_.port;
    const int one = 1;
    const int zero = 0;
    listenFd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ >= 0) {
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(port);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(listenFd_);
            listenFd_ = -1;
        }
    }
    // Reached both when there is no IPv6 socket and when binding it failed, since both leave -1.
    if (listenFd_ < 0) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(listenFd_);
            listenFd_ = -1;
            return false;
        }
    }
    if (::listen(listenFd_, 4) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    // Large enough for either address family. Reading the bound address back is how the real port
    // is learned when 0 was asked for.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = bound.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    // stop() above left this true, so it must be cleared before the thread starts or run() would
    // return at once.
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The order matters: the thread polls listenFd_, so it is joined before the socket is closed.
// port_ is kept for the next start(), and a camera that never started passes through without
// effect.
void FakeCamera::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

// Serves connections one after another; a further receiver waits in the listen queue until serve()
// returns. The 20 ms poll limits how long stop() waits for an idle camera.
void FakeCamera::run() {
    while (!stopping_) {
        pollfd pfd{listenFd_, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(fd);
        ::close(fd);
    }
}

// Handles one connection until the peer closes, a send fails, the framing breaks or stop() is
// called; run() closes the descriptor. Clip, torch and counters are local, so a size chosen by one
// receiver does not carry over to the next.
void FakeCamera::serve(int fd) {
    link::FrameReader reader;
    bool accepted = false;
    const EncodedClip* clip = &encodedClip(options_.width, options_.height);
    size_t frameIndex = 0;
    double nextVideo = 0, nextAudio = 0;
    // Seconds of sound per buffer: 1024 samples at 48000 Hz would be about 21.3 ms.
    const double audioPeriod =
        static_cast<double>(options_.samplesPerBuffer) / static_cast<double>(options_.rate);
    // Runs on across buffers so that the tone's phase has no jump where one buffer meets the next.
    int64_t sampleCount = 0;
    bool torch = false;

    // Sends both configurations before any media, as the loop below sends nothing until accepted
    // is set and runs on this same thread. Waiters are woken before these frames go out, so
    // waitForAccepted() can return before the receiver has them.
    auto accept = [&] {
        accepted = true;
        {
            std::lock_guard lock(mutex_);
            ++accepted_;
        }
        changed_.notify_all();
        const uint8_t codec[2] = {0, 0};
        bool ok = sendAll(fd, link::buildFrame(LinkMessageType::ConnectionAccepted)) &&
                  sendAll(fd, link::audioConfigFrame(codec, options_.channels, options_.rate)) &&
                  sendAll(fd, link::videoConfigFrame(clip->avcC, clip->width, clip->height)) &&
                  sendAll(fd, link::buildFrame(LinkMessageType::TorchAvailable)) &&
                  sendAll(fd, link::focusPointFrame(0.5f, 0.5f)) &&
                  sendAll(fd, link::batteryStatusFrame(2, 0.8f));
        // Both streams become due immediately and share one starting time.
        nextVideo = nextAudio = platform::monotonicSeconds();
        frameIndex = 0;
        return ok;
    };
    auto requestPasscode = [&] { return sendAll(fd, link::buildFrame(LinkMessageType::Passcode)); };

    // An empty passcode counts as none, and the receiver is then accepted without being asked.
    if (options_.passcode && !options_.passcode->empty()) {
        if (!requestPasscode()) return;
    } else if (!accept()) {
        return;
    }
    uint8_t buffer[64 * 1024];
    while (!stopping_) {
        const double now = platform::monotonicSeconds();
        if (accepted) {
            // At most one frame per pass, so commands are still read when sending runs late. The
            // due time advances by a fixed step instead of from now, so a late frame is caught up:
            // at 30 fps the steps stay 33.3 ms apart on average.
            if (now >= nextVideo) {
                const auto& au = clip->frames[frameIndex % clip->frames.size()];
                ++frameIndex;
                if (!sendAll(fd, link::videoFrameFrame(au, now))) return;
                nextVideo += 1.0 / options_.fps;
            }
            if (now >= nextAudio) {
                std::vector<uint8_t> pcm;
                pcm.reserve(static_cast<size_t>(options_.samplesPerBuffer * options_.channels * 2));
                for (int i = 0; i < options_.samplesPerBuffer; ++i, ++sampleCount) {
                    // A 440 Hz sine peaking at 8000 of 32767, with the same value written to each
                    // channel.
                    const auto v = static_cast<int16_t>(
                        8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(sampleCount) /
                                        options_.rate));
                    for (int c = 0; c < options_.channels; ++c)
                        link::putU16(pcm, static_cast<uint16_t>(v));
                }
                if (!sendAll(fd, link::buildFrame(LinkMessageType::AudioSamples, pcm))) return;
                nextAudio += audioPeriod;
            }
        }
        if (accepted) {
            std::vector<std::vector<uint8_t>> frames;
            {
                // Takes the whole queue under the lock and sends it afterwards, so a slow receiver
                // does not block the test threads.
                std::lock_guard lock(mutex_);
                frames.swap(outbox_);
            }
            for (const auto& f : frames)
                if (!sendAll(fd, f)) return;
        }
        const double due = accepted ? std::min(nextVideo, nextAudio) : now + 0.02;
        // Capped at 20 ms so that stop() and queued frames are noticed soon. A frame due in 33 ms
        // gives a wait of 20, and an overdue one gives 0, which still checks for input.
        const int waitMs =
            static_cast<int>(std::clamp((due - platform::monotonicSeconds()) * 1000.0, 0.0, 20.0));
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, waitMs) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        reader.feed({buffer, static_cast<size_t>(n)});
        // One recv() may bring several frames or part of one, so the reader is drained before the
        // loop goes on.
        while (auto body = reader.next()) {
            const uint8_t type = (*body)[0];
            std::vector<uint8_t> payload(body->begin() + 1, body->end());
            if (!accepted) {
                // Until the receiver is accepted, other messages are dropped without a record or
                // an answer.
                if (type != static_cast<uint8_t>(LinkMessageType::Passcode)) continue;
                const std::string attempt(payload.begin(), payload.end());
                {
                    std::lock_guard lock(mutex_);
                    // Stored before the comparison, so right and wrong attempts are both listed.
                    passcodeAttempts_.push_back(attempt);
                }
                changed_.notify_all();
                // The passcode is set whenever this is reached, since without one accept() ran
                // before the loop. A wrong attempt just brings another request, with no limit on
                // tries.
                if (attempt == *options_.passcode) {
                    if (!accept()) return;
                } else if (!requestPasscode()) {
                    return;
                }
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                // Recorded before it is answered, so waitForCommand() can return while the reply
                // is still to be sent. Types the switch does not know are recorded too.
                commands_.push_back({type, payload});
            }
            changed_.notify_all();
            bool ok = true;
            switch (static_cast<LinkMessageType>(type)) {
                case LinkMessageType::TorchOn:
                case LinkMessageType::TorchOff:
                    torch = type == static_cast<uint8_t>(LinkMessageType::TorchOn);
                    ok = sendAll(fd, link::buildFrame(torch ? LinkMessageType::TorchOn
                                                            : LinkMessageType::TorchOff));
                    break;
                case LinkMessageType::TakePhoto:
                    ok = sendAll(fd, link::buildFrame(LinkMessageType::PhotoJpeg, sampleJpeg()));
                    break;
                case LinkMessageType::ForceKeyFrame:
                case LinkMessageType::RecordStart:
                    // Goes back to the clip's IDR picture, so the next frame sent can be decoded
                    // without earlier ones.
                    frameIndex = 0;
                    break;
                case LinkMessageType::SwapCamera:
                case LinkMessageType::ToggleMirroring:
                    // Differs from the 0.5, 0.5 sent on acceptance, so a test can tell this reply
                    // from the first focus point.
                    ok = sendAll(fd, link::focusPointFrame(0.25f, 0.75f));
                    break;
                case LinkMessageType::Resolution640x480:
                case LinkMessageType::ResolutionHigh: {
                    const bool small =
                        type == static_cast<uint8_t>(LinkMessageType::Resolution640x480);
                    // Clip, index and configuration change together, before the loop sends its
                    // next frame. The receiver thus has the new avcC first and then starts at a
                    // key frame.
                    clip = small ? &encodedClip(640, 480)
                                 : &encodedClip(options_.width, options_.height);
                    frameIndex = 0;
                    ok = sendAll(fd, link::videoConfigFrame(clip->avcC, clip->width, clip->height));
                    break;
                }
                default:
                    break;
            }
            if (!ok) return;
        }
        // Checked after the drain, so whole frames that came before the broken one are still
        // handled.
        if (reader.failed()) return;
    }
}

// Returns a copy made under the lock, which the caller can go through while the camera's thread
// keeps adding.
std::vector<ReceivedCommand> FakeCamera::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::string> FakeCamera::passcodeAttempts() const {
    std::lock_guard lock(mutex_);
    return passcodeAttempts_;
}

// A total over the object's life: neither stop() nor start() resets it, so a test that restarts
// the camera waits for a higher count.
int FakeCamera::acceptedConnections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool FakeCamera::waitForAccepted(int count, double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return accepted_ >= count; });
}

// Also matches a command received earlier, even on a previous connection, and then returns at
// once.
bool FakeCamera::waitForCommand(uint8_t type, double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] {
        for (const auto& c : commands_)
            if (c.type == type) return true;
        return false;
    });
}

}  // namespace vistrelo::testtools

namespace vistrelo::testtools {

// done runs with mutex_ held, again after each wake-up, so it should look at its argument and not
// call commands() or another method that locks.
bool FakeCamera::waitForCommands(
    const std::function<bool(const std::vector<ReceivedCommand>&)>& done,
    double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return done(commands_); });
}

}  // namespace vistrelo::testtools

namespace vistrelo::testtools {

// Queues the frame instead of writing to the socket, so the serving thread stays the one writer
// and frames cannot mix. With no accepted receiver it waits in the queue for the next one.
void FakeCamera::pressRecord(bool start) {
    std::lock_guard lock(mutex_);
    outbox_.push_back(
        link::buildFrame(start ? LinkMessageType::RecordStart : LinkMessageType::RecordStop));
}

}  // namespace vistrelo::testtools
