/*
 * Runs capture sessions: camera and microphone threads push data in, and the client's queue hands
 * it to previews and handlers. Setters record the wanted state under mutex_, then apply() compares
 * it with what is streaming and starts or stops devices. Frames are zoomed, turned and mirrored on
 * the camera's thread and then queued together with the generation of the current run. Each start
 * and stop raises that generation, and delivery drops data whose generation is no longer current.
 */
#include "platform/software/SoftwareCaptureSystem.h"

#include <mutex>

#include "platform/FrameOps.h"
#include "platform/software/LibyuvFrameOps.h"

namespace vistrelo::platform::software {
namespace {

constexpr int kMaxQueuedFrames = 3;
// Frame buffers of one session for pictures it turns, mirrors or zooms: the queued frames, those
// an encoder keeps, the preview's, the one being filled. When all are taken, the camera's frame
// is dropped, as a camera that runs out of buffers does.
constexpr size_t kMaxPoolBuffers = 10;

// Holds a camera or a microphone. Core takes an input whose camera() is null for a microphone.
class SoftwareInput final : public CaptureInput {
  public:
    explicit SoftwareInput(std::shared_ptr<CameraSource> camera) : camera_(std::move(camera)) {}
    explicit SoftwareInput(std::shared_ptr<Microphone> mic) : mic_(std::move(mic)) {}
    std::shared_ptr<CaptureDevice> device() const override { return camera_; }
    std::shared_ptr<Microphone> microphone() const override { return mic_; }
    const std::shared_ptr<CameraSource>& camera() const { return camera_; }

  private:
    std::shared_ptr<CameraSource> camera_;
    std::shared_ptr<Microphone> mic_;
};

// Fed on the capture queue, while the other methods may be called from other threads; hence the
// mutex.
class SoftwarePreview final : public PreviewSurface {
  public:
    void setFrameCallback(FrameCallback callback) override {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }
    // A copy of the last frame: asked for rarely (pictures of the screen), while the frame
    // itself is a camera buffer that must go back to its pool.
    std::shared_ptr<const VideoFrameBuffer> latestFrame() const override {
        std::lock_guard lock(mutex_);
        if (!latest_.ready()) {
            return nullptr;
        }
        // Copied under the mutex, so show() waits until the copy is done.
        return std::make_shared<const VideoFrameBuffer>(VideoFrameBuffer::copyOf(latest_));
    }
    void setVideoGravity(VideoGravity gravity) override {
        std::lock_guard lock(mutex_);
        gravity_ = gravity;
    }
    VideoGravity videoGravity() const override {
        std::lock_guard lock(mutex_);
        return gravity_;
    }
    // On the capture queue. `frame` keeps its planes alive (keepAlive).
    void show(const VideoFrame& frame) {
        FrameCallback cb;
        {
            std::lock_guard lock(mutex_);
            // Holds on to one buffer until the next frame replaces it, even after the session has
            // stopped.
            latest_ = frame;
            cb = callback_;
        }
        // Called without the mutex, so the callback may itself use latestFrame() or the setters. A
        // callback that is being replaced may still get this one frame.
        if (cb) {
            cb(frame);
        }
    }

  private:
    mutable std::mutex mutex_;
    FrameCallback callback_;                             // guarded by mutex_
    VideoFrame latest_;                                  // guarded by mutex_
    VideoGravity gravity_ = VideoGravity::ResizeAspect;  // guarded by mutex_
};

Rotation rotationFor(int64_t orientation) {
    switch (orientation) {
        case kVideoOrientationPortrait:
            return Rotation::Cw90;
        case kVideoOrientationPortraitUpsideDown:
            return Rotation::Cw270;
        case kVideoOrientationLandscapeLeft:
            return Rotation::Cw180;
        default:
            return Rotation::None;  // landscape right: the sensor's own orientation
    }
}

// The session's state, shared with the tasks and threads it starts so that none outlives it.
// Threading: mutex_ guards the configuration and delivery fields; applyMutex_ serialises
// apply(), which starts and stops the camera and microphone threads (never under mutex_).
class Core : public std::enable_shared_from_this<Core>, public VideoConnection {
  public:
    Core()
        : ops_(makeLibyuvFrameOps()), notifier_(makeThreadQueue("org.vistrelo.capture.format")) {}

