#include "app/Composition.h"

#include "capture/CameraServer.h"
#include "platform/Log.h"
#include "platform/linux/LinuxDeviceStatus.h"
#include "platform/linux/TurboJpegEncoder.h"
#include "platform/linux/X264Compression.h"
#include "platform/sim/SimDeviceStatus.h"
#include "platform/sim/SoftwareCaptureSystem.h"
#include "screen/CameraServerLink.h"

namespace vistrelo::app {

using capture::CameraServer;

std::string configureCapture(const Options& options) {
    capture::CaptureBackends backends;
    if (options.camera != "synthetic") {
        return "the camera source '" + options.camera + "' is not available in this build";
    }
    if (options.mic == "pulse") return "the PulseAudio microphone is not available in this build";
    backends.captureSystem =
        platform::sim::makeSyntheticCaptureSystem(platform::systemClock(), options.mic != "none");
    backends.compression = std::make_shared<platform::linux_backend::X264CompressionFactory>();
    backends.jpeg = platform::linux_backend::makeTurboJpegEncoder();
    CameraServer::server().setBackends(std::move(backends));
    return "";
}

std::shared_ptr<screen::ScreenCamera> makeCameraServerLink(
    std::shared_ptr<platform::ScreenFactory> screens) {
    return std::make_shared<screen::CameraServerLink>(std::move(screens));
}

platform::MotionManagerFactory makeMotionManagers(const Options& options) {
    if (const auto device = platform::linux_backend::findIioAccelerometer()) {
        platform::logLine("accelerometer: %s", device->c_str());
        return platform::linux_backend::makeIioMotionManagerFactory(*device);
    }
    auto gravity = std::make_shared<platform::sim::FixedGravity>();
    gravity->setOrientation(options.orientation);
    return platform::sim::makeFixedGravityMotionManagerFactory(gravity);
}

std::shared_ptr<platform::BatteryMonitor> makeBattery() {
    return platform::linux_backend::SysfsBattery::make();
}

std::shared_ptr<platform::HardwareModel> makeHardwareModel() {
    return std::make_shared<platform::linux_backend::LinuxHardwareModel>();
}

}  // namespace vistrelo::app
