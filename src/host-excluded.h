// A deployment's excluded hosts and networks (its controllers, gateways, the host's own DNS
// servers and the sites' excluded networks): each is reached past the tunnel, by an explicit
// route through the route the host would use without it. Loop thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>
#include <uv.h>

#include "route-key.h"

struct loop;
struct deployment;
struct excl_routes;
struct os_route;

// Brings a deployment's excluded-routes state up to date with its hosts and networks.
void deployment_check_excl_routes(struct deployment* dep);

// A new state for the deployment from its controller and gateway host names and its excluded
// networks (without host bits); the host's own DNS servers join unless the deployment names a
// default DNS server. Name look-ups start at once. Where the back end's helpers may hang, the
// servers are the last ones the firewall set's query found; while none is known, a query starts
// on the worker pool and the state is not ready before it answered.
[[nodiscard]] excl_routes* excl_routes_create(struct deployment* dep,
                                              std::vector<std::string> names,
                                              std::vector<route_key> networks);
// Gives up the state's routes (each leaves the host with its last holder) and releases it; a
// look-up still running is cancelled and releases its host when it ends. Null is ignored.
void excl_routes_destroy(excl_routes* excl);
// True when the state can be applied (null: true). Starts the look-ups that are due again and
// marks the state ready once every host is settled.
[[nodiscard]] bool excl_routes_lookup_ready(excl_routes* excl);
// Adds the explicit routes that are due, gives up those no longer wanted, saves the copy.
void excl_routes_apply(excl_routes* excl);
// New excluded networks: the next apply adds the new ones first, then gives up what is gone.
void excl_routes_update(excl_routes* excl, std::vector<route_key> networks);
// A gateway's name was resolved: an excluded host of the same name without addresses takes
// these, and the routes of a ready state are brought up to date at once.
void excl_routes_update_host(excl_routes* excl, const char* host,
                             const std::vector<sockaddr_storage>& addrs);
// The host's DNS servers are now these (a DHCP renew, another network): the state's local DNS
// hosts follow them, in the host's order, and the next apply adds the routes of the new ones
// before it gives up those of the servers gone. False when nothing changed (also without a
// state).
[[nodiscard]] bool excl_routes_update_dns(excl_routes* excl,
                                          const std::vector<std::string>& servers);
// A query of the host's DNS servers ended (after excl_routes_update_dns had its answer, if it
// gave one): a state made while none was known waits for it no longer. Null is ignored.
void excl_routes_dns_answered(excl_routes* excl);
// Gives up every route the state holds.
void excl_routes_restore(excl_routes* excl);

// Removes the explicit routes that the saved copy lists (those of an earlier run) and rewrites
// the copy with what is held now, which removes it when nothing is.
void excl_routes_clean(struct loop* lp);

// True when the state holds an explicit route with this key's family, prefix and address.
[[nodiscard]] bool excl_routes_exists(const excl_routes* excl, const std::string& key);
// True when the state was made from exactly these controller and gateway names, in this order.
[[nodiscard]] bool excl_routes_hosts_equal(const excl_routes* excl,
                                           const std::vector<std::string>& names);
// True when the state's excluded networks are exactly these, in this order.
[[nodiscard]] bool excl_routes_equal(const excl_routes* excl,
                                     const std::vector<route_key>& networks);
// Address texts of the host's own DNS servers among the excluded hosts, in order; empty without a
// state.
[[nodiscard]] std::vector<std::string> excl_routes_get_dns_ips(const excl_routes* excl);
// Address texts of the first excluded host of that name; empty without a state or such a host.
[[nodiscard]] std::vector<std::string> excl_routes_get_host_ips(const excl_routes* excl,
                                                                const char* name);
[[nodiscard]] bool excl_routes_have_ipv6_host(const excl_routes* excl);

// The route the host would use for a target (family, address bytes, prefix length) without the
// interface `ifname`: of the routes that contain the target, the longest prefix, and of equal
// ones the first with the lowest metric. False for an unroutable target and when none fits.
[[nodiscard]] bool find_matching_route(const std::vector<os_route>& routes, int family,
                                       const uint8_t* address, unsigned prefix, const char* ifname,
                                       os_route* found);

// Test seam: the name look-up (uv_getaddrinfo when null); the completion must run once, later.
using excl_routes_resolve_fn = int (*)(uv_loop_t* uv, uv_getaddrinfo_t* req, uv_getaddrinfo_cb cb,
                                       const char* host, const addrinfo* hints);
void excl_routes_set_resolver(excl_routes_resolve_fn resolve);
