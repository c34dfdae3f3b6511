#include "app/RtspStreaming.h"

#include "capture/AACEncode.h"
#include "capture/CameraServer.h"
#include "platform/Log.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/linux/FfmpegAudioConverter.h"

namespace vistrelo::app {
namespace {

using capture::CameraServer;

// The camera's encoded stream, as the bridge takes it. Holds the bridge weakly: the camera
// may deliver a last frame while the bridge goes.
class BridgeOutput final : public capture::EncodedVideoOutput {
  public:
    explicit BridgeOutput(std::weak_ptr<rtsp::CameraRtspBridge> bridge)
        : _bridge(std::move(bridge)) {}
    void onVideoConfig(std::span<const uint8_t> avcC, int32_t, int32_t, int32_t bitrate) override {
        if (auto bridge = _bridge.lock()) bridge->onVideoConfig(avcC, bitrate);
    }
    void onVideoFrame(std::span<const uint8_t> accessUnit, double pts) override {
        if (auto bridge = _bridge.lock()) bridge->onVideoFrame(accessUnit, pts);
    }

  private:
    const std::weak_ptr<rtsp::CameraRtspBridge> _bridge;
};

// AAC encoders for the sound track: AACEncode over libavcodec's converter, polling on `clock`.
rtsp::RtspAudioFeed::EncoderFactory libavcodecAacEncoders(std::shared_ptr<platform::Clock> clock) {
    return [clock = std::move(clock)](int32_t channels, int32_t sampleRate,
                                      rtsp::RtspAudioFeed::EncoderOutput output) {
        return capture::AACEncode::initWithChannels(
            channels, sampleRate, std::move(output),
            platform::linux_backend::FfmpegAudioConverter::create, clock);
    };
}

}  // namespace

std::unique_ptr<RtspStreaming> RtspStreaming::start(
    uint16_t port, std::shared_ptr<platform::SerialQueue> mainQueue,
    std::shared_ptr<platform::SocketFacility> sockets) {
    rtsp::CameraRtspBridge::Options options;
    options.queue = std::move(mainQueue);
    options.sockets =
        sockets ? std::move(sockets) : platform::linux_backend::makeAsioSocketFacility();
    auto bridge = std::make_shared<rtsp::CameraRtspBridge>(options);
    auto& camera = CameraServer::server();
    camera.setRtspOutput(std::make_shared<BridgeOutput>(bridge));
    rtsp::CameraRtspBridge::Camera hooks;
    hooks.setWatching = [](bool watching) { CameraServer::server().setRtspWatching(watching); };
    hooks.requestKeyFrame = [] { CameraServer::server().requestRtspKeyFrame(); };
    if (!bridge->start(port, std::move(hooks))) {
        platform::logLine("RTSP: cannot serve on port %u", static_cast<unsigned>(port));
        camera.setRtspOutput(nullptr);
        return nullptr;
    }
    camera.setRtspPort(bridge->port());  // getURL names the running server
    auto audio = std::make_shared<rtsp::RtspAudioFeed>(
        bridge->server(), libavcodecAacEncoders(platform::systemClock()));
    // The camera may not run while nobody watches: the description offers the audio from the
    // microphone's format, before its first buffer.
    if (const auto format = camera.microphoneFormat()) {
        audio->describe(static_cast<int32_t>(format->sampleRate), format->channelsPerFrame);
    }
    camera.setAudioObserver([audio](const platform::AudioBuffer& buffer) {
        audio->onPcm({buffer.data, buffer.frames, static_cast<int32_t>(buffer.format.sampleRate),
                      buffer.format.channelsPerFrame, buffer.time});
    });
    return std::unique_ptr<RtspStreaming>(new RtspStreaming(std::move(bridge), std::move(audio)));
}

RtspStreaming::RtspStreaming(std::shared_ptr<rtsp::CameraRtspBridge> bridge,
                             std::shared_ptr<rtsp::RtspAudioFeed> audio)
    : _bridge(std::move(bridge)), _audio(std::move(audio)) {}

RtspStreaming::~RtspStreaming() {
    auto& camera = CameraServer::server();
    camera.setAudioObserver({});
    _audio->stop();
    camera.setRtspOutput(nullptr);
    camera.setRtspPort(0);
    _bridge->stop();  // tells the camera the players no longer watch
    camera.setRtspWatching(false);
}

}  // namespace vistrelo::app
