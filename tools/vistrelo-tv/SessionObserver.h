#pragma once

// What a receiver session tells the parts that show or forward the stream (the viewer window,
// a virtual camera): the connection's ends, the media as it arrives and the camera's reports.
//
// Threading: every method is called on the session's thread (the one in ReceiverSession::run),
// one call at a time, in the order the messages arrived. The spans are valid only during the
// call: copy what must outlive it. A method should return quickly; the link is not read while
// it runs.

#include <cstdint>
#include <span>
#include <string>

namespace vistrelo::tv {

class ReceiverStatus;

class SessionObserver {
  public:
    virtual ~SessionObserver() = default;

    // The camera accepted the connection (`count` accepted so far, 1 for the first); the
    // stream follows.
    virtual void onConnected(int /*count*/) {}
    // The connection ended (the camera went away, or the session stops). A reconnection
    // brings onConnected again, and a VideoConfig before the first frame.
    virtual void onLost() {}

    // A new picture configuration: the AVC decoder configuration record (ISO/IEC 14496-15),
    // empty when the camera sent none, for pictures of `width` x `height`.
    virtual void onVideoConfig(std::span<const uint8_t> /*avcC*/, int /*width*/, int /*height*/) {}
    // One encoded access unit: NAL units with the big-endian size prefixes the record
    // declares. `cameraTime` is the frame's capture time (seconds on the camera's clock),
    // `arrival` when it was read (seconds on the session's clock).
    virtual void onVideoFrame(std::span<const uint8_t> /*accessUnit*/, double /*cameraTime*/,
                              double /*arrival*/, bool /*keyFrame*/) {}
    // Audio: 16-bit signed little-endian PCM, interleaved, at the announced channels and rate.
    virtual void onAudioConfig(int /*channels*/, int /*rate*/) {}
    virtual void onAudioSamples(std::span<const uint8_t> /*pcm*/, double /*arrival*/) {}
    // A still (a JPEG file), and where the session saved it (empty when it could not).
    virtual void onPhoto(std::span<const uint8_t> /*jpeg*/, const std::string& /*savedAs*/) {}

    // The camera's state after a report of its own (torch, focus point, battery, mode) or a
    // new configuration, and every status interval: `status` may be read during the call
    // (copy what is needed), `now` is the session's clock.
    virtual void onStatus(const ReceiverStatus& /*status*/, double /*now*/) {}
    // A camera report worth telling the user ("torch on"), as the session logs it.
    virtual void onReport(const std::string& /*text*/) {}
};

}  // namespace vistrelo::tv
