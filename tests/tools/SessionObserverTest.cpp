// The session's media hook and its command entry from other threads, against the scripted
// camera on 127.0.0.1: what an observer hears, in order, and what post() makes the camera do.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "link/LinkProtocol.h"
#include "platform/Log.h"
#include "support/TempDir.h"
#include "tools/FakeCamera.h"
#include "vistrelo-tv/LiveDecoder.h"
#include "vistrelo-tv/ReceiverSession.h"

namespace vistrelo::tv {
namespace {

using link::LinkMessageType;
using testtools::FakeCamera;

// The fake camera records each command's type as a raw byte, so link types are cast before they
// are compared with it.
constexpr uint8_t code(LinkMessageType t) {
    return static_cast<uint8_t>(t);
}

// Writes down every call as a short word, and decodes the video as the viewer does. Called on
// the session's thread; read by the test under `mutex`.
class Recording : public SessionObserver {
  public:
    void onConnected(int count) override { add("connected " + std::to_string(count)); }
    void onLost() override {
        // The word is added before the decoder is reset, so a test woken by "lost" must leave the
        // decoder alone until the session's thread has ended.
        add("lost");
        decoder.reset();
    }
    void onVideoConfig(std::span<const uint8_t> avcC, int width, int height) override {
        add("video " + std::to_string(width) + "x" + std::to_string(height));
        decoder.configure(avcC, width, height);
    }
    void onVideoFrame(std::span<const uint8_t> unit, double cameraTime, double arrival,
                      bool keyFrame) override {
        // Decoding needs no lock because only this thread uses the decoder, and doing it first
        // keeps the test from being held up behind a slow decode.
        auto picture = decoder.decode(unit, cameraTime, arrival, keyFrame);
        std::lock_guard lock(mutex);
        ++frames;
        keyFrames += keyFrame;
        // The count has already gone up, so 1 means this very unit.
        if (frames == 1) firstWasKey = keyFrame;
        if (picture) {
            ++pictures;
            lastSize = {picture->width, picture->height};
            maxAge = std::max(maxAge, arrival - cameraTime);
        }
        changed.notify_all();
    }
    void onAudioConfig(int channels, int rate) override {
        add("audio " + std::to_string(channels) + " " + std::to_string(rate));
    }
    // Nothing is notified here or in onStatus. A wait on their values is checked again when the
    // next word or video frame wakes it.
    void onAudioSamples(std::span<const uint8_t> pcm, double) override {
        std::lock_guard lock(mutex);
        audioBytes += pcm.size();
    }
    void onPhoto(std::span<const uint8_t> jpeg, const std::string& savedAs) override {
        // The bool is printed as a number: "photo 1 <path>" for a JPEG with bytes in it, "photo 0
        // <path>" for an empty one.
        add("photo " + std::to_string(jpeg.size() > 0) + " " + savedAs);
    }
    void onStatus(const ReceiverStatus& status, double) override {
        std::lock_guard lock(mutex);
        ++statuses;
        torch = status.torch();
    }
    void onReport(const std::string& text) override { add("report " + text); }

    // `done` runs with `mutex` held, so it reads the fields directly and must not lock again. On
    // timeout the result is whatever `done` says at that moment.
    bool waitFor(const std::function<bool()>& done, double seconds) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), done);
    }
    // Takes no lock: call it from inside waitFor(), with `mutex` held, or after the session's
    // thread is joined.
    bool has(const std::string& word) const {
        return std::find(words.begin(), words.end(), word) != words.end();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> words;  // guarded by mutex
    // The counters and values below are guarded by mutex too. `frames` counts the units handed
    // over, `pictures` only those that decoded to a picture.
    int frames = 0, keyFrames = 0, pictures = 0, statuses = 0;
    bool firstWasKey = false;
    std::pair<int, int> lastSize;
    double maxAge = 0;
    size_t audioBytes = 0;
    ReceiverStatus::Torch torch = ReceiverStatus::Torch::Unknown;
    LiveDecoder decoder;  // the session's thread only

  private:
    // Locks `mutex` itself, so a callback must not call it while holding the lock; std::mutex is
    // not recursive.
    void add(const std::string& word) {
        {
            std::lock_guard lock(mutex);
            words.push_back(word);
        }
        changed.notify_all();
    }
};

Command command(const std::string& text) {
    std::string error;
    auto c = parseCommand(text, error);
    EXPECT_TRUE(c) << error;
    return *c;
}

