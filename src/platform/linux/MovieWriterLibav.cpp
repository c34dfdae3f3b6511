// The movie writer over libavformat ("mov") and libavcodec (libx264).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/BundleInfo.h"
#include "platform/Log.h"
#include "platform/linux/MovieWriterBackend.h"

namespace vistrelo::platform::linux_backend {

namespace {

// At 90000 ticks per second, consecutive frames at 30 fps are 3000 ticks apart.
constexpr AVRational kTimeBase{1, 90000};

// The queue is created on first use and shared by all writers, so their finish tasks run one after
// another and a slow one delays the rest.
std::shared_ptr<SerialQueue> completionQueue() {
    static const std::shared_ptr<SerialQueue> queue =
        makeThreadQueue(BundleInfo::queueLabel("moviewriter"));
    return queue;
}

// High leaves the switch and shares the final return, so a value outside the enum also gives
// "high".
const char* profileName(H264Profile profile) {
    switch (profile) {
        case H264Profile::Baseline:
            return "baseline";
        case H264Profile::Main:
            return "main";
        case H264Profile::High:
            break;
    }
    return "high";
}

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Everything the writer owns; shared with a finish task that may outlive the writer object.
// Threading: every member is guarded by mutex.
struct WriterState {
    std::mutex mutex;
    std::string path;
    MovieWriterSettings settings;
    MovieWriterStatus status = MovieWriterStatus::unknown;
    bool finishing = false;
    std::string error;
    AVFormatContext* format = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // A copy, so that it can still be asked for after release() has freed the encoder.
    std::vector<uint8_t> extradata;
    double sessionStart = 0.0;
    // The lowest possible value, so the first frame passes the test for increasing times whatever
    // its time is.
    int64_t lastPts = INT64_MIN;
    int64_t sampleEnd = 0;  // file offset after the last sample written and flushed
    bool keyFrameRequested = false;

    ~WriterState() { release(); }

    // Only records the failure and frees nothing, since callers are still using the members;
    // startWriting(), appendFrame() and finish() call release() afterwards.
    void fail(const std::string& what, int code) {
        status = MovieWriterStatus::failed;
        error = what + ": " + averror(code);
        logLine("movie writer %s: %s", path.c_str(), error.c_str());
    }

