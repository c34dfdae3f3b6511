// The NAL unit bit reader, SPS, avcC, slice-header and POC parsers and frame assembly over
// arbitrary bytes. Input: u16 big-endian record length, the configuration record, then NAL
// units each after a u16 big-endian length. Every unit is copied into a buffer of exactly its
// size, so any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "filetail/FrameAssembler.h"
#include "filetail/PresentationTimes.h"
#include "h264/NALUnit.h"
#include "h264/POCState.h"
#include "h264/SeqParamSet.h"
#include "h264/SliceFields.h"
#include "h264/avcCHeader.h"

using namespace vistrelo;

namespace {

void readerWorkout(const std::vector<uint8_t>& bytes) {
    h264::NALUnit unit(bytes.data(), static_cast<int32_t>(bytes.size()));
    for (int i = 0; i < 64 && !unit.NoMoreBits(); ++i) {
        unit.ReadUE();
        unit.ReadSE();
        unit.SkipBits(static_cast<int>(unit.ReadBits(3)));
    }
    unit.ResetBits();
    for (size_t i = 0; i < bytes.size() + 4; ++i) {
        unit.NextPayloadByte();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t recordLength = std::min<size_t>((size_t{data[0]} << 8) | data[1], size - 2);
    const std::vector<uint8_t> record(data + 2, data + 2 + recordLength);
    h264::avcCHeader avc(record.data(), static_cast<int32_t>(record.size()));
    if (avc.LengthSize() > 4 || avc.sps().Length() > static_cast<int32_t>(record.size()) ||
        avc.pps().Length() > static_cast<int32_t>(record.size())) {
        std::abort();
    }
    h264::POCState poc;
    poc.AttachConfig(&avc);

    filetail::PresentationTimes times;
    filetail::FrameAssembler assembler(times);
    assembler.attachConfig(&avc);
    assembler.reset([](std::span<const uint8_t> au, double) {
        if (!h264::splitLengthPrefixed(au, 4).complete) {
            std::abort();  // the assembler writes whole access units
        }
    });

    size_t pos = 2 + recordLength;
    int frames = 0;
    while (pos + 2 <= size) {
        const size_t length =
            std::min<size_t>((size_t{data[pos]} << 8) | data[pos + 1], size - pos - 2);
        pos += 2;
        const std::vector<uint8_t> bytes(data + pos, data + pos + length);
        pos += length;

        readerWorkout(bytes);
        h264::NALUnit unit(bytes.data(), static_cast<int32_t>(bytes.size()));
        h264::SeqParamSet sps;
        if (sps.ParseSps(unit) && (sps.EncodedWidth() > 2000 || sps.EncodedHeight() > 4000 ||
                                   sps.FrameBits() > 16 || sps.PocLSBBits() > 16)) {
            std::abort();
        }
        h264::SliceFields slice;
        slice.ParseSlice(unit, poc.sps(), poc.DeltaPresent());
        slice.ParseSlice(unit, sps, true);
        h264::FirstMbInSlice(unit);
        int32_t count = 0;
        poc.ComputePoc(unit, count);
        if (++frames % 3 == 0) {
            times.append(frames * 0.033);
        }
        assembler.onNALU(bytes);
    }
    h264::splitLengthPrefixed(std::span<const uint8_t>(data, size), 1 + (data[0] & 3));
    return 0;
}