TEST(SessionObserver, HearsTheStreamAndPostedCommandsReachTheCamera) {
    testsupport::TempDir dir("vistrelo-observer");
    platform::setLogSink([](const std::string&) {});
    FakeCamera camera({});
    ASSERT_TRUE(camera.start());
    SessionOptions options;
    options.firstBackoff = 0.05;
    options.statusInterval = 0.2;
    // Only the starting value. The test replaces it before the photo is asked for, and waits for a
    // name in the other folder.
    options.stillsPath = dir.file("first/shot.jpg");
    std::filesystem::create_directories(dir.file("first"));
    std::filesystem::create_directories(dir.file("second"));
    // Read here: the camera's restart below writes it again (to the same port).
    const uint16_t port = camera.port();
    ReceiverSession session(
        [port](std::string&) {
            return Endpoint{"127.0.0.1", port};
        },
        nullptr, options);
    Recording seen;
    // Added before the run starts, so that the first connection is heard and words[0] can be
    // "connected 1".
    session.addObserver(&seen);
    std::thread runner([&] { session.run(); });

    // Words and pictures come from the same thread, so by the tenth picture the configurations
    // that led to it are already written down.
    ASSERT_TRUE(seen.waitFor([&] { return seen.pictures >= 10; }, 10.0));
    {
        std::lock_guard lock(seen.mutex);
        // The accept sequence, in the order the camera sent it, each configuration with its
        // report after it.
        ASSERT_GE(seen.words.size(), 5u);
        EXPECT_EQ(seen.words[0], "connected 1");
        EXPECT_EQ(seen.words[1], "audio 2 48000");
        EXPECT_EQ(seen.words[2], "report audio 2 ch 48000 Hz");
        EXPECT_EQ(seen.words[3], "video 320x240");
        // A prefix test: whatever the report says after the size is left open and only printed on
        // failure.
        EXPECT_EQ(seen.words[4].rfind("report video 320x240", 0), 0u) << seen.words[4];
        EXPECT_TRUE(seen.firstWasKey);
        EXPECT_EQ(seen.lastSize, (std::pair{320, 240}));
        EXPECT_GT(seen.audioBytes, 0u);
        EXPECT_LT(seen.maxAge, 1.0);
    }

    // Commands from this thread: the torch, a still into the folder set now, a point.
    session.post(command("torch-on"));
    // Set between two posts: the still must land under the new path, view.jpg giving
    // view-photo-001.jpg.
    session.setStillsPath(dir.file("second/view.jpg"));
    session.post(command("photo"));
    session.post(command("focus=0.3:0.7"));
    // The focus point was posted last, so once it has arrived the two commands before it should
    // have arrived as well.
    ASSERT_TRUE(camera.waitForCommand(code(LinkMessageType::FocusPoint), 5.0));
    ASSERT_TRUE(seen.waitFor(
        [&] {
            return seen.torch == ReceiverStatus::Torch::On &&
                   seen.has("photo 1 " + dir.file("second/view-photo-001.jpg"));
        },
        5.0));
    const auto commands = camera.commands();
    std::vector<uint8_t> order;
    for (const auto& c : commands) order.push_back(c.type);
    // The whole list is compared, so an extra command, such as one about recording, fails the test
    // as well.
    EXPECT_EQ(order, (std::vector<uint8_t>{code(LinkMessageType::TorchOn),
                                           code(LinkMessageType::TakePhoto),
                                           code(LinkMessageType::FocusPoint)}));
    const auto point = link::readFocusPoint(commands.back().payload);
    ASSERT_TRUE(point);
    EXPECT_FLOAT_EQ(point->x, 0.3f);
    EXPECT_FLOAT_EQ(point->y, 0.7f);

    // The camera goes away and comes back: lost, then a new run that starts at a key frame.
    int framesBefore = 0;
    {
        std::lock_guard lock(seen.mutex);
        framesBefore = seen.pictures;
    }
    camera.stop();
    // Waiting for the loss first makes sure that torch-off is posted while there is no connection.
    ASSERT_TRUE(seen.waitFor([&] { return seen.has("lost"); }, 5.0));
    session.post(command("torch-off"));  // while away: not sent, and nothing breaks
    // The resolver holds a copy of the port, so the session finds the camera again only because it
    // returns on the same one.
    ASSERT_TRUE(camera.start());
    ASSERT_TRUE(seen.waitFor(
        [&] { return seen.has("connected 2") && seen.pictures >= framesBefore + 5; }, 10.0));
    session.requestStop();
    // After the join no callback can run, which is what allows the decoder to be read below.
    runner.join();
    platform::setLogSink({});

    std::lock_guard lock(seen.mutex);
    EXPECT_GT(seen.statuses, 3);
    // At least one key frame for the start of each of the two connections.
    EXPECT_GE(seen.keyFrames, 2);
    EXPECT_EQ(seen.decoder.skippedFrames(), 0u) << "every run starts at its key frame";
    // `commands` was copied before the camera stopped and the camera keeps its list across a
    // restart, so equal sizes mean that nothing was received since.
    EXPECT_TRUE(camera.commands().size() == commands.size()) << "the torch-off was not sent";
}

TEST(SessionObserver, PostedQuitEndsTheSession) {
    platform::setLogSink([](const std::string&) {});
    FakeCamera camera({});
    ASSERT_TRUE(camera.start());
    const uint16_t port = camera.port();
    ReceiverSession session(
        [port](std::string&) {
            return Endpoint{"127.0.0.1", port};
        },
        nullptr, SessionOptions{});
    Recording seen;
    session.addObserver(&seen);
    // Starts as Failed, so that Done can only have come from run().
    auto result = ReceiverSession::Result::Failed;
    std::thread runner([&] { result = session.run(); });
    ASSERT_TRUE(seen.waitFor([&] { return seen.pictures >= 1; }, 10.0));
    session.post(command("quit"));
    // No requestStop() here: the join returns only if the posted quit ends run(). It also makes
    // `result` readable from this thread.
    runner.join();
    platform::setLogSink({});
    EXPECT_EQ(result, ReceiverSession::Result::Done);
    // Read without the lock, as the session's thread is gone. Ending by quit is heard as "lost"
    // too.
    EXPECT_TRUE(seen.has("lost"));
}

}  // namespace
}  // namespace vistrelo::tv
