#pragma once

// Every x264_encoder_encode call of the process, timed where it is made. The bench is linked
// with --wrap=x264_encoder_encode, so the calls of the program's compression session (on its
// output thread) and those of x264-alone both pass through here and are timed the same way.

#include <cstdint>
#include <vector>

namespace vistrelo::bench {

struct X264Call {
    const void* encoder = nullptr;  // the x264_t handle called
    int64_t pts = 0;                // of the picture handed in
    double start = 0;
    double end = 0;  // both on bench::now()'s clock
    int size = 0;    // what the call returned: bytes out, 0 for none, < 0 for a failure
};

// Forgets the calls logged so far.
void clearX264Calls();
// The calls since the last clear, in the order they ended.
std::vector<X264Call> takeX264Calls();

}  // namespace vistrelo::bench
