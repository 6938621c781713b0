// The sites and gateways of a "deploy" request: reading and checking a site object, building the
// site with its gateways, routes, excluded routes and SPA settings.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <openssl/err.h>
#include <routing.h>
#include <spa.h>

#include "defs.h"
#include "deploy.h"
#include "ip.h"
#include "json-value.h"
#include "log.h"
#include "net-text.h"
#include "os-ipv6.h"
#include "records.h"
#include "site.h"
#include "util.h"

namespace {

// The SPA message names the service that asks for access; the tunnel service is number 2.
constexpr uint8_t SPA_ACCESS_SERVICE = 2;

// Routing ids of the whole run: 0 is never handed out, because it means "no site" in a route
// table.
uint32_t routing_id_counter = 0;

// Pre-increment, then skip 0 on wraparound. At 4294967295 the increment gives 0, which is bumped
// to 1, so the next id returned is 1.
uint32_t next_routing_id() {
    if (++routing_id_counter == 0)
        routing_id_counter = 1;
    return routing_id_counter;
}

// What one site object of a "deploy" request holds once its members have been read.
struct site_request {
    // The pointers borrow from the request's JSON tree and, for ip4 and ip6, from strings local to
    // deployment_read_site. A site_request therefore lasts only for the site_create call it feeds,
    // and site_create copies whatever it keeps.
    const char* id;
    const char* ip4; // without brackets; null when not given
    const char* ip6;
    const cJSON* gateways;
    const cJSON* routes;
    const cJSON* excluded_routes;
    bool entitlement_based_routing;
    const char* spa_mode; // null: no "spa"
    const char* spa_name;
    const char* spa_key;
};

// Reads one gateway object and appends it to s->gateways only when every check passes, so a
// refusal leaves the list as it was. The checks run in order: id, address (split by
// get_host_and_port on a copy of the text), protocol, weight.
bool read_gateway(site* s, const cJSON* obj, deploy_refusal& why) {
    const char* gw_id = json_nonempty_member(obj, "id");
    const char* address = json_string_member(obj, "address");
    const char* protocol = json_string_member(obj, "protocol");
    const cJSON* weight = json_member(obj, "weight");
    if (gw_id == nullptr) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing 'id' in gateway");
        return false;
    }
    uint16_t port = 0;
    std::string host = address != nullptr ? address : "";
    if (address == nullptr || !get_host_and_port(host, &port)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Invalid address in gateway");
        return false;
    }
    // An absent or unknown protocol leaves proto at 0 and is refused below; "tls+dtls" sets both
    // bits.
    uint8_t proto = 0;
    if (protocol != nullptr) {
        if (std::strcmp(protocol, "tls") == 0)
            proto = GATEWAY_PROTO_TLS;
        else if (std::strcmp(protocol, "dtls") == 0)
            proto = GATEWAY_PROTO_DTLS;
        else if (std::strcmp(protocol, "tls+dtls") == 0)
            proto = GATEWAY_PROTO_TLS | GATEWAY_PROTO_DTLS;
    }
    if (proto == 0) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal protocol in gateway");
        return false;
    }
    // Taken as an integer: the fraction is dropped, so only -1 and below are negative.
    if (!cJSON_IsNumber(weight) || weight->valuedouble <= -1.0) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal weight in gateway");
        return false;
    }
    double w = weight->valuedouble;
    gateway_ptr gw(util_record_new<gateway>());
    gw->id = gw_id;
    gw->protocol = proto;
    // Weights at or above 2147483647 are clamped; the rest are truncated. For example, 2500.7
    // becomes 2500 and -0.5 becomes 0.
    gw->weight = w >= 2147483647.0 ? 2147483647u : static_cast<uint32_t>(w);
    gw->host = std::move(host);
    gw->port = port;
    // A back-pointer to the owning site.
    gw->site = s;
    s->gateways.push_back(gw.release());
    return true;
}

// A member that is present must be an array; its absence is an empty list.
bool array_or_absent(const cJSON* item) {
    return item == nullptr || cJSON_IsArray(item);
}

bool add_routes(site* s, const cJSON* routes, deploy_refusal& why) {
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, routes) {
        const char* text = json_text(item);
        // Each route is checked before any is stored; the first illegal one refuses the whole
        // site, including routes already inserted.
        if (!is_valid_route(text)) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal route in site '%s': %s",
                                     s->id.c_str(), json_text_or_empty(item));
            return false;
        }
        // site_create leaves ip6 empty when the OS lacks IPv6, even if the request gave one, so
        // every IPv6 route is skipped in that case too.
        if (std::strchr(text, ':') != nullptr && s->ip6.empty()) {
            log_logf(LOG_LEVEL_INFO, "Skipping route %s (site has no IPv6 address)", text);
            continue;
        }
        // A default route is installed as its two halves, which win over the host's own
        // default route without replacing it. Recognised by value: "0::/0" is one as well.
        if (net_is_default_route(text)) {
            bool v6 = std::strchr(text, ':') != nullptr;
            s->routes.insert(route_canon(v6 ? "0::/1" : "0.0.0.0/1"));
            s->routes.insert(route_canon(v6 ? "8000::/1" : "128.0.0.0/1"));
            continue;
        }
        // Stored in canonical form, so two spellings of one prefix become the same entry.
        s->routes.insert(route_canon(text));
    }
    return true;
}

