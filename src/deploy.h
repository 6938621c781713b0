// Building a deployment, its sites and gateways from the parameters of a "deploy" request.
// Nothing on the host changes while a deployment is built. A refused request gets exactly one
// error reply, and everything built for it is released. The header of the deploy family: the
// request (deploy-request.cpp), its firewall rules (deploy-firewall.cpp), certificates and key
// (deploy-certs.cpp), sites and gateways (deploy-site.cpp), re-sent deployments
// (deploy-update.cpp), and what they all share (deploy.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net-text.h"

struct control_conn;
struct deployment;
struct site;
struct gateway;
struct cJSON;

// Owners of records under construction: a refusal releases what was built so far.
struct deployment_deleter {
    void operator()(deployment* dep) const noexcept;
};
using deployment_ptr = std::unique_ptr<deployment, deployment_deleter>;
struct site_deleter {
    void operator()(site* s) const noexcept;
};
using site_ptr = std::unique_ptr<site, site_deleter>;
struct gateway_deleter {
    void operator()(gateway* gw) const noexcept;
};
using gateway_ptr = std::unique_ptr<gateway, gateway_deleter>;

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

// Why a deploy request is refused: the code and message of its one error reply.
struct deploy_refusal {
    int code;
    std::string message;
};

// A refusal whose message is formatted, then cut to 255 bytes without splitting a UTF-8
// sequence (texts from the request are inserted as they are).
[[nodiscard]] deploy_refusal deployment_refusal(int code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The first checks of a "deploy" request, in order. On true *req borrows from params, which must
// outlive it; on false *why holds the refusal and nothing has been sent.
[[nodiscard]] bool deployment_check_params(const cJSON* params, deployment_request* req,
                                           deploy_refusal& why);

// As deployment_check_params, but a refusal is logged and sent as the error reply (id: the
// request's JSON-RPC id as text, or null).
[[nodiscard]] bool deployment_check_request(control_conn* conn, const cJSON* params, const char* id,
                                            deployment_request* req);

// Builds a complete deployment of conn that is in no list yet. On a refusal everything built so
// far is released, *why holds the refusal, nothing has been sent and null is returned.
[[nodiscard]] deployment* deployment_build(control_conn* conn, const deployment_request& req,
                                           deploy_refusal& why);

// As deployment_build, but a refusal is logged and sent as the one error reply of the request.
[[nodiscard]] deployment* deployment_create(control_conn* conn, const deployment_request& req,
                                            const char* id);

// Whether a text has the form of base64: only its alphabet and "=", a multiple of 4 long.
[[nodiscard]] bool deployment_base64_form(const char* text);

// Reads "ringfence-rules" (null: none) into dep's firewall rules, one host per rule in priority
// order. False with *why set on a refusal; rules read so far stay with dep.
[[nodiscard]] bool deployment_parse_fw_rules(deployment* dep, const cJSON* rules,
                                             deploy_refusal& why);

// Decodes the base64 DER CA certificate into dep. False with *why set on a refusal.
[[nodiscard]] bool deployment_decode_ca_cert(deployment* dep, const char* text,
                                             deploy_refusal& why);

// Opens the base64 PKCS#12 bundle (empty password) and takes its key and certificate into dep
// once the certificate's signature checks against dep's CA certificate (decoded first). False
// with *why set on a refusal; dep is then left as it was.
[[nodiscard]] bool deployment_decode_client_p12(deployment* dep, const char* text,
                                                deploy_refusal& why);

// Merges a deployment with a known id into the running one; false when it must be replaced.
[[nodiscard]] bool deployment_update(deployment* old_dep, deployment* new_dep);

// Reads, checks and builds one element of "sites" (it takes a routing id once its own members
// have passed). The site is not linked to a deployment yet. Null with *why set on a refusal.
[[nodiscard]] site* deployment_read_site(const cJSON* obj, deploy_refusal& why);

// Express-connector member `index` of a parent site: a copy of the parent as its site object
// built it (addresses, routes, excluded routes, SPA settings) with a routing id of its own, the
// id "<parent id> (<index>)" and one gateway, a copy of the parent's gateway at that index.
[[nodiscard]] site* site_member_of(site* parent, size_t index);
