#include "platform/linux/AllocatorSettings.h"

#include <malloc.h>

namespace vistrelo::platform::linux_backend {

void applyAllocatorSettings() {
    // Picture buffers (0.4 to 3 MiB) are mapped and unmapped whole. With glibc's sliding
    // threshold they come from the per-thread heaps instead, which keep the freed space: the
    // resident size then grew with every capture run (66 to 178 MiB over 1,000 receivers).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Below that, the link's queued frames (up to a few MiB while a receiver lags) come and go
    // at the top of a heap. With the default 128 KiB the heap gave those pages back and faulted
    // them in again for every frame or two; now it keeps up to 8 MiB free for the next ones.
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

}  // namespace vistrelo::platform::linux_backend
