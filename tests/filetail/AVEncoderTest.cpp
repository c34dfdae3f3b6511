// The file-tailing encoder against the real movie writer (libavformat + libx264), with ffprobe
// as the independent view of what was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "filetail/AVEncoder.h"
#include "filetail/FiletailTestSupport.h"
#include "filetail/MP4Atom.h"
#include "h264/NALUnit.h"
#include "platform/Log.h"
#include "platform/linux/MovieWriterBackend.h"

namespace vistrelo::filetail {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct Delivered {
    std::vector<uint8_t> accessUnit;
    double time = 0;
};

// Collects what the encoder hands out; waits on conditions, never on time alone.
class Sink {
  public:
    AVEncoder::OutputBlock output() {
        return [this](std::span<const uint8_t> au, double time) {
            std::lock_guard lock(mutex_);
            frames_.push_back({std::vector<uint8_t>(au.begin(), au.end()), time});
            changed_.notify_all();
        };
    }
    AVEncoder::ParamsBlock params() {
        return [this](std::span<const uint8_t> avcC) {
            std::lock_guard lock(mutex_);
            configs_.emplace_back(avcC.begin(), avcC.end());
            if (!frames_.empty()) {
                configAfterFrame_ = true;
            }
            changed_.notify_all();
        };
    }
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::seconds deadline = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return pred(frames_, configs_); });
    }
    std::vector<Delivered> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<std::vector<uint8_t>> configs() {
        std::lock_guard lock(mutex_);
        return configs_;
    }
    bool configAfterFrame() {
        std::lock_guard lock(mutex_);
        return configAfterFrame_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivered> frames_;
    std::vector<std::vector<uint8_t>> configs_;
    bool configAfterFrame_ = false;
};

std::vector<std::vector<uint8_t>> unitsOf(const std::vector<Delivered>& frames) {
    std::vector<std::vector<uint8_t>> units;
    for (const auto& f : frames) {
        const auto split = h264::splitLengthPrefixed(f.accessUnit, 4);
        EXPECT_TRUE(split.complete);
        for (auto u : split.units) {
            units.emplace_back(u.begin(), u.end());
        }
    }
    return units;
}

// The NAL units in the "mdat" of a finished movie, read with our own box walk.
std::vector<std::vector<uint8_t>> mdatUnits(const std::vector<uint8_t>& movie,
                                            const std::string& scratch) {
    testing::writeFile(scratch, movie);
    auto root = MP4Atom::rootOf(platform::FileHandle::openForReading(scratch));
    std::vector<std::vector<uint8_t>> units;
    if (!root) {
        return units;
    }
    auto mdat = root->childOfType(fourCC("mdat"), 0);
    if (!mdat) {
        return units;
    }
    const std::vector<uint8_t> payload = mdat->readAt(0, static_cast<int32_t>(mdat->length()));
    const auto split = h264::splitLengthPrefixed(payload, 4);
    EXPECT_TRUE(split.complete);
    for (auto u : split.units) {
        units.emplace_back(u.begin(), u.end());
    }
    return units;
}

