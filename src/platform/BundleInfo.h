#pragma once

#include <string>

namespace vistrelo::platform {

// What the application bundle says about itself.
struct BundleInfo {
    static constexpr const char* kDisplayName = "Vistrelo";  // "CFBundleDisplayName"
    static constexpr const char* kIdentifier = "org.vistrelo.camera";
    static std::string version();
    // A reverse-DNS queue label under the bundle identifier, e.g. "org.vistrelo.camera.socket".
    static std::string queueLabel(const char* name) {
        return std::string(kIdentifier) + "." + name;
    }
};

}  // namespace vistrelo::platform
