/*
 * Records mono 16-bit sound from the default PulseAudio source on a background thread and hands
 * each filled buffer to a sink, and separately probes whether a sound server answers. Starting
 * opens the stream on the caller's thread, so a failure to connect is reported directly; the
 * capture thread then owns the stream and frees it when its loop ends. The caller and that thread
 * share an atomic stop flag, and stopping always joins the thread. The probe uses its own main
 * loop and context and shares nothing with the recorder.
 */
#include "platform/linux/PulseMicrophone.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Log.h"

namespace vistrelo::platform::linux_backend {
namespace {

constexpr int32_t kFramesPerBuffer = 1024;

class PulseMicrophone final : public Microphone {
  public:
    explicit PulseMicrophone(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
    ~PulseMicrophone() override { stop(); }
    std::string localizedName() const override { return "PulseAudio default source"; }
    AudioStreamDescription format() const override {
        AudioStreamDescription d;
        d.sampleRate = 44100.0;
        d.channelsPerFrame = 1;
        d.bitsPerChannel = 16;
        return d;
    }
    bool start(Sink sink) override {
        stop();
        pa_sample_spec ss{PA_SAMPLE_S16LE, 44100, 1};
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        // In bytes: 1024 frames of 2 bytes make 2048, the size of one read below, about 23 ms of
        // sound at 44100 Hz.
        attr.fragsize = kFramesPerBuffer * 2;
        int err = 0;
        pa_simple* s = pa_simple_new(nullptr, "vistrelo", PA_STREAM_RECORD, nullptr,
                                     "camera microphone", &ss, nullptr, &attr, &err);
        if (s == nullptr) {
            logLine("PulseAudio record stream: %s", pa_strerror(err));
            return false;
        }
        // Cleared before the thread exists, since the stop() above left it true and the loop would
        // otherwise end at once.
        stop_ = false;
        thread_ = std::thread([this, s, sink = std::move(sink)] {
            std::vector<uint8_t> bytes(size_t(kFramesPerBuffer) * 2);
            const AudioStreamDescription fmt = format();
            while (!stop_.load()) {
                int e = 0;
                // Blocks until the whole buffer is filled, so each pass delivers exactly
                // kFramesPerBuffer frames.
                if (pa_simple_read(s, bytes.data(), bytes.size(), &e) < 0) {
                    logLine("PulseAudio read: %s", pa_strerror(e));
                    break;
                }
                AudioBuffer b;
                b.format = fmt;
                b.data = bytes;
                b.frames = kFramesPerBuffer;
                b.time = clock_->now();
                sink(b);
            }
            pa_simple_free(s);
        });
        return true;
    }
    // The flag is checked between reads, so the join lasts until the current read and sink call
    // are over. Must not be called from the sink, which runs on the thread being joined.
    void stop() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    const std::shared_ptr<Clock> clock_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace

std::shared_ptr<Microphone> makePulseMicrophone(std::shared_ptr<Clock> clock) {
    return std::make_shared<PulseMicrophone>(std::move(clock));
}

std::string pulseServerProblem() {
    pa_mainloop* loop = pa_mainloop_new();
    if (loop == nullptr) return "cannot create a PulseAudio main loop";
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "vistrelo");
    std::string problem;
    if (context == nullptr) {
        problem = "cannot create a PulseAudio context";
    } else if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        problem = pa_strerror(pa_context_errno(context));
    } else {
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                problem = pa_strerror(pa_context_errno(context));
                break;
            }
            // Blocks until there is an event to handle; the state is then looked at again.
            if (pa_mainloop_iterate(loop, 1, nullptr) < 0) {
                problem = "the PulseAudio main loop failed";
                break;
            }
        }
        pa_context_disconnect(context);
    }
    if (context != nullptr) pa_context_unref(context);
    // Freed last, because the context works through this loop's API.
    pa_mainloop_free(loop);
    return problem;
}

}  // namespace vistrelo::platform::linux_backend
