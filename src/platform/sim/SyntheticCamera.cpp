/*
 * Draws a numbered test picture for each frame slot and hands it to a sink. startStreaming
 * launches a thread in run, which paces itself on the steady clock, stamps frames from clock_,
 * copies the control state under mutex_ and has draw fill a pooled buffer. Focus, exposure, zoom
 * and torch setters take effect only while the configuration lock is held, and the thread picks up
 * their values at its next frame. A SyncMarks local to run chooses the flash frames. stopStreaming
 * joins the thread and must finish before the members are destroyed.
 */
#include "platform/sim/SyntheticCamera.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/software/LibyuvFrameOps.h"

namespace vistrelo::platform::sim {
namespace {

// Frames out at once: those waiting on the capture queue, those the encoders hold, the
// preview's last one, and the one being drawn.
constexpr size_t kFrameBuffers = 12;

// 5x7 glyphs, one byte per row, bit 4 the leftmost column.
struct Glyph {
    char c;
    uint8_t rows[7];
};
// drawText tests each row with 0x10 >> c: the top row of '1' is 0x04, binary 00100, which lights
// only the middle dot. Lowercase letters have no entry, so captions must be in capitals.
constexpr Glyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
};

const Glyph* findGlyph(char c) {
    for (const Glyph& g : kGlyphs) {
        if (g.c == c) {
            return &g;
        }
    }
    return nullptr;  // space and unknown characters draw nothing
}

// Fills both planes, clipped to the picture, so callers may pass a rectangle that hangs over an
// edge or lies wholly outside.
void fillRect(VideoFrameBuffer& f, int32_t x0, int32_t y0, int32_t w, int32_t h, uint8_t luma,
              uint8_t u, uint8_t v) {
    // The far edges are worked out before x0 and y0 are clamped; otherwise an overhanging
    // rectangle would keep its full size and shift inwards. With x0 = -6 and w = 13, columns 0 to
    // 6 are filled.
    const int32_t x1 = std::min(f.width, x0 + w), y1 = std::min(f.height, y0 + h);
    x0 = std::max(0, x0);
    y0 = std::max(0, y0);
    if (x0 >= x1 || y0 >= y1) {
        return;
    }
    for (int32_t y = y0; y < y1; ++y) {
        std::memset(f.y.data() + size_t(y) * size_t(f.yStride) + size_t(x0), luma, size_t(x1 - x0));
    }
    // The chroma pairs of the first row, then that row's bytes into the rows below.
    const size_t from = size_t(x0 / 2) * 2, length = size_t((x1 + 1) / 2 - x0 / 2) * 2;
    // The pair range rounds outwards, so an odd edge also tints its neighbour: columns 3 to 5 give
    // from = 2 and length = 4, the pairs of columns 2 to 5.
    uint8_t* first = f.uv.data() + size_t(y0 / 2) * size_t(f.uvStride) + from;
    for (size_t x = 0; x < length; x += 2) {
        first[x] = u;
        first[x + 1] = v;
    }
    for (int32_t y = y0 / 2 + 1; y < (y1 + 1) / 2; ++y) {
        std::memcpy(f.uv.data() + size_t(y) * size_t(f.uvStride) + from, first, length);
    }
}

// Text in white on a dark box, `s` pixels per glyph dot.
void drawText(VideoFrameBuffer& f, int32_t x, int32_t y, int32_t s, const char* text) {
    const int32_t n = int32_t(std::strlen(text));
    // Each character takes six dots, the last a gap, so the box has a one-dot margin all round:
    // four characters at s = 2 need 50 by 18 pixels.
    fillRect(f, x - s, y - s, n * 6 * s + s, 9 * s, 24, 128, 128);
    for (int32_t i = 0; i < n; ++i) {
        const Glyph* g = findGlyph(text[i]);
        if (g == nullptr) {
            continue;
        }
        for (int32_t r = 0; r < 7; ++r) {
            for (int32_t c = 0; c < 5; ++c) {
                if (g->rows[r] & (0x10 >> c)) {
                    fillRect(f, x + (i * 6 + c) * s, y + r * s, s, s, 235, 128, 128);
                }
            }
        }
    }
}

}  // namespace

