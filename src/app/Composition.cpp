/*
 * Turns the parsed options into the concrete devices and encoders the program runs on.
 * configureCapture builds cameras and microphone, wraps them in one capture system and gives that
 * to the CameraServer singleton with the video and JPEG encoders. The other functions supply the
 * motion, battery and hardware sources. Capture and motion both ask for an IIO accelerometer, and
 * both fall back on the orientation from the options when there is none.
 */
#include "app/Composition.h"

#include "capture/CameraServer.h"
#include "platform/Log.h"
#include "platform/linux/LinuxDeviceStatus.h"
#include "platform/linux/PulseMicrophone.h"
#include "platform/linux/TurboJpegEncoder.h"
#include "platform/linux/V4l2Camera.h"
#include "platform/linux/X264Compression.h"
#include "platform/sim/SimDeviceStatus.h"
#include "platform/sim/SyntheticCamera.h"
#include "platform/sim/SyntheticMicrophone.h"
#include "platform/software/SoftwareCaptureSystem.h"

namespace vistrelo::app {

using capture::CameraServer;

std::string configureCapture(const Options& options, std::shared_ptr<platform::Clock> clock) {
    std::vector<std::shared_ptr<platform::CameraSource>> cameras;
    if (options.camera == "synthetic") {
        cameras = platform::sim::makeSyntheticCameras(clock);
    } else {
        // "v4l2:/dev/videoN[,/dev/videoM]": back camera first.
        cameras = platform::linux_backend::openV4l2Cameras(options.camera.substr(5), clock);
        // Leaves before setBackends, so a failed call does not touch the singleton.
        if (cameras.empty()) return "no camera could be opened from '" + options.camera + "'";
    }
    // Stays null for any other value, "none" included; the capture system then gets no microphone.
    std::shared_ptr<platform::Microphone> microphone;
    if (options.mic == "synthetic") {
        microphone = std::make_shared<platform::sim::SyntheticMicrophone>(clock);
    } else if (options.mic == "pulse") {
        microphone = platform::linux_backend::makePulseMicrophone(clock);
        // Said at start, not at the first receiver's connection: the stream would go without
        // sound and the reason would be buried in the log of a later moment.
        const std::string problem = platform::linux_backend::pulseServerProblem();
        // A missing sound server is logged and not returned as an error, since the video can run
        // without it.
        if (!problem.empty()) {
            platform::logLine(
                "Microphone: no PulseAudio sound server (%s): the stream has no sound until one "
                "runs; start PulseAudio or PipeWire's pipewire-pulse for this user, or choose "
                "--mic=synthetic or --mic=none",
                problem.c_str());
        }
    }
    capture::CaptureBackends backends;
    backends.captureSystem =
        std::make_shared<platform::software::SoftwareCaptureSystem>(std::move(cameras), microphone);
    backends.compression = std::make_shared<platform::linux_backend::X264CompressionFactory>();
    backends.jpeg = platform::linux_backend::makeTurboJpegEncoder();
    CameraServer::server().setBackends(std::move(backends));
    // Without an accelerometer the device rests in its natural orientation: a receiver that
    // comes before the screen's first reading is served in it from the first picture on.
    if (!platform::linux_backend::findIioAccelerometer()) {
        CameraServer::server().setNaturalOrientation(options.orientation);
    }
    return "";
}

std::shared_ptr<capture::CameraServer> cameraServer() {
    // The deleter does nothing: the pointer refers to the singleton, which must not be destroyed
    // when the last holder lets go.
    return std::shared_ptr<CameraServer>(&CameraServer::server(), [](CameraServer*) {});
}

platform::MotionManagerFactory makeMotionManagers(const Options& options,
                                                  std::shared_ptr<platform::Clock> clock) {
    if (const auto device = platform::linux_backend::findIioAccelerometer()) {
        platform::logLine("accelerometer: %s", device->c_str());
        return platform::linux_backend::makeIioMotionManagerFactory(*device, std::move(clock));
    }
    auto gravity = std::make_shared<platform::sim::FixedGravity>();
    // Fixed gravity has to match the orientation given to CameraServer above, so both read the
    // same option.
    gravity->setOrientation(options.orientation);
    return platform::sim::makeFixedGravityMotionManagerFactory(gravity, std::move(clock));
}

std::shared_ptr<platform::BatteryMonitor> makeBattery(std::shared_ptr<platform::Clock> clock) {
    return platform::linux_backend::SysfsBattery::make(std::move(clock));
}

std::shared_ptr<platform::HardwareModel> makeHardwareModel() {
    return std::make_shared<platform::linux_backend::LinuxHardwareModel>();
}

}  // namespace vistrelo::app