    // VideoConnection
    int64_t videoOrientation() const override {
        std::lock_guard lock(mutex_);
        return orientation_;
    }
    void setVideoOrientation(int64_t o) override {
        {
            std::lock_guard lock(mutex_);
            // A value outside 1 to 4 is ignored and the old orientation stays.
            if (o < 1 || o > 4) {
                return;
            }
            orientation_ = o;
        }
        // The next camera frame reads the orientation by itself; apply() is needed here for the
        // notice when the shape flips.
        applyUnlessConfiguring();
    }
    bool isVideoMirroringSupported() const override {
        std::lock_guard lock(mutex_);
        return cameraInput_ != nullptr;
    }
    bool isVideoMirrored() const override {
        std::lock_guard lock(mutex_);
        return mirrored_;
    }
    void setVideoMirrored(bool m) override {
        std::lock_guard lock(mutex_);
        if (cameraInput_ != nullptr) {
            // No apply() here: onCameraFrame() reads the flag for each frame, and mirroring does
            // not change the picture's size.
            mirrored_ = m;
        }
    }

    void beginConfiguration() {
        std::lock_guard lock(mutex_);
        ++configDepth_;
    }
    void commitConfiguration() {
        {
            std::lock_guard lock(mutex_);
            // A commit without a begin does nothing. Pairs may nest: begin, begin, commit leaves
            // the depth at 1, and only the second commit reaches apply().
            if (configDepth_ == 0) {
                return;
            }
            --configDepth_;
        }
        applyUnlessConfiguring();
    }
    bool canSetPreset(SessionPreset p) const {
        std::lock_guard lock(mutex_);
        // A camera shows that it lacks a preset by a format without width. With no camera added,
        // every preset is accepted, and add() checks it later.
        return cameraInput_ == nullptr || cameraInput_->camera()->formatForPreset(p).width > 0;
    }
    void setPreset(SessionPreset p) {
        if (!canSetPreset(p)) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            preset_ = p;
        }
        applyUnlessConfiguring();
    }
    SessionPreset preset() const {
        std::lock_guard lock(mutex_);
        return preset_;
    }
    bool canAdd(const std::shared_ptr<CaptureInput>& in) const {
        auto sw = std::dynamic_pointer_cast<SoftwareInput>(in);
        if (!sw) {
            return false;
        }
        std::lock_guard lock(mutex_);
        // One camera and one microphone at most; an input of another class was refused above.
        return sw->camera() ? cameraInput_ == nullptr : micInput_ == nullptr;
    }
    void add(std::shared_ptr<CaptureInput> in) {
        if (!canAdd(in)) {
            return;
        }
        // canAdd() has already checked the type with a dynamic cast.
        auto sw = std::static_pointer_cast<SoftwareInput>(in);
        {
            std::lock_guard lock(mutex_);
            if (sw->camera()) {
                cameraInput_ = sw;
                orientation_ = kVideoOrientationLandscapeRight;  // a new connection
                mirrored_ = false;
                // The preset may have been chosen before there was a camera to check it against.
                if (sw->camera()->formatForPreset(preset_).width <= 0) {
                    preset_ = SessionPreset::High;
                }
            } else {
                micInput_ = sw;
            }
        }
        applyUnlessConfiguring();
    }
    void remove(const std::shared_ptr<CaptureInput>& in) {
        {
            std::lock_guard lock(mutex_);
            // The test for null matters: a null `in` would otherwise equal an empty slot.
            if (in && in == cameraInput_) {
                cameraInput_.reset();
            } else if (in && in == micInput_) {
                micInput_.reset();
            } else {
                return;
            }
        }
        applyUnlessConfiguring();
    }
    bool hasCamera() const {
        std::lock_guard lock(mutex_);
        return cameraInput_ != nullptr;
    }
    // Handlers are looked up at delivery, so data still waiting on the old queue goes to the new
    // handlers. While the queue is null, frames and sound buffers are dropped on arrival.
    void setOutputs(std::shared_ptr<SerialQueue> q, CaptureSession::VideoHandler v,
                    CaptureSession::AudioHandler a) {
        std::lock_guard lock(mutex_);
        queue_ = std::move(q);
        video_ = std::move(v);
        audio_ = std::move(a);
    }
    void setFormatHandler(CaptureSession::FormatChangeHandler h) {
        std::lock_guard lock(mutex_);
        formatHandler_ = std::move(h);
    }
    void setRunning(bool running) {
        {
            std::lock_guard lock(mutex_);
            if (running_ == running) {
                return;
            }
            running_ = running;
            // Raised on stop as well as on start. The first start makes it 1, a stop 2, the next
            // start 3: a frame queued with 1 is then dropped although running_ is true again.
            ++generation_;
        }
        // Does not look at configDepth_: starting or stopping takes effect even inside an open
        // configuration, with the settings made so far.
        apply();
    }
    bool running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    std::shared_ptr<PreviewSurface> makePreview() {
        auto p = std::make_shared<SoftwarePreview>();
        std::lock_guard lock(mutex_);
        // Only a weak reference: the client owns the preview, and deliverFrame() removes entries
        // that have expired.
        previews_.push_back(p);
        return p;
    }

