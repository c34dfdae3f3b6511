#include "platform/linux/X264Compression.h"

#include <cstdint>
// clang-format off
#include <x264.h>
// clang-format on

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Log.h"

namespace vistrelo::platform::linux_backend {
namespace {

// At most this many frames wait for the encoder. Under overload the oldest waiting frame gives
// way to the newest (a key frame asked of it moves on to the newest), so what is encoded stays
// fresh and a waiting frame never adds more than a frame interval of delay.
constexpr size_t kMaxPendingFrames = 2;

// Appends the AVC decoder configuration record (ISO/IEC 14496-15, 5.3.3.1) for one SPS and PPS.
std::vector<uint8_t> buildAvcC(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
    std::vector<uint8_t> r;
    if (sps.size() < 4 || sps.size() > 0xFFFF || pps.empty() || pps.size() > 0xFFFF) {
        return r;
    }
    r.push_back(1);       // configurationVersion
    r.push_back(sps[1]);  // AVCProfileIndication
    r.push_back(sps[2]);  // profile_compatibility
    r.push_back(sps[3]);  // AVCLevelIndication
    r.push_back(0xFF);    // reserved '111111' + lengthSizeMinusOne = 3
    r.push_back(0xE1);    // reserved '111' + numOfSequenceParameterSets = 1
    r.push_back(uint8_t(sps.size() >> 8));
    r.push_back(uint8_t(sps.size()));
    r.insert(r.end(), sps.begin(), sps.end());
    r.push_back(1);  // numOfPictureParameterSets
    r.push_back(uint8_t(pps.size() >> 8));
    r.push_back(uint8_t(pps.size()));
    r.insert(r.end(), pps.begin(), pps.end());
    const uint8_t profile = sps[1];
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        r.push_back(0xFC | 1);  // chroma_format = 4:2:0 (x264 here only takes NV12 input)
        r.push_back(0xF8 | 0);  // bit_depth_luma_minus8
        r.push_back(0xF8 | 0);  // bit_depth_chroma_minus8
        r.push_back(0);         // numOfSequenceParameterSetExt
    }
    return r;
}

struct Job {
    VideoFrameBuffer frame;  // a copy, when the caller's planes may not be kept
    VideoFrame view;         // what is encoded: the copy, or the caller's kept planes
    bool forceKeyFrame = false;
};

// Everything the output thread uses; shared so that a session invalidated while its output
// function still runs can let the thread finish on its own.
// Threading: mutex guards the queue, the flags and the parameters; encMutex guards the x264
// handle (output thread, and reconfiguration from the owner's thread).
struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Job> jobs;                 // guarded by mutex
    std::vector<VideoFrameBuffer> spare;  // guarded by mutex
    bool invalid = false;                 // guarded by mutex
    bool inOutput = false;                // guarded by mutex
    x264_param_t param{};                 // guarded by mutex until opened, then by encMutex
    bool baseline = true;                 // guarded by mutex
    int64_t dataRateLimit = 0;            // guarded by mutex (bytes per second; 0 = none)
    CompressionSession::Output output;    // set at construction

    std::mutex encMutex;
    x264_t* enc = nullptr;         // guarded by encMutex
    std::vector<uint8_t> avcC;     // written when opened, under encMutex
    int64_t lastPts = INT64_MIN;   // output thread only
    std::vector<uint8_t> outData;  // output thread only
    std::vector<uint8_t> outAvcC;  // output thread only

    ~State() {
        if (enc != nullptr) {
            x264_encoder_close(enc);
        }
    }

