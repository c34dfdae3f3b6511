// Fan-out of one H.264 stream to N RTSP players (ffmpeg readers on loopback, over UDP and over
// the RTSP connection): CPU per packet sent and packets per second, for our RTSPServer and, in
// the same run, for GStreamer's RTSP server (gst-rtsp-server through Debian's python3 with gi)
// serving the same stream. Over TCP our rows also count the frames left out for players that
// read too slowly.
//
// Usage: bench_rtsp_fanout [--clients 1,10,50] [--seconds 10] [--transports udp,tcp]
//                          [--gst-script PATH]
// CPU is the server process's scheduler run time (/proc/<pid>/task/*/schedstat), which
// includes the thread that feeds frames in real time on both sides.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialQueue.h"
#include "platform/linux/AsioSocketFacility.h"
#include "rtsp/RTSPClientConnection.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/TestStreams.h"

using namespace vistrelo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Measures one server at a time, ours inside this process and GStreamer's as a child, while ffmpeg
// children read from it. main makes the stream once, writes it to a file for the GStreamer script,
// then runs both servers for each transport and player count. A run waits until enough players are
// playing, lets one more second pass, and samples CPU time and packet counters at both ends of the
// interval; the printed row holds the differences. Feeder supplies our server with frames, and
// Process owns each child and kills it when destroyed, so the readers end with the scope that
// holds them.
constexpr int kFps = 30;

// Total run time of every thread of a process, in seconds.
double processCpuSeconds(pid_t pid) {
    // Only live threads have an entry here, so the difference between two calls covers the threads
    // still running at the second.
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name + "/schedstat");
            // The first field is time on the CPU in nanoseconds: 2500000000 adds 2.5 s. If a
            // thread ended since the directory was read, the extraction fails and it is skipped.
            unsigned long long ns = 0;
            if (in >> ns) total += static_cast<double>(ns) / 1e9;
        }
        ::closedir(d);
    }
    return total;
}

// A child with its stdin and stdout on pipes.
struct Process {
    // Held through unique_ptr, because a copy's destructor would kill the same child and close the
    // same descriptors again.
    pid_t pid = -1;
    int in = -1, out = -1;
    // Bytes read past the last returned line, kept for the next readLine().
    std::string pending;

    // Returns an object even if the program can't be executed; callers notice by the missing
    // output or the missing players.
    static std::unique_ptr<Process> spawn(std::vector<std::string> argv, bool pipes) {
        auto p = std::make_unique<Process>();
        int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
        // Close-on-exec keeps these ends out of children spawned later. The dup2 copies made in
        // the child don't carry the flag, so its stdin and stdout survive the exec.
        if (pipes && (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)) {
            return nullptr;
        }
        p->pid = ::fork();
        // execvp returns only on failure; _exit then ends the child without running the parent's
        // destructors or flushing its copied stdio buffers.
        if (p->pid == 0) {
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(pipes ? toChild[0] : devnull, 0);
            ::dup2(pipes ? fromChild[1] : devnull, 1);
            ::dup2(devnull, 2);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        // The parent must drop the child's ends: while it held the write end, reading `out` would
        // never report end of file after the child exits.
        if (pipes) {
            ::close(toChild[0]);
            ::close(fromChild[1]);
            p->in = toChild[1];
            p->out = fromChild[0];
        }
        return p;
    }
    // A failed write is ignored. With SIGPIPE ignored in main, a dead child gives an error here,
    // and the caller finds out from the empty readLine() that follows.
    void write(const std::string& s) {
        if (in >= 0 && ::write(in, s.data(), s.size()) < 0) return;
    }
    // Returns one line without its newline, or an empty string on timeout, end of file or error.
    // With "stats 5 1\nsta" pending it returns "stats 5 1" and leaves "sta" for the next call.
    std::string readLine(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || out < 0) return {};
            pollfd pfd{out, POLLIN, 0};
            // A timeout or an interrupted poll goes round again; the deadline check above ends the
            // loop.
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[1024];
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) return {};
            pending.append(buf, static_cast<size_t>(n));
        }
    }
    ~Process() {
        // The test matters after a failed fork: kill(-1) would signal every process this user may
        // signal. waitpid reaps the child so that no zombie remains.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
    }
};

std::vector<std::unique_ptr<Process>> startReaders(const std::string& url, int n,
                                                   const std::string& transport) {
    std::vector<std::unique_ptr<Process>> readers;
    for (int i = 0; i < n; ++i) {
        // Copying into the null muxer reads the packets without decoding or storing them. The
        // caller must keep the returned vector, since dropping it kills the readers.
        readers.push_back(
            Process::spawn({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i",
                            url, "-map", "0:v", "-c", "copy", "-f", "null", "-"},
                           false));
    }
    return readers;
}

