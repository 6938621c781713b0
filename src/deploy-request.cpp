// The "deploy" request: the first checks of its parameters and the building of a complete
// deployment from them (DNS servers and domains, controllers, sites, express-connector members,
// route table and DNS filter). Firewall rules are read in deploy-firewall.cpp, certificates and
// key in deploy-certs.cpp, sites and gateways in deploy-site.cpp.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <routing.h>

#include "control-send.h"
#include "defs.h"
#include "deploy-text.h"
#include "deploy.h"
#include "dns-rewrite.h"
#include "host-dns.h"
#include "ip.h"
#include "json-value.h"
#include "log.h"
#include "loop-tls.h"
#include "native.h"
#include "os-ipv6.h"
#include "site.h"
#include "util.h"

namespace {

// Every element a non-empty string; an absent member counts as an empty list.
bool string_list(const cJSON* item) {
    if (item == nullptr)
        return true;
    if (!cJSON_IsArray(item))
        return false;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, item) {
        const char* text = json_text(e);
        if (text == nullptr || text[0] == '\0')
            return false;
    }
    return true;
}

// --- DNS servers and domains, controllers --------------------------------------------------------

// Duplicates are found through a set beside the list: a linear search per entry made long
// lists cost quadratic time.
bool add_dns_servers(deployment* dep, const cJSON* servers, deploy_refusal& why) {
    std::unordered_set<std::string> seen(dep->dns_servers.begin(), dep->dns_servers.end());
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, servers) {
        const char* text = item->valuestring;
        std::string server = ip_strip_brackets(text);
        if (!ip_is_literal(server.c_str())) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal IP address '%s' in DNS servers",
                                     server.c_str());
            return false;
        }
        if (server.find(':') != std::string::npos && !os_has_ipv6()) {
            log_logf(LOG_LEVEL_INFO, "Skipping DNS server %s (OS has IPv6 disabled)",
                     server.c_str());
            continue;
        }
        if (seen.insert(server).second)
            dep->dns_servers.push_back(std::move(server));
    }
    return true;
}

// "dns.server.<address>.<domain>" names the server of one domain ("default": of every other
// one). The domain must be a host name, because the entry reaches a helper script as an argument
// and the DNS filter as a name to match.
bool dns_server_entry_valid(std::string_view entry) {
    std::string address, domain;
    if (!deployment_dns_server_entry_split(entry.substr(DNS_SERVER_PREFIX.size()), address, domain))
        return false;
    unsigned char buf[16];
    bool v6 = address.find(':') != std::string::npos;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), buf) != 1)
        return false;
    return net_is_hostname(domain.c_str());
}

bool add_dns_domains(deployment* dep, const cJSON* domains, deploy_refusal& why) {
    std::unordered_set<std::string> seen(dep->dns_domains.begin(), dep->dns_domains.end());
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, domains) {
        std::string_view text(item->valuestring);
        bool server_entry = text.starts_with(DNS_SERVER_PREFIX);
        // Said apart from other faults: set_dns would refuse such a name at every attempt.
        std::string address, domain;
        const char* too_long = !server_entry ? net_hostname_too_long(text)
                               : deployment_dns_server_entry_split(
                                     text.substr(DNS_SERVER_PREFIX.size()), address, domain)
                                   ? net_hostname_too_long(domain)
                                   : nullptr;
        if (too_long != nullptr) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal DNS domain: %s: '%s'", too_long,
                                     item->valuestring);
            return false;
        }
        bool valid =
            server_entry ? dns_server_entry_valid(text) : net_is_hostname(item->valuestring);
        if (!valid) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal DNS domain");
            return false;
        }
        if (server_entry && text.find(':') != std::string_view::npos && !os_has_ipv6()) {
            log_logf(LOG_LEVEL_INFO, "Skipping special DNS domain '%s' - OS has no IPv6 support",
                     item->valuestring);
            continue;
        }
        if (seen.emplace(text).second)
            dep->dns_domains.emplace_back(text);
    }
    return true;
}

// [scheme "://"] host [":" port] [path], the host possibly an IPv6 address in brackets.
bool controller_text_valid(const char* text) {
    std::string copy = text;
    char* scheme = nullptr;
    char* host = nullptr;
    int port = -1;
    // Without a host there is nothing to reach or to keep outside the tunnel.
    return parse_host_spec(copy.data(), &scheme, &host, &port) && host[0] != '\0';
}

bool add_controllers(deployment* dep, const cJSON* controllers, deploy_refusal& why) {
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, controllers) {
        if (!controller_text_valid(item->valuestring)) {
            why =
                deployment_refusal(ERROR_CODE_REQUEST, "Illegal host+port '%s'", item->valuestring);
            return false;
        }
        dep->controllers.emplace_back(item->valuestring);
    }
    return true;
}

// --- Sites -----------------------------------------------------------------------------------

void add_site(deployment* dep, site* s) {
    s->deployment = dep;
    dep->sites.push_back(s);
    dep->sites_by_id[s->routing_id] = s;
}

// An express connector reaches each gateway of a site through a member site of its own; the
// parent keeps the routes and none of the gateways. A member is what building the same site
// object again would give, so it is copied from the parent rather than read again: reading the
// whole object once per gateway made large sites cost quadratic time on the event loop.
void add_express_members(deployment* dep, site* parent) {
    for (size_t i = 0; i < parent->gateways.size(); ++i) {
        site* m = site_member_of(parent, i);
        if (parent->master_gw_id.empty())
            parent->master_gw_id = m->gateways.front()->id;
        add_site(dep, m);
    }
    for (gateway* gw : parent->gateways)
        gateway_free(gw);
    parent->gateways.clear();
}

