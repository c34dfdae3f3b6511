/*
 * Tests the H.264 encoder wrapper at two levels. A recording session stands in for the compressor
 * to check which properties are set, in what order, and what follows a failure. The fixture then
 * drives real x264 with generated pictures: its callback stores each output under a mutex and
 * wakes the waiting test, which checks times, key frames and sizes and decodes the result. The
 * first stored output is the configuration record, which the decoder needs before any frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "capture/CaptureTestSupport.h"
#include "capture/H264Encode.h"
#include "platform/linux/X264Compression.h"
#include "platform/sim/SyntheticCamera.h"

namespace vistrelo::capture {
namespace {

using platform::CompressionProperty;
using test::AvcDecoder;
using test::isKeyFrame;

// The rate depends on the pixel count and not on orientation: 1080p has 2.25 times the pixels of
// 720p, and 2322432 x 2.25 = 5225472.
TEST(LiveBitrate, Table) {
    struct Row {
        int32_t w, h, bitrate, limit;
    } rows[] = {{1280, 720, 2322432, 290304},
                {720, 1280, 2322432, 290304},
                {1920, 1080, 5225472, 653184},
                {1080, 1920, 5225472, 653184}};
    for (const auto& r : rows) {
        EXPECT_EQ(liveBitrateForSize(r.w, r.h), r.bitrate) << r.w << "x" << r.h;
        // Dividing by 8 turns bits into bytes per second; the property test below expects the same
        // 290304 as DataRateLimit.
        EXPECT_EQ(liveBitrateForSize(r.w, r.h) / 8, r.limit) << r.w << "x" << r.h;
    }
}

// A session that records the properties in the order they are set.
class RecordingSession final : public platform::CompressionSession {
  public:
    // These pointers lead into the factory that made the session, so the factory has to outlive
    // any call that uses them.
    std::vector<std::pair<CompressionProperty, int64_t>>* log;
    CompressionProperty failAt;
    bool* prepared;
    int setProperty(CompressionProperty p, int64_t v) override {
        log->push_back({p, v});
        // The call is logged before it fails, so a failing property is the last entry in the log.
        return p == failAt ? -1 : 0;
    }
    std::optional<int64_t> property(CompressionProperty) const override { return std::nullopt; }
    int prepareToEncodeFrames() override {
        *prepared = true;
        return 0;
    }
    // Accepts frames but never produces output, so tests with this session can't wait for any.
    int encodeFrame(const platform::VideoFrame&, double, bool) override { return 0; }
    void invalidate() override {}
};
// Keeps the log and flags itself, because the encoder owns the session and the test can't reach
// it.
class RecordingFactory final : public platform::CompressionSessionFactory {
  public:
    std::vector<std::pair<CompressionProperty, int64_t>> log;
    // The default of -1 is for runs in which no property is meant to fail.
    CompressionProperty failAt = CompressionProperty(-1);
    bool prepared = false;
    std::unique_ptr<platform::CompressionSession> create(
        int32_t, int32_t, platform::CompressionSession::Output) override {
        auto s = std::make_unique<RecordingSession>();
        s->log = &log;
        s->failAt = failAt;
        s->prepared = &prepared;
        return s;
    }
};

TEST(H264Encode, SetsTheSessionPropertiesInOrder) {
    auto f = std::make_shared<RecordingFactory>();
    // The constructor does all the configuring: the log is checked without a single frame being
    // pushed. The true after the bitrate goes with Baseline and no reordering; the Main profile
    // test passes false.
    H264Encode enc(f, 1280, 720, 30, 2322432, true, 0, [](auto, bool, double, double) {});
    // The key frame interval of 240 is 8 seconds at 30 frames per second, and the data rate limit
    // is 2322432 / 8 bytes.
    const std::vector<std::pair<CompressionProperty, int64_t>> want = {
        {CompressionProperty::MaxKeyFrameInterval, 240},
        {CompressionProperty::ExpectedFrameRate, 30},
        {CompressionProperty::AllowFrameReordering, 0},
        {CompressionProperty::AverageBitRate, 2322432},
        {CompressionProperty::DataRateLimit, 290304},
        {CompressionProperty::RealTime, 1},
        {CompressionProperty::ProfileLevel, platform::kProfileBaselineAutoLevel}};
    EXPECT_EQ(f->log, want);
    EXPECT_TRUE(f->prepared);
}

TEST(H264Encode, StopsAtTheFirstPropertyThatFailsAndDoesNotPrepare) {
    auto f = std::make_shared<RecordingFactory>();
    f->failAt = CompressionProperty::AverageBitRate;
    H264Encode enc(f, 1920, 1080, 30, 5225472, true, 0, [](auto, bool, double, double) {});
    // AverageBitRate is fourth in the order, so four entries mean that nothing was set after the
    // failure.
    ASSERT_EQ(f->log.size(), 4u);
    EXPECT_EQ(f->log.back().first, CompressionProperty::AverageBitRate);
    EXPECT_FALSE(f->prepared);
    // A failed property does not discard the session.
    EXPECT_TRUE(enc.hasCompressionSession());
}

TEST(H264Encode, MainProfileAllowsReorderingAndSetsCabac) {
    auto f = std::make_shared<RecordingFactory>();
    H264Encode enc(f, 640, 480, 30, 1000000, false, 0, [](auto, bool, double, double) {});
    // One entry more than for Baseline: CABAC, which the Baseline profile doesn't have, is set
    // after the profile.
    ASSERT_EQ(f->log.size(), 8u);
    EXPECT_EQ(f->log[2], std::make_pair(CompressionProperty::AllowFrameReordering, int64_t(1)));
    EXPECT_EQ(f->log[6], std::make_pair(CompressionProperty::ProfileLevel,
                                        int64_t(platform::kProfileMainAutoLevel)));
    EXPECT_EQ(f->log[7], std::make_pair(CompressionProperty::EntropyModeCabac, int64_t(1)));
}

// Real libx264 behind H264Encode, fed with the synthetic camera's pattern.
class X264Encode : public ::testing::Test {
  protected:
    // The bytes are copied out of the callback's span so that tests can read them after it
    // returns.
    struct Out {
        bool config;
        std::vector<uint8_t> bytes;
        double pts;
    };
    // Must run before any push, as it creates the encoder, the camera and the picture buffers.
    void make(int32_t w, int32_t h) {
        enc_ = std::make_unique<H264Encode>(
            std::make_shared<platform::linux_backend::X264CompressionFactory>(), w, h, 30,
            liveBitrateForSize(w, h), true, 0,
            [this](std::span<const uint8_t> d, bool config, double pts, double) {
                std::lock_guard lock(m_);
                outs_.push_back({config, {d.begin(), d.end()}, pts});
                cv_.notify_all();
            });
        // The camera is never started; the fixture only uses its draw call to paint pictures.
        cam_ = std::make_unique<platform::sim::SyntheticCamera>(platform::sim::backCameraTraits());
        scene_ = platform::VideoFrameBuffer::make(w, h);
        frame_ = platform::VideoFrameBuffer::make(w, h);
    }
    void push() {
        platform::sim::SyntheticCamera::DrawState st;
        st.frameNumber = n_;
        cam_->draw(st, scene_, frame_);
        // Times start at 100 and advance by 1/30 s, so frame 15 is stamped 100.5.
        frame_.time = 100.0 + double(n_) / 30.0;
        ++n_;
        enc_->pushBuffer(frame_.view());
    }
    // Pushes one frame and waits for its output, so frames are never dropped as "busy".
    void pushAndWait() {
        // Counted before the push: the output could arrive before a later count, and the wait
        // would then run out. A timeout fails the test but returns only from this helper.
        const size_t before = frames();
        push();
        std::unique_lock lock(m_);
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return countFramesLocked() > before; }));
    }
    // The caller must hold m_. frames() takes it itself, so calling that with the lock held would
    // lock a non-recursive mutex twice.
    size_t countFramesLocked() const {
        size_t n = 0;
        for (auto& o : outs_) n += !o.config;
        return n;
    }
    size_t frames() {
        std::lock_guard lock(m_);
        return countFramesLocked();
    }
    std::vector<Out> outs() {
        std::lock_guard lock(m_);
        return outs_;
    }

    // The mutex, condition and output list are declared before enc_, so they are destroyed after
    // it and the callback never meets a dead member.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Out> outs_;
    std::unique_ptr<H264Encode> enc_;
    std::unique_ptr<platform::sim::SyntheticCamera> cam_;
    platform::VideoFrameBuffer scene_, frame_;
    uint64_t n_ = 0;
};

TEST_F(X264Encode, ConfigOnceBeforeTheFirstKeyFrameAndForcedKeyFramesOnTheNextFrame) {
    make(1280, 720);
    for (int i = 0; i < 10; ++i) pushAndWait();
    enc_->requestKeyframe();
    enc_->requestKeyframe();  // a second request before the push changes nothing more
    pushAndWait();            // frame 10: forced key frame
    for (int i = 0; i < 5; ++i) pushAndWait();
    // Ends the encoder before the outputs are copied and counted.
    enc_.reset();

    auto o = outs();
    // One configuration record and sixteen frames: ten, the forced one and five more.
    ASSERT_GE(o.size(), 17u);
    ASSERT_TRUE(o[0].config) << "the record comes first";
    EXPECT_EQ(o[0].bytes[0], 1);     // configurationVersion
    EXPECT_EQ(o[0].bytes[1], 66);    // Baseline
    // The top six bits are reserved ones and the low two hold the size length minus one, so 3
    // means 4 bytes.
    EXPECT_EQ(o[0].bytes[4], 0xFF);  // 4-byte NAL sizes
    size_t configs = 0;
    std::vector<bool> keys;
    std::vector<double> times;
    for (auto& x : o) {
        if (x.config) {
            ++configs;
        } else {
            keys.push_back(isKeyFrame(x.bytes));
            times.push_back(x.pts);
            EXPECT_FALSE(test::nalTypes(x.bytes).empty()) << "4-byte big-endian NAL sizes";
        }
    }
    EXPECT_EQ(configs, 1u);
    ASSERT_EQ(keys.size(), 16u);
    EXPECT_TRUE(keys[0]);
    EXPECT_TRUE(keys[10]) << "forced key frame";
    EXPECT_FALSE(keys[11]) << "the second request had no further effect";
    for (int i : {1, 2, 9, 12, 15}) EXPECT_FALSE(keys[size_t(i)]) << i;
    EXPECT_NEAR(times[0], 100.0, 1e-5);
    EXPECT_NEAR(times[15], 100.0 + 15.0 / 30.0, 1e-5);

    AvcDecoder dec(o[0].bytes);
    ASSERT_TRUE(dec.opened());
    // With exactly one record, at index 0, everything from index 1 on is a frame. They are decoded
    // in order because later frames refer to earlier ones.
    for (size_t i = 1; i < o.size(); ++i) {
        int w = 0, h = 0;
        ASSERT_TRUE(dec.decode(o[i].bytes, &w, &h)) << "frame " << i;
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(h, 720);
    }
}

// Frames pushed faster than x264 encodes them: the oldest waiting ones give way, so the newest
// frame is always encoded, a key frame asked for is not lost with the frame that carried it, and
// the stream still decodes.
TEST_F(X264Encode, UnderOverloadTheOldestWaitingFrameGivesWayToTheNewest) {
    make(1920, 1080);
    // Gets the stream's opening key frame out before the burst, so that it can't be taken for the
    // one requested later.
    pushAndWait();
    platform::sim::SyntheticCamera::DrawState st;
    // Drawn once, outside the loop, so that drawing time doesn't slow the burst.
    cam_->draw(st, scene_, frame_);
    constexpr int kBurst = 40;
    for (int i = 0; i < kBurst; ++i) {
        // Asked for just before frame 20, whose time is 200 + 20/30.
        if (i == kBurst / 2) enc_->requestKeyframe();
        frame_.time = 200.0 + i / 30.0;  // the same picture, pushed far faster than 30 fps
        enc_->pushBuffer(frame_.view());
    }
    const double newest = 200.0 + (kBurst - 1) / 30.0;
    {
        std::unique_lock lock(m_);
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            // Only the newest frame has this time, so the wait ends when the burst's last frame is
            // out.
            return !outs_.empty() && std::abs(outs_.back().pts - newest) < 1e-5;
        })) << "the newest frame was not encoded";
    }
    enc_.reset();
    const auto o = outs();
    size_t burstFrames = 0;
    bool keyAfterRequest = false;
    for (const auto& x : o) {
        if (x.config || x.pts < 200.0) continue;
        ++burstFrames;
        // Any frame from number 20 on may be the key frame, because the one pushed right after the
        // request may itself have given way. The 1e-6 absorbs rounding in the times.
        if (x.pts >= 200.0 + (kBurst / 2) / 30.0 - 1e-6 && isKeyFrame(x.bytes))
            keyAfterRequest = true;
    }
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer slows the pushes' copies more than the encoder: there the burst may not
    // overload it, and only the rest is checked.
    const bool mayKeepUp = true;
#else
    const bool mayKeepUp = false;
#endif
    if (!mayKeepUp) {
        // At least one of the 40 frames must be gone, or the run never reached the overload it is
        // meant to test.
        EXPECT_LT(burstFrames, size_t(kBurst)) << "x264 kept up: nothing showed the overload";
    }
    EXPECT_TRUE(keyAfterRequest);
    AvcDecoder dec(o[0].bytes);
    ASSERT_TRUE(dec.opened());
    for (size_t i = 1; i < o.size(); ++i) {
        int w = 0, h = 0;
        ASSERT_TRUE(dec.decode(o[i].bytes, &w, &h)) << "frame " << i;
    }
}

TEST_F(X264Encode, SetBitrateReconfiguresTheRunningEncoder) {
    make(640, 480);
    for (int i = 0; i < 3; ++i) pushAndWait();
    enc_->setBitrate(400000);
    // The new rate is visible at once, before another frame is pushed.
    EXPECT_EQ(enc_->bitrate(), 400000);
    for (int i = 0; i < 3; ++i) pushAndWait();
    // Three frames on each side of the change: reconfiguring neither loses nor repeats one.
    EXPECT_EQ(frames(), 6u);
}

// The link fits the running encoder to a slow path: x264 reconfigures its rate control on the
// fly, so the bytes per second follow a lower and then a higher rate within about a second,
// without a new key frame, and the stream decodes throughout.
TEST_F(X264Encode, BitrateChangesReachTheRunningEncoderWithoutAKeyFrame) {
    make(1280, 720);
    const int32_t full = liveBitrateForSize(1280, 720);
    // Bytes of the frames of the last second (30 frames) after `seconds` more of pushing.
    auto secondAfter = [&](int seconds) {
        // Index of the first frame to count. On the first call with 3 seconds, from is 0 + 60, so
        // frames 60 to 89 are summed and the first two seconds, opening key frame included, are
        // left out.
        const size_t from = frames() + size_t(seconds - 1) * 30;
        for (int i = 0; i < seconds * 30; ++i) pushAndWait();
        size_t bytes = 0, n = 0;
        for (const auto& o : outs()) {
            if (o.config) continue;
            // n counts frames only, in step with frames(), so the configuration record doesn't
            // shift the window.
            if (n++ >= from) bytes += o.bytes.size();
        }
        return double(bytes) * 8;  // bits in that second
    };
    const double atFull = secondAfter(3);
    enc_->setBitrate(300000);
    EXPECT_EQ(enc_->bitrate(), 300000);
    // Two seconds are pushed and only the second is measured, which gives rate control one second
    // to settle.
    const double atLow = secondAfter(2);
    enc_->setBitrate(full);
    const double backUp = secondAfter(2);

    // The limit is 390000 bits, 30 percent over the target, since one second's output varies
    // around the set rate.
    EXPECT_LE(atLow, 300000 * 1.3) << "the lower rate holds within a second or two";
    // The two targets differ by a factor of about 7.7, so asking for 3 leaves wide room for
    // variation.
    EXPECT_GE(atFull, 3 * atLow);
    EXPECT_GE(backUp, 2 * atLow) << "and the rate comes back up";
    EXPECT_LE(backUp, full * 1.3);

    enc_.reset();
    auto o = outs();
    AvcDecoder dec(o[0].bytes);
    ASSERT_TRUE(dec.opened());
    size_t keys = 0;
    for (size_t i = 1; i < o.size(); ++i) {
        keys += isKeyFrame(o[i].bytes) ? 1 : 0;
        int w = 0, h = 0;
        ASSERT_TRUE(dec.decode(o[i].bytes, &w, &h)) << "frame " << i;
    }
    // The test pushes 90 + 60 + 60 = 210 frames, fewer than the interval of 240, so no regular key
    // frame is due and a second one could only come from a rate change.
    EXPECT_EQ(keys, 1u) << "only the first frame is a key frame";
}

TEST_F(X264Encode, KeyFrameAtLeastEveryEightSeconds) {
    make(192, 144);
    // Goes a few frames past index 240, where the second key frame is due at the latest; the small
    // picture keeps so many encodes quick.
    for (int i = 0; i < 245; ++i) pushAndWait();
    enc_.reset();
    std::vector<size_t> keyAt;
    size_t idx = 0;
    for (auto& x : outs()) {
        if (!x.config) {
            if (isKeyFrame(x.bytes)) keyAt.push_back(idx);
            // Advances for frames only, so the positions in keyAt are frame numbers.
            ++idx;
        }
    }
    ASSERT_GE(keyAt.size(), 2u);
    EXPECT_EQ(keyAt[0], 0u);
    // An upper bound and not an exact place, because the encoder may insert a key frame earlier.
    EXPECT_LE(keyAt[1], 240u);
}

TEST_F(X264Encode, AFrameOfAnotherSizeIsScaledToTheSessionSize) {
    make(640, 480);
    platform::VideoFrameBuffer other = platform::VideoFrameBuffer::make(480, 640);
    // Earlier than the fixture's first time of 100, so times still rise when the normal frame
    // follows.
    other.time = 50.0;
    enc_->pushBuffer(other.view());
    {
        std::unique_lock lock(m_);
        ASSERT_TRUE(
            cv_.wait_for(lock, std::chrono::seconds(20), [&] { return countFramesLocked() == 1; }));
    }
    pushAndWait();
    auto o = outs();
    // One record and two frames: the odd-sized frame brought no second configuration, and both
    // decode at the session's 640x480.
    ASSERT_EQ(o.size(), 3u);
    AvcDecoder dec(o[0].bytes);
    for (size_t i = 1; i < 3; ++i) {
        int w = 0, h = 0;
        ASSERT_TRUE(dec.decode(o[i].bytes, &w, &h));
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
    }
}

TEST_F(X264Encode, AFrameWhosePlanesDoNotFitIsRefused) {
    make(640, 480);
    platform::VideoFrameBuffer f = platform::VideoFrameBuffer::make(640, 480);
    platform::VideoFrame bad = f.view();
    // Only the view is shortened. The frame still claims 640x480, so copying its rows would read
    // far past the 100 bytes.
    bad.y = bad.y.first(100);
    enc_->pushBuffer(bad);
    pushAndWait();
    // The one output belongs to the good frame, which shows that the refused one produced nothing
    // and left the encoder working.
    EXPECT_EQ(frames(), 1u);
}

}  // namespace
}  // namespace vistrelo::capture
