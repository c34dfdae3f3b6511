// Link sender throughput over loopback, next to a plain blocking write() loop of the same bytes.
//   bench_link_throughput [seconds-per-case]
// For 10 KB and 100 KB VideoFrame messages it prints MB/s for both and their ratio.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "link/LinkService.h"
#include "platform/Log.h"
#include "platform/linux/AsioSocketFacility.h"

using namespace vistrelo;
using Clock = std::chrono::steady_clock;

namespace {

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

struct Drained {
    size_t bytes = 0;
    Clock::time_point last;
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

// The producer is paced by the link's own backlog (as a steady encoder is), so nothing is
// dropped and every byte is counted.
double linkSenderRate(size_t frameSize, size_t frames) {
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

    std::vector<uint8_t> frame(frameSize, 0x41);
    frame[0] = 0, frame[1] = static_cast<uint8_t>((frameSize - 4) >> 16);
    frame[2] = static_cast<uint8_t>((frameSize - 4) >> 8),
    frame[3] = static_cast<uint8_t>(frameSize - 4);
    frame[4] = 0x65;  // every frame a key frame: a drop could never wait for one
    const size_t total = frames * (frameSize + 13);
    Drained got;
    std::thread reader([&] { got = drain(fd, total); });
    const auto start = Clock::now();
    for (size_t n = 0; n < frames; ++n) {
        while (service->queuedBytes() > (2u << 20)) std::this_thread::yield();
        service->onVideoData(frame, static_cast<double>(n) / 30.0);
    }
    reader.join();
    const double wall = std::chrono::duration<double>(got.last - start).count();
    ::close(fd);
    service->stopServer();
    return static_cast<double>(got.bytes) / wall / 1e6;
}

double blockingWriteRate(size_t frameSize, size_t frames) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    ::listen(listener, 1);
    const int client = connectTo(ntohs(addr.sin_port));
    const int server = ::accept(listener, nullptr, nullptr);
    const size_t message = frameSize + 13;
    std::vector<uint8_t> bytes(message, 0x41);
    const size_t total = frames * message;
    Drained got;
    std::thread reader([&] { got = drain(client, total); });
    const auto start = Clock::now();
    for (size_t n = 0; n < frames; ++n) {
        size_t done = 0;
        while (done < message)
            done += static_cast<size_t>(::write(server, bytes.data() + done, message - done));
    }
    reader.join();
    const double wall = std::chrono::duration<double>(got.last - start).count();
    ::close(client);
    ::close(server);
    ::close(listener);
    return static_cast<double>(got.bytes) / wall / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    platform::setLogSink([](const std::string&) {});
    const double budgetMegabytes = argc > 1 ? std::atof(argv[1]) * 2000 : 2000;
    std::printf("%-10s %14s %14s %8s\n", "frame", "link MB/s", "write() MB/s", "ratio");
    for (const size_t size : {size_t{10000}, size_t{100000}}) {
        const auto frames = static_cast<size_t>(budgetMegabytes * 1e6 / static_cast<double>(size));
        const double plain = blockingWriteRate(size, frames);
        const double link = linkSenderRate(size, frames);
        std::printf("%-10zu %14.0f %14.0f %8.2f\n", size, link, plain, link / plain);
    }
    return 0;
}
