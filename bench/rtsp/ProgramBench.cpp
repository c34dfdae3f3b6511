// Whole-program RTSP benchmarks: the camera program (`vistrelo --headless --rtsp=PORT`, its
// synthetic camera and its own encoder) beside GStreamer's RTSP server encoding the same
// synthetic frames with x264enc at the settings our stream's x264 options SEI names
// (gst_camera_server.py), in the same run, in alternating order. The players are this
// program's own (BenchPlayers.h), all on one thread, setting up the video track only.
//
//   bench_rtsp_program idr    [--trials 10] [--transports udp,tcp]
//       PLAY to the first complete, decodable IDR picture at the player (its last packet in,
//       with the parameter sets known), for a player joining a running stream (one resident
//       player keeps each server's stream going). Both servers make a key frame on PLAY.
//   bench_rtsp_program fanout [--clients 1,10,50] [--rounds 3] [--seconds 8] [--transports ...]
//                             [--before PATH] [--settle 1]
//       CPU of the whole server process (every thread: capture or frame feeding, encoder,
//       packetising, sending) per RTP packet and per picture delivered to the players, and the
//       packets missing at the players by sequence number, at N players. A fresh server per
//       run, one warm-up run each first. --before: an earlier build of the program as a third
//       server ("before") in the same rounds. --settle: seconds between every player
//       playing and the window (both encoders' rate control runs below its target for the
//       first seconds of a stream, ours more; 20 s windows show the steady rates).
//   bench_rtsp_program relay  [--clients 50] [--rounds 3] [--seconds 8] [--transports ...]
//       N viewers on the camera directly, and N viewers on scripts/rtsp-relay in front of it:
//       the camera's CPU, the relay's, the camera sessions played and the loss at the viewers.
//
// Common options: --size 1920x1080 --fps 30 --vistrelo PATH --gst-script PATH --relay PATH
// --gst-aud off|on. x264enc writes an access unit delimiter before every picture unless told
// not to, and its payloader sends each as a packet of its own; our encoder writes none, so by
// default GStreamer's are turned off too (on: x264enc's default, for comparison).
// CPU is the scheduler run time of every thread of the server's process
// (/proc/PID/task/*/schedstat); UDP players have 4 MiB receive buffers, so what they miss was
// not sent or was lost before their socket.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchPlayers.h"
#include "platform/VideoFrame.h"
#include "platform/sim/SyntheticCamera.h"

using namespace vistrelo;
using namespace std::chrono_literals;
using bench::BenchClock;

namespace {

struct Settings {
    std::string mode;
    int width = 1920, height = 1080, fps = 30;
    int trials = 10, rounds = 3;
    double seconds = 8;
    double settle = 1;  // seconds from every player playing to the window's start
    std::vector<int> clients = {1, 10, 50};
    std::vector<std::string> transports = {"udp", "tcp"};
    std::string vistrelo = VISTRELO_PROGRAM;
    std::string gstScript = VISTRELO_GST_CAMERA_SCRIPT;
    std::string relay = VISTRELO_RELAY_SCRIPT;
    std::string before;   // an earlier build of the program, measured beside (fan-out)
    bool gstAud = false;  // x264enc's access unit delimiters, which our encoder does not write
    std::string dir;
};

double cpuSeconds(pid_t pid, int* threads = nullptr) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    int count = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name + "/schedstat");
            unsigned long long ns = 0;
            if (in >> ns) total += static_cast<double>(ns) / 1e9;
            ++count;
        }
        ::closedir(d);
    }
    if (threads) *threads = count;
    return total;
}