    // Under encMutex.
    bool openLocked() {
        if (enc != nullptr) {
            return true;
        }
        x264_param_t p;
        {
            std::lock_guard lock(mutex);
            p = param;
            if (dataRateLimit > 0) {
                p.rc.i_vbv_max_bitrate = int(dataRateLimit * 8 / 1000);
                p.rc.i_vbv_buffer_size = int(dataRateLimit * 8 / 1000);
            }
            if (x264_param_apply_profile(&p, baseline ? "baseline" : "main") < 0) {
                return false;
            }
        }
        enc = x264_encoder_open(&p);
        if (enc == nullptr) {
            logLine("x264_encoder_open failed (%dx%d)", p.i_width, p.i_height);
            return false;
        }
        x264_nal_t* nals = nullptr;
        int n = 0;
        std::vector<uint8_t> sps, pps;
        if (x264_encoder_headers(enc, &nals, &n) >= 0) {
            for (int i = 0; i < n; ++i) {
                // b_annexb = 0: each payload starts with its 4-byte size.
                if (nals[i].i_payload <= 4) {
                    continue;
                }
                std::vector<uint8_t> body(nals[i].p_payload + 4,
                                          nals[i].p_payload + nals[i].i_payload);
                if (nals[i].i_type == NAL_SPS && sps.empty()) {
                    sps = std::move(body);
                } else if (nals[i].i_type == NAL_PPS && pps.empty()) {
                    pps = std::move(body);
                }
            }
        }
        avcC = buildAvcC(sps, pps);
        return true;
    }

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return invalid || !jobs.empty(); });
                if (invalid) {
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            encode(job);
            job.view = VideoFrame{};  // lets the caller's planes go
            std::lock_guard lock(mutex);
            if (!job.frame.y.empty() && spare.size() < kMaxPendingFrames) {
                spare.push_back(std::move(job.frame));
            }
        }
    }

    void encode(Job& job) {
        std::unique_lock encLock(encMutex);
        if (!openLocked()) {
            return;
        }
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        // x264 only reads the input planes.
        in.img.plane[0] = const_cast<uint8_t*>(job.view.y.data());
        in.img.i_stride[0] = job.view.yStride;
        in.img.plane[1] = const_cast<uint8_t*>(job.view.uv.data());
        in.img.i_stride[1] = job.view.uvStride;
        in.i_type = job.forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
        int64_t pts = std::llround(job.view.time * 1e6);
        if (pts <= lastPts) {
            pts = lastPts + 1;  // x264 needs increasing times
        }
        lastPts = pts;
        in.i_pts = pts;
        x264_nal_t* nals = nullptr;
        int n = 0;
        const int size = x264_encoder_encode(enc, &nals, &n, &in, &out);
        if (size <= 0 || n <= 0) {
            if (size < 0) {
                logLine("x264_encoder_encode: %d", size);
            }
            return;
        }
        // The payloads of one picture are consecutive in memory. Copied out, so that the output
        // runs without encMutex (x264 reuses its buffer at the next call).
        outData.assign(nals[0].p_payload, nals[0].p_payload + size);
        outAvcC = avcC;
        EncodedSample s;
        s.data = outData;
        s.keyFrame = out.b_keyframe != 0;
        s.pts = double(out.i_pts) / 1e6;
        s.dts = double(out.i_dts) / 1e6;
        s.avcC = outAvcC;
        encLock.unlock();
        {
            std::lock_guard lock(mutex);
            if (invalid) {
                return;
            }
            inOutput = true;
        }
        output(s);
        std::lock_guard lock(mutex);
        inOutput = false;
    }
};

class X264Session final : public CompressionSession {
  public:
    X264Session(const X264CompressionFactory::Tuning& tuning, int sliceThreads, int32_t w,
                int32_t h, Output output)
        : state_(std::make_shared<State>()),
          sliceThreads_(sliceThreads),
          reorderingBFrames_(tuning.reorderingBFrames),
          width_(w),
          height_(h) {
        x264_param_t& p = state_->param;
        x264_param_default_preset(&p, tuning.preset.c_str(),
                                  tuning.tune.empty() ? nullptr : tuning.tune.c_str());
        p.i_width = w;
        p.i_height = h;
        p.i_csp = X264_CSP_NV12;
        p.b_annexb = 0;
        p.b_repeat_headers = 0;
        p.i_log_level = X264_LOG_ERROR;
        p.i_timebase_num = 1;
        p.i_timebase_den = 1000000;
        p.rc.i_rc_method = X264_RC_ABR;
        state_->output = std::move(output);
        auto st = state_;
        thread_ = std::thread([st] { st->run(); });
    }
    ~X264Session() override { invalidate(); }

