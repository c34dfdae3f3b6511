// Live H.264 at 720p30 and 1080p30, three ways, fed the same synthetic camera frames at 30 fps:
//
//   program     H264Encode over the x264 compression session, its output through the link's
//               sender (LinkService: VideoFrame framing, the Asio socket) to a receiver on
//               127.0.0.1 that reads and parses the link frames.
//   x264-alone  libx264 by itself on the calling thread, with the same parameters: the
//               yardstick. Its "latency" runs from the frame's stamp (taken as the pacer wakes,
//               where the program stamps its frames) to the return of x264_encoder_encode.
//   ffmpeg      ffmpeg's libx264 at the same settings, fed the same frames as rawvideo NV12
//               through a pipe, sending Annex B over TCP (tcp_nodelay=1) to a receiver here.
//
// All three use the same x264 thread count (sliced threads; printed, and x264's own option text
// of each is compared). A round runs each side once; the order turns from round to round, and
// one untimed warm-up round comes first. The table gives, per side, the median and the spread
// (lowest to highest) over the rounds of the CPU time per delivered frame, the medians of the
// rounds' latency percentiles, and every frame offered but not delivered (a round that loses a
// frame is flagged, not averaged away). The program's CPU is taken against x264's and ffmpeg's
// of the same round.
//
// Sender latency: from the frame's capture time (stamped as it is handed over) to the arrival
// of the last byte of its message at the receiver. For ffmpeg, from the start of writing the
// frame into its pipe to the arrival of the end of its picture.
//
// Where the program's latency goes: every x264_encoder_encode call of the process is timed by
// X264CallLog (the same wrapper on both sides), so each program frame splits into the wait for
// its x264 call (queue and thread wake-up), the call, and the rest (copy, hand-over, link). The
// call's time varies from round to round with the machine more than the program adds around it;
// "sender latency less its own x264 call" pairs the two within the same frame.
//
// The sides' separate runs meet the machine at different times, and x264's own time drifts
// with it by more than the program adds (on a shared machine by a millisecond at 1080p from one
// run to the next). So each round also has a paired run: the program as above, and x264-alone
// encoding every frame (its own copy of it, as cold in the cache as the program's) on the pacing
// thread half a frame interval away from the program's (while the other encoder is idle); which
// goes first turns from round to round. Its latency verdict compares the two within one run;
// its CPU is not counted.
//
// x264's call itself takes longer on a thread that another thread's notify woke, as the
// program's encode thread is, than on one a timer woke, as x264-alone's pacing thread is
// (bench_x264_wake shows it with no program code around x264). So the latency is also given
// against the program's own x264 calls, the time inside x264_encoder_encode in the program.
//
//   bench_capture_encode [--seconds N] [--rounds N] [--threads N] [--sizes 720,1080]
//                        [--preset P] [--startup] [--soak SECONDS]
//
// --startup times startup to the first media of a CameraServer capture run instead; --soak
// runs the whole CameraServer pipeline for that long and prints the resident set size.
// Run it under taskset (ffmpeg inherits the cores), on a machine otherwise idle where possible:
// the load average is printed before and after.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "X264Alone.h"
#include "X264CallLog.h"
#include "capture/CameraServer.h"
#include "capture/H264Encode.h"
#include "link/LinkProtocol.h"
#include "platform/Log.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/linux/TurboJpegEncoder.h"
#include "platform/linux/X264Compression.h"
#include "platform/sim/MemoryStores.h"
#include "platform/sim/SyntheticCamera.h"
#include "privatemode/PasswordStore.h"
#include "support/QuietLink.h"

extern char** environ;

