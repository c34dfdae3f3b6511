/*
 * Runs x264 directly on the calling thread and times it frame by frame at a 30 fps pace.
 * liveParameters turns the settings into x264 parameters; the constructor opens an encoder with
 * them and keeps the option text and configuration record found in its header NAL units; encode
 * then passes single NV12 frames through. timeX264Alone drives that sequence over a pool of frames
 * and gathers times, sizes and CPU use. If the encoder does not open, its handle stays null and
 * the timed run comes back with zero counts.
 */
#include "X264Alone.h"

#include <cstdint>
// clang-format off
#include <x264.h>
// clang-format on

#include <algorithm>
#include <cmath>

#include "BenchSupport.h"
#include "capture/H264Encode.h"

namespace vistrelo::bench {
namespace {

// What H264Encode asks of the x264 compression session, property by property, and what the
// session makes of it (platform/linux/X264Compression.cpp). The bench checks the result: it
// prints x264's own option text of each encoder side by side.
x264_param_t liveParameters(int32_t w, int32_t h, int threads,
                            const platform::H264EncoderSettings& settings) {
    x264_param_t p;
    x264_param_default_preset(&p, settings.preset, settings.tune);
    p.i_width = w;
    p.i_height = h;
    p.i_csp = X264_CSP_NV12;
    // Each NAL unit then starts with a 4-byte size instead of a start code, which the
    // constructor's 4-byte skip and the record's 0xFF byte rely on.
    p.b_annexb = 0;
    p.b_repeat_headers = 0;
    p.i_log_level = X264_LOG_ERROR;
    p.i_timebase_num = 1;
    p.i_timebase_den = 1000000;
    const int32_t bitrate = capture::liveBitrateForSize(w, h);
    p.i_keyint_max = settings.keyFrameInterval(30);  // MaxKeyFrameInterval
    p.i_fps_num = 30;                                // ExpectedFrameRate
    p.i_fps_den = 1;
    p.i_bframe = 0;                  // AllowFrameReordering: no (Baseline)
    p.rc.i_rc_method = X264_RC_ABR;  // AverageBitRate
    p.rc.i_bitrate = bitrate / 1000;
    const int64_t dataRateLimit = settings.vbvBufferBytes(bitrate);  // DataRateLimit
    // Bytes become kilobits: a limit of 250000 bytes gives 2000. Using one number for both rate
    // and size makes the buffer hold one second at the peak rate.
    p.rc.i_vbv_max_bitrate = int(dataRateLimit * 8 / 1000);
    p.rc.i_vbv_buffer_size = int(dataRateLimit * 8 / 1000);
    p.rc.i_lookahead = 0;  // RealTime
    p.i_sync_lookahead = 0;
    p.b_sliced_threads = threads > 1 ? 1 : 0;
    p.i_threads = threads;
    p.i_lookahead_threads = threads;
    p.rc.b_mb_tree = 0;
    // Rate control goes by the fixed 30 fps, not by the clock-based timestamps, so pacing jitter
    // does not shift the bit budget.
    p.b_vfr_input = 0;
    p.i_level_idc = -1;  // ProfileLevel: Baseline, automatic level
    x264_param_apply_profile(&p, "baseline");
    return p;
}

// The configuration record for one SPS and PPS (ISO/IEC 14496-15, 5.3.3.1), Baseline.
std::vector<uint8_t> avcCRecord(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
    if (sps.size() < 4 || pps.empty()) return {};
    // 0xFF is six reserved one bits plus 3, meaning 4-byte NAL sizes; 0xE1 is three reserved one
    // bits plus a count of one SPS. Lengths are big-endian: 300 bytes gives 0x01, 0x2C.
    std::vector<uint8_t> r = {
        1, sps[1], sps[2], sps[3], 0xFF, 0xE1, uint8_t(sps.size() >> 8), uint8_t(sps.size())};
    r.insert(r.end(), sps.begin(), sps.end());
    r.insert(r.end(), {1, uint8_t(pps.size() >> 8), uint8_t(pps.size())});
    r.insert(r.end(), pps.begin(), pps.end());
    return r;
}

}  // namespace

X264AloneEncoder::X264AloneEncoder(int32_t w, int32_t h, int threads,
                                   const platform::H264EncoderSettings& settings) {
    x264_param_t p = liveParameters(w, h, threads, settings);
    enc_ = x264_encoder_open(&p);
    if (enc_ == nullptr) return;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(enc_, &nals, &count) >= 0 && count > 0) {
        // x264 lays the payloads of one call back to back, so the first start and the last end
        // bound them all.
        const uint8_t* begin = nals[0].p_payload;
        const uint8_t* end = nals[count - 1].p_payload + nals[count - 1].i_payload;
        options_ = x264OptionsIn(begin, size_t(end - begin));
        std::vector<uint8_t> sps, pps;
        for (int i = 0; i < count; ++i) {
            const uint8_t* body = nals[i].p_payload + 4;  // past its 4-byte size
            const uint8_t* bodyEnd = nals[i].p_payload + nals[i].i_payload;
            if (nals[i].i_type == NAL_SPS && sps.empty()) sps.assign(body, bodyEnd);
            if (nals[i].i_type == NAL_PPS && pps.empty()) pps.assign(body, bodyEnd);
        }
        avcC_ = avcCRecord(sps, pps);
    }
}

X264AloneEncoder::~X264AloneEncoder() {
    if (enc_ != nullptr) x264_encoder_close(enc_);
}

int X264AloneEncoder::encode(const platform::VideoFrameBuffer& f, double captured) {
    if (enc_ == nullptr) return -1;
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<uint8_t*>(f.y.data());
    in.img.i_stride[0] = f.yStride;
    in.img.plane[1] = const_cast<uint8_t*>(f.uv.data());
    in.img.i_stride[1] = f.uvStride;
    // Microseconds match the 1/1000000 timebase: 1.5 s becomes 1500000.
    in.i_pts = std::llround(captured * 1e6);
    x264_nal_t* nals = nullptr;
    int count = 0;
    return x264_encoder_encode(enc_, &nals, &count, &in, &out);
}

// The pool must hold at least one frame when frames is above 0, since its size is the divisor that
// wraps the index.
X264AloneRun timeX264Alone(const std::vector<platform::VideoFrameBuffer>& pool, int32_t w,
                           int32_t h, int frames, int threads,
                           const platform::H264EncoderSettings& settings) {
    X264AloneRun run;
    X264AloneEncoder enc(w, h, threads, settings);
    if (!enc.opened()) return run;
    run.options = enc.options();
    run.avcC = enc.avcC();
    Pacer pacer(30);
    // Read once the encoder is open, so its setup stays out of the CPU time.
    const double cpu0 = processCpu();
    for (int i = 0; i < frames; ++i) {
        pacer.wait();
        // Stamped as the program stamps a frame it hands to its encoder.
        const double captured = now();
        const int size = enc.encode(pool[size_t(i) % pool.size()], captured);
        run.encodeMs.push_back((now() - captured) * 1000.0);
        ++run.offered;
        if (size > 0) {
            ++run.delivered;
            run.bytes += size_t(size);
        }
    }
    run.cpuSeconds = processCpu() - cpu0;
    std::sort(run.encodeMs.begin(), run.encodeMs.end());
    return run;
}

}  // namespace vistrelo::bench
