// Records of the ownership tree made by hand: the service record, its clients, deployments,
// sites, gateways and tunnels, for tests, benchmarks and fuzz harnesses that drive the service
// in-process. Each record is zero-filled as the service makes it, linked to its owner and listed
// there as a deploy request leaves it; a caller that needs a field otherwise sets it after
// building. The completers answer the name look-ups that a test's resolver seam took.
//
//   struct loop* lp = test::make_loop({.api = test::fake().api(), .device = "utun9"});
//   deployment* dep = test::add_deployment(test::add_conn(lp), "dep1");
//   site* s = test::add_site(dep, "s1");
//   test::add_gateway(s, "g1", "gw1.example");
//   vpn* v = test::add_vpn(s, VPN_FLAG_STARTED | VPN_FLAG_CONNECTED);
//   ...
//   vpn_close_all(lp);
//   (void)vpn_free_closed(lp);
//   test::free_loop(lp);
//
// Nothing here uses GoogleTest: the fuzz tree has none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <uv.h>

#include "records.h"

namespace test {

struct loop_options {
    uint32_t flags = 0;              // LOOP_FLAG_ bits
    const native_api* api = nullptr; // the back end; none when null
    // When set, the tunnel device counts as open under this name (with no descriptor).
    const char* device = nullptr;
};

// A service record on the default event loop, without a device descriptor (tun_fd -1), as the
// service's start makes it. Released with free_loop.
[[nodiscard]] struct loop* make_loop(const loop_options& opts = {});

// The tunnel device open on this descriptor, which it then owns (loop_device_close closes it),
// with this MTU and an empty read buffer, as the device's open leaves it; for a harness that
// hands the device its packets through the other end of a socket pair.
void open_device(struct loop* lp, int fd, uint32_t mtu);
// Whether the tunnel device is open (a failed read releases it).
[[nodiscard]] bool device_is_open(const struct loop* lp);

// Releases every deployment listed on the service record, as undeploy does, and empties the
// list. Handles they close are released by the event loop's next run.
void free_deployments(struct loop* lp);

// Releases a record made by make_loop with what is still listed on it: its deployments (as
// free_deployments), then its clients with their stored gateway states, then the record itself.
// Its tunnels are the caller's to release first. Null is ignored.
void free_loop(struct loop* lp);

// A client connection without a socket, listed on the service record (released with it).
control_conn* add_conn(struct loop* lp);

// A deployment of the client, listed on its service record, without certificates or route
// table (a caller that needs one sets route_table = routing_table_create()).
deployment* add_deployment(control_conn* conn, const char* id);

// A site of the deployment with a routing id of its own (unique in the process, never 0), listed
// by the deployment in request order and in its index by routing id.
site* add_site(deployment* dep, const char* id);

// A gateway of the site, listed last of its gateways, of weight 0 and group 0.
gateway* add_gateway(site* s, const char* id, const char* host, uint16_t port = 443,
                     uint8_t protocol = GATEWAY_PROTO_TLS);

// A tunnel of the site without socket, timers or TLS engine, zero-filled but for these
// VPN_FLAG_ bits, as far as a test needs one: the site's tunnel, of the service record of the
// site's deployment and listed there first, as the service lists a new tunnel. vpn_close_all and
// vpn_free_closed release it as they release the service's own; one made closing (without
// VPN_FLAG_CLOSED) is the caller's to free. A caller that needs a field otherwise (is_tcp,
// server_version) sets it after building.
vpn* add_vpn(site* s, uint32_t flags = 0);

// A name look-up that a test's resolver seam took and left unanswered.
struct pending_lookup {
    uv_getaddrinfo_t* req;
    uv_getaddrinfo_cb cb;
    std::string host;
    int family; // of the hints; -1 without hints
};

// Answers the oldest pending look-up with these address literals (none: an answer without
// addresses), or fails it with an event-library status (UV_EAI_*), and takes it off the queue.
// The result is empty, or what went wrong: no look-up was pending, or a literal did not parse
// (the look-up is then answered with the other addresses).
[[nodiscard]] std::string complete_lookup(std::vector<pending_lookup>& lookups,
                                          const std::vector<std::string>& addresses);
[[nodiscard]] std::string fail_lookup(std::vector<pending_lookup>& lookups, int status);

} // namespace test