// A child process whose output goes to a file, read back for the lines it prints.
class Child {
  public:
    Child(std::vector<std::string> argv, const std::string& log,
          const std::vector<std::string>& env = {})
        : log_(log) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // Ends with the bench, however the bench ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(20ms);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string output() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The rest of the first line of the output that starts with `prefix`, waiting for it.
    std::string waitFor(const std::string& prefix, std::chrono::seconds limit = 30s) const {
        const auto deadline = BenchClock::now() + limit;
        while (BenchClock::now() < deadline) {
            std::istringstream lines(output());
            std::string line;
            while (std::getline(lines, line)) {
                const size_t at = line.find(prefix);
                if (at != std::string::npos) return line.substr(at + prefix.size());
            }
            if (::waitpid(pid_, nullptr, WNOHANG) != 0) return {};
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }
    size_t count(const std::string& needle) const {
        const std::string text = output();
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

  private:
    pid_t pid_ = -1;
    std::string log_;
};

// A server under test: its process and the URL players open.
struct Server {
    std::string name;
    std::unique_ptr<Child> child;
    std::string url;
};

int freePort() {
    static int next = 20000 + static_cast<int>(::getpid() % 5000) * 2;
    return next += 2;
}

Server startOurs(const Settings& s, const std::string& tag, const std::string& program = {}) {
    Server server{"vistrelo", nullptr, ""};
    for (int attempt = 0; attempt < 5 && server.url.empty(); ++attempt) {
        const std::string home = s.dir + "/home-" + tag;
        std::filesystem::create_directories(home);
        const int port = freePort();
        server.child = std::make_unique<Child>(
            std::vector<std::string>{program.empty() ? s.vistrelo : program, "--headless",
                                     "--rtsp=" + std::to_string(port)},
            s.dir + "/" + tag + "-" + std::to_string(attempt) + ".log",
            std::vector<std::string>{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                                     "XDG_DATA_HOME=" + home + "/data"});
        if (server.child->waitFor("RTSP server: open ").empty()) continue;
        server.url = "rtsp://127.0.0.1:" + std::to_string(port) + "/";
    }
    return server;
}

Server startGst(const Settings& s, const std::string& frames, const std::string& x264,
                const std::string& tag) {
    Server server{"gst-rtsp", nullptr, ""};
    server.child = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", s.gstScript, frames, std::to_string(s.width),
                                 std::to_string(s.height), std::to_string(s.fps), "--x264", x264,
                                 "--key-on-play", s.gstAud ? "--aud" : "--no-aud"},
        s.dir + "/" + tag + ".log");
    const std::string port = server.child->waitFor("port ", 60s);
    if (!port.empty()) server.url = "rtsp://127.0.0.1:" + port + "/";
    return server;
}

Server startRelay(const Settings& s, const std::string& camera, const std::string& tag) {
    Server server{"relay", nullptr, ""};
    server.child = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", s.relay, camera, "--address", "127.0.0.1",
                                 "--port", "0", "--path", "/camera"},
        s.dir + "/" + tag + ".log");
    const std::string url = server.child->waitFor("serving ", 60s);
    if (!url.empty()) server.url = url.substr(0, url.find(' '));
    return server;
}

// Adds a player, retrying while the server is not ready to describe its stream (ours answers
// 503 until its encoder's first configuration).
bench::Player* addPlayer(bench::Players& players, const std::string& url, bool tcp,
                         std::string& error) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (auto* p = players.add(url, tcp, error)) return p;
        std::this_thread::sleep_for(200ms);
    }
    return nullptr;
}

// The synthetic back camera's pictures, as the program draws them, for GStreamer's encoder.
std::string writeFrames(const Settings& s) {
    const std::string path = s.dir + "/frames.nv12";
    platform::sim::SyntheticCamera camera(platform::sim::backCameraTraits());
    auto scene = platform::VideoFrameBuffer::make(s.width, s.height);
    std::ofstream out(path, std::ios::binary);
    const int count = 2 * s.fps;
    for (int i = 0; i < count; ++i) {
        auto picture = platform::VideoFrameBuffer::make(s.width, s.height);
        platform::sim::SyntheticCamera::DrawState state;
        state.frameNumber = uint64_t(i);
        state.syncFlash = i % s.fps == 0;  // the program's camera flashes once a second too
        camera.draw(state, scene, picture);
        for (int y = 0; y < s.height; ++y)
            out.write(reinterpret_cast<const char*>(picture.y.data() + size_t(y) * picture.yStride),
                      s.width);
        for (int y = 0; y < s.height / 2; ++y)
            out.write(
                reinterpret_cast<const char*>(picture.uv.data() + size_t(y) * picture.uvStride),
                s.width);
    }
    return path;
}