TEST(AVEncoder, DeliversConfigurationThenFramesInDecodingOrderWithDisplayTimes) {
    TempDir dir;
    Sink sink;
    constexpr int kFrames = 90;
    constexpr double kStart = 1000.0;
    auto encoder =
        AVEncoder::encoderForHeight({.width = 320, .height = 240}, 30, 0,
                                    platform::linux_backend::linuxMovieBackend(), {dir.path()});
    encoder->encodeWithBlock(sink.output(), sink.params());
    std::vector<double> handedIn;
    for (int i = 0; i < kFrames; ++i) {
        const double t = kStart + i / 30.0;
        handedIn.push_back(t);
        auto frame = testing::makeFrame(320, 240, i, t);
        encoder->encodeFrame(frame.frame);
    }
    // The writer keeps a few frames in its look-ahead; most of them must come out.
    ASSERT_TRUE(sink.waitFor([](auto& frames, auto&) { return frames.size() >= kFrames - 30; }))
        << "delivered " << sink.frames().size();
    encoder->shutdown();
    encoder->waitForWriters();

    const auto configs = sink.configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_FALSE(sink.configAfterFrame());
    EXPECT_EQ(encoder->getConfigData(), configs[0]);
    // The configuration is the capture file's own avcC as ffprobe reads it.
    const std::string capture = dir.file("capture1.mp4");
    EXPECT_EQ(configs[0], testing::ffprobeExtradata(capture));

    const auto frames = sink.frames();
    const auto packets = testing::ffprobePackets(capture);
    ASSERT_GE(packets.size(), frames.size());
    ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
    // Every delivered frame is the file's sample at the same place in decoding order.
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(testing::adler32(frames[i].accessUnit.data(), frames[i].accessUnit.size()),
                  packets[i].adler)
            << "frame " << i;
    }
    EXPECT_TRUE(packets[0].key);
    // The stream really reorders: some frame displays before the one decoded ahead of it.
    bool reordered = false;
    for (size_t i = 1; i < frames.size(); ++i) {
        reordered = reordered || packets[i].pts < packets[i - 1].pts;
    }
    EXPECT_TRUE(reordered);
    // Display order (ffprobe's pts) of the delivered frames gives back the times handed in.
    std::vector<size_t> order(frames.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return packets[a].pts < packets[b].pts; });
    for (size_t k = 0; k < order.size(); ++k) {
        EXPECT_EQ(frames[order[k]].time, handedIn[k]) << "display position " << k;
    }
    // The first second of the stream, counted in bits of NAL units (no length fields).
    int64_t bits = 0;
    for (const auto& f : frames) {
        if (f.time - frames[0].time < 1.0) {
            for (auto u : h264::splitLengthPrefixed(f.accessUnit, 4).units) {
                bits += 8 * static_cast<int64_t>(u.size());
            }
        }
    }
    EXPECT_GT(bits, 0);
    EXPECT_EQ(encoder->bitspersecond(), bits);
}

// Keeps a copy of every finished capture movie before the encoder drains and deletes it.
class RecordingBackend {
  public:
    struct Finished {
        std::string path;
        std::vector<uint8_t> bytes;
    };

    platform::MovieBackend backend() {
        platform::MovieBackend b = platform::linux_backend::linuxMovieBackend();
        auto inner = b.writerFactory;
        b.writerFactory = [this, inner](const std::string& path,
                                        const platform::MovieWriterSettings& settings)
            -> std::unique_ptr<platform::MovieWriter> {
            return std::make_unique<Writer>(inner(path, settings), path, this);
        };
        return b;
    }
    std::vector<Finished> finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }

  private:
    class Writer : public platform::MovieWriter {
      public:
        Writer(std::unique_ptr<platform::MovieWriter> inner, std::string path,
               RecordingBackend* owner)
            : inner_(std::move(inner)), path_(std::move(path)), owner_(owner) {}
        bool startWriting() override { return inner_->startWriting(); }
        void startSessionAtSourceTime(double s) override { inner_->startSessionAtSourceTime(s); }
        bool isReadyForMoreMediaData() const override { return inner_->isReadyForMoreMediaData(); }
        bool appendFrame(const platform::VideoFrame& f) override { return inner_->appendFrame(f); }
        platform::MovieWriterStatus status() const override { return inner_->status(); }
        std::string errorDescription() const override { return inner_->errorDescription(); }
        std::vector<uint8_t> encoderExtradata() const override {
            return inner_->encoderExtradata();
        }
        void requestKeyFrame() override { inner_->requestKeyFrame(); }
        int64_t completeSampleEnd() const override { return inner_->completeSampleEnd(); }
        void finishWriting(std::function<void()> completion) override {
            inner_->finishWriting([owner = owner_, path = path_, completion] {
                if (path.find("capture") != std::string::npos) {
                    std::lock_guard lock(owner->mutex_);
                    owner->finished_.push_back({path, testing::readFile(path)});
                }
                completion();
            });
        }

      private:
        std::unique_ptr<platform::MovieWriter> inner_;
        std::string path_;
        RecordingBackend* owner_;
    };

    std::mutex mutex_;
    std::vector<Finished> finished_;
};

