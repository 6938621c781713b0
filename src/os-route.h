// The host's routing table as the service reads it: the OS route record, the parser of route
// texts in the host's listing, the filter of unroutable entries, the stand-in for a listing that
// failed, and the route cache that route application looks routes up in.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "route-key.h"

struct loop;

// One entry of the host's routing table as a back end reports it.
struct os_route {
    int32_t family;
    uint8_t dest[16];
    uint8_t prefix;
    uint8_t gateway[16]; // all zero for a route straight to the interface
    uint32_t metric;
    char ifname[16];
};

// Parses a route text of the host's listing or a route key ("default", "10.1", "fe80::1%en0",
// "10.0.0.0/8") into family, destination and prefix; gateway, metric and ifname stay zero.
[[nodiscard]] bool os_route_parse(int family, const char* text, os_route* route);

// The list without routes to or via multicast, loopback, link-local (destinations only) and
// broadcast addresses. Safe on any thread.
[[nodiscard]] std::vector<os_route> remove_unroutable_routes(std::vector<os_route> list);

// The host's routing table, both families, without unroutable routes. A family whose listing did
// not complete stands in with its last complete listing (none yet: no routes), which keeps no
// route of the tunnel device: what the service put there its holders know, and whatever else
// was there may have gone since. Loop thread only.
[[nodiscard]] std::vector<os_route> os_routes_list(struct loop* lp);
// The tunnel device went away: the stand-in listings and the route cache are forgotten.
void os_routes_forget(struct loop* lp);

// The cache's key of a listed route ("address/prefix" in canonical text); empty when the
// destination cannot be written.
[[nodiscard]] std::string os_route_key(const os_route& r);

// The OS route cache: the host's routing table by "address/prefix", read once for a run of route
// batches and kept in step with the service's own changes on the tunnel device until the run
// ends. An empty list reads the table through the platform table. A prefix listed on the tunnel
// device and on another interface is found as the device's (what the service put there), and is
// among the other interfaces' routes too. Loop thread only.
void os_route_cache_update(struct loop* lp, std::vector<os_route> list);
void os_route_cache_clear();
// Whether the cache holds a reading of the table (perhaps an empty one) since the last clear.
[[nodiscard]] bool os_route_cache_filled();
// The service added (present) or deleted the route on the tunnel device; nothing while the cache
// holds no reading.
void os_route_cache_note(const struct loop* lp, const route_key& key, bool present);
// The cached route under this key, or null.
[[nodiscard]] const os_route* os_route_cache_find(const std::string& key);
// The cached routes on interfaces other than the tunnel device, by key.
[[nodiscard]] const std::unordered_map<std::string, os_route>& os_route_cache_other_routes();
