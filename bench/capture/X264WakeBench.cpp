// x264 alone, called two ways in one run: on the pacing thread as its timer wakes it, and on a
// thread that a condition variable wakes, as the program's compression session calls it. Two
// encoders with the live settings, each with its own copy of the synthetic frames, get every
// frame half a frame interval apart; which goes first after the tick turns from round to round.
// What it shows: whether x264's call itself takes longer on a woken thread, apart from anything
// the program does around it.
//
//   bench_x264_wake [--seconds N] [--rounds N] [--threads N] [--height 720|1080]
//                   [--wait condition|timer|spin|poll]
//
// --wait says how the second thread waits for its frame: on a condition variable that the pacer
// notifies (the default, as the compression session's thread), asleep until the frame's time
// (a timer wakes it, as the pacer), spinning, or asleep on a timer to shortly before the frame
// is due and then looking for it every 50 us.
//
// Run it under taskset on an otherwise idle machine.
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "X264Alone.h"
#include "platform/H264EncoderSettings.h"

namespace {

using namespace vistrelo;
using bench::now;

// How the second thread waits for its job: on a condition variable (as the compression
// session's thread does), spinning on it, asleep until a given time (as the pacer does), or
// asleep on a timer to shortly before the job is due and then looking for it at short steps.
enum class Wait { Condition, Spin, Timer, Poll };
Wait waitMode = Wait::Condition;

// One job at a time, run on its own thread, which waits as waitMode says in between.
class WokenThread {
  public:
    WokenThread() : thread_([this] { run(); }) {}
    ~WokenThread() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    // The job runs at once, or (Wait::Timer) at `at`.
    void post(std::function<void()> job, std::chrono::steady_clock::time_point at) {
        {
            std::lock_guard lock(mutex_);
            job_ = std::move(job);
            at_ = at;
            posted_.fetch_add(1);
        }
        cv_.notify_one();
    }
    void waitIdle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return !job_ && !busy_; });
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (waitMode == Wait::Poll && lastJob_ > 0) {
                // Asleep on a timer until shortly before the next job is due, then looking for
                // it every 50 us for a while, so that it is found by a timer's wake-up.
                const double due = lastJob_ + 1.0 / 30 - 0.0005;
                cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, due - now())),
                             [&] { return stop_.load(); });
                for (int k = 0; k < 40 && !job_ && !stop_; ++k) {
                    lock.unlock();
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    lock.lock();
                }
            }
            if (waitMode == Wait::Spin) {
                lock.unlock();
                while (posted_.load() == taken_ && !stop_) {
                }
                lock.lock();
            }
            cv_.wait(lock, [&] { return stop_.load() || bool(job_); });
            if (stop_) return;
            ++taken_;
            lastJob_ = now();
            auto job = std::move(job_);
            job_ = nullptr;
            busy_ = true;
            const auto at = at_;
            lock.unlock();
            if (waitMode == Wait::Timer) std::this_thread::sleep_until(at);
            job();
            lock.lock();
            busy_ = false;
            idle_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_, idle_;
    std::function<void()> job_;                 // guarded by mutex_
    bool busy_ = false;                         // guarded by mutex_
    std::atomic<bool> stop_{false};             // set under mutex_; read without it while spinning
    std::chrono::steady_clock::time_point at_;  // guarded by mutex_
    std::atomic<uint64_t> posted_{0};
    uint64_t taken_ = 0;  // this thread only
    double lastJob_ = 0;  // this thread only
    std::thread thread_;
};

struct Round {
    std::vector<double> pacerMs, wokenMs;  // from the stamp to the call's return, sorted
    bool wokenFirst = false;
    int pacerMoves = 0, wokenMoves = 0;  // calls made on another core than the call before
};

// Counts a call made on another core than the one before it.
void noteCore(int& last, int& moves) {
    const int core = sched_getcpu();
    if (last >= 0 && core != last) ++moves;
    last = core;
}

