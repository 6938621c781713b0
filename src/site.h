// Life of deployments, sites and gateways once a deploy request has built them.
#pragma once

#include <cstdint>

#include <uv.h>

struct loop;
struct control_conn;
struct deployment;
struct site;
struct gateway;

[[nodiscard]] deployment* deployment_lookup(control_conn* conn, const char* id);
[[nodiscard]] site* site_lookup(control_conn* conn, const char* deployment_id, const char* site_id);

// The once-a-second drive of a deployment.
void deployment_check(deployment* dep);

// Closes the deployment's tunnels with "Undeployed", reports it, unlinks and frees it.
void deployment_undeploy(deployment* dep);

// Releases a deployment that is in no list (or whose list entry the caller drops).
void deployment_free(deployment* dep);
void site_free(site* s);
void gateway_free(gateway* gw);

[[nodiscard]] bool deployment_has_batch_support(const deployment* dep);
void site_reset_dead_gateways(site* s);

// Integrity checks: null when nothing failed, else the text every tunnel is closed with.
[[nodiscard]] const char* deployment_verify(deployment* dep);

// Tells an express-connector member's gateway that the member was elected, once it may.
void site_send_master_elect_maybe(site* s);

// Completion of a gateway's name look-up (req->data names the gateway).
void lookup_done(uv_getaddrinfo_t* req, int status, addrinfo* result) noexcept;

// Duties of other stages that the lifecycle drives.
void site_check(site* s);
void site_remove_active_routes(site* s);
void deployment_apply_active_routes(deployment* dep);
void deployment_apply_firewall(deployment* dep);
void reset_verification(deployment* dep);
