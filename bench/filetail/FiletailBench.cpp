// Throughput of the H.264 bit reader and the SPS / slice-header parsing, and the time from
// handing a frame to the file-tailing encoder to its delivery, next to the frame interval.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "filetail/AVEncoder.h"
#include "h264/NALUnit.h"
#include "h264/POCState.h"
#include "h264/SeqParamSet.h"
#include "h264/SliceFields.h"
#include "h264/avcCHeader.h"
#include "platform/VideoFrame.h"
#include "platform/linux/MovieWriterBackend.h"

using namespace vistrelo;

namespace {

// libx264 parameter sets and slice starts of a 1280x720 High-profile stream with B-frames.
const std::vector<uint8_t> kSps{0x67, 0x64, 0x00, 0x1f, 0xac, 0xd1, 0x00, 0x50, 0x05,
                                0xbb, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00,
                                0x00, 0x03, 0x03, 0xc0, 0xf1, 0x83, 0x11, 0x20};
const std::vector<uint8_t> kPps{0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
const std::vector<uint8_t> kIdr{0x65, 0x88, 0x84, 0x00, 0x43, 0xff, 0xd3, 0xd6, 0x67, 0x0b,
                                0x58, 0xc9, 0x09, 0x0f, 0xd0, 0x9f, 0x5b, 0xe3, 0x26, 0xe9};
const std::vector<uint8_t> kP{0x41, 0x9a, 0x24, 0xd8, 0x85, 0xbf, 0xd2, 0xe2, 0x88, 0xfc,
                              0xff, 0xb2, 0x51, 0x2e, 0x6e, 0x09, 0x5e, 0x5e, 0x5b, 0x7f};
const std::vector<uint8_t> kB{0x01, 0x9e, 0x42, 0xf2, 0x16, 0xff, 0xf1, 0x0a, 0x47, 0xef,
                              0x65, 0x3f, 0xc0, 0x8e, 0x46, 0x9b, 0xab, 0xff, 0xef, 0x99};

// Wraps the two parameter sets in a configuration record: an 8-byte head, the SPS, a 3-byte head,
// the PPS. With 26 and 6 bytes that makes 43. Each length has a fixed zero high byte, so a
// replacement set must stay under 256 bytes.
std::vector<uint8_t> record() {
    std::vector<uint8_t> r{1,    kSps[1], kSps[2], kSps[3],
                           0xFF, 0xE1,    0,       static_cast<uint8_t>(kSps.size())};
    r.insert(r.end(), kSps.begin(), kSps.end());
    r.insert(r.end(), {1, 0, static_cast<uint8_t>(kPps.size())});
    r.insert(r.end(), kPps.begin(), kPps.end());
    return r;
}

void BM_BitReaderReadUE(benchmark::State& state) {
    // Random bytes with some 00 00 03 patterns; read as ue(v) codes to the end.
    std::mt19937 random(42);
    // The buffer is filled before the timed loop, and the fixed seed gives the same bytes on each
    // run, so results can be compared.
    std::vector<uint8_t> bytes(64 * 1024);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(random() & 0xFF);
    }
    // The last index touched is i + 2, which the bound of i + 3 keeps inside the buffer.
    for (size_t i = 0; i + 3 < bytes.size(); i += 97) {
        bytes[i] = 0;
        bytes[i + 1] = 0;
        bytes[i + 2] = 3;
    }
    uint64_t codes = 0;
    for (auto _ : state) {
        // A new unit per iteration starts again at the first byte, since the inner loop reads the
        // previous one to its end.
        h264::NALUnit unit(bytes.data(), static_cast<int32_t>(bytes.size()));
        uint32_t sum = 0;
        while (!unit.NoMoreBits()) {
            sum += unit.ReadUE();
            ++codes;
        }
        // Without a use of the sum the compiler could drop the reads being measured.
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    // The count runs over all iterations, and kIsRate divides it by the elapsed time.
    state.counters["codes/s"] =
        benchmark::Counter(static_cast<double>(codes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BitReaderReadUE);

void BM_ParseSps(benchmark::State& state) {
    for (auto _ : state) {
        h264::NALUnit unit(kSps.data(), static_cast<int32_t>(kSps.size()));
        h264::SeqParamSet sps;
        benchmark::DoNotOptimize(sps.ParseSps(unit));
        benchmark::DoNotOptimize(sps.EncodedWidth());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseSps);

void BM_SliceHeaderAndPoc(benchmark::State& state) {
    const auto avcC = record();
    // Declared before poc, which is given its address, so it is destroyed after it.
    h264::avcCHeader avc(avcC);
    h264::POCState poc;
    poc.AttachConfig(&avc);
    const std::vector<uint8_t>* slices[] = {&kIdr, &kP, &kB};
    size_t i = 0;
    for (auto _ : state) {
        // Slices go round as IDR, P, B, IDR and so on, while poc keeps its state from one
        // iteration to the next. One item is therefore one slice, and the time is an average over
        // the three kinds.
        const auto& s = *slices[i++ % 3];
        h264::NALUnit unit(s.data(), static_cast<int32_t>(s.size()));
        int32_t count = 0;
        benchmark::DoNotOptimize(h264::FirstMbInSlice(unit));
        benchmark::DoNotOptimize(poc.ComputePoc(unit, count));
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SliceHeaderAndPoc);

// Frames handed in at the frame rate (real time), each one timed from encodeFrame to the
// output handler. Reported: mean, 95th percentile and worst latency, and the frame interval.
void BM_EncodeToDelivery(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    constexpr int kFps = 30;
    constexpr int kFrames = 150;
    // Integer division: 33333 us at 30 frames a second.
    const auto interval = std::chrono::microseconds(1000000 / kFps);
    auto picture = platform::VideoFrameBuffer::make(width, height);
    std::vector<double> latencies;
    for (auto _ : state) {
        std::string dir = std::filesystem::temp_directory_path().string() + "/ft-bench-XXXXXX";
        // mkdtemp replaces the X characters in place, so dir holds the real path afterwards.
        if (::mkdtemp(dir.data()) == nullptr) {
            state.SkipWithError("no temporary directory");
            return;
        }
        // The handler captures these by reference, so they sit outside the inner block and outlive
        // the encoder.
        std::mutex mutex;
        std::condition_variable cv;
        std::map<double, std::chrono::steady_clock::time_point> handedIn;
        int delivered = 0;
        {
            filetail::AVEncoder encoder({.width = width, .height = height}, kFps, 4000000,
                                        platform::linux_backend::linuxMovieBackend(), {dir});
            encoder.encodeWithBlock(
                [&](std::span<const uint8_t>, double t) {
                    // Taken before the lock, so waiting for the mutex does not count as latency.
                    const auto now = std::chrono::steady_clock::now();
                    std::lock_guard lock(mutex);
                    // The lookup needs exactly the double that was handed in. A delivery with any
                    // other time is counted in delivered but not timed.
                    auto it = handedIn.find(t);
                    if (it != handedIn.end()) {
                        latencies.push_back(
                            std::chrono::duration<double, std::milli>(now - it->second).count());
                    }
                    ++delivered;
                    cv.notify_all();
                },
                {});
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; i < kFrames; ++i) {
                for (int r = 0; r < height; ++r) {
                    for (int c = 0; c < width; c += 4) {
                        // Sets one luma byte in four, with a pattern that moves by 5 per frame:
                        // the first byte goes 0, 5, 10. This runs before the hand-in stamp, so it
                        // adds nothing to the latency.
                        picture.y[static_cast<size_t>(r) * size_t(picture.yStride) + c] =
                            static_cast<uint8_t>((c + r + i * 5) & 0xFF);
                    }
                }
                picture.time = 100.0 + i / double(kFps);
                const platform::VideoFrame frame = picture.view();
                {
                    std::lock_guard lock(mutex);
                    // Stored before encodeFrame, so the handler can find it however soon it runs.
                    // The lock ends before the call because the handler takes the same mutex.
                    handedIn[frame.time] = std::chrono::steady_clock::now();
                }
                encoder.encodeFrame(frame);
                // Advancing an absolute deadline keeps the pace from drifting; after a late frame
                // the sleep returns at once until the schedule is caught up.
                next += interval;
                std::this_thread::sleep_until(next);
            }
            std::unique_lock lock(mutex);
            // Enough is 110 of the 150 frames. On a timeout the run goes on with what arrived. The
            // lock is released before the encoder is destroyed, as locals go in reverse order.
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return delivered >= kFrames - 40; });
        }
        // Done after the inner block, once the encoder has been destroyed.
        std::filesystem::remove_all(dir);
    }
    // Also protects the division by the count and the back() call below.
    if (latencies.empty()) {
        state.SkipWithError("nothing delivered");
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    double sum = 0;
    for (double l : latencies) {
        sum += l;
    }
    state.counters["frame_interval_ms"] = 1000.0 / kFps;
    state.counters["latency_mean_ms"] = sum / static_cast<double>(latencies.size());
    // With 110 latencies the index is 104; for any non-empty list it stays below the size.
    state.counters["latency_p95_ms"] = latencies[latencies.size() * 95 / 100];
    state.counters["latency_max_ms"] = latencies.back();
    // Mean latency in frame intervals: 100 ms gives 3.
    state.counters["latency_frames"] =
        static_cast<double>(sum / static_cast<double>(latencies.size()) / (1000.0 / kFps));
    state.counters["frames_timed"] = static_cast<double>(latencies.size());
}
// One iteration already takes about 5 s for 150 frames in real time. Its reported time is mostly
// that pacing; the counters hold the latencies.
BENCHMARK(BM_EncodeToDelivery)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
