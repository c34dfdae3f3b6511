#pragma once

#include <cstdint>
#include <span>

namespace vistrelo::platform {

// True when `bytes` are well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF). For text that arrives from the network before anything else reads it.
bool isValidUtf8(std::span<const uint8_t> bytes);

}  // namespace vistrelo::platform