SyntheticCameraTraits backCameraTraits() {
    SyntheticCameraTraits s;
    s.uniqueId = "synthetic:back";
    s.name = "Synthetic back camera";
    s.position = kCameraPositionBack;
    s.hasTorch = true;
    s.focusPoint = true;
    s.exposurePoint = true;
    s.maxZoom = 16.0;
    s.presets = {{SessionPreset::High, {1920, 1080}},
                 {SessionPreset::P1280x720, {1280, 720}},
                 {SessionPreset::P640x480, {640, 480}},
                 {SessionPreset::Low, {192, 144}}};
    return s;
}

SyntheticCameraTraits frontCameraTraits() {
    SyntheticCameraTraits s;
    s.uniqueId = "synthetic:front";
    s.name = "Synthetic front camera";
    s.position = kCameraPositionFront;
    s.hasTorch = false;
    s.focusPoint = false;
    s.exposurePoint = true;
    s.maxZoom = 3.0;
    s.presets = {{SessionPreset::High, {1280, 720}},
                 {SessionPreset::P640x480, {640, 480}},
                 {SessionPreset::Low, {192, 144}}};
    return s;
}

SyntheticCamera::SyntheticCamera(SyntheticCameraTraits traits, std::shared_ptr<Clock> clock)
    : traits_(std::move(traits)), clock_(std::move(clock)), ops_(software::makeLibyuvFrameOps()) {}

SyntheticCamera::~SyntheticCamera() {
    // Destroying a std::thread that is still joinable terminates the program, and run uses the
    // members.
    stopStreaming();
}

bool SyntheticCamera::lockForConfiguration() {
    std::lock_guard lock(mutex_);
    // This is a flag, not a mutex: a second caller gets false at once instead of waiting, and no
    // owner is recorded. Refusal affects new requests only, not a lock already held.
    if (refuseLock_ || locked_) {
        return false;
    }
    locked_ = true;
    return true;
}

void SyntheticCamera::unlockForConfiguration() {
    std::lock_guard lock(mutex_);
    locked_ = false;
}

bool SyntheticCamera::isFocusModeSupported(int mode) const {
    // Reads only the constant traits and takes no lock, because setFocusMode calls it while
    // holding the non-recursive mutex_.
    return traits_.focusPoint && (mode == kFocusModeAutoFocus || mode == 2);
}
PointOfInterest SyntheticCamera::focusPointOfInterest() const {
    std::lock_guard lock(mutex_);
    return focusPoint_;
}
void SyntheticCamera::setFocusPointOfInterest(PointOfInterest p) {
    std::lock_guard lock(mutex_);
    // Without the configuration lock or the feature the call is silently ignored. Coordinates are
    // fractions of the picture, so 1.3 is kept as 1.0.
    if (locked_ && traits_.focusPoint) {
        focusPoint_ = {std::clamp(p.x, 0.0, 1.0), std::clamp(p.y, 0.0, 1.0)};
    }
}
int SyntheticCamera::focusMode() const {
    std::lock_guard lock(mutex_);
    return focusMode_;
}
void SyntheticCamera::setFocusMode(int mode) {
    std::lock_guard lock(mutex_);
    if (locked_ && isFocusModeSupported(mode)) {
        focusMode_ = mode;
    }
}
bool SyntheticCamera::isExposureModeSupported(int mode) const {
    return traits_.exposurePoint && (mode == kExposureModeContinuousAutoExposure || mode == 1);
}
PointOfInterest SyntheticCamera::exposurePointOfInterest() const {
    std::lock_guard lock(mutex_);
    return exposurePoint_;
}
void SyntheticCamera::setExposurePointOfInterest(PointOfInterest p) {
    std::lock_guard lock(mutex_);
    if (locked_ && traits_.exposurePoint) {
        exposurePoint_ = {std::clamp(p.x, 0.0, 1.0), std::clamp(p.y, 0.0, 1.0)};
    }
}
int SyntheticCamera::exposureMode() const {
    std::lock_guard lock(mutex_);
    return exposureMode_;
}
void SyntheticCamera::setExposureMode(int mode) {
    std::lock_guard lock(mutex_);
    if (locked_ && isExposureModeSupported(mode)) {
        exposureMode_ = mode;
    }
}