bool add_sites(deployment* dep, const cJSON* sites, deploy_refusal& why) {
    bool express = (dep->conn->loop->flags & LOOP_FLAG_EXPRESS_CONNECTOR) != 0;
    const cJSON* obj = nullptr;
    // A site is known by its id to the client, in the "status" notification and in the
    // requests that name a site: two sites of one id would be one key for two tunnels.
    std::unordered_set<std::string> ids;
    cJSON_ArrayForEach(obj, sites) {
        site* s = deployment_read_site(obj, why);
        if (s == nullptr)
            return false;
        if (!ids.insert(s->id).second) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Duplicate site id '%s'", s->id.c_str());
            site_free(s);
            return false;
        }
        add_site(dep, s);
        if (express && s->gateways.size() >= 2)
            add_express_members(dep, s);
    }
    return true;
}

// --- DNS filter ----------------------------------------------------------------------------------

std::string join(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list) {
        if (!out.empty())
            out += ',';
        out += s;
    }
    return out;
}

void make_dns_filter(deployment* dep) {
    struct loop* lp = dep->loop;
    std::string host_servers;
    if (deployment_has_default_dns(dep))
        host_servers = join(lp->api->get_dns_servers(lp->ifname));
    dep->dns_rewrite = dns_rewrite_create(join(dep->dns_servers).c_str(),
                                          join(dep->dns_domains).c_str(), host_servers.c_str());
}

} // namespace

bool deployment_check_params(const cJSON* params, deployment_request* req, deploy_refusal& why) {
    *req = deployment_request{};
    const char* dep_id = json_nonempty_member(params, "id");
    if (dep_id == nullptr) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing 'id' in request");
        return false;
    }
    const char* cacert = json_nonempty_member(params, "cacert");
    if (cacert == nullptr) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing 'cacert' in request");
        return false;
    }
    if (!deployment_base64_form(cacert)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal base64-encoding of 'cacert'");
        return false;
    }
    const char* clientp12 = json_nonempty_member(params, "clientp12");
    if (clientp12 == nullptr) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing 'clientp12' in request");
        return false;
    }
    if (!deployment_base64_form(clientp12)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal base64-encoding of 'clientp12'");
        return false;
    }
    // An object has members, not elements: only an array is a list of sites.
    const cJSON* sites = json_member(params, "sites");
    if (!cJSON_IsArray(sites) || cJSON_GetArraySize(sites) == 0) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing 'sites' in request");
        return false;
    }
    static constexpr const char* lists[] = {"dns-servers", "dns-search-domains", "controllers"};
    for (const char* name : lists) {
        if (!string_list(json_member(params, name))) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal value for '%s'", name);
            return false;
        }
    }
    // The host's DNS settings take at most 65535 servers and as many domains.
    for (const char* name : {"dns-servers", "dns-search-domains"}) {
        if (cJSON_GetArraySize(json_member(params, name)) > DNS_LIST_MAX) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Too many entries in '%s'", name);
            return false;
        }
    }
    req->id = dep_id;
    req->cacert = cacert;
    req->clientp12 = clientp12;
    req->sites = sites;
    req->dns_servers = json_member(params, "dns-servers");
    req->dns_domains = json_member(params, "dns-search-domains");
    req->controllers = json_member(params, "controllers");
    req->fw_rules = json_member(params, "ringfence-rules");
    req->verify_firewall = cJSON_IsTrue(json_member(params, "verify-firewall"));
    req->verify_routes = cJSON_IsTrue(json_member(params, "verify-routes"));
    req->block_local_dns = cJSON_IsTrue(json_member(params, "block-local-dns"));
    return true;
}

bool deployment_check_request(control_conn* conn, const cJSON* params, const char* id,
                              deployment_request* req) {
    deploy_refusal why{};
    if (deployment_check_params(params, req, why))
        return true;
    control_refuse(conn, why.code, why.message.c_str(), id);
    return false;
}

deployment* deployment_build(control_conn* conn, const deployment_request& req,
                             deploy_refusal& why) {
    deployment_ptr dep(util_record_new<deployment>());
    dep->id = req.id;
    dep->verify_firewall = req.verify_firewall ? 1 : 0;
    dep->verify_routes = req.verify_routes ? 1 : 0;
    dep->block_local_dns = req.block_local_dns ? 1 : 0;
    dep->conn = conn;
    dep->route_table = routing_table_create();

    if (!deployment_parse_fw_rules(dep.get(), req.fw_rules, why))
        return nullptr;
    if (dep->fw_rules.empty())
        dep->verify_firewall = 0;
    if (dep->block_local_dns) {
        log_logf(LOG_LEVEL_INFO,
                 "Blocking of local DNS is not relevant for Linux/macOS, ignoring this setting");
        dep->block_local_dns = 0;
    }
    if (!deployment_decode_ca_cert(dep.get(), req.cacert, why) ||
        !deployment_decode_client_p12(dep.get(), req.clientp12, why) ||
        !add_dns_servers(dep.get(), req.dns_servers, why) ||
        !add_dns_domains(dep.get(), req.dns_domains, why) ||
        !add_controllers(dep.get(), req.controllers, why) || !add_sites(dep.get(), req.sites, why))
        return nullptr;
    dep->loop = conn->loop;
    make_dns_filter(dep.get());
    return dep.release();
}

deployment* deployment_create(control_conn* conn, const deployment_request& req, const char* id) {
    deploy_refusal why{};
    deployment* dep = deployment_build(conn, req, why);
    if (dep == nullptr)
        control_refuse(conn, why.code, why.message.c_str(), id);
    return dep;
}
