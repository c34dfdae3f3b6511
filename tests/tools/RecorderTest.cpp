#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "support/MediaProbe.h"
#include "support/TempDir.h"
#include "tools/FakeCamera.h"
#include "vistrelo-tv/Recorder.h"
#include "vistrelo-tv/SoundAlignment.h"

namespace vistrelo::tv {
namespace {

using testsupport::decodesCleanly;
using testsupport::probeMedia;
using testtools::encodedClip;

struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("vistrelo-recorder") {}
};

// Feeds `seconds` of 30 fps video and 48 kHz stereo audio the way the link delivers them:
// video stamped on the camera's clock (`captureBase` onwards), arrivals on the receiver's.
struct Feeder {
    Recorder& recorder;
    const testtools::EncodedClip& clip;
    double arrival = 1000.0;
    double captureBase = 5000.0;
    size_t frame = 0;
    int channels = 2;
    int rate = 48000;

    void configure() {
        recorder.onAudioConfig(channels, rate);
        recorder.onVideoConfig(clip.width, clip.height, clip.avcC);
    }
    void run(double seconds) {
        const int frames = static_cast<int>(std::lround(seconds * 30));
        std::vector<uint8_t> pcm(static_cast<size_t>(1600 * channels * 2), 0);  // 1/30 s
        for (int i = 0; i < frames; ++i) {
            recorder.onVideoFrame(clip.frames[frame++ % clip.frames.size()], captureBase + i / 30.0,
                                  arrival + 0.01);
            recorder.onAudioSamples(pcm, arrival + 1.0 / 30);
            arrival += 1.0 / 30;
        }
        captureBase += frames / 30.0;
    }
};

void expectStreams(const std::string& path, int width, int height, double seconds) {
    std::string error;
    auto probed = probeMedia(path, &error);
    ASSERT_TRUE(probed) << path << ": " << error;
    const auto* video = probed->stream("video");
    const auto* audio = probed->stream("audio");
    ASSERT_TRUE(video && audio) << path;
    EXPECT_EQ(video->codecName, "h264");
    EXPECT_EQ(video->width, width);
    EXPECT_EQ(video->height, height);
    EXPECT_EQ(audio->codecName, "pcm_s16le");
    EXPECT_EQ(audio->sampleRate, 48000);
    EXPECT_EQ(audio->channels, 2);
    EXPECT_NEAR(video->duration(), seconds, seconds * 0.05) << path;
    EXPECT_NEAR(audio->endTime, seconds, seconds * 0.05) << path;
    EXPECT_TRUE(decodesCleanly(path, &error)) << path << ": " << error;
}

class RecorderFormats : public ::testing::TestWithParam<const char*> {};

TEST_P(RecorderFormats, RemuxesVideoAndAudioWithTheirTimes) {
    TempDir dir;
    const std::string path = dir.file(std::string("take") + GetParam());
    {
        Recorder recorder(path);
        Feeder feed{recorder, encodedClip(320, 240)};
        feed.configure();
        feed.run(3.0);
        EXPECT_NEAR(recorder.elapsed(feed.arrival), 3.0, 0.05);
        EXPECT_NEAR(recorder.mediaSeconds(), 3.0, 0.05);
        recorder.close();
        ASSERT_EQ(recorder.segments(), std::vector<std::string>{path});
        EXPECT_GT(recorder.bytesWritten(), 10000u);
    }
    expectStreams(path, 320, 240, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Extensions, RecorderFormats, ::testing::Values(".mkv", ".mp4", ".mov"));

TEST(Recorder, FormatFollowsTheExtension) {
    EXPECT_EQ(Recorder::formatForPath("a.mkv"), "matroska");
    EXPECT_EQ(Recorder::formatForPath("dir/A.MP4"), "mov");
    EXPECT_EQ(Recorder::formatForPath("a.m4v"), "mov");
    EXPECT_EQ(Recorder::formatForPath("a.mov"), "mov");
    EXPECT_FALSE(Recorder::formatForPath("a.avi"));
    EXPECT_FALSE(Recorder::formatForPath("mkv"));
}

TEST(Recorder, WaitsForAKeyFrameAndStartsAtZero) {
    TempDir dir;
    const std::string path = dir.file("late.mkv");
    const auto& clip = encodedClip(320, 240);
    {
        Recorder recorder(path);
        Feeder feed{recorder, clip};
        feed.configure();
        feed.frame = 5;  // join in the middle of a group of pictures
        feed.run(2.0);
        recorder.close();
    }
    auto probed = probeMedia(path);
    ASSERT_TRUE(probed);
    // 25 frames until the next IDR are dropped.
    EXPECT_NEAR(probed->stream("video")->duration(), 2.0 - 25 / 30.0, 0.05);
    EXPECT_NEAR(probed->stream("video")->firstTime, 0.0, 0.001);
    EXPECT_TRUE(decodesCleanly(path));
}

TEST(Recorder, ANewPictureSizeStartsTheNextSegment) {
    TempDir dir;
    const std::string path = dir.file("size.mp4");
    Recorder recorder(path);
    Feeder first{recorder, encodedClip(320, 240)};
    first.configure();
    first.run(1.0);
    recorder.onVideoConfig(320, 240, encodedClip(320, 240).avcC);  // the same again: no change
    first.run(1.0);
    Feeder second{recorder, encodedClip(640, 480)};
    second.arrival = first.arrival;
    second.captureBase = first.captureBase;
    second.configure();
    second.run(1.5);
    recorder.close();
    ASSERT_EQ(recorder.segments().size(), 2u);
    EXPECT_EQ(recorder.segments()[1], dir.file("size-2.mp4"));
    expectStreams(recorder.segments()[0], 320, 240, 2.0);
    expectStreams(recorder.segments()[1], 640, 480, 1.5);
}

TEST(Recorder, AReconnectGoesOnInTheSameFileAfterTheGap) {
    TempDir dir;
    const std::string path = dir.file("gap.mkv");
    Recorder recorder(path);
    Feeder feed{recorder, encodedClip(320, 240)};
    feed.configure();
    feed.run(1.0);
    recorder.onDisconnect();
    // The camera comes back after a second, with a capture clock that started again lower.
    feed.arrival += 1.0;
    feed.captureBase = 3.0;
    feed.frame = 0;
    feed.configure();  // the cached configuration, resent
    feed.run(1.0);
    recorder.close();
    ASSERT_EQ(recorder.segments().size(), 1u);
    auto probed = probeMedia(path);
    ASSERT_TRUE(probed);
    EXPECT_NEAR(probed->stream("video")->duration(), 3.0, 0.1);
    EXPECT_EQ(probed->stream("video")->packets, 60);
    EXPECT_TRUE(decodesCleanly(path));
}

// The camera's first key frame comes 250 ms late (its encoder starts with it) and the next
// frames right behind it, then everything on time: the picture still lines up with the sound,
// in a new file and in a reconnect run of an open one.
TEST(Recorder, ALateFirstKeyFrameDoesNotPutThePictureLate) {
    TempDir dir;
    const std::string path = dir.file("late-key.mkv");
    const auto& clip = encodedClip(320, 240);
    const std::vector<uint8_t> pcm(1600 * 4, 0);  // 1/30 s of 48 kHz stereo
    Recorder recorder(path);
    recorder.onAudioConfig(2, 48000);
    recorder.onVideoConfig(clip.width, clip.height, clip.avcC);
    // One run of `seconds` from `start` on the receiver's clock, delivered in arrival order:
    // video and audio take no time on the link but for the late first frames.
    auto run = [&](double start, double captureBase, double seconds) {
        struct Event {
            double arrival;
            int frame;  // -1 for a block of sound
            double capture;
        };
        std::vector<Event> events;
        const int frames = static_cast<int>(std::lround(seconds * 30));
        for (int i = 0; i < frames; ++i) {
            const double capture = i / 30.0;
            events.push_back({start + std::max(capture, 0.25 + i * 0.001), i, capture});
            // The block of sound that ends as the next frame is taken.
            events.push_back({start + (i + 1) / 30.0, -1, 0});
        }
        std::stable_sort(events.begin(), events.end(),
                         [](const Event& a, const Event& b) { return a.arrival < b.arrival; });
        for (const auto& e : events) {
            if (e.frame < 0)
                recorder.onAudioSamples(pcm, e.arrival);
            else
                recorder.onVideoFrame(
                    clip.frames[static_cast<size_t>(e.frame) % clip.frames.size()],
                    captureBase + e.capture, e.arrival);
        }
    };
    run(100.0, 7000.0, 2.0);
    recorder.onDisconnect();
    run(103.0, 20.0, 2.0);  // after a gap of a second
    recorder.close();

    std::string error;
    auto probed = probeMedia(path, &error);
    ASSERT_TRUE(probed) << error;
    const auto* video = probed->stream("video");
    const auto* audio = probed->stream("audio");
    ASSERT_TRUE(video && audio);
    // The file starts with the first picture, and with the sound taken beside it, which came
    // before the late key frame; every block is placed where it was taken, and both end
    // together.
    EXPECT_NEAR(video->firstTime, 0.0, 0.002);
    EXPECT_NEAR(audio->firstTime, 0.0, 0.002);
    EXPECT_NEAR(video->endTime, 5.0, 0.004);
    EXPECT_NEAR(audio->endTime, 5.0, 0.004);
    EXPECT_EQ(video->packets, 120);
    EXPECT_TRUE(decodesCleanly(path, &error)) << error;
}

// Sound and pictures on one slow path, as the link delivers them. What is sent in the first
// 0.2 s waits `queued` behind the first key frame; each picture's last bytes come `transfer`
// after its first (its own time across the path). Sound blocks before the first picture come at
// once. The pictures are placed by their least delay, told from their first bytes; the sound by
// the least delay of its blocks that came after the first picture. Either placed by a block or a
// picture that waited more than the others, the sound would be that much early or late.
struct SlowPathCase {
    double queued;
    double transfer;
    bool firstBytesKnown;
    double soundEnd;
};
class RecorderSlowPath : public testing::TestWithParam<SlowPathCase> {};

TEST_P(RecorderSlowPath, PlacesSoundAndPicturesAlike) {
    const auto c = GetParam();
    TempDir dir;
    const std::string path = dir.file("slow-path.mkv");
    const auto& clip = encodedClip(320, 240);
    const std::vector<uint8_t> pcm(1600 * 4, 0);  // 1/30 s of 48 kHz stereo
    Recorder recorder(path);
    recorder.onAudioConfig(2, 48000);
    recorder.onVideoConfig(clip.width, clip.height, clip.avcC);
    const double start = 100.0, captureBase = 7000.0;
    auto wait = [&](double sent) { return sent >= 0 && sent < 0.2 ? c.queued : 0.0; };
    // Blocks of sound end at (i + 1) / 30, each sent as it ends.
    for (int i = -6; i < 60; ++i) {
        if (i >= 0) {
            const double sent = i / 30.0;
            const double firstBytes = start + sent + wait(sent);
            recorder.onVideoFrame(clip.frames[static_cast<size_t>(i) % clip.frames.size()],
                                  captureBase + sent, firstBytes + c.transfer,
                                  c.firstBytesKnown ? std::optional(firstBytes) : std::nullopt);
        }
        const double ended = (i + 1) / 30.0;
        recorder.onAudioSamples(pcm, start + ended + wait(ended));
    }
    recorder.close();

    std::string error;
    auto probed = probeMedia(path, &error);
    ASSERT_TRUE(probed) << error;
    const auto* video = probed->stream("video");
    const auto* audio = probed->stream("audio");
    ASSERT_TRUE(video && audio);
    EXPECT_NEAR(video->firstTime, 0.0, 0.002);
    EXPECT_NEAR(video->endTime, 2.0, 0.004);
    EXPECT_NEAR(audio->endTime, c.soundEnd, 0.004);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecorderSlowPath,
    testing::Values(
        // The first blocks after the key frame waited behind it; later ones did not.
        SlowPathCase{0.15, 0.0, true, 2.0},
        // Every picture takes 0.1 s across; known from its first bytes, that does not count.
        SlowPathCase{0.0, 0.1, true, 2.0},
        // A receiver that cannot tell a picture's first bytes places it by its last: the sound
        // comes out early by the picture's time across the path.
        SlowPathCase{0.0, 0.1, false, 1.9}));

// Where a click in the sound is on the file's timeline: its first loud sample, with the sound
// laid out by its packets' times from 0 (gaps filled with silence).
std::optional<double> clickTime(const std::string& path, int rate, int channels) {
    int status = 0;
    const std::string raw = testsupport::runCommand(
        "ffmpeg -nostdin -v error -copyts -i " + testsupport::shellQuote(path) +
            " -map 0:a:0 -af aresample=async=1:first_pts=0 -f s16le -acodec pcm_s16le -",
        &status);
    if (status != 0) return std::nullopt;
    const size_t frameBytes = static_cast<size_t>(channels) * 2;
    for (size_t at = 0; at + 2 <= raw.size(); at += frameBytes) {
        const auto sample = static_cast<int16_t>(static_cast<uint8_t>(raw[at]) |
                                                 (static_cast<uint8_t>(raw[at + 1]) << 8));
        if (std::abs(sample) > 16000) return static_cast<double>(at / frameBytes) / rate;
    }
    return std::nullopt;
}

// A path still draining its start-up queue while the run is placed: for its first second one
// track comes later than it will (the later, the earlier it was sent), the wait shrinking to
// nothing by 1 s, while the other comes at once. The run's first half second then places that
// track late against the other; once the queue has drained, the sound is moved onto the
// pictures again: a click taken at 2.5 s beside the picture taken then is heard at its time.
struct DrainCase {
    double pictureWait;  // at the start, shrinking to 0 at 1 s
    double soundWait;
};
class RecorderDrainingQueue : public testing::TestWithParam<DrainCase> {};

TEST_P(RecorderDrainingQueue, PutsTheSoundBackOnThePictures) {
    const auto c = GetParam();
    TempDir dir;
    const std::string path = dir.file("draining.mkv");
    const auto& clip = encodedClip(320, 240);
    Recorder recorder(path);
    recorder.onAudioConfig(2, 48000);
    recorder.onVideoConfig(clip.width, clip.height, clip.avcC);
    const double start = 100.0, captureBase = 7000.0;
    auto waited = [](double initial, double sent) {
        return sent < 1.0 ? initial * (1.0 - std::max(sent, 0.0)) : 0.0;
    };
    struct Event {
        double arrival;
        int index;  // of the picture, or of the block of sound ending at (index + 1) / 30
        bool sound;
    };
    std::vector<Event> events;
    for (int i = 0; i < 120; ++i) {
        const double sent = i / 30.0;
        events.push_back({start + sent + waited(c.pictureWait, sent), i, false});
        const double ended = (i + 1) / 30.0;
        events.push_back({start + ended + waited(c.soundWait, ended), i, true});
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.arrival < b.arrival; });
    const std::vector<uint8_t> quiet(1600 * 4, 0);  // 1/30 s of 48 kHz stereo
    std::vector<uint8_t> click = quiet;
    for (size_t i = 0; i < 240 * 4; i += 2) click[i + 1] = 0x7D;  // 5 ms at 32000
    for (const auto& e : events) {
        if (e.sound)
            recorder.onAudioSamples(e.index == 75 ? click : quiet, e.arrival);
        else
            recorder.onVideoFrame(clip.frames[static_cast<size_t>(e.index) % clip.frames.size()],
                                  captureBase + e.index / 30.0, e.arrival);
    }
    recorder.close();

    std::string error;
    auto probed = probeMedia(path, &error);
    ASSERT_TRUE(probed) << error;
    ASSERT_TRUE(probed->stream("video") && probed->stream("audio"));
    EXPECT_NEAR(probed->stream("video")->firstTime, 0.0, 0.002);
    EXPECT_EQ(probed->stream("video")->packets, 120);
    const auto heard = clickTime(path, 48000, 2);
    ASSERT_TRUE(heard);
    // Within the few ms a sound moved in steps, as the queue drained, may still be off.
    EXPECT_NEAR(*heard, 2.5, 0.02);
    EXPECT_TRUE(decodesCleanly(path, &error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, RecorderDrainingQueue,
                         testing::Values(
                             // The pictures wait; placed by them the sound is early, until
                             // silence is put in.
                             DrainCase{0.2, 0.0},
                             // The sound waits; placed by it the sound is late, until some of
                             // it is left out.
                             DrainCase{0.0, 0.2}));

TEST(LeastOverWindow, ForgetsWhatFellOutOfIt) {
    LeastOverWindow window(10.0);
    EXPECT_FALSE(window.least());
    window.add(0.0, 5.0);
    window.add(1.0, 7.0);
    window.add(2.0, 3.0);
    EXPECT_EQ(window.least(), 3.0);
    window.add(11.0, 9.0);
    EXPECT_EQ(window.least(), 3.0);  // seen at 2, still within 10 s
    window.add(12.5, 8.0);
    EXPECT_EQ(window.least(), 8.0);
    window.clear();
    EXPECT_FALSE(window.least());
}

// The pictures' least delay is 10 ms, the sound's placement puts it `early` ahead of them: it
// is moved once it has been off that long, and not when within the tolerance or so far off
// that the camera's clock must have jumped.
TEST(SoundAlignment, MovesASoundThatStaysOffThePictures) {
    struct Case {
        double early;
        double after;  // seconds it has been off
        double shift;
    };
    const std::vector<Case> cases = {
        {0.080, 0.15, 0.080}, {-0.050, 0.15, -0.050}, {0.080, 0.05, 0.0},
        {0.010, 0.15, 0.0},   {-0.010, 0.15, 0.0},    {2.0, 0.15, 0.0},
    };
    for (const auto& c : cases) {
        SoundAlignment alignment;
        const double pictureDelay = 0.010, soundStart = 50.0;
        alignment.notePicture(10.0, 10.010, 10.0);
        // A block ending 1 s into the sound, with no delay it would start at soundStart + early.
        alignment.noteSound(51.0 + c.early, 1.0);
        EXPECT_EQ(alignment.shift(20.0, pictureDelay, soundStart), 0.0) << c.early;
        EXPECT_NEAR(alignment.shift(20.0 + c.after, pictureDelay, soundStart), c.shift, 1e-9)
            << c.early << " after " << c.after;
    }
}

// A camera whose clock jumps by hours in mid-stream: an MP4 track cannot hold a sample that
// long (libavformat aborts at the trailer), so the recording goes on from the last picture.
TEST(Recorder, ACameraClockThatJumpsHoursGoesOnFromTheLastPicture) {
    TempDir dir;
    const std::string path = dir.file("jump.mp4");
    const auto& clip = encodedClip(320, 240);
    Recorder recorder(path);
    recorder.onVideoConfig(clip.width, clip.height, clip.avcC);
    for (int i = 0; i < 60; ++i) {
        const double capture = i / 30.0 + (i >= 30 ? 7200.0 : 0.0);
        recorder.onVideoFrame(clip.frames[static_cast<size_t>(i) % clip.frames.size()],
                              500.0 + capture, 10.0 + i / 30.0);
    }
    recorder.close();
    auto probed = probeMedia(path);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->stream("video")->packets, 60);
    EXPECT_NEAR(probed->stream("video")->duration(), 2.0, 0.1);
}

// A recording cut off without its closing (the program killed after the camera went away) is
// still readable.
class RecorderCutOff : public ::testing::TestWithParam<const char*> {};

TEST_P(RecorderCutOff, StaysReadable) {
    TempDir dir;
    const std::string path = dir.file(std::string("cut") + GetParam());
    const auto& clip = encodedClip(320, 240);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* recorder = new Recorder(path);  // never destroyed
        Feeder feed{*recorder, clip};
        feed.configure();
        feed.run(2.0);
        recorder->onDisconnect();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    std::string error;
    auto probed = probeMedia(path, &error);
    ASSERT_TRUE(probed) << error;
    ASSERT_TRUE(probed->stream("video"));
    EXPECT_NEAR(probed->stream("video")->duration(), 2.0, 0.1);
    EXPECT_TRUE(decodesCleanly(path, &error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Extensions, RecorderCutOff, ::testing::Values(".mkv", ".mp4"));

TEST(Recorder, SavesNumberedStillsBesideTheRecordingWithoutOverwriting) {
    TempDir dir;
    { std::ofstream(dir.file("shot-photo-002.jpg")) << "earlier"; }
    Recorder recorder(dir.file("shot.mkv"));
    const auto jpeg = testtools::sampleJpeg();
    EXPECT_EQ(recorder.onPhoto(jpeg), dir.file("shot-photo-001.jpg"));
    EXPECT_EQ(recorder.onPhoto(jpeg), dir.file("shot-photo-003.jpg"));
    const std::vector<uint8_t> notJpeg = {'G', 'I', 'F', '8'};
    EXPECT_EQ(recorder.onPhoto(notJpeg), "");
    std::ifstream earlier(dir.file("shot-photo-002.jpg"));
    std::string text;
    earlier >> text;
    EXPECT_EQ(text, "earlier");
    EXPECT_TRUE(decodesCleanly(dir.file("shot-photo-003.jpg")));
}

TEST(Recorder, MediaTimeIsThatOfTheStreamBehind) {
    TempDir dir;
    Recorder recorder(dir.file("behind.mkv"));
    const auto& clip = encodedClip(320, 240);
    EXPECT_EQ(recorder.mediaSeconds(), 0.0);
    recorder.onAudioConfig(2, 48000);
    recorder.onVideoConfig(clip.width, clip.height, clip.avcC);
    const std::vector<uint8_t> pcm(1600 * 4, 0);  // 1/30 s
    for (int i = 0; i < 60; ++i) {
        recorder.onVideoFrame(clip.frames[static_cast<size_t>(i) % clip.frames.size()],
                              50.0 + i / 30.0, 10.0 + i / 30.0);
        if (i < 30) recorder.onAudioSamples(pcm, 10.0 + (i + 1) / 30.0);  // audio stops at 1 s
    }
    EXPECT_NEAR(recorder.mediaSeconds(), 1.0, 0.05);
    recorder.close();
    EXPECT_NEAR(recorder.mediaSeconds(), 1.0, 0.05);
}

// A recording of a set length ends there in both streams, whichever of them runs ahead.
TEST(Recorder, ALengthCutsBothStreamsAtIt) {
    TempDir dir;
    const std::string path = dir.file("cut.mkv");
    {
        Recorder recorder(path);
        recorder.setLength(2.0);
        Feeder feed{recorder, encodedClip(320, 240)};
        feed.configure();
        feed.run(1.0);
        EXPECT_NEAR(recorder.mediaSeconds(), 1.0, 0.05);
        feed.run(2.5);
        EXPECT_DOUBLE_EQ(recorder.mediaSeconds(), 2.0);
        recorder.close();
        EXPECT_DOUBLE_EQ(recorder.mediaSeconds(), 2.0);
    }
    std::string error;
    auto probed = probeMedia(path, &error);
    ASSERT_TRUE(probed) << error;
    ASSERT_TRUE(probed->stream("video") && probed->stream("audio"));
    EXPECT_NEAR(probed->stream("video")->duration(), 2.0, 0.002);
    EXPECT_NEAR(probed->stream("audio")->endTime, 2.0, 0.002);
    EXPECT_TRUE(decodesCleanly(path, &error)) << error;
}

TEST(Recorder, AFileThatCannotBeCreatedFailsTheRecording) {
    Recorder recorder("/nonexistent-vistrelo-dir/take.mkv");
    Feeder feed{recorder, encodedClip(320, 240)};
    feed.configure();
    feed.run(0.5);
    EXPECT_TRUE(recorder.failed());
    EXPECT_NE(recorder.lastError().find("/nonexistent-vistrelo-dir/take.mkv"), std::string::npos);
    EXPECT_TRUE(recorder.segments().empty());
}

TEST(Recorder, VideoWithoutAConfigurationRecordIsNotRecorded) {
    TempDir dir;
    const std::string path = dir.file("norecord.mkv");
    Recorder recorder(path);
    const auto& clip = encodedClip(320, 240);
    recorder.onAudioConfig(2, 48000);
    recorder.onVideoConfig(320, 240, {});  // a configuration of length 5
    recorder.onVideoFrame(clip.frames[0], 1.0, 1.0);
    EXPECT_FALSE(recorder.started());
    recorder.onVideoConfig(320, 240, clip.avcC);  // then a usable one
    recorder.onVideoFrame(clip.frames[0], 2.0, 2.0);
    EXPECT_TRUE(recorder.started());
    EXPECT_FALSE(recorder.failed());
}

TEST(Recorder, FindsIdrSlicesInAccessUnits) {
    struct Case {
        std::vector<uint8_t> au;
        int lengthSize;
        bool idr;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 2, 0x65, 0x88}, 4, true},                    // IDR slice
        {{0, 0, 0, 2, 0x41, 0x9A}, 4, false},                   // non-IDR slice
        {{0, 0, 0, 1, 0x09, 0, 0, 0, 2, 0x65, 0x88}, 4, true},  // AUD then IDR
        {{0, 2, 0x65, 0x88}, 2, true},                          // 2-byte sizes
        {{0, 0, 0, 9, 0x65}, 4, false},                         // size beyond the unit
        {{0, 0, 0, 0}, 4, false},                               // empty NAL unit
        {{}, 4, false},
    };
    for (const auto& c : cases) EXPECT_EQ(accessUnitHasIdr(c.au, c.lengthSize), c.idr);
    EXPECT_TRUE(accessUnitHasIdr(encodedClip(320, 240).frames[0], 4));
    EXPECT_FALSE(accessUnitHasIdr(encodedClip(320, 240).frames[1], 4));
}

}  // namespace
}  // namespace vistrelo::tv
