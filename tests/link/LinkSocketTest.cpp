// The link's connection writes over the Asio socket facility: writes go to the kernel from the
// caller's thread while nothing is queued and through the I/O thread once the socket is full.
// Real sockets on 127.0.0.1, with small buffers so that both paths run.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "link/LinkProtocol.h"
#include "platform/Socket.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/sim/ManualClock.h"
#include "support/Eventually.h"
#include "support/LinkTestClient.h"
#include "support/ProcEntries.h"

namespace vistrelo::link {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::LinkTestClient;
using Bytes = std::vector<uint8_t>;

// Records what the facility reports.
class RecordingDelegate final : public platform::SocketDelegate {
  public:
    void onNewConnection(const std::shared_ptr<platform::TcpConnection>& connection) override {
        std::lock_guard lock(mutex);
        connections.push_back(connection);
    }
    void onWriteComplete(const std::shared_ptr<platform::TcpConnection>&, long tag) override {
        std::lock_guard lock(mutex);
        completed.push_back(tag);
    }
    void onDisconnect(const std::shared_ptr<platform::Socket>&, const std::string&) override {
        ++disconnects;
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<platform::TcpConnection>> connections;  // guarded by mutex
    std::vector<long> completed;                                        // guarded by mutex
    std::atomic<int> disconnects{0};
};

// A frame whose payload says where it belongs: the sequence number, then `size` bytes that
// all carry the sequence number's low byte, so a torn or interleaved frame shows.
Bytes numberedFrame(uint32_t sequence, size_t size) {
    Bytes payload;
    putU32(payload, sequence);
    payload.insert(payload.end(), size, static_cast<uint8_t>(sequence));
    return buildFrame(LinkMessageType::VideoFrame, payload);
}

// Sizes from a few bytes to well past the socket buffers.
size_t sizeFor(uint32_t sequence) {
    static constexpr size_t kSizes[] = {1, 700, 9000, 65536, 150000, 20, 300000, 4096};
    return kSizes[sequence % std::size(kSizes)];
}

// Checks that `frame` is numberedFrame(expected, sizeFor(expected)).
::testing::AssertionResult isNumbered(const testsupport::ReceivedFrame& frame, uint32_t expected) {
    if (!frame.is(LinkMessageType::VideoFrame) || frame.payload.size() < 4)
        return ::testing::AssertionFailure() << "not a numbered frame";
    const uint32_t sequence = getU32(frame.payload.data());
    if (sequence != expected)
        return ::testing::AssertionFailure()
               << "frame " << sequence << " where " << expected << " belongs";
    if (frame.payload.size() != 4 + sizeFor(sequence))
        return ::testing::AssertionFailure()
               << "frame " << sequence << " has " << frame.payload.size() - 4 << " bytes";
    for (size_t i = 4; i < frame.payload.size(); ++i) {
        if (frame.payload[i] != static_cast<uint8_t>(sequence))
            return ::testing::AssertionFailure() << "frame " << sequence << " torn at " << i;
    }
    return ::testing::AssertionSuccess();
}

// Writes frame `sequence`: every other one is given up whole to write(), the rest lent to
// writePieces() in pieces cut at varying places (in the header, in the data, at the end), the
// buffer scribbled over as soon as the call returns, so a piece kept beyond the call shows.
void writeNumbered(platform::TcpConnection& connection, uint32_t sequence, long tag) {
    auto frame = numberedFrame(sequence, sizeFor(sequence));
    if (sequence % 2 == 0) {
        connection.write(std::move(frame), tag);
        return;
    }
    const std::span<const uint8_t> all = frame;
    const size_t cut = std::min<size_t>(1 + sequence % 7, all.size());
    const size_t middle = cut + (all.size() - cut) / 2;
    const std::span<const uint8_t> pieces[] = {all.first(cut), all.subspan(cut, 0),
                                               all.subspan(cut, middle - cut), all.subspan(middle)};
    connection.writePieces(pieces, tag);
    std::fill(frame.begin(), frame.end(), uint8_t{0xEE});
}

class LinkSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        facility = platform::linux_backend::makeAsioSocketFacility();
        queue = platform::makeThreadQueue("test-socket");
        delegate = std::make_shared<RecordingDelegate>();
        listener = facility->makeListener(delegate, queue);
        ASSERT_EQ(listener->acceptOnPort(0), "");
        ASSERT_TRUE(client.connect(listener->localPort()));
        // Small kernel buffers on both ends: the socket fills after a few frames.
        client.setReceiveBufferSize(16 * 1024);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(delegate->mutex);
            return !delegate->connections.empty();
        }));
        std::lock_guard lock(delegate->mutex);
        connection = delegate->connections.front();
        connection->setSendBufferSize(16 * 1024);
    }
    void TearDown() override {
        if (connection) connection->disconnect();
        listener->disconnect();
    }

    std::shared_ptr<platform::SocketFacility> facility;
    std::shared_ptr<platform::SerialQueue> queue;
    std::shared_ptr<RecordingDelegate> delegate;
    std::shared_ptr<platform::TcpListener> listener;
    std::shared_ptr<platform::TcpConnection> connection;
    LinkTestClient client;
};