  private:
    // The lock ends before apply(), which takes mutex_ itself; std::mutex cannot be locked twice
    // by one thread.
    void applyUnlessConfiguring() {
        {
            std::lock_guard lock(mutex_);
            if (configDepth_ > 0) {
                return;
            }
        }
        apply();
    }

    // Brings the running streams in line with the configuration. Never under mutex_.
    void apply() {
        // Taken before the state is read, so that of two calls at once the later one sees the
        // newest state and an old snapshot cannot win.
        std::lock_guard applyLock(applyMutex_);
        std::shared_ptr<CameraSource> wantCamera;
        std::shared_ptr<Microphone> wantMic;
        SessionPreset preset;
        int64_t orientation;
        uint64_t generation;
        {
            std::lock_guard lock(mutex_);
            // When the session is not running both wanted devices stay null, and the comparisons
            // below then stop whatever is active.
            if (running_ && cameraInput_) {
                wantCamera = cameraInput_->camera();
            }
            if (running_ && micInput_) {
                wantMic = micInput_->microphone();
            }
            preset = preset_;
            orientation = orientation_;
            generation = generation_;
        }
        bool noticed = false;
        // A new generation restarts the camera even if camera and preset are the same, as after a
        // stop and a start that one apply() sees together.
        if (wantCamera != activeCamera_ || preset != activePreset_ || generation != activeGen_) {
            if (activeCamera_) {
                activeCamera_->stopStreaming();
                activeCamera_.reset();
            }
            if (wantCamera) {
                // Weak, because a strong pointer would close a ring from Core to the camera, to
                // this callback and back to Core, and none of them would be freed.
                std::weak_ptr<Core> weak = weak_from_this();
                const bool ok = wantCamera->startStreaming(
                    preset, [weak, cam = wantCamera.get()](const VideoFrame& f) {
                        if (auto core = weak.lock()) {
                            core->onCameraFrame(*cam, f);
                        }
                    });
                if (ok) {
                    activeCamera_ = wantCamera;
                    activeFormat_ = wantCamera->formatForPreset(preset);
                    postNotice(activeFormat_, orientation);
                    noticed = true;
                }
            }
            // Recorded even when the start failed. activeCamera_ is null then, so the next apply()
            // sees a difference and tries again.
            activePreset_ = preset;
            activeGen_ = generation;
        }
        // For a rotation without a restart. Going from landscape right to landscape left keeps the
        // shape and posts nothing; going on to portrait posts one notice. `noticed` prevents a
        // second notice for the same change.
        if (!noticed && activeCamera_ && isLandscapeOrientation(orientation) != noticedLandscape_) {
            postNotice(activeFormat_, orientation);
        }
        // Preset and generation do not count here, so sound runs on through a change of preset.
        if (wantMic != activeMic_) {
            if (activeMic_) {
                // SyntheticMicrophone joins its thread in stop(), and that thread may be waiting
                // for mutex_ in onMicBuffer(). Holding mutex_ here would block both for good.
                activeMic_->stop();
                activeMic_.reset();
            }
            if (wantMic) {
                std::weak_ptr<Core> weak = weak_from_this();
                if (wantMic->start([weak](const AudioBuffer& b) {
                        if (auto core = weak.lock()) {
                            core->onMicBuffer(b);
                        }
                    })) {
                    activeMic_ = wantMic;
                }
            }
        }
    }

