// Explicit routes outside the tunnel for controllers, gateways, host DNS servers and excluded
// networks, and the parser of host route texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

struct loop;
struct excl_routes;
struct os_route;

// Removes the explicit routes that an earlier run recorded in the saved file, then the file.
void excl_routes_clean(struct loop* lp);
void excl_routes_destroy(excl_routes* excl);
[[nodiscard]] bool excl_routes_have_ipv6_host(const excl_routes* excl);

// Parses a route text of the host's listing or a route key ("default", "10.1", "fe80::1%en0",
// "10.0.0.0/8") into family, destination and prefix; gateway, metric and ifname stay zero.
[[nodiscard]] bool excl_routes_parse_route(int family, const char* text, os_route* route);

// Brings a deployment's excluded-routes state up to date with its hosts and networks.
void deployment_check_excl_routes(struct deployment* dep);
[[nodiscard]] bool excl_routes_lookup_ready(const excl_routes* excl);
// True when the state itself added a route with this key's family, prefix and address.
[[nodiscard]] bool excl_routes_exists(const excl_routes* excl, const std::string& key);
void excl_routes_apply(excl_routes* excl);
// A gateway's name was resolved: an excluded host of the same name takes these addresses.
void excl_routes_update_host(excl_routes* excl, const char* host,
                             const std::vector<sockaddr_storage>& addrs);

// Address texts of the host's own DNS servers among the excluded hosts, in order; empty without a
// state.
[[nodiscard]] std::vector<std::string> excl_routes_get_dns_ips(const excl_routes* excl);
// Address texts of the first excluded host of that name; empty without a state or such a host.
[[nodiscard]] std::vector<std::string> excl_routes_get_host_ips(const excl_routes* excl,
                                                                const char* name);
