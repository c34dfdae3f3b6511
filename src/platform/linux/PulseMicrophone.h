#pragma once

#include <memory>
#include <string>

#include "platform/Clock.h"
#include "platform/Microphone.h"

namespace vistrelo::platform::linux_backend {

// The default PulseAudio source through the simple API: 16-bit signed little-endian interleaved
// mono at 44100 Hz, in buffers of 1024 frames stamped with `clock`'s time when they arrive.
// start() answers false (with a log line) when no server or source can be reached.
std::shared_ptr<Microphone> makePulseMicrophone(std::shared_ptr<Clock> clock);

// Connects to the sound server and leaves again, without opening a stream (no microphone
// indicator lights up): empty when a server answers, else what went wrong. Blocks for as long
// as the connection attempt takes.
std::string pulseServerProblem();

}  // namespace vistrelo::platform::linux_backend