    // Can be called repeatedly and on a half-built state, as each pointer is null once freed. The
    // file is closed first because avformat_free_context() does not close it. The stream belongs
    // to the format context, so its pointer is only reset.
    void release() {
        if (format != nullptr) {
            if (format->pb != nullptr) {
                avio_closep(&format->pb);
            }
            avformat_free_context(format);
            format = nullptr;
            stream = nullptr;
        }
        avcodec_free_context(&encoder);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    // Builds the encoder, then the track, then the file, since each step needs the one before. On
    // failure it returns with whatever was made so far, and the caller must call release().
    bool open() {
        int rc = avformat_alloc_output_context2(&format, nullptr, "mov", path.c_str());
        if (rc < 0 || format == nullptr) {
            fail("no mov muxer", rc);
            return false;
        }
        // Looked up by name because the private options set below are those of libx264; another
        // H.264 encoder need not know them.
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (codec == nullptr) {
            fail("no libx264 encoder", AVERROR_ENCODER_NOT_FOUND);
            return false;
        }
        encoder = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (encoder == nullptr || frame == nullptr || packet == nullptr) {
            fail("out of memory", AVERROR(ENOMEM));
            return false;
        }
        const int fps = settings.fps > 0 ? settings.fps : 30;
        encoder->width = settings.width;
        encoder->height = settings.height;
        encoder->pix_fmt = AV_PIX_FMT_NV12;
        encoder->time_base = kTimeBase;
        encoder->framerate = AVRational{fps, 1};
        const H264EncoderSettings& x264 = settings.encoder;
        encoder->gop_size = x264.keyFrameInterval(fps);
        encoder->max_b_frames = settings.allowFrameReordering ? x264.maxBFrames : 0;
        // Frame threads delay the output by one frame each: one thread up to 720p.
        encoder->thread_count = settings.width * settings.height <= 1280 * 720 ? 1 : 2;
        if (settings.bitrate > 0) {
            encoder->bit_rate = settings.bitrate;
            if (x264.vbvSeconds > 0) {
                encoder->rc_max_rate = settings.bitrate;
                // Computed in 64 bits and then capped, because rc_buffer_size is an int: a buffer
                // of 300000000 bytes is 2400000000 bits, above the limit of 2147483647.
                const int64_t bufferBits = int64_t{x264.vbvBufferBytes(settings.bitrate)} * 8;
                encoder->rc_buffer_size =
                    static_cast<int>(std::min<int64_t>(bufferBits, INT32_MAX));
            }
        }
        // Puts the stream's parameter sets into extradata, where the muxer takes them for the
        // track description, instead of repeating them in the key frames.
        if (format->oformat->flags & AVFMT_GLOBALHEADER) {
            encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        // x264 holds a frame for as many frames as its frame-type decisions look at: the
        // B-frames (two), plus one per extra frame thread. The rate-control look-ahead adds to
        // that only with macroblock tree or a VBV, both off here, so rc-lookahead delays
        // nothing; it is kept small in case either is turned on. force-cfr: x264 would hold one
        // frame more to take each frame's duration from the next timestamp; with a constant
        // rate it takes it from the frame rate (the timestamps still pass through unchanged).
        const int lookahead = std::max(encoder->max_b_frames + 1, fps / 10);
        av_opt_set(encoder->priv_data, "preset", x264.preset, 0);
        if (x264.tune != nullptr) {
            av_opt_set(encoder->priv_data, "tune", x264.tune, 0);
        }
        av_opt_set(encoder->priv_data, "profile", profileName(x264.profile), 0);
        av_opt_set(encoder->priv_data, "b-pyramid", "none", 0);
        av_opt_set_int(encoder->priv_data, "rc-lookahead", lookahead, 0);
        av_opt_set_int(encoder->priv_data, "forced-idr", 1, 0);
        av_opt_set_int(encoder->priv_data, "mbtree", 0, 0);
        av_opt_set(encoder->priv_data, "x264-params", "sync-lookahead=0:force-cfr=1:log=0", 0);
        rc = avcodec_open2(encoder, codec, nullptr);
        if (rc < 0) {
            fail("cannot open libx264", rc);
            return false;
        }
        if (encoder->extradata != nullptr && encoder->extradata_size > 0) {
            extradata.assign(encoder->extradata, encoder->extradata + encoder->extradata_size);
        }
        stream = avformat_new_stream(format, nullptr);
        if (stream == nullptr) {
            fail("cannot add the video track", AVERROR(ENOMEM));
            return false;
        }
        stream->time_base = encoder->time_base;
        // Must follow avcodec_open2(), which fills in the extradata that is copied into the track
        // here.
        rc = avcodec_parameters_from_context(stream->codecpar, encoder);
        if (rc < 0) {
            fail("cannot describe the video track", rc);
            return false;
        }
        rc = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) {
            fail("cannot open the file", rc);
            return false;
        }
        rc = avformat_write_header(format, nullptr);  // may change stream->time_base
        if (rc < 0) {
            fail("cannot write the movie's first boxes", rc);
            return false;
        }
        // Lets a reader that follows the growing file see the first boxes before any sample
        // exists. sampleEnd stays 0 until then.
        avio_flush(format->pb);
        frame->format = encoder->pix_fmt;
        frame->width = encoder->width;
        frame->height = encoder->height;
        // The format and size must be set before this call, which derives the plane sizes from
        // them.
        rc = av_frame_get_buffer(frame, 0);
        if (rc < 0) {
            fail("cannot make a frame buffer", rc);
            return false;
        }
        status = MovieWriterStatus::writing;
        return true;
    }

    // Writes every packet the encoder has ready; each reaches the file before the next.
    bool drain() {
        for (;;) {
            const int rc = avcodec_receive_packet(encoder, packet);
            // Neither code is an error: EAGAIN means the encoder wants more input, EOF that it has
            // been flushed. The first frames can therefore succeed without writing a packet.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
                return true;
            }
            if (rc < 0) {
                fail("encoder failed", rc);
                return false;
            }
            // The muxer may have chosen another time base in avformat_write_header(), so the
            // encoder's ticks cannot be used as they are.
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // With a single track there is nothing to interleave, so packets go straight to the
            // muxer. av_write_frame() leaves ownership here, hence the unref before the result is
            // checked.
            const int written = av_write_frame(format, packet);
            av_packet_unref(packet);
            if (written < 0) {
                fail("cannot write a sample", written);
                return false;
            }
            avio_flush(format->pb);
            // Taken after the flush, so the offset does not cover bytes that are still in the
            // write buffer.
            sampleEnd = avio_tell(format->pb);
        }
    }

