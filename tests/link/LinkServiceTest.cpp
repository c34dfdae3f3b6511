#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "link/LinkService.h"
#include "platform/Log.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/sim/ManualClock.h"
#include "platform/sim/MemoryStores.h"
#include "privatemode/PasswordStore.h"
#include "support/Eventually.h"
#include "support/LinkTestClient.h"
#include "support/QuietLink.h"

namespace vistrelo::link {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::LinkTestClient;
using Bytes = std::vector<uint8_t>;

class FakeCamera final : public testsupport::QuietCamera {
  public:
    void startup() override {
        ++startups;
        running = true;
    }
    void shutdown() override {
        ++shutdowns;
        running = false;
    }
    bool hasTorch() override { return torch; }
    void requestKeyFrame() override { ++keyFrames; }

    std::atomic<int> startups{0}, shutdowns{0}, keyFrames{0};
    std::atomic<bool> running{false}, torch{false};
};

// The link with screen hooks that record what they were asked.
class RecordingController final : public testsupport::QuietLinkService {
  public:
    using QuietLinkService::QuietLinkService;
    void onUpdateRecordDuration(int32_t seconds) override {
        std::lock_guard lock(mutex);
        durations.push_back(seconds);
    }
    std::vector<int32_t> recordedDurations() {
        std::lock_guard lock(mutex);
        return durations;
    }
    std::mutex mutex;
    std::vector<int32_t> durations;
};

class LinkServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        privatemode::SettingsViewController::installStores(
            std::make_shared<platform::sim::MemorySecretStore>(),
            std::make_shared<platform::sim::MemoryPreferences>());
        camera = std::make_shared<FakeCamera>();
        LinkEnvironment env;
        env.sockets = platform::linux_backend::makeAsioSocketFacility();
        env.camera = camera;
        env.mainQueue = platform::makeThreadQueue("test-main");
        env.clock = clock;
        controller = std::make_shared<RecordingController>(env);
        controller->startServer();
        ASSERT_TRUE(controller->isServing());
        port = controller->listeningPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        controller->stopServer();
        platform::setLogSink({});
    }

    static void storePasscode(const std::string& passcode) {
        privatemode::SettingsViewController::saveUserName(
            std::string(privatemode::kAccountName), passcode,
            std::string(privatemode::kTvPasscodeService));
    }

    void expectClosedByPeer(LinkTestClient& client) {
        const auto frame = client.readFrame(5s);
        EXPECT_FALSE(frame) << "unexpected frame type " << int(frame ? frame->type : 0);
        EXPECT_TRUE(client.peerClosed());
    }

    // Advances the clock to the passcode request that a wrong answer put off, checking that it
    // was put off by exactly `delay`, and reads it. (The other timer a waiting connection has is
    // its answer deadline, which runs only while a request is open and is longer than any delay.)
    void expectDelayedPasscodeRequest(LinkTestClient& client, double delay) {
        ASSERT_TRUE(eventually([&] { return std::abs(clock->nextTimerIn() - delay) < 1e-9; }))
            << "next timer in " << clock->nextTimerIn() << " s, " << clock->pendingTimers()
            << " armed";
        clock->advance(delay - 0.001);
        EXPECT_NEAR(clock->nextTimerIn(), 0.001, 1e-9);  // not yet
        clock->advance(0.001);
        const auto frame = client.readFrame();
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->is(LinkMessageType::Passcode)) << int(frame->type);
    }
    // After a request, the only timer is its answer deadline: no request is put off.
    void expectOnlyTheAnswerDeadline() {
        EXPECT_EQ(clock->pendingTimers(), 1u);
        EXPECT_NEAR(clock->nextTimerIn(), LinkService::kPasscodeAnswerSeconds, 1e-9);
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<FakeCamera> camera;
    std::shared_ptr<RecordingController> controller;
    uint16_t port = 0;
};

