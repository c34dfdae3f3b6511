#include "rtsp/CameraRtspBridge.h"

#include <algorithm>

#include "filetail/AVEncoder.h"
#include "h264/NALUnit.h"
#include "platform/Log.h"
#include "rtsp/RTSPServer.h"

namespace vistrelo::rtsp {

CameraRtspBridge::CameraRtspBridge(platform::MovieBackend backend)
    : CameraRtspBridge(std::move(backend), Options{}) {}

CameraRtspBridge::CameraRtspBridge(platform::MovieBackend backend, Options options)
    : backend_(std::move(backend)), options_(std::move(options)) {}

CameraRtspBridge::~CameraRtspBridge() {
    stop();
}

int32_t CameraRtspBridge::bitrateFor(int width, int height, int fps) {
    // About 0.1 bit per pixel: 2.8 Mbit/s for 1280x720 at 30 fps.
    const int64_t bits = int64_t{width} * height * fps / 10;
    return static_cast<int32_t>(std::clamp<int64_t>(bits, 100000, 20000000));
}

bool CameraRtspBridge::start(uint16_t port, int width, int height, int fps) {
    stop();
    RTSPServerOptions serverOptions;
    serverOptions.port = port;
    serverOptions.queue = options_.queue;
    serverOptions.sockets = options_.sockets;
    serverOptions.clock = options_.clock;
    serverOptions.applyStandardLimits();
    auto server = RTSPServer::setupListener({}, serverOptions);
    if (server->port() == 0) {
        server->shutdownServer();
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        server_ = server;
        width_ = width;
        height_ = height;
        fps_ = fps > 0 ? fps : 30;
        server_->setBitrate(bitrateFor(width_, height_, fps_));
        encoder_ = makeEncoder(width_, height_);
    }
    // A player's PLAY asks the encoder for a key frame at its next frame.
    server->setPlayHandler([slot = slot_] {
        std::shared_ptr<filetail::AVEncoder> encoder;
        {
            std::lock_guard lock(slot->mutex);
            encoder = slot->encoder.lock();
        }
        if (encoder) encoder->requestKeyFrame();
    });
    platform::logLine("RTSP server: open %s", url().c_str());
    return true;
}

std::shared_ptr<filetail::AVEncoder> CameraRtspBridge::makeEncoder(int width, int height) {
    filetail::AVEncoderOptions encoderOptions;
    encoderOptions.directory = options_.directory;
    std::shared_ptr<filetail::AVEncoder> encoder = filetail::AVEncoder::encoderForHeight(
        {.width = width, .height = height}, fps_, bitrateFor(width, height, fps_), backend_,
        encoderOptions);
    std::weak_ptr<RTSPServer> weak = server_;
    const filetail::AVEncoder* raw = encoder.get();
    encoder->encodeWithBlock(
        [weak, raw](std::span<const uint8_t> accessUnit, double time) {
            auto server = weak.lock();
            if (!server) return;
            const auto units = h264::splitLengthPrefixed(accessUnit, 4);
            server->onVideoData(std::span<const std::span<const uint8_t>>(units.units), time);
            const int32_t measured = raw->bitspersecond();
            if (measured > 0) server->setBitrate(measured);
        },
        [weak](std::span<const uint8_t> avcC) {
            if (auto server = weak.lock()) {
                server->setConfigData(std::vector<uint8_t>(avcC.begin(), avcC.end()));
            }
        });
    std::lock_guard lock(slot_->mutex);
    slot_->encoder = encoder;
    return encoder;
}

void CameraRtspBridge::onCameraFrame(const platform::VideoFrame& frame) {
    if (!frame.ready()) return;
    std::unique_lock lock(mutex_);
    if (!server_) return;
    if (frame.width != width_ || frame.height != height_) {
        platform::logLine("RTSP stream: picture size now %dx%d", frame.width, frame.height);
        auto old = std::move(encoder_);
        width_ = frame.width;
        height_ = frame.height;
        lock.unlock();
        if (old) old->shutdown();
        old.reset();
        lock.lock();
        if (!server_) return;
        encoder_ = makeEncoder(width_, height_);
    }
    if (encoder_) encoder_->encodeFrame(frame);
}

std::string CameraRtspBridge::url() const {
    std::lock_guard lock(mutex_);
    if (!server_) return {};
    return RTSPServer::urlFor(RTSPServer::getIPAddress().value_or("127.0.0.1"), server_->port());
}

uint16_t CameraRtspBridge::port() const {
    std::lock_guard lock(mutex_);
    return server_ ? server_->port() : 0;
}

std::shared_ptr<RTSPServer> CameraRtspBridge::server() const {
    std::lock_guard lock(mutex_);
    return server_;
}

void CameraRtspBridge::stop() {
    std::shared_ptr<filetail::AVEncoder> encoder;
    std::shared_ptr<RTSPServer> server;
    {
        std::lock_guard lock(mutex_);
        encoder = std::move(encoder_);
        server = std::move(server_);
    }
    if (server) server->setPlayHandler({});
    if (encoder) encoder->shutdown();
    encoder.reset();
    if (server) server->shutdownServer();
}

}  // namespace vistrelo::rtsp