Round runRound(const std::vector<platform::VideoFrameBuffer>& pool, int32_t w, int32_t h,
               int frames, int threads, bool wokenFirst) {
    const auto settings = platform::kLiveLinkEncoder;
    bench::X264AloneEncoder onPacer(w, h, threads, settings), onWoken(w, h, threads, settings);
    const std::vector<platform::VideoFrameBuffer> pacerPool = pool, wokenPool = pool;
    WokenThread woken;
    Round round;
    round.wokenFirst = wokenFirst;
    std::mutex wokenMutex;
    const auto halfAFrame = std::chrono::microseconds(1'000'000 / 60);
    int pacerCore = -1, wokenCore = -1;
    const auto encodeOnPacer = [&](int i) {
        noteCore(pacerCore, round.pacerMoves);
        const double stamp = now();
        onPacer.encode(pacerPool[size_t(i) % pacerPool.size()], stamp);
        round.pacerMs.push_back((now() - stamp) * 1000.0);
    };
    const auto encodeOnWoken = [&](int i, std::chrono::steady_clock::time_point at) {
        woken.post(
            [&, i] {
                const double stamp = now();
                noteCore(wokenCore, round.wokenMoves);
                onWoken.encode(wokenPool[size_t(i) % wokenPool.size()], stamp);
                std::lock_guard lock(wokenMutex);
                round.wokenMs.push_back((now() - stamp) * 1000.0);
            },
            at);
    };
    const auto start = std::chrono::steady_clock::now() + halfAFrame;
    for (int i = 0; i < frames; ++i) {
        const auto tick = start + 2 * i * halfAFrame;
        const auto wokenAt = wokenFirst ? tick : tick + halfAFrame;
        // Timer: the job is posted ahead and the thread sleeps to its time itself.
        const bool ahead = waitMode == Wait::Timer;
        if (ahead) {
            woken.waitIdle();
            encodeOnWoken(i, wokenAt);
        }
        std::this_thread::sleep_until(tick);
        if (wokenFirst) {
            if (!ahead) encodeOnWoken(i, wokenAt);
            std::this_thread::sleep_until(tick + halfAFrame);
            woken.waitIdle();
            encodeOnPacer(i);
        } else {
            encodeOnPacer(i);
            std::this_thread::sleep_until(tick + halfAFrame);
            if (!ahead) encodeOnWoken(i, wokenAt);
        }
    }
    woken.waitIdle();
    std::sort(round.pacerMs.begin(), round.pacerMs.end());
    std::sort(round.wokenMs.begin(), round.wokenMs.end());
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10, rounds = 6, threads = 4, height = 1080;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--wait") {
            const std::string m = argv[i + 1];
            waitMode = m == "spin"    ? Wait::Spin
                       : m == "timer" ? Wait::Timer
                       : m == "poll"  ? Wait::Poll
                                      : Wait::Condition;
            continue;
        }
        if (a == "--seconds")
            seconds = v;
        else if (a == "--rounds")
            rounds = v;
        else if (a == "--threads")
            threads = v;
        else if (a == "--height")
            height = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    const int32_t h = height, w = height == 1080 ? 1920 : height * 16 / 9;
    const auto pool = bench::syntheticFrames(w, h, 90);
    std::printf(
        "x264 alone at %dx%d, %d sliced threads, %d rounds of %d s after a warm-up, the "
        "woken thread's call minus the pacing thread's (ms):\n",
        w, h, threads, rounds, seconds);
    runRound(pool, w, h, 60, threads, false);  // warm-up
    std::vector<double> d50[2], d99[2];
    for (int r = 0; r < rounds; ++r) {
        const Round round = runRound(pool, w, h, seconds * 30, threads, r % 2 == 1);
        const double p50 =
            bench::percentile(round.wokenMs, 0.5) - bench::percentile(round.pacerMs, 0.5);
        const double p99 =
            bench::percentile(round.wokenMs, 0.99) - bench::percentile(round.pacerMs, 0.99);
        d50[r % 2].push_back(p50);
        d99[r % 2].push_back(p99);
        std::printf(
            "round %d (%s first): pacer p50 %.2f p99 %.2f, woken p50 %.2f p99 %.2f, "
            "difference p50 %+.2f p99 %+.2f; calls on another core than the last: "
            "pacer %d, woken %d of %d\n",
            r + 1, round.wokenFirst ? "woken" : "pacer", bench::percentile(round.pacerMs, 0.5),
            bench::percentile(round.pacerMs, 0.99), bench::percentile(round.wokenMs, 0.5),
            bench::percentile(round.wokenMs, 0.99), p50, p99, round.pacerMoves, round.wokenMoves,
            seconds * 30);
    }
    std::printf(
        "median difference, pacer first: p50 %+.2f p99 %+.2f; woken first: p50 %+.2f "
        "p99 %+.2f\n",
        bench::median(d50[0]), bench::median(d99[0]), bench::median(d50[1]), bench::median(d99[1]));
    return 0;
}
