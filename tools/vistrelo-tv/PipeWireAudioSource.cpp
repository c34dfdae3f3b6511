/*
 * Passes the camera's PCM from the session's thread to PipeWire's graph through a byte queue.
 * onAudioConfig() makes the stream, without which samples are dropped; onAudioSamples() appends at
 * the back and trims the front, and onProcess() takes from the front on the loop's thread. The
 * session's side takes the loop's lock for this, while onProcess() already runs under it.
 */
#include "vistrelo-tv/PipeWireAudioSource.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cstring>

#include "platform/Log.h"

namespace vistrelo::tv {

// libpipewire keeps pointers to both members, so they must stay in place for as long as the stream
// exists.
struct PipeWireAudioSource::Listener {
    pw_stream_events events{};
    spa_hook hook{};
};

std::unique_ptr<PipeWireAudioSource> PipeWireAudioSource::create(const std::string& camera,
                                                                 std::string& error) {
    auto connection = PipeWireConnection::open(error);
    if (!connection) return nullptr;
    std::unique_ptr<PipeWireAudioSource> source(new PipeWireAudioSource());
    source->_connection = std::move(connection);
    // The suffix keeps this node's name apart from the one pipeWireNodeName() alone gives: camera
    // "Desk 1" becomes "vistrelo.Desk-1.audio". The description keeps the name as it was.
    source->_nodeName = pipeWireNodeName(camera) + ".audio";
    source->_description = "Vistrelo " + camera + " (sound)";
    return source;
}

PipeWireAudioSource::~PipeWireAudioSource() {
    _connection->stop();
    // The loop's thread has ended: the stream can go without its lock.
    if (_stream) pw_stream_destroy(_stream);
}

bool PipeWireAudioSource::connectStream(int channels, int rate, std::string& error) {
    // The old stream goes first, because it still points into the Listener that is replaced below.
    if (_stream) pw_stream_destroy(_stream);
    _stream = pw_stream_new(
        _connection->core(), _nodeName.c_str(),
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_MEDIA_TYPE, "Audio",
                          PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, _nodeName.c_str(),
                          PW_KEY_NODE_DESCRIPTION, _description.c_str(), nullptr));
    if (!_stream) {
        error = std::string("cannot make the PipeWire stream: ") + std::strerror(errno);
        return false;
    }
    _listener = std::make_unique<Listener>();
    _listener->events.version = PW_VERSION_STREAM_EVENTS;
    _listener->events.process = &PipeWireAudioSource::onProcess;
    pw_stream_add_listener(_stream, &_listener->hook, &_listener->events, this);

    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = uint32_t(rate);
    info.channels = uint32_t(channels);
    if (channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else if (channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
        info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // Without PW_STREAM_FLAG_RT_PROCESS the process event runs on the thread loop and not on the
    // real-time data thread, so the loop's lock covers the queue. MAP_BUFFERS gives onProcess()
    // memory it can write to.
    const int rc = pw_stream_connect(_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                     PW_STREAM_FLAG_MAP_BUFFERS, params, 1);
    if (rc < 0) {
        error = std::string("cannot connect the PipeWire stream: ") + spa_strerror(rc);
        return false;
    }
    // The caller holds the lock, so onProcess() cannot run between the connect and these lines
    // with the old format. Queued bytes of the old format would be noise in the new one, so they
    // go.
    _channels = channels;
    _rate = rate;
    _queue.clear();
    _started = false;
    platform::logLine("PipeWire: node %s (\"%s\") offers %d ch %d Hz", _nodeName.c_str(),
                      _description.c_str(), channels, rate);
    return true;
}

void PipeWireAudioSource::onAudioConfig(int channels, int rate) {
    // A stream therefore only exists with a positive channel count, which keeps the frame size
    // used as a divisor below from being zero.
    if (channels <= 0 || rate <= 0) return;
    PipeWireConnection::Lock lock(*_connection);
    if (_stream && channels == _channels && rate == _rate) return;
    std::string error;
    if (!connectStream(channels, rate, error)) {
        platform::logLine("PipeWire: %s", error.c_str());
        // No half-connected stream is kept. With _stream null the samples are dropped, and the
        // next AudioConfig tries again even if it is the same.
        if (_stream) pw_stream_destroy(_stream);
        _stream = nullptr;
        _channels = _rate = 0;
    }
}

void PipeWireAudioSource::onAudioSamples(std::span<const uint8_t> pcm) {
    PipeWireConnection::Lock lock(*_connection);
    if (!_stream) return;
    const size_t frame = size_t(_channels) * 2;
    // A partial frame at the end is cut off, so the queue stays aligned to frames: 1003 bytes of
    // stereo have 4-byte frames, and 1000 bytes go in.
    _queue.insert(_queue.end(), pcm.begin(), pcm.begin() + long(pcm.size() / frame * frame));
    // Live sound: what is more than kMaxSeconds behind goes.
    const size_t most = size_t(kMaxSeconds * _rate) * frame;
    // At 48000 Hz stereo the limit is 9600 frames, 38400 bytes. It is a whole number of frames, so
    // trimming cannot swap the channels.
    if (_queue.size() > most) _queue.erase(_queue.begin(), _queue.end() - long(most));
}

// The stream stays connected, and the graph reads silence until enough new sound has gathered.
void PipeWireAudioSource::onCameraGone() {
    PipeWireConnection::Lock lock(*_connection);
    _queue.clear();
    _started = false;
}

void PipeWireAudioSource::onProcess(void* self) {
    auto* source = static_cast<PipeWireAudioSource*>(self);
    pw_buffer* buffer = pw_stream_dequeue_buffer(source->_stream);
    if (!buffer) return;
    spa_data& data = buffer->buffer->datas[0];
    if (!data.data) {
        pw_stream_queue_buffer(source->_stream, buffer);
        return;
    }
    const size_t frame = size_t(source->_channels) * 2;
    size_t frames = data.maxsize / frame;
    // `requested` is the graph's wish in frames, 0 when it has none; the buffer's capacity remains
    // the limit.
    if (buffer->requested) frames = std::min<size_t>(frames, buffer->requested);
    const size_t bytes = frames * frame;
    auto* out = static_cast<uint8_t*>(data.data);
    const size_t startBytes = size_t(kStartSeconds * source->_rate) * frame;
    // At 48000 Hz stereo reading starts at 7680 bytes. If the graph takes 4096 at a time and
    // nothing new comes, the second call finds 3584, fills up with 512 bytes of silence and stops
    // reading until 7680 are there again.
    if (!source->_started && source->_queue.size() >= startBytes) source->_started = true;
    size_t taken = 0;
    if (source->_started) {
        taken = std::min(bytes, source->_queue.size());
        std::copy_n(source->_queue.begin(), taken, out);
        source->_queue.erase(source->_queue.begin(), source->_queue.begin() + long(taken));
        if (taken < bytes) source->_started = false;  // ran dry: wait for kStartSeconds again
    }
    // Zero is silence in signed PCM. The buffer goes out at full length even when nothing was
    // taken, so the graph is not left without data.
    std::memset(out + taken, 0, bytes - taken);
    data.chunk->offset = 0;
    data.chunk->stride = int32_t(frame);
    data.chunk->size = uint32_t(bytes);
    buffer->size = frames;
    pw_stream_queue_buffer(source->_stream, buffer);
}

}  // namespace vistrelo::tv
