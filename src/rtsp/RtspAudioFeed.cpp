/*
 * Turns microphone PCM into timestamped AAC for the RTSP server. A buffer enters through onPcm,
 * which decides whether an encoder should run, counts the samples into that encoder's timeline and
 * then pushes the PCM. The encoder's handler later reads the timeline to turn a packet number back
 * into a capture time. Encoder and timeline are made and dropped together, because packet numbers
 * and sample indices must count from the same start.
 */
#include "rtsp/RtspAudioFeed.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "capture/AACEncode.h"
#include "platform/Log.h"
#include "rtsp/AACPacketizer.h"
#include "rtsp/RTSPServer.h"

namespace vistrelo::rtsp {

// At 48000 Hz with 48000 samples counted from an anchor at 10.0 s, the next buffer is expected at
// 11.0 s. A stamp of 11.05 is ignored as jitter; 11.1 is beyond the limit, so it adds the anchor
// {48000, 11.1} and 0.1 is returned.
double SampleTimeline::append(int64_t frames, double firstSampleTime) {
    if (frames <= 0) return 0;
    double moved = 0;
    if (_anchors.empty()) {
        _anchors.push_back({_samples, firstSampleTime});
    } else if (const double offset = offsetOf(firstSampleTime); std::abs(offset) > kResyncSeconds) {
        moved = offset;
        _anchors.push_back({_samples, firstSampleTime});
    }
    // Grows only after anchoring, so an anchor's index is that of its buffer's first sample.
    _samples += frames;
    return moved;
}

double SampleTimeline::offsetOf(double firstSampleTime) const {
    if (_anchors.empty()) return 0;
    const Anchor& last = _anchors.back();
    return firstSampleTime - (last.time + static_cast<double>(_samples - last.index) / _rate);
}

// With anchors at 0 and 48000, index 47999 is still timed from the first, while 48000 drops it for
// good. The last anchor is never dropped.
double SampleTimeline::timeOf(int64_t index) {
    if (_anchors.empty()) return 0;
    while (_anchors.size() > 1 && _anchors[1].index <= index) _anchors.pop_front();
    const Anchor& anchor = _anchors.front();
    return anchor.time + static_cast<double>(index - anchor.index) / _rate;
}

RtspAudioFeed::RtspAudioFeed(std::shared_ptr<RTSPServer> server, EncoderFactory encoders)
    : _server(std::move(server)), _encoders(std::move(encoders)) {}

RtspAudioFeed::~RtspAudioFeed() {
    stop();
}

void RtspAudioFeed::onPcm(const PcmBuffer& buffer) {
    if (buffer.frames <= 0 || buffer.sampleRate <= 0 || buffer.channels <= 0) return;
    // Declared before the lock, so this reference is released after `_mutex` is.
    auto server = _server.lock();
    if (!server) return;
    std::lock_guard lock(_mutex);
    if (_stopped) return;
    if (buffer.sampleRate != _rate || buffer.channels != _channels) {
        takeFormat(buffer.sampleRate, buffer.channels);
    }
    if (!server->audioWanted()) {
        stopEncoder();
        return;
    }
    // The stamp is the end of the buffer: its first sample came `frames` samples earlier.
    const double firstSample = buffer.time - static_cast<double>(buffer.frames) / buffer.sampleRate;
    if (_encoder) {
        double paused = 0;
        {
            // Measured before append, which would anchor anew and hide the gap. The run's lock
            // must be gone before stopEncoder, which waits for the encode thread, whose handler
            // takes the same lock.
            std::lock_guard runLock(_run->mutex);
            paused = _run->timeline.offsetOf(firstSample);
        }
        if (paused > kPauseSeconds) {
            platform::logLine("RTSP audio: the microphone paused for %.0f ms: a new encoder",
                              paused * 1000);
            stopEncoder();
        }
    }
    const bool fresh = !_encoder;
    if (fresh) startEncoder(_channels, _rate);
    if (!_encoder) return;
    double moved = 0;
    {
        // Counted before the push, so the handler finds an anchor for any packet these samples
        // complete.
        std::lock_guard runLock(_run->mutex);
        moved = _run->timeline.append(buffer.frames, firstSample);
    }
    if (moved != 0) {
        platform::logLine(
            "RTSP audio: the microphone's stamps moved %+.0f ms from its sample count",
            moved * 1000);
    }
    if (!fresh) {
        _encoder->pushBuffer(buffer.data.data(), buffer.data.size());
        return;
    }
    // A new encoder's first buffer fades in: a tone that starts at full strength makes the
    // first AAC frames ring past its level (a click at the start of every session).
    std::vector<int16_t> samples(buffer.data.size() / sizeof(int16_t));
    std::memcpy(samples.data(), buffer.data.data(), samples.size() * sizeof(int16_t));
    const size_t channels = static_cast<size_t>(buffer.channels);
    const size_t frames = samples.size() / channels;
    for (size_t frame = 0; frame < frames; ++frame) {
        // With 480 frames the gain is 0 at frame 0, 0.5 at frame 240 and just under 1 at the last,
        // so a scaled sample cannot leave the 16-bit range.
        const double gain = static_cast<double>(frame) / static_cast<double>(frames);
        for (size_t c = 0; c < channels; ++c) {
            int16_t& sample = samples[frame * channels + c];
            sample = static_cast<int16_t>(std::lround(sample * gain));
        }
    }
    _encoder->pushBuffer(samples.data(), samples.size() * sizeof(int16_t));
}

void RtspAudioFeed::describe(int32_t sampleRate, int32_t channels) {
    if (sampleRate <= 0 || channels <= 0) return;
    std::lock_guard lock(_mutex);
    if (_stopped || (sampleRate == _rate && channels == _channels)) return;
    takeFormat(sampleRate, channels);
    stopEncoder();  // nobody plays yet: the next buffer starts one when somebody does
}

// The format is kept even when no encoder could be made; onPcm then tries startEncoder again at
// each buffer while audio is wanted.
void RtspAudioFeed::takeFormat(int32_t sampleRate, int32_t channels) {
    stopEncoder();
    _rate = sampleRate;
    _channels = channels;
    startEncoder(_channels, _rate);
}

void RtspAudioFeed::startEncoder(int32_t channels, int32_t sampleRate) {
    auto run = std::make_shared<Run>(sampleRate);
    // On the encode thread, with the encoder's lock held.
    EncoderOutput output = [server = _server, run](std::vector<uint8_t> data, uint64_t packet,
                                                   uint64_t /*dts*/, bool isConfig) {
        if (isConfig || data.empty()) return;
        auto strong = server.lock();
        if (!strong) return;
        double pts = 0;
        {
            std::lock_guard lock(run->mutex);
            // Packet 0 asks for sample -1024, packet 1 for sample 0, packet 2 for sample 1024.
            pts = run->timeline.timeOf(static_cast<int64_t>(packet) * kAacFrameSamples -
                                       kEncoderDelay);
        }
        strong->onAudioData(data, pts);
    };
    auto encoder = _encoders ? _encoders(channels, sampleRate, std::move(output)) : nullptr;
    if (!encoder) {
        platform::logLine("RTSP audio: no AAC encoder for %d Hz, %d channels", sampleRate,
                          channels);
        return;
    }
    const std::vector<uint8_t> config = encoder->outputMagicCookie();
    if (auto server = _server.lock(); server && !config.empty()) {
        const AudioTrackConfig track{sampleRate, channels, config};
        // A restart that yields the same configuration leaves the server's track alone.
        if (!(server->audioConfig() == track)) {
            platform::logLine("RTSP audio: AAC %d Hz, %d channel(s)", sampleRate, channels);
            server->setAudioConfig(track);
        }
    }
    // Set together and cleared together: onPcm dereferences `_run` whenever `_encoder` is set.
    _encoder = std::move(encoder);
    _run = std::move(run);
}

void RtspAudioFeed::stopEncoder() {
    if (!_encoder) return;
    // Ends the encode thread: no output handler runs after this.
    _encoder->teardownCompressionSession();
    _encoder.reset();
    _run.reset();
}

void RtspAudioFeed::stop() {
    std::lock_guard lock(_mutex);
    // Never cleared again, so later calls of onPcm and describe do nothing.
    _stopped = true;
    stopEncoder();
}

bool RtspAudioFeed::encoding() const {
    std::lock_guard lock(_mutex);
    return _encoder != nullptr;
}

}  // namespace vistrelo::rtsp