// Computes the zoom from the ramp's start instead of stepping it, so the result does not depend on
// how often it is asked. The caller holds mutex_. A rate of zero or less applies the target at
// once. From 1 to 4 at rate 1, 1.5 s gives about 2.83, and the target is reached after 2 s.
double SyntheticCamera::zoomAtLocked(double now) const {
    if (rampRate_ <= 0.0 || rampFrom_ == rampTo_) {
        return rampTo_;
    }
    // rate = doublings of the factor per second.
    const double steps = double(rampRate_) * std::max(0.0, now - rampStart_);
    if (rampTo_ > rampFrom_) {
        return std::min(rampTo_, rampFrom_ * std::exp2(steps));
    }
    return std::max(rampTo_, rampFrom_ * std::exp2(-steps));
}

double SyntheticCamera::videoZoomFactor() const {
    std::lock_guard lock(mutex_);
    return zoomAtLocked(clock_->now());
}

void SyntheticCamera::rampToVideoZoomFactor(double factor, float rate) {
    std::lock_guard lock(mutex_);
    if (!locked_) {
        return;
    }
    const double now = clock_->now();
    // Read before any ramp field changes, so a ramp that interrupts another continues from the
    // zoom in force without a jump.
    rampFrom_ = zoomAtLocked(now);
    // std::clamp needs maxZoom to be at least 1. On the front camera a request for 5 becomes 3.
    rampTo_ = std::clamp(factor, 1.0, traits_.maxZoom);
    rampRate_ = rate;
    rampStart_ = now;
}

double SyntheticCamera::zoomRampTarget() const {
    std::lock_guard lock(mutex_);
    return rampTo_;
}

int SyntheticCamera::torchMode() const {
    std::lock_guard lock(mutex_);
    return torchMode_;
}
void SyntheticCamera::setTorchMode(int mode) {
    std::lock_guard lock(mutex_);
    if (locked_ && traits_.hasTorch && mode >= kTorchModeOff && mode <= kTorchModeAuto) {
        torchMode_ = mode;
    }
}

void SyntheticCamera::setRefuseConfigurationLock(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseLock_ = refuse;
}

PictureSize SyntheticCamera::formatForPreset(SessionPreset preset) const {
    auto it = traits_.presets.find(preset);
    return it == traits_.presets.end() ? PictureSize{} : it->second;
}

bool SyntheticCamera::startStreaming(SessionPreset preset, FrameSink sink) {
    // Done first, so a preset that is not offered still ends the stream that was running. It also
    // sets stop_, which must be cleared before the new thread starts, or run would leave at once.
    stopStreaming();
    const PictureSize size = formatForPreset(preset);
    if (size.width <= 0 || size.height <= 0) {
        return false;
    }
    stop_ = false;
    thread_ = std::thread([this, size, sink = std::move(sink)] { run(size, sink); });
    return true;
}

