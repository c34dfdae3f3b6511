// Link sender throughput over loopback, next to a plain blocking write() loop of the same bytes.
//   bench_link_throughput [seconds-per-case] [rounds] [paced|backlog|both|link|write] [frame-size]
//
// For 10 KB and 100 KB VideoFrame messages it runs `rounds` rounds (default 5) of each case, in
// alternating order, and prints each round's rates and ratio, then the median, lowest and
// highest ratio; for the paced case also the process's CPU time per MB, link over loop. Two ways
// of feeding the link sender are measured:
//
//   paced    the producer offers the next frame once the link has handed the last one to the
//            kernel (its queue is empty), as the blocking loop writes the next message once the
//            kernel took the last; this is how the program runs, with the encoder slower than
//            the link. Compared with the blocking loop.
//   backlog  the producer keeps up to 2 MiB queued ahead of the socket, so the link's I/O thread
//            sends frames that the producer's thread built. Compared with the blocking loop and
//            with a reference that pays the same hand-over: a blocking write() loop on a second
//            thread, fed through a queue with the same bound (one copy per message).
//
// `link` and `write` run one side of the paced case alone (for profiling), `frame-size` one size.
// With VISTRELO_BENCH_WRITE_RING=1 in the environment the blocking loop writes its messages from
// 2 MiB of distinct buffers instead of one, so that, like the link's queued frames, the bytes
// the kernel copies are not the same few cache-hot ones every time.
//
// Every case is measured the same way: the same reader thread (1 MiB reads) on a client socket
// with the same options, a sending socket accepted by the same kind of listener as the link's
// (IPv6 dual-stack, else IPv4) with TCP_NODELAY as the link sets it, the clock from the first
// message offered to the last byte read, and an untimed warm-up of each case first. The process
// uses the application's allocator setting (M_MMAP_THRESHOLD), so the link's frame buffers come
// from the heap as they do in the program.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/LinkService.h"
#include "platform/Log.h"
#include "platform/linux/AsioSocketFacility.h"
#include "support/TempDir.h"

using namespace vistrelo;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes of one VideoFrame message around its encoded data: length, type, time.
constexpr size_t kFrameOverhead = 4 + 1 + 8;
constexpr size_t kBacklog = 2u << 20;

int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A listener like the link's: IPv6 taking IPv4 too where the machine has IPv6, else IPv4.
int listenLikeTheLink(uint16_t& port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd >= 0) {
        const int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        // Bound to 127.0.0.1 in its IPv4-mapped form: the accepted socket is an IPv6 one
        // carrying IPv4, as the link's are, and nothing but the loopback can reach it.
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            socklen_t length = sizeof addr;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
            port = ntohs(addr.sin6_port);
            ::listen(fd, 1);
            return fd;
        }
        ::close(fd);
    }
    fd = testsupport::bindLoopback(SOCK_STREAM, port);
    ::listen(fd, 1);
    return fd;
}

struct Drained {
    size_t bytes = 0;
    Clock::time_point last;
};

// CPU seconds of the whole process (every thread: sender, I/O thread, reader).
double processCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One case: MB/s from the first message offered to the last byte read, and the process's CPU
// time per MB over the same span.
struct Result {
    double rate = 0;
    double cpuPerMegabyte = 0;
};

// Reads until `total` bytes arrived or nothing came for half a second.
Drained drain(int fd, size_t total) {
    std::vector<uint8_t> buffer(1 << 20);
    Drained result;
    while (result.bytes < total) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) break;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        result.bytes += static_cast<size_t>(n);
        result.last = Clock::now();
    }
    return result;
}

Result result(const Drained& got, Clock::time_point start, double cpuStart, size_t total) {
    const double cpu = processCpu() - cpuStart;
    if (got.bytes != total) {
        std::fprintf(stderr, "short read: %zu of %zu bytes\n", got.bytes, total);
        std::exit(1);
    }
    const double megabytes = static_cast<double>(got.bytes) / 1e6;
    return {megabytes / std::chrono::duration<double>(got.last - start).count(), cpu / megabytes};
}

class NullCamera final : public link::LinkCamera {
  public:
    void startup() override {}
    void shutdown() override {}
    void setHasPreviousSession(bool) override {}
    bool hasTorch() override { return false; }
    bool isFontCamera() override { return false; }
    bool isRealMirroring() override { return false; }
    void focusCameraAtPoint(double, double) override {}
    void requestKeyFrame() override {}
};

