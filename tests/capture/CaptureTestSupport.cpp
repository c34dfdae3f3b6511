/*
 * Checks that captured H.264 and JPEG data really decodes, through libavcodec and libturbojpeg. An
 * AvcDecoder is set up once from the avcC bytes, then takes access units in stream order, because
 * later pictures build on earlier ones.
 */
#include "capture/CaptureTestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}
#include <turbojpeg.h>

#include <cstring>

namespace vistrelo::capture::test {

AvcDecoder::AvcDecoder(std::span<const uint8_t> avcC) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        return;
    }
    ctx_ = avcodec_alloc_context3(codec);
    // The context frees this buffer with av_free, so it must come from libavutil; the zeroed
    // padding covers the bit reader's overreads and stays out of extradata_size.
    ctx_->extradata = static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx_->extradata, avcC.data(), avcC.size());
    ctx_->extradata_size = int(avcC.size());
    ctx_->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
    // Frame threading would delay output, and decode() expects each picture right after its
    // packet.
    ctx_->thread_count = 1;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
        // Also nulls ctx_, which makes opened() and decode() return false.
        avcodec_free_context(&ctx_);
        return;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
}

AvcDecoder::~AvcDecoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

bool AvcDecoder::decode(std::span<const uint8_t> au, int* w, int* h) {
    if (ctx_ == nullptr) {
        return false;
    }
    av_new_packet(packet_, int(au.size()));
    std::memcpy(packet_->data, au.data(), au.size());
    const int sent = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (sent < 0) {
        return false;
    }
    // A picture held back (EAGAIN) counts as failure too.
    const int got = avcodec_receive_frame(ctx_, frame_);
    if (got < 0 || frame_->decode_error_flags != 0) {
        return false;
    }
    *w = frame_->width;
    *h = frame_->height;
    av_frame_unref(frame_);
    return true;
}

bool jpegSize(std::span<const uint8_t> jpeg, int* w, int* h) {
    tjhandle t = tjInitDecompress();
    int sub = 0, cs = 0;
    const int rc = tjDecompressHeader3(t, jpeg.data(), jpeg.size(), w, h, &sub, &cs);
    bool ok = rc == 0;
    if (ok) {
        // Decode the whole picture, not just the header.
        std::vector<uint8_t> rgb(size_t(*w) * size_t(*h) * 3);
        // Pitch 0 means tightly packed rows of width * 3 bytes, matching the buffer.
        ok = tjDecompress2(t, jpeg.data(), jpeg.size(), rgb.data(), *w, 0, *h, TJPF_RGB, 0) == 0;
    }
    tjDestroy(t);
    return ok;
}

}  // namespace vistrelo::capture::test
