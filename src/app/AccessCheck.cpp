/*
 * Finds out whether the camera may be used and leads to either the start of the service or the
 * refusal message. The camera setting becomes a list of device nodes, and the authorization object
 * probes them by opening each one anew whenever it is asked. The check settles video first and
 * looks at audio only once video is authorized. A refused camera ends the start, while audio's
 * answer changes only what is logged and on which path the start runs.
 */
#include "app/AccessCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace vistrelo::app {

using platform::logLine;

namespace {

class DeviceAuthorization final : public CaptureAuthorization {
  public:
    explicit DeviceAuthorization(std::vector<std::string> devices) : devices_(std::move(devices)) {}

    AuthorizationStatus authorizationStatusForMediaType(MediaType type) override {
        if (type == MediaType::Audio) return AuthorizationStatus::Authorized;
        // With no devices the loop does nothing and the answer is Authorized, which is how the
        // synthetic camera gets through.
        for (const auto& device : devices_) {
            const int fd = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                continue;
            }
            // Only a permission error denies. A node that is missing or busy (ENOENT, EBUSY)
            // passes here, and the search goes on with the next one.
            if (errno == EACCES || errno == EPERM) return AuthorizationStatus::Denied;
        }
        return AuthorizationStatus::Authorized;
    }

    void requestAccessForMediaType(MediaType type, std::function<void(bool)> done) override {
        // Linux has no prompt: access is what the device's permissions say.
        done(authorizationStatusForMediaType(type) == AuthorizationStatus::Authorized);
    }

  private:
    std::vector<std::string> devices_;
};

}  // namespace

std::shared_ptr<CaptureAuthorization> makeDeviceAuthorization(const std::string& cameraSource) {
    std::vector<std::string> devices;
    if (cameraSource.rfind("v4l2:", 0) == 0) {
        std::stringstream list(cameraSource.substr(5));
        std::string device;
        while (std::getline(list, device, ',')) {
            // Empty entries are dropped: "v4l2:/dev/video0,,/dev/video2" gives two nodes.
            if (!device.empty()) devices.push_back(device);
        }
    }
    return std::make_shared<DeviceAuthorization>(std::move(devices));
}

void checkGrantAccessThenStartServer(const std::shared_ptr<CaptureAuthorization>& authorization,
                                     const AccessCheckActions& actions) {
    switch (authorization->authorizationStatusForMediaType(MediaType::Video)) {
        case AuthorizationStatus::NotDetermined:
            authorization->requestAccessForMediaType(
                MediaType::Video, [authorization, actions](bool granted) {
                    actions.onMainThread([authorization, actions, granted] {
                        if (granted) {
                            // Runs the whole check again, now past the video question, so that
                            // audio gets its turn. The status must have left NotDetermined by
                            // then, or the user is asked once more.
                            checkGrantAccessThenStartServer(authorization, actions);
                        } else {
                            actions.showNoCameraAccessPermissionError();
                        }
                    });
                });
            return;
        case AuthorizationStatus::Restricted:
        case AuthorizationStatus::Denied:
            logLine("SC: Not authorized, or restricted");
            actions.showNoCameraAccessPermissionError();
            return;
        case AuthorizationStatus::Authorized:
            break;
    }
    switch (authorization->authorizationStatusForMediaType(MediaType::Audio)) {
        case AuthorizationStatus::NotDetermined:
            // The start runs on the main thread, like every other start of the service.
            authorization->requestAccessForMediaType(MediaType::Audio, [actions](bool granted) {
                logLine(granted ? "allow audio" : "not allow audio");
                // Hands over the start whether or not audio was granted.
                actions.onMainThread(actions.startServer);
            });
            return;
        case AuthorizationStatus::Restricted:
        case AuthorizationStatus::Denied:
            logLine("Audio: Not authorized, or restricted");
            actions.startServer();
            return;
        case AuthorizationStatus::Authorized:
            actions.startServer();
            return;
    }
}

}  // namespace vistrelo::app