// Several threads write under one lock, as the link's senders do under the controller lock,
// while the socket keeps filling and draining (each keeps at most 512 KiB queued): every frame,
// whole or in pieces, arrives whole, in the order of the calls, and nothing stays queued.
TEST_F(LinkSocketTest, WritesFromManyThreadsArriveWholeInCallOrder) {
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kFrames = 400;
    std::mutex senderLock;
    uint32_t next = 0;  // guarded by senderLock
    std::atomic<size_t> mostQueued{0};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < kThreads; ++t) {
        senders.emplace_back([&] {
            for (;;) {
                while (connection->queuedBytes() > 512 * 1024) std::this_thread::yield();
                std::lock_guard lock(senderLock);
                if (next == kFrames) return;
                const uint32_t sequence = next++;
                writeNumbered(*connection, sequence, kWriteTag);
                mostQueued = std::max(mostQueued.load(), connection->queuedBytes());
            }
        });
    }
    for (uint32_t expected = 0; expected < kFrames; ++expected) {
        const auto frame = client.readFrame(10s);
        ASSERT_TRUE(frame) << "frame " << expected << ": " << client.error();
        ASSERT_TRUE(isNumbered(*frame, expected));
    }
    for (auto& sender : senders) sender.join();
    EXPECT_GT(mostQueued.load(), 0u) << "the socket never filled: only direct sends ran";
    EXPECT_TRUE(eventually([&] { return connection->queuedBytes() == 0; }));
    EXPECT_FALSE(client.readFrame(50ms)) << "more frames than were written";
}

// A write with a tag reports its completion once, whether the kernel took it at once or the
// I/O thread sent it later, and whole or in pieces, in the order written.
TEST_F(LinkSocketTest, CompletionTagsFollowTheWriteOrder) {
    constexpr long kWrites = 40;
    for (long tag = 1; tag <= kWrites; ++tag) {
        writeNumbered(*connection, static_cast<uint32_t>(tag - 1), tag);
    }
    for (uint32_t expected = 0; expected < kWrites; ++expected) {
        const auto frame = client.readFrame(10s);
        ASSERT_TRUE(frame) << client.error();
        ASSERT_TRUE(isNumbered(*frame, expected));
    }
    std::vector<long> expectedTags;
    for (long tag = 1; tag <= kWrites; ++tag) expectedTags.push_back(tag);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(delegate->mutex);
        return delegate->completed.size() == expectedTags.size();
    }));
    std::lock_guard lock(delegate->mutex);
    EXPECT_EQ(delegate->completed, expectedTags);
}

// Closing while other threads write: one disconnect, the queued bytes are let go, and later
// writes are dropped without counting as queued.
TEST_F(LinkSocketTest, DisconnectWhileWritingDropsTheQueue) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            for (uint32_t n = 0; !stop; ++n) {
                connection->write(numberedFrame(n, sizeFor(n + static_cast<uint32_t>(t))),
                                  kWriteTag);
                if (n % 16 == 0) std::this_thread::yield();
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return connection->queuedBytes() > 256 * 1024; }));
    connection->disconnect();
    EXPECT_TRUE(eventually([&] { return delegate->disconnects.load() == 1; }));
    EXPECT_FALSE(connection->isConnected());
    stop = true;
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(connection->queuedBytes(), 0u);
    connection->write(numberedFrame(0, 150000), kWriteTag);
    EXPECT_EQ(connection->queuedBytes(), 0u);
    EXPECT_EQ(delegate->disconnects.load(), 1);
}