    // False has two meanings. A frame of the wrong size, a time that does not increase or a writer
    // that is not writing is refused with the status unchanged; a library error sets the status to
    // failed.
    bool append(const VideoFrame& in) {
        if (status != MovieWriterStatus::writing || finishing) {
            return false;
        }
        if (in.width != settings.width || in.height != settings.height || !in.planesFit()) {
            return false;
        }
        // With a session start of 10.0 a frame at 10.5 gets 45000. Rounding can give two times
        // less than a tick apart the same value, and the second frame is then refused.
        const int64_t pts = std::llround((in.time - sessionStart) * kTimeBase.den);
        if (pts <= lastPts) {
            return false;  // times must increase
        }
        // The encoder may still hold a reference to the buffer sent last time. In that case this
        // call gives the frame a new buffer, so the copy below does not alter a picture being
        // encoded.
        int rc = av_frame_make_writable(frame);
        if (rc < 0) {
            fail("cannot reuse the frame buffer", rc);
            return false;
        }
        // Copied row by row because the source stride and the encoder's linesize can differ.
        for (int row = 0; row < in.height; ++row) {
            std::memcpy(frame->data[0] + static_cast<ptrdiff_t>(row) * frame->linesize[0],
                        in.y.data() + static_cast<size_t>(row) * static_cast<size_t>(in.yStride),
                        static_cast<size_t>(in.width));
        }
        // Chroma has one byte pair for two pixels, rounded up for odd sizes: a 5x5 picture has 6
        // bytes in each of 3 rows.
        const int uvWidth = in.width + (in.width & 1);
        for (int row = 0; row < (in.height + 1) / 2; ++row) {
            std::memcpy(frame->data[1] + static_cast<ptrdiff_t>(row) * frame->linesize[1],
                        in.uv.data() + static_cast<size_t>(row) * static_cast<size_t>(in.uvStride),
                        static_cast<size_t>(uvWidth));
        }
        frame->pts = pts;
        frame->pict_type = keyFrameRequested ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        keyFrameRequested = false;
        // The encoder has room for this frame because drain() has taken out all finished packets
        // after the previous one.
        rc = avcodec_send_frame(encoder, frame);
        if (rc < 0) {
            fail("encoder refused a frame", rc);
            return false;
        }
        lastPts = pts;
        return drain();
    }

    // On the completion thread.
    void finish() {
        // The caller holds the mutex. Sending a null frame makes the encoder give up the frames it
        // still holds, drain() writes them, and only then can the trailer describe all samples. A
        // writer that never started or has failed skips this and keeps its status, so completed
        // means that the trailer was written.
        if (status == MovieWriterStatus::writing) {
            int rc = avcodec_send_frame(encoder, nullptr);
            if (rc < 0 && rc != AVERROR_EOF) {
                fail("cannot drain the encoder", rc);
            } else if (drain()) {
                rc = av_write_trailer(format);
                if (rc < 0) {
                    fail("cannot write the movie header", rc);
                } else {
                    status = MovieWriterStatus::completed;
                }
            }
        }
        release();  // closes the file
    }
};

class LibavMovieWriter final : public MovieWriter {
  public:
    LibavMovieWriter(const std::string& path, const MovieWriterSettings& settings)
        : m_state(std::make_shared<WriterState>()) {
        m_state->path = path;
        m_state->settings = settings;
    }

