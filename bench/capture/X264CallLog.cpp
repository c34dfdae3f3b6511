/*
 * Stands in for x264_encoder_encode at link time, forwards each call to the real function and logs
 * its timing in a mutex-guarded list that callers clear before a run and take afterwards.
 */
#include "X264CallLog.h"

#include <cstdint>
// clang-format off
#include <x264.h>
// clang-format on

#include <mutex>

#include "BenchSupport.h"

namespace vistrelo::bench {
namespace {

std::mutex callsMutex;
std::vector<X264Call> calls;  // guarded by callsMutex

}  // namespace

void clearX264Calls() {
    std::lock_guard lock(callsMutex);
    calls.clear();
}

std::vector<X264Call> takeX264Calls() {
    std::lock_guard lock(callsMutex);
    // Moving the vector out leaves the log empty for the next run.
    return std::move(calls);
}

}  // namespace vistrelo::bench

// The linker's names for the wrapped function and the real one.
extern "C" int __real_x264_encoder_encode(x264_t* h, x264_nal_t** nal, int* count,
                                          x264_picture_t* in, x264_picture_t* out);

extern "C" int __wrap_x264_encoder_encode(x264_t* h, x264_nal_t** nal, int* count,
                                          x264_picture_t* in, x264_picture_t* out) {
    using namespace vistrelo::bench;
    const double start = now();
    const int size = __real_x264_encoder_encode(h, nal, count, in, out);
    const double end = now();
    // Flush calls pass no picture, so they have no timestamp to log. The lock comes after the end
    // time, keeping any wait for it out of the measurement.
    if (in != nullptr) {
        std::lock_guard lock(callsMutex);
        calls.push_back({h, in->i_pts, start, end, size});
    }
    return size;
}
