/*
 * Runs the test client against a bare socket listener whose peer thread writes and checks raw
 * frames. The tests cover putting frames together from single bytes, the read deadline, repeated
 * passcode requests and finding a port in log text. Each peer thread waits for the client's bytes
 * before it goes on, so the two sides move in step without sleeps.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/LinkTestClient.h"

namespace vistrelo::testsupport {
namespace {

using link::LinkMessageType;

// A one-connection loopback listener on a system-chosen port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // sin_port stays 0, which asks the kernel for a free port; getsockname then tells which
        // one it gave.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // From here on the kernel completes connections by itself, so a client's connect succeeds
        // before, or even without, an accept.
        EXPECT_EQ(::listen(fd, 1), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd); }
};

TEST(LinkTestClient, ReadsFramesSplitAcrossWritesAndSeesTheClose) {
    Listener listener;
    std::thread peer([&] {
        const int c = ::accept(listener.fd, nullptr, nullptr);
        // Both frames go out back to back, so handshake must stop at the accept frame and leave
        // the focus frame for waitFor.
        auto frames = link::buildFrame(LinkMessageType::ConnectionAccepted);
        const auto focus = link::focusPointFrame(0.25f, 0.75f);
        frames.insert(frames.end(), focus.begin(), focus.end());
        // One byte at a time: the client must put the frames together itself.
        for (uint8_t b : frames) ASSERT_EQ(::send(c, &b, 1, 0), 1);
        // A command without payload is five bytes: four of header, then the type at index 4.
        uint8_t in[5];
        ASSERT_EQ(::recv(c, in, sizeof in, MSG_WAITALL), 5);
        EXPECT_EQ(in[4], static_cast<uint8_t>(LinkMessageType::TorchOn));
        ::close(c);
    });
    LinkTestClient client;
    ASSERT_TRUE(client.connect(listener.port)) << client.error();
    ASSERT_TRUE(client.handshake());
    auto focus = client.waitFor(LinkMessageType::FocusPoint);
    ASSERT_TRUE(focus);
    auto point = link::readFocusPoint(focus->payload);
    ASSERT_TRUE(point);
    EXPECT_FLOAT_EQ(point->x, 0.25f);
    EXPECT_FLOAT_EQ(point->y, 0.75f);
    EXPECT_TRUE(client.sendCommand(LinkMessageType::TorchOn));
    // The peer closes only after it has received TorchOn, so this read ends with the close and not
    // with a frame.
    EXPECT_FALSE(client.readFrame());
    EXPECT_TRUE(client.peerClosed());
    peer.join();
}

// Nobody accepts or sends here: the connection waits in the listener's queue, and the read can end
// only by its deadline.
TEST(LinkTestClient, ReadGivesUpAtTheDeadline) {
    Listener listener;
    LinkTestClient client;
    ASSERT_TRUE(client.connect(listener.port));
    const auto start = LinkTestClient::Clock::now();
    EXPECT_FALSE(client.readFrame(std::chrono::milliseconds(100)));
    // Only a lower bound, since a loaded machine may wake the client late. It uses the client's
    // own clock, so the two times compare exactly.
    EXPECT_GE(LinkTestClient::Clock::now() - start, std::chrono::milliseconds(100));
    // A timeout must leave the connection usable and not look like a close.
    EXPECT_FALSE(client.peerClosed());
    EXPECT_EQ(client.error(), "timed out");
}

TEST(LinkTestClient, HandshakeAnswersEveryPasscodeRequest) {
    Listener listener;
    std::thread peer([&] {
        const int c = ::accept(listener.fd, nullptr, nullptr);
        // The second request is sent only after the first answer has arrived, as when a camera
        // asks again. A client that answered once would leave the peer waiting in recv.
        for (int i = 0; i < 2; ++i) {
            const auto request = link::buildFrame(LinkMessageType::Passcode);
            ASSERT_EQ(::send(c, request.data(), request.size(), 0), 5);
            // Five bytes of header and type plus the four characters of the passcode, which start
            // at index 5.
            uint8_t in[9];
            ASSERT_EQ(::recv(c, in, sizeof in, MSG_WAITALL), 9);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(in + 5), 4), "1234");
        }
        const auto accepted = link::buildFrame(LinkMessageType::ConnectionAccepted);
        ASSERT_EQ(::send(c, accepted.data(), accepted.size(), 0), 5);
        ::close(c);
    });
    LinkTestClient client;
    ASSERT_TRUE(client.connect(listener.port));
    EXPECT_TRUE(client.handshake(std::string("1234")));
    peer.join();
}

TEST(LinkTestClient, PortFromLogLine) {
    EXPECT_EQ(portFromLogLine("Bonjour Service Published: domain(local.) type(_Vistrelo._tcp.) "
                              "name(box) port(40123)"),
              40123);
    EXPECT_EQ(portFromLogLine("listening on port 5555"), 5555);
    EXPECT_FALSE(portFromLogLine("no number here"));
    // Matches the pattern's five digits, so it is the range check that refuses it.
    EXPECT_FALSE(portFromLogLine("port(99999)"));
}

}  // namespace
}  // namespace vistrelo::testsupport
