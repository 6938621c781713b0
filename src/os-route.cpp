/*
 * Reads the host's routing table for the service and keeps it at hand. os_route_parse turns texts
 * of the host's listing into binary routes. os_routes_list reads both families through the
 * platform table, drops unroutable entries, and keeps each family's last complete listing, without
 * tunnel-device routes, to stand in when a later listing fails. The route cache, two maps keyed by
 * canonical text split by whether the interface is the tunnel device, is filled by
 * os_route_cache_update, kept in step by os_route_cache_note and emptied by os_route_cache_clear
 * or os_routes_forget; lookups try the device's map first.
 */
#include "os-route.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "ip.h"
#include "log.h"
#include "native.h"
#include "net-text.h"
#include "records.h"
#include "util.h"

// The last complete route listing of each family (IPv4, IPv6), without unroutable routes and
// without the tunnel device's routes: it stands in for a listing that failed or was cut short,
// and is forgotten with the device (the service record holds it).
struct os_route_listings {
    // Index 0 is IPv4 and 1 is IPv6, as os_routes_list counts families.
    std::vector<os_route> last[2];
};

namespace {

// The OS route cache: the routes on the tunnel device and those on other interfaces, by key.
std::unordered_map<std::string, os_route> os_routes;
std::unordered_map<std::string, os_route> os_other_routes;
// True from an update to the next clear even when both maps are empty, so os_route_cache_note
// knows a reading exists.
bool os_routes_filled = false;

// Compared by name with the loop's current tunnel interface.
bool on_device(const struct loop* lp, const os_route& r) {
    return std::strcmp(r.ifname, lp->ifname) == 0;
}

} // namespace

bool os_route_parse(int family, const char* text, os_route* route) {
    if (text == nullptr || (family != AF_INET && family != AF_INET6))
        return false;
    *route = os_route{};
    route->family = family;
    // "default" gives prefix 0 and an all-zero destination, though an explicit "/0" is refused
    // below.
    if (std::strcmp(text, "default") == 0)
        return true;
    std::string addr = text;
    long prefix = -1;
    size_t slash = addr.find('/');
    if (slash != std::string::npos) {
        uint32_t v = 0;
        if (!ip_parse_decimal(std::string_view(addr).substr(slash + 1),
                              family == AF_INET ? 32 : 128, &v))
            return false;
        addr.resize(slash);
        prefix = static_cast<long>(v);
    }
    if (family == AF_INET) {
        // Short forms as the host's route listing writes them: "10" is 10.0.0.0/8,
        // "192.168.7" is 192.168.7.0/24.
        long dots = static_cast<long>(std::count(addr.begin(), addr.end(), '.'));
        if (prefix < 0)
            prefix = 8 * dots + 8;
        static const char* const padding[] = {".0.0.0", ".0.0", ".0"};
        if (dots < 3)
            addr += padding[dots];
    } else {
        if (prefix < 0)
            prefix = 128;
        // A scope suffix such as "%en0" is cut before inet_pton reads the address.
        size_t scope = addr.find('%');
        if (scope != std::string::npos)
            addr.resize(scope);
    }
    // Only an explicit "/0" reaches 0 here; a derived IPv4 prefix is at least 8.
    if (prefix == 0 || prefix > (family == AF_INET ? 32 : 128))
        return false;
    route->prefix = static_cast<uint8_t>(prefix);
    return inet_pton(family, addr.c_str(), route->dest) == 1;
}

os_route_listings* record_part_new(record_part_of<os_route_listings>) {
    return util_record_new<os_route_listings>();
}

void record_part_free(os_route_listings* part) noexcept {
    util_secure_free(part);
}

