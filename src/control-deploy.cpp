/*
 * Deployment requests and address helpers that accept nothing: every request check refuses,
 * creation yields no deployment, and each name or route test fails, while IPv6 is reported
 * present.
 */
#include "deploy.h"

#include "control.h"
#include "loop.h"

// Refuses every request with "Missing 'id' in request", echoing the caller's JSON id, so
// handle_deployment stops before creating anything.
bool deployment_check_request(control_conn* conn, const cJSON*, const char* id,
                              deployment_request*) {
    control_refuse(conn, ERROR_CODE_REQUEST, "Missing 'id' in request", id);
    return false;
}

deployment* deployment_create(control_conn*, const deployment_request&, const char*) {
    return nullptr;
}

bool deployment_update(deployment*, deployment*) { return false; }
bool is_valid_route(const char*) { return false; }
// A null text becomes the empty string; any other text comes back unchanged.
std::string route_canon(const char* text) { return text ? text : ""; }
bool is_hostname(const char*) { return false; }
bool get_host_and_port(std::string&, uint16_t*) { return false; }
bool os_has_ipv6() { return true; }
