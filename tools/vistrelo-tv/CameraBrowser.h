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
// every service is resolved). When `wantedName` is given, returns as soon as a service of that
// name is resolved. `error` is set when the daemon cannot be reached. The time-out is measured
// on `clock`.
std::vector<CameraService> browseCameras(const platform::Clock& clock, double timeoutSeconds,
                                         std::string& error,
                                         const std::optional<std::string>& wantedName = {});

}  // namespace vistrelo::tv
