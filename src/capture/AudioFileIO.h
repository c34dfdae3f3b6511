#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/AudioConverter.h"

namespace vistrelo::capture {

// The input side of an AACEncode: the queue of PCM pushed by producers and the staging buffer
// whose bytes the encoder's input callback hands to the converter.
// Threading: every field except fileReaderDone is guarded by the owning encoder's
// m_encodeMutex. fileReaderDone is written by teardown and read by the encode thread.
class AudioFileIO {
  public:
    static constexpr uint32_t kSrcBufferSize = 32768;

    // Sizes the staging buffer and takes the PCM layout from the converter's input description.
    explicit AudioFileIO(const platform::AudioStreamBasicDescription& inputDescription);

    AudioFileIO(const AudioFileIO&) = delete;
    AudioFileIO& operator=(const AudioFileIO&) = delete;

    // Moves up to `maxPackets` whole input packets from the front of pcmData into srcBuffer;
    // returns the number of bytes moved (a multiple of srcSizePerPacket).
    uint32_t takePackets(uint32_t maxPackets);

    platform::AudioConverter* converter = nullptr;       // declared, not used
    platform::AudioStreamBasicDescription inputFormat;   // declared, not used
    platform::AudioStreamBasicDescription outputFormat;  // declared, not used
    int64_t pos = 0;  // input packets handed to the converter so far
    std::vector<uint8_t> srcBuffer;
    uint32_t srcBufferSize = kSrcBufferSize;
    uint32_t srcSizePerPacket = 0;   // bytes of one frame of all channels
    uint32_t numPacketsPerRead = 0;  // srcBufferSize / srcSizePerPacket
    platform::AudioStreamBasicDescription srcFormat;
    platform::AudioStreamPacketDescription* pktDescs = nullptr;  // none: constant-rate PCM
    std::vector<uint8_t> pcmData;  // pushed, not yet handed to the converter
    std::vector<std::vector<uint8_t>> inputSamplesBuffer;   // declared, not used
    std::vector<std::vector<uint8_t>> outputSamplesBuffer;  // declared, not used
    std::atomic<bool> fileReaderDone{false};                // no more input will come
};

}  // namespace vistrelo::capture
