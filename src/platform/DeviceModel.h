#pragma once

// The hardware model identifier from which the advertised model name is derived.

#include <string>

namespace vistrelo::platform {

// Thread safety: any thread; implementations hold no shared mutable state.
class HardwareModel {
  public:
    virtual ~HardwareModel() = default;
    // The hardware model identifier as UTF-8 text (never empty in the real backends). Looked up
    // in the model name table; a Linux backend gives a model description that is not in it.
    virtual std::string machineIdentifier() = 0;
};

}  // namespace vistrelo::platform
