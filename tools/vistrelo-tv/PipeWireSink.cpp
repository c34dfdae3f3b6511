/*
 * Offers the camera's pictures as a PipeWire video source. onPicture(), on the session's thread,
 * waits for a measured frame rate, connects the stream, then scales and converts each picture and
 * leaves it in _pending; onProcess(), on the loop's thread, copies it into a buffer for the
 * readers. onStateChanged() and onParamChanged() say whether a reader is there and which layout it
 * agreed on. The loop's lock guards what both threads use, and the slow pixel work in _scaled and
 * _work is done outside it.
 */
#include "vistrelo-tv/PipeWireSink.h"

#include <libyuv.h>
#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "platform/Log.h"

namespace vistrelo::tv {

namespace {

// Adding one less than the multiple and clearing the low bits rounds up: 5 becomes 6 here and 8 in
// roundUp4().
constexpr int roundUp2(int v) {
    return (v + 1) & ~1;
}
constexpr int roundUp4(int v) {
    return (v + 3) & ~3;
}

const char* formatName(uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_I420:
            return "I420";
        case SPA_VIDEO_FORMAT_NV12:
            return "NV12";
        case SPA_VIDEO_FORMAT_YUY2:
            return "YUY2";
        default:
            return "?";
    }
}

// CLOCK_MONOTONIC, the clock of PipeWire's graph, in seconds.
double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// An I420 picture scaled into `storage`; the view points into it.
PictureView scaleTo(const PictureView& p, int width, int height, std::vector<uint8_t>& storage) {
    // The target is filled completely, without borders, whatever the picture's proportions. The
    // returned view is valid until `storage` is resized or written again.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    storage.resize(size_t(width) * size_t(height) + 2 * size_t(cw) * size_t(ch));
    PictureView out;
    out.width = width;
    out.height = height;
    out.cameraTime = p.cameraTime;
    uint8_t* y = storage.data();
    uint8_t* u = y + size_t(width) * size_t(height);
    uint8_t* v = u + size_t(cw) * size_t(ch);
    libyuv::I420Scale(p.planes[0], p.strides[0], p.planes[1], p.strides[1], p.planes[2],
                      p.strides[2], p.width, p.height, y, width, u, cw, v, cw, width, height,
                      libyuv::kFilterBilinear);
    out.planes[0] = y;
    out.planes[1] = u;
    out.planes[2] = v;
    out.strides[0] = width;
    out.strides[1] = out.strides[2] = cw;
    return out;
}

}  // namespace

// Collects capture times until there are kIntervals intervals between them, then settles on a
// rate. Once found, the rate stays and later times are ignored.
std::optional<FrameRate> FrameRateMeter::add(double cameraTime) {
    if (_rate) return _rate;
    // An equal time restarts the series too, so every interval measured below is greater than
    // zero.
    if (!_times.empty() && cameraTime <= _times.back()) _times.clear();  // the clock went back
    _times.push_back(cameraTime);
    if (int(_times.size()) <= kIntervals) return std::nullopt;
    std::vector<double> intervals;
    for (size_t i = 1; i < _times.size(); ++i) intervals.push_back(_times[i] - _times[i - 1]);
    std::vector<double> sorted = intervals;
    std::sort(sorted.begin(), sorted.end());
    // With an even number of intervals this is the upper of the two middle ones.
    const double median = sorted[sorted.size() / 2];
    // The mean of the intervals near the median: a dropped frame (twice as long) or a late one
    // followed by an early one does not count.
    double sum = 0;
    int count = 0;
    for (const double d : intervals) {
        // At 30 pictures a second the median is about 33.3 ms, so intervals from 26.7 to 40 ms
        // count and the 66.7 ms around a dropped frame do not.
        if (std::fabs(d - median) <= 0.2 * median) {
            sum += d;
            ++count;
        }
    }
    // The median is itself one of the intervals, so at least one was counted and the sum is not
    // zero.
    const double fps = count / sum;
    // Cameras run at a few well-known rates: the nearest within 4% (capture times jitter, and
    // the first pictures of a run come unevenly), NTSC's n*1000/1001 only where the times are
    // that precise.
    static constexpr int kCommon[] = {5, 10, 12, 15, 20, 24, 25, 30, 48, 50, 60, 90, 120};
    // This pass has to come first, since the 4% of the next one would turn 29.97 into 30. For
    // 29.97 the NTSC value of 30 is 29.97003, well within 0.0003 of it, and the distance to 30 is
    // 0.03, more than 0.015: the result is 30000/1001.
    for (const int common : kCommon) {
        const double ntsc = common * 1000.0 / 1001.0;
        if (std::fabs(fps - ntsc) <= 0.0003 * ntsc && std::fabs(fps - common) > 0.0005 * common) {
            _rate = FrameRate{common * 1000, 1001};
            return _rate;
        }
    }
    for (const int common : kCommon) {
        if (std::fabs(fps - common) <= 0.04 * common) {
            _rate = FrameRate{common, 1};
            return _rate;
        }
    }
    // Other rates are kept in thousandths, so 17.5 becomes 17500/1000. The clamp keeps the
    // numerator from 1 to 240000, so the offered fraction is never zero.
    _rate = FrameRate{std::clamp(int(std::lround(fps * 1000)), 1, 240000), 1000};
    return _rate;
}