// Our stream's x264 options, from a short session with it.
std::string oursX264Options(const Settings& s) {
    Server ours = startOurs(s, "probe");
    if (ours.url.empty()) return {};
    bench::Players players;
    std::string error;
    bench::Player* p = addPlayer(players, ours.url, false, error);
    const auto deadline = BenchClock::now() + 15s;
    while (p && !p->seiSeen && BenchClock::now() < deadline) std::this_thread::sleep_for(50ms);
    std::string options = p && p->seiSeen ? p->sei : "";
    players.stop();
    const std::string log = ours.child->output();
    if (options.empty()) {
        // Not in the stream (a server may leave the SEI out): the last x264 the program's log
        // shows (libavcodec logs each encoder's options as it opens it).
        const size_t at = log.rfind("options: ");
        if (at != std::string::npos) {
            options = log.substr(at + 9, log.find('\n', at) - at - 9);
            options += " (from the program's log)";
        }
    }
    if (options.empty()) {
        // Neither: the live encoder's settings (platform/H264EncoderSettings.h kLiveLinkEncoder,
        // X264CompressionFactory's slices and real-time tuning) at the bit rate the log names.
        const size_t at = log.rfind("bitrate = ");
        const long kbit = at == std::string::npos ? 0 : std::atol(log.c_str() + at + 10) / 1000;
        options =
            "preset=superfast cabac=0 8x8dct=0 bframes=0 keyint=" + std::to_string(8 * s.fps) +
            " threads=4 sliced_threads=1 lookahead_threads=4 rc_lookahead=0 mbtree=0";
        if (kbit > 0) {
            options += " bitrate=" + std::to_string(kbit) + " vbv_maxrate=" + std::to_string(kbit) +
                       " vbv_bufsize=" + std::to_string(kbit);
        }
        options += " (the live encoder's settings: the stream has no options SEI)";
    }
    return options;
}

struct Spread {
    double median = 0, min = 0, max = 0, p25 = 0, p75 = 0;
    size_t n = 0;
};
Spread spreadOf(std::vector<double> v) {
    Spread out;
    if (v.empty()) return out;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[static_cast<size_t>(q * double(v.size() - 1) + 0.5)]; };
    out.n = v.size();
    out.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    out.min = v.front();
    out.max = v.back();
    out.p25 = at(0.25);
    out.p75 = at(0.75);
    return out;
}

void printSettings(const Settings& s, const std::string& x264) {
    std::printf(
        "%dx%d at %d fps; our stream's x264 options (GStreamer's x264enc takes the ones it "
        "has a property or option for):\n  %s\n",
        s.width, s.height, s.fps, x264.empty() ? "(none seen)" : x264.c_str());
}

// ---- PLAY to the first complete IDR ----