    int setProperty(CompressionProperty prop, int64_t v) override {
        State& s = *state_;
        std::unique_lock encLock(s.encMutex);
        std::lock_guard lock(s.mutex);
        if (s.invalid) {
            return kCompressionErrorInvalidSession;
        }
        x264_param_t& p = s.param;
        switch (prop) {
            case CompressionProperty::MaxKeyFrameInterval:
                if (v < 1 || v > 100000) return kCompressionErrorBadArgument;
                p.i_keyint_max = int(v);
                break;
            case CompressionProperty::ExpectedFrameRate:
                if (v < 1 || v > 240) return kCompressionErrorBadArgument;
                p.i_fps_num = uint32_t(v);
                p.i_fps_den = 1;
                break;
            case CompressionProperty::AllowFrameReordering:
                p.i_bframe = v ? reorderingBFrames_ : 0;
                break;
            case CompressionProperty::AverageBitRate:
                if (v < 1000 || v > INT32_MAX) return kCompressionErrorBadArgument;
                p.rc.i_rc_method = X264_RC_ABR;
                p.rc.i_bitrate = int(v / 1000);
                break;
            case CompressionProperty::DataRateLimit:
                if (v < 0 || v > INT32_MAX) return kCompressionErrorBadArgument;
                s.dataRateLimit = v;
                p.rc.i_vbv_max_bitrate = int(v * 8 / 1000);
                p.rc.i_vbv_buffer_size = int(v * 8 / 1000);
                break;
            case CompressionProperty::RealTime:
                if (v) {
                    // Reordering stays with AllowFrameReordering.
                    p.rc.i_lookahead = 0;
                    p.i_sync_lookahead = 0;
                    p.b_sliced_threads = sliceThreads_ > 1 ? 1 : 0;
                    p.i_threads = sliceThreads_;
                    // The frame-cost analysis of the rate control runs on every slice thread
                    // too: on one it was a quarter of a 1080p frame's time.
                    p.i_lookahead_threads = sliceThreads_;
                    p.rc.b_mb_tree = 0;
                    p.b_vfr_input = 0;
                }
                break;
            case CompressionProperty::ProfileLevel:
                if (v != kProfileBaselineAutoLevel && v != kProfileMainAutoLevel) {
                    return kCompressionErrorBadArgument;
                }
                s.baseline = v == kProfileBaselineAutoLevel;
                p.i_level_idc = -1;
                break;
            case CompressionProperty::EntropyModeCabac:
                p.b_cabac = v ? 1 : 0;
                break;
        }
        if (s.enc != nullptr) {
            if (prop != CompressionProperty::AverageBitRate &&
                prop != CompressionProperty::DataRateLimit) {
                return kCompressionErrorBadArgument;  // fixed once encoding started
            }
            x264_param_t cur;
            x264_encoder_parameters(s.enc, &cur);
            cur.rc.i_bitrate = p.rc.i_bitrate;
            cur.rc.i_vbv_max_bitrate = p.rc.i_vbv_max_bitrate;
            cur.rc.i_vbv_buffer_size = p.rc.i_vbv_buffer_size;
            if (x264_encoder_reconfig(s.enc, &cur) < 0) {
                return kCompressionErrorEncoderFailed;
            }
        }
        return kCompressionOk;
    }

    std::optional<int64_t> property(CompressionProperty prop) const override {
        State& s = *state_;
        std::unique_lock encLock(s.encMutex);
        std::lock_guard lock(s.mutex);
        // The values asked for (x264 applies a reconfiguration at its next frame).
        const x264_param_t& p = s.param;
        switch (prop) {
            case CompressionProperty::MaxKeyFrameInterval:
                return p.i_keyint_max;
            case CompressionProperty::ExpectedFrameRate:
                return p.i_fps_num / std::max(1u, p.i_fps_den);
            case CompressionProperty::AllowFrameReordering:
                return p.i_bframe > 0 ? 1 : 0;
            case CompressionProperty::AverageBitRate:
                return int64_t(p.rc.i_bitrate) * 1000;
            case CompressionProperty::DataRateLimit:
                return int64_t(p.rc.i_vbv_max_bitrate) * 1000 / 8;
            case CompressionProperty::RealTime:
                return p.rc.i_lookahead == 0 ? 1 : 0;
            case CompressionProperty::ProfileLevel:
                return s.baseline ? kProfileBaselineAutoLevel : kProfileMainAutoLevel;
            case CompressionProperty::EntropyModeCabac:
                return p.b_cabac;
        }
        return std::nullopt;
    }

    int prepareToEncodeFrames() override {
        std::lock_guard encLock(state_->encMutex);
        return state_->openLocked() ? kCompressionOk : kCompressionErrorEncoderFailed;
    }

