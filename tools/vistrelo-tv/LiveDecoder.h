#pragma once

// Decodes the link's H.264 as it arrives (libavcodec), for a viewer or a virtual camera: one
// picture out for each access unit in, with no frame held back (low-delay flag, no frame
// threads; the camera sends no B-frames).
//
// The stream is configured by the link's VideoConfig (the avcC record); a record that differs
// from the current one (new picture size or parameter sets) opens a fresh decoder, so a
// resolution change in mid-stream goes on. After every configuration, and after a frame the
// decoder refused, frames are skipped until the next key frame, so no picture is made from
// references the decoder does not have.
//
// Pictures come out as DecodedPicture: packed I420 (the Y plane, then U, then V, with strides
// of width and (width + 1) / 2, chroma (height + 1) / 2 rows), the form libyuv converts from
// directly (I420ToARGB, I420ToNV12, I420ToYUY2).
//
// Threading: not thread-safe; one thread calls every method (the session's, in the viewer).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vistrelo::tv {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> i420;  // Y (width x height), U, V ((width+1)/2 x (height+1)/2 each)
    double cameraTime = 0;      // the frame's capture time, as the link carried it
    double arrivalTime = 0;     // when the frame was read, on the receiver's clock

    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }
    const uint8_t* y() const { return i420.data(); }
    const uint8_t* u() const { return y() + size_t(width) * size_t(height); }
    const uint8_t* v() const { return u() + size_t(chromaWidth()) * size_t(chromaHeight()); }
};

class LiveDecoder {
  public:
    LiveDecoder();
    ~LiveDecoder();
    LiveDecoder(const LiveDecoder&) = delete;
    LiveDecoder& operator=(const LiveDecoder&) = delete;

    // The link's VideoConfig. False (and lastError() set) when no decoder can be opened for
    // it; frames are then dropped until a configuration that works.
    bool configure(std::span<const uint8_t> avcC, int width, int height);
    // One access unit (NAL units with the record's big-endian size prefixes). The picture it
    // makes, or none: before the first key frame after a configuration, for a frame the
    // decoder refused, and while unconfigured.
    std::optional<DecodedPicture> decode(std::span<const uint8_t> accessUnit, double cameraTime,
                                         double arrivalTime, bool keyFrame);
    // Forgets the stream (the connection ended); the next configuration opens a decoder again.
    void reset();

    bool configured() const;
    // Frames given and skipped for want of a key frame or refused by the decoder, so far.
    uint64_t skippedFrames() const { return _skipped; }
    const std::string& lastError() const { return _lastError; }

  private:
    struct Codec;
    std::unique_ptr<Codec> _codec;
    std::vector<uint8_t> _avcC;  // the record the decoder was opened with
    bool _needKeyFrame = true;
    uint64_t _skipped = 0;
    std::string _lastError;
};

}  // namespace vistrelo::tv
