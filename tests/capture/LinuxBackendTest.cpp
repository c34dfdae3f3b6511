/*
 * Exercises the Linux capture code in three ways: against real V4L2 and PulseAudio devices,
 * against a V4L2 device held in memory, and with that in-memory camera feeding CameraServer
 * through x264. The hardware tests skip when no usable device is found. Streaming tests record
 * what arrives under a mutex, wait on a condition variable with a ten second limit, and stop the
 * source before they check the results. The server test reads the delegate's event log instead and
 * decodes the recorded frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "capture/CameraServer.h"
#include "capture/CaptureTestSupport.h"
#include "capture/FakeV4l2.h"
#include "platform/linux/PulseMicrophone.h"
#include "platform/linux/V4l2Camera.h"
#include "platform/linux/X264Compression.h"
#include "platform/software/SoftwareCaptureSystem.h"

namespace vistrelo::platform::linux_backend {
namespace {

// Returns the lowest-numbered node that exists among /dev/video0 to /dev/video63, or an empty
// string. The error_code overload keeps exists() from throwing, so a path that can't be examined
// counts as absent. A node that exists need not be a capture device, so callers still have to try
// opening it.
std::string firstVideoDevice() {
    std::error_code ec;
    for (int i = 0; i < 64; ++i) {
        const std::string p = "/dev/video" + std::to_string(i);
        if (std::filesystem::exists(p, ec)) return p;
    }
    return {};
}

TEST(V4l2Camera, AMissingDeviceIsLeftOut) {
    EXPECT_TRUE(openV4l2Cameras("v4l2:/dev/vistrelo-no-such-video").empty());
    std::string error;
    // Unlike the path above, /dev/null exists and can be opened, but it answers no V4L2 queries.
    // The failure must therefore come from checking the device, and the error has to name the
    // path.
    EXPECT_EQ(openV4l2Camera("/dev/null", 1, systemClock(), &error), nullptr);
    EXPECT_NE(error.find("/dev/null"), std::string::npos);
}

TEST(V4l2Camera, StreamsNv12FramesOfThePresetSize) {
    const std::string path = firstVideoDevice();
    if (path.empty()) {
        GTEST_SKIP() << "needs a V4L2 capture device (/dev/video*)";
    }
    auto cams = openV4l2Cameras("v4l2:" + path);
    if (cams.empty()) {
        GTEST_SKIP() << "needs a V4L2 capture device that can be opened: " << path;
    }
    auto& cam = cams.front();
    EXPECT_EQ(cam->position(), kCameraPositionBack);
    const PictureSize high = cam->formatForPreset(SessionPreset::High);
    // A preset the camera can't serve yields an empty size, so this stops the test before it
    // streams with one.
    ASSERT_GT(high.width, 0);
    EXPECT_LE(high.width, 1920);
    std::mutex m;
    std::condition_variable cv;
    int frames = 0;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(cam->startStreaming(SessionPreset::High, [&](const VideoFrame& f) {
        std::lock_guard lock(m);
        ++frames;
        w = f.width;
        h = f.height;
        cv.notify_all();
    }));
    {
        std::unique_lock lock(m);
        // A timeout is recorded without leaving the test, so stopStreaming() below still runs
        // while the locals captured by the callback are alive.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return frames >= 3; }));
    }
    cam->stopStreaming();
    // The last frame's size is read without the lock, which relies on stopStreaming() having ended
    // the callbacks.
    EXPECT_EQ(w, high.width);
    EXPECT_EQ(h, high.height);
    // Zoom: the device's range or digital zoom, never below 1.
    EXPECT_GE(cam->videoMaxZoomFactor(), 1.0);
    ASSERT_TRUE(cam->lockForConfiguration());
    // The request for 100 should be cut to the camera's maximum. Rate 0 applies it at once, so the
    // factor can be checked without waiting for frames.
    cam->rampToVideoZoomFactor(100.0, 0.0f);
    EXPECT_DOUBLE_EQ(cam->videoZoomFactor(), cam->videoMaxZoomFactor());
    cam->unlockForConfiguration();
}

TEST(PulseMicrophone, DeliversMono44100Pcm) {
    auto mic = makePulseMicrophone(systemClock());
    std::mutex m;
    std::condition_variable cv;
    int buffers = 0;
    AudioStreamDescription fmt;
    size_t bytes = 0;
    if (!mic->start([&](const AudioBuffer& b) {
            std::lock_guard lock(m);
            ++buffers;
            fmt = b.format;
            bytes = b.data.size();
            cv.notify_all();
        })) {
        GTEST_SKIP() << "needs a PulseAudio server with a recording source";
    }
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return buffers >= 2; }));
    }
    mic->stop();
    EXPECT_EQ(fmt.channelsPerFrame, 1);
    EXPECT_EQ(fmt.sampleRate, 44100.0);
    // With two bytes per sample, 2048 bytes of mono sound are 1024 samples, about 23 ms at 44100
    // Hz.
    EXPECT_EQ(bytes, 2048u);
}

// ---- The V4L2 camera against a device in memory ----------------------------------------------

using capture::test::FakeV4l2;

// Opens the camera over the given fake, whose shared pointer the test keeps so that it can inspect
// the controls afterwards. An ASSERT can't be used in a function that returns a value, so a failed
// open returns null and callers assert on the result themselves.
std::shared_ptr<CameraSource> openFake(const std::shared_ptr<FakeV4l2>& fake,
                                       std::shared_ptr<Clock> clock = systemClock()) {
    std::string error;
    auto cam =
        openV4l2Camera("/dev/fake-video", kCameraPositionBack, std::move(clock), &error, fake);
    EXPECT_TRUE(cam) << error;
    return cam;
}

TEST(V4l2CameraOnAFakeDevice, PresetsMapToTheDeviceSizes) {
    auto fake = std::make_shared<FakeV4l2>();
    auto cam = openFake(fake);
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->localizedName(), "Fake camera");
    struct Row {
        SessionPreset preset;
        PictureSize size;
    } rows[] = {{SessionPreset::High, {1920, 1080}},
                {SessionPreset::P1280x720, {1280, 720}},
                {SessionPreset::P640x480, {640, 480}},
                {SessionPreset::Low, {320, 240}}};
    for (const auto& r : rows) {
        EXPECT_EQ(cam->formatForPreset(r.preset), r.size) << sessionPresetName(r.preset);
    }
    auto small = std::make_shared<FakeV4l2>();
    // With no 1920x1080 on offer, High falls back to the largest size, 800x600. A preset that
    // names an exact size has no such fallback: 1280x720 gives an empty size, not the nearest one.
    small->sizes = {{640, 480}, {800, 600}};
    auto cam2 = openFake(small);
    EXPECT_EQ(cam2->formatForPreset(SessionPreset::High), (PictureSize{800, 600}));
    EXPECT_EQ(cam2->formatForPreset(SessionPreset::P1280x720), (PictureSize{}));
}

TEST(V4l2CameraOnAFakeDevice, ControlsReachTheDevice) {
    auto fake = std::make_shared<FakeV4l2>();
    auto cam = openFake(fake);
    ASSERT_TRUE(cam);
    EXPECT_TRUE(cam->hasTorch());
    EXPECT_DOUBLE_EQ(cam->videoMaxZoomFactor(), 5.0);
    // Must stay at 1 while the hardware zooms, or the picture would be enlarged a second time in
    // software.
    EXPECT_DOUBLE_EQ(cam->digitalZoomFactor(), 1.0) << "the device zooms itself";
    EXPECT_TRUE(cam->isFocusPointOfInterestSupported());
    EXPECT_TRUE(cam->isExposureModeSupported(kExposureModeContinuousAutoExposure));
    ASSERT_TRUE(cam->lockForConfiguration());
    cam->setTorchMode(kTorchModeOn);
    EXPECT_EQ(fake->control(V4L2_CID_FLASH_LED_MODE), V4L2_FLASH_LED_MODE_TORCH);
    cam->setTorchMode(kTorchModeOff);
    EXPECT_EQ(fake->control(V4L2_CID_FLASH_LED_MODE), V4L2_FLASH_LED_MODE_NONE);
    cam->setFocusPointOfInterest({0.2, 0.4});
    cam->setFocusMode(kFocusModeAutoFocus);
    // A single autofocus run needs continuous focus switched off and the start control triggered;
    // checking one alone would miss half of the change.
    EXPECT_EQ(fake->control(V4L2_CID_FOCUS_AUTO), 0);
    EXPECT_EQ(fake->control(V4L2_CID_AUTO_FOCUS_START), 1) << "one focus run";
    cam->setExposureMode(kExposureModeContinuousAutoExposure);
    EXPECT_EQ(fake->control(V4L2_CID_EXPOSURE_AUTO), V4L2_EXPOSURE_AUTO);
    cam->rampToVideoZoomFactor(2.0, 0.0f);  // rate 0: at once
    cam->unlockForConfiguration();
    EXPECT_EQ(cam->focusPointOfInterest().x, 0.2);

    // The zoom control follows the ramp while frames flow.
    std::mutex m;
    std::condition_variable cv;
    int frames = 0;
    ASSERT_TRUE(cam->startStreaming(SessionPreset::P640x480, [&](const VideoFrame& f) {
        EXPECT_EQ(f.width, 640);
        EXPECT_EQ(f.height, 480);
        EXPECT_TRUE(f.planesFit());
        std::lock_guard lock(m);
        ++frames;
        cv.notify_all();
    }));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return frames >= 3; }));
    }
    cam->stopStreaming();
    // The control counts hundredths here: factor 2.0 is written as 200.
    EXPECT_EQ(fake->control(V4L2_CID_ZOOM_ABSOLUTE), 200);
}

TEST(V4l2CameraOnAFakeDevice, WithoutZoomOrTorchControls) {
    auto fake = std::make_shared<FakeV4l2>();
    // The controls go before the camera is opened, so it never sees them, not even while opening.
    fake->controls.erase(V4L2_CID_ZOOM_ABSOLUTE);
    fake->controls.erase(V4L2_CID_FLASH_LED_MODE);
    fake->controls.erase(V4L2_CID_AUTO_FOCUS_START);
    fake->controls.erase(V4L2_CID_FOCUS_AUTO);
    // A hand-driven clock lets the test look at the middle of a ramp at an exact time.
    auto clock = std::make_shared<capture::test::ManualClock>();
    auto cam = openFake(fake, clock);
    ASSERT_TRUE(cam);
    EXPECT_FALSE(cam->hasTorch());
    EXPECT_FALSE(cam->isFocusPointOfInterestSupported());
    EXPECT_DOUBLE_EQ(cam->videoMaxZoomFactor(), 4.0);
    ASSERT_TRUE(cam->lockForConfiguration());
    // The rate is in doublings per second. After 0.5 s the factor is 2^0.5, about 1.414. Another 5
    // s would carry it to 2^5.5, about 45, but the ramp must stop at its target of 2.0.
    cam->rampToVideoZoomFactor(2.0, 1.0f);
    cam->unlockForConfiguration();
    clock->advance(0.5);
    EXPECT_NEAR(cam->digitalZoomFactor(), std::exp2(0.5), 1e-9) << "zoomed in software";
    clock->advance(5.0);
    EXPECT_DOUBLE_EQ(cam->digitalZoomFactor(), 2.0);
}

TEST(V4l2CameraOnAFakeDevice, StreamsThroughCameraServer) {
    auto fake = std::make_shared<FakeV4l2>();
    fake->sizes = {{320, 240}, {640, 480}, {1280, 720}};
    auto cam = openFake(fake);
    ASSERT_TRUE(cam);
    auto& server = capture::CameraServer::server();
    // The server is one shared object, so whatever an earlier test left running is stopped before
    // new backends are set.
    server.shutdown();
    server.setHasPreviousSession(false);
    capture::CaptureBackends b;
    b.captureSystem = std::make_shared<software::SoftwareCaptureSystem>(
        std::vector<std::shared_ptr<CameraSource>>{cam}, nullptr);
    b.compression = std::make_shared<X264CompressionFactory>();
    server.setBackends(b);
    auto delegate = std::make_shared<capture::test::FakeDelegate>(3);
    server.setVistreloViewController(delegate);
    server.startup();
    using capture::test::Event;
    // Builds a condition on the event log: configuration n, counted from 0, has arrived and at
    // least the given number of frames followed it before the next configuration. Since seen
    // starts at -1, the first configuration makes it 0. For (1, 3), the log config, 3 frames,
    // config, 2 frames is not enough, because the frames of configuration 0 don't count.
    auto configWithFrames = [](int n, int frames) {
        return [n, frames](const std::vector<Event>& ev) {
            int seen = -1, after = 0;
            for (auto& e : ev) {
                if (e.kind == Event::VideoConfig)
                    ++seen;
                else if (e.kind == Event::VideoFrame && seen == n)
                    ++after;
            }
            return seen >= n && after >= frames;
        };
    };
    ASSERT_TRUE(delegate->waitFor(configWithFrames(0, 3)));
    server.changeCameraResolution(31);
    ASSERT_TRUE(delegate->waitFor(configWithFrames(1, 3)));
    EXPECT_TRUE(server.turnOnCameraFlash(true));
    EXPECT_EQ(fake->control(V4L2_CID_FLASH_LED_MODE), V4L2_FLASH_LED_MODE_TORCH);
    server.focusCameraAtPoint(0.5, 0.5);
    EXPECT_EQ(fake->control(V4L2_CID_AUTO_FOCUS_START), 1);
    // Stopping the server before the log is read keeps later events out of it. The delegate is
    // then detached so that the shared server doesn't hold on to it after this test.
    server.shutdown();
    server.setVistreloViewController({});
    std::vector<std::pair<int, int>> sizes;
    std::vector<std::vector<uint8_t>> avcC;
    // Access units grouped by the configuration they follow: frames[i] belongs to avcC[i] and
    // sizes[i]. Each configuration opens a new group, and frames ahead of the first one are left
    // out.
    std::vector<std::vector<std::vector<uint8_t>>> frames;
    for (auto& e : delegate->events()) {
        if (e.kind == Event::VideoConfig) {
            sizes.push_back({e.a, e.b});
            avcC.push_back(e.bytes);
            frames.emplace_back();
        } else if (e.kind == Event::VideoFrame && !frames.empty()) {
            frames.back().push_back(e.bytes);
        }
    }
    // Stops the test here on any other count, as the checks below index entries 0 and 1.
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], (std::pair{1280, 720}));
    EXPECT_EQ(sizes[1], (std::pair{640, 480}));
    for (size_t i = 0; i < 2; ++i) {
        // Each configuration gets a fresh decoder with its own avcC, so a group must decode
        // without help from the other. That fails if frames of the old size follow the new
        // configuration, or if a group can't be decoded from its first frame.
        capture::test::AvcDecoder dec(avcC[i]);
        for (auto& f : frames[i]) {
            int w = 0, h = 0;
            ASSERT_TRUE(dec.decode(f, &w, &h));
            EXPECT_EQ(w, sizes[i].first);
            EXPECT_EQ(h, sizes[i].second);
        }
    }
}

}  // namespace
}  // namespace vistrelo::platform::linux_backend
