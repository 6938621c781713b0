// The host's routing table as the service reads it: the OS route record, the parser of route
// texts in the host's listing, the filter of unroutable entries, the stand-in for a listing that
// failed, and the route cache that route application and its check look routes up in.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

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
[[nodiscard]] bool excl_routes_parse_route(int family, const char* text, os_route* route);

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

// The OS route cache: the host's routing table by "address/prefix", filled just before use and
// emptied right after. An empty list reads the table through the platform table. A prefix listed
// on the tunnel device and on another interface keeps the device's record (what the service put
// there), and is among the other interfaces' keys too. Loop thread only.
void route_cache_update(struct loop* lp, std::vector<os_route> list);
void route_cache_clear();
// The cached route under this key, or null.
[[nodiscard]] const os_route* route_cache_find(const std::string& key);
// The keys of the cached routes on interfaces other than the tunnel device.
[[nodiscard]] const std::unordered_set<std::string>& route_cache_other_keys();