    int encodeFrame(const VideoFrame& frame, double /*duration*/, bool force) override {
        if (!frame.planesFit() || (frame.width & 1) || (frame.height & 1)) {
            return kCompressionErrorBadFrame;
        }
        // A frame of another size (the stream turned, or a camera format above the session's
        // size) is scaled to the session's size, as a hardware encoder does.
        const bool scale = frame.width != width_ || frame.height != height_;
        State& s = *state_;
        Job job;
        job.forceKeyFrame = force;
        bool droppedOldest = false;
        {
            std::lock_guard lock(s.mutex);
            if (s.invalid) {
                return kCompressionErrorInvalidSession;
            }
            if ((scale || !frame.keepAlive) && !s.spare.empty()) {
                job.frame = std::move(s.spare.back());
                s.spare.pop_back();
            }
        }
        if (scale) {
            if (job.frame.width != width_ || job.frame.height != height_) {
                job.frame = VideoFrameBuffer::make(width_, height_);
            }
            libyuv::NV12Scale(frame.y.data(), frame.yStride, frame.uv.data(), frame.uvStride,
                              frame.width, frame.height, job.frame.yData(), job.frame.yStride,
                              job.frame.uvData(), job.frame.uvStride, width_, height_,
                              libyuv::kFilterBilinear);
            job.frame.time = frame.time;
            job.view = job.frame.view();
        } else if (frame.keepAlive) {
            job.view = frame;  // the planes stay alive with it: no copy
        } else {
            copyInto(frame, job.frame);
            job.view = job.frame.view();
        }
        {
            std::lock_guard lock(s.mutex);
            if (s.invalid) {
                return kCompressionErrorInvalidSession;
            }
            if (s.jobs.size() >= kMaxPendingFrames) {
                Job oldest = std::move(s.jobs.front());
                s.jobs.pop_front();
                job.forceKeyFrame = job.forceKeyFrame || oldest.forceKeyFrame;
                if (!oldest.frame.y.empty() && s.spare.size() < kMaxPendingFrames) {
                    s.spare.push_back(std::move(oldest.frame));
                }
                droppedOldest = true;
            }
            s.jobs.push_back(std::move(job));
        }
        s.cv.notify_one();
        if (droppedOldest) {
            logRepeating(LogPriority::Warning,
                         "x264: the encoder is busy: a waiting frame gave way to a newer one");
        }
        return kCompressionOk;
    }

    void invalidate() override {
        State& s = *state_;
        bool detach = false;
        {
            std::lock_guard lock(s.mutex);
            s.invalid = true;
            s.jobs.clear();
            // The output thread is inside the output function: it may be waiting for a lock the
            // caller holds, so don't wait for it; it finishes alone and frees the encoder.
            detach = s.inOutput ||
                     (thread_.joinable() && thread_.get_id() == std::this_thread::get_id());
        }
        s.cv.notify_all();
        if (thread_.joinable()) {
            if (detach) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }

  private:
    static void copyInto(const VideoFrame& f, VideoFrameBuffer& b) {
        if (b.width != f.width || b.height != f.height) {
            b = VideoFrameBuffer::make(f.width, f.height);
        }
        b.time = f.time;
        for (int32_t r = 0; r < f.height; ++r) {
            std::memcpy(b.y.data() + size_t(r) * size_t(b.yStride),
                        f.y.data() + size_t(r) * size_t(f.yStride), size_t(f.width));
        }
        for (int32_t r = 0; r < (f.height + 1) / 2; ++r) {
            std::memcpy(b.uv.data() + size_t(r) * size_t(b.uvStride),
                        f.uv.data() + size_t(r) * size_t(f.uvStride), size_t(b.uvStride));
        }
    }

    std::shared_ptr<State> state_;
    const int sliceThreads_;
    const int reorderingBFrames_;
    const int32_t width_, height_;
    std::thread thread_;  // owner's thread only
};

}  // namespace

namespace {

#if defined(__SANITIZE_THREAD__)
#define VISTRELO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VISTRELO_UNDER_TSAN 1
#endif
#endif

// Slices past the core count only add overhead; one core gets one unsliced thread.
int automaticSliceThreads() {
#if defined(VISTRELO_UNDER_TSAN)
    // Under ThreadSanitizer x264's own workers only slow its intercepted copies down (they
    // never call into this program), and the encoder would fall behind real time.
    return 1;
#endif
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, X264CompressionFactory::kAutomaticSliceThreads);
}

}  // namespace

X264CompressionFactory::X264CompressionFactory(const H264EncoderSettings& settings,
                                               int sliceThreads)
    : tuning_{settings.preset, settings.tune ? settings.tune : "", settings.maxBFrames},
      sliceThreads_(sliceThreads <= 0 ? automaticSliceThreads() : std::min(sliceThreads, 16)) {}

std::unique_ptr<CompressionSession> X264CompressionFactory::create(
    int32_t width, int32_t height, CompressionSession::Output output) {
    if (width < 16 || height < 16 || width > 8192 || height > 8192 || (width & 1) || (height & 1) ||
        !output) {
        return nullptr;
    }
    return std::make_unique<X264Session>(tuning_, sliceThreads_, width, height, std::move(output));
}

}  // namespace vistrelo::platform::linux_backend
