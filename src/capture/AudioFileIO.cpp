/*
 * Queues raw PCM and hands it out in whole packets through a fixed staging buffer, where each
 * takePackets call overwrites the bytes of the one before.
 */
#include "capture/AudioFileIO.h"

#include <algorithm>
#include <cstring>

namespace vistrelo::capture {

AudioFileIO::AudioFileIO(const platform::AudioStreamBasicDescription& inputDescription)
    : srcBuffer(kSrcBufferSize),
      srcSizePerPacket(inputDescription.bytesPerPacket),
      numPacketsPerRead(srcSizePerPacket != 0 ? kSrcBufferSize / srcSizePerPacket : 0),
      srcFormat(inputDescription) {}

uint32_t AudioFileIO::takePackets(uint32_t maxPackets) {
    if (srcSizePerPacket == 0) {
        return 0;
    }
    // With 4-byte packets a read holds at most 32768 / 4 = 8192 packets, so the copy fits
    // srcBuffer.
    maxPackets = std::min(maxPackets, numPacketsPerRead);
    const size_t queuedPackets = pcmData.size() / srcSizePerPacket;
    const auto bytes = uint32_t(std::min<size_t>(maxPackets, queuedPackets) * srcSizePerPacket);
    if (bytes != 0) {
        std::memcpy(srcBuffer.data(), pcmData.data(), bytes);
        pcmData.erase(pcmData.begin(), pcmData.begin() + bytes);
    }
    return bytes;
}

}  // namespace vistrelo::capture