// ---- What the RTSP server uses: UDP, listener options, read-some reads, time-outs ----

// Records every event of the facility, in order.
class EventLog final : public platform::SocketDelegate {
  public:
    struct Datagram {
        Bytes data;
        std::string host;
        uint16_t port;
    };
    void onNewConnection(const std::shared_ptr<platform::TcpConnection>& connection) override {
        std::lock_guard lock(mutex);
        connections.push_back(connection);
    }
    void onReadData(const std::shared_ptr<platform::TcpConnection>&, Bytes data, long) override {
        std::lock_guard lock(mutex);
        received.insert(received.end(), data.begin(), data.end());
        ++reads;
    }
    void onWriteFailed(const std::shared_ptr<platform::TcpConnection>&, long tag,
                       int error) override {
        std::lock_guard lock(mutex);
        failedWrites.emplace_back(tag, error);
    }
    void onDatagram(const std::shared_ptr<platform::UdpSocket>&, Bytes data,
                    const std::string& host, uint16_t port) override {
        std::lock_guard lock(mutex);
        datagrams.push_back({std::move(data), host, port});
    }
    void onDisconnect(const std::shared_ptr<platform::Socket>&, const std::string& error) override {
        std::lock_guard lock(mutex);
        disconnects.push_back(error);
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<platform::TcpConnection>> connections;  // guarded by mutex
    Bytes received;                                                     // guarded by mutex
    int reads = 0;                                                      // guarded by mutex
    std::vector<std::pair<long, int>> failedWrites;                     // guarded by mutex
    std::vector<Datagram> datagrams;                                    // guarded by mutex
    std::vector<std::string> disconnects;                               // guarded by mutex
};

// A facility on a manual clock, a delegate queue and one listener with `options`.
class FacilityTest : public ::testing::Test {
  protected:
    void listen(platform::ListenOptions options) {
        listener = facility->makeListener(events, queue);
        ASSERT_FALSE(listener->listen(options).failed());
        ASSERT_NE(listener->localPort(), 0);
    }
    // The next connection the listener reports, for a client that connects now.
    std::shared_ptr<platform::TcpConnection> accept(LinkTestClient& client) {
        size_t before;
        {
            std::lock_guard lock(events->mutex);
            before = events->connections.size();
        }
        if (!client.connect(listener->localPort())) return nullptr;
        std::shared_ptr<platform::TcpConnection> connection;
        eventually([&] {
            std::lock_guard lock(events->mutex);
            if (events->connections.size() > before) connection = events->connections.back();
            return connection != nullptr;
        });
        return connection;
    }
    // Lets what the clock set off run to its end: the timer tasks on the delegate queue, the
    // checks they hand to the I/O thread (a UDP bind waits behind them there), and the events
    // those post back to the queue.
    void settle() {
        queue->sync([] {});
        auto probe = facility->makeUdpSocket({}, queue);
        probe->bind(0);
        probe->disconnect();
        queue->sync([] {});
    }
    std::vector<std::string> disconnects() {
        std::lock_guard lock(events->mutex);
        return events->disconnects;
    }
    void TearDown() override {
        if (listener) listener->disconnect();
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::SocketFacility> facility =
        platform::linux_backend::makeAsioSocketFacility(clock);
    std::shared_ptr<platform::SerialQueue> queue = platform::makeThreadQueue("test-facility");
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::shared_ptr<platform::TcpListener> listener;
};

TEST_F(FacilityTest, UdpSocketsBindConnectSendAndReceive) {
    auto receiver = facility->makeUdpSocket(events, queue);
    ASSERT_FALSE(receiver->bind(0).failed());
    const uint16_t port = receiver->localPort();
    ASSERT_NE(port, 0);
    receiver->startReceiving();

    // A second bind of the same port fails with the system's error number.
    auto rival = facility->makeUdpSocket(events, queue);
    EXPECT_EQ(rival->bind(port).code, EADDRINUSE);
    EXPECT_TRUE(rival->connect("not an address", 5000).failed());

    // An unbound sender fixed to the receiver gets a port of the system's choosing.
    auto sender = facility->makeUdpSocket(events, queue);
    EXPECT_FALSE(sender->send(Bytes{1}));  // not open yet: nothing to send on
    ASSERT_FALSE(sender->connect("127.0.0.1", port).failed());
    ASSERT_NE(sender->localPort(), 0);
    EXPECT_TRUE(sender->send(Bytes{1, 2, 3}));
    EXPECT_TRUE(sender->sendTo(Bytes{4, 5}, "127.0.0.1", port));
    EXPECT_FALSE(sender->sendTo(Bytes{6}, "::1", port)) << "IPv4 only";
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(events->mutex);
        return events->datagrams.size() == 2;
    }));
    {
        std::lock_guard lock(events->mutex);
        EXPECT_EQ(events->datagrams[0].data, (Bytes{1, 2, 3}));
        EXPECT_EQ(events->datagrams[1].data, (Bytes{4, 5}));
        for (const auto& d : events->datagrams) {
            EXPECT_EQ(d.host, "127.0.0.1");
            EXPECT_EQ(d.port, sender->localPort());
        }
    }

    // After a close nothing is sent, and the close is reported once per socket.
    sender->disconnect();
    receiver->disconnect();
    rival->disconnect();
    ASSERT_TRUE(eventually([&] { return disconnects().size() == 3; }));
    EXPECT_FALSE(sender->send(Bytes{7}));
    EXPECT_EQ(receiver->isConnected(), false);
    settle();
    EXPECT_EQ(disconnects().size(), 3u);
}

