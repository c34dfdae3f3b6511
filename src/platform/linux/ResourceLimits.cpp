/*
 * Sets the soft RLIMIT_NOFILE to the hard one, answering the unchanged soft limit when setrlimit
 * refuses and 0 when getrlimit fails.
 */
#include "platform/linux/ResourceLimits.h"

namespace vistrelo::platform::linux_backend {

rlim_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
    }
    return limit.rlim_cur;
}

}  // namespace vistrelo::platform::linux_backend