TEST_F(LinkServiceTest, WithoutPasscodeTheAcceptSequenceComesAtOnce) {
    LinkTestClient client;
    ASSERT_TRUE(client.connect(port));
    const auto accepted = client.readFrame();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->is(LinkMessageType::ConnectionAccepted));
    EXPECT_TRUE(accepted->payload.empty());
    const auto torch = client.readFrame();
    ASSERT_TRUE(torch);
    EXPECT_TRUE(torch->is(LinkMessageType::TorchUnavailable));
    EXPECT_TRUE(eventually([&] { return controller->isConnected(); }));
    EXPECT_EQ(camera->startups, 1);
    // A capture that already ran would be between two key frames: one is asked for at once.
    EXPECT_EQ(camera->keyFrames, 1);
}

TEST_F(LinkServiceTest, EmptyStoredPasscodeAsksNothing) {
    storePasscode("");
    LinkTestClient client;
    ASSERT_TRUE(client.connect(port));
    const auto first = client.readFrame();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is(LinkMessageType::ConnectionAccepted));
}

TEST_F(LinkServiceTest, PasscodeExchangeOnTheWire) {
    storePasscode("sesame ü");
    LinkTestClient client;
    ASSERT_TRUE(client.connect(port));

    // The very first bytes are the request 01 00 00 00 1B.
    auto frame = client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->is(LinkMessageType::Passcode));
    EXPECT_TRUE(frame->payload.empty());

    // Media produced meanwhile must not reach a connection that has not presented it.
    controller->onVideoData(Bytes{0, 0, 0, 1, 0x65}, 1.0);

    const Bytes notUtf8 = {0xC3, 0x28};
    const std::vector<Bytes> wrongAnswers = {
        Bytes{'S', 'e', 's', 'a', 'm', 'e', ' ', 0xC3, 0xBC},  // wrong case
        notUtf8,
    };
    for (const auto& wrong : wrongAnswers) {
        ASSERT_TRUE(client.send(LinkMessageType::Passcode, wrong));
        frame = client.readFrame();
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->is(LinkMessageType::Passcode)) << int(frame->type);
    }
    EXPECT_FALSE(controller->isConnected());
    ASSERT_TRUE(client.sendPasscode("sesame ü"));
    frame = client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->is(LinkMessageType::ConnectionAccepted));
}

TEST_F(LinkServiceTest, WrongPasscodesAreSlowedDownFromOneSecondDoublingToThirty) {
    storePasscode("right");
    LinkTestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.waitFor(LinkMessageType::Passcode));
    for (int attempt = 1; attempt <= LinkService::kFreePasscodeAttempts; ++attempt) {
        ASSERT_TRUE(client.sendPasscode("wrong"));
        ASSERT_TRUE(client.waitFor(LinkMessageType::Passcode)) << attempt;  // at once
        expectOnlyTheAnswerDeadline();
    }
    for (const double delay : {1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0}) {
        SCOPED_TRACE(delay);
        ASSERT_TRUE(client.sendPasscode("wrong"));
        expectDelayedPasscodeRequest(client, delay);
    }

    // A new connection does not start the count again: its first request waits the longest.
    client.close();
    LinkTestClient again;
    ASSERT_TRUE(again.connect(port));
    expectDelayedPasscodeRequest(again, LinkService::kLongestPasscodeDelay);

    // The right answer is still taken at once, and every request so far came one at a time:
    // acceptance is the very next frame.
    ASSERT_TRUE(again.sendPasscode("right"));
    const auto accepted = again.readFrame();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->is(LinkMessageType::ConnectionAccepted)) << int(accepted->type);

    // It also resets the count: the next connection is asked at once, and three more wrong
    // answers are free again.
    again.close();
    ASSERT_TRUE(eventually([&] { return !controller->isConnected(); }));
    LinkTestClient third;
    ASSERT_TRUE(third.connect(port));
    ASSERT_TRUE(third.waitFor(LinkMessageType::Passcode));
    for (int attempt = 1; attempt <= LinkService::kFreePasscodeAttempts; ++attempt) {
        ASSERT_TRUE(third.sendPasscode("wrong"));
        ASSERT_TRUE(third.waitFor(LinkMessageType::Passcode)) << attempt;
        expectOnlyTheAnswerDeadline();
    }
}

