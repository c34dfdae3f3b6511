#include "vistrelo-tv/Recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "h264/NalTypes.h"
#include "platform/Log.h"
#include "vistrelo-tv/SoundAlignment.h"

namespace vistrelo::tv {

namespace {

// How long the first key frame waits for the audio configuration before the file starts
// with video only.
constexpr double kAudioConfigWaitSeconds = 1.0;
// A run's first frames are held this long (camera time) to learn the camera's clock: the first
// key frame can come much later than those after it (the camera's encoder starts with it), so
// the least delay seen, not the first, places the run. A run whose camera time does not advance
// is placed after kAnchorWaitSeconds of arrivals.
constexpr double kAnchorWindowSeconds = 0.5;
constexpr double kAnchorWaitSeconds = 1.0;
constexpr AVRational kMicroseconds{1, 1000000};
// A picture further than this after the one before it on the camera's clock (a clock that
// jumped, or a hostile camera) goes on right after it instead: a gap of hours does not fit the
// 32-bit sample durations of an MP4 track, which libavformat asserts on.
constexpr int64_t kMaxFrameGapUs = 600'000'000;
constexpr int64_t kDefaultFrameDurationUs = 33333;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct VideoSettings {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> avcC;
    bool operator==(const VideoSettings&) const = default;
    int lengthSize() const { return avcC.size() >= 5 ? (avcC[4] & 3) + 1 : 4; }
};

struct AudioSettings {
    int channels = 0;
    int rate = 0;
    bool operator==(const AudioSettings&) const = default;
    // Up to 7.1, at a rate a microphone delivers.
    bool valid() const { return channels > 0 && channels <= 8 && rate >= 1000; }
};

// The parameter sets of an AVCDecoderConfigurationRecord (SPS then PPS), each prefixed with its
// size in `lengthSize` bytes as the access units carry their NAL units. Empty when malformed.
std::vector<uint8_t> parameterSetsInBand(std::span<const uint8_t> avcC, int lengthSize) {
    std::vector<uint8_t> out;
    if (avcC.size() < 6) return out;
    size_t pos = 5;
    for (int list = 0; list < 2; ++list) {
        if (pos >= avcC.size()) return {};
        const int count = list == 0 ? (avcC[pos] & 0x1F) : avcC[pos];
        ++pos;
        for (int i = 0; i < count; ++i) {
            if (pos + 2 > avcC.size()) return {};
            const size_t size = (size_t{avcC[pos]} << 8) | avcC[pos + 1];
            pos += 2;
            if (size == 0 || size > avcC.size() - pos) return {};
            for (int b = lengthSize - 1; b >= 0; --b)
                out.push_back(static_cast<uint8_t>(size >> (8 * b)));
            out.insert(out.end(), avcC.begin() + static_cast<std::ptrdiff_t>(pos),
                       avcC.begin() + static_cast<std::ptrdiff_t>(pos + size));
            pos += size;
        }
    }
    return out;
}

// The same NAL units with `to`-byte sizes instead of `from`-byte ones. Empty when malformed or
// when a unit is too large for the new size field.
std::vector<uint8_t> resizeLengthFields(std::span<const uint8_t> au, int from, int to) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos + static_cast<size_t>(from) <= au.size()) {
        size_t size = 0;
        for (int i = 0; i < from; ++i) size = (size << 8) | au[pos + static_cast<size_t>(i)];
        pos += static_cast<size_t>(from);
        if (size > au.size() - pos || (to < 4 && size >= (size_t{1} << (8 * to)))) return {};
        for (int b = to - 1; b >= 0; --b) out.push_back(static_cast<uint8_t>(size >> (8 * b)));
        out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(pos),
                   au.begin() + static_cast<std::ptrdiff_t>(pos + size));
        pos += size;
    }
    return pos == au.size() ? out : std::vector<uint8_t>{};
}

struct PendingVideo {
    std::vector<uint8_t> data;
    double time;
    double arrival;
    bool key;
    double firstByteArrival;  // when its first bytes came
};

struct PendingAudio {
    std::vector<uint8_t> data;
    double arrival;
};

}  // namespace