    // Under applyMutex_.
    void postNotice(PictureSize format, int64_t orientation) {
        noticedLandscape_ = isLandscapeOrientation(orientation);
        FormatChangeNotice n;
        n.isVideo = true;
        n.hasFormat = true;
        // The size of the camera's format, before any turn.
        n.dimensions = format;
        std::weak_ptr<Core> weak = weak_from_this();
        notifier_->async([weak, n] {
            auto core = weak.lock();
            if (!core) {
                return;
            }
            CaptureSession::FormatChangeHandler h;
            {
                std::lock_guard lock(core->mutex_);
                // The session may have stopped between posting and now. The handler is also read
                // only here, so one set in the meantime gets the notice.
                if (!core->running_) {
                    return;
                }
                h = core->formatHandler_;
            }
            if (h) {
                h(n);
            }
        });
    }

    // On the camera's streaming thread.
    void onCameraFrame(CameraSource& camera, const VideoFrame& frame) {
        int64_t orientation;
        bool mirrored;
        uint64_t generation;
        std::shared_ptr<SerialQueue> queue;
        {
            // Taken in one go, so that the whole frame is made with one set of settings.
            std::lock_guard lock(mutex_);
            if (!running_ || !queue_) {
                return;
            }
            orientation = orientation_;
            mirrored = mirrored_;
            generation = generation_;
            queue = queue_;
        }
        // Tested before any pixel work, so a dropped frame costs little. Only one camera thread
        // adds to the count, so it cannot pass the limit between this test and the increment
        // below.
        if (queued_.load() >= kMaxQueuedFrames) {
            return;  // the queue is behind: drop late frames
        }
        VideoFrame src = frame;
        const double zoom = camera.digitalZoomFactor();
        if (zoom > 1.0) {
            auto zoomed = pool_.acquire();
            // No free buffer: the frame is dropped. A zoomed picture that must also turn or mirror
            // needs a second buffer further down.
            if (!zoomed) {
                return;
            }
            ops_->zoom(frame, zoom, *zoomed);
            src = VideoFramePool::frameOf(zoomed);
        }
        // A picture that neither turns nor mirrors goes on in the buffer it came in (the
        // camera's, kept alive by the frame): no copy. Otherwise it turns into one of ours.
        const Rotation rotation = rotationFor(orientation);
        // Without keepAlive the planes may be gone before the queue gets to them, so such a frame
        // takes a pool buffer even when it needs no change.
        const bool passesThrough = rotation == Rotation::None && !mirrored && src.keepAlive;
        VideoFrame out = src;
        if (!passesThrough) {
            std::shared_ptr<VideoFrameBuffer> buffer = pool_.acquire();
            if (!buffer) {
                return;
            }
            if (ops_->orient(src, rotation, mirrored, *buffer).y.data() != buffer->y.data()) {
                *buffer =
                    VideoFrameBuffer::copyOf(src);  // a camera whose buffer is not ours to keep
            }
            buffer->time = frame.time;
            out = VideoFramePool::frameOf(buffer);
        }
        // Counted before posting; otherwise the task could subtract first and the count would drop
        // below zero.
        queued_.fetch_add(1);
        queue->async([self = shared_from_this(), out, generation] {
            // Subtracted as delivery begins, so the limit covers waiting frames and not the one
            // being handled.
            self->queued_.fetch_sub(1);
            self->deliverFrame(out, generation);
        });
    }