// The descriptor of this process's UDP socket bound to `port`, or -1.
int udpDescriptorOnPort(uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int type = 0;
        socklen_t typeLength = sizeof type;
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
            bound.sin_family == AF_INET && ntohs(bound.sin_port) == port)
            return fd;
    }
    return -1;
}

// Many datagrams to one destination in one call (as the RTSP server sends a frame's packets):
// each arrives whole, in order, as sendTo would have sent it, whether it belongs to a run of
// equal-sized ones (which the facility may have the kernel segment), ends one, or stands alone;
// also from a socket whose segmented sends the kernel refuses (one sending without UDP
// checksums, SO_NO_CHECK), where the facility sends them one by one.
TEST_F(FacilityTest, UdpSocketSendsManyDatagramsInOrder) {
    // A plain receiver with room for every datagram of a case at once.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    const int room = 4 << 20;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const timeval wait{5, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);

    struct SizesCase {
        const char* what;
        std::vector<size_t> sizes;
    };
    std::vector<size_t> manyEqual(150, 1200);  // past the kernel's segments and bytes per send
    manyEqual.push_back(17);
    const SizesCase cases[] = {
        {"one datagram", {1200}},
        {"a run with a shorter last", {1200, 1200, 1200, 1200, 431}},
        {"runs, singles and a longer one after a run", {12, 1200, 1200, 1200, 1400, 1400, 3, 5}},
        {"more than one send can segment", manyEqual},
        {"sizes that never repeat", {100, 200, 300, 250, 150, 1}},
    };
    uint32_t sequence = 0;
    for (const bool refused : {false, true}) {
        auto sender = facility->makeUdpSocket(events, queue);
        ASSERT_FALSE(sender->bind(0).failed());
        if (refused) {
            const int fd = udpDescriptorOnPort(sender->localPort());
            ASSERT_GE(fd, 0);
            const int noCheck = 1;
            ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &noCheck, sizeof noCheck), 0);
        }
        for (const auto& c : cases) {
            const std::string what = std::string(c.what) + (refused ? ", segmenting refused" : "");
            std::vector<Bytes> datagrams;
            for (const size_t size : c.sizes) {
                Bytes d(size, static_cast<uint8_t>(sequence * 7));
                std::memcpy(d.data(), &sequence, std::min(size, sizeof sequence));
                ++sequence;
                datagrams.push_back(std::move(d));
            }
            const std::vector<std::span<const uint8_t>> spans(datagrams.begin(), datagrams.end());
            EXPECT_EQ(sender->sendAllTo(spans, "127.0.0.1", port), datagrams.size()) << what;
            for (size_t i = 0; i < datagrams.size(); ++i) {
                Bytes got(65536);
                const ssize_t n = ::recv(receiver, got.data(), got.size(), 0);
                ASSERT_GE(n, 0) << what << ": datagram " << i << " missing";
                got.resize(size_t(n));
                EXPECT_EQ(got, datagrams[i]) << what << ": datagram " << i;
            }
        }
        EXPECT_EQ(sender->sendAllTo({}, "127.0.0.1", port), 0u);
        EXPECT_EQ(sender->sendAllTo(std::vector<std::span<const uint8_t>>{Bytes{1}}, "::1", port),
                  0u)
            << "IPv4 only";
        sender->disconnect();
    }
    ::close(receiver);
}