// Registered with the stream by address, so it lives as a member and not on connectStream()'s
// stack.
struct PipeWireSink::Listener {
    pw_stream_events events{};
    spa_hook hook{};
};

// Only the daemon connection is made here. The stream has to wait for onPicture(), because its
// offer names a picture size and a frame rate.
std::unique_ptr<PipeWireSink> PipeWireSink::create(const std::string& camera, std::string& error) {
    auto connection = PipeWireConnection::open(error);
    if (!connection) return nullptr;
    std::unique_ptr<PipeWireSink> sink(new PipeWireSink());
    sink->_connection = std::move(connection);
    sink->_nodeName = pipeWireNodeName(camera);
    sink->_description = "Vistrelo " + camera;
    platform::logLine("PipeWire: connected; the node %s comes with the first pictures",
                      sink->_nodeName.c_str());
    return sink;
}

PipeWireSink::~PipeWireSink() {
    _connection->stop();
    // The loop's thread has ended: the stream can go without its lock.
    if (_stream) pw_stream_destroy(_stream);
}

// Computes strides, plane offsets and total size for one data block. An unknown format comes back
// as format 0, which the callers treat as no layout.
PipeWireSink::Layout PipeWireSink::layoutFor(uint32_t format, int width, int height) {
    // GStreamer's default layout of each format, which readers that take a single data block
    // (pipewiresrc among them) assume for the planes after the first.
    Layout l;
    l.format = format;
    l.width = width;
    l.height = height;
    const int lines = roundUp2(height);
    switch (format) {
        case SPA_VIDEO_FORMAT_I420:
            l.strides[0] = roundUp4(width);
            // For 642x361 the strides are 644 and 324 and the lines round up to 362. U then starts
            // at 644 * 362 = 233128, V at 233128 + 324 * 181 = 291772, and the whole is 350416
            // bytes.
            l.strides[1] = l.strides[2] = roundUp4(roundUp2(width) / 2);
            l.offsets[1] = size_t(l.strides[0]) * size_t(lines);
            l.offsets[2] = l.offsets[1] + size_t(l.strides[1]) * size_t(lines / 2);
            l.size = l.offsets[2] + size_t(l.strides[2]) * size_t(lines / 2);
            break;
        case SPA_VIDEO_FORMAT_NV12:
            // U and V are interleaved here, so a chroma line is as long as a luma line, with half
            // as many of them.
            l.strides[0] = l.strides[1] = roundUp4(width);
            l.offsets[1] = size_t(l.strides[0]) * size_t(lines);
            l.size = l.offsets[1] + size_t(l.strides[1]) * size_t(lines / 2);
            break;
        case SPA_VIDEO_FORMAT_YUY2:
            // Two pixels share four bytes, so an odd width is first made even: 5 pixels take 12
            // bytes.
            l.strides[0] = roundUp4(roundUp2(width) * 2);
            l.size = size_t(l.strides[0]) * size_t(height);
            break;
        default:
            l.format = 0;
    }
    return l;
}

