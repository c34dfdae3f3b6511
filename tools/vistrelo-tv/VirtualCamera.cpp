/*
 * Feeds a camera stream to other programs: the session's callbacks come in here and leave as calls
 * on the sinks and the sound source. The video configuration must reach the decoder before the
 * frames that depend on it. Each access unit that yields a picture then goes to the sinks in their
 * order, while sound skips the decoder.
 */
#include "vistrelo-tv/VirtualCamera.h"

#include "platform/Log.h"

namespace vistrelo::tv {

VirtualCamera::VirtualCamera(std::vector<std::unique_ptr<PictureSink>> sinks,
                             std::unique_ptr<PipeWireAudioSource> sound)
    : _sinks(std::move(sinks)), _sound(std::move(sound)) {}

void VirtualCamera::onAudioConfig(int channels, int rate) {
    if (_sound) _sound->onAudioConfig(channels, rate);
}

void VirtualCamera::onAudioSamples(std::span<const uint8_t> pcm, double) {
    if (_sound) _sound->onAudioSamples(pcm);
}

void VirtualCamera::onVideoConfig(std::span<const uint8_t> avcC, int width, int height) {
    if (!_decoder.configure(avcC, width, height))
        platform::logLine("Virtual camera: cannot decode: %s", _decoder.lastError().c_str());
}

void VirtualCamera::onVideoFrame(std::span<const uint8_t> accessUnit, double cameraTime,
                                 double arrival, bool keyFrame) {
    const auto picture = _decoder.decode(accessUnit, cameraTime, arrival, keyFrame);
    if (!picture) return;
    // The strides equal the plane widths, so rows follow each other without padding; U and V share
    // the chroma width.
    PictureView view;
    view.width = picture->width;
    view.height = picture->height;
    view.planes[0] = picture->y();
    view.planes[1] = picture->u();
    view.planes[2] = picture->v();
    view.strides[0] = picture->width;
    view.strides[1] = view.strides[2] = picture->chromaWidth();
    view.cameraTime = picture->cameraTime;
    for (auto& sink : _sinks) sink->onPicture(view);
    ++_pictures;
}

void VirtualCamera::onLost() {
    _decoder.reset();
    for (auto& sink : _sinks) sink->onCameraGone();
    if (_sound) _sound->onCameraGone();
}

}  // namespace vistrelo::tv
