#pragma once

#include <sys/resource.h>

namespace vistrelo::platform::linux_backend {

// Raises the soft limit on open descriptors to the hard limit, so that a flood of connections
// meets the listeners' own caps long before the process runs out of descriptors. Returns the
// soft limit now in force.
rlim_t raiseDescriptorLimit();

}  // namespace vistrelo::platform::linux_backend
