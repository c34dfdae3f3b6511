/*
 * Draws a set of camera pictures in advance, which callers can replay in a loop while timing, and
 * pulls x264's option text out of encoded bytes.
 */
#include "BenchSupport.h"

#include <algorithm>

#include "platform/sim/SyntheticCamera.h"

namespace vistrelo::bench {

std::vector<platform::VideoFrameBuffer> syntheticFrames(int32_t w, int32_t h, int count) {
    platform::sim::SyntheticCamera cam(platform::sim::backCameraTraits());
    std::vector<platform::VideoFrameBuffer> frames;
    platform::VideoFrameBuffer scene = platform::VideoFrameBuffer::make(w, h);
    for (int i = 0; i < count; ++i) {
        platform::VideoFrameBuffer out = platform::VideoFrameBuffer::make(w, h);
        platform::sim::SyntheticCamera::DrawState st;
        st.frameNumber = uint64_t(i);
        // With count 90, frame 45 gets 1.25 and the last about 1.494, so 1.5 is never reached.
        st.zoom = 1.0 + 0.5 * double(i) / count;
        cam.draw(st, scene, out);
        frames.push_back(std::move(out));
    }
    return frames;
}

std::string x264OptionsIn(const uint8_t* bytes, size_t size) {
    static const char kMark[] = "options: ";
    const uint8_t* end = bytes + size;
    // The - 1 drops the literal's closing zero, which does not follow the mark in the stream.
    const uint8_t* at = std::search(bytes, end, kMark, kMark + sizeof kMark - 1);
    if (at == end) return {};
    at += sizeof kMark - 1;
    // Without a zero byte the text runs to the end of the input.
    const uint8_t* stop = std::find(at, end, uint8_t{0});
    return std::string(at, stop);
}

}  // namespace vistrelo::bench