TEST_F(FacilityTest, ListenerOptionsAndHostAddresses) {
    listen({.port = 0, .ipv4Only = true, .reuseAddress = true});
    // Another listener cannot share a port that is listening, reuse or not.
    auto rival = facility->makeListener(events, queue);
    const auto error =
        rival->listen({.port = listener->localPort(), .ipv4Only = true, .reuseAddress = true});
    EXPECT_EQ(error.code, EADDRINUSE) << error.message;

    LinkTestClient client;
    auto connection = accept(client);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->localHost(), "127.0.0.1");
    EXPECT_EQ(connection->peerHost(), "127.0.0.1");
    EXPECT_EQ(connection->localPort(), listener->localPort());

    // Read-some hands on what arrives, however it is cut.
    connection->readSome(4096, 3);
    const std::string text = "OPTIONS * RTSP/1.0\r\n";
    client.sendRaw(Bytes(text.begin(), text.end()));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(events->mutex);
        return events->received.size() == text.size();
    }));
    std::lock_guard lock(events->mutex);
    EXPECT_EQ(std::string(events->received.begin(), events->received.end()), text);
    EXPECT_EQ(events->reads, 1);
}

TEST_F(FacilityTest, TheConnectionCapClosesNewcomersUntilAPlaceIsFree) {
    listen({.port = 0, .maxConnections = 2});
    LinkTestClient a, b, c;
    auto first = accept(a);
    auto second = accept(b);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(listener->connectionCount(), 2u);
    ASSERT_TRUE(c.connect(listener->localPort()));  // the kernel completes the handshake
    EXPECT_FALSE(c.readFrame(5s));
    EXPECT_TRUE(c.peerClosed()) << "the third is closed at once";
    {
        std::lock_guard lock(events->mutex);
        EXPECT_EQ(events->connections.size(), 2u) << "and never reported";
    }
    first->disconnect();
    ASSERT_TRUE(eventually([&] { return listener->connectionCount() == 1; }));
    LinkTestClient d;
    EXPECT_TRUE(accept(d)) << "a freed place takes the next one";
    EXPECT_EQ(listener->connectionCount(), 2u);
}

TEST_F(FacilityTest, WithoutOptionsNothingIsTimed) {
    listen({.port = 0});
    LinkTestClient client;
    auto connection = accept(client);
    ASSERT_TRUE(connection);
    connection->setPartialMessage(true);
    settle();
    EXPECT_EQ(clock->pendingTimers(), 0u);
    clock->advance(24 * 3600);
    settle();
    EXPECT_TRUE(connection->isConnected());
    EXPECT_TRUE(disconnects().empty());
}

TEST_F(FacilityTest, IdleTimeoutCountsFromTheLastBytesReceived) {
    listen({.port = 0, .idleTimeout = 30});
    LinkTestClient client;
    auto connection = accept(client);
    ASSERT_TRUE(connection);
    connection->readSome(100, 1);
    settle();
    clock->advance(20);
    settle();
    client.sendRaw(Bytes{'x'});  // at 20 s: the count starts again
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(events->mutex);
        return events->reads == 1;
    }));
    clock->advance(29);  // 49 s from the start, 29 s of silence
    settle();
    EXPECT_TRUE(disconnects().empty());
    EXPECT_TRUE(connection->isConnected());
    clock->advance(1);  // 30 s of silence
    settle();
    ASSERT_EQ(disconnects(), std::vector<std::string>{"idle time-out"});
    EXPECT_FALSE(connection->isConnected());
    EXPECT_FALSE(client.readFrame(5s));
    EXPECT_TRUE(client.peerClosed());
    EXPECT_EQ(listener->connectionCount(), 0u);
}

