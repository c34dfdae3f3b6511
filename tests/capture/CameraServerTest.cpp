/*
 * Runs the process-wide CameraServer against synthetic cameras and checks what comes out at both
 * ends: a FakeDelegate stands where the link service would, a RecordingOutput where the RTSP side
 * would. The fixture resets the shared server around each test; a test then installs backends,
 * starts a run and waits for recorded events. Tests of the stream use the real encoders and decode
 * the result, while those of orientation, mirroring, zoom, torch and focus use small cameras and
 * ask the server or the device directly. A run that follows another is a reconnection unless
 * setHasPreviousSession(false) comes between them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "capture/CameraServer.h"
#include "capture/CaptureTestSupport.h"
#include "platform/Log.h"
#include "platform/linux/TurboJpegEncoder.h"
#include "platform/linux/X264Compression.h"
#include "platform/sim/SyntheticCamera.h"
#include "platform/sim/SyntheticCaptureSystem.h"
#include "platform/sim/SyntheticMicrophone.h"

namespace vistrelo::capture {
namespace {

using platform::SessionPreset;
using platform::sim::SyntheticCamera;
using test::Event;
using test::FakeDelegate;

CameraServer& server() {
    return CameraServer::server();
}

// The RTSP side as CameraServer feeds it: every configuration and frame, in order.
class RecordingOutput final : public EncodedVideoOutput {
  public:
    struct Item {
        bool config = false;
        std::vector<uint8_t> bytes;
    };
    void onVideoConfig(std::span<const uint8_t> avcC, int32_t, int32_t, int32_t) override {
        add({true, {avcC.begin(), avcC.end()}});
    }
    void onVideoFrame(std::span<const uint8_t> au, double) override {
        add({false, {au.begin(), au.end()}});
    }
    // Tests pred at once and again when items are added, and answers false when the time runs out.
    // pred runs with mutex_ held, so it must look only at the list it is given: calling items() or
    // clear() from it would lock the same mutex twice.
    bool waitFor(const std::function<bool(const std::vector<Item>&)>& pred, double seconds = 20) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return pred(items_); });
    }
    std::vector<Item> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    // Forgets the configurations too. After it framesAfterConfig answers -1 until a new
    // configuration arrives, and so the encoder test can tell a new stream from the rest of the
    // old one.
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }
    // Frames after the last configuration.
    static int framesAfterConfig(const std::vector<Item>& items) {
        // -1 means no configuration yet, and frames do not move it. For frame, config, frame,
        // frame the values are -1, 0, 1, 2.
        int n = -1;
        for (const auto& item : items) n = item.config ? 0 : (n < 0 ? n : n + 1);
        return n;
    }
    // From the last configuration: every frame from the first key frame decodes at w x h, and
    // a key frame comes within `keyWithin` frames. Answers how many decoded.
    static int decodeFromLastConfig(const std::vector<Item>& items, int w, int h, int keyWithin) {
        size_t config = items.size();
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].config) config = i;
        }
        if (config == items.size()) {
            ADD_FAILURE() << "no configuration";
            return 0;
        }
        test::AvcDecoder dec(items[config].bytes);
        EXPECT_TRUE(dec.opened());
        int seen = 0, good = 0;
        bool started = false;
        for (size_t i = config + 1; i < items.size(); ++i) {
            ++seen;
            started = started || test::isKeyFrame(items[i].bytes);
            // seen already counts this frame, so the key frame may be number keyWithin at the
            // latest: with 1 the very first frame must be one, with 4 up to three others may come
            // before it.
            if (!started) {
                EXPECT_LT(seen, keyWithin) << "no key frame after the configuration";
                continue;
            }
            int dw = 0, dh = 0;
            EXPECT_TRUE(dec.decode(items[i].bytes, &dw, &dh)) << "frame " << i;
            good += dw == w && dh == h;
        }
        return good;
    }

  private:
    void add(Item item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        cv_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Item> items_;
};

class CameraServerTest : public ::testing::Test {
  protected:
    // Undoes what an earlier test left in the singleton. Players must stop watching before
    // shutdown(), because a watching player keeps the capture running through it. The delegate
    // starts with orientation 3, so tests that set none get landscape pictures.
    void SetUp() override {
        server().setRtspWatching(false);
        server().setRtspOutput(nullptr);
        server().shutdown();
        server().setNaturalOrientation(0);
        server().setHasPreviousSession(false);
        server().setIsPhotoCaptureMode(false);
        server().setFrameObserver({});
        delegate_ = std::make_shared<FakeDelegate>(3);
        server().setVistreloViewController(delegate_);
    }
    // The log sink holds the fixture's this and must go before the fixture does. The bitrate limit
    // goes back to 0 because one test lowers it. As in SetUp, the watching flag is cleared first
    // so that shutdown() ends the run.
    void TearDown() override {
        platform::setLogSink({});
        server().setRtspWatching(false);
        server().setRtspOutput(nullptr);
        server().setBitrateLimit(0);
        server().shutdown();
        server().setNaturalOrientation(0);
        server().setFrameObserver({});
        server().setVistreloViewController({});
        platform::setLogSink({});
    }

    // The synthetic back and front cameras with the real encoders. They stamp frames with the
    // real clock: these tests measure the frame rate by the stamps.
    void useSyntheticWithEncoders() {
        system_ = platform::sim::makeSyntheticCaptureSystem(platform::systemClock());
        CaptureBackends b;
        b.captureSystem = system_;
        b.compression = std::make_shared<platform::linux_backend::X264CompressionFactory>();
        b.jpeg = platform::linux_backend::makeTurboJpegEncoder();
        server().setBackends(b);
    }
    // Cameras whose High format is 1280x720 on both sides, and no encoding: the stored sizes
    // stay what the rotations make them whenever format notices arrive.
    void useSmallCamerasWithoutEncoding() {
        auto back = platform::sim::backCameraTraits();
        // Only the back camera needs the change: the front one's High is 1280x720 already, as the
        // size table of the swap test shows.
        back.presets[SessionPreset::High] = {1280, 720};
        std::vector<std::shared_ptr<platform::CameraSource>> cams{
            std::make_shared<SyntheticCamera>(back, clock_),
            std::make_shared<SyntheticCamera>(platform::sim::frontCameraTraits(), clock_)};
        // There is no microphone here, and the compression and JPEG backends stay unset below.
        // Both cameras share clock_, which the zoom tests move forward by hand.
        system_ = std::make_shared<platform::software::SoftwareCaptureSystem>(cams, nullptr);
        CaptureBackends b;
        b.captureSystem = system_;
        server().setBackends(b);
    }
    // Position 1 is the back camera and 2 the front one. The pointer belongs to system_, which one
    // of the two functions above must have set; nullptr means that no device has the position or
    // that it is not a synthetic one.
    SyntheticCamera* camera(int64_t position) {
        for (auto& d : system_->videoDevices()) {
            if (d->position() == position) return dynamic_cast<SyntheticCamera*>(d.get());
        }
        return nullptr;
    }
    // The first encoder of the run exists (the first format notice has been handled).
    void waitForEncoder() {
        // Polls up to 2000 times with 10 ms between looks, about 20 seconds. Nothing in the
        // fixture notifies cv_; it only serves as the pause.
        for (int i = 0; i < 2000 && !server().currentEncoder(); ++i) {
            std::unique_lock lock(m_);
            cv_.wait_for(lock, std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(server().currentEncoder());
    }
    // Index of the n-th (0-based) VideoConfig, or -1.
    static int configIndex(const std::vector<Event>& ev, int n) {
        // n-- runs only for a config, as && stops at the other kinds. With n = 1 the first config
        // compares 1 with 0 and leaves n at 0, and the second one matches.
        for (size_t i = 0; i < ev.size(); ++i) {
            if (ev[i].kind == Event::VideoConfig && n-- == 0) return int(i);
        }
        return -1;
    }
    // Counts to the end of the list, across later configs. An index of -1 is allowed: size_t(-1) +
    // 1 wraps to 0, so before any config it counts from the first event.
    static int framesAfter(const std::vector<Event>& ev, int index) {
        int n = 0;
        for (size_t i = size_t(index) + 1; i < ev.size(); ++i) n += ev[i].kind == Event::VideoFrame;
        return n;
    }
    // Decodes every frame after the config at `index` up to the next config; returns how many
    // decoded at the config's size, and fails on any that doesn't.
    static int decodeSegment(const std::vector<Event>& ev, int index) {
        // index must be that of a config: a and b are then its width and height, and its bytes
        // open the decoder.
        const Event& cfg = ev[size_t(index)];
        test::AvcDecoder dec(cfg.bytes);
        EXPECT_TRUE(dec.opened());
        int good = 0;
        bool first = true;
        for (size_t i = size_t(index) + 1; i < ev.size(); ++i) {
            if (ev[i].kind == Event::VideoConfig) break;
            if (ev[i].kind != Event::VideoFrame) continue;
            // A new decoder has no earlier picture to refer to, so the segment must open with a
            // key frame. Events of other kinds in between were skipped above.
            if (first) {
                EXPECT_TRUE(test::isKeyFrame(ev[i].bytes)) << "first frame after the config";
                first = false;
            }
            int w = 0, h = 0;
            if (!dec.decode(ev[i].bytes, &w, &h)) {
                ADD_FAILURE() << "frame " << i << " does not decode";
                continue;
            }
            EXPECT_EQ(w, cfg.a);
            EXPECT_EQ(h, cfg.b);
            good += (w == cfg.a && h == cfg.b);
        }
        return good;
    }

    void captureLog() {
        // Lines are stored under logMutex_, the lock logCount takes too, so a test can count while
        // the server still logs.
        platform::setLogSink([this](const std::string& l) {
            std::lock_guard lock(logMutex_);
            lines_.push_back(l);
        });
    }
    int logCount(const std::string& text) {
        std::lock_guard lock(logMutex_);
        int n = 0;
        for (auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }

    std::mutex logMutex_;
    std::vector<std::string> lines_;
    std::shared_ptr<FakeDelegate> delegate_;
    // Stands still until a test calls advance(), so a zoom ramp can be looked at halfway, at a
    // known moment.
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    // Null until one of the two use functions has run. Tests that build their own capture system
    // leave it null and so cannot call camera().
    std::shared_ptr<platform::software::SoftwareCaptureSystem> system_;
    std::mutex m_;
    std::condition_variable cv_;
};

// ---- The live stream -------------------------------------------------------------------------

TEST_F(CameraServerTest, LandscapeHighStreamsDecodableFramesAtThirtyPerSecond) {
    useSyntheticWithEncoders();
    server().startup();
    // Wait for three seconds of frames after the first config.
    ASSERT_TRUE(delegate_->waitFor(
        [](const std::vector<Event>& ev) {
            // Measures by the frames' own stamps and not by the time spent waiting: true once a
            // frame is stamped at least three seconds after the first one behind the config.
            const int c = configIndex(ev, 0);
            if (c < 0) return false;
            double first = -1;
            for (size_t i = size_t(c) + 1; i < ev.size(); ++i) {
                if (ev[i].kind != Event::VideoFrame) continue;
                if (first < 0) first = ev[i].time;
                if (ev[i].time >= first + 3.0) return true;
            }
            return false;
        },
        30.0));
    server().shutdown();
    auto ev = delegate_->events();
    const int c = configIndex(ev, 0);
    EXPECT_EQ(ev[size_t(c)].a, 1920);
    EXPECT_EQ(ev[size_t(c)].b, 1080);
    EXPECT_EQ(configIndex(ev, 1), -1) << "one config per encoder";
    double first = -1;
    int inWindow = 0;
    for (size_t i = size_t(c) + 1; i < ev.size(); ++i) {
        if (ev[i].kind != Event::VideoFrame) continue;
        if (first < 0) first = ev[i].time;
        // The window starts at the first frame and leaves out one stamped exactly three seconds
        // later. Thirty per second make 90 frames, and the bounds allow ten percent either way: 81
        // to 99.
        inWindow += ev[i].time < first + 3.0;
    }
    EXPECT_GE(inWindow, 81);
    EXPECT_LE(inWindow, 99);
    // The segment also holds the frames after the window, hence "at least" and not "equal".
    EXPECT_GE(decodeSegment(ev, c), inWindow);
}

TEST_F(CameraServerTest, PortraitStartStreamsTallPictures) {
    useSyntheticWithEncoders();
    delegate_->setOrientation(0);  // no accelerometer reading yet: portrait
    server().startup();
    // SetUp left the natural orientation at 0 as well, so startup has neither a reading nor a
    // resting shape and falls back to 1.
    EXPECT_EQ(server().previousSessionOrientation(), 1);
    ASSERT_TRUE(delegate_->waitFor([](auto& ev) {
        const int c = configIndex(ev, 0);
        return c >= 0 && framesAfter(ev, c) >= 10;
    }));
    server().shutdown();
    auto ev = delegate_->events();
    const int c = configIndex(ev, 0);
    EXPECT_EQ(ev[size_t(c)].a, 1080);
    EXPECT_EQ(ev[size_t(c)].b, 1920);
    EXPECT_GE(decodeSegment(ev, c), 10);
}

// A device without an accelerometer rests in its natural orientation: a receiver that comes
// before the screen's first reading gets one encoder in that shape, and the reading (the same
// orientation) rebuilds nothing.
TEST_F(CameraServerTest, FirstConfigIsAlreadyInTheNaturalOrientation) {
    useSyntheticWithEncoders();
    delegate_->setOrientation(0);
    server().setNaturalOrientation(3);
    server().startup();
    EXPECT_EQ(server().previousSessionOrientation(), 3);
    ASSERT_TRUE(delegate_->waitFor([](auto& ev) {
        const int c = configIndex(ev, 0);
        return c >= 0 && framesAfter(ev, c) >= 5;
    }));
    delegate_->setOrientation(3);
    server().autoRotateVideoOrientation(3);  // the first reading
    // Waits for twenty frames where five were enough before the reading, which gives a second
    // encoder time to show up as a second config.
    ASSERT_TRUE(
        delegate_->waitFor([](auto& ev) { return framesAfter(ev, configIndex(ev, 0)) >= 20; }));
    server().shutdown();
    auto ev = delegate_->events();
    const int c = configIndex(ev, 0);
    // Only frames are barred here: a receiver could not decode one before it has the config.
    // Events of other kinds may come earlier.
    for (int i = 0; i < c; ++i) {
        EXPECT_NE(ev[size_t(i)].kind, Event::VideoFrame) << "a frame before the first config";
    }
    EXPECT_EQ(ev[size_t(c)].a, 1920);
    EXPECT_EQ(ev[size_t(c)].b, 1080);
    EXPECT_EQ(configIndex(ev, 1), -1) << "a second encoder was built";
    EXPECT_GE(decodeSegment(ev, c), 20);
}

// ---- Who watches ---------------------------------------------------------------------------

// The players alone run the capture: from the first PLAY (a run that starts with a key frame
// after the configuration) until the last one leaves, also when a link receiver came and went
// meanwhile. Nobody watching: no capture, no encoder.
TEST_F(CameraServerTest, RtspPlayersAloneRunTheCaptureUntilTheyLeave) {
    useSyntheticWithEncoders();
    auto output = std::make_shared<RecordingOutput>();
    server().setRtspOutput(output);
    // Setting an output does not count as watching: the capture waits for setRtspWatching(true).
    EXPECT_FALSE(server().isRunning());
    server().setRtspWatching(true);
    EXPECT_TRUE(server().isRunning());
    ASSERT_TRUE(output->waitFor(
        [](auto& items) { return RecordingOutput::framesAfterConfig(items) >= 5; }));
    // The run was started for the players, so keyWithin is 1: its very first frame must be a key
    // frame.
    EXPECT_GE(RecordingOutput::decodeFromLastConfig(output->items(), 1920, 1080, 1), 5);
    server().startup();   // a link receiver comes
    server().shutdown();  // and goes: the players still watch
    EXPECT_TRUE(server().isRunning());
    output->clear();
    // The same encoder runs on, so no new configuration follows clear(). The wait counts items
    // because framesAfterConfig would stay at -1.
    ASSERT_TRUE(output->waitFor([](auto& items) { return items.size() >= 5; }))
        << "the stream stopped with the link's receiver";
    server().setRtspWatching(false);
    EXPECT_FALSE(server().isRunning());
    EXPECT_FALSE(server().currentEncoder());
    EXPECT_EQ(H264Encode::runningEncoders(), 0);
}

// The link's receiver and the players at the same size: one encoder, whose frames both get (a
// player that joins the link's run has its configuration already, and a key frame soon after
// it starts watching). When the link holds it below half the size's own rate the players get one of
// their own (a new configuration, then a key frame); from three quarters up they share it again,
// taking it up at a key frame asked for them.
TEST_F(CameraServerTest, OneEncoderServesLinkAndPlayersUnlessTheLinkIsHeldBelowHalf) {
    useSyntheticWithEncoders();
    auto output = std::make_shared<RecordingOutput>();
    server().setRtspOutput(output);
    server().startup();
    ASSERT_TRUE(
        delegate_->waitFor([](auto& ev) { return framesAfter(ev, configIndex(ev, 0)) >= 5; }));
    {
        // No player yet: the RTSP side knows the live encoder's configuration, and no frame.
        const auto items = output->items();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(items[0].config);
    }
    server().setRtspWatching(true);  // a player joins the link's run: a key frame for it
    // Eleven items are the configuration and ten frames. The key frame may be the fourth at the
    // latest, which leaves at least seven frames to decode; five are asked for.
    ASSERT_TRUE(output->waitFor([](auto& items) { return items.size() >= 11; }));
    EXPECT_GE(RecordingOutput::decodeFromLastConfig(output->items(), 1920, 1080, 4), 5);
    ASSERT_TRUE(output->waitFor(
        [](auto& items) { return RecordingOutput::framesAfterConfig(items) >= 10; }));
    ASSERT_TRUE(
        delegate_->waitFor([](auto& ev) { return framesAfter(ev, configIndex(ev, 0)) >= 10; }));
    EXPECT_EQ(H264Encode::runningEncoders(), 1);
    EXPECT_FALSE(server().rtspHasOwnEncoder());
    {
        // The same access units went to both.
        const auto items = output->items();
        const auto ev = delegate_->events();
        int shared = 0;
        for (const auto& item : items) {
            if (item.config) continue;
            // The two sides began at different frames, so positions in the lists do not match.
            // Each of the players' frames is looked up among the link's by its bytes instead.
            for (const auto& e : ev) shared += e.kind == Event::VideoFrame && e.bytes == item.bytes;
        }
        EXPECT_GE(shared, 10);
    }

    const int32_t own = liveBitrateForSize(1920, 1080);
    output->clear();
    // Forty percent of the size's own rate, below the half at which the two sides part. The output
    // was cleared first, so the wait can only be met by a new configuration with ten frames after
    // it.
    server().setBitrateLimit(own * 4 / 10);
    ASSERT_TRUE(output->waitFor(
        [](auto& items) { return RecordingOutput::framesAfterConfig(items) >= 10; }));
    EXPECT_TRUE(server().rtspHasOwnEncoder());
    EXPECT_EQ(H264Encode::runningEncoders(), 2);
    // Integer division drops what is below 1000: a limit of 1234567 would give 1234000.
    EXPECT_EQ(server().currentEncoder()->bitrate(), own * 4 / 10 / 1000 * 1000);
    EXPECT_GE(RecordingOutput::decodeFromLastConfig(output->items(), 1920, 1080, 1), 10);

    output->clear();
    // Eighty percent lies above the three quarters from which one encoder serves both sides again.
    server().setBitrateLimit(own * 8 / 10);
    ASSERT_TRUE(output->waitFor(
        [](auto& items) { return RecordingOutput::framesAfterConfig(items) >= 10; }));
    EXPECT_FALSE(server().rtspHasOwnEncoder());
    EXPECT_EQ(H264Encode::runningEncoders(), 1);
    // The link's encoder was running already, so the key frame asked for may come a little later,
    // as the fifth frame at the latest. Of ten frames that leaves six to decode, and five are
    // asked for.
    EXPECT_GE(RecordingOutput::decodeFromLastConfig(output->items(), 1920, 1080, 5), 5);
}

TEST_F(CameraServerTest, SwapAndPresetChangeEachBringANewConfigWithTheNewSize) {
    useSyntheticWithEncoders();
    server().startup();
    // Each change waits for five frames of the current encoder, so that its segment has something
    // to decode before the next config ends it.
    ASSERT_TRUE(delegate_->waitFor([](auto& ev) {
        const int c = configIndex(ev, 0);
        return c >= 0 && framesAfter(ev, c) >= 5;
    }));
    EXPECT_FALSE(server().swapCamera()) << "the front camera has no torch";
    ASSERT_TRUE(delegate_->waitFor([](auto& ev) {
        const int c = configIndex(ev, 1);
        return c >= 0 && framesAfter(ev, c) >= 5;
    }));
    server().changeCameraResolution(31);
    ASSERT_TRUE(delegate_->waitFor([](auto& ev) {
        const int c = configIndex(ev, 2);
        return c >= 0 && framesAfter(ev, c) >= 5;
    }));
    server().shutdown();
    auto ev = delegate_->events();
    // The back camera at High, the front camera at High, then the front camera at 640x480, which
    // code 31 selects.
    const int sizes[3][2] = {{1920, 1080}, {1280, 720}, {640, 480}};
    for (int n = 0; n < 3; ++n) {
        const int c = configIndex(ev, n);
        ASSERT_GE(c, 0);
        EXPECT_EQ(ev[size_t(c)].a, sizes[n][0]) << "config " << n;
        EXPECT_EQ(ev[size_t(c)].b, sizes[n][1]) << "config " << n;
        EXPECT_GE(decodeSegment(ev, c), 5) << "config " << n;
    }
}

TEST_F(CameraServerTest, RotationTurnsTheDeliveredFramesAndTheNextEncoder) {
    useSyntheticWithEncoders();
    delegate_->setOrientation(3);
    std::mutex m;
    std::condition_variable cv;
    int32_t lastW = 0, lastH = 0;
    server().setFrameObserver([&](const platform::VideoFrame& f) {
        std::lock_guard lock(m);
        lastW = f.width;
        lastH = f.height;
        cv.notify_all();
    });
    server().startup();
    // The landscape encoder has to exist before the rotation; otherwise the first config could
    // already be the tall one and no second would follow.
    ASSERT_TRUE(delegate_->waitFor([](auto& ev) { return configIndex(ev, 0) >= 0; }));
    server().autoRotateVideoOrientation(1);
    {
        // Two effects are checked apart: first the frames themselves arrive turned, then a second
        // config announces an encoder in the new shape.
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
                                [&] { return lastW == 1080 && lastH == 1920; }));
    }
    ASSERT_TRUE(delegate_->waitFor([](auto& ev) {
        const int c = configIndex(ev, 1);
        return c >= 0 && framesAfter(ev, c) >= 5;
    }));
    server().shutdown();
    auto ev = delegate_->events();
    const int c = configIndex(ev, 1);
    EXPECT_EQ(ev[size_t(c)].a, 1080);
    EXPECT_EQ(ev[size_t(c)].b, 1920);
    EXPECT_GE(decodeSegment(ev, c), 5);
}

TEST_F(CameraServerTest, AudioConfigThenSamplesOncePerCaptureRun) {
    useSyntheticWithEncoders();
    for (int run = 0; run < 2; ++run) {
        // Cleared before each run, so that the config of the first run cannot stand in for a
        // missing one in the second.
        delegate_->clear();
        server().startup();
        ASSERT_TRUE(delegate_->waitFor(
            [](auto& ev) { return test::countKind(ev, Event::AudioSamples) >= 3; }));
        server().shutdown();
        auto ev = delegate_->events();
        std::vector<Event> audio;
        for (auto& e : ev) {
            if (e.kind == Event::AudioConfig || e.kind == Event::AudioSamples) audio.push_back(e);
        }
        ASSERT_GE(audio.size(), 4u);
        EXPECT_EQ(audio[0].kind, Event::AudioConfig) << "run " << run;
        // a carries the channel count and b the sample rate. One channel with two bytes a sample
        // gives the buffer size checked below.
        EXPECT_EQ(audio[0].a, 1);
        EXPECT_EQ(audio[0].b, 44100);
        EXPECT_EQ(audio[0].bytes.size(), 2u);
        EXPECT_EQ(test::countKind(audio, Event::AudioConfig), 1u);
        EXPECT_EQ(audio[1].bytes.size(),
                  size_t(platform::sim::SyntheticMicrophone::kFramesPerBuffer) * 2);
    }
}

// A microphone whose rate has a fractional part.
class OddRateMicrophone final : public platform::Microphone {
  public:
    std::string localizedName() const override { return "odd"; }
    platform::AudioStreamDescription format() const override {
        platform::AudioStreamDescription d;
        // The fraction is large so that truncating and rounding differ: 22050 against 22051.
        d.sampleRate = 22050.9;
        d.channelsPerFrame = 2;
        d.bitsPerChannel = 16;
        return d;
    }
    // The thread keeps its own copy of the sink, as it runs on after this call has returned. It
    // sends three buffers, just as many as the test waits for, unless stop() comes earlier.
    bool start(Sink sink) override {
        thread_ = std::thread([this, sink] {
            // 16 frames of two channels with two bytes each make 64 bytes.
            std::vector<uint8_t> bytes(64, 1);
            for (int i = 0; i < 3 && !stop_; ++i) {
                platform::AudioBuffer b;
                b.format = format();
                b.data = bytes;
                b.frames = 16;
                sink(b);
            }
        });
        return true;
    }
    // Sets the flag before joining, so that the loop ends at its next check. A second call finds
    // nothing to join. The destructor needs this call, because destroying a std::thread that is
    // still joinable ends the program.
    void stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ~OddRateMicrophone() override { stop(); }

  private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

TEST_F(CameraServerTest, AudioRateIsTruncatedAndChannelsPassedOn) {
    std::vector<std::shared_ptr<platform::CameraSource>> cams{
        std::make_shared<SyntheticCamera>(platform::sim::backCameraTraits(), clock_)};
    CaptureBackends b;
    b.captureSystem = std::make_shared<platform::software::SoftwareCaptureSystem>(
        cams, std::make_shared<OddRateMicrophone>());
    server().setBackends(b);
    server().startup();
    ASSERT_TRUE(
        delegate_->waitFor([](auto& ev) { return test::countKind(ev, Event::AudioSamples) >= 3; }));
    auto ev = delegate_->events();
    size_t i = 0;
    while (ev[i].kind != Event::AudioConfig) ++i;
    EXPECT_EQ(ev[i].a, 2);
    EXPECT_EQ(ev[i].b, 22050);
}

TEST_F(CameraServerTest, TwoStillRequestsGiveTwoJpegsAtTheStreamSize) {
    useSyntheticWithEncoders();
    server().startup();
    ASSERT_TRUE(delegate_->waitFor([](auto& ev) { return configIndex(ev, 0) >= 0; }));
    // Two requests in a row with no wait between them: each must bring its own picture, and they
    // may not merge into one.
    server().captureNow();
    server().captureNow();
    ASSERT_TRUE(
        delegate_->waitFor([](auto& ev) { return test::countKind(ev, Event::PhotoJpeg) >= 2; }));
    // Later frames bring no more stills.
    const size_t framesNow = test::countKind(delegate_->events(), Event::VideoFrame);
    // Five more frames go by before the photos are counted, so a request that was not used up
    // would show as a third one.
    ASSERT_TRUE(delegate_->waitFor(
        [&](auto& ev) { return test::countKind(ev, Event::VideoFrame) >= framesNow + 5; }));
    server().shutdown();
    auto ev = delegate_->events();
    EXPECT_EQ(test::countKind(ev, Event::PhotoJpeg), 2u);
    for (auto& e : ev) {
        if (e.kind != Event::PhotoJpeg) continue;
        int w = 0, h = 0;
        ASSERT_TRUE(test::jpegSize(e.bytes, &w, &h));
        EXPECT_EQ(w, 1920);
        EXPECT_EQ(h, 1080);
    }
}

TEST_F(CameraServerTest, ForcedKeyFrameArrivesAsTheNextFrame) {
    useSyntheticWithEncoders();
    server().startup();
    ASSERT_TRUE(delegate_->waitFor([](auto& ev) {
        const int c = configIndex(ev, 0);
        return c >= 0 && framesAfter(ev, c) >= 3;
    }));
    // Whatever is in flight when asked, a key frame comes within the next few frames (the
    // encoder's queue holds at most four), long before the periodic one at frame 240.
    const size_t before = test::countKind(delegate_->events(), Event::VideoFrame);
    server().requestKeyFrame();
    ASSERT_TRUE(delegate_->waitFor(
        [&](auto& ev) { return test::countKind(ev, Event::VideoFrame) >= before + 8; }));
    server().shutdown();
    auto ev = delegate_->events();
    size_t n = 0;
    bool key = false;
    for (auto& e : ev) {
        if (e.kind != Event::VideoFrame) continue;
        // n++ counts all frames, also those before the request. With before = 10 the frames at
        // index 10 to 15 qualify: at index 15 n has become 16, the upper limit, and at index 16 it
        // is 17.
        if (n++ >= before && n <= before + 6) key = key || test::isKeyFrame(e.bytes);
    }
    EXPECT_TRUE(key);
}

TEST_F(CameraServerTest, RequestKeyFrameWithoutEncoderDoesNothing) {
    useSmallCamerasWithoutEncoding();
    EXPECT_FALSE(server().currentEncoder());
    // No run was started, so there is no encoder to ask; the call must neither fail nor build one.
    server().requestKeyFrame();
    EXPECT_FALSE(server().currentEncoder());
}

TEST_F(CameraServerTest, StartupTwiceBuildsNothingTheSecondTime) {
    useSmallCamerasWithoutEncoding();
    captureLog();
    server().startup();
    auto preview = server().getPreviewLayer();
    server().startup();
    // The same pointer shows that the preview was kept, and the single log line below that the
    // second call did not start the server again.
    EXPECT_EQ(server().getPreviewLayer(), preview);
    EXPECT_EQ(logCount("Starting up server"), 1);
}

TEST_F(CameraServerTest, PreviewShowsTheLatestFrame) {
    useSmallCamerasWithoutEncoding();
    server().startup();
    auto preview = server().getPreviewLayer();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->videoGravity(), platform::VideoGravity::ResizeAspectFill);
    std::mutex m;
    std::condition_variable cv;
    int seen = 0;
    preview->setFrameCallback([&](const platform::VideoFrame&) {
        std::lock_guard lock(m);
        ++seen;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen >= 2; }));
    // The callback locks m for each frame, so the lock is given back here and not held through the
    // calls below.
    lock.unlock();
    auto f = preview->latestFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 1280);
    EXPECT_EQ(f->height, 720);
    // The callback refers to locals of this test, and the server keeps the preview after shutdown,
    // so it has to be taken off by hand.
    preview->setFrameCallback({});
    server().shutdown();
    EXPECT_EQ(server().getPreviewLayer(), preview) << "kept after shutdown";
}

// ---- Startup orientation and size ---------------------------------------------------------------

TEST_F(CameraServerTest, StartupOrientationFromTheScreen) {
    useSmallCamerasWithoutEncoding();
    struct Row {
        int64_t last, orientation;
        int32_t w, h;
    } rows[] = {{0, 1, 720, 1280}, {1, 1, 720, 1280}, {2, 2, 720, 1280},
                {3, 3, 1280, 720}, {4, 4, 1280, 720}, {7, 4, 1280, 720}};
    // A reading of 0 means none yet and becomes 1; 7 lies beyond the last orientation and becomes
    // 4. Orientations 1 and 2 are tall, 3 and 4 wide.
    for (const auto& r : rows) {
        // Without this each later row would be a reconnection, which keeps the last run's
        // orientation and does not ask the screen.
        server().setHasPreviousSession(false);
        delegate_->setOrientation(r.last);
        server().startup();
        EXPECT_EQ(server().previousSessionOrientation(), r.orientation) << r.last;
        // The size is settled once the first format notice has been handled, and the encoder's
        // existence tells that.
        waitForEncoder();
        EXPECT_EQ(server().captureWidth(), r.w) << r.last;
        EXPECT_EQ(server().captureHeight(), r.h) << r.last;
        EXPECT_TRUE(server().isUsingBackCamera());
        EXPECT_EQ(server().cameraResolution(), 29);
        server().shutdown();
    }
}

// The natural orientation stands in only for a reading that has not come yet.
TEST_F(CameraServerTest, NaturalOrientationBeforeTheFirstReading) {
    useSmallCamerasWithoutEncoding();
    struct Row {
        int64_t natural, last, orientation;
        int32_t w, h;
    } rows[] = {{3, 0, 3, 1280, 720}, {4, 0, 4, 1280, 720}, {2, 0, 2, 720, 1280},
                {3, 1, 1, 720, 1280}, {1, 4, 4, 1280, 720}, {0, 0, 1, 720, 1280}};
    // The first three rows have no reading, so the natural value applies. With natural 3 and
    // reading 1 the reading wins, and with both at 0 startup falls back to 1.
    for (const auto& r : rows) {
        server().setHasPreviousSession(false);
        server().setNaturalOrientation(r.natural);
        delegate_->setOrientation(r.last);
        server().startup();
        EXPECT_EQ(server().previousSessionOrientation(), r.orientation) << r.natural << r.last;
        waitForEncoder();
        EXPECT_EQ(server().captureWidth(), r.w) << r.natural << r.last;
        EXPECT_EQ(server().captureHeight(), r.h) << r.natural << r.last;
        server().shutdown();
    }
}

TEST_F(CameraServerTest, FormatNoticeSizeRulesAndCap) {
    useSmallCamerasWithoutEncoding();
    struct Row {
        bool landscape;
        int32_t fw, fh, w, h;
    } rows[] = {{true, 3840, 2160, 1920, 1080},  {true, 1280, 720, 1280, 720},
                {true, 720, 1280, 1280, 720},    {false, 1280, 720, 720, 1280},
                {false, 3840, 2160, 1080, 1920}, {true, 2560, 1920, 1920, 1080},
                {false, 2160, 2160, 1080, 1920}};
    // The longer side goes where the run's shape wants it, and the size is held to 1920x1080 or
    // its turned form. 2560x1920 becomes 1920x1080 and not 1440x1080, so the cap does not keep the
    // proportions.
    for (const auto& r : rows) {
        // A capture run puts the stored size in the row's shape; after it, no notice of the
        // run's own arrives any more, and the handler is called by hand.
        server().setHasPreviousSession(false);
        delegate_->setOrientation(r.landscape ? 3 : 1);
        server().startup();
        server().shutdown();
        platform::FormatChangeNotice n;
        n.isVideo = true;
        n.hasFormat = true;
        n.dimensions = {r.fw, r.fh};
        server().avCaptureInputPortFormatDescriptionDidChangeNotification(n);
        EXPECT_EQ(server().captureWidth(), r.w) << r.fw << "x" << r.fh;
        EXPECT_EQ(server().captureHeight(), r.h) << r.fw << "x" << r.fh;
    }
    // Not video, or no format: nothing changes.
    platform::FormatChangeNotice audio;
    audio.hasFormat = true;
    audio.dimensions = {100, 100};
    server().avCaptureInputPortFormatDescriptionDidChangeNotification(audio);
    platform::FormatChangeNotice empty;
    empty.isVideo = true;
    server().avCaptureInputPortFormatDescriptionDidChangeNotification(empty);
    // This is still the size from the table's last row; a notice taken by mistake would have put
    // 100x100 in its place.
    EXPECT_EQ(server().captureWidth(), 1080);
    EXPECT_EQ(server().captureHeight(), 1920);
    EXPECT_FALSE(server().currentEncoder()) << "no encoder outside a capture run";
}

// ---- Rotations ---------------------------------------------------------------------------------

TEST_F(CameraServerTest, RotateCameraCyclesAndKeepsTheShape) {
    useSmallCamerasWithoutEncoding();
    delegate_->setOrientation(4);
    server().startup();
    waitForEncoder();
    ASSERT_EQ(server().captureWidth(), 1280);
    struct Row {
        int64_t orientation;
        int32_t w, h;
    } rows[] = {{1, 720, 1280}, {2, 720, 1280}, {3, 1280, 720}, {4, 1280, 720}, {1, 720, 1280}};
    // Orientation 4 is followed by 1. Width and height change places only on the steps from 2 to 3
    // and from 4 to 1, where tall meets wide.
    for (const auto& r : rows) {
        server().rotateCamera();
        EXPECT_EQ(server().previousSessionOrientation(), r.orientation);
        EXPECT_EQ(server().captureWidth(), r.w) << r.orientation;
        EXPECT_EQ(server().captureHeight(), r.h) << r.orientation;
    }
}

TEST_F(CameraServerTest, AutoRotateTable) {
    useSmallCamerasWithoutEncoding();
    struct Row {
        int64_t start, to;
        int32_t w, h;
        int64_t applied;
    } rows[] = {{1, 3, 1280, 720, 3},
                {3, 1, 720, 1280, 1},
                {1, 2, 720, 1280, 2},
                {3, 4, 1280, 720, 4},
                {3, 9, 1280, 720, 3}};
    // Going from 1 to 2 or from 3 to 4 changes the orientation but not the size. The last row asks
    // for 9, which is out of range, so orientation 3 and its size stay.
    for (const auto& r : rows) {
        server().setHasPreviousSession(false);
        delegate_->setOrientation(r.start);
        server().startup();
        waitForEncoder();
        server().autoRotateVideoOrientation(r.to);
        EXPECT_EQ(server().captureWidth(), r.w) << r.start << "->" << r.to;
        EXPECT_EQ(server().captureHeight(), r.h) << r.start << "->" << r.to;
        EXPECT_EQ(server().previousSessionOrientation(), r.applied);
        server().shutdown();
    }
}

TEST_F(CameraServerTest, AutoRotateWithoutSessionIsRememberedForTheReconnection) {
    useSmallCamerasWithoutEncoding();
    // A run that was started and ended leaves a previous session behind, which makes the next
    // startup a reconnection. This one ran with the delegate's orientation 3.
    server().startup();
    server().shutdown();
    server().autoRotateVideoOrientation(4);
    EXPECT_EQ(server().previousSessionOrientation(), 4);
    server().autoRotateVideoOrientation(0);  // out of range: ignored
    EXPECT_EQ(server().previousSessionOrientation(), 4);
    delegate_->setOrientation(1);  // the screen says portrait, but this is a reconnection
    server().startup();
    EXPECT_EQ(server().previousSessionOrientation(), 4);
    // The remembered 4 decides the shape as well: 1280x720, where the screen's 1 would give
    // 720x1280.
    EXPECT_EQ(server().captureWidth(), 1280);
    EXPECT_EQ(server().captureHeight(), 720);
}

// ---- Mirroring and swapping ------------------------------------------------------------------

TEST_F(CameraServerTest, MirroringAcrossASwap) {
    useSmallCamerasWithoutEncoding();
    server().startup();
    // isRealMirroring tells how the picture is shown, isMirroring whether the user has inverted
    // the camera's default. The front camera is mirrored by default, so there the two are
    // opposites; on the back camera they are equal.
    EXPECT_FALSE(server().isFontCamera());
    EXPECT_FALSE(server().isRealMirroring());
    EXPECT_FALSE(server().isMirroring());
    server().swapCamera();
    EXPECT_TRUE(server().isFontCamera());
    EXPECT_TRUE(server().isRealMirroring()) << "the front camera comes up mirrored";
    EXPECT_FALSE(server().isMirroring());
    server().swapCamera();  // back again, unmirrored
    EXPECT_FALSE(server().isRealMirroring());
    EXPECT_TRUE(server().toggleCameraMirroring());
    EXPECT_TRUE(server().isMirroring());
    server().swapCamera();
    EXPECT_TRUE(server().isFontCamera());
    EXPECT_FALSE(server().isRealMirroring()) << "the user's inversion carries over";
    EXPECT_TRUE(server().isMirroring());
    EXPECT_FALSE(server().isUsingBackCamera());
}

TEST_F(CameraServerTest, SwapKeepsTheOrientationAndReconnectionResumesTheCamera) {
    useSmallCamerasWithoutEncoding();
    delegate_->setOrientation(3);
    server().startup();
    server().rotateCamera();  // 3 -> 4
    server().swapCamera();
    EXPECT_EQ(server().previousSessionOrientation(), 4);
    server().shutdown();
    // There is no setHasPreviousSession(false) before this startup, so the front camera, its
    // mirroring and orientation 4 come back although the screen still says 3.
    server().startup();  // reconnection
    EXPECT_TRUE(server().isFontCamera());
    EXPECT_TRUE(server().isRealMirroring());
    EXPECT_EQ(server().previousSessionOrientation(), 4);
    server().shutdown();
    server().setHasPreviousSession(false);  // back from the background
    server().startup();
    EXPECT_FALSE(server().isFontCamera());
    EXPECT_EQ(server().previousSessionOrientation(), 3);
}

TEST_F(CameraServerTest, SwapEndsAtTheResolutionPreset) {
    useSmallCamerasWithoutEncoding();
    struct Row {
        uint8_t code;
        SessionPreset front, back;
    } rows[] = {{29, SessionPreset::High, SessionPreset::High},
                {30, SessionPreset::P640x480, SessionPreset::P1280x720},
                {31, SessionPreset::P640x480, SessionPreset::P640x480},
                {77, SessionPreset::Low, SessionPreset::Low}};
    // The code is kept across swaps and turned into a preset for the camera in use. Code 30 gives
    // 640x480 in front but 1280x720 again at the back, so the second swap does not inherit the
    // front camera's preset. A code without a preset of its own, here 77, gives Low.
    for (const auto& r : rows) {
        server().setHasPreviousSession(false);
        server().startup();
        server().changeCameraResolution(r.code);
        server().swapCamera();
        EXPECT_EQ(server().sessionPreset(), r.front) << int(r.code);
        server().swapCamera();
        EXPECT_EQ(server().sessionPreset(), r.back) << int(r.code);
        server().shutdown();
    }
}

TEST_F(CameraServerTest, ResolutionCodeWithoutSessionDoesNotLast) {
    useSmallCamerasWithoutEncoding();
    server().changeCameraResolution(30);
    EXPECT_EQ(server().cameraResolution(), 30);
    // This is a first startup, not a reconnection, so it sets the code back to 29, the one for
    // High.
    server().startup();
    EXPECT_EQ(server().cameraResolution(), 29);
    EXPECT_EQ(server().sessionPreset(), SessionPreset::High);
}

TEST_F(CameraServerTest, FailedSwapLeavesTheSessionWithoutCamera) {
    useSmallCamerasWithoutEncoding();
    captureLog();
    server().startup();
    // The swap removes the old camera even though the new one's input cannot be made. Nothing is
    // left to mirror then, while the chosen side has already changed to the front.
    system_->setFailCameraInputs(true);
    EXPECT_TRUE(server().swapCamera()) << "answers the torch of the removed back camera";
    EXPECT_FALSE(server().isUsingBackCamera());
    EXPECT_FALSE(server().toggleCameraMirroring()) << "no connection";
    EXPECT_FALSE(server().isMirroring());
    EXPECT_FALSE(server().isRealMirroring());
    EXPECT_EQ(logCount("Error creating capture device input: "), 1);
    system_->setFailCameraInputs(false);
    // The chosen side is still the front after the failure, so this swap must not flip it once
    // more, or the back camera would return.
    server().swapCamera();  // tries the same side again
    EXPECT_TRUE(server().isFontCamera());
}

TEST_F(CameraServerTest, WithoutSessionTheOperationsAnswerNo) {
    useSmallCamerasWithoutEncoding();
    EXPECT_FALSE(server().swapCamera());
    EXPECT_FALSE(server().toggleCameraMirroring());
    EXPECT_FALSE(server().isMirroring());
    EXPECT_FALSE(server().isRealMirroring());
    EXPECT_FALSE(server().isFontCamera());
    EXPECT_FALSE(server().hasTorch());
    // Must simply return, as there is no session to turn. Zoom and focus point then answer their
    // neutral values: 1 and the middle of the picture.
    server().rotateCamera();
    EXPECT_FLOAT_EQ(server().cameraZoomScale(), 1.0f);
    auto p = server().currentFocusPoint();
    EXPECT_EQ(p.x, 0.5);
    EXPECT_EQ(p.y, 0.5);
}

TEST_F(CameraServerTest, CameraWithPositionFallsBackToTheFirstDevice) {
    std::vector<std::shared_ptr<platform::CameraSource>> cams{
        std::make_shared<SyntheticCamera>(platform::sim::frontCameraTraits(), clock_)};
    CaptureBackends b;
    b.captureSystem = std::make_shared<platform::software::SoftwareCaptureSystem>(cams, nullptr);
    server().setBackends(b);
    // Position 1 was asked for, but the only device sits at 2 and is handed out instead.
    EXPECT_EQ(server().cameraWithPosition(1)->position(), 2);
    server().startup();
    EXPECT_TRUE(server().isRealMirroring()) << "the front camera in use is mirrored";
    server().swapCamera();  // one camera: the same one comes back
    EXPECT_TRUE(server().isFontCamera());
    // Both answers are true at once although the only device is the front one, so code must not
    // treat them as opposites.
    EXPECT_TRUE(server().isUsingBackCamera());

    CaptureBackends none;
    none.captureSystem = std::make_shared<platform::software::SoftwareCaptureSystem>(
        std::vector<std::shared_ptr<platform::CameraSource>>{}, nullptr);
    server().shutdown();
    server().setBackends(none);
    // With no device at all there is nothing to fall back to, and callers have to expect null.
    EXPECT_EQ(server().cameraWithPosition(1), nullptr);
}

// ---- Zoom, torch, focus ----------------------------------------------------------------------

TEST_F(CameraServerTest, ZoomClampsToTheDeviceAndFive) {
    useSmallCamerasWithoutEncoding();
    server().startup();
    struct Row {
        float ask, target;
    } rows[] = {{0.5f, 1.0f}, {7.0f, 5.0f}, {3.0f, 3.0f}, {1.0f, 1.0f}};
    // The lower bound is 1 and the upper one the smaller of 5 and the device's largest zoom: 0.5
    // becomes 1 and 7 becomes 5, while the front camera below stops at 3.
    for (const auto& r : rows) {
        server().zoomCameraToScale(r.ask);
        EXPECT_FLOAT_EQ(float(camera(1)->zoomRampTarget()), r.target) << r.ask;
    }
    server().swapCamera();  // the front camera: largest zoom 3
    server().zoomCameraToScale(7.0f);
    EXPECT_FLOAT_EQ(float(camera(2)->zoomRampTarget()), 3.0f);
}

TEST_F(CameraServerTest, ZoomStepsRampFromTheFactorReached) {
    useSmallCamerasWithoutEncoding();
    server().startup();
    // Each step adds 0.2 to the factor reached and not to the last target, so the clock is moved
    // past the end of the ramp before the next one.
    for (float want : {1.2f, 1.4f, 1.6f}) {
        server().zoomWithChangeValue(0.2f);
        EXPECT_NEAR(camera(1)->zoomRampTarget(), want, 1e-5);
        clock_->advance(10.0);  // the ramp has finished
        EXPECT_NEAR(server().cameraZoomScale(), want, 1e-5);
    }
    // During a ramp: +0.2 on the factor reached so far (rate 1: doublings per second).
    server().zoomCameraToScale(4.0f);
    clock_->advance(0.5);
    // Half a second at one doubling per second gives 1.6 x 1.414 = 2.263, still short of 4. The
    // next step therefore aims at 2.463 and not at 4.2.
    const double reached = 1.6 * std::exp2(0.5);
    EXPECT_NEAR(server().cameraZoomScale(), reached, 1e-4);
    server().zoomWithChangeValue(0.2f);
    EXPECT_NEAR(camera(1)->zoomRampTarget(), reached + 0.2, 1e-4);
    server().zoomCameraToScale(1.0f);
    clock_->advance(10.0);
    // 1.0 - 0.2 = 0.8 lies below the smallest zoom and is held at 1.
    server().zoomWithChangeValue(-0.2f);
    EXPECT_FLOAT_EQ(float(camera(1)->zoomRampTarget()), 1.0f);
}

TEST_F(CameraServerTest, RefusedLockChangesNothing) {
    useSmallCamerasWithoutEncoding();
    server().startup();
    // Zoom, focus and torch need the device's configuration lock. When the camera refuses it, the
    // calls leave the device as it was, and the torch calls answer false.
    camera(1)->setRefuseConfigurationLock(true);
    server().zoomCameraToScale(3.0f);
    EXPECT_FLOAT_EQ(float(camera(1)->zoomRampTarget()), 1.0f);
    server().focusCameraAtPoint(0.1, 0.1);
    EXPECT_EQ(camera(1)->focusPointOfInterest().x, 0.5);
    EXPECT_FALSE(server().toggleCameraFlash());
    EXPECT_EQ(camera(1)->torchMode(), platform::kTorchModeOff);
    EXPECT_FALSE(server().turnOnCameraFlash(true));
    camera(1)->setRefuseConfigurationLock(false);
}

TEST_F(CameraServerTest, TorchToggles) {
    useSmallCamerasWithoutEncoding();
    server().startup();
    EXPECT_TRUE(server().hasTorch());
    EXPECT_TRUE(server().toggleCameraFlash());
    EXPECT_EQ(camera(1)->torchMode(), platform::kTorchModeOn);
    EXPECT_FALSE(server().toggleCameraFlash());
    EXPECT_EQ(camera(1)->torchMode(), platform::kTorchModeOff);
    // The toggles above give only on and off, so the automatic mode is set on the device itself,
    // under its configuration lock.
    ASSERT_TRUE(camera(1)->lockForConfiguration());
    camera(1)->setTorchMode(platform::kTorchModeAuto);
    camera(1)->unlockForConfiguration();
    EXPECT_FALSE(server().toggleCameraFlash()) << "automatic is switched off";
    EXPECT_EQ(camera(1)->torchMode(), platform::kTorchModeOff);
    // The answer is the torch's state afterwards and not whether the call worked: switching it off
    // below answers false.
    EXPECT_TRUE(server().turnOnCameraFlash(true));
    EXPECT_EQ(camera(1)->torchMode(), platform::kTorchModeOn);
    EXPECT_FALSE(server().turnOnCameraFlash(false));
    EXPECT_EQ(camera(1)->torchMode(), platform::kTorchModeOff);
    server().swapCamera();
    EXPECT_FALSE(server().hasTorch());
    EXPECT_FALSE(server().turnOnCameraFlash(true)) << "the front camera has no torch";
    EXPECT_FALSE(server().toggleCameraFlash());
}

TEST_F(CameraServerTest, FocusAndExposurePoints) {
    useSmallCamerasWithoutEncoding();
    captureLog();
    server().focusCameraAtPoint(0.3, 0.3);  // no session: only the log line
    server().startup();
    server().focusCameraAtPoint(0.25, 0.75);
    EXPECT_EQ(camera(1)->focusPointOfInterest().x, 0.25);
    EXPECT_EQ(camera(1)->focusPointOfInterest().y, 0.75);
    EXPECT_EQ(camera(1)->focusMode(), platform::kFocusModeAutoFocus);
    EXPECT_EQ(camera(1)->exposurePointOfInterest().x, 0.25);
    EXPECT_EQ(camera(1)->exposureMode(), platform::kExposureModeContinuousAutoExposure);
    EXPECT_EQ(server().currentFocusPoint().y, 0.75);
    server().swapCamera();  // exposure point only
    server().focusCameraAtPoint(0.1, 0.9);
    // The front camera takes an exposure point but no focus point, so the exposure follows while
    // the focus point stays in the middle.
    EXPECT_EQ(camera(2)->exposurePointOfInterest().y, 0.9);
    EXPECT_EQ(camera(2)->focusPointOfInterest().x, 0.5);
    EXPECT_EQ(server().currentFocusPoint().x, 0.5) << "no focus point on this camera";
    // This line belongs to the call with 0.25 and 0.75, as the log prints one decimal. Both values
    // are exact in binary and lie halfway, so rounding takes the even digit: 0.2 and 0.8.
    EXPECT_EQ(logCount("focusCameraAtPoint(0.2, 0.8)"), 1);
    EXPECT_EQ(logCount("focusCameraAtPoint(0.3, 0.3)"), 1);
}

TEST_F(CameraServerTest, PhotoModeIsAFlag) {
    server().setCameraPhotoMode(true);
    EXPECT_TRUE(server().isPhotoCaptureMode());
    // The same value is set twice, because a toggle would come out false here.
    server().setCameraPhotoMode(true);
    EXPECT_TRUE(server().isPhotoCaptureMode());
    server().setCameraPhotoMode(false);
    EXPECT_FALSE(server().isPhotoCaptureMode());
}

TEST_F(CameraServerTest, ReconfiguringWhileStreamingIsSafe) {
    useSyntheticWithEncoders();
    server().startup();
    // Two rounds of swap, resolution and rotation, each made once the config of the change before
    // it has come. i = 1 goes to 640x480 and i = 4 back to High; i = 2 turns to orientation 1 and
    // i = 5 back to 3.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(delegate_->waitFor([i](auto& ev) { return configIndex(ev, i) >= 0; }));
        if (i % 3 == 0) server().swapCamera();
        if (i % 3 == 1) server().changeCameraResolution(i == 1 ? 31 : 29);
        if (i % 3 == 2) server().autoRotateVideoOrientation(i == 2 ? 1 : 3);
        // Both are asked right after the change, when the old encoder may be gone and the new one
        // not built yet.
        server().requestKeyFrame();
        server().captureNow();
    }
    server().shutdown();
    // This run is stopped at once, without waiting for a config or a frame, and must still end in
    // order.
    server().startup();
    server().shutdown();
}

}  // namespace
}  // namespace vistrelo::capture
