// The link's connection writes over the Asio socket facility: writes go to the kernel from the
// caller's thread while nothing is queued and through the I/O thread once the socket is full.
// Real sockets on 127.0.0.1, with small buffers so that both paths run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "link/LinkProtocol.h"
#include "platform/Socket.h"
#include "platform/linux/AsioSocketFacility.h"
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

}  // namespace
}  // namespace vistrelo::link