// Uses the same validation and IPv6 skipping as add_routes. The difference is that a default route
// is dropped with a warning instead of being split.
bool add_excluded_routes(site* s, const cJSON* routes, deploy_refusal& why) {
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, routes) {
        const char* text = json_text(item);
        if (!is_valid_route(text)) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal excluded route in site '%s': %s",
                                     s->id.c_str(), json_text_or_empty(item));
            return false;
        }
        if (std::strchr(text, ':') != nullptr && s->ip6.empty()) {
            log_logf(LOG_LEVEL_INFO, "Skipping excluded route %s (site has no IPv6 address)", text);
            continue;
        }
        // Excluding everything would send all traffic past the tunnel.
        if (net_is_default_route(text)) {
            log_logf(LOG_LEVEL_WARN, "Cannot exclude default route: %s", text);
            continue;
        }
        s->excluded_routes.insert(route_canon(text));
    }
    return true;
}

// The routing id is taken first, so a refused site still uses one up. Any return of nullptr lets
// site_ptr dispose of the partly built site together with the gateways already appended.
site* site_create(const site_request& req, deploy_refusal& why) {
    uint32_t routing_id = next_routing_id();
    site_ptr s(util_record_new<site>());
    // Seconds since the epoch.
    s->status_since = static_cast<uint64_t>(std::time(nullptr));
    s->id = req.id;
    s->routing_id = routing_id;
    s->status = SITE_STATUS_IDLE;
    if (req.ip4 != nullptr)
        s->ip4 = req.ip4;
    if (req.ip6 != nullptr) {
        if (!os_has_ipv6())
            log_logf(LOG_LEVEL_WARN,
                     "Skipping IPv6 address for site '%s' - OS doesn't have IPv6 support",
                     s->id.c_str());
        else
            s->ip6 = req.ip6;
    }
    s->entitlement_based_routing = req.entitlement_based_routing ? 1 : 0;

    // The gateway's id is the one name the client knows it by (the status's "gw-id").
    std::unordered_set<std::string> gateway_ids;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, req.gateways) {
        if (!read_gateway(s.get(), item, why))
            return nullptr;
        // The duplicate has already been appended by read_gateway, so it is disposed of along with
        // the site.
        if (!gateway_ids.insert(s->gateways.back()->id).second) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Duplicate gateway id '%s' in site '%s'",
                                     s->gateways.back()->id.c_str(), s->id.c_str());
            return nullptr;
        }
    }
    // Grouping applies only when every gateway's weight is at least 1000. deployment_read_site
    // guarantees at least one gateway.
    bool grouped = true;
    for (const gateway* gw : s->gateways)
        if (gw->weight < 1000)
            grouped = false;
    if (grouped) {
        s->grouped = 1;
        for (gateway* gw : s->gateways) {
            // Example: weights 2500 and 1300 become groups 2 and 1 with weights 500 and 300. One
            // weight of 999 keeps every weight as given and sets no groups.
            gw->group = gw->weight / 1000;
            gw->weight %= 1000;
        }
    }

    // deployment_read_site has already checked that routes is an array or absent. An absent list
    // walks no elements.
    if (!add_routes(s.get(), req.routes, why))
        return nullptr;
    // Checked first because cJSON_ArrayForEach on an object would walk its members as if they were
    // routes.
    if (!array_or_absent(req.excluded_routes)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal excluded route in site '%s': %s",
                                 s->id.c_str(), json_text_or_empty(req.excluded_routes));
        return nullptr;
    }
    if (!add_excluded_routes(s.get(), req.excluded_routes, why))
        return nullptr;

    // An absent "spa" or the mode "none" leaves the site without SPA settings.
    if (req.spa_mode != nullptr && std::strcmp(req.spa_mode, "none") != 0) {
        // The trial context is set up exactly as a tunnel of this site will set up its own.
        ERR_clear_error();
        spa_ctx* ctx = spa_setup(true, nullptr, spa_log_func, s->id.c_str(), SPA_ACCESS_SERVICE,
                                 req.spa_mode, req.spa_name, req.spa_key);
        if (ctx == nullptr) {
            ERR_clear_error();
            why = deployment_refusal(ERROR_CODE_REQUEST, "SPA setup failed");
            return nullptr;
        }
        // The trial context only proves the settings work; each tunnel builds its own. The strings
        // are copied into the site only after this succeeds.
        spa_destroy_ctx(ctx);
        s->spa_mode = req.spa_mode;
        s->spa_name = req.spa_name;
        s->spa_key = req.spa_key;
    }
    return s.release();
}

} // namespace

