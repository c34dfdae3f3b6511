// The camera program serving RTSP while its link receiver changes the camera and the picture
// size: a real player (ffmpeg) decodes on through both changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/LinkProtocol.h"
#include "rtsp/RtspTestClient.h"
#include "rtsp/TestStreams.h"
#include "support/CameraProcess.h"
#include "support/Eventually.h"
#include "support/LinkTestClient.h"
#include "support/TempDir.h"

namespace vistrelo::app {
namespace {

using namespace std::chrono_literals;
using link::LinkMessageType;

constexpr const char* kPasscode = "reconfigure";

// Runs `end` when the scope is left, also by a failed assertion, so no thread outlives it.
class AtExit {
  public:
    explicit AtExit(std::function<void()> end) : _end(std::move(end)) {}
    ~AtExit() { _end(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

  private:
    std::function<void()> _end;
};

// A player watching over RTSP while a receiver on the link swaps the camera (the back camera's
// 1920x1080 for the front one's 1280x720) and then asks for 640x480: each change makes a new
// encoder with new parameter sets, which the playing session gets in-band before the new
// encoder's first key frame. ffmpeg shows pictures of the new size within one key-frame
// interval (two seconds) of each command, and logs no decoding error after the first of them.
TEST(RtspReconfigure, PlayerDecodesThroughACameraSwapAndAResolutionChange) {
    if (std::system("command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "needs ffmpeg";
    using Clock = std::chrono::steady_clock;
    // A free port, or another when the one picked was taken meanwhile by another test.
    std::unique_ptr<testsupport::CameraProcess> started;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        started = std::make_unique<testsupport::CameraProcess>(VISTRELO_APP_PROGRAM,
                                                               "vistrelo-rtsp-reconfigure");
        // A passcode keeps the receiver: without one, any receiver that finds the camera on
        // the network (another test browsing for cameras) takes the link over.
        ASSERT_TRUE(started->setPasscode(kPasscode));
        port = testsupport::freeLoopbackPort();
        started->start({"--rtsp=" + std::to_string(port)});
        testsupport::eventually(
            [&] {
                const std::string log = started->log();
                return log.find("RTSP server: open rtsp://") != std::string::npos ||
                       log.find("bind error") != std::string::npos;
            },
            30s);
        if (started->log().find("RTSP server: open rtsp://") == std::string::npos) started.reset();
    }
    ASSERT_TRUE(started) << "the program never served RTSP";
    testsupport::CameraProcess& camera = *started;
    const uint16_t linkPort = camera.waitForPort();
    ASSERT_NE(linkPort, 0) << camera.log();

    // The receiver reads everything the link brings and sends the commands it is given.
    std::atomic<int> command{0};
    std::atomic<bool> stop{false}, accepted{false};
    std::thread receiver([&] {
        testsupport::LinkTestClient link;
        if (!link.connect(linkPort) || !link.handshake(kPasscode)) return;
        accepted = true;
        while (!stop) {
            if (const int c = command.exchange(0)) link.sendCommand(LinkMessageType(c));
            link.readFrame(50ms);
        }
    });
    const AtExit endReceiver([&] {
        stop = true;
        receiver.join();
    });
    ASSERT_TRUE(testsupport::eventually([&] { return accepted.load(); }, 20s)) << camera.log();

    // ffmpeg decodes, each picture and each error line timed as it arrives (until DESCRIBE
    // stops answering 503, the encoder has not given its first configuration yet).
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/";
    struct Line {
        Clock::time_point at;
        std::string size;  // a picture's size, or empty for an error line
        std::string text;
    };
    std::vector<Line> lines;
    std::mutex linesMutex;
    std::atomic<bool> readerDone{false};
    std::unique_ptr<rtsp::testing::Child> player;
    std::thread reader;
    // The reader alone reads the child's output; it ends when ffmpeg does.
    const auto stopPlayer = [&] {
        if (!player) return;
        player->interrupt();
        if (reader.joinable()) reader.join();
        player->wait(Clock::now() + 10s);
    };
    const AtExit endPlayer(stopPlayer);
    const auto pictures = [&](const std::string& size) {
        std::lock_guard lock(linesMutex);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const Line& l) { return l.size == size; });
    };
    for (int attempt = 0; attempt < 10 && pictures("1920x1080") == 0; ++attempt) {
        if (reader.joinable()) reader.join();
        player = std::make_unique<rtsp::testing::Child>(std::vector<std::string>{
            "sh", "-c",
            "exec ffmpeg -nostdin -loglevel level+info -rtsp_transport udp -i " + url +
                " -vf showinfo -an -f null - 2>&1"});
        readerDone = false;
        reader = std::thread([&, child = player.get()] {
            while (auto text = child->readLine(Clock::now() + 60s)) {
                Line line{Clock::now(), "", *text};
                const size_t s = text->find(" s:");
                const bool picture = text->find("showinfo") != std::string::npos &&
                                     text->find(" n:") != std::string::npos &&
                                     s != std::string::npos;
                // Decoding errors; the null muxer's complaints about repeated times (which the
                // camera's file-tailing path gives on a loaded machine) are not about decoding.
                const bool error = (text->find("[error]") != std::string::npos ||
                                    text->find("[fatal]") != std::string::npos) &&
                                   text->find("[null @") == std::string::npos;
                if (!picture && !error) continue;
                if (picture) line.size = text->substr(s + 3, text->find(' ', s + 3) - s - 3);
                std::lock_guard lock(linesMutex);
                lines.push_back(std::move(line));
            }
            readerDone = true;
        });
        // ffmpeg ends at once when DESCRIBE is answered 503.
        testsupport::eventually([&] { return pictures("1920x1080") >= 30 || readerDone; }, 10s);
        if (pictures("1920x1080") == 0) stopPlayer();
    }
    ASSERT_GE(pictures("1920x1080"), 30) << camera.logTail();

    struct Change {
        LinkMessageType command;
        std::string size;
        Clock::time_point sent;
    };
    std::vector<Change> changes = {{LinkMessageType::SwapCamera, "1280x720", {}},
                                   {LinkMessageType::Resolution640x480, "640x480", {}}};
    for (auto& change : changes) {
        change.sent = Clock::now();
        command = static_cast<int>(change.command);
        EXPECT_TRUE(testsupport::eventually([&] { return pictures(change.size) >= 45; }, 15s))
            << "no pictures of " << change.size << "\n"
            << camera.logTail();
    }
    stopPlayer();
    // A player that asks now is told of the stream as it is.
    rtsp::testing::RtspTestClient describer(port);
    const auto description = describer.request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(description);
    EXPECT_NE(description->find("a=framesize:96 640-480\r\n"), std::string::npos) << *description;

    std::lock_guard lock(linesMutex);
    for (size_t k = 0; k < changes.size(); ++k) {
        const auto& change = changes[k];
        const auto first = std::find_if(lines.begin(), lines.end(), [&](const Line& l) {
            return l.size == change.size && l.at >= change.sent;
        });
        ASSERT_NE(first, lines.end()) << change.size;
        const double after = std::chrono::duration<double>(first->at - change.sent).count();
        std::printf(
            "first %s picture %.3f s after %s\n", change.size.c_str(), after,
            std::string(link::linkMessageName(static_cast<uint8_t>(change.command))).c_str());
        EXPECT_LT(after, 2.0) << "more than a key-frame interval";
        // From that picture to the next change (or the end): pictures, no error line.
        const auto end =
            k + 1 < changes.size()
                ? std::find_if(first, lines.end(),
                               [&](const Line& l) { return l.at >= changes[k + 1].sent; })
                : lines.end();
        for (auto it = first; it != end; ++it)
            EXPECT_FALSE(it->size.empty())
                << "after the first " << change.size << " picture: " << it->text;
    }
    EXPECT_EQ(camera.terminate(), 0) << camera.logTail();
}

}  // namespace
}  // namespace vistrelo::app
