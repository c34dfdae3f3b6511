#pragma once

#include <memory>

#include "platform/Socket.h"

namespace vistrelo::platform::linux_backend {

// The socket facility over standalone Asio: one I/O thread for every socket of the facility;
// callbacks are handed to each socket's delegate queue.
std::shared_ptr<SocketFacility> makeAsioSocketFacility();

}  // namespace vistrelo::platform::linux_backend
