// The camera's live stream over the real link on 127.0.0.1: CameraServer with the synthetic
// cameras and the real encoders, the link service with Asio sockets, and a blocking receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "capture/CameraServer.h"
#include "capture/CaptureTestSupport.h"
#include "link/LinkService.h"
#include "platform/Log.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/linux/TurboJpegEncoder.h"
#include "platform/linux/X264Compression.h"
#include "platform/sim/MemoryStores.h"
#include "platform/sim/SyntheticCaptureSystem.h"
#include "privatemode/PasswordStore.h"
#include "support/LinkTestClient.h"
#include "support/QuietLink.h"
#include "support/Sanitizers.h"

namespace vistrelo::capture {
namespace {

using link::LinkMessageType;
using namespace std::chrono_literals;

// The commands this test drives that the screen would carry out, passed straight to the camera
// (the screen's own wrappers do more, for the screen).
class Controller final : public testsupport::QuietLinkService {
  public:
    using QuietLinkService::QuietLinkService;
    int64_t orientationLast() const override { return 3; }
    void swapCamera() override { CameraServer::server().swapCamera(); }
};

// The capture singleton as the link holds it; nothing owns it.
std::shared_ptr<CameraServer> serverCamera() {
    return std::shared_ptr<CameraServer>(&CameraServer::server(), [](CameraServer*) {});
}

struct VideoConfig {
    int w = 0, h = 0;
    std::vector<uint8_t> avcC;
};
VideoConfig parseConfig(const testsupport::ReceivedFrame& f) {
    VideoConfig c;
    if (f.payload.size() < 4) return c;
    c.w = f.payload[0] | f.payload[1] << 8;
    c.h = f.payload[2] | f.payload[3] << 8;
    c.avcC.assign(f.payload.begin() + 4, f.payload.end());
    return c;
}
// VideoFrame payload: the access unit, then the time as a little-endian f64.
std::span<const uint8_t> accessUnit(const testsupport::ReceivedFrame& f) {
    return std::span<const uint8_t>(f.payload).first(f.payload.size() >= 8 ? f.payload.size() - 8
                                                                           : 0);
}
double frameTime(const testsupport::ReceivedFrame& f) {
    double t = 0;
    if (f.payload.size() >= 8) std::memcpy(&t, f.payload.data() + f.payload.size() - 8, 8);
    return t;
}

class EndToEnd : public ::testing::Test {
  protected:
    static constexpr size_t kTestBacklogCap = 512 * 1024;

    void SetUp() override {
        privatemode::SettingsViewController::installStores(
            std::make_shared<platform::sim::MemorySecretStore>(),
            std::make_shared<platform::sim::MemoryPreferences>());
        auto& server = CameraServer::server();
        server.shutdown();
        server.setHasPreviousSession(false);
        CaptureBackends b;
        b.captureSystem = platform::sim::makeSyntheticCaptureSystem();
        b.compression = std::make_shared<platform::linux_backend::X264CompressionFactory>();
        b.jpeg = platform::linux_backend::makeTurboJpegEncoder();
        server.setBackends(b);
        link::LinkEnvironment env;
        env.sockets = platform::linux_backend::makeAsioSocketFacility();
        env.camera = serverCamera();
        env.mainQueue = platform::makeThreadQueue("e2e-main");
        // Small bounds, so that a receiver that stops reading falls past the cap within
        // seconds instead of after the kernel's megabytes of socket buffers.
        env.backlogMinimumCap = kTestBacklogCap;
        env.socketSendBuffer = 64 * 1024;
        controller_ = std::make_shared<Controller>(env);
        server.setVistreloViewController(controller_);
        controller_->startServer();
        ASSERT_NE(controller_->listeningPort(), 0);
    }
    void TearDown() override {
        controller_->stopServer();
        CameraServer::server().shutdown();
        CameraServer::server().setVistreloViewController({});
    }