    ~LibavMovieWriter() override {
        std::lock_guard lock(m_state->mutex);
        // Once finishing is set, the queued task shares the state and closes the file itself, so
        // the destructor must leave it alone.
        if (!m_state->finishing) {
            // Abandoned without finishing: the file stays as far as it was written.
            m_state->release();
            if (m_state->status == MovieWriterStatus::writing) {
                m_state->status = MovieWriterStatus::cancelled;
            }
        }
    }

    bool startWriting() override {
        std::lock_guard lock(m_state->mutex);
        // A second call does not reopen the file: it returns true while writing, and false after a
        // failure or completion.
        if (m_state->status != MovieWriterStatus::unknown) {
            return m_state->status == MovieWriterStatus::writing;
        }
        if (!m_state->open()) {
            m_state->release();
            return false;
        }
        return true;
    }

    // Call this before the first frame. Each time is taken relative to this value, so a later
    // change would shift the frames that follow against those already written.
    void startSessionAtSourceTime(double seconds) override {
        std::lock_guard lock(m_state->mutex);
        m_state->sessionStart = seconds;
    }

    bool isReadyForMoreMediaData() const override {
        std::lock_guard lock(m_state->mutex);
        return m_state->status == MovieWriterStatus::writing && !m_state->finishing;
    }

    bool appendFrame(const VideoFrame& frame) override {
        std::lock_guard lock(m_state->mutex);
        const bool ok = m_state->append(frame);
        // A refused frame leaves the writer open for the next one; only a failure closes the file
        // and frees the encoder.
        if (!ok && m_state->status == MovieWriterStatus::failed) {
            m_state->release();
        }
        return ok;
    }

    MovieWriterStatus status() const override {
        std::lock_guard lock(m_state->mutex);
        return m_state->status;
    }

    std::string errorDescription() const override {
        std::lock_guard lock(m_state->mutex);
        return m_state->error;
    }

    std::vector<uint8_t> encoderExtradata() const override {
        std::lock_guard lock(m_state->mutex);
        return m_state->extradata;
    }

    // The request waits for the next frame that reaches the encoder, and several requests before
    // it produce one key frame.
    void requestKeyFrame() override {
        std::lock_guard lock(m_state->mutex);
        m_state->keyFrameRequested = true;
    }

    int64_t completeSampleEnd() const override {
        std::lock_guard lock(m_state->mutex);
        return m_state->sampleEnd;
    }

    void finishWriting(std::function<void()> completion) override {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->finishing) {
                // A repeated call does not finish again; it only has its own completion run.
                if (completion) {
                    completionQueue()->async(std::move(completion));
                }
                return;
            }
            // Set under the lock before the task is posted, so append() refuses frames from here
            // on.
            m_state->finishing = true;
        }
        // The task keeps its own reference to the state, so the writer may be destroyed at once
        // and the file is still finished.
        completionQueue()->async([state = m_state, completion = std::move(completion)] {
            {
                std::lock_guard lock(state->mutex);
                state->finish();
            }
            // Called after the lock is released, because a completion that asks for status() or
            // errorDescription() would otherwise block on the same mutex.
            if (completion) {
                completion();
            }
        });
    }

  private:
    std::shared_ptr<WriterState> m_state;
};

}  // namespace

std::unique_ptr<MovieWriter> makeLibavMovieWriter(const std::string& path,
                                                  const MovieWriterSettings& settings) {
    // Only the size is checked here; the encoder and the file are opened in startWriting(), which
    // reports their errors.
    if (settings.width <= 0 || settings.height <= 0) {
        return nullptr;
    }
    return std::make_unique<LibavMovieWriter>(path, settings);
}

}  // namespace vistrelo::platform::linux_backend