TEST(AVEncoder, RotatesOneToFiveAndBackDeliveringEveryUnitOnceInOrder) {
    TempDir dir;
    TempDir scratch;
    Sink sink;
    RecordingBackend recorder;
    std::mutex logMutex;
    std::vector<std::string> swaps;
    platform::setLogSink([&](const std::string& line) {
        std::lock_guard lock(logMutex);
        if (line.find("Swap to file") != std::string::npos) {
            swaps.push_back(line.substr(line.find("Swap to file")));
        }
    });
    {
        AVEncoder::Options options{dir.path(), 60000};
        auto encoder = AVEncoder::encoderForHeight({.width = 320, .height = 240}, 30, 0,
                                                   recorder.backend(), options);
        encoder->encodeWithBlock(sink.output(), sink.params());
        int i = 0;
        // Hand frames in until the files have come round to capture1 and on to capture2 again.
        auto swapCount = [&] {
            std::lock_guard lock(logMutex);
            return swaps.size();
        };
        for (; i < 3000 && swapCount() < 6; ++i) {
            auto frame = testing::makeFrame(320, 240, i, i / 30.0, 48);
            encoder->encodeFrame(frame.frame);
        }
        encoder->waitForWriters();
        // Every frame of the six drained files is out, except the end of capture1: its last frame
        // is complete only when the first unit of the next file arrives, and the held group
        // before it (an anchor and at most two B-frames) waits for a frame displayed later.
        constexpr int kTail = 4;
        int drainedFrames = 0;
        for (const auto& f : recorder.finished()) {
            testing::writeFile(scratch.file("m.mov"), f.bytes);
            drainedFrames +=
                static_cast<int>(testing::ffprobePackets(scratch.file("m.mov")).size());
        }
        EXPECT_GE(static_cast<int>(sink.frames().size()), drainedFrames - kTail);
        encoder->shutdown();
        encoder->waitForWriters();
        EXPECT_EQ(encoder->currentFile(), 2);
        // Only the current capture file and the parameter movie are left.
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            left.push_back(entry.path().filename().string());
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"capture2.mp4", "params.mp4"}));
    }
    platform::setLogSink({});
    EXPECT_EQ(swaps,
              (std::vector<std::string>{"Swap to file 2", "Swap to file 3", "Swap to file 4",
                                        "Swap to file 5", "Swap to file 1", "Swap to file 2"}));

    const auto finished = recorder.finished();
    ASSERT_EQ(finished.size(), 7u);  // six rotations and the file finished at shutdown
    const char* order[] = {"capture1", "capture2", "capture3", "capture4",
                           "capture5", "capture1", "capture2"};
    std::vector<std::vector<uint8_t>> written;
    size_t drainedUnits = 0;
    for (size_t k = 0; k < finished.size(); ++k) {
        EXPECT_NE(finished[k].path.find(order[k]), std::string::npos) << finished[k].path;
        const auto units = mdatUnits(finished[k].bytes, scratch.file("m.mov"));
        EXPECT_FALSE(units.empty());
        if (k + 1 < finished.size()) {
            drainedUnits += units.size();
        }
        written.insert(written.end(), units.begin(), units.end());
    }
    const auto delivered = unitsOf(sink.frames());
    ASSERT_GE(delivered.size() + 4, drainedUnits);  // one slice per frame, less the tail above
    ASSERT_LE(delivered.size(), written.size());
    for (size_t i = 0; i < delivered.size(); ++i) {
        ASSERT_EQ(delivered[i], written[i]) << "unit " << i;
    }
}

TEST(AVEncoder, KeyFrameRequestMakesTheNextFrameAnIdr) {
    TempDir dir;
    Sink sink;
    auto encoder =
        AVEncoder::encoderForHeight({.width = 320, .height = 240}, 30, 0,
                                    platform::linux_backend::linuxMovieBackend(), {dir.path()});
    encoder->encodeWithBlock(sink.output(), sink.params());
    for (int i = 0; i < 40; ++i) {
        if (i == 20) {
            encoder->requestKeyFrame();
        }
        auto frame = testing::makeFrame(320, 240, i, i / 30.0);
        encoder->encodeFrame(frame.frame);
    }
    encoder->shutdown();
    encoder->waitForWriters();
    const auto packets = testing::ffprobePackets(dir.file("capture1.mp4"));
    ASSERT_EQ(packets.size(), 40u);
    // The frame handed in 21st displays at pts 20/30 s; it is a key frame.
    int keysAfterFirst = 0;
    bool requestedIsKey = false;
    const int64_t base = std::min_element(packets.begin(), packets.end(), [](auto& a, auto& b) {
                             return a.pts < b.pts;
                         })->pts;
    for (const auto& p : packets) {
        if (p.key && p.pts != base) {
            ++keysAfterFirst;
            requestedIsKey = requestedIsKey || p.pts - base == 20 * 3000;
        }
    }
    EXPECT_TRUE(requestedIsKey);
    EXPECT_EQ(keysAfterFirst, 1);
}