    // Reads until a VideoConfig (unless `config` is the one already read), then `frames`
    // VideoFrames (or frames spanning `seconds` of presentation time), decoding each at the
    // config's size. The other frames read on the way go to `skipped`. Returns the config.
    VideoConfig readSegment(testsupport::LinkTestClient& client, int frames, double seconds,
                            int* decoded, int* inFirstSeconds = nullptr,
                            std::optional<testsupport::ReceivedFrame> config = std::nullopt,
                            std::vector<testsupport::ReceivedFrame>* skipped = nullptr) {
        auto cfgFrame = config ? config : client.waitFor(LinkMessageType::VideoConfig, 20s);
        EXPECT_TRUE(cfgFrame);
        if (!cfgFrame) return {};
        VideoConfig cfg = parseConfig(*cfgFrame);
        test::AvcDecoder dec(cfg.avcC);
        EXPECT_TRUE(dec.opened());
        *decoded = 0;
        int n = 0, window = 0;
        double first = -1;
        while (n < frames) {
            auto f = client.waitFor(LinkMessageType::VideoFrame, 20s, skipped);
            if (!f) {
                ADD_FAILURE() << "no VideoFrame";
                break;
            }
            const double t = frameTime(*f);
            if (first < 0) {
                first = t;
                EXPECT_TRUE(test::isKeyFrame(accessUnit(*f))) << "first frame after the config";
            }
            if (seconds > 0 && t >= first + seconds) break;
            ++window;
            ++n;
            int w = 0, h = 0;
            if (dec.decode(accessUnit(*f), &w, &h) && w == cfg.w && h == cfg.h) ++*decoded;
        }
        if (inFirstSeconds) *inFirstSeconds = window;
        return cfg;
    }