// An encoded access unit of `size` bytes: one IDR NAL unit, so the backlog guard never waits
// for a key frame.
std::vector<uint8_t> accessUnit(size_t size) {
    std::vector<uint8_t> unit(size, 0x41);
    const auto nal = static_cast<uint32_t>(size - 4);
    unit[0] = static_cast<uint8_t>(nal >> 24), unit[1] = static_cast<uint8_t>(nal >> 16);
    unit[2] = static_cast<uint8_t>(nal >> 8), unit[3] = static_cast<uint8_t>(nal);
    unit[4] = 0x65;
    return unit;
}

// The link sender. Nothing is dropped (the backlog stays under the guard's cap), so every byte
// is counted.
Result linkSenderRate(size_t frameSize, size_t frames, size_t backlog) {
    link::LinkEnvironment env;
    env.sockets = platform::linux_backend::makeAsioSocketFacility();
    env.camera = std::make_shared<NullCamera>();
    env.mainQueue = platform::makeThreadQueue("bench-main");
    auto service = std::make_shared<link::LinkService>(env);
    service->startServer();
    const int fd = connectTo(service->listeningPort());
    // ConnectionAccepted (5 bytes) and TorchUnavailable (5 bytes) come first.
    uint8_t accept[10];
    size_t have = 0;
    while (have < sizeof accept)
        have += static_cast<size_t>(::read(fd, accept + have, sizeof accept - have));
    while (!service->isConnected()) std::this_thread::yield();

    const auto unit = accessUnit(frameSize);
    const size_t total = frames * (frameSize + kFrameOverhead);
    Drained got;
    std::thread reader([&] { got = drain(fd, total); });
    const double cpuStart = processCpu();
    const auto start = Clock::now();
    for (size_t n = 0; n < frames; ++n) {
        while (service->queuedBytes() > backlog) std::this_thread::yield();
        service->onVideoData(unit, static_cast<double>(n) / 30.0);
    }
    reader.join();
    const auto measured = result(got, start, cpuStart, total);
    ::close(fd);
    service->stopServer();
    return measured;
}

void writeAll(int fd, const uint8_t* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(fd, bytes + done, size - done);
        if (wrote <= 0) std::abort();
        done += static_cast<size_t>(wrote);
    }
}

// A connected pair like the link's, the reader on `total` bytes, and `send` timed.
Result plainRate(size_t total, const std::function<void(int)>& send) {
    uint16_t port = 0;
    const int listener = listenLikeTheLink(port);
    const int client = connectTo(port);
    const int server = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Drained got;
    std::thread reader([&] { got = drain(client, total); });
    const double cpuStart = processCpu();
    const auto start = Clock::now();
    send(server);
    reader.join();
    const auto measured = result(got, start, cpuStart, total);
    ::close(client);
    ::close(server);
    ::close(listener);
    return measured;
}

// The blocking loop: one write() per message from one buffer.
Result blockingWriteRate(size_t frameSize, size_t frames) {
    const size_t message = frameSize + kFrameOverhead;
    const char* ringSetting = std::getenv("VISTRELO_BENCH_WRITE_RING");
    const bool ring = ringSetting != nullptr && std::string(ringSetting) == "1";
    const size_t buffers = ring ? (size_t{2} << 20) / message + 1 : 1;
    const std::vector<uint8_t> bytes(message * buffers, 0x41);
    return plainRate(frames * message, [&](int fd) {
        for (size_t n = 0; n < frames; ++n)
            writeAll(fd, bytes.data() + (n % buffers) * message, message);
    });
}

// The same loop on a second thread, fed through a queue bounded at `backlog` bytes: each
// message is copied once into a buffer of its own, as the link's frames are.
Result handedOverWriteRate(size_t frameSize, size_t frames, size_t backlog) {
    const size_t message = frameSize + kFrameOverhead;
    const std::vector<uint8_t> unit(frameSize, 0x41);
    return plainRate(frames * message, [&](int fd) {
        std::mutex mutex;
        std::condition_variable ready, room;
        std::deque<std::vector<uint8_t>> queue;  // guarded by mutex
        size_t queued = 0;                       // guarded by mutex
        std::thread writer([&] {
            for (size_t n = 0; n < frames; ++n) {
                std::vector<uint8_t> next;
                {
                    std::unique_lock lock(mutex);
                    ready.wait(lock, [&] { return !queue.empty(); });
                    next = std::move(queue.front());
                    queue.pop_front();
                }
                writeAll(fd, next.data(), next.size());
                {
                    std::lock_guard lock(mutex);
                    queued -= next.size();
                }
                room.notify_one();
            }
        });
        for (size_t n = 0; n < frames; ++n) {
            std::vector<uint8_t> frame;
            frame.reserve(message);
            frame.insert(frame.end(), 5, 0);
            frame.insert(frame.end(), unit.begin(), unit.end());
            frame.insert(frame.end(), 8, 0);
            {
                std::unique_lock lock(mutex);
                room.wait(lock, [&] { return queued <= backlog; });
                queued += frame.size();
                queue.push_back(std::move(frame));
            }
            ready.notify_one();
        }
        writer.join();
    });
}

