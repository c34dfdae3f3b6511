#pragma once

#include <cstdint>
#include <optional>

namespace vistrelo::platform::linux_backend {

// The fields of the kernel's TCP_INFO the link's sender reads. glibc's <netinet/tcp.h> (which
// Asio includes) has an older struct tcp_info without them, and it cannot be included beside
// <linux/tcp.h>: TcpInfo.cpp reads the kernel's struct on its own.
struct TcpInfo {
    uint64_t deliveryRate = 0;  // bytes per second
    bool deliveryRateAppLimited = true;
    uint32_t rttMicroseconds = 0;
    uint32_t minRttMicroseconds = 0;
    uint32_t unackedSegments = 0;
    uint32_t mss = 0;
    uint32_t notSentBytes = 0;
};

// getsockopt(TCP_INFO) on a connected TCP socket; none when it fails.
std::optional<TcpInfo> readTcpInfo(int fd);

}  // namespace vistrelo::platform::linux_backend
