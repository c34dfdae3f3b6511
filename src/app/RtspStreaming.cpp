#include "app/RtspStreaming.h"

#include "capture/CameraServer.h"
#include "platform/Log.h"
#include "platform/linux/AsioSocketFacility.h"
#include "platform/linux/MovieWriterBackend.h"

namespace vistrelo::app {

std::unique_ptr<RtspStreaming> RtspStreaming::start(
    uint16_t port, std::shared_ptr<platform::SerialQueue> mainQueue,
    std::shared_ptr<platform::SocketFacility> sockets) {
    rtsp::CameraRtspBridge::Options bridgeOptions;
    bridgeOptions.queue = std::move(mainQueue);
    bridgeOptions.sockets =
        sockets ? std::move(sockets) : platform::linux_backend::makeAsioSocketFacility();
    auto bridge = std::make_shared<rtsp::CameraRtspBridge>(
        platform::linux_backend::linuxMovieBackend(), bridgeOptions);
    auto& camera = capture::CameraServer::server();
    camera.startup();
    if (!bridge->start(port, camera.captureWidth(), camera.captureHeight(), 30)) {
        platform::logLine("RTSP: cannot serve on port %u", static_cast<unsigned>(port));
        camera.shutdown();
        return nullptr;
    }
    camera.setRtspPort(bridge->port());  // getURL names the running server
    camera.setFrameObserver(
        [weak = std::weak_ptr<rtsp::CameraRtspBridge>(bridge)](const platform::VideoFrame& frame) {
            if (auto strong = weak.lock()) strong->onCameraFrame(frame);
        });
    return std::unique_ptr<RtspStreaming>(new RtspStreaming(std::move(bridge)));
}

RtspStreaming::RtspStreaming(std::shared_ptr<rtsp::CameraRtspBridge> bridge)
    : bridge_(std::move(bridge)) {}

RtspStreaming::~RtspStreaming() {
    capture::CameraServer::server().setFrameObserver({});
    capture::CameraServer::server().setRtspPort(0);
    bridge_->stop();
    capture::CameraServer::server().shutdown();
}

}  // namespace vistrelo::app