// The result lies in the caller's `buffer`, which has to stay alive until PipeWire has been given
// the format.
const spa_pod* PipeWireSink::enumFormat(uint8_t* buffer, size_t size, int width, int height) const {
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, uint32_t(size));
    const FrameRate rate = _rateMeter.rate().value_or(FrameRate{30, 1});
    spa_rectangle pictureSize = SPA_RECTANGLE(uint32_t(width), uint32_t(height));
    spa_fraction frameRate = SPA_FRACTION(uint32_t(rate.num), uint32_t(rate.den));
    // In an enum choice the first value is the default and the alternatives follow, which is why
    // I420 appears twice and the count is 4. Size and rate are single values, so a reader cannot
    // negotiate another size.
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(4, SPA_VIDEO_FORMAT_I420, SPA_VIDEO_FORMAT_I420,
                               SPA_VIDEO_FORMAT_NV12, SPA_VIDEO_FORMAT_YUY2),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&pictureSize), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&frameRate)));
}

// The caller holds the loop's lock, so no event reaches the callbacks before the sizes at the end
// are set. On failure _stream may be left set, and the caller destroys it.
bool PipeWireSink::connectStream(int width, int height, std::string& error) {
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
        "Capture", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, _nodeName.c_str(),
        PW_KEY_NODE_DESCRIPTION, _description.c_str(), nullptr);
    _stream = pw_stream_new(_connection->core(), _nodeName.c_str(), props);
    if (!_stream) {
        error = std::string("cannot make the PipeWire stream: ") + std::strerror(errno);
        return false;
    }
    _listener = std::make_unique<Listener>();
    _listener->events.version = PW_VERSION_STREAM_EVENTS;
    // A lambda without captures converts to the C callback pointer; it hands the states on as the
    // ints onStateChanged() takes.
    _listener->events.state_changed = [](void* self, pw_stream_state old, pw_stream_state state,
                                         const char* text) {
        onStateChanged(self, int(old), int(state), text);
    };
    _listener->events.param_changed = &PipeWireSink::onParamChanged;
    _listener->events.process = &PipeWireSink::onProcess;
    pw_stream_add_listener(_stream, &_listener->hook, &_listener->events, this);

    uint8_t buffer[1024];
    const spa_pod* params[] = {enumFormat(buffer, sizeof buffer, width, height)};
    // As a driver the stream starts the graph's cycles itself, by the trigger in onPicture(), so
    // the camera sets the pace. Without PW_STREAM_FLAG_RT_PROCESS the process event runs on the
    // thread loop, under its lock.
    const int rc = pw_stream_connect(
        _stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
        1);
    if (rc < 0) {
        error = std::string("cannot connect the PipeWire stream: ") + spa_strerror(rc);
        return false;
    }
    // The offered size is what the port announces, the camera size what last arrived. They differ
    // while a reader holds on to an earlier size.
    _offeredWidth = _cameraWidth = width;
    _offeredHeight = _cameraHeight = height;
    return true;
}

// Needs the loop's lock: onPicture() takes it, and onStateChanged() runs with it held.
void PipeWireSink::offerSize(int width, int height) {
    uint8_t buffer[1024];
    const spa_pod* params[] = {enumFormat(buffer, sizeof buffer, width, height)};
    pw_stream_update_params(_stream, params, 1);
    _offeredWidth = width;
    _offeredHeight = height;
    platform::logLine("PipeWire: node %s offers %dx%d", _nodeName.c_str(), width, height);
}

void PipeWireSink::onStateChanged(void* self, int, int state, const char* error) {
    auto* sink = static_cast<PipeWireSink*>(self);
    if (state == PW_STREAM_STATE_ERROR) {
        platform::logLine("PipeWire: the node %s failed: %s", sink->_nodeName.c_str(),
                          error ? error : "unknown error");
    } else if (state == PW_STREAM_STATE_STREAMING) {
        sink->_reading = true;
        platform::logLine("PipeWire: node %s (id %u) streaming", sink->_nodeName.c_str(),
                          pw_stream_get_node_id(sink->_stream));
    } else if (state == PW_STREAM_STATE_PAUSED) {
        // The format stays on the port: the next reader of the same format gets it again.
        sink->_reading = false;
        // A picture left over from this reader must not be the first one the next reader sees.
        sink->_hasPending = false;
        platform::logLine("PipeWire: node %s (id %u) waits for a reader", sink->_nodeName.c_str(),
                          pw_stream_get_node_id(sink->_stream));
        // No reader reads: offer the camera's size now, before the next reader links.
        if (sink->_cameraWidth != sink->_offeredWidth ||
            sink->_cameraHeight != sink->_offeredHeight) {
            // If the camera went from 1280x720 to 1920x1080 while being read, the offer stayed at
            // 1280x720 until this point, and the next reader now gets 1920x1080.
            sink->offerSize(sink->_cameraWidth, sink->_cameraHeight);
        }
    }
}

