// Encodes and sends 720p30 and 1080p30 synthetic camera frames with H264Encode (libx264 behind
// the platform compression session) and, side by side, with ffmpeg's libx264 at the same
// settings (same raw NV12 frames, preset, real-time tuning, bit rate, VBV, key-frame interval),
// both sending Annex B H.264 over TCP on 127.0.0.1. Reports CPU time per frame and sender
// latency (frame time to the arrival of the frame's last byte at the loopback receiver).
//
//   bench_capture_encode [--seconds N] [--preset superfast] [--slices N] [--ffmpeg-threads N]
//                        [--soak SECONDS]
//
// --slices sets our x264 threads (sliced above 1; 0, the default, is the program's own choice).
// ffmpeg runs with its own default threading unless --ffmpeg-threads N gives its -threads.
//
// --soak runs the whole CameraServer pipeline (synthetic back camera, High preset) for the
// given time and prints the resident set size every ten seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/CameraServer.h"
#include "capture/H264Encode.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/linux/TurboJpegEncoder.h"
#include "platform/linux/X264Compression.h"
#include "platform/sim/SyntheticCamera.h"

extern char** environ;

namespace {

using namespace vistrelo;

// The live link's settings with another preset (the factory keeps its own copy of the text).
platform::H264EncoderSettings withPreset(const std::string& preset) {
    platform::H264EncoderSettings settings = platform::kLiveLinkEncoder;
    settings.preset = preset.c_str();
    return settings;
}

double now() {
    return platform::monotonicSeconds();
}
double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
double processCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Accepts one connection on 127.0.0.1 and keeps every byte with its arrival time.
class Receiver {
  public:
    Receiver() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 1);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Receiver() {
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    void join() { thread_.join(); }
    // Arrival time of the byte at `offset`.
    double arrival(size_t offset) const {
        auto it = std::upper_bound(
            ends_.begin(), ends_.end(), offset,
            [](size_t o, const std::pair<size_t, double>& e) { return o < e.first; });
        return it == ends_.end() ? -1.0 : it->second;
    }
    const std::vector<uint8_t>& data() const { return data_; }
    double cpu() const { return cpu_; }

  private:
    void run() {
        const double cpu0 = threadCpu();
        const int c = accept(fd_, nullptr, nullptr);
        std::vector<uint8_t> buf(1 << 20);
        for (;;) {
            const ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            const double t = now();
            data_.insert(data_.end(), buf.begin(), buf.begin() + n);
            ends_.push_back({data_.size(), t});
        }
        close(c);
        cpu_ = threadCpu() - cpu0;
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::vector<uint8_t> data_;
    std::vector<std::pair<size_t, double>> ends_;  // cumulative end offset, arrival time
    double cpu_ = 0;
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

struct Result {
    double cpuPerFrameMs = 0;
    double latencyMeanMs = 0, latencyP50Ms = 0, latencyP95Ms = 0;
    size_t frames = 0;
    size_t bytes = 0;
};

Result summarize(const Receiver& rx, const std::vector<double>& frameTimes, double cpu) {
    Result r;
    const auto ends = pictureEnds(rx.data());
    r.frames = ends.size();
    r.bytes = rx.data().size();
    std::vector<double> lat;
    for (size_t k = 0; k < ends.size() && k < frameTimes.size(); ++k) {
        const double t = rx.arrival(ends[k]);
        if (t > 0) lat.push_back((t - frameTimes[k]) * 1000.0);
    }
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        double sum = 0;
        for (double x : lat) sum += x;
        r.latencyMeanMs = sum / double(lat.size());
        r.latencyP50Ms = lat[lat.size() / 2];
        r.latencyP95Ms = lat[std::min(lat.size() - 1, lat.size() * 95 / 100)];
    }
    r.cpuPerFrameMs = frameTimes.empty() ? 0 : cpu * 1000.0 / double(frameTimes.size());
    return r;
}

std::vector<platform::VideoFrameBuffer> makeFrames(int32_t w, int32_t h, int n) {
    platform::sim::SyntheticCamera cam(platform::sim::backCameraTraits());
    std::vector<platform::VideoFrameBuffer> frames;
    platform::VideoFrameBuffer scene = platform::VideoFrameBuffer::make(w, h);
    for (int i = 0; i < n; ++i) {
        platform::VideoFrameBuffer out = platform::VideoFrameBuffer::make(w, h);
        platform::sim::SyntheticCamera::DrawState st;
        st.frameNumber = uint64_t(i);
        st.zoom = 1.0 + 0.5 * double(i) / n;
        cam.draw(st, scene, out);
        frames.push_back(std::move(out));
    }
    return frames;
}

int connectTo(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

void sendAll(int s, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = send(s, p, n, MSG_NOSIGNAL);
        if (k <= 0) return;
        p += k;
        n -= size_t(k);
    }
}

Result runOurs(const std::vector<platform::VideoFrameBuffer>& pool, int32_t w, int32_t h,
               int frames, const std::string& preset, int sliceThreads) {
    Receiver rx;
    const int s = connectTo(rx.port());
    std::vector<uint8_t> annexB;
    std::mutex m;
    const double cpu0 = processCpu();
    std::vector<double> times;
    {
        capture::H264Encode enc(
            std::make_shared<platform::linux_backend::X264CompressionFactory>(withPreset(preset),
                                                                              sliceThreads),
            w, h, 30, capture::liveBitrateForSize(w, h), true, 0,
            [&](std::span<const uint8_t> d, bool config, double, double) {
                if (config) {
                    // SPS and PPS from the avcC record, in band.
                    if (d.size() < 8) return;
                    const size_t spsLen = size_t(d[6]) << 8 | d[7];
                    const size_t ppsAt = 8 + spsLen + 1;
                    if (ppsAt + 2 > d.size()) return;
                    const size_t ppsLen = size_t(d[ppsAt]) << 8 | d[ppsAt + 1];
                    static const uint8_t sc[4] = {0, 0, 0, 1};
                    std::vector<uint8_t> out(sc, sc + 4);
                    out.insert(out.end(), d.begin() + 8, d.begin() + 8 + long(spsLen));
                    out.insert(out.end(), sc, sc + 4);
                    out.insert(out.end(), d.begin() + long(ppsAt) + 2,
                               d.begin() + long(ppsAt + 2 + ppsLen));
                    sendAll(s, out.data(), out.size());
                    return;
                }
                annexB.assign(d.begin(), d.end());
                for (size_t i = 0; i + 4 <= annexB.size();) {
                    const size_t n = size_t(annexB[i]) << 24 | size_t(annexB[i + 1]) << 16 |
                                     size_t(annexB[i + 2]) << 8 | annexB[i + 3];
                    annexB[i] = annexB[i + 1] = annexB[i + 2] = 0;
                    annexB[i + 3] = 1;
                    i += 4 + n;
                }
                sendAll(s, annexB.data(), annexB.size());
            });
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(next);
            next += std::chrono::nanoseconds(1'000'000'000 / 30);
            const auto& buffer = pool[size_t(i) % pool.size()];
            platform::VideoFrame f = buffer.view();
            // The pool outlives the encoder: the planes may be kept without a copy, as the
            // capture session's frames are.
            f.keepAlive = std::shared_ptr<const void>(std::shared_ptr<void>(), &buffer);
            f.time = now();
            times.push_back(f.time);
            enc.pushBuffer(f);
        }
        // Let the last frames come out before the encoder goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    shutdown(s, SHUT_WR);
    close(s);
    rx.join();
    const double cpu = processCpu() - cpu0 - rx.cpu();
    return summarize(rx, times, cpu);
}

// `ffmpegThreads` < 0 leaves ffmpeg's threading at its default.
Result runFfmpeg(const std::vector<platform::VideoFrameBuffer>& pool, int32_t w, int32_t h,
                 int frames, const std::string& preset, int ffmpegThreads) {
    Receiver rx;
    const int32_t bitrate = capture::liveBitrateForSize(w, h);
    const std::string rate = std::to_string(bitrate / 1000) + "k";
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(rx.port());
    std::vector<std::string> args = {"ffmpeg",      "-hide_banner",
                                     "-loglevel",   "error",
                                     "-nostats",    "-f",
                                     "rawvideo",    "-pix_fmt",
                                     "nv12",        "-s",
                                     size,          "-r",
                                     "30",          "-i",
                                     "pipe:0",      "-c:v",
                                     "libx264",     "-preset",
                                     preset,        "-tune",
                                     "zerolatency", "-profile:v",
                                     "baseline",    "-b:v",
                                     rate,          "-maxrate",
                                     rate,          "-bufsize",
                                     rate,          "-g",
                                     "240",         "-bf",
                                     "0",           "-flush_packets",
                                     "1",           "-f",
                                     "h264",        url};
    if (ffmpegThreads >= 0) {
        args.insert(args.end() - 3, {"-threads", std::to_string(ffmpegThreads)});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    if (pipe(in) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start ffmpeg\n");
        return {};
    }
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    std::vector<double> times;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::nanoseconds(1'000'000'000 / 30);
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
    const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return summarize(rx, times, cpu);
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
void timeToFirstMedia(const std::string& preset) {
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

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    int seconds = 10;
    int soakSeconds = 0;
    int slices = 0;          // our x264 threads; 0: the program's default
    int ffmpegThreads = -1;  // ffmpeg's -threads; -1: ffmpeg's default
    std::string preset = platform::kLiveLinkEncoder.preset;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--preset") preset = argv[i + 1];
        if (a == "--soak") soakSeconds = std::atoi(argv[i + 1]);
        if (a == "--slices") slices = std::clamp(std::atoi(argv[i + 1]), 0, 16);
        if (a == "--ffmpeg-threads") ffmpegThreads = std::clamp(std::atoi(argv[i + 1]), 0, 64);
    }
    slices =
        platform::linux_backend::X264CompressionFactory(withPreset(preset), slices).sliceThreads();
    const std::string ffmpegThreadText =
        ffmpegThreads < 0 ? std::string("default") : std::to_string(ffmpegThreads);
    if (soakSeconds > 0) return soak(soakSeconds, preset);
    timeToFirstMedia(preset);
    std::printf(
        "x264 preset %s, Baseline, real time, ABR with VBV = bit rate over 1 s, keyint 240, "
        "%d s at 30 fps per run, our x264 threads %d%s, ffmpeg -threads %s\n",
        preset.c_str(), seconds, slices, slices > 1 ? " (sliced)" : "", ffmpegThreadText.c_str());
    std::printf("%-10s %-8s %8s %12s %10s %10s %10s %10s\n", "size", "encoder", "frames",
                "cpu/frame ms", "lat mean", "lat p50", "lat p95", "kbit/s");
    for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
        const auto pool = makeFrames(w, h, 90);
        const int frames = seconds * 30;
        const Result ours = runOurs(pool, w, h, frames, preset, slices);
        const Result ff = runFfmpeg(pool, w, h, frames, preset, ffmpegThreads);
        for (auto& [name, r] : {std::pair{"vistrelo", ours}, std::pair{"ffmpeg", ff}}) {
            std::printf("%4dx%-5d %-8s %8zu %12.2f %10.2f %10.2f %10.2f %10.0f\n", w, h, name,
                        r.frames, r.cpuPerFrameMs, r.latencyMeanMs, r.latencyP50Ms, r.latencyP95Ms,
                        double(r.bytes) * 8.0 / 1000.0 / seconds);
        }
        std::printf("%4dx%-5d ratio    cpu %.2f  latency(mean) %.2f\n", w, h,
                    ours.cpuPerFrameMs / std::max(1e-9, ff.cpuPerFrameMs),
                    ours.latencyMeanMs / std::max(1e-9, ff.latencyMeanMs));
        std::fflush(stdout);
    }
    return 0;
}
