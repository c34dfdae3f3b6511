#pragma once

#include <memory>
#include <string>

#include "app/Options.h"
#include "capture/CameraServer.h"
#include "platform/Battery.h"
#include "platform/Clock.h"
#include "platform/DeviceModel.h"
#include "platform/MotionSource.h"
#include "platform/Screen.h"

namespace vistrelo::app {

// Gives the capture singleton the backends the options name: the software capture pipeline over
// the synthetic cameras or V4L2 cameras, with the synthetic tone, PulseAudio or no microphone;
// libx264 and libturbojpeg always. Every device stamps its frames with `clock`. Runs before
// anything starts the camera. Empty on success, else the error for the user.
std::string configureCapture(const Options& options, std::shared_ptr<platform::Clock> clock);

// The capture singleton as the screen and the link hold it (it outlives them; nothing owns it).
std::shared_ptr<capture::CameraServer> cameraServer();

// The device status sources: the IIO accelerometer where there is one, else fixed gravity for
// the natural orientation of the options; the battery from sysfs; the hardware model.
platform::MotionManagerFactory makeMotionManagers(const Options& options,
                                                  std::shared_ptr<platform::Clock> clock);
std::shared_ptr<platform::BatteryMonitor> makeBattery(std::shared_ptr<platform::Clock> clock);
std::shared_ptr<platform::HardwareModel> makeHardwareModel();

}  // namespace vistrelo::app
