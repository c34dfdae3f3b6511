// Link sender throughput over loopback, next to a plain blocking write() loop of the same bytes.
//   bench_link_throughput [megabytes-per-trial] [pairs] [paced|lead|backlog|all] [frame-size]
//
// For 10 KB and 100 KB VideoFrame messages it sends `megabytes-per-trial` (default 32) through
// the link sender, then the same bytes through a blocking write() loop, `pairs` times (default
// 101), alternating which goes first. Both connections stay open for the whole run and every
// trial starts from an idle, empty socket, so a pair sees the same machine twice within a few
// tens of milliseconds: on a shared machine, whose speed swings by a factor of two from one
// second to the next, that is what makes the two comparable. It prints, per case, the median
// and quartiles of the pairs' throughput ratios (link / loop), the ratio of the total rates, and
// the median ratio of the process's CPU time per MB.
//
// The cases differ in how far the producer may run ahead of the socket:
//   paced    the next frame once the link has handed the last one to the kernel (its queue is
//            empty), as the blocking loop writes the next message once the kernel took the last;
//            this is how the program runs, with the encoder far slower than the link.
//   lead     up to 256 KiB queued ahead: the producer never waits for the socket, the queue
//            stays about as deep as a few frames.
//   backlog  up to 2 MiB queued ahead. Compared also with a blocking write() loop on a second
//            thread fed through a queue with the same bound (one copy per message, as the link).
// A queued frame is sent from the copy the link made of it when it was offered; the deeper the
// queue, the longer ago that was, and the further the bytes have left the caches by then, while
// the blocking loop writes from one buffer that stays in its core's cache. With
// VISTRELO_BENCH_WRITE_RING=1 the loop writes its messages from 2 MiB of distinct buffers
// instead, to show that part of the difference.
//
// The link's sending socket is accepted by its own listener; the loop's by one of the same kind
// (IPv6 dual-stack, else IPv4) with TCP_NODELAY as the link sets it. The reader (1 MiB reads) is
// the same for both, and a trial lasts from the first message offered to the last byte read.
// The process uses the program's allocator settings, so the link's frame buffers come from the
// heap as they do in the program.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/LinkService.h"
#include "platform/Log.h"
#include "platform/linux/AllocatorSettings.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/sim/MemoryStores.h"
#include "privatemode/PasswordStore.h"
#include "support/QuietLink.h"
#include "support/TempDir.h"

using namespace vistrelo;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes of one VideoFrame message around its encoded data: length, type, time.
constexpr size_t kFrameOverhead = 4 + 1 + 8;
constexpr size_t kLead = 256u << 10;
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

// CPU seconds of the whole process (every thread: sender, I/O thread, reader).
double processCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads one socket on a thread of its own for the whole run and counts what arrived.
class Reader {
  public:
    explicit Reader(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Reader() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    size_t received() const { return received_; }

    // Waits until `total` bytes have arrived in all, and returns when the last of them came.
    // Exits the program if they stop coming: a trial that lost bytes measures nothing.
    Clock::time_point waitFor(size_t total) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return received_ >= total; })) {
            std::fprintf(stderr, "short read: %zu of %zu bytes\n", received_.load(), total);
            std::exit(1);
        }
        return last_;
    }

  private:
    void run() {
        std::vector<uint8_t> buffer(1 << 20);
        for (;;) {
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n <= 0) return;
            const auto now = Clock::now();
            std::lock_guard lock(mutex_);
            received_ += static_cast<size_t>(n);
            last_ = now;
            arrived_.notify_one();
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::atomic<size_t> received_{0};
    Clock::time_point last_;  // guarded by mutex_
    std::thread thread_;
};

// One trial: MB/s from the first message offered to the last byte read, and the process's CPU
// time per MB over the same span.
struct Result {
    double rate = 0;
    double cpuPerMegabyte = 0;
};