TEST_F(LinkServiceTest, ClosingWhileARequestIsPutOffCancelsIt) {
    storePasscode("right");
    LinkTestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.waitFor(LinkMessageType::Passcode));
    for (int attempt = 0; attempt <= LinkService::kFreePasscodeAttempts; ++attempt) {
        ASSERT_TRUE(client.sendPasscode("wrong"));
    }
    ASSERT_TRUE(eventually([&] { return clock->pendingTimers() == 1; }));
    controller->stopServer();
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(LinkServiceTest, ReconnectionReceivesCachedAudioThenVideoConfig) {
    // Produced while nobody is connected: cached, not sent.
    controller->onVideoCodecExtraData(Bytes{1, 0x42, 0, 0x1F}, 1280, 720);
    controller->onAudioCodecExtraData(Bytes{0, 0}, 1, 44100);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        LinkTestClient client;
        ASSERT_TRUE(client.connect(port));
        auto frame = client.readFrame();
        ASSERT_TRUE(frame && frame->is(LinkMessageType::ConnectionAccepted));
        frame = client.readFrame();
        ASSERT_TRUE(frame && frame->is(LinkMessageType::AudioConfig));
        EXPECT_EQ(frame->payload, (Bytes{1, 0, 0x44, 0xAC, 0, 0}));
        frame = client.readFrame();
        ASSERT_TRUE(frame && frame->is(LinkMessageType::VideoConfig));
        EXPECT_EQ(frame->payload, (Bytes{0x00, 0x05, 0xD0, 0x02, 1, 0x42, 0, 0x1F}));
        client.close();
        ASSERT_TRUE(eventually([&] { return !controller->isConnected(); }));
    }
    EXPECT_EQ(camera->shutdowns.load(), 2);
}

TEST_F(LinkServiceTest, ReplacingConnectionKeepsItsAcceptanceWhenTheOldOneCloses) {
    LinkTestClient first;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(first.waitFor(LinkMessageType::ConnectionAccepted));
    LinkTestClient second;
    ASSERT_TRUE(second.connect(port));
    ASSERT_TRUE(second.waitFor(LinkMessageType::ConnectionAccepted));

    // The older one is closed by the camera; its close must not undo the newer acceptance.
    EXPECT_FALSE(first.waitFor(LinkMessageType::ConnectionAccepted, 5s));
    EXPECT_TRUE(first.peerClosed());
    ASSERT_TRUE(eventually([&] { return controller->isConnected(); }));
    EXPECT_TRUE(camera->running);

    controller->onControlRequest(LinkMessageType::TorchOn);
    const auto frame = second.waitFor(LinkMessageType::TorchOn, 5s);
    EXPECT_TRUE(frame);
}