    // On the capture queue. `frame` keeps its planes alive.
    void deliverFrame(const VideoFrame& frame, uint64_t generation) {
        CaptureSession::VideoHandler handler;
        std::vector<std::shared_ptr<SoftwarePreview>> previews;
        {
            std::lock_guard lock(mutex_);
            // running_ alone is not enough: after a quick stop and start it is true again, but the
            // frame belongs to the earlier run.
            if (!running_ || generation != generation_) {
                return;
            }
            handler = video_;
            for (auto it = previews_.begin(); it != previews_.end();) {
                if (auto p = it->lock()) {
                    // Held strongly, so that a preview released by its owner meanwhile lives until
                    // its show() has returned.
                    previews.push_back(std::move(p));
                    ++it;
                } else {
                    it = previews_.erase(it);
                }
            }
        }
        // Previews and handler run without mutex_, so they may call back into the session.
        for (auto& p : previews) {
            p->show(frame);
        }
        if (handler) {
            handler(frame);  // its keepAlive: a consumer may hold the planes past the call
        }
    }

    // On the microphone's thread.
    void onMicBuffer(const AudioBuffer& b) {
        std::shared_ptr<SerialQueue> queue;
        uint64_t generation;
        {
            std::lock_guard lock(mutex_);
            if (!running_ || !queue_) {
                return;
            }
            queue = queue_;
            generation = generation_;
        }
        // The task owns this copy and sets copy.data from it before the handler runs, since
        // SyntheticMicrophone fills its own vector again for the next buffer. Sound is not counted
        // as frames are: buffers wait on the queue however many there are.
        auto bytes = std::make_shared<std::vector<uint8_t>>(b.data.begin(), b.data.end());
        AudioBuffer copy = b;
        queue->async([self = shared_from_this(), bytes, copy, generation]() mutable {
            CaptureSession::AudioHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                if (!self->running_ || generation != self->generation_) {
                    return;
                }
                handler = self->audio_;
            }
            copy.data = *bytes;
            if (handler) {
                handler(copy);
            }
        });
    }

    mutable std::mutex mutex_;
    int configDepth_ = 0;                                    // guarded by mutex_
    std::shared_ptr<SoftwareInput> cameraInput_;             // guarded by mutex_
    std::shared_ptr<SoftwareInput> micInput_;                // guarded by mutex_
    SessionPreset preset_ = SessionPreset::High;             // guarded by mutex_
    int64_t orientation_ = kVideoOrientationLandscapeRight;  // guarded by mutex_
    bool mirrored_ = false;                                  // guarded by mutex_
    bool running_ = false;                                   // guarded by mutex_
    uint64_t generation_ = 0;                                // guarded by mutex_
    std::shared_ptr<SerialQueue> queue_;                     // guarded by mutex_
    CaptureSession::VideoHandler video_;                     // guarded by mutex_
    CaptureSession::AudioHandler audio_;                     // guarded by mutex_
    CaptureSession::FormatChangeHandler formatHandler_;      // guarded by mutex_
    std::vector<std::weak_ptr<SoftwarePreview>> previews_;   // guarded by mutex_

    // Locked before mutex_ where both are held; the opposite order could deadlock.
    std::mutex applyMutex_;
    // What is really streaming, as opposed to what is configured; null also after a failed start.
    std::shared_ptr<CameraSource> activeCamera_;        // guarded by applyMutex_
    std::shared_ptr<Microphone> activeMic_;             // guarded by applyMutex_
    SessionPreset activePreset_ = SessionPreset::High;  // guarded by applyMutex_
    uint64_t activeGen_ = 0;                            // guarded by applyMutex_
    PictureSize activeFormat_;                          // guarded by applyMutex_
    // The shape told in the last notice, against which apply() compares a new orientation.
    bool noticedLandscape_ = true;                      // guarded by applyMutex_

