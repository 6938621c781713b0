// Life of deployments, sites and gateways once a deploy request has built them.
#pragma once

#include <cstdint>
#include <vector>

#include <uv.h>

#include "records.h"

struct loop;
struct control_conn;
struct deployment;
struct site;
struct gateway;
struct vpn;
struct host_outcomes;

[[nodiscard]] deployment* deployment_lookup(control_conn* conn, const char* id);
[[nodiscard]] site* site_lookup(control_conn* conn, const char* deployment_id, const char* site_id);

// The once-a-second drive of a deployment.
void deployment_check(deployment* dep);
// How the sites hear what the host facilities found (set at loop_create): the deployment's client
// is told of an excluded host's look-up that could not start, and of a run of route application
// that changed the host's routes.
[[nodiscard]] const host_outcomes* site_host_outcomes();

// Closes the deployment's tunnels with "Undeployed", reports it, unlinks and frees it.
void deployment_undeploy(deployment* dep);

// Releases a deployment that is in no list (or whose list entry the caller drops).
void deployment_free(deployment* dep);
void site_free(site* s);
void gateway_free(gateway* gw);

[[nodiscard]] bool deployment_has_batch_support(const deployment* dep);
void site_reset_dead_gateways(site* s);

// --- Gateway choice and connection start (site-connect.cpp) ----------------------------------

// One step of an idle or down site's connection drive: the next queued address, or a new
// gateway choice and its name look-up.
void site_check(site* s);

// The handshake of the site's current tunnel failed before the gateway was authenticated: a new
// tunnel, on a socket of its own, tries a fresh handshake with the same gateway address within
// the failed one's deadline, and the failed one closes without touching the site. False (nothing
// done) when the tunnel is not the site's current, connecting one.
[[nodiscard]] bool site_handshake_again(site* s, struct vpn* failed);

// The members of one gateway group, in the site's gateway order.
struct gateway_group {
    uint32_t number;
    std::vector<gateway*> members;
};
// The member tried longest ago, weighted among those tried equally long ago; null when empty.
[[nodiscard]] gateway* gateway_group_pick_gateway(const gateway_group& group);
// Starts the gateway's name look-up unless one runs or one started less than 3 s ago.
void gateway_dns_lookup_maybe(gateway* gw);
// Completion of a gateway's name look-up (req->data names the gateway). The result comes from
// the resolver or, with gateway.from_cache, from the DNS name cache; each is released its way.
void gateway_dns_lookup_done(uv_getaddrinfo_t* req, int status, addrinfo* result) noexcept;

// Test seams of the connection drive; a null member (or a null table) means the real one.
struct site_connect_seams {
    // Random bytes (RAND_bytes): false when none could be drawn.
    bool (*random)(unsigned char* buf, size_t len);
    // The name look-up (uv_getaddrinfo); the completion must be called once, later.
    int (*resolve)(uv_loop_t* uv, uv_getaddrinfo_t* req, uv_getaddrinfo_cb cb, const char* host,
                   const addrinfo* hints);
    // Starts a new tunnel's transport (vpn_tcp or vpn_udp): null or an error text.
    const char* (*start)(struct vpn* v);
};
void site_connect_set_seams(const site_connect_seams* seams);

// --- Site state and express-connector election (site-state.cpp) ------------------------------

// The tunnel v of the site completed its handshake and the gateway was verified.
void site_mark_connected(site* s, struct vpn* v);
// The gateway of the site's tunnel sent READY. A null site is ignored.
void site_mark_up(site* s);
// The gateway of the site's tunnel sent ROUTES: the site's dynamic routes become the sorted list
// given (site_update_dynamic_routes), then the deployment's DNS settings are applied if due.
void site_apply_dynamic_routes(site* s, route_key_list keys, uint64_t start);
// How much of the current gateway a dead close marks.
enum class dead_mark : uint8_t {
    none,    // nothing
    entry,   // the queue entry that was tried
    address, // every queue entry with the tried address
};
// The site's tunnel closed: gateway marked as said, status down, reason stored, client told.
void site_mark_down(site* s, const char* reason, dead_mark dead, bool notify);
void site_set_status(site* s, uint8_t status);
// Tells an express-connector member's gateway that the member was elected, once it may.
void site_send_master_elect_maybe(site* s);

// Reports to the deployment's client, when it asked for progress events, that the host has every
// route of the current run of route application ("applied-routes").
void deployment_report_applied_routes(deployment* dep);
// Builds the deployment's "status" notification with this error text (null: none) and sends it to
// the client that owns the deployment, unless it is the one sent last; a brief one leaves out the
// tunnel addresses and the sites. A site shown connected has its stored reason and code cleared.
// It is the control channel's "status" notification, but it is built from the deployment's and
// its sites' state, so it lives with the sites; control-send has only the framing and the queues.
void control_send_status(deployment* dep, const char* error, bool brief);
