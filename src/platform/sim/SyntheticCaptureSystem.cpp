/*
 * Wires one clock into both the cameras and the microphone, so that the times of picture and sound
 * can be compared.
 */
#include "platform/sim/SyntheticCaptureSystem.h"

#include "platform/sim/SyntheticCamera.h"
#include "platform/sim/SyntheticMicrophone.h"

namespace vistrelo::platform::sim {

std::shared_ptr<software::SoftwareCaptureSystem> makeSyntheticCaptureSystem(
    std::shared_ptr<Clock> clock, bool withMicrophone) {
    std::shared_ptr<Microphone> microphone;
    if (withMicrophone) {
        // Copied, not moved: the cameras below still need the clock.
        microphone = std::make_shared<SyntheticMicrophone>(clock);
    }
    return std::make_shared<software::SoftwareCaptureSystem>(makeSyntheticCameras(std::move(clock)),
                                                             std::move(microphone));
}

}  // namespace vistrelo::platform::sim
