/*
 * Wraps one platform compression session: frames go in through pushBuffer, and encoded samples
 * come back through a callback, with the avcC configuration ahead of the first key frame's data.
 * Construction creates and configures the session, and destruction invalidates it. While there is
 * no session, pushed frames are dropped without an error. One mutex serializes setup, pushes, bit
 * rate changes and teardown, whereas the output state lives in a shared object that the session's
 * handler also holds.
 */
#include "capture/H264Encode.h"

#include <cinttypes>
#include <string>

#include "platform/Log.h"

namespace vistrelo::capture {

using platform::CompressionProperty;

namespace {
constexpr const platform::H264EncoderSettings& kSettings = platform::kLiveLinkEncoder;
}  // namespace

// The frame rate is fixed at 30 here, so the result depends on the picture size alone.
int32_t liveBitrateForSize(int32_t width, int32_t height) {
    return kSettings.bitrateFor(width, height, 30);
}

H264Encode::H264Encode(std::shared_ptr<platform::CompressionSessionFactory> factory, int32_t width,
                       int32_t height, int32_t fps, int32_t bitrate, bool useBaseline,
                       int32_t ctsOffset, OutputCallback outputCallback)
    : m_factory(std::move(factory)),
      m_frameW(width),
      m_frameH(height),
      m_fps(fps),
      m_bitrate(bitrate),
      m_ctsOffset(ctsOffset),
      m_output(std::make_shared<Output>(Output{std::move(outputCallback), false})) {
    m_forceKeyframe = false;
    setupCompressionSession(useBaseline);
}

H264Encode::~H264Encode() {
    teardownCompressionSession();
}

void H264Encode::setupCompressionSession(bool useBaseline) {
    std::lock_guard lock(m_encodeMutex);
    m_baseline = useBaseline;
    // A null factory leaves the encoder usable but idle, and an existing session is never
    // replaced.
    if (!m_factory || m_compressionSession) {
        return;
    }
    // The handler captures the shared Output rather than this, so a sample that arrives late still
    // finds its callback and flag alive.
    auto session = m_factory->create(
        m_frameW, m_frameH,
        [output = m_output](const platform::EncodedSample& s) { output->onSample(s); });
    if (!session) {
        return;
    }
    m_compressionSession = std::move(session);
    s_running.fetch_add(1);
    platform::CompressionSession& cs = *m_compressionSession;
    // Order matters: the loop below stops at the first refused property, so the ones after it stay
    // unset. Frame reordering is off for Baseline, a profile without B-frames.
    const std::pair<CompressionProperty, int64_t> properties[] = {
        {CompressionProperty::MaxKeyFrameInterval, kSettings.keyFrameInterval(m_fps)},
        {CompressionProperty::ExpectedFrameRate, m_fps},
        {CompressionProperty::AllowFrameReordering, useBaseline ? 0 : 1},
        {CompressionProperty::AverageBitRate, m_bitrate},
        {CompressionProperty::DataRateLimit, kSettings.vbvBufferBytes(m_bitrate)},
        {CompressionProperty::RealTime, 1},
        {CompressionProperty::ProfileLevel,
         useBaseline ? platform::kProfileBaselineAutoLevel : platform::kProfileMainAutoLevel},
    };
    for (const auto& [property, value] : properties) {
        if (cs.setProperty(property, value) != platform::kCompressionOk) {
            return;  // used with what was set so far, unprepared
        }
    }
    // CABAC is not part of the Baseline profile, so it is requested for Main only.
    if (!useBaseline &&
        cs.setProperty(CompressionProperty::EntropyModeCabac, 1) != platform::kCompressionOk) {
        return;
    }
    cs.prepareToEncodeFrames();
}

void H264Encode::teardownCompressionSession() {
    std::unique_ptr<platform::CompressionSession> session;
    {
        std::lock_guard lock(m_encodeMutex);
        // Moving the pointer out empties the member under the lock: a later push finds no session,
        // and a second teardown neither invalidates nor lowers s_running again. The session object
        // itself is destroyed after the lock is released.
        session = std::move(m_compressionSession);
        if (session) {
            session->invalidate();
            s_running.fetch_sub(1);
        }
    }
}

void H264Encode::pushBuffer(const platform::VideoFrame& frame) {
    std::lock_guard lock(m_encodeMutex);
    if (!m_compressionSession) {
        return;
    }
    const bool force = m_forceKeyframe.load();
    s_framesEncoded.fetch_add(1);
    // The frame's duration is the inverse of the rate: 25 fps gives 0.04 s, and a rate of zero or
    // less falls back to 1/30 s.
    const int status =
        m_compressionSession->encodeFrame(frame, 1.0 / double(m_fps > 0 ? m_fps : 30), force);
    if (status != platform::kCompressionOk) {
        // Once per dropped frame while the encoder is busy: counted, not repeated.
        platform::logRepeating(platform::LogPriority::Warning,
                               "VTCompressionSessionEncodeFrame: %d", status);
    }
    if (force) {
        m_forceKeyframe.store(false);
    }
}

void H264Encode::setBitrate(int32_t bitrate) {
    std::lock_guard lock(m_encodeMutex);
    if (bitrate == m_bitrate) {
        return;
    }
    // Stored even without a session, so that bitrate() still reports the requested value.
    m_bitrate = bitrate;
    if (!m_compressionSession) {
        return;
    }
    const int status =
        m_compressionSession->setProperty(CompressionProperty::AverageBitRate, bitrate);
    if (status != platform::kCompressionOk) {
        platform::logLine("H264Encode::setBitrate Error setting bitrate! %d", status);
    }
    // The session may settle on another rate than the one asked for; its own figure, where it
    // gives one, becomes what bitrate() returns and what the next call compares against.
    if (auto read = m_compressionSession->property(CompressionProperty::AverageBitRate)) {
        m_bitrate = int32_t(*read);
    }
    // The data limit is derived from the bit rate, so it has to move along with the average.
    m_compressionSession->setProperty(CompressionProperty::DataRateLimit,
                                      kSettings.vbvBufferBytes(bitrate));
}

int32_t H264Encode::bitrate() const {
    std::lock_guard lock(m_encodeMutex);
    return m_bitrate;
}

bool H264Encode::hasCompressionSession() const {
    std::lock_guard lock(m_encodeMutex);
    return m_compressionSession != nullptr;
}

namespace {
// "<01640028 ffe1...>": the record as bytes in groups of four.
std::string describeBytes(std::span<const uint8_t> bytes) {
    static const char* hex = "0123456789abcdef";
    std::string s = "<";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0) {
            s += ' ';
        }
        // High nibble first: 0x64 becomes "64".
        s += hex[bytes[i] >> 4];
        s += hex[bytes[i] & 15];
    }
    s += '>';
    return s;
}
}  // namespace

void H264Encode::Output::onSample(const platform::EncodedSample& sample) {
    // The flag lets the configuration out at most once per encoder, and before the key frame's own
    // data, because a decoder needs it first.
    if (sample.keyFrame && !sentCodecInfo) {
        if (!sample.avcC.empty()) {
            platform::logLine("%s", describeBytes(sample.avcC).c_str());
            callback(sample.avcC, true, sample.pts, sample.dts);
        }
        sentCodecInfo = true;
    }
    callback(sample.data, false, sample.pts, sample.dts);
}

}  // namespace vistrelo::capture