    std::shared_ptr<Controller> controller_;
};

TEST_F(EndToEnd, ReceiverGetsConfigsAudioFramesAndStillsOverTheLink) {
    testsupport::LinkTestClient client;
    ASSERT_TRUE(client.connect(controller_->listeningPort()));
    ASSERT_TRUE(client.handshake());

    // Audio and video start on their own: the audio frames may come before the video
    // configuration or among the first pictures.
    std::vector<testsupport::ReceivedFrame> others;
    auto videoCfg = client.waitFor(LinkMessageType::VideoConfig, 20s, &others);
    ASSERT_TRUE(videoCfg);

    // Three seconds at 30 frames per second, 1920x1080 in landscape, all decodable.
    int decoded = 0, window = 0;
    VideoConfig cfg = readSegment(client, 1000, 3.0, &decoded, &window, videoCfg, &others);
    EXPECT_EQ(cfg.w, 1920);
    EXPECT_EQ(cfg.h, 1080);
    // About 90 frames; under ThreadSanitizer the camera keeps up with a little less.
    EXPECT_GE(window, testsupport::kThreadSanitizer ? 60 : 81);
    EXPECT_LE(window, 99);
    EXPECT_EQ(decoded, window);

    // The audio configuration, then samples of 1024 mono 16-bit frames.
    auto audioCfg = std::find_if(others.begin(), others.end(),
                                 [](const auto& f) { return f.is(LinkMessageType::AudioConfig); });
    ASSERT_NE(audioCfg, others.end());
    ASSERT_GE(audioCfg->payload.size(), 4u);
    EXPECT_EQ(audioCfg->payload[0] | audioCfg->payload[1] << 8, 1);
    EXPECT_EQ(audioCfg->payload[2] | audioCfg->payload[3] << 8, 44100 & 0xFFFF);
    auto samples = std::find_if(audioCfg, others.end(),
                                [](const auto& f) { return f.is(LinkMessageType::AudioSamples); });
    ASSERT_NE(samples, others.end());
    EXPECT_EQ(samples->payload.size(), 2048u);

    // A preset change brings a new config with the new size.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::Resolution640x480));
    cfg = readSegment(client, 10, 0, &decoded);
    EXPECT_EQ(cfg.w, 640);
    EXPECT_EQ(cfg.h, 480);
    EXPECT_EQ(decoded, 10);

    // So does a swap: the front camera at 640x480.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::SwapCamera));
    cfg = readSegment(client, 10, 0, &decoded);
    EXPECT_EQ(cfg.w, 640);
    EXPECT_EQ(cfg.h, 480);
    EXPECT_EQ(decoded, 10);

    // Two stills, at the stream's size.
    ASSERT_TRUE(client.sendCommand(LinkMessageType::TakePhoto));
    ASSERT_TRUE(client.sendCommand(LinkMessageType::TakePhoto));
    for (int i = 0; i < 2; ++i) {
        auto jpeg = client.waitFor(LinkMessageType::PhotoJpeg, 20s);
        ASSERT_TRUE(jpeg);
        int w = 0, h = 0;
        ASSERT_TRUE(test::jpegSize(jpeg->payload, &w, &h));
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
    }
    client.close();
}

// A receiver that replaces another while the capture runs is somewhere between two of the
// encoder's key frames (one every eight seconds): the camera asks for one as it accepts the new
// receiver, so its first decodable picture is at most two frames after ConnectionAccepted.
TEST_F(EndToEnd, AReplacingReceiverGetsAKeyFrameWithinTwoFrames) {
    testsupport::LinkTestClient first;
    ASSERT_TRUE(first.connect(controller_->listeningPort()));
    ASSERT_TRUE(first.handshake());
    ASSERT_TRUE(first.waitFor(LinkMessageType::VideoConfig, 20s));
    // Well into the first key frame's group of pictures.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(first.waitFor(LinkMessageType::VideoFrame, 20s));

    testsupport::LinkTestClient second;
    ASSERT_TRUE(second.connect(controller_->listeningPort()));
    ASSERT_TRUE(second.handshake());
    // The cached configuration comes right after the acceptance, then the pictures.
    std::vector<testsupport::ReceivedFrame> before;
    const auto cfgFrame = second.waitFor(LinkMessageType::VideoConfig, 20s, &before);
    ASSERT_TRUE(cfgFrame);
    for (const auto& f : before) EXPECT_FALSE(f.is(LinkMessageType::VideoFrame));
    int framesBeforeKey = 0;
    std::optional<testsupport::ReceivedFrame> key;
    while (!key && framesBeforeKey < 300) {
        auto f = second.waitFor(LinkMessageType::VideoFrame, 20s);
        ASSERT_TRUE(f);
        if (test::isKeyFrame(accessUnit(*f))) {
            key = std::move(f);
        } else {
            ++framesBeforeKey;
        }
    }
    ASSERT_TRUE(key);
    EXPECT_LE(framesBeforeKey, 2) << "frames between the acceptance and the first key frame";
    // It decodes with the configuration the new receiver was given, and so does what follows.
    test::AvcDecoder dec(parseConfig(*cfgFrame).avcC);
    ASSERT_TRUE(dec.opened());
    int w = 0, h = 0;
    EXPECT_TRUE(dec.decode(accessUnit(*key), &w, &h));
    for (int i = 0; i < 10; ++i) {
        auto f = second.waitFor(LinkMessageType::VideoFrame, 20s);
        ASSERT_TRUE(f);
        EXPECT_TRUE(dec.decode(accessUnit(*f), &w, &h)) << "frame " << i << " after the key frame";
    }
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
}

// A receiver that stops reading for ten seconds: what the camera queues for it stays under the
// link's cap, and when it reads again the stream picks up at a key frame and decodes.
TEST_F(EndToEnd, SlowReceiverStaysUnderTheCapAndRecoversAtAKeyFrame) {
    std::mutex logMutex;
    std::vector<std::string> logLines;
    platform::setLogSink([&](const std::string& line) {
        std::lock_guard lock(logMutex);
        logLines.push_back(line);
    });
    testsupport::LinkTestClient client;
    ASSERT_TRUE(client.connect(controller_->listeningPort()));
    ASSERT_TRUE(client.setReceiveBufferSize(64 * 1024));
    ASSERT_TRUE(client.handshake());
    auto cfgFrame = client.waitFor(LinkMessageType::VideoConfig, 20s);
    ASSERT_TRUE(cfgFrame);
    const VideoConfig cfg = parseConfig(*cfgFrame);
    ASSERT_TRUE(client.waitFor(LinkMessageType::VideoFrame, 20s));

    // Stop reading; watch the queue the camera keeps for this receiver.
    const double stallSeconds = std::getenv("VISTRELO_STALL_SECONDS")
                                    ? std::atof(std::getenv("VISTRELO_STALL_SECONDS"))
                                    : 10.0;
    size_t peak = 0;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<int>(stallSeconds * 1000));
    while (std::chrono::steady_clock::now() < until) {
        peak = std::max(peak, controller_->queuedBytes());
        std::this_thread::sleep_for(20ms);
    }
    // The cap is max(the minimum, two seconds of video) and one frame may be queued past it.
    // Two seconds of 1080p at the table's 5.2 Mbit/s is 1.3 MB.
    EXPECT_LE(peak, std::max<size_t>(kTestBacklogCap, 1306368) + 400000) << "peak " << peak;
    // Fallen behind: the queue grew to half its byte cap, or (on a slow build, where the bytes
    // waited long before they piled up) the sender dropped by the queue's age: video alone
    // (said when it ends), or video and audio once the wait passed the stall age (said as it
    // begins; the queue then stops growing, a little under half the cap).
    bool droppedByAge = false;
    {
        std::lock_guard lock(logMutex);
        for (const auto& line : logLines)
            droppedByAge = droppedByAge ||
                           line.find("dropped up to a key frame") != std::string::npos ||
                           line.find("the receiver reads too slowly") != std::string::npos;
    }
    EXPECT_TRUE(peak > kTestBacklogCap / 2 || droppedByAge)
        << "the receiver never fell behind: peak " << peak;