    // Used by one camera streaming thread at a time (apply() stops one before starting another).
    std::unique_ptr<FrameOps> ops_;
    VideoFramePool pool_{kMaxPoolBuffers};
    // Frames posted but not yet begun. Atomic because the camera's thread adds and the capture
    // queue subtracts.
    std::atomic<int> queued_{0};

    // Handlers run here and not inside apply(), where a call back into the session would meet
    // applyMutex_ already held.
    std::shared_ptr<SerialQueue> notifier_;
};

// Forwards to a shared Core, which queued tasks can keep alive after the session itself is gone.
class SoftwareSession final : public CaptureSession {
  public:
    SoftwareSession() : core_(std::make_shared<Core>()) {}
    // Stops the devices; tasks still queued then find running_ false and deliver nothing.
    ~SoftwareSession() override { core_->setRunning(false); }
    void beginConfiguration() override { core_->beginConfiguration(); }
    void commitConfiguration() override { core_->commitConfiguration(); }
    bool canSetSessionPreset(SessionPreset p) const override { return core_->canSetPreset(p); }
    void setSessionPreset(SessionPreset p) override { core_->setPreset(p); }
    SessionPreset sessionPreset() const override { return core_->preset(); }
    bool canAddInput(const std::shared_ptr<CaptureInput>& in) const override {
        return core_->canAdd(in);
    }
    void addInput(std::shared_ptr<CaptureInput> in) override { core_->add(std::move(in)); }
    void removeInput(const std::shared_ptr<CaptureInput>& in) override { core_->remove(in); }
    void setDataOutputs(std::shared_ptr<SerialQueue> q, VideoHandler v, AudioHandler a) override {
        core_->setOutputs(std::move(q), std::move(v), std::move(a));
    }
    VideoConnection* videoConnection() override {
        // This is Core itself, owned by the session: the caller must not use the pointer after the
        // session is destroyed.
        return core_->hasCamera() ? core_.get() : nullptr;
    }
    void setFormatChangeHandler(FormatChangeHandler h) override {
        core_->setFormatHandler(std::move(h));
    }
    void startRunning() override { core_->setRunning(true); }
    void stopRunning() override { core_->setRunning(false); }
    bool isRunning() const override { return core_->running(); }
    std::shared_ptr<PreviewSurface> makePreview() override { return core_->makePreview(); }

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace

SoftwareCaptureSystem::SoftwareCaptureSystem(std::vector<std::shared_ptr<CameraSource>> cameras,
                                             std::shared_ptr<Microphone> microphone)
    : cameras_(std::move(cameras)), microphone_(std::move(microphone)) {}

std::vector<std::shared_ptr<CaptureDevice>> SoftwareCaptureSystem::videoDevices() {
    // The braces pick the range constructor, which converts each pointer to its base type.
    return {cameras_.begin(), cameras_.end()};
}

std::shared_ptr<CaptureInput> SoftwareCaptureSystem::makeInput(
    std::shared_ptr<CaptureDevice> device, std::string* error) {
    // Null for a null device as well as for one of another class, which also selects the error
    // text below.
    auto camera = std::dynamic_pointer_cast<CameraSource>(device);
    if (!camera || failCameraInputs_.load()) {
        if (error) {
            *error = camera ? "The camera is not available." : "Not a camera of this system.";
        }
        return nullptr;
    }
    return std::make_shared<SoftwareInput>(std::move(camera));
}

std::shared_ptr<CaptureInput> SoftwareCaptureSystem::makeInput(
    std::shared_ptr<Microphone> microphone, std::string* error) {
    // The test hook for cameras has no effect here; only a null microphone fails.
    if (!microphone) {
        if (error) {
            *error = "No microphone.";
        }
        return nullptr;
    }
    return std::make_shared<SoftwareInput>(std::move(microphone));
}

std::unique_ptr<CaptureSession> SoftwareCaptureSystem::makeSession() {
    // Each session gets a Core of its own, with its own buffers and notice queue; devices are
    // shared through the inputs.
    return std::make_unique<SoftwareSession>();
}

}  // namespace vistrelo::platform::software