void PipeWireSink::onParamChanged(void* self, uint32_t id, const spa_pod* param) {
    auto* sink = static_cast<PipeWireSink*>(self);
    if (id != SPA_PARAM_Format) return;
    // A null format means the port's format was cleared. The empty layout has format 0, which
    // makes onPicture() drop pictures until a new one is agreed.
    if (!param) {
        sink->_layout = {};
        sink->_hasPending = false;
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    const Layout layout = layoutFor(info.format, int(info.size.width), int(info.size.height));
    if (layout.format == 0) return;
    sink->_layout = layout;
    // The waiting picture was converted for the previous layout and would not fit the new buffers.
    sink->_hasPending = false;
    platform::logLine("PipeWire: node %s sends %s %dx%d at %u/%u", sink->_nodeName.c_str(),
                      formatName(layout.format), layout.width, layout.height, info.framerate.num,
                      info.framerate.denom);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[2];
    // Asks for 4 buffers, with 2 to 16 accepted. There is one block for all planes, so the reader
    // has to find the later planes by the layout's offsets. The data type is a bit mask that
    // allows either kind of memory.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(int(layout.size)), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(layout.strides[0]), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    // The buffers are negotiated from this answer, so their size has to come from the layout just
    // stored.
    pw_stream_update_params(sink->_stream, params, 2);
}

void PipeWireSink::onProcess(void* self) {
    auto* sink = static_cast<PipeWireSink*>(self);
    // The event can come without a new picture. Nothing is queued then, and no picture goes out
    // twice.
    if (!sink->_hasPending) return;
    pw_buffer* buffer = pw_stream_dequeue_buffer(sink->_stream);
    if (!buffer) {
        ++sink->_dropped;  // every buffer is with the readers
        sink->_hasPending = false;
        return;
    }
    spa_data& data = buffer->buffer->datas[0];
    // The size check protects the copy below. The dequeued buffer has to be handed back here too,
    // or the stream would have one fewer to use.
    if (!data.data || data.maxsize < sink->_pending.size()) {
        sink->_hasPending = false;
        ++sink->_dropped;
        pw_stream_queue_buffer(sink->_stream, buffer);
        return;
    }
    std::memcpy(data.data, sink->_pending.data(), sink->_pending.size());
    data.chunk->offset = 0;
    data.chunk->size = uint32_t(sink->_pending.size());
    // A chunk has room for one stride, that of the first plane.
    data.chunk->stride = sink->_layout.strides[0];
    data.chunk->flags = 0;
    // The header is there only if the metadata was negotiated, hence the null check.
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = 0;
        header->offset = 0;
        header->pts = int64_t(sink->_pendingPts);
        header->dts_offset = 0;
        // The number grows only for pictures handed out, so dropped ones leave no gap in it.
        header->seq = sink->_sequence++;
    }
    sink->_hasPending = false;
    pw_stream_queue_buffer(sink->_stream, buffer);
    ++sink->_sent;
}

// `p` must already have the layout's size, since its own width and height set how much is copied.
// Bytes between the width and the stride are not written and keep whatever the vector held.
void PipeWireSink::convert(const PictureView& p, const Layout& l, std::vector<uint8_t>& out) {
    out.resize(l.size);
    uint8_t* base = out.data();
    switch (l.format) {
        case SPA_VIDEO_FORMAT_I420:
            libyuv::I420Copy(p.planes[0], p.strides[0], p.planes[1], p.strides[1], p.planes[2],
                             p.strides[2], base, l.strides[0], base + l.offsets[1], l.strides[1],
                             base + l.offsets[2], l.strides[2], p.width, p.height);
            break;
        case SPA_VIDEO_FORMAT_NV12:
            libyuv::I420ToNV12(p.planes[0], p.strides[0], p.planes[1], p.strides[1], p.planes[2],
                               p.strides[2], base, l.strides[0], base + l.offsets[1], l.strides[1],
                               p.width, p.height);
            break;
        case SPA_VIDEO_FORMAT_YUY2:
            libyuv::I420ToYUY2(p.planes[0], p.strides[0], p.planes[1], p.strides[1], p.planes[2],
                               p.strides[2], base, l.strides[0], p.width, p.height);
            break;
    }
}