int runIdr(const Settings& s) {
    const std::string x264 = oursX264Options(s);
    const std::string frames = writeFrames(s);
    Server ours = startOurs(s, "ours");
    Server gst = startGst(s, frames, x264, "gst");
    if (ours.url.empty() || gst.url.empty()) {
        std::fprintf(stderr, "a server did not start (logs in %s)\n", s.dir.c_str());
        return 1;
    }
    // One resident player each keeps the stream running, so trial players join a live stream.
    bench::Players resident;
    std::string error;
    if (!addPlayer(resident, ours.url, false, error) ||
        !addPlayer(resident, gst.url, false, error)) {
        std::fprintf(stderr, "resident player: %s\n", error.c_str());
        return 1;
    }
    std::this_thread::sleep_for(2s);
    std::map<std::string, std::vector<double>> results;  // "server transport" -> seconds
    std::map<std::string, int> failures;
    const auto interval = std::chrono::microseconds(1000000 / s.fps);
    for (int trial = 0; trial < s.trials; ++trial) {
        for (const auto& transport : s.transports) {
            std::vector<Server*> order = {&ours, &gst};
            if (trial % 2) std::swap(order[0], order[1]);
            for (Server* server : order) {
                // Half a second and a different fraction of a frame interval each time, so
                // players meet the stream at every phase.
                std::this_thread::sleep_for(500ms + interval * (trial % 7) / 7);
                bench::Players players;
                const std::string key = server->name + " " + transport;
                bench::Player* p = players.add(server->url, transport == "tcp", error);
                const auto deadline = BenchClock::now() + 5s;
                while (p && p->firstIdrAt == 0 && BenchClock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
                if (p && p->firstIdrAt != 0) {
                    results[key].push_back(p->playToIdr());
                } else {
                    failures[key]++;
                }
                players.stop();
            }
        }
    }
    int threadsOurs = 0, threadsGst = 0;
    cpuSeconds(ours.child->pid(), &threadsOurs);
    cpuSeconds(gst.child->pid(), &threadsGst);
    printSettings(s, x264);
    std::printf("%s\n",
                gst.child->waitFor("x264enc ", 1s).insert(0, "GStreamer's x264enc: ").c_str());
    std::printf(
        "PLAY to the first complete decodable IDR at the player, %d alternating trials, "
        "joining a running stream; frame interval %.1f ms\n",
        s.trials, 1000.0 / s.fps);
    std::printf("%-9s %-4s %3s %5s %8s %8s %8s %8s %8s %10s\n", "server", "via", "n", "fail",
                "median", "min", "p25", "p75", "max", "<=2 frames");
    for (const auto& transport : s.transports) {
        for (Server* server : {&ours, &gst}) {
            const std::string key = server->name + " " + transport;
            const Spread sp = spreadOf(results[key]);
            int within = 0;
            for (double v : results[key]) within += v <= 2.0 / s.fps;
            std::printf("%-9s %-4s %3zu %5d %6.1fms %6.1fms %6.1fms %6.1fms %6.1fms %6d/%zu\n",
                        server->name.c_str(), transport.c_str(), sp.n, failures[key],
                        sp.median * 1e3, sp.min * 1e3, sp.p25 * 1e3, sp.p75 * 1e3, sp.max * 1e3,
                        within, sp.n);
        }
    }
    std::printf("threads: vistrelo %d, gst-rtsp %d (with one resident player each)\n", threadsOurs,
                threadsGst);
    std::printf(
        "Not covered: a player's own start-up and decoding time, a cold start (first "
        "player of an idle camera), networks other than loopback.\n");
    return 0;
}

// ---- fan-out ----

struct RunResult {
    bool ok = false;
    std::string why;
    double cpu = 0;  // seconds over the window
    double otherCpu = 0;
    long long delivered = 0, lost = 0;
    long long pictures = 0;     // whole pictures delivered, over all players
    long long delimiters = 0;   // delivered packets that carry only an access unit delimiter
    long long keyPictures = 0;  // IDR pictures the first player got from its PLAY to the end
    int playersWithLoss = 0;
    int threads = 0, otherThreads = 0;
    double picturesPerPlayer = 0;  // per second
    double mbitPerPlayer = 0;
    long long cameraSessions = 0;
};

// N players on `url` for the window; the CPU of `measured` (and of `other`, if any).
RunResult measure(const Settings& s, const std::string& url, int n, bool tcp, Child& measured,
                  Child* other) {
    RunResult r;
    bench::Players players;
    std::string error;
    for (int i = 0; i < n; ++i) {
        if (!addPlayer(players, url, tcp, error)) {
            r.why = "player " + std::to_string(i) + ": " + error;
            return r;
        }
    }
    const auto deadline = BenchClock::now() + 30s;
    auto allPlaying = [&] {
        for (const auto& p : players.all())
            if (p->pictures < 5) return false;
        return true;
    };
    while (!allPlaying() && BenchClock::now() < deadline) std::this_thread::sleep_for(50ms);
    if (!allPlaying()) {
        r.why = "not every player got pictures";
        return r;
    }
    // The encoders' rate control starts from a guess: --settle lets it settle before the window.
    std::this_thread::sleep_for(std::chrono::duration<double>(s.settle));
    long long bytes0 = 0, bytes1 = 0;
    auto totals = [&](long long& delivered, long long& lost, long long& pictures, long long& bytes,
                      long long& delimiters) {
        delivered = lost = pictures = bytes = delimiters = 0;
        for (const auto& p : players.all()) {
            delivered += p->packets;
            lost += p->lost;
            pictures += p->pictures;
            bytes += p->bytes;
            delimiters += p->delimiters;
        }
    };
    std::vector<long long> lost0;
    for (const auto& p : players.all()) lost0.push_back(p->lost);
    long long d0, l0, f0, d1, l1, f1, a0, a1;
    totals(d0, l0, f0, bytes0, a0);
    const double c0 = cpuSeconds(measured.pid());
    const double o0 = other ? cpuSeconds(other->pid()) : 0;
    std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
    const double c1 = cpuSeconds(measured.pid(), &r.threads);
    const double o1 = other ? cpuSeconds(other->pid(), &r.otherThreads) : 0;
    totals(d1, l1, f1, bytes1, a1);
    for (size_t i = 0; i < players.all().size(); ++i)
        r.playersWithLoss += players.all()[i]->lost > lost0[i];
    r.cpu = c1 - c0;
    r.otherCpu = o1 - o0;
    r.delivered = d1 - d0;
    r.lost = l1 - l0;
    r.pictures = f1 - f0;
    r.keyPictures = players.all().front()->keyPictures;
    r.delimiters = a1 - a0;
    r.picturesPerPlayer = double(f1 - f0) / s.seconds / n;
    r.mbitPerPlayer = double(bytes1 - bytes0) * 8 / 1e6 / s.seconds / n;
    r.ok = players.closedByServer() == 0;
    if (!r.ok) r.why = "the server closed a player's connection";
    return r;
}

struct Row {
    std::vector<double> usPerPacket, usPerPicture, delimiterPercent, keyPictures, cores,
        packetsPerSecond, lossPercent, fps, otherCores, mbit;
    int worstPlayersWithLoss = 0, threads = 0, otherThreads = 0, failed = 0;
    long long sessions = 0;
    std::string why;
    void add(const RunResult& r, double seconds) {
        if (!r.ok) {
            failed++;
            why = r.why;
            return;
        }
        usPerPacket.push_back(r.delivered ? r.cpu * 1e6 / double(r.delivered) : 0);
        usPerPicture.push_back(r.pictures ? r.cpu * 1e6 / double(r.pictures) : 0);
        keyPictures.push_back(double(r.keyPictures));
        delimiterPercent.push_back(r.delivered ? 100.0 * double(r.delimiters) / double(r.delivered)
                                               : 0);
        cores.push_back(r.cpu / seconds);
        otherCores.push_back(r.otherCpu / seconds);
        packetsPerSecond.push_back(double(r.delivered) / seconds);
        lossPercent.push_back(
            r.delivered + r.lost ? 100.0 * double(r.lost) / double(r.delivered + r.lost) : 0);
        fps.push_back(r.picturesPerPlayer);
        mbit.push_back(r.mbitPerPlayer);
        worstPlayersWithLoss = std::max(worstPlayersWithLoss, r.playersWithLoss);
        threads = std::max(threads, r.threads);
        otherThreads = std::max(otherThreads, r.otherThreads);
        sessions = std::max(sessions, r.cameraSessions);
    }
};

int runFanout(const Settings& s) {
    std::vector<std::string> servers = {"vistrelo", "gst-rtsp"};
    if (!s.before.empty()) servers.push_back("before");
    const std::string x264 = oursX264Options(s);
    const std::string frames = writeFrames(s);
    auto runOnce = [&](const Settings& s, const std::string& which, int n, bool tcp, int tag) {
        const std::string name = which + "-" + std::to_string(tag);
        Server server = which == "vistrelo" ? startOurs(s, name)
                        : which == "before" ? startOurs(s, name, s.before)
                                            : startGst(s, frames, x264, name);
        if (server.url.empty()) {
            RunResult r;
            r.why = "the server did not start";
            return r;
        }
        return measure(s, server.url, n, tcp, *server.child, nullptr);
    };
    // Warm-up: one short run of each, not counted.
    {
        Settings warm = s;
        warm.seconds = 2;
        for (const auto& which : servers) runOnce(warm, which, 1, false, 0);
    }
    std::map<std::string, Row> rows;
    int tag = 1;
    for (int round = 0; round < s.rounds; ++round) {
        for (int n : s.clients) {
            for (const auto& transport : s.transports) {
                // Each server leads in turn, and the order runs backward every other round.
                std::vector<std::string> order = servers;
                std::rotate(
                    order.begin(),
                    order.begin() + static_cast<std::ptrdiff_t>(size_t(round + n) % order.size()),
                    order.end());
                if (round % 2) std::reverse(order.begin(), order.end());
                for (const auto& which : order) {
                    const std::string key = which + " " + transport + " " + std::to_string(n);
                    rows[key].add(runOnce(s, which, n, transport == "tcp", tag++), s.seconds);
                    std::fprintf(stderr, "round %d: %s done\n", round + 1, key.c_str());
                }
            }
        }
    }
    printSettings(s, x264);
    std::printf(
        "fan-out: whole server process, %d rounds of %.0f s per row, %.0f s after every player "
        "plays (fresh server, alternating order, one warm-up run each); median [min-max] over "
        "rounds\n",
        s.rounds, s.seconds, s.settle);
    std::printf("%-9s %-4s %3s  %-24s %-24s %-18s %9s %5s %-20s %7s %7s %7s %4s %5s\n", "server",
                "via", "N", "CPU us/delivered packet", "CPU us/delivered picture", "CPU cores",
                "pkt/s", "AUD%", "loss % [max]", "lossy N", "fps/pl", "Mb/s/pl", "IDRs", "thr");
    for (const auto& transport : s.transports) {
        for (int n : s.clients) {
            for (const std::string& which : servers) {
                const Row& row = rows[which + " " + transport + " " + std::to_string(n)];
                const Spread us = spreadOf(row.usPerPacket), usPicture = spreadOf(row.usPerPicture),
                             delimiters = spreadOf(row.delimiterPercent),
                             keys = spreadOf(row.keyPictures), cores = spreadOf(row.cores),
                             pps = spreadOf(row.packetsPerSecond), loss = spreadOf(row.lossPercent),
                             fps = spreadOf(row.fps), mbit = spreadOf(row.mbit);
                char usText[64], pictureText[64], coreText[64], lossText[64];
                std::snprintf(usText, sizeof usText, "%.1f [%.1f-%.1f]", us.median, us.min, us.max);
                std::snprintf(pictureText, sizeof pictureText, "%.0f [%.0f-%.0f]", usPicture.median,
                              usPicture.min, usPicture.max);
                std::snprintf(coreText, sizeof coreText, "%.2f [%.2f-%.2f]", cores.median,
                              cores.min, cores.max);
                std::snprintf(lossText, sizeof lossText, "%.3f [%.3f]", loss.median, loss.max);
                std::printf(
                    "%-9s %-4s %3d  %-24s %-24s %-18s %9.0f %5.1f %-20s %7d %7.1f %7.2f %4.0f "
                    "%5d%s%s\n",
                    which.c_str(), transport.c_str(), n, usText, pictureText, coreText, pps.median,
                    delimiters.median, lossText, row.worstPlayersWithLoss, fps.median, mbit.median,
                    keys.median, row.threads, row.failed ? "  failed runs: " : "",
                    row.failed ? (std::to_string(row.failed) + " (" + row.why + ")").c_str() : "");
            }
        }
    }
    std::printf(
        "CPU us/delivered picture: per whole picture that reached a player, whatever its "
        "packets; AUD%%: delivered packets that carry only an access unit delimiter; IDRs: key "
        "pictures the first player got from its PLAY to the window's end (a PLAY asks for "
        "one; the encoders' scene cuts, as at the flashes, make others).\n");
    std::printf(
        "lossy N: most players that missed a packet in one run; fps/pl, Mb/s/pl: "
        "pictures a second and RTP Mbit/s per player; thr: threads of the server "
        "process.\n");
    std::printf(
        "Not covered: networks other than loopback (no real link's loss or delay), "
        "players other than this bench's own (ffmpeg, GStreamer), audio tracks, the "
        "link receiver beside RTSP.\n");
    return 0;
}

// ---- the relay ----

int runRelay(const Settings& s) {
    std::map<std::string, Row> rows;
    int run = 0;
    for (int round = 0; round < s.rounds; ++round) {
        for (int n : s.clients) {
            for (const auto& transport : s.transports) {
                std::vector<std::string> order = {"direct", "relay"};
                if (round % 2) std::swap(order[0], order[1]);
                for (const auto& how : order) {
                    const std::string key = how + " " + transport + " " + std::to_string(n);
                    // Logs of their own: an earlier run's lines must not be read as this one's.
                    const std::string tag = std::to_string(++run);
                    Server camera = startOurs(s, "camera-" + tag);
                    RunResult r;
                    if (camera.url.empty()) {
                        r.why = "the camera did not start";
                    } else if (how == "direct") {
                        r = measure(s, camera.url, n, transport == "tcp", *camera.child, nullptr);
                        r.cameraSessions =
                            static_cast<long long>(camera.child->count("Playback starting"));
                    } else {
                        Server relay = startRelay(s, camera.url, "relay-" + tag);
                        if (relay.url.empty()) {
                            r.why = "the relay did not start";
                        } else {
                            r = measure(s, relay.url, n, transport == "tcp", *camera.child,
                                        relay.child.get());
                            r.cameraSessions =
                                static_cast<long long>(camera.child->count("Playback starting"));
                        }
                    }
                    rows[key].add(r, s.seconds);
                    std::fprintf(stderr, "round %d: %s done\n", round + 1, key.c_str());
                }
            }
        }
    }
    std::printf(
        "relay (scripts/rtsp-relay, camera pulled over UDP) against viewers on the camera "
        "itself; %dx%d at %d fps; %d rounds of %.0f s; median [min-max]\n",
        s.width, s.height, s.fps, s.rounds, s.seconds);
    std::printf("%-7s %-4s %3s  %-18s %-18s %-20s %-20s %7s %8s %7s\n", "viewers", "via", "N",
                "camera CPU cores", "relay CPU cores", "camera us/packet", "loss % [max]",
                "lossy N", "sessions", "fps/pl");
    for (const auto& transport : s.transports) {
        for (int n : s.clients) {
            for (const std::string how : {"direct", "relay"}) {
                const Row& row = rows[how + " " + transport + " " + std::to_string(n)];
                const Spread cores = spreadOf(row.cores), other = spreadOf(row.otherCores),
                             us = spreadOf(row.usPerPacket), loss = spreadOf(row.lossPercent),
                             fps = spreadOf(row.fps);
                char a[64], b[64], c[64], d[64];
                std::snprintf(a, sizeof a, "%.2f [%.2f-%.2f]", cores.median, cores.min, cores.max);
                std::snprintf(b, sizeof b, how == "relay" ? "%.2f [%.2f-%.2f]" : "-", other.median,
                              other.min, other.max);
                std::snprintf(c, sizeof c, "%.1f [%.1f-%.1f]", us.median, us.min, us.max);
                std::snprintf(d, sizeof d, "%.3f [%.3f]", loss.median, loss.max);
                std::printf(
                    "%-7s %-4s %3d  %-18s %-18s %-20s %-20s %7d %8lld %7.1f%s%s\n", how.c_str(),
                    transport.c_str(), n, a, b, c, d, row.worstPlayersWithLoss, row.sessions,
                    fps.median, row.failed ? "  failed runs: " : "",
                    row.failed ? (std::to_string(row.failed) + " (" + row.why + ")").c_str() : "");
            }
        }
    }
    std::printf(
        "camera us/packet: the camera's CPU per packet its viewers got (through the relay: "
        "per packet the relay's viewers got); sessions: most camera sessions played in a "
        "run.\n");
    std::printf(
        "Not covered: a relay on another machine or network (here it shares the loopback "
        "and the cores), the relay's added latency, audio.\n");
    return 0;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s idr|fanout|relay [options] (see the source's head)\n",
                     argv[0]);
        return 2;
    }
    s.mode = argv[1];
    if (s.mode == "relay") s.clients = {50};
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--size") {
            std::sscanf(value.c_str(), "%dx%d", &s.width, &s.height);
        } else if (key == "--fps") {
            s.fps = std::atoi(value.c_str());
        } else if (key == "--trials") {
            s.trials = std::atoi(value.c_str());
        } else if (key == "--rounds") {
            s.rounds = std::atoi(value.c_str());
        } else if (key == "--seconds") {
            s.seconds = std::atof(value.c_str());
        } else if (key == "--settle") {
            s.settle = std::atof(value.c_str());
        } else if (key == "--clients") {
            s.clients.clear();
            for (const auto& c : splitList(value)) s.clients.push_back(std::atoi(c.c_str()));
        } else if (key == "--transports") {
            s.transports = splitList(value);
        } else if (key == "--vistrelo") {
            s.vistrelo = value;
        } else if (key == "--before") {
            s.before = value;
        } else if (key == "--gst-aud") {
            s.gstAud = value == "on";
        } else if (key == "--gst-script") {
            s.gstScript = value;
        } else if (key == "--relay") {
            s.relay = value;
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::string dir = std::filesystem::temp_directory_path().string() + "/rtsp-program-XXXXXX";
    if (!::mkdtemp(dir.data())) return 1;
    s.dir = dir;
    int status = 2;
    if (s.mode == "idr") status = runIdr(s);
    if (s.mode == "fanout") status = runFanout(s);
    if (s.mode == "relay") status = runRelay(s);
    if (!std::getenv("VISTRELO_KEEP_BENCH")) std::filesystem::remove_all(dir);
    return status;
}
