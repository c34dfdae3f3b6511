#pragma once

#include <memory>

#include "platform/NetService.h"

namespace vistrelo::platform::linux_backend {

// DNS-SD publication through the Avahi client library (needs dbus and avahi-daemon).
std::shared_ptr<NetServiceFactory> makeAvahiNetServiceFactory();

}  // namespace vistrelo::platform::linux_backend
