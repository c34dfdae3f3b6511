/*
 * Wraps one libavcodec H.264 context and turns access units into tightly packed I420 pictures.
 * configure() must have opened a decoder before decode() gives anything; each decode() then sends
 * one packet and reads out whatever the decoder has ready. _needKeyFrame links the two: a new
 * decoder or a refused packet sets it, and the next accepted key frame clears it.
 */
#include "vistrelo-tv/LiveDecoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace vistrelo::tv {

namespace {

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Copies a plane of `rows` rows of `bytes` bytes out of a frame's padded lines.
uint8_t* copyPlane(uint8_t* out, const uint8_t* in, int stride, int bytes, int rows) {
    // Only the first `bytes` bytes of each line are taken, the padding up to `stride` is not. The
    // returned pointer is one past the last byte written, which is where the next plane starts.
    for (int r = 0; r < rows; ++r) {
        std::memcpy(out, in + ptrdiff_t(r) * stride, size_t(bytes));
        out += bytes;
    }
    return out;
}

}  // namespace

struct LiveDecoder::Codec {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // libavcodec's free functions accept null pointers, so a Codec that configure() filled only in
    // part can be destroyed too. Freeing the context also frees its extradata.
    ~Codec() {
        avcodec_free_context(&context);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

// Defined here because unique_ptr needs the complete Codec to delete it, and the header only
// declares that type.
LiveDecoder::LiveDecoder() = default;
LiveDecoder::~LiveDecoder() = default;

bool LiveDecoder::configured() const {
    return _codec != nullptr;
}

// The skip count and the last error stay: they are not tied to one stream.
void LiveDecoder::reset() {
    _codec.reset();
    _avcC.clear();
    _needKeyFrame = true;
}

bool LiveDecoder::configure(std::span<const uint8_t> avcC, int width, int height) {
    if (_codec && std::equal(avcC.begin(), avcC.end(), _avcC.begin(), _avcC.end()))
        return true;  // the same stream, sent again: decoding goes on
    // The old decoder goes before the new record is checked, so each failure below leaves
    // configured() false and decode() skips every unit.
    reset();
    if (avcC.size() < 7) {
        _lastError = "the camera sent no usable configuration record";
        return false;
    }
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!h264) {
        _lastError = "this libavcodec has no H.264 decoder";
        return false;
    }
    auto codec = std::make_unique<Codec>();
    codec->context = avcodec_alloc_context3(h264);
    codec->frame = av_frame_alloc();
    codec->packet = av_packet_alloc();
    if (!codec->context || !codec->frame || !codec->packet) {
        _lastError = "out of memory";
        return false;
    }
    AVCodecContext* c = codec->context;
    // The record as extradata tells the decoder the NAL size width and the parameter sets.
    c->extradata = static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata) {
        _lastError = "out of memory";
        return false;
    }
    std::memcpy(c->extradata, avcC.data(), avcC.size());
    // The zeroed padding after the record is not counted. libavcodec requires it because its bit
    // readers may read past the end of the data.
    c->extradata_size = static_cast<int>(avcC.size());
    c->width = width;
    c->height = height;
    // A picture out for each access unit in: no reorder delay, and one thread (frame threads
    // hold a frame per thread back).
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->thread_count = 1;
    if (const int rc = avcodec_open2(c, h264, nullptr); rc < 0) {
        _lastError = "cannot open the H.264 decoder: " + averror(rc);
        return false;
    }
    _codec = std::move(codec);
    _avcC.assign(avcC.begin(), avcC.end());
    _needKeyFrame = true;
    return true;
}

std::optional<DecodedPicture> LiveDecoder::decode(std::span<const uint8_t> accessUnit,
                                                  double cameraTime, double arrivalTime,
                                                  bool keyFrame) {
    if (!_codec || accessUnit.empty() || (_needKeyFrame && !keyFrame)) {
        ++_skipped;
        return std::nullopt;
    }
    AVPacket* packet = _codec->packet;
    // The packet gets its own padded buffer, so the caller's bytes need not outlive the call.
    if (av_new_packet(packet, static_cast<int>(accessUnit.size())) < 0) {
        ++_skipped;
        return std::nullopt;
    }
    std::memcpy(packet->data, accessUnit.data(), accessUnit.size());
    if (keyFrame) packet->flags |= AV_PKT_FLAG_KEY;
    const int sent = avcodec_send_packet(_codec->context, packet);
    // The decoder holds its own reference to what it accepted. Dropping ours also clears the
    // flags, so a key-frame mark does not carry over to the next unit.
    av_packet_unref(packet);
    if (sent < 0) {
        _lastError = "the decoder refused a frame: " + averror(sent);
        _needKeyFrame = true;
        ++_skipped;
        return std::nullopt;
    }
    _needKeyFrame = false;

    // Low delay: the picture of this unit comes out now. Should a decoder give more than one,
    // the newest is the one to show.
    std::optional<DecodedPicture> picture;
    AVFrame* frame = _codec->frame;
    // Reading until the decoder has nothing left also matters for input: it may refuse the next
    // packet while output waits.
    while (avcodec_receive_frame(_codec->context, frame) == 0) {
        if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
            _lastError = "the stream's pictures are not 4:2:0";
            av_frame_unref(frame);
            continue;
        }
        DecodedPicture out;
        out.width = frame->width;
        out.height = frame->height;
        out.cameraTime = cameraTime;
        out.arrivalTime = arrivalTime;
        const int cw = out.chromaWidth(), ch = out.chromaHeight();
        // For 5x3 the chroma planes are 3x2, so 15 + 2 * 6 = 27 bytes.
        out.i420.resize(size_t(out.width) * size_t(out.height) + 2 * size_t(cw) * size_t(ch));
        uint8_t* at =
            copyPlane(out.i420.data(), frame->data[0], frame->linesize[0], out.width, out.height);
        at = copyPlane(at, frame->data[1], frame->linesize[1], cw, ch);
        copyPlane(at, frame->data[2], frame->linesize[2], cw, ch);
        picture = std::move(out);
        av_frame_unref(frame);
    }
    // A unit that was accepted but gave no usable picture counts as skipped as well.
    if (!picture) ++_skipped;
    return picture;
}

}  // namespace vistrelo::tv
