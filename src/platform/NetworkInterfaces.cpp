/*
 * Chooses the device's IPv4 address in one pass over the system's interface list, keeping the
 * first match of each rank and ranking them only afterwards, so list order doesn't decide between
 * ranks.
 */
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace vistrelo::platform {

std::optional<std::string> primaryIPv4Address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    auto dotted = [](const ifaddrs* entry) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text);
    };
    std::optional<std::string> en0, firstUp, loopback;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface can be listed without an address, so the null test must precede the family
        // test.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        // Taken even when the interface is down, unlike firstUp.
        if (!en0 && std::strcmp(entry->ifa_name, "en0") == 0) en0 = dotted(entry);
        const bool up = (entry->ifa_flags & IFF_UP) != 0;
        const bool isLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (up && !isLoopback && !firstUp) firstUp = dotted(entry);
        if (isLoopback && !loopback) loopback = dotted(entry);
    }
    ::freeifaddrs(list);
    // These are string copies, so they outlive the freed list.
    if (en0) return en0;
    if (firstUp) return firstUp;
    return loopback;
}

}  // namespace vistrelo::platform