// With a passcode set, a newcomer waits until it answers right: the accepted receiver keeps its
// stream meanwhile, whatever the newcomer sends or however long it stays silent.
TEST_F(LinkServiceTest, APendingNewcomerReplacesTheReceiverOnlyWithTheRightPasscode) {
    storePasscode("1234");
    LinkTestClient first;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(first.waitFor(LinkMessageType::Passcode));
    ASSERT_TRUE(first.sendPasscode("1234"));
    ASSERT_TRUE(first.waitFor(LinkMessageType::ConnectionAccepted));

    LinkTestClient stranger;
    ASSERT_TRUE(stranger.connect(port));
    ASSERT_TRUE(stranger.waitFor(LinkMessageType::Passcode));
    EXPECT_TRUE(controller->isConnected());
    controller->onControlRequest(LinkMessageType::TorchOn);  // still the first one's
    EXPECT_TRUE(first.waitFor(LinkMessageType::TorchOn, 5s));
    ASSERT_TRUE(stranger.sendPasscode("wrong"));
    ASSERT_TRUE(stranger.waitFor(LinkMessageType::Passcode));
    controller->onControlRequest(LinkMessageType::TorchOff);
    EXPECT_TRUE(first.waitFor(LinkMessageType::TorchOff, 5s));
    EXPECT_EQ(camera->startups, 1);

    // A silent one is closed when its answer does not come in time; the receiver stays.
    clock->advance(LinkService::kPasscodeAnswerSeconds);
    expectClosedByPeer(stranger);
    EXPECT_TRUE(controller->isConnected());

    LinkTestClient second;
    ASSERT_TRUE(second.connect(port));
    ASSERT_TRUE(second.waitFor(LinkMessageType::Passcode));
    ASSERT_TRUE(second.sendPasscode("1234"));
    ASSERT_TRUE(second.waitFor(LinkMessageType::ConnectionAccepted));
    expectClosedByPeer(first);
    controller->onControlRequest(LinkMessageType::TorchOn);
    EXPECT_TRUE(second.waitFor(LinkMessageType::TorchOn, 5s));
}

TEST_F(LinkServiceTest, PendingConnectionsAreCappedAndTheOldestGoes) {
    storePasscode("1234");
    std::vector<std::unique_ptr<LinkTestClient>> waiting;
    for (size_t i = 0; i <= LinkService::kMaxPendingConnections; ++i) {
        waiting.push_back(std::make_unique<LinkTestClient>());
        ASSERT_TRUE(waiting.back()->connect(port));
        ASSERT_TRUE(waiting.back()->waitFor(LinkMessageType::Passcode)) << i;
    }
    expectClosedByPeer(*waiting.front());  // pushed out by the last one
    ASSERT_TRUE(waiting.back()->sendPasscode("1234"));
    EXPECT_TRUE(waiting.back()->waitFor(LinkMessageType::ConnectionAccepted));
}

// One address's wrong answers slow that address down, not another one's.
TEST_F(LinkServiceTest, OnePeersWrongAnswersDoNotDelayAnother) {
    storePasscode("1234");
    LinkTestClient guesser;
    guesser.setSourceAddress("127.0.0.2");
    ASSERT_TRUE(guesser.connect(port));
    ASSERT_TRUE(guesser.waitFor(LinkMessageType::Passcode));
    for (int attempt = 0; attempt <= LinkService::kFreePasscodeAttempts + 2; ++attempt) {
        ASSERT_TRUE(guesser.sendPasscode("wrong"));
        if (attempt < LinkService::kFreePasscodeAttempts) {
            ASSERT_TRUE(guesser.waitFor(LinkMessageType::Passcode)) << attempt;
        }
    }
    ASSERT_TRUE(eventually([&] { return std::abs(clock->nextTimerIn() - 1.0) < 1e-9; }));
    LinkTestClient receiver;  // from 127.0.0.1
    ASSERT_TRUE(receiver.connect(port));
    ASSERT_TRUE(receiver.waitFor(LinkMessageType::Passcode));  // at once, no clock advanced
    ASSERT_TRUE(receiver.sendPasscode("1234"));
    EXPECT_TRUE(receiver.waitFor(LinkMessageType::ConnectionAccepted));
}

