// Building a deployment, its sites and gateways from the parameters of a "deploy" request.
// Nothing on the host changes while a deployment is built.
#pragma once

#include <cstdint>
#include <string>

struct control_conn;
struct deployment;
struct site;
struct cJSON;

// The checked parameters of a "deploy" request (texts and values borrowed from the request).
struct deployment_request {
    const char* id;
    const char* cacert;
    const char* clientp12;
    const cJSON* sites;
    const cJSON* dns_servers;
    const cJSON* dns_domains;
    const cJSON* controllers;
    const cJSON* fw_rules;
    bool verify_firewall;
    bool verify_routes;
    bool block_local_dns;
};

// The first checks of a "deploy" request, in order; on a refusal the error reply is sent and
// false returned.
[[nodiscard]] bool deployment_check_request(control_conn* conn, const cJSON* params,
                                            const char* id, deployment_request* req);

// Builds a complete deployment that is in no list yet, or sends the refusal and returns null.
[[nodiscard]] deployment* deployment_create(control_conn* conn, const deployment_request& req,
                                            const char* id);

// Merges a deployment with a known id into the running one; false when it must be replaced.
[[nodiscard]] bool deployment_update(deployment* old_dep, deployment* new_dep);

// Route texts and host names as the deploy request checks them.
[[nodiscard]] bool is_valid_route(const char* text);
[[nodiscard]] std::string route_canon(const char* text);
[[nodiscard]] bool is_hostname(const char* text);
[[nodiscard]] bool get_host_and_port(std::string& text, uint16_t* port);
[[nodiscard]] bool os_has_ipv6();