struct Spread {
    double median, lowest, highest;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

void printSpread(const char* what, size_t size, const std::vector<double>& ratios) {
    const auto s = spread(ratios);
    std::printf("%-8zu %s: median %.2f, lowest %.2f, highest %.2f (%zu rounds)\n", size, what,
                s.median, s.lowest, s.highest, ratios.size());
}

// Runs the cases of one round in turn, starting with case `first`.
std::vector<Result> runRound(const std::vector<std::function<Result()>>& cases, size_t first) {
    std::vector<Result> rates(cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        const size_t index = (first + k) % cases.size();
        rates[index] = cases[index]();
    }
    return rates;
}

}  // namespace

int main(int argc, char** argv) {
    // As the application does (app/main.cpp): large picture buffers are mapped whole, the rest
    // comes from the heap.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    platform::setLogSink([](const std::string&) {});
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string modes = argc > 3 ? argv[3] : "both";
    const size_t onlySize = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
    // About `seconds` per case at 1 GB/s.
    const double budgetBytes = seconds * 1e9;

    for (const size_t size : {size_t{10000}, size_t{100000}}) {
        if (onlySize != 0 && size != onlySize) continue;
        const auto frames = static_cast<size_t>(budgetBytes / static_cast<double>(size));
        const auto warm = std::max<size_t>(frames / 10, 100);

        if (modes == "link" || modes == "write") {
            for (int round = 0; round < rounds; ++round) {
                const auto r = modes == "link" ? linkSenderRate(size, frames, 0)
                                               : blockingWriteRate(size, frames);
                std::printf("%-8zu %5d %s %.0f MB/s\n", size, round + 1, modes.c_str(), r.rate);
            }
        }

        if (modes == "both" || modes == "paced") {
            std::printf("paced: next frame once the link's queue is empty\n");
            std::printf("%-8s %5s %12s %14s %8s %14s\n", "frame", "round", "link MB/s",
                        "write() MB/s", "ratio", "CPU/MB ratio");
            blockingWriteRate(size, warm);
            linkSenderRate(size, warm, 0);
            std::vector<double> ratios, cpu;
            for (int round = 0; round < rounds; ++round) {
                const auto r = runRound({[&] { return linkSenderRate(size, frames, 0); },
                                         [&] { return blockingWriteRate(size, frames); }},
                                        static_cast<size_t>(round) % 2);
                ratios.push_back(r[0].rate / r[1].rate);
                cpu.push_back(r[0].cpuPerMegabyte / r[1].cpuPerMegabyte);
                std::printf("%-8zu %5d %12.0f %14.0f %8.2f %14.2f\n", size, round + 1, r[0].rate,
                            r[1].rate, ratios.back(), cpu.back());
                std::fflush(stdout);
            }
            printSpread("paced link / write()", size, ratios);
            printSpread("paced CPU per MB, link / write()", size, cpu);
        }

        if (modes == "both" || modes == "backlog") {
            std::printf("backlog: up to 2 MiB queued ahead of the socket\n");
            std::printf("%-8s %5s %12s %14s %8s %16s %8s\n", "frame", "round", "link MB/s",
                        "write() MB/s", "ratio", "handed-over MB/s", "ratio");
            blockingWriteRate(size, warm);
            linkSenderRate(size, warm, kBacklog);
            handedOverWriteRate(size, warm, kBacklog);
            std::vector<double> ratios, handedOver;
            for (int round = 0; round < rounds; ++round) {
                const auto r =
                    runRound({[&] { return linkSenderRate(size, frames, kBacklog); },
                              [&] { return blockingWriteRate(size, frames); },
                              [&] { return handedOverWriteRate(size, frames, kBacklog); }},
                             static_cast<size_t>(round) % 3);
                ratios.push_back(r[0].rate / r[1].rate);
                handedOver.push_back(r[2].rate / r[1].rate);
                std::printf("%-8zu %5d %12.0f %14.0f %8.2f %16.0f %8.2f\n", size, round + 1,
                            r[0].rate, r[1].rate, ratios.back(), r[2].rate, handedOver.back());
                std::fflush(stdout);
            }
            printSpread("backlog link / write()", size, ratios);
            printSpread("handed-over write() / write()", size, handedOver);
        }
    }
    return 0;
}