bool accessUnitHasIdr(std::span<const uint8_t> au, int lengthSize) {
    if (lengthSize < 1 || lengthSize > 4) return false;
    size_t pos = 0;
    while (pos + static_cast<size_t>(lengthSize) <= au.size()) {
        size_t size = 0;
        for (int i = 0; i < lengthSize; ++i) size = (size << 8) | au[pos + static_cast<size_t>(i)];
        pos += static_cast<size_t>(lengthSize);
        if (size == 0 || size > au.size() - pos) return false;
        if (h264::nalUnitType(au[pos]) == h264::kNalIDR) return true;
        pos += size;
    }
    return false;
}

bool Recorder::isStreamPath(const std::string& path) {
    // Under /dev (/dev/stdout, /dev/fd/N) even when it leads to a regular file.
    if (path == "-" || path.starts_with("/dev/")) return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::optional<std::string> Recorder::formatForPath(const std::string& path) {
    if (isStreamPath(path)) return "matroska";  // one stream that can change configuration
    const std::string ext = lower(std::filesystem::path(path).extension().string());
    if (ext == ".mkv") return "matroska";
    if (ext == ".mp4" || ext == ".m4v" || ext == ".mov") return "mov";
    return std::nullopt;
}

struct Recorder::Impl {
    std::string basePath;
    std::string format;
    bool stream = false;  // one unsplit Matroska stream (standard output, a FIFO)
    std::vector<std::string> segmentPaths;
    std::string error;
    bool failed = false;
    uint64_t closedBytes = 0;

    VideoSettings video;  // as last announced
    AudioSettings audio;
    bool haveVideo = false;

    // The open segment.
    AVFormatContext* ctx = nullptr;
    AVStream* vst = nullptr;
    AVStream* ast = nullptr;
    VideoSettings segVideo;
    AudioSettings segAudio;  // invalid when the segment has no audio
    // When the segment's first key frame would have come with its run's least delay (its
    // arrival until the run is placed; nothing is written before).
    double segOrigin = 0;
    bool segmentUnplaced = false;
    bool started = false;
    double origin = 0;  // arrival of the recording's first key frame

    // The current run (one connection) on the segment's timeline.
    bool videoAnchored = false;
    double videoOffset = 0;
    bool audioAnchored = false;
    // Where the run's sound starts on the arrival clock, when its held buffers tell
    // (leastAudioStart); else its first buffer places it by its own arrival.
    std::optional<double> audioStart;
    int64_t audioNext = 0;  // next sample index
    std::vector<uint8_t> audioRemainder;
    // The run's sound after it is placed: the samples of it taken in so far, the segment's
    // sample where its first one is (audioNext is runSoundZero + runSamples), and samples to
    // leave out to take the sound earlier.
    SoundAlignment alignment;
    std::optional<double> runFirstPicture;  // arrival of the run's first picture
    int64_t runSamples = 0;
    int64_t runSoundZero = 0;
    int64_t soundToDrop = 0;
    // The last video frame is held until the next one gives its duration.
    bool haveHeld = false;
    std::vector<uint8_t> held;
    int64_t heldPts = 0;
    bool heldKey = false;
    int64_t lastDuration = kDefaultFrameDurationUs;
    int64_t lastVideoPts = -1;

    // A stream after a new picture configuration: frames wait for a key frame, which gets the
    // new parameter sets in front of it.
    bool awaitingKeyFrame = false;
    std::vector<uint8_t> inBandParameterSets;
    bool warnedAudioFormat = false;
    bool warnedClockJump = false;

    // Waiting for the audio configuration before the segment opens, and the run's first frames
    // (with the audio that came with them) until the run is anchored.
    std::deque<PendingVideo> pendingVideo;
    std::deque<PendingAudio> pendingAudio;
    // Sound that came before the first key frame of a recording, the last kAnchorWaitSeconds of
    // it: when the run is placed earlier than that key frame's arrival (it came late), the part
    // after the segment's start belongs in the file.
    std::deque<PendingAudio> earlyAudio;
    bool warnedNoConfig = false;

    int photoNumber = 0;
    double closedMedia = 0;        // mediaSeconds() when the last segment closed
    std::optional<double> length;  // seconds of the timeline to keep
    bool videoAtLength = false;    // a frame at or past the length came
    bool audioAtLength = false;    // the audio reached the length
    const Recorder* owner = nullptr;

    ~Impl() {
        settleRun();
        closeSegment();
    }

    std::string segmentPath(size_t index) const {
        if (index == 0) return basePath;
        const std::filesystem::path p(basePath);
        auto name = p.stem().string() + "-" + std::to_string(index + 1) + p.extension().string();
        return (p.parent_path() / name).string();
    }

    bool fail(const std::string& what) {
        error = what;
        platform::logLine("Recording: %s", what.c_str());
        return false;
    }

    bool openSegment() {
        assert(!ctx);
        if (failed) return false;
        const std::string path = segmentPath(segmentPaths.size());
        int rc = avformat_alloc_output_context2(&ctx, nullptr, format.c_str(), path.c_str());
        if (rc < 0 || !ctx) return fail("cannot set up " + path + ": " + averror(rc));
        segVideo = video;
        segAudio = audio.valid() ? audio : AudioSettings{};

        vst = avformat_new_stream(ctx, nullptr);
        vst->time_base = {1, 90000};
        auto* vp = vst->codecpar;
        vp->codec_type = AVMEDIA_TYPE_VIDEO;
        vp->codec_id = AV_CODEC_ID_H264;
        vp->width = segVideo.width;
        vp->height = segVideo.height;
        if (!segVideo.avcC.empty()) {
            vp->extradata = static_cast<uint8_t*>(
                av_mallocz(segVideo.avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(vp->extradata, segVideo.avcC.data(), segVideo.avcC.size());
            vp->extradata_size = static_cast<int>(segVideo.avcC.size());
        }
        ast = nullptr;
        if (segAudio.valid()) {
            ast = avformat_new_stream(ctx, nullptr);
            ast->time_base = {1, segAudio.rate};
            auto* ap = ast->codecpar;
            ap->codec_type = AVMEDIA_TYPE_AUDIO;
            ap->codec_id = AV_CODEC_ID_PCM_S16LE;
            ap->sample_rate = segAudio.rate;
            av_channel_layout_default(&ap->ch_layout, segAudio.channels);
            ap->bits_per_coded_sample = 16;
            ap->block_align = 2 * segAudio.channels;
            ap->bit_rate = int64_t{16} * segAudio.channels * segAudio.rate;
        }
        ctx->flags |= AVFMT_FLAG_FLUSH_PACKETS;
        rc = avio_open(&ctx->pb, path == "-" ? "pipe:1" : path.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) {
            avformat_free_context(ctx);
            ctx = nullptr;
            return fail("cannot open " + path + ": " + averror(rc));
        }
        AVDictionary* opts = nullptr;
        if (format == "mov") {
            // Fragments keep the file readable however the program ends.
            av_dict_set(&opts, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
            av_dict_set(&opts, "frag_duration", "1000000", 0);
        } else {
            av_dict_set(&opts, "cluster_time_limit", "1000", 0);
            if (stream) av_dict_set(&opts, "live", "1", 0);  // no seeking back, no cues
        }
        av_dict_set(&opts, "max_interleave_delta", "500000", 0);
        rc = avformat_write_header(ctx, &opts);
        av_dict_free(&opts);
        if (rc < 0) {
            avio_closep(&ctx->pb);
            avformat_free_context(ctx);
            ctx = nullptr;
            std::error_code ec;
            if (!stream) std::filesystem::remove(path, ec);
            return fail("cannot start " + path + ": " + averror(rc));
        }
        segmentPaths.push_back(path);
        platform::logLine("Recording to %s (%dx%d%s)", path.c_str(), segVideo.width,
                          segVideo.height,
                          segAudio.valid() ? (", " + std::to_string(segAudio.channels) + " ch " +
                                              std::to_string(segAudio.rate) + " Hz")
                                                 .c_str()
                                           : ", no audio");
        resetRun();
        haveHeld = false;
        lastVideoPts = -1;
        audioNext = 0;
        return true;
    }

    // Where the length falls on the open segment's clock, in seconds and in microseconds.
    std::optional<double> lengthOnSegment() const {
        if (!length) return std::nullopt;
        return *length - (segOrigin - origin);
    }
    std::optional<int64_t> lengthUs() const {
        if (!length) return std::nullopt;
        return std::llround(*lengthOnSegment() * 1e6);
    }

    void resetRun() {
        videoAnchored = false;
        audioAnchored = false;
        audioStart.reset();
        audioRemainder.clear();
        alignment.clear();
        runFirstPicture.reset();
        runSamples = 0;
        runSoundZero = 0;
        soundToDrop = 0;
    }

    void writePacket(AVStream* st, std::span<const uint8_t> data, int64_t pts, int64_t duration,
                     AVRational from, bool key) {
        AVPacket* pkt = av_packet_alloc();
        if (av_new_packet(pkt, static_cast<int>(data.size())) < 0) {
            av_packet_free(&pkt);
            return;
        }
        std::memcpy(pkt->data, data.data(), data.size());
        pkt->stream_index = st->index;
        pkt->pts = pkt->dts = av_rescale_q(pts, from, st->time_base);
        pkt->duration = av_rescale_q(duration, from, st->time_base);
        if (key) pkt->flags |= AV_PKT_FLAG_KEY;
        const int rc = av_interleaved_write_frame(ctx, pkt);
        av_packet_free(&pkt);
        if (stream && !failed && (rc < 0 || ctx->pb->error < 0)) {
            // Nobody reads the stream any more (the player quit): the recording is over.
            fail("the stream's reader went away: " + averror(rc < 0 ? rc : ctx->pb->error));
            failed = true;
        } else if (rc < 0) {
            platform::logLine("Recording: a packet was not written: %s", averror(rc).c_str());
        }
    }

    void writeHeld(int64_t duration) {
        if (!haveHeld) return;
        if (const auto end = lengthUs()) duration = std::min(duration, *end - heldPts);
        writePacket(vst, held, heldPts, std::max<int64_t>(duration, 1), kMicroseconds, heldKey);
        haveHeld = false;
    }

    // The least arrival-minus-capture delay of the held frames: the camera's clock on ours.
    // Told from when each frame's first bytes came, so that the time a large frame takes across
    // a slow path does not count (the sound, in small blocks, does not take it).
    double leastHeldDelay() const {
        double least = pendingVideo.front().firstByteArrival - pendingVideo.front().time;
        for (const auto& v : pendingVideo) least = std::min(least, v.firstByteArrival - v.time);
        return least;
    }

    // Enough of the run is held to place it.
    bool anchorWindowDone(double arrival) const {
        return pendingVideo.back().time - pendingVideo.front().time >= kAnchorWindowSeconds ||
               arrival - pendingVideo.front().arrival >= kAnchorWaitSeconds;
    }

    // A frame of the open segment: held while the run is not yet placed.
    void placeVideo(std::span<const uint8_t> au, double time, double arrival, bool key,
                    double firstByteArrival) {
        if (videoAnchored) {
            alignment.notePicture(arrival, firstByteArrival, time);
            writeVideo(au, time, key);
            return;
        }
        pendingVideo.push_back({{au.begin(), au.end()}, time, arrival, key, firstByteArrival});
        if (anchorWindowDone(arrival)) anchorHeldRun();
    }

    // Where the held sound starts on the arrival clock, as if every buffer that came after the
    // run's first picture had come with the least delay among them. Sound and pictures share the
    // connection: the buffers behind the first key frame waited in the same queue as the
    // pictures whose least delay places the run, while those before it did not. Placed by them,
    // the sound would be early by that wait (the time a large first key frame takes across a
    // slow path). None when no buffer came after the first picture.
    std::optional<double> leastAudioStart() const {
        if (!ast || pendingVideo.empty() || !(audio == segAudio) || audioAnchored)
            return std::nullopt;
        const double block = segAudio.channels * 2.0;
        double samples = static_cast<double>(audioRemainder.size()) / block;
        std::optional<double> least;
        for (const auto& a : pendingAudio) {
            samples += std::floor(static_cast<double>(a.data.size()) / block);
            if (a.arrival < pendingVideo.front().arrival) continue;
            const double start = a.arrival - samples / segAudio.rate;
            least = least ? std::min(*least, start) : start;
        }
        return least;
    }

    // Places the run by the frames held so far and writes them, and the audio held with them.
    void anchorHeldRun() {
        double delay = leastHeldDelay();
        if (segmentUnplaced) {
            // Nothing is written yet: the segment starts where its first key frame would have
            // come with that delay; no earlier than the held frames could have told (camera
            // times that make no sense would put the start, and the sound with it, anywhere).
            const auto& first = pendingVideo.front();
            segOrigin =
                std::clamp(first.time + delay, first.arrival - kAnchorWaitSeconds, first.arrival);
            delay = segOrigin - first.time;
            if (segmentPaths.size() == 1) origin = segOrigin;
            segmentUnplaced = false;
        }
        videoOffset = delay - segOrigin;
        videoAnchored = true;
        audioStart = leastAudioStart();
        runFirstPicture = pendingVideo.front().arrival;
        for (const auto& v : pendingVideo)
            alignment.notePicture(v.arrival, v.firstByteArrival, v.time);
        writeHeldInArrivalOrder();
    }

    // Whatever the current run holds is written now (the run ends or the segment closes).
    void settleRun() {
        if (pendingVideo.empty()) return;
        if (!ctx && audio.valid()) openWithPending();
        if (ctx && !pendingVideo.empty()) anchorHeldRun();
    }

    void writeVideo(std::span<const uint8_t> au, double time, bool key) {
        assert(videoAnchored);
        int64_t pts = std::llround(std::clamp((time + videoOffset) * 1e6, -9.0e18, 9.0e18));
        if (lastVideoPts >= 0 && pts - lastVideoPts > kMaxFrameGapUs) {
            if (!warnedClockJump)
                platform::logLine(
                    "Recording: the camera's clock jumped %.0f s; the recording goes on from "
                    "the last picture",
                    static_cast<double>(pts - lastVideoPts) / 1e6);
            warnedClockJump = true;
            alignment.clearPictures();  // delays on the clock before the jump
            videoOffset -= static_cast<double>(pts - lastVideoPts - lastDuration) / 1e6;
            pts = lastVideoPts + lastDuration;
        }
        // The muxers need rising times; keep 1 ms apart for Matroska's millisecond clock.
        if (pts < lastVideoPts + 1000)
            pts = lastVideoPts < 0 ? std::max<int64_t>(pts, 0) : lastVideoPts + 1000;
        if (const auto end = lengthUs(); end && pts >= *end) {
            videoAtLength = true;
            return;
        }
        if (haveHeld) {
            lastDuration = pts - heldPts;
            writeHeld(lastDuration);
        }
        held.assign(au.begin(), au.end());
        heldPts = pts;
        heldKey = key;
        haveHeld = true;
        lastVideoPts = pts;
    }

    // `live`: the block just came (not one of those held while the run was placed), and the
    // sound may be moved to keep it on the pictures.
    void writeAudio(std::span<const uint8_t> pcm, double arrival, bool live) {
        if (!ast || !(audio == segAudio)) return;  // a stream keeps its first audio format
        const size_t block = static_cast<size_t>(segAudio.channels) * 2;
        audioRemainder.insert(audioRemainder.end(), pcm.begin(), pcm.end());
        size_t whole = audioRemainder.size() / block * block;
        if (whole == 0) return;
        int64_t samples = static_cast<int64_t>(whole / block);
        // Blocks before the run's first picture did not wait in the queue the pictures did.
        if (runFirstPicture && arrival >= *runFirstPicture)
            alignment.noteSound(arrival, static_cast<double>(runSamples + samples) / segAudio.rate);
        auto skip = [&](int64_t count) {
            audioRemainder.erase(audioRemainder.begin(),
                                 audioRemainder.begin() + static_cast<std::ptrdiff_t>(
                                                              static_cast<size_t>(count) * block));
            samples -= count;
            whole -= static_cast<size_t>(count) * block;
            runSamples += count;
        };
        if (!audioAnchored) {
            // The buffer ends at its arrival and began `samples` earlier (or it starts at
            // audioStart, where the held buffers placed the sound). What of it came before
            // the segment's start is left out, so the rest falls where it was heard.
            const double start =
                audioStart ? (*audioStart - segOrigin) * segAudio.rate
                           : (arrival - segOrigin) * segAudio.rate - static_cast<double>(samples);
            const int64_t before = std::clamp<int64_t>(std::llround(-start), 0, samples);
            skip(before);
            if (samples == 0) {
                // All of it came before: the next buffer starts where this one ended.
                if (audioStart) *audioStart += static_cast<double>(before) / segAudio.rate;
                return;
            }
            audioNext = std::max<int64_t>(audioNext, std::llround(std::max(start, 0.0)));
            runSoundZero = audioNext - runSamples;
            audioAnchored = true;
        } else if (live) {
            realignSound(arrival);
        }
        if (soundToDrop > 0) {
            const int64_t dropped = std::min(soundToDrop, samples);
            skip(dropped);
            soundToDrop -= dropped;
        }
        writeSamples(audioRemainder.data(), samples);
        runSamples += samples;
        audioRemainder.erase(audioRemainder.begin(),
                             audioRemainder.begin() + static_cast<std::ptrdiff_t>(whole));
    }

    // Moves the rest of the run's sound when it has sat off the pictures for a while: silence
    // when it is early, samples left out when it is late.
    void realignSound(double now) {
        const double shift =
            alignment.shift(now, videoOffset + segOrigin,
                            segOrigin + static_cast<double>(runSoundZero) / segAudio.rate);
        const int64_t count = std::llround(shift * segAudio.rate);
        if (count == 0) return;
        if (count > 0) {
            platform::logLine(
                "Recording: the sound was %.0f ms early against the pictures; silence put in",
                shift * 1e3);
            const std::vector<uint8_t> silence(
                static_cast<size_t>(count) * static_cast<size_t>(segAudio.channels) * 2, 0);
            writeSamples(silence.data(), count);
        } else {
            platform::logLine(
                "Recording: the sound was %.0f ms late against the pictures; as much left out",
                -shift * 1e3);
            soundToDrop += -count;
        }
        runSoundZero += count;
    }

    // `samples` samples at audioNext, as far as the length allows.
    void writeSamples(const uint8_t* pcm, int64_t samples) {
        int64_t kept = samples;
        if (const auto end = lengthOnSegment()) {
            const auto endSample = std::llround(*end * segAudio.rate);
            kept = std::clamp<int64_t>(endSample - audioNext, 0, samples);
            if (audioNext + kept >= endSample) audioAtLength = true;
        }
        const size_t bytes = static_cast<size_t>(kept) * static_cast<size_t>(segAudio.channels) * 2;
        if (kept > 0) writePacket(ast, {pcm, bytes}, audioNext, kept, {1, segAudio.rate}, false);
        audioNext += kept;
    }

    void flush() {
        if (!ctx) return;
        writeHeld(lastDuration);
        av_interleaved_write_frame(ctx, nullptr);
        av_write_frame(ctx, nullptr);
        avio_flush(ctx->pb);
    }

    void closeSegment() {
        pendingVideo.clear();
        pendingAudio.clear();
        if (!ctx) return;
        closedMedia = owner->mediaSeconds();
        writeHeld(lastDuration);
        const int rc = av_write_trailer(ctx);
        if (rc < 0)
            platform::logLine("Recording: closing the file failed: %s", averror(rc).c_str());
        closedBytes += static_cast<uint64_t>(std::max<int64_t>(avio_tell(ctx->pb), 0));
        avio_closep(&ctx->pb);
        avformat_free_context(ctx);
        ctx = nullptr;
        vst = ast = nullptr;
        platform::logLine("Recording: closed %s", segmentPaths.back().c_str());
    }

    void openWithPending() {
        assert(!pendingVideo.empty());
        segOrigin = pendingVideo.front().arrival;  // until the run is placed
        if (!openSegment()) {
            failed = true;
            pendingVideo.clear();
            pendingAudio.clear();
            return;
        }
        if (!started) {
            started = true;
            origin = segOrigin;
        }
        segmentUnplaced = true;
        if (anchorWindowDone(pendingVideo.back().arrival)) anchorHeldRun();
    }

    void writeHeldInArrivalOrder() {
        auto video = std::move(pendingVideo);
        auto audio = std::move(pendingAudio);
        pendingVideo.clear();
        pendingAudio.clear();
        // In arrival order, as they came.
        while (!video.empty() || !audio.empty()) {
            if (!video.empty() &&
                (audio.empty() || video.front().arrival <= audio.front().arrival)) {
                auto& v = video.front();
                writeVideo(v.data, v.time, v.key);
                video.pop_front();
            } else {
                writeAudio(audio.front().data, audio.front().arrival, false);
                audio.pop_front();
            }
        }
    }
};

Recorder::Recorder(std::string path) : impl_(std::make_unique<Impl>()) {
    impl_->basePath = std::move(path);
    impl_->owner = this;
    impl_->format = formatForPath(impl_->basePath).value_or("matroska");
    impl_->stream = isStreamPath(impl_->basePath);
}

Recorder::~Recorder() = default;

void Recorder::onVideoConfig(int width, int height, std::span<const uint8_t> avcC) {
    VideoSettings next{width, height, {avcC.begin(), avcC.end()}};
    if (impl_->haveVideo && next == impl_->video) return;  // the same stream again
    impl_->settleRun();  // frames held under the configuration before
    const bool wasOpen = impl_->ctx != nullptr;
    if (wasOpen && impl_->stream) {
        auto& d = *impl_;
        d.video = std::move(next);
        d.haveVideo = avcC.size() >= 7 && avcC[0] == 1 && width > 0 && height > 0;
        d.inBandParameterSets = parameterSetsInBand(d.video.avcC, d.segVideo.lengthSize());
        d.awaitingKeyFrame = true;
        if (!d.haveVideo || d.inBandParameterSets.empty()) {
            d.haveVideo = false;
            platform::logLine(
                "Recording: an unusable video configuration (%zu bytes, %dx%d); "
                "video waits for the next one",
                avcC.size(), width, height);
            return;
        }
        platform::logLine("Recording: new video configuration %dx%d, continued in the stream",
                          width, height);
        return;
    }
    impl_->closeSegment();
    impl_->video = std::move(next);
    // configurationVersion 1, and at least the header of an AVCDecoderConfigurationRecord.
    impl_->haveVideo = avcC.size() >= 7 && avcC[0] == 1 && width > 0 && height > 0;
    if (!impl_->haveVideo) {
        platform::logLine(
            "Recording: a video configuration without a usable configuration "
            "record (%zu bytes, %dx%d); video is not recorded until the next one",
            avcC.size(), width, height);
        return;
    }
    if (wasOpen)
        platform::logLine("Recording: new video configuration %dx%d, new file", width, height);
}

void Recorder::onAudioConfig(int channels, int rate) {
    AudioSettings next{channels, rate};
    if (!next.valid()) {
        platform::logLine("Recording: ignored an audio configuration of %d channels at %d Hz",
                          channels, rate);
        return;
    }
    if (next == impl_->audio) return;
    // What the run holds came in the format before.
    if (impl_->ctx && !(impl_->segAudio == next)) impl_->settleRun();
    impl_->audio = next;
    if (impl_->ctx && impl_->stream && !(impl_->segAudio == next)) {
        if (!impl_->warnedAudioFormat)
            platform::logLine(
                "Recording: the stream keeps its first audio format; audio of %d channels at "
                "%d Hz is left out",
                channels, rate);
        impl_->warnedAudioFormat = true;
    } else if (impl_->ctx && !(impl_->segAudio == next)) {
        impl_->closeSegment();
        platform::logLine("Recording: new audio configuration, new file");
    }
}

void Recorder::onVideoFrame(std::span<const uint8_t> au, double time, double arrival,
                            std::optional<double> firstByteArrival) {
    auto& d = *impl_;
    const double firstByte = std::min(firstByteArrival.value_or(arrival), arrival);
    if (!d.haveVideo) {
        if (!d.warnedNoConfig) platform::logLine("Recording: video frame before its configuration");
        d.warnedNoConfig = true;
        return;
    }
    if (!std::isfinite(time)) return;
    const bool key = accessUnitHasIdr(au, d.video.lengthSize());
    if (d.ctx && d.stream && (d.awaitingKeyFrame || !(d.video == d.segVideo))) {
        // A stream under a later configuration: its NAL sizes in the stream's width, and the
        // parameter sets in front of the first key frame.
        if (d.awaitingKeyFrame && !key) return;
        std::vector<uint8_t> unit =
            d.video.lengthSize() == d.segVideo.lengthSize()
                ? std::vector<uint8_t>(au.begin(), au.end())
                : resizeLengthFields(au, d.video.lengthSize(), d.segVideo.lengthSize());
        if (unit.empty()) return;
        if (d.awaitingKeyFrame) {
            unit.insert(unit.begin(), d.inBandParameterSets.begin(), d.inBandParameterSets.end());
            d.awaitingKeyFrame = false;
        }
        d.placeVideo(unit, time, arrival, key, firstByte);
        return;
    }
    if (d.ctx) {
        d.placeVideo(au, time, arrival, key, firstByte);
        return;
    }
    if (d.pendingVideo.empty() && !key) return;  // a file starts with a key frame
    if (d.pendingVideo.empty()) {
        d.pendingAudio = std::move(d.earlyAudio);
        d.earlyAudio.clear();
    }
    d.pendingVideo.push_back({{au.begin(), au.end()}, time, arrival, key, firstByte});
    if (d.audio.valid() || arrival - d.pendingVideo.front().arrival >= kAudioConfigWaitSeconds) {
        d.openWithPending();
    }
}

void Recorder::onAudioSamples(std::span<const uint8_t> pcm, double arrival) {
    auto& d = *impl_;
    if (d.ctx && !d.pendingVideo.empty()) {
        // Held with the run's first frames, so that the file gets them in arrival order.
        d.pendingAudio.push_back({{pcm.begin(), pcm.end()}, arrival});
        if (arrival - d.pendingVideo.front().arrival >= kAnchorWaitSeconds) d.anchorHeldRun();
    } else if (d.ctx) {
        d.writeAudio(pcm, arrival, true);
    } else if (!d.pendingVideo.empty()) {
        d.pendingAudio.push_back({{pcm.begin(), pcm.end()}, arrival});
    } else if (!d.started) {
        d.earlyAudio.push_back({{pcm.begin(), pcm.end()}, arrival});
        while (arrival - d.earlyAudio.front().arrival > kAnchorWaitSeconds)
            d.earlyAudio.pop_front();
    }
}

std::string Recorder::onPhoto(std::span<const uint8_t> jpeg) {
    auto& d = *impl_;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        d.error = "a still that is not a JPEG file was not saved";
        platform::logLine("Still: %s", d.error.c_str());
        return "";
    }
    // A stream's stills go to the working folder, as vistrelo-photo-001.jpg ...
    const std::filesystem::path base(d.stream ? std::string("vistrelo") : d.basePath);
    for (int tries = 0; tries < 100000; ++tries) {
        char name[64];
        std::snprintf(name, sizeof name, "-photo-%03d.jpg", ++d.photoNumber);
        const auto path = (base.parent_path() / (base.stem().string() + name)).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) continue;  // never overwrite an earlier still
        if (fd < 0) {
            // A still that cannot be saved does not stop the recording: no fail() here.
            d.error = "cannot save " + path + ": " + std::strerror(errno);
            platform::logLine("Still: %s", d.error.c_str());
            return "";
        }
        size_t done = 0;
        while (done < jpeg.size()) {
            const ssize_t n = ::write(fd, jpeg.data() + done, jpeg.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        const bool ok = done == jpeg.size() && ::close(fd) == 0;
        if (!ok) {
            d.error = "cannot write " + path;
            platform::logLine("Still: %s", d.error.c_str());
            ::unlink(path.c_str());
            return "";
        }
        return path;
    }
    return "";
}

void Recorder::onDisconnect() {
    auto& d = *impl_;
    d.settleRun();
    d.flush();
    d.resetRun();
    d.pendingVideo.clear();
    d.pendingAudio.clear();
    d.earlyAudio.clear();
}

void Recorder::close() {
    impl_->settleRun();
    impl_->closeSegment();
}

void Recorder::setLength(double seconds) {
    impl_->length = std::max(0.0, seconds);
}

double Recorder::elapsed(double now) const {
    return impl_->started ? std::max(0.0, now - impl_->origin) : 0.0;
}

bool Recorder::started() const {
    return impl_->started;
}

double Recorder::mediaSeconds() const {
    const auto& d = *impl_;
    if (!d.started) return 0;
    if (!d.ctx) return d.closedMedia;
    const double offset = d.segOrigin - d.origin;
    const double videoEnd =
        d.videoAtLength      ? *d.length
        : d.lastVideoPts < 0 ? offset
                             : offset + static_cast<double>(d.lastVideoPts + d.lastDuration) / 1e6;
    double end = videoEnd;
    if (d.ast)
        end = std::min(end, d.audioAtLength
                                ? *d.length
                                : offset + static_cast<double>(d.audioNext) / d.segAudio.rate);
    if (d.length) end = std::min(end, *d.length);
    return std::max(0.0, end);
}

bool Recorder::failed() const {
    return impl_->failed;
}

const std::vector<std::string>& Recorder::segments() const {
    return impl_->segmentPaths;
}

uint64_t Recorder::bytesWritten() const {
    uint64_t bytes = impl_->closedBytes;
    if (impl_->ctx && impl_->ctx->pb)
        bytes += static_cast<uint64_t>(std::max<int64_t>(avio_tell(impl_->ctx->pb), 0));
    return bytes;
}

const std::string& Recorder::lastError() const {
    return impl_->error;
}

}  // namespace vistrelo::tv
