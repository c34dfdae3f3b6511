// What a camera sends, as the receiver takes it: arbitrary bytes through the frame reader into
// the status and the recorder (which writes a real file through libavformat).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "link/LinkProtocol.h"
#include "platform/Log.h"
#include "vistrelo-tv/ReceiverStatus.h"
#include "vistrelo-tv/Recorder.h"

// Feeds the input after its first byte to a FrameReader in one piece, then hands every body that
// parses first to a ReceiverStatus and then, by message type, to a Recorder. Arrival times are
// made up from the number of bodies, so they depend on the input alone. The recorder is closed and
// goes out of scope before its file is removed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        vistrelo::platform::setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    using vistrelo::link::LinkMessageType;
    // Bit 0 of the first byte picks the container: 0x01 records to .mp4, 0x02 to .mkv. The process
    // id keeps fuzzers running side by side out of each other's file.
    const std::string path = "/tmp/vistrelo-fuzz-receiver-" + std::to_string(::getpid()) +
                             ((data[0] & 1) ? ".mp4" : ".mkv");
    {
        vistrelo::tv::Recorder recorder(path);
        vistrelo::tv::ReceiverStatus status;
        status.setSharedClock(true);
        vistrelo::link::FrameReader reader;
        reader.setMaxBodyLength(1u << 20);
        reader.feed({data + 1, size - 1});
        double arrival = 100.0;
        while (auto body = reader.next()) {
            // Time moves even for a body that does not parse: the third body arrives at about
            // 100.03 whatever the first two were.
            arrival += 0.01;
            auto message = vistrelo::link::parseBody(*body);
            if (!message) continue;
            const auto& p = message->payload;
            status.apply(message->type, p, arrival);
            switch (static_cast<LinkMessageType>(message->type)) {
                case LinkMessageType::VideoConfig:
                    if (p.size() >= 4)
                        recorder.onVideoConfig(vistrelo::link::getU16(p.data()),
                                               vistrelo::link::getU16(p.data() + 2), p.subspan(4));
                    break;
                case LinkMessageType::AudioConfig:
                    if (p.size() >= 4)
                        recorder.onAudioConfig(vistrelo::link::getU16(p.data()),
                                               vistrelo::link::getU16(p.data() + 2));
                    break;
                case LinkMessageType::VideoFrame:
                    // The last 8 bytes are a double passed on beside the frame, so a payload of
                    // exactly 8 gives an empty frame.
                    if (p.size() >= 8)
                        recorder.onVideoFrame(p.first(p.size() - 8),
                                              vistrelo::link::getF64(p.data() + p.size() - 8),
                                              arrival);
                    break;
                case LinkMessageType::AudioSamples:
                    recorder.onAudioSamples(p, arrival);
                    break;
                // Doubles as a disconnect, so an input can break the recording at any point and
                // carry on after it.
                case LinkMessageType::BatteryStatus:
                    recorder.onDisconnect();
                    break;
                default:
                    break;
            }
        }
        (void)status.line(arrival);
        recorder.close();
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return 0;
}
