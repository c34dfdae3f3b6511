/*
 * Runs one DNS-SD browse from start to finish on the caller's thread. browseCameras() drives the
 * poll loop; from inside it onBrowse() starts a resolver for a service that appears, and
 * onResolved() turns the answer into a CameraService. The callbacks share one BrowseState through
 * the userdata pointer, without a lock. The loop ends on a failure, on the time-out, or once the
 * daemon has listed what it knows and no resolver is outstanding. pickByName() then chooses among
 * results of one name.
 */
#include "vistrelo-tv/CameraBrowser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <net/if.h>

#include <algorithm>
#include <cmath>

#include "platform/Clock.h"

namespace vistrelo::tv {

namespace {

// Lives on the stack of browseCameras() while the callbacks hold a pointer to it, so it must
// outlive the client. `resolving` counts resolvers started and not yet answered; `done` ends the
// loop after a failure.
struct BrowseState {
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    std::vector<CameraService> found;
    std::optional<std::string> wanted;
    int resolving = 0;
    bool allForNow = false;
    bool done = false;
    std::string error;
};

void onResolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                AvahiResolverEvent event, const char* name, const char*, const char*,
                const char* hostName, const AvahiAddress* address, uint16_t port,
                AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* state = static_cast<BrowseState*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && name && address) {
        CameraService service;
        service.name = name;
        service.host = hostName ? hostName : "";
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        service.address = text;
        // A link-local IPv6 address needs its interface to be reachable.
        char name[IF_NAMESIZE] = {};
        // fe80::1 heard on eth0 becomes fe80::1%eth0. If the interface index has no name, the
        // address stays without the suffix.
        if (address->proto == AVAHI_PROTO_INET6 && service.address.rfind("fe80:", 0) == 0 &&
            interface >= 0 && ::if_indextoname(static_cast<unsigned>(interface), name))
            service.address += std::string("%") + name;
        service.port = port;
        if (AvahiStringList* entry = avahi_string_list_find(txt, "device")) {
            char* key = nullptr;
            char* value = nullptr;
            size_t size = 0;
            // The value is null for an entry without '='. It is copied by length, as TXT data may
            // hold zero bytes.
            if (avahi_string_list_get_pair(entry, &key, &value, &size) == 0 && value)
                service.device.assign(value, size);
            avahi_free(key);
            avahi_free(value);
        }
        // The browse covers all interfaces and protocols, so one service can be answered several
        // times. Only equal name, address and port count as the same: an IPv4 and an IPv6 address
        // of one camera stay two entries.
        const bool duplicate =
            std::any_of(state->found.begin(), state->found.end(), [&](const CameraService& s) {
                return s.name == service.name && s.address == service.address &&
                       s.port == service.port;
            });
        if (!duplicate) state->found.push_back(std::move(service));
    }
    // Done on failure too: otherwise `resolving` would not get back to 0 and the browse would run
    // to its time-out.
    avahi_service_resolver_free(resolver);
    --state->resolving;
}

void onBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
              AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
              AvahiLookupResultFlags, void* userdata) {
    auto* state = static_cast<BrowseState*>(userdata);
    switch (event) {
        case AVAHI_BROWSER_NEW:
            if (state->wanted && *state->wanted != name) break;
            if (avahi_service_resolver_new(state->client, interface, protocol, name, type, domain,
                                           AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), onResolved,
                                           state))
                ++state->resolving;
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
            state->allForNow = true;
            break;
        case AVAHI_BROWSER_FAILURE:
            state->error =
                avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser)));
            state->done = true;
            break;
        default:
            break;
    }
}

// Avahi can call this before avahi_client_new() has returned, while state->client is still null,
// so it uses the client it is handed.
void onClient(AvahiClient* client, AvahiClientState clientState, void* userdata) {
    auto* state = static_cast<BrowseState*>(userdata);
    if (clientState == AVAHI_CLIENT_FAILURE) {
        state->error = avahi_strerror(avahi_client_errno(client));
        state->done = true;
    }
}

}  // namespace

std::vector<CameraService> browseCameras(const platform::Clock& clock, double timeoutSeconds,
                                         std::string& error,
                                         const std::optional<std::string>& wantedName) {
    BrowseState state;
    state.wanted = wantedName;
    state.poll = avahi_simple_poll_new();
    if (!state.poll) {
        error = "cannot set up the DNS-SD poll loop";
        return {};
    }
    int code = 0;
    state.client = avahi_client_new(avahi_simple_poll_get(state.poll), AvahiClientFlags(0),
                                    onClient, &state, &code);
    if (!state.client) {
        error = std::string("the Avahi daemon cannot be reached: ") + avahi_strerror(code);
        avahi_simple_poll_free(state.poll);
        return {};
    }
    AvahiServiceBrowser* browser = avahi_service_browser_new(
        state.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kCameraServiceType, nullptr,
        AvahiLookupFlags(0), onBrowse, &state);
    if (!browser) {
        error = avahi_strerror(avahi_client_errno(state.client));
    } else {
        const double until = clock.now() + timeoutSeconds;
        while (!state.done) {
            // Every service (of the wanted name) the daemon knows now is resolved. A name can
            // stand for more than one: a camera that restarted, and its last run still cached.
            if (state.allForNow && state.resolving == 0 && (!state.wanted || !state.found.empty()))
                break;
            const double left = until - clock.now();
            if (left <= 0) break;
            // At most 100 ms a poll, so the clock is read again often. Rounding up keeps a
            // remainder of 0.4 ms from becoming a poll of 0 ms that returns at once.
            const int ms = static_cast<int>(std::ceil(std::min(left, 0.1) * 1000));
            if (avahi_simple_poll_iterate(state.poll, ms) != 0) break;
        }
        // `error` is written only on failure, and services found before it are still returned.
        if (!state.error.empty()) error = state.error;
        avahi_service_browser_free(browser);
    }
    // The client goes before the poll object it is attached to.
    avahi_client_free(state.client);  // frees resolvers still running
    avahi_simple_poll_free(state.poll);
    std::sort(state.found.begin(), state.found.end(),
              [](const CameraService& a, const CameraService& b) { return a.name < b.name; });
    return state.found;
}

std::optional<CameraService> pickByName(const std::vector<CameraService>& found,
                                        const std::string& name, size_t attempt) {
    std::vector<const CameraService*> named;
    for (const auto& c : found)
        if (c.name == name) named.push_back(&c);
    // The empty case must leave before the modulo, which would divide by zero. With two services
    // of the name, attempts 0, 1 and 2 pick the first, the second and the first again.
    if (named.empty()) return std::nullopt;
    return *named[attempt % named.size()];
}

}  // namespace vistrelo::tv
