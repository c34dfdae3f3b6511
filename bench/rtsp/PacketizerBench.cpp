// RTP packetisation of one frame into N sessions' packetizers with a sink that drops the
// packets: the work per packet apart from the send system call.
#include <benchmark/benchmark.h>

#include <vector>

#include "rtsp/RTPPacketizer.h"

namespace {

using namespace vistrelo::rtsp;

class CountingSink : public RtpPacketSink {
  public:
    void sendRTP(std::span<const uint8_t> p) override { bytes += p.size(); }
    void sendRTCP(std::span<const uint8_t> p) override { bytes += p.size(); }
    size_t bytes = 0;
};

void BM_PacketizeFrame(benchmark::State& state) {
    const size_t frameBytes = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> slice(frameBytes, 0x5A);
    slice[0] = 0x65;
    const std::vector<std::span<const uint8_t>> units = {slice};
    RTPPacketizer packetizer(rtpEnvironment(vistrelo::platform::systemClock()));
    packetizer.reset();
    CountingSink sink;
    double pts = 0;
    for (auto _ : state) {
        packetizer.onVideoData(units, pts, sink);
        pts += 1.0 / 30;
    }
    benchmark::DoNotOptimize(sink.bytes);
    state.SetItemsProcessed(packetizer.packets());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameBytes));
}
BENCHMARK(BM_PacketizeFrame)->Arg(1000)->Arg(6000)->Arg(60000);

}  // namespace
