#pragma once

#include <functional>
#include <memory>

namespace vistrelo::app {

enum class AuthorizationStatus { NotDetermined, Restricted, Denied, Authorized };
enum class MediaType { Video, Audio };

// Whether the program may use the camera and the microphone. A device that cannot be opened
// for lack of permission counts as denied; synthetic devices are always granted.
class CaptureAuthorization {
  public:
    virtual ~CaptureAuthorization() = default;
    virtual AuthorizationStatus authorizationStatusForMediaType(MediaType type) = 0;
    // Asks the user; the answer comes on any thread.
    virtual void requestAccessForMediaType(MediaType type, std::function<void(bool)> done) = 0;
};

// Access by what the device files allow: the camera's /dev/video nodes (none: the synthetic
// camera), and the microphone (PulseAudio is the user's own; always granted).
std::shared_ptr<CaptureAuthorization> makeDeviceAuthorization(const std::string& cameraSource);

// The start of the main screen: asks for camera then microphone access and starts the service
// once the camera is granted, or shows the access-denied message. Called on the main thread.
struct AccessCheckActions {
    std::function<void()> startServer;
    std::function<void()> showNoCameraAccessPermissionError;
    std::function<void(std::function<void()>)> onMainThread;  // hands over without waiting
};
void checkGrantAccessThenStartServer(const std::shared_ptr<CaptureAuthorization>& authorization,
                                     const AccessCheckActions& actions);

}  // namespace vistrelo::app
