// How fast the receiver's recorder remuxes: H.264 access units and PCM into a file, per frame.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Log.h"
#include "tools/FakeCamera.h"
#include "vistrelo-tv/Recorder.h"

namespace {

// Times whole recordings: every iteration creates a Recorder, gives it the audio and video
// configuration, feeds it 300 video frames with their audio and closes it, so construction and
// close() count in the result. The two benchmarks differ only in the file extension they pass.
void remux(benchmark::State& state, const char* extension) {
    vistrelo::platform::setLogSink([](const std::string&) {});  // one line per file otherwise
    const auto& clip = vistrelo::testtools::encodedClip(1280, 720, 30);
    const std::string path =
        "/tmp/vistrelo-bench-recorder-" + std::to_string(::getpid()) + extension;
    // 48000 / 30 = 1600 samples, times 2 channels and 2 bytes, is 6400 bytes of silence.
    const std::vector<uint8_t> pcm(1600 * 2 * 2, 0);  // 1/30 s of 48 kHz stereo
    size_t bytes = 0;
    for (auto _ : state) {
        vistrelo::tv::Recorder recorder(path);
        recorder.onAudioConfig(2, 48000);
        recorder.onVideoConfig(clip.width, clip.height, clip.avcC);
        for (int i = 0; i < 300; ++i) {
            const auto& au = clip.frames[static_cast<size_t>(i) % clip.frames.size()];
            // Both clocks step by 1/30 s but start 90 s apart: frame 30 gets 11.0 and 101.0. They
            // follow i, so they keep rising when the clip repeats.
            recorder.onVideoFrame(au, 10.0 + i / 30.0, 100.0 + i / 30.0);
            recorder.onAudioSamples(pcm, 100.0 + (i + 1) / 30.0);
            bytes += au.size() + pcm.size();
        }
        recorder.close();
    }
    std::filesystem::remove(path);
    // Must match the loop count above.
    state.SetItemsProcessed(state.iterations() * 300);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel("frames = 720p video frames with their audio");
}

void BM_RemuxMatroska(benchmark::State& state) {
    remux(state, ".mkv");
}
void BM_RemuxMp4(benchmark::State& state) {
    remux(state, ".mp4");
}
BENCHMARK(BM_RemuxMatroska)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemuxMp4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
