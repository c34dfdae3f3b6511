/*
 * Turns the session's callbacks into one waiting picture and one status copy that the window can
 * fetch. A video configuration sets up the decoder. Each access unit then goes through decoding,
 * an aspect-keeping fit to the window's size and conversion to 32-bit pixels, and ends in a slot
 * for a single picture. Taking that picture empties the slot, and the next one to arrive raises
 * `onPicture` again. Decoding and conversion run without the mutex, which is held just for the
 * short exchanges with the window's thread.
 */
#include "vistrelo-tv/ViewFeed.h"

#include <libyuv.h>

#include <algorithm>

#include "platform/Log.h"
#include "vistrelo-tv/AudioPlayer.h"

namespace vistrelo::tv {

namespace {
// At this cap the list holds 1,048,576 doubles, 8 MiB. Later frames are still decoded and shown,
// but their ages are not recorded.
constexpr size_t kMaxAges = 1u << 20;  // a few hours of frames
}

// A 1920x1080 picture in a 1200x720 area gives 1200 * 1080 / 1920 = 675 lines, which fits, so the
// result is 1200x675 at y 22. A 1080x1920 one would need 2133 lines, so it becomes 405x720 at x
// 397.
FitRect fitPicture(int sourceWidth, int sourceHeight, int areaWidth, int areaHeight) {
    // The all-zero result means "no place"; convert() and the click handler test for a width of 0.
    if (sourceWidth <= 0 || sourceHeight <= 0 || areaWidth <= 0 || areaHeight <= 0) return {};
    FitRect r;
    // Widest first; when that is too tall, as tall as the area. 64-bit: no overflow.
    const int64_t heightAtFullWidth = int64_t(areaWidth) * sourceHeight / sourceWidth;
    if (heightAtFullWidth <= areaHeight) {
        r.width = areaWidth;
        // Division rounds down, so a 1000x1 picture in a 100x100 area would get height 0 without
        // the lower bound of 1.
        r.height = std::max<int>(1, int(heightAtFullWidth));
    } else {
        r.height = areaHeight;
        r.width = std::max<int>(1, int(int64_t(areaHeight) * sourceWidth / sourceHeight));
    }
    r.x = (areaWidth - r.width) / 2;
    r.y = (areaHeight - r.height) / 2;
    return r;
}

ViewFeed::ViewFeed(std::function<double()> clock, AudioPlayer* audio)
    : _clock(std::move(clock)), _audio(audio) {}

ViewFeed::~ViewFeed() = default;

std::optional<DisplayPicture> ViewFeed::takePicture() {
    std::lock_guard lock(_mutex);
    std::optional<DisplayPicture> out;
    // The swap leaves `_latest` empty. Moving from the optional would leave it engaged, and
    // onVideoFrame() would then take the slot for full and not call `onPicture`.
    out.swap(_latest);
    return out;
}

void ViewFeed::setTargetSize(int width, int height) {
    // Negative sizes become 0, which convert() treats as "no size known yet". The two sides are
    // stored one after the other, so a picture may be fitted to a mix of old and new; the widget
    // stretches it into place when drawing.
    _targetWidth = uint32_t(std::max(0, width));
    _targetHeight = uint32_t(std::max(0, height));
}

ViewSnapshot ViewFeed::snapshot() const {
    std::lock_guard lock(_mutex);
    return _snapshot;
}

std::vector<double> ViewFeed::arrivalAges() const {
    std::lock_guard lock(_mutex);
    return _arrivalAges;
}

void ViewFeed::onConnected(int count) {
    std::lock_guard lock(_mutex);
    _snapshot.connected = true;
    _snapshot.connections = count;
}

void ViewFeed::onLost() {
    _decoder.reset();  // the next run starts at its own key frame
    if (_audio) _audio->flush();
    std::lock_guard lock(_mutex);
    _snapshot.connected = false;
}

void ViewFeed::onVideoConfig(std::span<const uint8_t> avcC, int width, int height) {
    // After a failure the error text stays in the snapshot until a later configuration succeeds.
    if (!_decoder.configure(avcC, width, height)) {
        platform::logLine("Cannot show the video: %s", _decoder.lastError().c_str());
        std::lock_guard lock(_mutex);
        _snapshot.decoderError = _decoder.lastError();
        return;
    }
    std::lock_guard lock(_mutex);
    _snapshot.decoderError.clear();
}

void ViewFeed::onVideoFrame(std::span<const uint8_t> accessUnit, double cameraTime, double arrival,
                            bool keyFrame) {
    auto picture = _decoder.decode(accessUnit, cameraTime, arrival, keyFrame);
    {
        std::lock_guard lock(_mutex);
        // The age is recorded before the decoder's result is looked at, so frames that give no
        // picture count too.
        if (_arrivalAges.size() < kMaxAges) _arrivalAges.push_back(arrival - cameraTime);
    }
    if (!picture) {
        // A run of frames failing for the same reason logs one line. When the error becomes empty
        // that is remembered as well, so the same error is logged again if it returns.
        if (_decoder.lastError() != _lastDecoderError) {
            _lastDecoderError = _decoder.lastError();
            if (!_lastDecoderError.empty())
                platform::logLine("Video: %s", _lastDecoderError.c_str());
        }
        return;
    }
    DisplayPicture shown = convert(*picture);
    bool wasEmpty = false;
    {
        std::lock_guard lock(_mutex);
        // Must be read before the assignment. If three pictures arrive before the window takes
        // one, `onPicture` runs for the first alone and the window gets the third.
        wasEmpty = !_latest;
        _latest = std::move(shown);  // an older one not yet shown gives way
        ++_snapshot.pictures;
    }
    // Called after the lock is released, because a handler that called takePicture() under it
    // would deadlock.
    if (wasEmpty && onPicture) onPicture();
}

DisplayPicture ViewFeed::convert(const DecodedPicture& picture) const {
    DisplayPicture out;
    out.sourceWidth = picture.width;
    out.sourceHeight = picture.height;
    out.cameraTime = picture.cameraTime;
    out.arrivalTime = picture.arrivalTime;
    const int areaWidth = int(_targetWidth.load()), areaHeight = int(_targetHeight.load());
    FitRect fit = fitPicture(picture.width, picture.height, areaWidth, areaHeight);
    // Until the window has reported a size the target is 0x0, and the picture keeps its own size.
    if (fit.width <= 0) fit = {0, 0, picture.width, picture.height};
    out.width = fit.width;
    out.height = fit.height;
    out.pixels.resize(size_t(out.width) * size_t(out.height) * 4);
    const int cw = picture.chromaWidth();
    if (fit.width == picture.width && fit.height == picture.height) {
        libyuv::I420ToARGB(picture.y(), picture.width, picture.u(), cw, picture.v(), cw,
                           out.pixels.data(), out.width * 4, out.width, out.height);
    } else {
        // Scaled in YUV (a quarter of the bytes of RGB), then converted at the shown size.
        const int scw = (fit.width + 1) / 2, sch = (fit.height + 1) / 2;
        // Chroma sides round up so that an odd size keeps its last column and line: 405 pixels
        // need 203 chroma samples. The Y, U and V planes lie one after the other in this single
        // buffer.
        std::vector<uint8_t> scaled(size_t(fit.width) * size_t(fit.height) +
                                    2 * size_t(scw) * size_t(sch));
        uint8_t* sy = scaled.data();
        uint8_t* su = sy + size_t(fit.width) * size_t(fit.height);
        uint8_t* sv = su + size_t(scw) * size_t(sch);
        libyuv::I420Scale(picture.y(), picture.width, picture.u(), cw, picture.v(), cw,
                          picture.width, picture.height, sy, fit.width, su, scw, sv, scw, fit.width,
                          fit.height, libyuv::kFilterBilinear);
        libyuv::I420ToARGB(sy, fit.width, su, scw, sv, scw, out.pixels.data(), out.width * 4,
                           out.width, out.height);
    }
    out.readyTime = _clock();
    return out;
}

void ViewFeed::onAudioConfig(int channels, int rate) {
    if (_audio) _audio->configure(channels, rate);
}

void ViewFeed::onAudioSamples(std::span<const uint8_t> pcm, double) {
    if (_audio) _audio->push(pcm);
}

void ViewFeed::onStatus(const ReceiverStatus& status, double now) {
    std::lock_guard lock(_mutex);
    ViewSnapshot& s = _snapshot;
    // The connection, picture count, report and decoder error are left alone here, since other
    // callbacks set them.
    s.width = status.width();
    s.height = status.height();
    s.framesPerSecond = status.framesPerSecond(now);
    s.bitsPerSecond = status.bitsPerSecond(now);
    s.ageP50 = status.frameAgeQuantile(now, 0.5);
    s.ageP95 = status.frameAgeQuantile(now, 0.95);
    s.torch = status.torch();
    s.focus = status.focusPoint();
    s.batteryState = status.batteryState();
    s.batteryLevel = status.batteryLevel();
    s.photoMode = status.photoMode();
}

void ViewFeed::onReport(const std::string& text) {
    std::lock_guard lock(_mutex);
    _snapshot.lastReport = text;
}

}  // namespace vistrelo::tv