TEST_F(FacilityTest, HeaderTimeoutClosesAMessageThatStaysPartial) {
    listen({.port = 0, .headerTimeout = 10});
    LinkTestClient client;
    auto connection = accept(client);
    ASSERT_TRUE(connection);
    connection->setPartialMessage(true);
    settle();
    clock->advance(9);
    connection->setPartialMessage(false);  // complete in time
    settle();
    clock->advance(5);  // the old deadline passes: nothing happens
    settle();
    EXPECT_TRUE(disconnects().empty());
    connection->setPartialMessage(true);  // the next message starts its own count
    connection->setPartialMessage(true);  // saying it again changes nothing
    settle();
    clock->advance(9.5);
    settle();
    EXPECT_TRUE(disconnects().empty());
    clock->advance(0.5);
    settle();
    EXPECT_EQ(disconnects(), std::vector<std::string>{"header time-out"});
    EXPECT_FALSE(client.readFrame(5s));
    EXPECT_TRUE(client.peerClosed());
}

TEST_F(FacilityTest, WriteTimeoutFailsAWriteThePeerDoesNotTake) {
    listen({.port = 0});
    LinkTestClient client;
    client.setReceiveBufferSize(16 * 1024);
    auto connection = accept(client);
    ASSERT_TRUE(connection);
    connection->setSendBufferSize(16 * 1024);
    connection->setWriteTimeout(2);
    // Small writes the kernel takes at once complete, and are not timed.
    connection->write(Bytes(100, 1), 5);
    settle();
    EXPECT_EQ(clock->pendingTimers(), 0u);
    // The client reads nothing: a large write stays queued.
    connection->write(Bytes(4 << 20, 2), 7);
    ASSERT_GT(connection->queuedBytes(), 0u);
    settle();
    clock->advance(1.9);
    settle();
    EXPECT_TRUE(disconnects().empty());
    clock->advance(0.1);
    settle();
    EXPECT_EQ(disconnects(), std::vector<std::string>{"write time-out"});
    std::lock_guard lock(events->mutex);
    EXPECT_EQ(events->failedWrites, (std::vector<std::pair<long, int>>{{7, ETIMEDOUT}}));
}

TEST_F(FacilityTest, AWriteThatGoesOutInTimeIsNotFailed) {
    listen({.port = 0});
    LinkTestClient client;
    client.setReceiveBufferSize(16 * 1024);
    auto connection = accept(client);
    ASSERT_TRUE(connection);
    connection->setSendBufferSize(16 * 1024);
    connection->setWriteTimeout(2);
    // More than the kernel holds, so that writes wait in the queue while the client reads.
    constexpr uint32_t kFrames = 40;
    for (uint32_t n = 0; n < kFrames; ++n) writeNumbered(*connection, n, 9);
    ASSERT_GT(connection->queuedBytes(), 0u);
    for (uint32_t n = 0; n < kFrames; ++n) {
        const auto received = client.readFrame(10s);
        ASSERT_TRUE(received) << n;
        ASSERT_TRUE(isNumbered(*received, n));
    }
    ASSERT_TRUE(eventually([&] { return connection->queuedBytes() == 0; }));
    clock->advance(5);
    settle();
    EXPECT_TRUE(disconnects().empty());
    EXPECT_TRUE(connection->isConnected());
    std::lock_guard lock(events->mutex);
    EXPECT_TRUE(events->failedWrites.empty());
}

long threadsOfThisProcess() {
    return testsupport::entriesIn("/proc/self/task");
}