// Times `send`, which offers `bytes` more bytes to the connection `reader` reads.
Result timed(Reader& reader, size_t bytes, const std::function<void()>& send) {
    const size_t total = reader.received() + bytes;
    const double cpuStart = processCpu();
    const auto start = Clock::now();
    send();
    const auto last = reader.waitFor(total);
    const double cpu = processCpu() - cpuStart;
    const double megabytes = static_cast<double>(bytes) / 1e6;
    return {megabytes / std::chrono::duration<double>(last - start).count(), cpu / megabytes};
}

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

// The link sender with a receiver connected. Nothing is dropped (the queue stays under the
// backlog guard's cap), so every byte is counted.
class LinkSide {
  public:
    LinkSide() {
        // No passcode: the connection is accepted at once.
        privatemode::SettingsViewController::installStores(
            std::make_shared<platform::sim::MemorySecretStore>(),
            std::make_shared<platform::sim::MemoryPreferences>());
        link::LinkEnvironment env;
        env.sockets = platform::linux_backend::makeAsioSocketFacility();
        env.camera = std::make_shared<testsupport::QuietCamera>();
        env.mainQueue = platform::makeThreadQueue("bench-main");
        service_ = std::make_shared<testsupport::QuietLinkService>(env);
        service_->startServer();
        const int fd = connectTo(service_->listeningPort());
        // ConnectionAccepted (5 bytes) and TorchUnavailable (5 bytes) come first.
        uint8_t accept[10];
        size_t have = 0;
        while (have < sizeof accept)
            have += static_cast<size_t>(::read(fd, accept + have, sizeof accept - have));
        while (!service_->isConnected()) std::this_thread::yield();
        reader_ = std::make_unique<Reader>(fd);
    }
    ~LinkSide() {
        reader_.reset();
        service_->stopServer();
    }

    // Offers `frames` frames, each once no more than `lead` bytes are queued.
    Result send(const std::vector<uint8_t>& unit, size_t frames, size_t lead) {
        return timed(*reader_, frames * (unit.size() + kFrameOverhead), [&] {
            for (size_t n = 0; n < frames; ++n) {
                while (service_->queuedBytes() > lead) std::this_thread::yield();
                service_->onVideoData(unit, static_cast<double>(time_++) / 30.0);
            }
        });
    }

  private:
    std::shared_ptr<link::LinkService> service_;
    std::unique_ptr<Reader> reader_;
    uint64_t time_ = 0;
};

void writeAll(int fd, const uint8_t* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(fd, bytes + done, size - done);
        if (wrote <= 0) std::abort();
        done += static_cast<size_t>(wrote);
    }
}

