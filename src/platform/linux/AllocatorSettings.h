#pragma once

namespace vistrelo::platform::linux_backend {

// Sets the C library's allocator up for the program's buffers; call it first in main(), before
// any thread starts. The programs and the benchmarks that stand for them share it.
void applyAllocatorSettings();

}  // namespace vistrelo::platform::linux_backend
