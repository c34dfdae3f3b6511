#pragma once

// Finds cameras on the local network by DNS-SD ("_Vistrelo._tcp" in "local.") through the
// Avahi daemon. Blocking; each call runs its own Avahi client and poll loop on the calling
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace vistrelo::tv {

inline constexpr const char* kCameraServiceType = "_Vistrelo._tcp";

struct CameraService {
    std::string name;     // the service name the camera published
    std::string host;     // the host name it resolved to
    std::string address;  // numeric address
    uint16_t port = 0;
    std::string device;  // the TXT record's "device" model name
};

// Browses for up to `timeoutSeconds` (less when the daemon reports it has told everything and
// every service is resolved). When `wantedName` is given, only services of that name are
// resolved, and the browse goes on until one is (or the time is up): a name can stand for more
// than one service for a while, a camera that restarted and its last run still in the daemon's
// cache, so all of them are returned. `error` is set when the daemon cannot be reached. The
// time-out is measured on `clock`.
std::vector<CameraService> browseCameras(const platform::Clock& clock, double timeoutSeconds,
                                         std::string& error,
                                         const std::optional<std::string>& wantedName = {});

// The service named `name` for connection attempt number `attempt` (0, 1, ...): in turn among
// those found with that name, so that a stale entry of a camera's last run costs one attempt and
// the next reaches the camera. None when no service has the name.
std::optional<CameraService> pickByName(const std::vector<CameraService>& found,
                                        const std::string& name, size_t attempt);

}  // namespace vistrelo::tv