    // Read again: whole frames, a time gap where frames were dropped, and after the gap a
    // key frame first, then a stream that decodes. The drop of a ten-second stall leaves
    // seconds without frames; a camera slowed by a busy machine (or a sanitizer) can leave
    // half a second on its own, which is no drop and needs no key frame.
    constexpr double kDropGapSeconds = 2.0;
    test::AvcDecoder dec(cfg.avcC);
    ASSERT_TRUE(dec.opened());
    double previous = -1;
    bool sawGap = false, resumedAtKeyFrame = false;
    int decodedAfterGap = 0, framesAfterGap = 0;
    const auto readUntil = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < readUntil && framesAfterGap < 60) {
        auto f = client.readFrame(5s);
        ASSERT_TRUE(f) << "stream ended";
        if (!f->is(LinkMessageType::VideoFrame)) continue;
        const double t = frameTime(*f);
        int w = 0, h = 0;
        const bool ok = dec.decode(accessUnit(*f), &w, &h);
        if (!sawGap && previous >= 0 && t - previous > kDropGapSeconds) {
            sawGap = true;
            resumedAtKeyFrame = test::isKeyFrame(accessUnit(*f));
        }
        if (sawGap) {
            ++framesAfterGap;
            if (ok && w == cfg.w && h == cfg.h) ++decodedAfterGap;
        }
        previous = t;
    }
    EXPECT_TRUE(sawGap) << "no frames were dropped";
    EXPECT_TRUE(resumedAtKeyFrame);
    EXPECT_EQ(decodedAfterGap, framesAfterGap);
    EXPECT_GE(framesAfterGap, 60);
    platform::setLogSink({});
    std::lock_guard lock(logMutex);
    bool started = false, ended = false;
    for (const auto& line : logLines) {
        started = started || line.find("the receiver reads too slowly") != std::string::npos;
        ended = ended || line.find("the receiver caught up") != std::string::npos;
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vistrelo::capture