// The next connection may bring a different camera clock, so the offset is measured afresh. The
// stream and the measured rate stay, and so does the node.
void PipeWireSink::onCameraGone() {
    _clockOffset.reset();
}

void PipeWireSink::onPicture(const PictureView& picture) {
    if (picture.width <= 0 || picture.height <= 0 || _streamFailed) return;
    // Pictures seen while the rate is being measured are not shown and not counted as dropped.
    // Once the stream exists the meter is no longer fed.
    if (!_stream && !_rateMeter.add(picture.cameraTime)) return;  // still measuring the rate
    const double now = monotonicSeconds();
    // The smallest difference seen belongs to the picture with the least delay. Camera times 10.0,
    // 10.1 and 10.2 arriving at 500.08, 500.15 and 500.30 give 490.08, 490.05 and 490.10; the
    // offset stays at 490.05 and the third picture is stamped 500.25. A stamp is therefore not
    // later than the picture's arrival.
    if (!_clockOffset || now - picture.cameraTime < *_clockOffset)
        _clockOffset = now - picture.cameraTime;

    Layout layout;
    {
        PipeWireConnection::Lock lock(*_connection);
        if (!_stream) {
            std::string error;
            if (!connectStream(picture.width, picture.height, error)) {
                platform::logLine("PipeWire: %s; no node is offered", error.c_str());
                if (_stream) pw_stream_destroy(_stream);
                _stream = nullptr;
                _streamFailed = true;  // said once, not for every picture
                return;
            }
            // The rate is present, because a first stream is only made after add() has returned
            // one.
            const FrameRate rate = *_rateMeter.rate();
            platform::logLine("PipeWire: node %s (\"%s\") offers %dx%d at %d/%d", _nodeName.c_str(),
                              _description.c_str(), picture.width, picture.height, rate.num,
                              rate.den);
        } else if ((picture.width != _offeredWidth || picture.height != _offeredHeight) &&
                   !_reading) {
            offerSize(picture.width, picture.height);  // no reader is linked
        }
        _cameraWidth = picture.width;
        _cameraHeight = picture.height;
        // A copy, because onParamChanged() may replace _layout as soon as the lock is released.
        // Without a reader the empty layout skips the costly work below.
        layout = _reading ? _layout : Layout{};
    }
    if (layout.format == 0) {
        ++_dropped;  // no reader
        return;
    }
    PictureView source = picture;
    if (layout.width != picture.width || layout.height != picture.height) {
        // Logged once at the start of a run of scaled pictures; a picture of the right size arms
        // the message again.
        if (!_scaling) {
            platform::logLine(
                "PipeWire: node %s keeps %dx%d while a reader reads; pictures of "
                "%dx%d are scaled to it",
                _nodeName.c_str(), layout.width, layout.height, picture.width, picture.height);
        }
        _scaling = true;
        source = scaleTo(picture, layout.width, layout.height, _scaled);
    } else {
        _scaling = false;
    }
    // Runs without the lock, so a large picture does not hold up the loop's thread.
    convert(source, layout, _work);

    PipeWireConnection::Lock lock(*_connection);
    // The reader may have changed the format during the conversion. The picture would then be in
    // the wrong layout, so it is let go.
    if (_layout.format == layout.format && _layout.width == layout.width &&
        _layout.height == layout.height) {
        if (_hasPending) ++_dropped;  // the graph did not take the one before
        // There is one waiting place and the newest picture takes it. Swapping hands the old
        // storage back to _work, so the next conversion can usually do without an allocation.
        std::swap(_pending, _work);
        // Seconds become nanoseconds. A negative value is raised to 0 first, because converting it
        // to an unsigned integer would be undefined.
        _pendingPts = uint64_t(std::max(0.0, picture.cameraTime + *_clockOffset) * 1e9);
        _hasPending = true;
        // onProcess() runs on the loop's thread, which needs the lock held here, so it finds
        // picture, time stamp and flag all set.
        pw_stream_trigger_process(_stream);
    }
}

}  // namespace vistrelo::tv