// A connected pair of plain sockets like the link's.
class PlainSide {
  public:
    PlainSide() {
        uint16_t port = 0;
        listener_ = listenLikeTheLink(port);
        const int client = connectTo(port);
        fd_ = ::accept(listener_, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        reader_ = std::make_unique<Reader>(client);
    }
    ~PlainSide() {
        ::shutdown(fd_, SHUT_RDWR);
        reader_.reset();
        ::close(fd_);
        ::close(listener_);
    }

    // The blocking loop: one write() per message, from one buffer, or from a ring of distinct
    // buffers when `ring` is set.
    Result blockingWrite(size_t frameSize, size_t frames, bool ring) {
        const size_t message = frameSize + kFrameOverhead;
        const size_t buffers = ring ? kBacklog / message + 1 : 1;
        if (messages_.size() != message * buffers) messages_.assign(message * buffers, 0x41);
        return timed(*reader_, frames * message, [&] {
            for (size_t n = 0; n < frames; ++n)
                writeAll(fd_, messages_.data() + (n % buffers) * message, message);
        });
    }

    // The same loop on a second thread, fed through a queue bounded at `backlog` bytes: each
    // message is copied once into a buffer of its own, as the link's frames are.
    Result handedOverWrite(const std::vector<uint8_t>& unit, size_t frames, size_t backlog) {
        const size_t message = unit.size() + kFrameOverhead;
        return timed(*reader_, frames * message, [&] {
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
                    writeAll(fd_, next.data(), next.size());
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

  private:
    int listener_ = -1;
    int fd_ = -1;
    std::unique_ptr<Reader> reader_;
    std::vector<uint8_t> messages_;
};

struct Quartiles {
    double low, median, high;
};

Quartiles quartiles(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        const double position = q * static_cast<double>(values.size() - 1);
        const auto below = static_cast<size_t>(position);
        const size_t above = std::min(below + 1, values.size() - 1);
        const double fraction = position - static_cast<double>(below);
        return values[below] * (1 - fraction) + values[above] * fraction;
    };
    return {at(0.25), at(0.5), at(0.75)};
}

// The pairs of one comparison: the rates of the side measured and of the blocking loop.
struct Comparison {
    std::vector<double> ratios, cpuRatios;
    double megabytes = 0, sideSeconds = 0, loopSeconds = 0;

    void add(const Result& side, const Result& loop, double trialMegabytes) {
        ratios.push_back(side.rate / loop.rate);
        cpuRatios.push_back(side.cpuPerMegabyte / loop.cpuPerMegabyte);
        megabytes += trialMegabytes;
        sideSeconds += trialMegabytes / side.rate;
        loopSeconds += trialMegabytes / loop.rate;
    }

    void print(const char* what, size_t size) const {
        const auto r = quartiles(ratios);
        const auto c = quartiles(cpuRatios);
        std::printf(
            "%-7zu %-34s ratio median %.2f (quartiles %.2f-%.2f), of totals %.2f "
            "(%.0f / %.0f MB/s); CPU per MB %.2f\n",
            size, what, r.median, r.low, r.high, loopSeconds / sideSeconds, megabytes / sideSeconds,
            megabytes / loopSeconds, c.median);
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // As the program does: the link's frame buffers come from the heap as they do there.
    platform::linux_backend::applyAllocatorSettings();
    platform::setLogSink([](const std::string&) {});
    const double trialMegabytes = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 32.0;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 101;
    const std::string cases = argc > 3 ? argv[3] : "all";
    const size_t onlySize = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
    const char* ringSetting = std::getenv("VISTRELO_BENCH_WRITE_RING");
    const bool ring = ringSetting != nullptr && std::string(ringSetting) == "1";
    const bool all = cases == "all";

    LinkSide link;
    PlainSide plain;
    std::printf("%.0f MB per trial, %d pairs; the loop writes from %s\n", trialMegabytes, pairs,
                ring ? "2 MiB of distinct buffers" : "one buffer");
    for (const size_t size : {size_t{10000}, size_t{100000}}) {
        if (onlySize != 0 && size != onlySize) continue;
        const auto unit = accessUnit(size);
        const auto frames = static_cast<size_t>(trialMegabytes * 1e6 / static_cast<double>(size));
        const double megabytes = static_cast<double>(frames * (size + kFrameOverhead)) / 1e6;
        const auto loop = [&] { return plain.blockingWrite(size, frames, ring); };

        // One comparison: `pairs` pairs of the side and the loop, alternating which goes first,
        // after one untimed pair to warm both up.
        const auto compare = [&](const char* what, const std::function<Result()>& side) {
            side(), loop();
            Comparison comparison;
            for (int pair = 0; pair < pairs; ++pair) {
                Result a, b;
                if (pair % 2 == 0) {
                    a = side(), b = loop();
                } else {
                    b = loop(), a = side();
                }
                comparison.add(a, b, megabytes);
            }
            comparison.print(what, size);
        };

        if (all || cases == "paced")
            compare("paced link / write()", [&] { return link.send(unit, frames, 0); });
        if (all || cases == "lead")
            compare("256 KiB lead link / write()", [&] { return link.send(unit, frames, kLead); });
        if (all || cases == "backlog") {
            compare("2 MiB backlog link / write()",
                    [&] { return link.send(unit, frames, kBacklog); });
            compare("2 MiB handed-over write() / write()",
                    [&] { return plain.handedOverWrite(unit, frames, kBacklog); });
        }
    }
    return 0;
}