// A requested key frame leaves the encoder as soon as the writer has put its sample into the
// file: it waits neither for the next frame's units nor for a frame of delay for variable
// frame rates. The writer holds two frames for its B-frame decisions (one thread at this
// size), so the IDR's sample is written while the second frame after it is appended; after
// that no frame is handed in until the IDR has been delivered.
TEST(AVEncoder, RequestedKeyFrameIsDeliveredWithoutWaitingForTheNextFrame) {
    TempDir dir;
    Sink sink;
    auto encoder =
        AVEncoder::encoderForHeight({.width = 320, .height = 240}, 30, 0,
                                    platform::linux_backend::linuxMovieBackend(), {dir.path()});
    encoder->encodeWithBlock(sink.output(), sink.params());
    constexpr int kRequestAt = 30;
    const double requestedTime = 100.0 + kRequestAt / 30.0;
    for (int i = 0; i <= kRequestAt + 2; ++i) {
        if (i == kRequestAt) {
            // Past the start-up frames: the tail reader is running.
            ASSERT_TRUE(sink.waitFor([](auto& frames, auto&) { return !frames.empty(); }));
            encoder->requestKeyFrame();
        }
        auto frame = testing::makeFrame(320, 240, i, 100.0 + i / 30.0);
        encoder->encodeFrame(frame.frame);
    }
    auto isIdr = [](const Delivered& d) {
        for (auto u : h264::splitLengthPrefixed(d.accessUnit, 4).units) {
            if (!u.empty() && (u[0] & 0x1F) == 5) return true;
        }
        return false;
    };
    EXPECT_TRUE(sink.waitFor([&](auto& frames, auto&) {
        return std::any_of(frames.begin(), frames.end(),
                           [&](const Delivered& d) { return d.time == requestedTime && isIdr(d); });
    })) << "the requested key frame was not delivered before more frames came";
    encoder->shutdown();
    encoder->waitForWriters();
}

// Wraps the real writer; refuses chosen frames of the capture files, or fails outright, or
// finishes the movie header before the call to finish it returns.
class RefusingBackend {
  public:
    std::set<double> refuse;  // frame times the capture writer does not take
    bool failCapture = false;
    bool failParams = false;
    bool paramsDoneInFinish = false;

    platform::MovieBackend backend() {
        platform::MovieBackend b = platform::linux_backend::linuxMovieBackend();
        auto inner = b.writerFactory;
        b.writerFactory = [this, inner](const std::string& path,
                                        const platform::MovieWriterSettings& settings)
            -> std::unique_ptr<platform::MovieWriter> {
            const bool params = path.find("params") != std::string::npos;
            return std::make_unique<Writer>(inner(path, settings), params ? nullptr : &refuse,
                                            params ? failParams : failCapture,
                                            params && paramsDoneInFinish);
        };
        return b;
    }

  private:
    class Writer : public platform::MovieWriter {
      public:
        Writer(std::unique_ptr<platform::MovieWriter> inner, const std::set<double>* refuse,
               bool fail, bool doneInFinish)
            : inner_(std::move(inner)), refuse_(refuse), fail_(fail), doneInFinish_(doneInFinish) {}
        bool startWriting() override { return fail_ ? false : inner_->startWriting(); }
        void startSessionAtSourceTime(double s) override { inner_->startSessionAtSourceTime(s); }
        bool isReadyForMoreMediaData() const override { return inner_->isReadyForMoreMediaData(); }
        bool appendFrame(const platform::VideoFrame& f) override {
            if (refuse_ && refuse_->count(f.time)) {
                return false;
            }
            return inner_->appendFrame(f);
        }
        platform::MovieWriterStatus status() const override {
            return fail_ ? platform::MovieWriterStatus::failed : inner_->status();
        }
        std::string errorDescription() const override {
            return fail_ ? "disk on fire" : inner_->errorDescription();
        }
        std::vector<uint8_t> encoderExtradata() const override {
            return inner_->encoderExtradata();
        }
        void requestKeyFrame() override { inner_->requestKeyFrame(); }
        int64_t completeSampleEnd() const override { return inner_->completeSampleEnd(); }
        void finishWriting(std::function<void()> completion) override {
            if (!doneInFinish_) {
                inner_->finishWriting(std::move(completion));
                return;
            }
            std::promise<void> done;
            inner_->finishWriting([&] {
                completion();
                done.set_value();
            });
            done.get_future().wait();
        }