// Checks the members of one site object in a fixed order, and the first failure sets why and
// returns null. The checks are: id, at least one address, address forms, a non-empty gateways
// array, and routes that are an array or absent. Routes may be empty only with entitlement-based
// routing. Settings of each gateway, route and SPA are checked in site_create.
site* deployment_read_site(const cJSON* obj, deploy_refusal& why) {
    const char* site_id = json_nonempty_member(obj, "id");
    // A string member of another JSON type (null included) counts as missing.
    const char* ip4 = json_string_member(obj, "ip4");
    const char* ip6 = json_string_member(obj, "ip6");
    const cJSON* gateways = json_member(obj, "gateways");
    const cJSON* routes = json_member(obj, "routes");
    const cJSON* spa = json_member(obj, "spa");
    bool ebr = cJSON_IsTrue(json_member(obj, "entitlement-based-routing"));

    if (site_id == nullptr) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing 'id' in site");
        return nullptr;
    }
    if (ip4 == nullptr && ip6 == nullptr) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "No IP address for site");
        return nullptr;
    }
    std::string ip4_text, ip6_text;
    if (ip4 != nullptr) {
        ip4_text = ip_strip_brackets(ip4);
        if (!ip_is_v4_literal(ip4_text.c_str())) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal IPv4 address in site");
            return nullptr;
        }
    }
    if (ip6 != nullptr) {
        ip6_text = ip_strip_brackets(ip6);
        // Refused both when the text parses as IPv4 and when it is no IPv6 literal.
        if (ip_is_v4_literal(ip6_text.c_str()) || !ip_is_v6_literal(ip6_text.c_str())) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal IPv6 address in site");
            return nullptr;
        }
    }
    if (!cJSON_IsArray(gateways) || cJSON_GetArraySize(gateways) == 0) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing gateways in site");
        return nullptr;
    }
    if (!array_or_absent(routes)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal route in site '%s': %s", site_id,
                                 json_text_or_empty(routes));
        return nullptr;
    }
    // cJSON_GetArraySize counts an absent routes member as 0. Without "entitlement-based-routing"
    // set to true, that is refused; with it, the site may have no routes.
    if (cJSON_GetArraySize(routes) == 0 && !ebr) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing routes in site");
        return nullptr;
    }

    site_request req{};
    req.id = site_id;
    // These point into ip4_text and ip6_text, which outlive the site_create call below.
    req.ip4 = ip4 != nullptr ? ip4_text.c_str() : nullptr;
    req.ip6 = ip6 != nullptr ? ip6_text.c_str() : nullptr;
    req.gateways = gateways;
    req.routes = routes;
    req.excluded_routes = json_member(obj, "excluded-routes");
    req.entitlement_based_routing = ebr;
    if (spa != nullptr) {
        const char* mode = json_string_member(spa, "mode");
        const char* name = json_string_member(spa, "name");
        const char* key = json_string_member(spa, "key");
        if (mode == nullptr) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Missing mode in spa");
            return nullptr;
        }
        req.spa_mode = mode;
        // With the mode "none", name and key are neither required nor passed on.
        if (std::strcmp(mode, "none") != 0) {
            if (name == nullptr) {
                why = deployment_refusal(ERROR_CODE_REQUEST, "Missing name in spa");
                return nullptr;
            }
            if (key == nullptr) {
                why = deployment_refusal(ERROR_CODE_REQUEST, "Missing key in spa");
                return nullptr;
            }
            req.spa_name = name;
            req.spa_key = key;
        }
    }
    site* s = site_create(req, why);
    // Runs after site_create has copied the addresses, and on failure as well as success.
    util_secure_clear(ip4_text);
    util_secure_clear(ip6_text);
    return s;
}

// index must be below parent->gateways.size(), since operator[] does no bounds check.
// add_express_members frees the parent's gateways once all members exist, so each member gets its
// own copy of its gateway rather than a shared one.
site* site_member_of(site* parent, size_t index) {
    site_ptr m(util_record_new<site>());
    // Example: parent "hq" with index 1 gives "hq (1)". The ids add_sites checks for duplicates do
    // not include these member ids.
    m->id = parent->id + " (" + std::to_string(index) + ")";
    // A member has its own routing id, so it is a separate entry in the route table and in
    // sites_by_id.
    m->routing_id = next_routing_id();
    m->status_since = parent->status_since;
    m->status = SITE_STATUS_IDLE;
    m->ip4 = parent->ip4;
    m->ip6 = parent->ip6;
    m->entitlement_based_routing = parent->entitlement_based_routing;
    m->grouped = parent->grouped;
    m->routes = parent->routes;
    m->excluded_routes = parent->excluded_routes;
    m->spa_mode = parent->spa_mode;
    m->spa_name = parent->spa_name;
    m->spa_key = parent->spa_key;
    const gateway* src = parent->gateways[index];
    gateway_ptr gw(util_record_new<gateway>());
    gw->id = src->id;
    gw->host = src->host;
    gw->port = src->port;
    gw->protocol = src->protocol;
    gw->weight = src->weight;
    gw->group = src->group;
    // Points at the member, not the parent, so status changes reach the member site.
    gw->site = m.get();
    m->gateways.push_back(gw.release());
    m->parent = parent;
    return m.release();
}
