#pragma once

// Pieces the live-encoding benches share: the synthetic camera's frames, a 30 fps pacer, CPU
// clocks, percentiles, and loopback receivers that time each picture's arrival.

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/VideoFrame.h"

namespace vistrelo::bench {

inline double now() {
    return platform::monotonicSeconds();
}

// CPU seconds of the whole process (every thread), user and system.
inline double processCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of one thread of this process, read from any thread.
inline double threadCpu(pthread_t thread) {
    clockid_t id{};
    if (pthread_getcpuclockid(thread, &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Sleeps to the next tick of a fixed frame rate; a late tick is not made up with a burst
// beyond the one frame that is due.
class Pacer {
  public:
    explicit Pacer(int fps) : interval_(std::chrono::nanoseconds(1'000'000'000 / fps)) {}
    void wait() {
        std::this_thread::sleep_until(next_);
        next_ = std::max(next_ + interval_, std::chrono::steady_clock::now() - interval_);
    }

  private:
    std::chrono::nanoseconds interval_;
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
};

// The value at fraction q (0..1) of sorted values, by nearest rank; 0 when empty.
inline double percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<size_t>(q * double(sorted.size()) + 0.999999);
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `count` frames of the synthetic back camera at w x h: a moving pattern with a slow zoom.
std::vector<platform::VideoFrameBuffer> syntheticFrames(int32_t w, int32_t h, int count);

// The x264 options text ("cabac=0 ref=1 ...") of the version SEI in `bytes`, empty if none.
std::string x264OptionsIn(const uint8_t* bytes, size_t size);

}  // namespace vistrelo::bench
