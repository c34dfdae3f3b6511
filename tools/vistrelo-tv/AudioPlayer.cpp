/*
 * Turns pushed PCM into sound on one worker thread. configure() and push() change shared state
 * under _mutex and wake run(), which opens a stream for the newest format, trims the backlog and
 * writes one chunk at a time. A format change travels as a generation number, so the worker
 * notices that its stream is out of date even when the queue is empty. Until a positive format is
 * set, push() counts its bytes as dropped. Stopping discards what is still queued.
 */
#include "vistrelo-tv/AudioPlayer.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include "platform/Log.h"

namespace vistrelo::tv {

AudioPlayer::AudioPlayer(std::string applicationName) : _name(std::move(applicationName)) {
    // Started in the body, when the members run() uses are already constructed.
    _thread = std::thread([this] { run(); });
}

AudioPlayer::~AudioPlayer() {
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    // The worker looks at _stop only between steps, so the join also waits out a stream being
    // opened or a write in progress.
    _wake.notify_all();
    _thread.join();
}

void AudioPlayer::configure(int channels, int rate) {
    {
        std::lock_guard lock(_mutex);
        if (channels == _channels && rate == _rate) return;
        _channels = channels;
        _rate = rate;
        ++_generation;
        _dropped += _queuedBytes;  // in the old format
        _queue.clear();
        _queuedBytes = 0;
    }
    _wake.notify_all();
}

void AudioPlayer::push(std::span<const uint8_t> pcm) {
    if (pcm.empty()) return;
    {
        std::lock_guard lock(_mutex);
        if (_channels <= 0 || _rate <= 0) {
            _dropped += pcm.size();
            return;
        }
        _queue.emplace_back(pcm.begin(), pcm.end());
        _queuedBytes += pcm.size();
    }
    _wake.notify_all();
}

void AudioPlayer::flush() {
    std::lock_guard lock(_mutex);
    _dropped += _queuedBytes;
    _queue.clear();
    _queuedBytes = 0;
}

uint64_t AudioPlayer::droppedBytes() const {
    std::lock_guard lock(_mutex);
    return _dropped;
}

uint64_t AudioPlayer::playedBytes() const {
    std::lock_guard lock(_mutex);
    return _played;
}

void AudioPlayer::run() {
    pa_simple* stream = nullptr;
    uint64_t openedGeneration = 0;
    size_t bytesPerMilli = 0;
    std::unique_lock lock(_mutex);
    for (;;) {
        _wake.wait(lock,
                   [&] { return _stop || !_queue.empty() || _generation != openedGeneration; });
        if (_stop) break;
        if (_generation != openedGeneration) {
            // Noted before the lock is released: a configure() that arrives while the stream is
            // opening makes the numbers differ again, and the next round reopens.
            openedGeneration = _generation;
            const int channels = _channels, rate = _rate;
            lock.unlock();
            if (stream) pa_simple_free(stream);
            stream = nullptr;
            pa_sample_spec spec{};
            spec.format = PA_SAMPLE_S16LE;
            spec.channels = uint8_t(channels);
            spec.rate = uint32_t(rate);
            if (pa_sample_spec_valid(&spec)) {
                // 48000 Hz stereo gives 2 * 2 * 48000 / 1000 = 192 bytes per millisecond, so a
                // target of 7680 bytes and a limit of 23040.
                bytesPerMilli = size_t(channels) * 2 * size_t(rate) / 1000;
                pa_buffer_attr attr{};
                // All ones leaves a field to the server's default; only tlength is chosen here.
                attr.maxlength = uint32_t(-1);
                attr.tlength = uint32_t(bytesPerMilli * kTargetMillis);
                attr.prebuf = uint32_t(-1);
                attr.minreq = uint32_t(-1);
                attr.fragsize = uint32_t(-1);
                int error = 0;
                stream = pa_simple_new(nullptr, _name.c_str(), PA_STREAM_PLAYBACK, nullptr,
                                       "camera", &spec, nullptr, &attr, &error);
                if (stream) {
                    platform::logLine("Sound: %d ch %d Hz through the sound server", channels,
                                      rate);
                } else {
                    platform::logLine("No sound: %s", pa_strerror(error));
                }
            } else {
                platform::logLine(
                    "No sound: the camera's audio format (%d ch %d Hz) is not "
                    "playable",
                    channels, rate);
            }
            lock.lock();
            continue;
        }
        if (!stream) {
            _dropped += _queuedBytes;
            _queue.clear();
            _queuedBytes = 0;
            continue;
        }
        // Behind by more than the backlog allows: the oldest goes, back to the target.
        if (bytesPerMilli > 0 && _queuedBytes > bytesPerMilli * kMaxBacklogMillis) {
            // The newest chunk is kept whatever its size, so front() below still has one to take.
            while (_queue.size() > 1 && _queuedBytes > bytesPerMilli * kTargetMillis) {
                _queuedBytes -= _queue.front().size();
                _dropped += _queue.front().size();
                _queue.pop_front();
            }
        }
        std::vector<uint8_t> chunk = std::move(_queue.front());
        _queue.pop_front();
        _queuedBytes -= chunk.size();
        // The write can block while the server's buffer is full; with the lock released, push()
        // and flush() go on meanwhile. The chunk has left the queue, so a flush() no longer
        // reaches it.
        lock.unlock();
        int error = 0;
        const bool written = pa_simple_write(stream, chunk.data(), chunk.size(), &error) == 0;
        lock.lock();
        if (written) {
            _played += chunk.size();
        } else {
            platform::logLine("Sound stopped: %s", pa_strerror(error));
            pa_simple_free(stream);
            stream = nullptr;
        }
    }
    lock.unlock();
    if (stream) pa_simple_free(stream);
}

}  // namespace vistrelo::tv