// An owner that closes its sockets and lets go of the facility at once, as the link service's
// destructor does, leaves no I/O thread running on (at the end of a program it would outlive
// the statics it uses): the facility waits for the closed sockets to finish, here until their
// disconnects have come through a busy delegate queue, and joins the thread.
TEST(AsioSocketFacilityEnd, GoingRightAfterItsSocketsCloseJoinsTheIoThread) {
    auto queue = platform::makeThreadQueue("test-busy");
    auto delegate = std::make_shared<RecordingDelegate>();
    const long before = threadsOfThisProcess();
    auto facility = platform::linux_backend::makeAsioSocketFacility();
    auto listener = facility->makeListener(delegate, queue);
    ASSERT_EQ(listener->acceptOnPort(0), "");
    LinkTestClient client;
    ASSERT_TRUE(client.connect(listener->localPort()));
    std::shared_ptr<platform::TcpConnection> connection;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(delegate->mutex);
        if (delegate->connections.empty()) return false;
        connection = std::move(delegate->connections.front());
        delegate->connections.clear();
        return true;
    }));
    EXPECT_EQ(threadsOfThisProcess(), before + 1);  // the I/O thread

    queue->async([] { std::this_thread::sleep_for(300ms); });  // the disconnects wait behind it
    connection->disconnect();
    listener->disconnect();
    connection.reset();
    listener.reset();
    facility.reset();
    EXPECT_EQ(delegate->disconnects.load(), 2);
    EXPECT_EQ(threadsOfThisProcess(), before);
}

// With a low watermark the kernel holds no more than it unsent, whatever the size of the
// writes; the rest waits in the connection's queue, whose oldest write's age is read on the
// facility's clock. When the receiver reads again everything arrives whole and in order.
TEST(LinkSocketPath, TheKernelHoldsAtMostTheWatermarkAndTheQueueKnowsItsAge) {
    const auto clock = std::make_shared<platform::ManualClock>();
    const auto facility = platform::linux_backend::makeAsioSocketFacility(clock);
    const auto queue = platform::makeThreadQueue("test-path");
    const auto delegate = std::make_shared<RecordingDelegate>();
    const auto listener = facility->makeListener(delegate, queue);
    ASSERT_EQ(listener->acceptOnPort(0), "");
    LinkTestClient client;
    ASSERT_TRUE(client.connect(listener->localPort()));
    client.setReceiveBufferSize(16 * 1024);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(delegate->mutex);
        return !delegate->connections.empty();
    }));
    std::shared_ptr<platform::TcpConnection> connection;
    {
        std::lock_guard lock(delegate->mutex);
        connection = delegate->connections.front();
    }
    constexpr int kWatermark = 16 * 1024;
    connection->setNotSentLowWatermark(kWatermark);
    const auto idle = connection->pathInfo();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->queuedBytes, 0u);
    EXPECT_EQ(idle->oldestQueuedAge, 0);

    constexpr uint32_t kFrames = 24;
    for (uint32_t n = 0; n < kFrames; ++n) connection->write(numberedFrame(n, 100000), 0);
    clock->advance(0.4);
    // The I/O thread settles on a kernel that holds its share.
    ASSERT_TRUE(eventually([&] {
        const auto path = connection->pathInfo();
        return path && path->notSentBytes > 0;
    }));
    const auto full = connection->pathInfo();
    ASSERT_TRUE(full);
    EXPECT_LE(full->notSentBytes, static_cast<size_t>(kWatermark));
    EXPECT_GT(full->queuedBytes, 1000000u) << "the backlog waits in the connection's queue";
    EXPECT_NEAR(full->oldestQueuedAge, 0.4, 1e-9);

    for (uint32_t n = 0; n < kFrames; ++n) {
        const auto frame = client.readFrame(10s);
        ASSERT_TRUE(frame) << "frame " << n;
        ASSERT_TRUE(frame->is(LinkMessageType::VideoFrame));
        ASSERT_EQ(frame->payload.size(), 4u + 100000);
        ASSERT_EQ(getU32(frame->payload.data()), n);
        ASSERT_EQ(frame->payload.back(), static_cast<uint8_t>(n));
    }
    ASSERT_TRUE(eventually([&] { return connection->queuedBytes() == 0; }));
    const auto drained = connection->pathInfo();
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->oldestQueuedAge, 0);
    EXPECT_GT(drained->deliveryRate, 0);
    connection->disconnect();
    listener->disconnect();
}

}  // namespace
}  // namespace vistrelo::link