// A keychain that cannot be read lets nobody in, says so once, and recovers when fixed.
TEST_F(LinkServiceTest, AnUnreadablePasscodeLetsNobodyIn) {
    auto secrets = std::make_shared<platform::sim::MemorySecretStore>();
    privatemode::SettingsViewController::installStores(
        secrets, std::make_shared<platform::sim::MemoryPreferences>());
    secrets->setUnreadable(true);
    std::mutex mutex;
    std::vector<std::string> lines;
    platform::setLogSink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    for (int i = 0; i < 3; ++i) {
        LinkTestClient client;
        ASSERT_TRUE(client.connect(port));
        expectClosedByPeer(client);
    }
    EXPECT_FALSE(controller->isConnected());
    EXPECT_EQ(camera->startups, 0);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.find("cannot be read") != std::string::npos;
                                }),
                  1);
    }
    // The service goes on logging from its own threads: the sink must not outlive `lines`.
    platform::setLogSink({});
    secrets->setUnreadable(false);
    LinkTestClient client;
    ASSERT_TRUE(client.connect(port));
    EXPECT_TRUE(client.waitFor(LinkMessageType::ConnectionAccepted));  // no passcode stored
}

struct BadInput {
    const char* name;
    Bytes bytes;
};

TEST_F(LinkServiceTest, BadHeadersCloseThatConnectionAndTheServiceGoesOn) {
    const BadInput cases[] = {
        {"length 0", {0, 0, 0, 0}},
        {"length above 1 MiB", {1, 0, 0x10, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkTestClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.waitFor(LinkMessageType::ConnectionAccepted));
        ASSERT_TRUE(client.sendRaw(c.bytes));
        EXPECT_FALSE(client.waitFor(LinkMessageType::ConnectionAccepted, 5s));
        EXPECT_TRUE(client.peerClosed());
    }
    LinkTestClient next;
    ASSERT_TRUE(next.connect(port));
    EXPECT_TRUE(next.waitFor(LinkMessageType::ConnectionAccepted));
}

TEST_F(LinkServiceTest, MessageOtherThanPasscodeBeforeAcceptanceCloses) {
    storePasscode("1234");
    LinkTestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.waitFor(LinkMessageType::Passcode));
    ASSERT_TRUE(client.sendCommand(LinkMessageType::SwapCamera));
    expectClosedByPeer(client);
    EXPECT_EQ(camera->startups, 0);
}

TEST_F(LinkServiceTest, ShortCommandsAreSkippedAndTheNextIsRead) {
    LinkTestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.waitFor(LinkMessageType::ConnectionAccepted));
    ASSERT_TRUE(client.send(LinkMessageType::RecordDuration, Bytes{1, 2, 3}));  // 3 of 4 bytes
    ASSERT_TRUE(client.send(LinkMessageType::FocusPoint, Bytes(7, 0)));         // 7 of 8 bytes
    ASSERT_TRUE(client.send(static_cast<LinkMessageType>(0)));                  // unknown code
    ASSERT_TRUE(client.send(static_cast<LinkMessageType>(40)));
    ASSERT_TRUE(client.send(LinkMessageType::TorchAvailable));  // phone-to-TV code: skipped
    ASSERT_TRUE(client.sendRecordDuration(75));
    ASSERT_TRUE(eventually([&] { return !controller->recordedDurations().empty(); }));
    EXPECT_EQ(controller->recordedDurations(), std::vector<int32_t>{75});
}

TEST_F(LinkServiceTest, StopServerClosesThePeerAndStopsTheCamera) {
    LinkTestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.waitFor(LinkMessageType::ConnectionAccepted));
    controller->stopServer();
    EXPECT_FALSE(controller->isServing());
    EXPECT_FALSE(controller->isConnected());
    EXPECT_FALSE(camera->running);
    EXPECT_FALSE(client.waitFor(LinkMessageType::ConnectionAccepted, 5s));
    EXPECT_TRUE(client.peerClosed());
    LinkTestClient late;
    EXPECT_TRUE(eventually([&] { return !late.connect(port, "127.0.0.1", 0ms); }));
}