std::vector<os_route> os_routes_list(struct loop* lp) {
    std::vector<os_route> list;
    for (int i = 0; i < 2; ++i) {
        int family = i == 0 ? AF_INET : AF_INET6;
        std::vector<os_route>& last = lp->os_routes_last->last[i];
        // Both families are listed on each call.
        std::optional<std::vector<os_route>> fresh = lp->api->get_os_routes(family);
        if (!fresh) {
            log_logf(LOG_LEVEL_WARN, "No complete %s route listing, using the last one",
                     i == 0 ? "IPv4" : "IPv6");
            list.insert(list.end(), last.begin(), last.end());
            continue;
        }
        std::vector<os_route> kept = remove_unroutable_routes(std::move(*fresh));
        last.clear();
        std::copy_if(kept.begin(), kept.end(), std::back_inserter(last),
                     [&](const os_route& r) { return !on_device(lp, r); });
        last.shrink_to_fit();
        list.insert(list.end(), kept.begin(), kept.end());
    }
    return list;
}

void os_routes_forget(struct loop* lp) {
    for (std::vector<os_route>& last : lp->os_routes_last->last)
        last = {};
    os_route_cache_clear();
}

std::string os_route_key(const os_route& r) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(r.family, r.dest, text, sizeof text) == nullptr)
        return "";
    // Passed through route_canon so keys match the service's canonical route texts.
    return route_canon((std::string(text) + "/" + std::to_string(r.prefix)).c_str());
}

void os_route_cache_update(struct loop* lp, std::vector<os_route> list) {
    os_route_cache_clear();
    // An empty list means "read the table", so a really empty table is read again here.
    if (list.empty())
        list = os_routes_list(lp);
    for (const os_route& r : list) {
        std::string key = os_route_key(r);
        // A route whose destination cannot be written is left out of the cache.
        if (key.empty())
            continue;
        (on_device(lp, r) ? os_routes : os_other_routes).insert_or_assign(std::move(key), r);
    }
    os_routes_filled = true;
}

void os_route_cache_clear() {
    // The maps' memory goes too: a run over a large table leaves megabytes in them.
    os_routes = {};
    os_other_routes = {};
    os_routes_filled = false;
}

bool os_route_cache_filled() {
    return os_routes_filled;
}

void os_route_cache_note(const struct loop* lp, const route_key& key, bool present) {
    // With no reading there is nothing to keep in step, and nothing is recorded.
    if (!os_routes_filled)
        return;
    std::string text = route_key_text(key);
    if (!present) {
        // Only the device's map loses the key; a route of the same prefix on another interface
        // stays.
        os_routes.erase(text);
        return;
    }
    os_route r{};
    r.family = key.family();
    std::memcpy(r.dest, key.addr, sizeof r.dest);
    r.prefix = key.prefix;
    util_copy_text(r.ifname, lp->ifname);
    os_routes.insert_or_assign(std::move(text), r);
}

const os_route* os_route_cache_find(const std::string& key) {
    // The device's map goes first, so a prefix on both sides is found as the device's.
    if (auto it = os_routes.find(key); it != os_routes.end())
        return &it->second;
    auto it = os_other_routes.find(key);
    return it != os_other_routes.end() ? &it->second : nullptr;
}

std::vector<os_route> remove_unroutable_routes(std::vector<os_route> list) {
    auto unroutable = [](const os_route& r) {
        const uint8_t* d = r.dest;
        const uint8_t* g = r.gateway;
        if (r.family == AF_INET6) {
            static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            // Destinations in ff00::/8, fe80::/10 or ::1 are dropped; a gateway only when
            // multicast or ::1, so a link-local gateway is kept.
            bool dest_bad = d[0] == 0xff || (d[0] == 0xfe && (d[1] & 0xc0) == 0x80) ||
                            std::memcmp(d, loopback, 16) == 0;
            bool gw_bad = g[0] == 0xff || std::memcmp(g, loopback, 16) == 0;
            return dest_bad || gw_bad;
        }
        auto bad4 = [](const uint8_t* a) {
            return a[0] == 127 || (a[0] >= 224 && a[0] <= 239) ||
                   (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);
        };
        return bad4(d) || (d[0] == 169 && d[1] == 254) || bad4(g);
    };
    std::erase_if(list, unroutable);
    return list;
}

// The reference stays valid until the next update or clear replaces the map.
const std::unordered_map<std::string, os_route>& os_route_cache_other_routes() {
    return os_other_routes;
}
