#pragma once

#include <algorithm>
#include <cstdint>

namespace vistrelo::platform {

enum class H264Profile { Baseline, Main, High };

// The average bit rate, in bits per second, for a picture size and frame rate.
using H264BitrateRule = int32_t (*)(int32_t width, int32_t height, int32_t fps);

// The x264 configuration of one encoding path. Each path has one constant below; its backend
// and the logic that drives it read their values from there and nowhere else.
struct H264EncoderSettings {
    const char* preset = "medium";  // x264 speed preset
    const char* tune = nullptr;     // x264 tuning; nullptr: none
    H264Profile profile = H264Profile::High;
    int32_t keyFrameIntervalSeconds = 0;  // an IDR picture at least this often
    int32_t maxBFrames = 0;               // B-frames in a row, where frame reordering is allowed
    // VBV: the peak rate is the average bit rate and the buffer holds this many seconds of it,
    // so no stretch of that length carries more than its share. 0: no VBV.
    int32_t vbvSeconds = 0;
    H264BitrateRule bitrateRule = nullptr;

    constexpr int32_t keyFrameInterval(int32_t fps) const { return fps * keyFrameIntervalSeconds; }
    constexpr int32_t bitrateFor(int32_t width, int32_t height, int32_t fps) const {
        return bitrateRule(width, height, fps);
    }
    // The VBV buffer (and peak rate window) for an average bit rate, in bytes; 0: no VBV.
    constexpr int32_t vbvBufferBytes(int32_t bitrate) const { return bitrate / 8 * vbvSeconds; }
};

// w x h x 30 x 1.2 x 0.07 (about 0.084 bit per pixel at 30 frames per second), truncated. The
// frame count is 30 whatever `fps` says: the live stream always runs at 30. The product wraps in
// 32-bit arithmetic as it always has (the sizes here stay far below that).
constexpr int32_t liveLinkBitrate(int32_t width, int32_t height, int32_t /*fps*/) {
    const int32_t pixelsPerSecond = int32_t(uint32_t(width) * uint32_t(height) * 30u);
    return int32_t(double(pixelsPerSecond) * 1.2 * 0.07);
}

// 0.1 bit per pixel (2.8 Mbit/s for 1280x720 at 30 fps), held between 100 kbit/s and 20 Mbit/s.
constexpr int32_t movieWriterBitrate(int32_t width, int32_t height, int32_t fps) {
    const int64_t bits = int64_t{width} * height * fps / 10;
    return static_cast<int32_t>(std::clamp<int64_t>(bits, 100000, 20000000));
}

// The live link: H264Encode over the x264 compression session, to the receiver.
inline constexpr H264EncoderSettings kLiveLinkEncoder{
    .preset = "superfast",
    .tune = nullptr,
    .profile = H264Profile::Baseline,
    .keyFrameIntervalSeconds = 8,
    .maxBFrames = 3,
    .vbvSeconds = 1,
    .bitrateRule = liveLinkBitrate,
};

// The movie writer: the file-tailing encoder's movies, and through them the RTSP stream.
inline constexpr H264EncoderSettings kMovieWriterEncoder{
    .preset = "veryfast",
    .tune = nullptr,
    .profile = H264Profile::High,
    .keyFrameIntervalSeconds = 2,
    .maxBFrames = 2,
    .vbvSeconds = 0,
    .bitrateRule = movieWriterBitrate,
};

// Where the two paths differ, and why:
// - Profile and reordering. The receiver shows each frame as it arrives, so the live link is
//   Baseline and never reorders (its Baseline caller never allows reordering, so its three
//   B-frames apply only to a Main-profile session, which nothing builds). The movie path is a
//   recording read back from the file: High profile with two B-frames spends fewer bits on the
//   same picture, and the tail reader restores display order from the picture order counts.
// - Key frames. The receiver asks for a key frame whenever it needs one, and every capture run
//   starts a new encoder with one, so the live link only needs a rare one (8 s). RTSP players
//   join at any time and lost RTP packets are not repaired, so the movie path sends one every
//   2 s to bound how long a player waits for, or shows, a broken picture.
// - VBV. The link carries the stream through a send queue with a cap: the one-second VBV keeps
//   any second at its share. On the movie path a VBV would make x264 plan over its look-ahead
//   and hold frames back before they reach the file; the players buffer instead.
// - Preset and bit-rate rule. Nothing in either path needs these to differ: the live values
//   come from the link's original rule and a preset that keeps 1080p30 at about half of one
//   desktop core; the movie path's were chosen on their own. They stay as they are, so that
//   neither stream changes.

}  // namespace vistrelo::platform
