#pragma once

#include <optional>
#include <string>

namespace vistrelo::platform {

// The dotted IPv4 address under which this device is reached on the network, from the
// interface list: that of "en0" where it exists, else of the first interface that is up and not
// loopback, else of loopback. None when the interface list cannot be read.
std::optional<std::string> primaryIPv4Address();

}  // namespace vistrelo::platform