      private:
        std::unique_ptr<platform::MovieWriter> inner_;
        const std::set<double>* refuse_;
        bool fail_;
        bool doneInFinish_;
    };
};

// The movie header is done before the capture writer has made its file (it does so with its
// first frame): the frames are still read from that file once it is there.
TEST(AVEncoder, HeaderDoneBeforeTheCaptureFileExistsStillDelivers) {
    TempDir dir;
    Sink sink;
    RefusingBackend backend;
    backend.paramsDoneInFinish = true;
    auto encoder = AVEncoder::encoderForHeight({.width = 320, .height = 240}, 30, 0,
                                               backend.backend(), {dir.path()});
    encoder->encodeWithBlock(sink.output(), sink.params());
    for (int i = 0; i < 60; ++i) {
        auto frame = testing::makeFrame(320, 240, i, i / 30.0);
        encoder->encodeFrame(frame.frame);
    }
    EXPECT_TRUE(sink.waitFor([](auto& frames, auto&) { return frames.size() >= 30; }))
        << "delivered " << sink.frames().size();
    EXPECT_EQ(sink.configs().size(), 1u);
    encoder->shutdown();
    encoder->waitForWriters();
}

TEST(AVEncoder, FrameTheWriterRefusedLeavesNoTimeBehind) {
    TempDir dir;
    Sink sink;
    RefusingBackend refusing;
    std::vector<double> written;
    for (int i = 0; i < 60; ++i) {
        if (i == 7 || i == 31) {
            refusing.refuse.insert(i / 30.0);
        } else {
            written.push_back(i / 30.0);
        }
    }
    auto encoder = AVEncoder::encoderForHeight({.width = 320, .height = 240}, 30, 0,
                                               refusing.backend(), {dir.path()});
    encoder->encodeWithBlock(sink.output(), sink.params());
    for (int i = 0; i < 60; ++i) {
        auto frame = testing::makeFrame(320, 240, i, i / 30.0);
        encoder->encodeFrame(frame.frame);
    }
    ASSERT_TRUE(sink.waitFor([](auto& frames, auto&) { return frames.size() >= 35; }));
    encoder->shutdown();
    encoder->waitForWriters();
    auto frames = sink.frames();
    std::vector<double> times;
    for (const auto& f : frames) {
        times.push_back(f.time);
    }
    std::sort(times.begin(), times.end());
    // Display order gives back exactly the times of the frames that were written.
    ASSERT_LE(times.size(), written.size());
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(times[i], written[i]) << i;
    }
}

TEST(AVEncoder, FailedWritersLogAndDeliverNothing) {
    struct Case {
        const char* name;
        bool failParams, failCapture;
    } cases[] = {{"parameter movie fails", true, false}, {"capture file fails", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Sink sink;
        RefusingBackend failing;
        failing.failParams = c.failParams;
        failing.failCapture = c.failCapture;
        std::mutex mutex;
        int errors = 0;
        platform::setLogSink([&](const std::string& line) {
            std::lock_guard lock(mutex);
            errors += line.find("writer error disk on fire") != std::string::npos;
        });
        {
            auto encoder = AVEncoder::encoderForHeight({.width = 320, .height = 240}, 30, 0,
                                                       failing.backend(), {dir.path()});
            encoder->encodeWithBlock(sink.output(), sink.params());
            for (int i = 0; i < 10; ++i) {
                auto frame = testing::makeFrame(320, 240, i, i / 30.0);
                encoder->encodeFrame(frame.frame);
            }
            encoder->shutdown();
            encoder->waitForWriters();
            EXPECT_TRUE(encoder->getConfigData().empty() || c.failCapture);
        }
        platform::setLogSink({});
        EXPECT_TRUE(sink.frames().empty());
        // One line for each frame offered to the failed writer: the parameter movie gets one.
        EXPECT_EQ(errors, c.failParams ? 1 : 10);
        if (c.failParams) {
            EXPECT_TRUE(sink.configs().empty());
        }
    }
}

}  // namespace
}  // namespace vistrelo::filetail
