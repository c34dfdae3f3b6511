#pragma once

#include <memory>

#include "platform/Clock.h"
#include "platform/Socket.h"

namespace vistrelo::platform::linux_backend {

// The socket facility over standalone Asio: one I/O thread for every socket of the facility;
// callbacks are handed to each socket's delegate queue. Time-outs (idle, header, write) are timed
// on `clock`.
std::shared_ptr<SocketFacility> makeAsioSocketFacility(
    std::shared_ptr<Clock> clock = systemClock());

}  // namespace vistrelo::platform::linux_backend