namespace {

using namespace vistrelo;
using bench::now;

// The live link's settings with another preset (the factory keeps its own copy of the text).
platform::H264EncoderSettings withPreset(const std::string& preset) {
    platform::H264EncoderSettings settings = platform::kLiveLinkEncoder;
    settings.preset = preset.c_str();
    return settings;
}

// One side's run: what it was offered and delivered, its CPU and per-frame latencies.
struct Run {
    size_t offered = 0;
    size_t delivered = 0;
    // The program's lost frames by where they went: never given to x264 (the encoder's queue
    // gave them way), encoded but never handed to the link, handed over but never received.
    size_t lostBeforeX264 = 0, lostInX264 = 0, lostOnLink = 0;
    double cpuSeconds = 0;
    std::vector<double> latencyMs;  // sorted
    // The program: from capture to the encoder's hand-over to the link, sorted.
    std::vector<double> toEncoderOutputMs;
    // Each x264_encoder_encode call's time, sorted (both sides, timed by X264CallLog).
    std::vector<double> x264CallMs;
    // The program, per frame: from capture to the start of its x264 call, and its sender
    // latency less the call (all the program adds around x264), each sorted.
    std::vector<double> toX264CallMs, besidesX264CallMs;
    // The paired run: x264-alone's latency, each frame encoded half a frame interval after the
    // program's, in the same run, sorted.
    std::vector<double> pairedX264Ms;
    size_t bytes = 0;
    double seconds = 0;
    std::string options;        // x264's option text, where it could be read
    std::vector<uint8_t> avcC;  // the stream's configuration record, where there is one
    double cpuPerFrameMs() const { return delivered ? cpuSeconds * 1000.0 / double(delivered) : 0; }
    size_t lost() const { return offered - std::min(offered, delivered); }
};

int listenLoopback(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connectLoopback(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Reads one TCP stream on a thread of its own and keeps every byte with its arrival time.
// `accept`: the stream is the first connection to a listener of its own (ffmpeg connects to
// it); else it connects to `port`.
class StreamReceiver {
  public:
    explicit StreamReceiver(bool accept, uint16_t port = 0) {
        if (accept) {
            listener_ = listenLoopback(port_);
        } else {
            fd_ = connectLoopback(port);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~StreamReceiver() {
        stop();
        if (listener_ >= 0) close(listener_);
    }
    uint16_t port() const { return port_; }
    // Closes the stream from this side and waits for the thread.
    void stop() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    double cpu() {
        std::lock_guard lock(mutex_);
        return cpu_;
    }
    size_t received() {
        std::lock_guard lock(mutex_);
        return data_.size();
    }
    // Arrival time of the byte at `offset`; < 0 if it never came.
    double arrival(size_t offset) const {
        auto it = std::upper_bound(
            ends_.begin(), ends_.end(), offset,
            [](size_t o, const std::pair<size_t, double>& e) { return o < e.first; });
        return it == ends_.end() ? -1.0 : it->second;
    }
    // After join() or stop().
    const std::vector<uint8_t>& data() const { return data_; }

  private:
    void run() {
        const double cpu0 = bench::threadCpu(pthread_self());
        if (listener_ >= 0) fd_ = accept(listener_, nullptr, nullptr);
        std::vector<uint8_t> buf(1 << 20);
        for (;;) {
            const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            const double t = now();
            std::lock_guard lock(mutex_);
            data_.insert(data_.end(), buf.begin(), buf.begin() + n);
            ends_.push_back({data_.size(), t});
            cpu_ = bench::threadCpu(pthread_self()) - cpu0;
        }
    }
    int listener_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<uint8_t> data_;                    // guarded by mutex_ while running
    std::vector<std::pair<size_t, double>> ends_;  // cumulative end offset, arrival time
    double cpu_ = 0;                               // guarded by mutex_
};

// Offsets where each picture's data ends in an Annex B stream. A picture starts at a slice whose
// first_mb_in_slice is 0 (ue(v) 0 is the single bit 1) and may carry more slices.
std::vector<size_t> pictureEnds(const std::vector<uint8_t>& d) {
    struct Nal {
        size_t start;  // of the start code
        int type;
        bool firstMbZero;
    };
    std::vector<Nal> nals;
    for (size_t i = 0; i + 4 < d.size(); ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            const size_t start = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
            nals.push_back({start, d[i + 3] & 0x1F, (d[i + 4] & 0x80) != 0});
            i += 2;
        }
    }
    std::vector<size_t> ends;
    long lastVcl = -1;  // last slice of the open picture
    auto close = [&] {
        if (lastVcl < 0) return;
        const size_t next = size_t(lastVcl) + 1;
        ends.push_back(next < nals.size() ? nals[next].start - 1 : d.size() - 1);
        lastVcl = -1;
    };
    for (size_t k = 0; k < nals.size(); ++k) {
        const bool vcl = nals[k].type == 1 || nals[k].type == 5;
        if (!vcl) continue;
        if (nals[k].firstMbZero) close();
        lastVcl = long(k);
    }
    close();
    return ends;
}

// Waits until `received` stops growing for `quiet` seconds (or `limit` passes).
void waitForQuiet(const std::function<size_t()>& received, double quiet, double limit) {
    const double start = now();
    size_t last = received();
    double since = now();
    while (now() - start < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const size_t n = received();
        if (n != last) {
            last = n;
            since = now();
        } else if (now() - since >= quiet) {
            return;
        }
    }
}

// In a paired run x264-alone encodes each frame too, on the pacing thread, half a frame interval
// away from the program's (when the other encoder is idle), so that both meet the same machine.
// Which of the two goes first after the pacer's tick turns from round to round.
enum class Pairing { None, ProgramFirst, AloneFirst };

// The program's path: H264Encode, its output through LinkService to a link receiver, with
// x264-alone beside it as `pairing` says.
Run runProgramPaired(const std::vector<platform::VideoFrameBuffer>& pool, int32_t w, int32_t h,
                     int frames, int threads, const std::string& preset, Pairing pairing) {
    Run run;
    privatemode::SettingsViewController::installStores(
        std::make_shared<platform::sim::MemorySecretStore>(),
        std::make_shared<platform::sim::MemoryPreferences>());
    link::LinkEnvironment env;
    env.sockets = platform::linux_backend::makeAsioSocketFacility();
    env.camera = std::make_shared<testsupport::QuietCamera>();
    env.mainQueue = platform::makeThreadQueue("bench-main");
    auto service = std::make_shared<testsupport::QuietLinkService>(env);
    service->startServer();
    StreamReceiver rx(false, service->listeningPort());
    for (int i = 0; i < 2000 && !service->isConnected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<double> times;
    times.reserve(size_t(frames));
    const void* aloneHandle = nullptr;  // x264-alone's encoder in a paired run
    double cpu = 0;
    // When the encoder handed each frame (by its pts) to the link.
    std::mutex handedOverMutex;
    std::vector<std::pair<double, double>> handedOver;
    {
        auto factory = std::make_shared<platform::linux_backend::X264CompressionFactory>(
            withPreset(preset), threads);
        capture::H264Encode enc(factory, w, h, 30, capture::liveBitrateForSize(w, h), true, 0,
                                [&service, &handedOver, &handedOverMutex, w, h](
                                    std::span<const uint8_t> d, bool config, double pts, double) {
                                    // As CameraServer's encoder handler hands it on.
                                    if (config) {
                                        service->onVideoCodecExtraData(d, w, h);
                                    } else {
                                        const double t = now();
                                        service->onVideoData(d, pts);
                                        std::lock_guard lock(handedOverMutex);
                                        handedOver.push_back({pts, t});
                                    }
                                });
        std::unique_ptr<bench::X264AloneEncoder> alone;
        // x264-alone reads its own copy of each frame: the program's encoder has just pulled
        // the shared one into the cache, which would spare x264-alone the reads from memory
        // that the program's encoder pays.
        std::vector<platform::VideoFrameBuffer> alonePool;
        if (pairing != Pairing::None) {
            alone = std::make_unique<bench::X264AloneEncoder>(w, h, threads, withPreset(preset));
            aloneHandle = alone->handle();
            alonePool = pool;
        }
        bench::Pacer pacer(30);
        bench::clearX264Calls();
        const double rx0 = rx.cpu();
        const double cpu0 = bench::processCpu();
        const double t0 = now();
        const auto encodeAlone = [&](int i) {
            const double captured = now();
            alone->encode(alonePool[size_t(i) % alonePool.size()], captured);
            run.pairedX264Ms.push_back((now() - captured) * 1000.0);
        };
        const auto halfAFrame = std::chrono::microseconds(1'000'000 / 60);
        for (int i = 0; i < frames; ++i) {
            pacer.wait();
            const auto tick = std::chrono::steady_clock::now();
            if (pairing == Pairing::AloneFirst) {
                encodeAlone(i);
                std::this_thread::sleep_until(tick + halfAFrame);
            }
            const auto& buffer = pool[size_t(i) % pool.size()];
            platform::VideoFrame f = buffer.view();
            // The pool outlives the encoder: the planes may be kept without a copy, as the
            // capture session's frames are.
            f.keepAlive = std::shared_ptr<const void>(std::shared_ptr<void>(), &buffer);
            f.time = now();
            times.push_back(f.time);
            enc.pushBuffer(f);
            if (pairing == Pairing::ProgramFirst) {
                std::this_thread::sleep_until(tick + halfAFrame);
                encodeAlone(i);
            }
        }
        std::sort(run.pairedX264Ms.begin(), run.pairedX264Ms.end());
        waitForQuiet([&] { return rx.received(); }, 0.3, 5.0);
        run.seconds = now() - t0;
        cpu = bench::processCpu() - cpu0 - (rx.cpu() - rx0);
    }
    rx.stop();
    service->stopServer();
    // The link frames: [u32 LE length][type][payload]; a VideoFrame ends with its f64 time.
    const auto& d = rx.data();
    // The frame a time names: the pts comes back from x264 rounded to a microsecond.
    const auto frameAt = [&times](double pts) -> std::optional<size_t> {
        auto it = std::lower_bound(times.begin(), times.end(), pts - 0.001);
        if (it == times.end() || std::fabs(*it - pts) >= 0.001) return std::nullopt;
        return size_t(it - times.begin());
    };
    std::vector<double> lat;
    std::vector<double> latencyOfFrame(times.size(), -1.0);
    for (size_t at = 0; at + 5 <= d.size();) {
        uint32_t length = 0;
        std::memcpy(&length, d.data() + at, 4);  // little-endian host
        if (length == 0 || at + 4 + length > d.size()) break;
        const uint8_t type = d[at + 4];
        const size_t end = at + 4 + length;
        if (type == uint8_t(link::LinkMessageType::VideoConfig) && length > 5 && run.avcC.empty()) {
            run.avcC.assign(d.begin() + long(at + 9), d.begin() + long(end));
        }
        if (type == uint8_t(link::LinkMessageType::VideoFrame) && length >= 9) {
            double t = 0;
            std::memcpy(&t, d.data() + end - 8, 8);
            const double arrived = rx.arrival(end - 1);
            const auto frame = frameAt(t);
            if (frame && arrived > 0) {
                lat.push_back((arrived - times[*frame]) * 1000.0);
                latencyOfFrame[*frame] = lat.back();
                run.bytes += length - 9;
                if (run.options.empty())
                    run.options = bench::x264OptionsIn(d.data() + at + 5, length - 9);
            }
        }
        at = end;
    }
    std::sort(lat.begin(), lat.end());
    std::vector<bool> handed(times.size());
    for (const auto& [pts, t] : handedOver) {
        if (const auto frame = frameAt(pts)) {
            run.toEncoderOutputMs.push_back((t - times[*frame]) * 1000.0);
            handed[*frame] = true;
        }
    }
    std::sort(run.toEncoderOutputMs.begin(), run.toEncoderOutputMs.end());
    std::vector<const bench::X264Call*> callOfFrame(times.size());
    // The session hands x264 the capture time in microseconds as the presentation time.
    const std::vector<bench::X264Call> calls = bench::takeX264Calls();
    for (const bench::X264Call& call : calls) {
        // x264-alone's calls in a paired run: after a stall its stamp can fall within a
        // millisecond of a program frame's.
        if (aloneHandle != nullptr && call.encoder == aloneHandle) continue;
        const auto frame = frameAt(double(call.pts) / 1e6);
        if (!frame) continue;
        callOfFrame[*frame] = &call;
        const double callMs = (call.end - call.start) * 1000.0;
        run.x264CallMs.push_back(callMs);
        run.toX264CallMs.push_back((call.start - times[*frame]) * 1000.0);
        const double latency = latencyOfFrame[*frame];
        if (latency >= 0) run.besidesX264CallMs.push_back(latency - callMs);
    }
    for (auto* v : {&run.x264CallMs, &run.toX264CallMs, &run.besidesX264CallMs}) {
        std::sort(v->begin(), v->end());
    }
    for (size_t i = 0; i < times.size(); ++i) {
        if (latencyOfFrame[i] >= 0) continue;
        const bench::X264Call* call = callOfFrame[i];
        (!call ? run.lostBeforeX264 : !handed[i] ? run.lostInX264 : run.lostOnLink) += 1;
        std::fprintf(stderr, "lost: frame %zu of %zu, %s", i, times.size(),
                     !call        ? "never given to x264"
                     : !handed[i] ? "encoded, not handed over"
                                  : "handed over, not received");
        if (call)
            std::fprintf(
                stderr, " (its x264 call began %.2f ms after capture, took %.2f ms, gave %d)",
                (call->start - times[i]) * 1000, (call->end - call->start) * 1000, call->size);
        if (i > 0 && callOfFrame[i - 1])
            std::fprintf(stderr, "; the frame before: call took %.2f ms",
                         (callOfFrame[i - 1]->end - callOfFrame[i - 1]->start) * 1000);
        std::fprintf(stderr, "\n");
    }
    run.offered = times.size();
    run.delivered = lat.size();
    run.latencyMs = std::move(lat);
    run.cpuSeconds = cpu;
    return run;
}

Run runProgram(const std::vector<platform::VideoFrameBuffer>& pool, int32_t w, int32_t h,
               int frames, int threads, const std::string& preset) {
    return runProgramPaired(pool, w, h, frames, threads, preset, Pairing::None);
}

Run runX264Alone(const std::vector<platform::VideoFrameBuffer>& pool, int32_t w, int32_t h,
                 int frames, int threads, const std::string& preset) {
    const double t0 = now();
    bench::clearX264Calls();
    auto x = bench::timeX264Alone(pool, w, h, frames, threads, withPreset(preset));
    Run run;
    for (const bench::X264Call& call : bench::takeX264Calls()) {
        run.x264CallMs.push_back((call.end - call.start) * 1000.0);
    }
    std::sort(run.x264CallMs.begin(), run.x264CallMs.end());
    run.seconds = now() - t0;
    run.offered = x.offered;
    run.delivered = x.delivered;
    run.cpuSeconds = x.cpuSeconds;
    run.latencyMs = std::move(x.encodeMs);
    run.bytes = x.bytes;
    run.options = std::move(x.options);
    run.avcC = std::move(x.avcC);
    return run;
}

Run runFfmpeg(const std::vector<platform::VideoFrameBuffer>& pool, int32_t w, int32_t h, int frames,
              int threads, const std::string& preset) {
    Run run;
    StreamReceiver rx(true);
    const int32_t bitrate = capture::liveBitrateForSize(w, h);
    const int64_t vbvKbit = platform::kLiveLinkEncoder.vbvBufferBytes(bitrate) * 8 / 1000;
    const std::string t = std::to_string(threads);
    // What the x264 session sets, spelled out (see X264Alone.cpp).
    const std::string x264Params =
        "threads=" + t + ":sliced-threads=" + (threads > 1 ? "1" : "0") +
        ":lookahead-threads=" + t + ":rc-lookahead=0:sync-lookahead=0:mbtree=0:bframes=0" +
        ":keyint=" + std::to_string(platform::kLiveLinkEncoder.keyFrameInterval(30)) +
        ":vbv-maxrate=" + std::to_string(vbvKbit) + ":vbv-bufsize=" + std::to_string(vbvKbit);
    std::vector<std::string> args = {
        "ffmpeg",
        "-hide_banner",
        "-loglevel",
        "error",
        "-nostats",
        "-f",
        "rawvideo",
        "-pix_fmt",
        "nv12",
        "-s",
        std::to_string(w) + "x" + std::to_string(h),
        "-r",
        "30",
        "-i",
        "pipe:0",
        "-an",
        "-c:v",
        "libx264",
        "-preset",
        preset,
        "-profile:v",
        "baseline",
        "-threads",
        t,
        "-b:v",
        std::to_string(bitrate / 1000) + "k",
        "-x264-params",
        x264Params,
        "-fps_mode",
        "passthrough",
        "-flush_packets",
        "1",
        "-f",
        "h264",
        "tcp://127.0.0.1:" + std::to_string(rx.port()) + "?tcp_nodelay=1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    if (pipe(in) != 0) return run;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start ffmpeg\n");
        close(in[1]);
        return run;
    }
    std::vector<double> times;
    bench::Pacer pacer(30);
    const double t0 = now();
    for (int i = 0; i < frames; ++i) {
        pacer.wait();
        const auto& f = pool[size_t(i) % pool.size()];
        times.push_back(now());
        const uint8_t* planes[2] = {f.y.data(), f.uv.data()};
        const size_t sizes[2] = {f.y.size(), f.uv.size()};
        for (int p = 0; p < 2; ++p) {
            size_t done = 0;
            while (done < sizes[p]) {
                const ssize_t k = write(in[1], planes[p] + done, sizes[p] - done);
                if (k <= 0) break;
                done += size_t(k);
            }
        }
    }
    close(in[1]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    rx.join();
    run.seconds = now() - t0;
    run.cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    const auto ends = pictureEnds(rx.data());
    for (size_t k = 0; k < ends.size() && k < times.size(); ++k) {
        const double arrived = rx.arrival(ends[k]);
        if (arrived > 0) run.latencyMs.push_back((arrived - times[k]) * 1000.0);
    }
    std::sort(run.latencyMs.begin(), run.latencyMs.end());
    run.offered = times.size();
    run.delivered = run.latencyMs.size();
    run.bytes = rx.data().size();
    run.options = bench::x264OptionsIn(rx.data().data(), rx.data().size());
    return run;
}

std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

long rssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

class DiscardingDelegate final : public capture::CaptureDelegate {
  public:
    std::atomic<uint64_t> frames{0}, bytes{0};
    std::atomic<double> firstConfig{0}, firstFrame{0}, firstAudio{0};
    void onVideoCodecExtraData(std::span<const uint8_t>, int32_t, int32_t) override {
        double zero = 0;
        firstConfig.compare_exchange_strong(zero, now());
    }
    void onVideoData(std::span<const uint8_t> f, double) override {
        double zero = 0;
        firstFrame.compare_exchange_strong(zero, now());
        frames++;
        bytes += f.size();
    }
    void onAudioCodecExtraData(std::span<const uint8_t>, int32_t, int32_t) override {
        double zero = 0;
        firstAudio.compare_exchange_strong(zero, now());
    }
    void onAudioData(std::span<const uint8_t>, double) override {}
    void onCapturePhoto(std::span<const uint8_t>) override {}
    int64_t orientationLast() const override { return 3; }
};

// From startup to the first AudioConfig, VideoConfig and VideoFrame, over a few capture runs.
int timeToFirstMedia(const std::string& preset) {
    auto& server = capture::CameraServer::server();
    capture::CaptureBackends b;
    b.compression =
        std::make_shared<platform::linux_backend::X264CompressionFactory>(withPreset(preset));
    server.setBackends(b);
    platform::setLogSink([](const std::string&) {});
    for (int run = 0; run < 3; ++run) {
        auto delegate = std::make_shared<DiscardingDelegate>();
        server.setVistreloViewController(delegate);
        server.setHasPreviousSession(false);
        const double t0 = now();
        server.startup();
        while (delegate->firstFrame.load() == 0 && now() < t0 + 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server.shutdown();
        std::printf(
            "startup to first AudioConfig %.0f ms, VideoConfig %.0f ms, VideoFrame %.0f ms "
            "(1920x1080)\n",
            (delegate->firstAudio - t0) * 1000, (delegate->firstConfig - t0) * 1000,
            (delegate->firstFrame - t0) * 1000);
    }
    server.setVistreloViewController({});
    platform::setLogSink({});
    return 0;
}

int soak(int seconds, const std::string& preset) {
    auto& server = capture::CameraServer::server();
    capture::CaptureBackends b;
    b.compression =
        std::make_shared<platform::linux_backend::X264CompressionFactory>(withPreset(preset));
    b.jpeg = platform::linux_backend::makeTurboJpegEncoder();
    server.setBackends(b);
    auto delegate = std::make_shared<DiscardingDelegate>();
    server.setVistreloViewController(delegate);
    platform::setLogSink([](const std::string&) {});
    server.startup();
    std::printf("soak: 1920x1080 synthetic back camera, %d s\n", seconds);
    for (int t = 0; t <= seconds; t += 10) {
        std::printf("t=%4d s  rss=%ld KiB  frames=%llu\n", t, rssKiB(),
                    static_cast<unsigned long long>(delegate->frames.load()));
        std::fflush(stdout);
        if (t < seconds) std::this_thread::sleep_for(std::chrono::seconds(10));
    }
    server.shutdown();
    return 0;
}

// The sides in their fixed order; rounds turn it.
enum Side { kProgram, kX264, kFfmpeg, kSides };
const char* const kSideNames[kSides] = {"program", "x264-alone", "ffmpeg"};

using Runner = Run (*)(const std::vector<platform::VideoFrameBuffer>&, int32_t, int32_t, int, int,
                       const std::string&);
const Runner kRunners[kSides] = {runProgram, runX264Alone, runFfmpeg};

struct Spread {
    double median = 0, low = 0, high = 0;
};
Spread spread(const std::vector<double>& v) {
    if (v.empty()) return {};
    return {bench::median(v), *std::min_element(v.begin(), v.end()),
            *std::max_element(v.begin(), v.end())};
}

std::string spreadText(const Spread& s, int precision) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f (%.*f-%.*f)", precision, s.median, precision, s.low,
                  precision, s.high);
    return text;
}

// Tokens of `a` missing from `b`.
std::string optionsMissing(const std::string& a, const std::string& b) {
    std::istringstream ia(a), ib(b);
    std::vector<std::string> ta, tb;
    for (std::string t; ia >> t;) ta.push_back(t);
    for (std::string t; ib >> t;) tb.push_back(t);
    std::string out;
    for (const auto& t : ta) {
        if (std::find(tb.begin(), tb.end(), t) == tb.end()) out += (out.empty() ? "" : " ") + t;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    int seconds = 10;
    int rounds = 3;
    int threads = 4;
    int soakSeconds = 0;
    bool startup = false;
    std::vector<int> heights = {720, 1080};
    std::string preset = platform::kLiveLinkEncoder.preset;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--startup") {
            startup = true;
            continue;
        }
        if (a == "--seconds") seconds = std::max(1, std::atoi(value));
        if (a == "--rounds") rounds = std::max(1, std::atoi(value));
        if (a == "--threads") threads = std::clamp(std::atoi(value), 1, 16);
        if (a == "--preset") preset = value;
        if (a == "--soak") soakSeconds = std::atoi(value);
        if (a == "--sizes") {
            heights.clear();
            std::istringstream list(value);
            for (std::string h; std::getline(list, h, ',');)
                heights.push_back(std::atoi(h.c_str()));
        }
        ++i;
    }
    if (soakSeconds > 0) return soak(soakSeconds, preset);
    if (startup) return timeToFirstMedia(preset);
    platform::setLogSink([](const std::string&) {});

    std::printf(
        "x264 preset %s, Baseline, ABR at the live bit rate, VBV = bit rate over 1 s, keyint "
        "240, no look-ahead; %d x264 threads (sliced) on every side (program, x264-alone, "
        "ffmpeg -threads %d); %d rounds of %d s at 30 fps after a warm-up round, order turning; "
        "load average %s\n",
        preset.c_str(), threads, threads, rounds, seconds, loadAverage().c_str());
    std::printf("%-10s %-11s %-22s %-19s %-19s %6s %6s %6s %7s %-14s %6s\n", "size", "side",
                "cpu/frame ms", "cpu / x264-alone", "cpu / ffmpeg", "p50 ms", "p95", "p99",
                "p99max", "lost", "kbit/s");
    std::vector<std::string> verdicts;
    std::vector<std::string> options[kSides];
    bool sameParameterSets = true;
    for (const int height : heights) {
        const int32_t h = height;
        const int32_t w = height == 1080 ? 1920 : height == 480 ? 640 : height * 16 / 9;
        const auto pool = bench::syntheticFrames(w, h, 90);
        const int frames = seconds * 30;
        for (int s = 0; s < kSides; ++s)
            kRunners[s](pool, w, h, std::min(frames, 90), threads,
                        preset);  // warm-up
        std::vector<Run> runs[kSides];
        std::vector<Run> pairedRuns;
        for (int r = 0; r < rounds; ++r) {
            for (int k = 0; k < kSides; ++k) {
                const int s = (k + r) % kSides;
                runs[s].push_back(kRunners[s](pool, w, h, frames, threads, preset));
            }
            pairedRuns.push_back(
                runProgramPaired(pool, w, h, frames, threads, preset,
                                 r % 2 == 0 ? Pairing::ProgramFirst : Pairing::AloneFirst));
        }
        for (int r = 0; r < rounds; ++r) {
            sameParameterSets = sameParameterSets && !runs[kX264][size_t(r)].avcC.empty() &&
                                runs[kProgram][size_t(r)].avcC == runs[kX264][size_t(r)].avcC;
        }
        std::vector<double> p50Over, p99Over, vsX264, vsFfmpeg;
        for (int r = 0; r < rounds; ++r) {
            const Run& p = runs[kProgram][size_t(r)];
            const Run& x = runs[kX264][size_t(r)];
            const Run& f = runs[kFfmpeg][size_t(r)];
            vsX264.push_back(p.cpuPerFrameMs() / std::max(1e-9, x.cpuPerFrameMs()));
            vsFfmpeg.push_back(p.cpuPerFrameMs() / std::max(1e-9, f.cpuPerFrameMs()));
            p50Over.push_back(bench::percentile(p.latencyMs, 0.50) -
                              bench::percentile(x.latencyMs, 0.50));
            p99Over.push_back(bench::percentile(p.latencyMs, 0.99) -
                              bench::percentile(x.latencyMs, 0.99));
        }
        for (int s = 0; s < kSides; ++s) {
            std::vector<double> cpu, p50, p95, p99, rateX, rateF;
            size_t lost = 0;
            std::string lostRounds;
            double bits = 0, secs = 0;
            for (int r = 0; r < rounds; ++r) {
                const Run& run = runs[s][size_t(r)];
                cpu.push_back(run.cpuPerFrameMs());
                p50.push_back(bench::percentile(run.latencyMs, 0.50));
                p95.push_back(bench::percentile(run.latencyMs, 0.95));
                p99.push_back(bench::percentile(run.latencyMs, 0.99));
                rateX.push_back(run.cpuPerFrameMs() /
                                std::max(1e-9, runs[kX264][size_t(r)].cpuPerFrameMs()));
                rateF.push_back(run.cpuPerFrameMs() /
                                std::max(1e-9, runs[kFfmpeg][size_t(r)].cpuPerFrameMs()));
                lost += run.lost();
                lostRounds += (r ? "/" : "") + std::to_string(run.lost());
                bits += double(run.bytes) * 8;
                secs += double(run.offered) / 30.0;
                if (!run.options.empty()) options[s].push_back(run.options);
            }
            const std::string lostText = lost ? lostRounds + " LOST" : "0";
            std::printf("%4dx%-5d %-11s %-22s %-19s %-19s %6.2f %6.2f %6.2f %7.2f %-14s %6.0f\n", w,
                        h, kSideNames[s], spreadText(spread(cpu), 2).c_str(),
                        s == kX264 ? "1" : spreadText(spread(rateX), 2).c_str(),
                        s == kFfmpeg ? "1" : spreadText(spread(rateF), 2).c_str(),
                        bench::median(p50), bench::median(p95), bench::median(p99),
                        *std::max_element(p99.begin(), p99.end()), lostText.c_str(),
                        bits / 1000 / std::max(1e-9, secs));
            std::fflush(stdout);
        }
        {
            std::vector<double> e50, e99, q50, q99, b50, b99, c50, c99;
            for (int r = 0; r < rounds; ++r) {
                const Run& p = runs[kProgram][size_t(r)];
                const Run& x = runs[kX264][size_t(r)];
                e50.push_back(bench::percentile(p.toEncoderOutputMs, 0.50));
                e99.push_back(bench::percentile(p.toEncoderOutputMs, 0.99));
                q50.push_back(bench::percentile(p.toX264CallMs, 0.50));
                q99.push_back(bench::percentile(p.toX264CallMs, 0.99));
                b50.push_back(bench::percentile(p.besidesX264CallMs, 0.50));
                b99.push_back(bench::percentile(p.besidesX264CallMs, 0.99));
                c50.push_back(bench::percentile(p.x264CallMs, 0.50) -
                              bench::percentile(x.x264CallMs, 0.50));
                c99.push_back(bench::percentile(p.x264CallMs, 0.99) -
                              bench::percentile(x.x264CallMs, 0.99));
            }
            size_t beforeX264 = 0, inX264 = 0, onLink = 0;
            for (const auto* set : {&runs[kProgram], &pairedRuns}) {
                for (const Run& run : *set) {
                    beforeX264 += run.lostBeforeX264;
                    inX264 += run.lostInX264;
                    onLink += run.lostOnLink;
                }
            }
            char split[800];
            std::snprintf(split, sizeof split,
                          "%dx%d: the program's latency to the encoder's hand-over to the link: "
                          "p50 %.2f ms, p99 %.2f ms; from capture to its x264 call p50 %.3f ms, "
                          "p99 %.3f ms; its sender latency less its own x264 call, frame by "
                          "frame: p50 %.2f ms, p99 %.2f ms; its x264 calls against x264-alone's: "
                          "p50 %+.2f ms, p99 %+.2f ms; its frames lost in all its runs: %zu never "
                          "given to x264, %zu encoded but not handed over, %zu handed over but "
                          "not received",
                          w, h, bench::median(e50), bench::median(e99), bench::median(q50),
                          bench::median(q99), bench::median(b50), bench::median(b99),
                          bench::median(c50), bench::median(c99), beforeX264, inX264, onLink);
            verdicts.push_back(split);
        }
        {
            // The yardstick that timing x264_encoder_encode inside the program (uprobes, or
            // X264CallLog here) gives: the sender latency against the program's own x264 calls,
            // over every program run (separate and paired), so that x264's call meets the same
            // machine, thread and moment as the program around it.
            std::vector<double> o50, o99;
            for (const auto* set : {&runs[kProgram], &pairedRuns}) {
                for (const Run& run : *set) {
                    o50.push_back(bench::percentile(run.latencyMs, 0.50) -
                                  bench::percentile(run.x264CallMs, 0.50));
                    o99.push_back(bench::percentile(run.latencyMs, 0.99) -
                                  bench::percentile(run.x264CallMs, 0.99));
                }
            }
            const double m50 = bench::median(o50), m99 = bench::median(o99);
            char own[400];
            std::snprintf(own, sizeof own,
                          "%dx%d: sender latency against the program's own x264 calls, over its "
                          "%zu runs: p50 %+.2f ms (spread %+.2f..%+.2f; goal <= 0.5: %s), p99 "
                          "%+.2f ms (goal <= 2: %s)",
                          w, h, o50.size(), m50, *std::min_element(o50.begin(), o50.end()),
                          *std::max_element(o50.begin(), o50.end()), m50 <= 0.5 ? "met" : "MISSED",
                          m99, m99 <= 2 ? "met" : "MISSED");
            verdicts.push_back(own);
        }
        {
            // Per order, then the mean of the two orders' medians: whichever encoder goes
            // first after the tick may meet the machine differently, and the mean cancels that.
            std::vector<double> o50[2], o99[2], p50, p99, x50, x99, c50, b50;
            size_t lost = 0;
            for (size_t r = 0; r < pairedRuns.size(); ++r) {
                const Run& run = pairedRuns[r];
                p50.push_back(bench::percentile(run.latencyMs, 0.50));
                p99.push_back(bench::percentile(run.latencyMs, 0.99));
                x50.push_back(bench::percentile(run.pairedX264Ms, 0.50));
                x99.push_back(bench::percentile(run.pairedX264Ms, 0.99));
                o50[r % 2].push_back(p50.back() - x50.back());
                o99[r % 2].push_back(p99.back() - x99.back());
                c50.push_back(bench::percentile(run.x264CallMs, 0.50));
                b50.push_back(bench::percentile(run.besidesX264CallMs, 0.50));
                lost += run.lost();
            }
            const auto ofOrders = [](const std::vector<double>(&v)[2]) {
                return v[1].empty() ? bench::median(v[0])
                                    : (bench::median(v[0]) + bench::median(v[1])) / 2;
            };
            const double m50 = ofOrders(o50), m99 = ofOrders(o99);
            char paired[800];
            std::snprintf(paired, sizeof paired,
                          "%dx%d, the program and x264-alone in one run, each frame to both half "
                          "a frame apart: program p50 %.2f ms, p99 %.2f ms; x264-alone p50 %.2f "
                          "ms, p99 %.2f ms; latency over x264's with the program first p50 "
                          "%+.2f, p99 %+.2f ms, with x264-alone first p50 %+.2f, p99 %+.2f ms; "
                          "mean of the two: p50 %+.2f ms (goal <= 0.5: %s), p99 %+.2f ms (goal "
                          "<= 2: %s); program frames lost %zu; the program's own x264 call p50 "
                          "%.2f ms, its latency less that call p50 %.2f ms",
                          w, h, bench::median(p50), bench::median(p99), bench::median(x50),
                          bench::median(x99), bench::median(o50[0]), bench::median(o99[0]),
                          bench::median(o50[1]), bench::median(o99[1]), m50,
                          m50 <= 0.5 ? "met" : "MISSED", m99, m99 <= 2 ? "met" : "MISSED", lost,
                          bench::median(c50), bench::median(b50));
            verdicts.push_back(paired);
        }
        char line[400];
        size_t programLost = 0;
        for (const auto& run : runs[kProgram]) programLost += run.lost();
        const double rx = bench::median(vsX264), rf = bench::median(vsFfmpeg);
        const double o50 = bench::median(p50Over), o99 = bench::median(p99Over);
        std::snprintf(line, sizeof line,
                      "%dx%d: cpu %.2f x x264-alone (goal <= 1.15: %s), %.2f x ffmpeg (goal <= "
                      "0.9: %s); latency p50 %+.2f ms over x264's encode p50 (goal <= 0.5: %s), "
                      "p99 %+.2f ms over its p99 (goal <= 2: %s); frames lost %zu (goal 0: %s)",
                      w, h, rx, rx <= 1.15 ? "met" : "MISSED", rf, rf <= 0.9 ? "met" : "MISSED",
                      o50, o50 <= 0.5 ? "met" : "MISSED", o99, o99 <= 2 ? "met" : "MISSED",
                      programLost, programLost == 0 ? "met" : "MISSED");
        verdicts.push_back(line);
    }
    std::printf("load average after: %s\n", loadAverage().c_str());
    for (const auto& v : verdicts) std::printf("%s\n", v.c_str());
    // The program's x264 writes no option text (no SEI in its stream): its SPS and PPS are
    // compared instead. ffmpeg's and x264-alone's option texts are compared whole.
    std::printf("SPS and PPS of the program and x264-alone: %s\n",
                sameParameterSets ? "identical" : "DIFFERENT");
    if (!options[kX264].empty()) {
        const std::string& ref = options[kX264].back();
        for (int s : {kProgram, kFfmpeg}) {
            if (options[s].empty()) {
                std::printf("x264 options of %s: not in its stream\n", kSideNames[s]);
                continue;
            }
            const std::string& o = options[s].back();
            const std::string extra = optionsMissing(o, ref), missing = optionsMissing(ref, o);
            std::printf("x264 options of %s against x264-alone (last size): %s%s%s%s%s\n",
                        kSideNames[s], extra.empty() && missing.empty() ? "identical" : "",
                        extra.empty() ? "" : "its own: ", extra.c_str(),
                        missing.empty() ? "" : "; x264-alone's: ", missing.c_str());
        }
    }
    return 0;
}
