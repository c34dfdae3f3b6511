#include "platform/linux/TcpInfo.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vistrelo::platform::linux_backend {

std::optional<TcpInfo> readTcpInfo(int fd) {
    tcp_info kernel{};
    socklen_t size = sizeof kernel;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &kernel, &size) != 0) return std::nullopt;
    TcpInfo info;
    // An older kernel fills less of the struct; the zeroed rest reads as "no estimate".
    info.deliveryRate = kernel.tcpi_delivery_rate;
    info.deliveryRateAppLimited = kernel.tcpi_delivery_rate_app_limited != 0;
    info.rttMicroseconds = kernel.tcpi_rtt;
    info.minRttMicroseconds = kernel.tcpi_min_rtt;
    info.unackedSegments = kernel.tcpi_unacked;
    info.mss = kernel.tcpi_snd_mss;
    info.notSentBytes = kernel.tcpi_notsent_bytes;
    return info;
}

}  // namespace vistrelo::platform::linux_backend