// Feeds frames into our server in real time, looping the stream.
class Feeder {
  public:
    Feeder(std::shared_ptr<rtsp::RTSPServer> server, const rtsp::testing::H264Stream& stream)
        : server_(std::move(server)), stream_(stream), thread_([this] { run(); }) {}
    ~Feeder() {
        {
            // Set under the lock so that the change can't fall between run()'s check of stop_ and
            // its sleep, where the wake-up would be lost.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

  private:
    void run() {
        const auto start = Clock::now();
        for (int64_t n = 0;; ++n) {
            {
                std::unique_lock lock(mutex_);
                // Due times count from the start, so a late frame doesn't delay those after it.
                // The step is 1000000 / 30 = 33333 us: frame 90 is due at 2.99997 s.
                if (wake_.wait_until(lock, start + n * std::chrono::microseconds(1000000 / kFps),
                                     [&] { return stop_; })) {
                    return;
                }
            }
            const auto& frame = stream_.frames[n % stream_.frames.size()];
            std::vector<std::span<const uint8_t>> units(frame.begin(), frame.end());
            // The time comes from n, not from the wrapped index, so it keeps rising when the
            // stream starts over.
            server_->onVideoData(std::span<const std::span<const uint8_t>>(units),
                                 static_cast<double>(n) / kFps);
        }
    }

    std::shared_ptr<rtsp::RTSPServer> server_;
    // A reference: the stream must outlive the Feeder.
    const rtsp::testing::H264Stream& stream_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    // Declared last because members are initialised in this order, and run() uses the others as
    // soon as the thread starts.
    std::thread thread_;
};

struct Row {
    const char* server;
    std::string transport;
    int clients;
    double seconds, cpu;
    long long packets;
    bool ok;
    // Stays -1 for GStreamer and for UDP, and printRow() then leaves the figure out.
    long long framesDropped = -1;  // -1: not known
};

void printRow(const Row& r) {
    if (!r.ok) {
        std::printf("%-10s %-4s %4d  (players did not all start)\n", r.server, r.transport.c_str(),
                    r.clients);
        return;
    }
    // With 0.5 s of CPU and 50000 packets in 10 s this prints 5000 pkt/s, 50 ms CPU/s and 10 us
    // per packet.
    std::printf("%-10s %-4s %4d  %10.0f pkt/s  %7.1f ms CPU/s  %7.2f us CPU/packet", r.server,
                r.transport.c_str(), r.clients, r.packets / r.seconds, r.cpu * 1000 / r.seconds,
                r.packets > 0 ? r.cpu * 1e6 / static_cast<double>(r.packets) : 0.0);
    if (r.framesDropped >= 0) std::printf("  %lld frames dropped", r.framesDropped);
    std::printf("\n");
    std::fflush(stdout);
}

Row runOurs(const rtsp::testing::H264Stream& stream, int clients, double seconds,
            const std::string& transport) {
    auto queue = platform::makeThreadQueue("bench-rtsp-main");
    rtsp::RTSPServerOptions options;
    options.port = 0;
    options.queue = queue;
    options.sockets = platform::linux_backend::makeAsioSocketFacility();
    auto server = rtsp::RTSPServer::setupListener(stream.avcC, options);
    server->setBitrate(1500000);
    // Filled by position, so it depends on the field order of Row. ok stays false unless the whole
    // run succeeds.
    Row row{"vistrelo", transport, clients, seconds, 0, 0, false};
    {
        // Declared before the readers, so it is destroyed after them; its thread is joined before
        // shutdownServer() below, and no frame is fed after that.
        Feeder feeder(server, stream);
        auto readers =
            startReaders(rtsp::RTSPServer::urlFor("127.0.0.1", server->port()), clients, transport);
        // Playing and past the first key frame (nothing is sent before it).
        auto playing = [&] {
            int n = 0;
            for (const auto& s : server->connections()) {
                n += s->state() == 2 && s->packetsSent() > 0;
            }
            return n;
        };
        auto packets = [&] {
            long long n = 0;
            for (const auto& s : server->connections()) n += s->packetsSent();
            return n;
        };
        auto dropped = [&] {
            long long n = 0;
            for (const auto& s : server->connections())
                n += static_cast<long long>(s->framesDropped());
            return n;
        };
        const auto deadline = Clock::now() + 60s;
        while (playing() < clients && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
        if (playing() >= clients) {
            std::this_thread::sleep_for(1s);
            // The readers are processes of their own, so their CPU time is not in this figure.
            const double cpu0 = processCpuSeconds(::getpid());
            const long long p0 = packets();
            const long long d0 = dropped();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            row.cpu = processCpuSeconds(::getpid()) - cpu0;
            row.packets = packets() - p0;
            if (transport == "tcp") row.framesDropped = dropped() - d0;
            // A player lost during the interval makes the row invalid, as the sums cover only the
            // connections listed at that moment.
            row.ok = playing() == clients;
        }
    }
    server->shutdownServer();
    return row;
}

Row runGstreamer(const std::string& script, const std::string& streamFile, int clients,
                 double seconds, const std::string& transport) {
    Row row{"gstreamer", transport, clients, seconds, 0, 0, false};
    auto server =
        Process::spawn({"/usr/bin/python3", script, streamFile, std::to_string(kFps)}, true);
    if (!server) return row;
    // The script's first line must be "port N"; anything else, or 20 s of silence, fails the run.
    const std::string first = server->readLine(20s);
    int port = 0;
    if (std::sscanf(first.c_str(), "port %d", &port) != 1) return row;
    auto readers =
        startReaders("rtsp://127.0.0.1:" + std::to_string(port) + "/", clients, transport);
    // Sends "stats" and expects "stats <seqnum> <playing>"; false unless both numbers parse.
    auto stats = [&](long long& seqnum, int& playing) {
        server->write("stats\n");
        const std::string line = server->readLine(5s);
        return std::sscanf(line.c_str(), "stats %lld %d", &seqnum, &playing) == 2;
    };
    long long seq = 0;
    int playing = 0;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && (!stats(seq, playing) || playing < clients)) {
        std::this_thread::sleep_for(50ms);
    }
    if (playing < clients) return row;
    std::this_thread::sleep_for(1s);
    // RTP sequence numbers have 16 bits, so the difference is masked below: from 65530 to 20 gives
    // 26. The interval must therefore see fewer than 65536 packets.
    long long seq0 = 0, seq1 = 0;
    int playing0 = 0, playing1 = 0;
    stats(seq0, playing0);
    const double cpu0 = processCpuSeconds(server->pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Read before the second query, as the first was read after its answer, which keeps the cost
    // of both queries out of the CPU figure.
    const double cpu1 = processCpuSeconds(server->pid);
    stats(seq1, playing1);
    row.cpu = cpu1 - cpu0;
    // One payloaded packet goes to every playing client.
    row.packets = ((seq1 - seq0) & 0xFFFF) * playing1;
    row.ok = playing0 == clients && playing1 == clients;
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> clientCounts = {1, 10, 50};
    double seconds = 10;
    std::vector<std::string> transports = {"udp", "tcp"};
    std::string script = VISTRELO_GST_SCRIPT;
    // Options come in pairs: an unknown key is skipped with its value, and a last key without a
    // value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--clients") {
            clientCounts.clear();
            std::stringstream list(argv[i + 1]);
            std::string item;
            while (std::getline(list, item, ',')) clientCounts.push_back(std::atoi(item.c_str()));
        } else if (key == "--transports") {
            transports.clear();
            std::stringstream list(argv[i + 1]);
            std::string item;
            while (std::getline(list, item, ',')) transports.push_back(item);
        } else if (key == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (key == "--gst-script") {
            script = argv[i + 1];
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    const auto stream = rtsp::testing::makeTestStream(1280, 720, kFps, 4, 60);
    // Later code divides by the frame count and takes indexes modulo it, so it must not be zero.
    if (stream.frames.empty()) {
        std::fprintf(stderr, "ffmpeg could not make the test stream\n");
        return 1;
    }
    // The same access units, in Annex B form, for GStreamer.
    char dir[] = "/tmp/vistrelo-bench-rtsp-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string streamFile = std::string(dir) + "/stream.au";
    {
        // The enclosing block closes the file, and so flushes it, before the script is started on
        // it.
        std::ofstream out(streamFile, std::ios::binary);
        for (const auto& frame : stream.frames) {
            std::string au;
            for (const auto& unit : frame) {
                // The length is explicit because the text starts with a zero byte, which would
                // otherwise end it at once.
                au.append("\0\0\0\1", 4);
                au.append(reinterpret_cast<const char*>(unit.data()), unit.size());
            }
            // Each access unit follows its size as four big-endian bytes: 70000 is written as 00
            // 01 11 70.
            const uint32_t size = static_cast<uint32_t>(au.size());
            const char be[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
            out.write(be, 4);
            out.write(au.data(), static_cast<std::streamsize>(au.size()));
        }
    }
    size_t bytes = 0;
    for (const auto& f : stream.frames)
        for (const auto& u : f) bytes += u.size();
    std::printf("stream: 1280x720 at %d fps, %zu frames looped, %.0f kbit/s; %g s per run\n", kFps,
                stream.frames.size(), bytes * 8.0 * kFps / stream.frames.size() / 1000, seconds);
    std::printf("%-10s %-4s %4s  %14s  %16s  %18s\n", "server", "over", "N", "packets/s", "CPU",
                "CPU/packet");
    for (const auto& transport : transports) {
        for (int n : clientCounts) {
            // The runs follow one another, so the two servers never compete for the CPU.
            printRow(runOurs(stream, n, seconds, transport));
            printRow(runGstreamer(script, streamFile, n, seconds, transport));
        }
    }
    // rmdir removes only an empty directory, so the file goes first.
    std::remove(streamFile.c_str());
    ::rmdir(dir);
    return 0;
}