void SyntheticCamera::stopStreaming() {
    // run checks the flag before and after its sleep, so the join waits for about one frame slot
    // plus a frame in progress. After it returns, the sink is not called again. The streaming
    // thread cannot join itself, so do not call this from the sink.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

// At 30 captures a second, half a period is about 0.0167 s: a capture at 10.98 still counts as
// second 10, while the next, at 11.0133, counts as 11 and is marked.
bool SyncMarks::markAt(double captured) {
    // Rounding by half a period gives the capture nearest the whole second.
    const auto second = int64_t(std::floor(captured + _period / 2.0));
    // The strict comparison keeps later captures of the same second, or a clock that steps back,
    // from marking. A jump over several seconds gives one mark, not several.
    const bool mark = _started && second > _markedSecond;
    if (!_started || second > _markedSecond) _markedSecond = second;
    _started = true;
    return mark;
}

// Paints the pattern into scene, zooms it into out, then adds the cross and captions to out, so
// these keep their size at any zoom. Both buffers should have the same dimensions, since the cross
// is placed by those of scene.
void SyntheticCamera::draw(const DrawState& st, VideoFrameBuffer& scene, VideoFrameBuffer& out) {
    const int32_t w = scene.width, h = scene.height;
    if (st.syncFlash) {
        // Nothing else on it, so that a plain mean of the luma finds it in any recording.
        fillRect(out, 0, 0, out.width, out.height, kFlashLuma, 128, 128);
        return;
    }
    // Scene: diagonal luma ramp moving right, with a checker of 64-pixel bands, and a bar that
    // sweeps across once every four seconds.
    const int32_t shift = int32_t((st.frameNumber * 4) % 256);
    // One row of a wave with period 256 is built once, and each picture row copies it from its own
    // offset. The 256 spare entries leave room for the largest offset, 255.
    uint8_t rowA[4096 + 512];
    const int32_t rowLen = std::min<int32_t>(w + 256, int32_t(sizeof(rowA)));
    const uint8_t base = st.torchOn ? 96 : 40;
    for (int32_t i = 0; i < rowLen; ++i) {
        const int32_t t = i & 255;
        // The wave climbs to 127 and falls back, so luma runs from 40 to 167 with the torch off
        // and from 96 to 223 with it on.
        rowA[i] = uint8_t(base + (t < 128 ? t : 255 - t));
    }
    for (int32_t y = 0; y < h; ++y) {
        // A smaller offset moves the pattern right, and adding 256 keeps the sum positive. For
        // frame 10 and row 64, 256 - 40 + 64 + 16 = 296, which the mask turns into 40.
        const int32_t offset = (256 - shift + ((y / 64) & 1) * 64 + y / 4) & 255;
        std::memcpy(scene.y.data() + size_t(y) * size_t(scene.yStride), rowA + offset,
                    size_t(std::min(w, rowLen - offset)));
    }
    const bool back = traits_.position == kCameraPositionBack;
    const uint8_t u = back ? 160 : 110, v = back ? 110 : 165;
    uint8_t* firstRow = scene.uv.data();
    for (int32_t x = 0; x + 1 < scene.uvStride; x += 2) {
        firstRow[x] = u;
        firstRow[x + 1] = v;
    }
    for (int32_t y = 1; y < (h + 1) / 2; ++y) {
        std::memcpy(scene.uv.data() + size_t(y) * size_t(scene.uvStride), firstRow,
                    size_t(scene.uvStride));
    }
    const int32_t fps = std::max(1, traits_.fps);
    const int32_t barX =
        int32_t((st.frameNumber % uint64_t(fps * 4)) * uint64_t(w) / uint64_t(fps * 4));
    // At 30 fps the sweep takes 120 frames, so frame 60 puts the bar at column 960 of 1920.
    // fillRect trims it at the right edge.
    fillRect(scene, barX, 0, std::max(2, w / 64), h, 200, 128, 128);

    ops_->zoom(scene.view(), st.zoom, out);

    // Focus cross at the point of interest.
    const int32_t s = std::max(1, h / 90);
    // Scaling by w - 1 and h - 1 puts a coordinate of 1.0 on the last pixel, not beyond it.
    const int32_t fx = int32_t(st.focus.x * (w - 1)), fy = int32_t(st.focus.y * (h - 1));
    fillRect(out, fx - 6 * s, fy - s / 2, 12 * s + 1, std::max(1, s), 235, 90, 240);
    fillRect(out, fx - s / 2, fy - 6 * s, std::max(1, s), 12 * s + 1, 235, 90, 240);

    char line[64];
    // s follows the picture height, 12 for 1080 rows and 1 for 144. Lines advance by 10 dots and
    // boxes are 9 high, which leaves one dot between them.
    int32_t y = 2 * s;
    drawText(out, 2 * s, y, s, back ? "BACK CAMERA" : "FRONT CAMERA");
    y += 10 * s;
    drawText(out, 2 * s, y, s,
             !traits_.hasTorch ? "NO TORCH"
             : st.torchOn      ? "TORCH ON"
                               : "TORCH OFF");
    y += 10 * s;
    std::snprintf(line, sizeof line, "ZOOM %.2fX", st.zoom);
    drawText(out, 2 * s, y, s, line);
    y += 10 * s;
    std::snprintf(line, sizeof line, "FOCUS %.2f,%.2f", st.focus.x, st.focus.y);
    drawText(out, 2 * s, y, s, line);
    y += 10 * s;
    std::snprintf(line, sizeof line, "FRAME %06llu",
                  static_cast<unsigned long long>(st.frameNumber));
    drawText(out, 2 * s, y, s, line);
}

void SyntheticCamera::run(PictureSize size, FrameSink sink) {
    VideoFrameBuffer scene = VideoFrameBuffer::make(size.width, size.height);
    // Each frame is drawn into a buffer of its own that the frame keeps alive, so that a
    // session can pass it on without a copy.
    VideoFramePool pool(kFrameBuffers);
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / std::max(1, traits_.fps));
    // Frames come at the pace of a real sensor, whatever clock stamps them (a test that moves
    // a ManualClock still sees frames flow).
    auto next = std::chrono::steady_clock::now();
    uint64_t frame = 0;
    double lastCaptured = 0;
    SyncMarks marks(1.0 / double(std::max(1, traits_.fps)));
    while (!stop_.load()) {
        std::this_thread::sleep_until(next);
        if (stop_.load()) {
            break;
        }
        // How far past its slot this frame is drawn: frames that catch up are stamped with their
        // slots, not bunched at the time they are drawn.
        auto lateness = std::chrono::steady_clock::now() - next;
        next += period;
        const auto late = std::chrono::steady_clock::now() - next;
        // late is counted from the following slot, so at 30 fps the schedule restarts once a frame
        // is over five periods, about 167 ms, behind its own slot. Below that, sleep_until returns
        // at once until the missed slots are caught up.
        if (late > period * 4) {
            next = std::chrono::steady_clock::now();  // fell far behind: don't burst
            lateness = {};
        }
        DrawState st;
        {
            // Copied under the lock and drawn after its release, so drawing does not hold up the
            // setters and the sink can use the controls without deadlock.
            std::lock_guard lock(mutex_);
            st.torchOn = torchMode_ == kTorchModeOn;
            st.zoom = zoomAtLocked(clock_->now());
            // A camera without a focus point shows its exposure point in the cross and the FOCUS
            // caption.
            st.focus = traits_.focusPoint ? focusPoint_ : exposurePoint_;
        }
        // Counted before a buffer is sought, so a dropped frame leaves a gap in the numbers on the
        // picture.
        st.frameNumber = frame++;
        // The capture instant is the frame's slot, taken before drawing, as a sensor stamps its
        // exposure (never before the frame ahead of it).
        const double captured =
            std::max(lastCaptured, clock_->now() - std::chrono::duration<double>(lateness).count());
        lastCaptured = captured;
        st.syncFlash = marks.markAt(captured);
        std::shared_ptr<VideoFrameBuffer> out = pool.acquire();
        if (!out) {
            continue;  // every buffer is still held downstream: this frame is dropped
        }
        if (out->width != size.width || out->height != size.height) {
            *out = VideoFrameBuffer::make(size.width, size.height);
        }
        draw(st, scene, *out);
        // Set after the possible reallocation above, which replaces the whole buffer object.
        out->time = captured;
        sink(VideoFramePool::frameOf(out));
    }
}

std::vector<std::shared_ptr<CameraSource>> makeSyntheticCameras(std::shared_ptr<Clock> clock) {
    // The back camera comes first. Both share one clock, so their time stamps can be compared.
    return {std::make_shared<SyntheticCamera>(backCameraTraits(), clock),
            std::make_shared<SyntheticCamera>(frontCameraTraits(), clock)};
}

}  // namespace vistrelo::platform::sim