TEST_F(LinkServiceTest, SlowReceiverIsBoundedAndGetsAKeyFrameWhenItCatchesUp) {
    LinkTestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.waitFor(LinkMessageType::ConnectionAccepted));
    ASSERT_TRUE(eventually([&] { return controller->isConnected(); }));
    const int keyFramesAtAcceptance = camera->keyFrames;

    // 100 kB P frames, far more than the socket buffers take while nobody reads.
    Bytes frame(100000, 0x11);
    frame[0] = 0, frame[1] = 0x01, frame[2] = 0x86, frame[3] = 0x9C, frame[4] = 0x41;
    std::atomic<int> produced{0};
    for (int n = 0; n < 300; ++n) {
        controller->onVideoData(frame, n / 30.0);
        ++produced;
    }
    // Read everything; the stream must stay whole frames.
    int received = 0;
    while (auto got = client.readFrame(500ms)) {
        ASSERT_TRUE(got->is(LinkMessageType::VideoFrame) ||
                    got->is(LinkMessageType::TorchUnavailable));
        if (got->is(LinkMessageType::VideoFrame)) ++received;
    }
    EXPECT_LT(received, produced.load()) << "nothing was dropped";
    EXPECT_GT(received, 0);
    // After draining, the next frame asks for a key frame and only a key frame goes out.
    controller->onVideoData(frame, 11.0);
    EXPECT_EQ(camera->keyFrames.load(), keyFramesAtAcceptance + 1);
    Bytes key = frame;
    key[4] = 0x65;
    controller->onVideoData(key, 11.1);
    const auto resumed = client.waitFor(LinkMessageType::VideoFrame, 5s);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->payload[4], 0x65);
}

// After a fast stretch the kernel may hold more than the least low watermark; when the receiver
// then stops reading, those bytes stay in the kernel, where the link's queue never sees them
// age. They count as waiting for as long as none go out, so video is still dropped by age.
TEST_F(LinkServiceTest, BytesHeldInTheKernelAfterAFastStretchAgeWhenTheReceiverStops) {
    LinkTestClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.setReceiveBufferSize(16 * 1024));
    ASSERT_TRUE(client.waitFor(LinkMessageType::ConnectionAccepted));
    ASSERT_TRUE(eventually([&] { return controller->isConnected(); }));
    Bytes frame(20000, 0x11);  // one 19 996-byte P slice
    frame[0] = 0, frame[1] = 0, frame[2] = 0x4E, frame[3] = 0x1C, frame[4] = 0x41;
    Bytes key = frame;
    key[4] = 0x65;

    // Fast: each frame read as it is sent, 20 kB per 5 ms (4 MB/s: a 64 KiB watermark).
    double t = 0;
    controller->onVideoData(key, t);
    for (int n = 0; n < 40; ++n) {
        ASSERT_TRUE(client.waitFor(LinkMessageType::VideoFrame, 5s)) << n;
        clock->advance(0.005);
        t += 0.005;
        controller->onVideoData(frame, t);
    }
    ASSERT_TRUE(client.waitFor(LinkMessageType::VideoFrame, 5s));

    // The receiver stops reading in the middle of it: the kernel fills its larger share. Then
    // 30 frames a second go on, far fewer bytes than the queue's cap, and the queue's own age
    // (on the sockets' clock) stays near zero.
    constexpr int kStalled = 20;
    for (int n = 0; n < kStalled; ++n) {
        const double step = n < 4 ? 0.005 : 1.0 / 30;
        clock->advance(step);
        t += step;
        controller->onVideoData(frame, t);
    }
    int received = 0;
    while (auto got = client.readFrame(500ms)) {
        if (got->is(LinkMessageType::VideoFrame)) ++received;
    }
    EXPECT_GT(received, 0);
    EXPECT_LT(received, kStalled) << "no frame was dropped while the kernel's bytes stood still";
    // Caught up: a key frame is asked for and resumes the video.
    const int keyFramesBefore = camera->keyFrames;
    clock->advance(1.0 / 30);
    controller->onVideoData(frame, t + 1.0 / 30);
    EXPECT_EQ(camera->keyFrames.load(), keyFramesBefore + 1);
}

}  // namespace
}  // namespace vistrelo::link
