/*
 * Returns the version macro's text as a string, "0.0.0" unless defined beforehand.
 */
#include "platform/BundleInfo.h"

#ifndef VISTRELO_VERSION
#define VISTRELO_VERSION "0.0.0"
#endif

namespace vistrelo::platform {
std::string BundleInfo::version() {
    return VISTRELO_VERSION;
}
}  // namespace vistrelo::platform
