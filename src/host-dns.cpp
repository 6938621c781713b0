#include "host-dns.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>

#include "deploy-text.h"
#include "dns-cache.h"
#include "dns-rewrite.h"
#include "host-excluded.h"
#include "host-retry.h"
#include "host-route-holders.h"
#include "ip.h"
#include "log.h"
#include "native.h"
#include "net-text.h"
#include "records.h"
#include "util.h"

// The host's DNS settings as the service put them in force: held by the service record. They
// belong to the service, not to a deployment: while they are applied, no other deployment
// applies its own.
struct dns_settings {
    uint8_t applied;
    deployment* owner;
    // After a failed set_dns or reset_dns: when the next attempt is due.
    host_retry retry;
    std::vector<route_entry*> routes;
    // A reset is owed: settings were released, or went with the device, and may still be in
    // force; the host routes of their servers (the first routes_left entries of routes) stay
    // until a reset, or a later owner's set_dns, has replaced them.
    uint8_t reset_pending;
    size_t routes_left;
};

namespace {

// One address in binary form, so that "FD00::53" and "fd00::53" are one server.
struct ip_address {
    int family;
    uint8_t bytes[16];
    bool operator==(const ip_address& o) const {
        return family == o.family && std::memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16) == 0;
    }
};

bool parse_address(const std::string& text, ip_address* out) {
    *out = ip_address{};
    // The host may report a scoped address ("fe80::1%en0"): the scope is not part of it.
    std::string bare = text.substr(0, text.find('%'));
    out->family = bare.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    return inet_pton(out->family, bare.c_str(), out->bytes) == 1;
}

bool host_uses(const std::vector<ip_address>& host_servers, const std::string& text) {
    ip_address a{};
    return parse_address(text, &a) &&
           std::find(host_servers.begin(), host_servers.end(), a) != host_servers.end();
}

bool has_site_up(const deployment* dep) {
    return std::any_of(dep->sites.begin(), dep->sites.end(),
                       [](const site* s) { return s->status == SITE_STATUS_UP; });
}

void forget_retries(struct loop* lp) {
    host_retry_forget(lp->dns->retry);
}

// A failure puts the next attempt off.
void put_off_retry(struct loop* lp) {
    host_retry_failed(lp->dns->retry);
}

// Deletes the first count host routes of the DNS settings and forgets them. conn is the client
// they are counted for in multi-user mode; left-over routes name none, since that back end's
// reset never fails (the settings go with the last client's device).
void drop_dns_routes(struct loop* lp, control_conn* conn, size_t count) {
    for (size_t i = 0; i < count; ++i)
        host_route_delete(lp, &*lp->dns, conn, lp->dns->routes[i]);
    for (size_t i = 0; i < count; ++i)
        host_route_entry_free(lp->dns->routes[i]);
    lp->dns->routes.erase(lp->dns->routes.begin(),
                          lp->dns->routes.begin() + static_cast<std::ptrdiff_t>(count));
    lp->dns->routes_left -= std::min(lp->dns->routes_left, count);
}

// set_dns replaces whatever settings are in force: a reset still owed is done, and the routes of
// servers that only the replaced settings named leave the host.
void settings_replaced(struct loop* lp) {
    if (!lp->dns->reset_pending)
        return;
    lp->dns->reset_pending = 0;
    drop_dns_routes(lp, nullptr, lp->dns->routes_left);
}

// Runs the platform operation with the owner's lists; true on success.
bool set_host_dns(struct loop* lp, const deployment* dep) {
    std::vector<const char*> servers, domains;
    for (const std::string& s : dep->dns_servers)
        servers.push_back(s.c_str());
    for (const std::string& d : dep->dns_domains)
        domains.push_back(d.c_str());
    bool ok = lp->api->set_dns(lp->ifname, servers.data(), static_cast<uint16_t>(servers.size()),
                               domains.data(), static_cast<uint16_t>(domains.size()));
    if (!ok) {
        put_off_retry(lp);
        return false;
    }
    forget_retries(lp);
    settings_replaced(lp);
    return true;
}

// Puts the host's own DNS settings back; once they are, no query goes to the released servers
// and their routes leave the host. True on success.
bool reset_host_dns(struct loop* lp, control_conn* conn) {
    if (!lp->api->reset_dns(nullptr)) {
        put_off_retry(lp);
        return false;
    }
    forget_retries(lp);
    lp->dns->reset_pending = 0;
    drop_dns_routes(lp, conn, lp->dns->routes.size());
    return true;
}

// The controllers' names that the name cache already knows are answered by the DNS filter.
void hand_controllers_to_filter(deployment* dep) {
    for (const std::string& controller : dep->controllers) {
        std::optional<controller_host> ch = deployment_controller_host_of(controller);
        if (!ch)
            continue;
        const char* host = ch->host.c_str();
        if (ip_is_literal(host))
            continue;
        addrinfo* cached = dns_cache_lookup(host);
        for (const addrinfo* ai = cached; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET)
                dns_rewrite_cache_host(
                    dep->dns_rewrite, host, AF_INET,
                    &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
            else if (ai->ai_family == AF_INET6)
                dns_rewrite_cache_host(
                    dep->dns_rewrite, host, AF_INET6,
                    &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        }
        free_ai(cached);
    }
}

// The settings as a holder of host routes: the routes of their servers are on the host, for the
// owner's client in multi-user mode (released settings have none).
bool dns_holds(const void* holder, const control_conn* conn, bool by_client, const route_key& key) {
    const auto* dns = static_cast<const dns_settings*>(holder);
    if (by_client && (dns->owner == nullptr || dns->owner->conn != conn))
        return false;
    return std::any_of(dns->routes.begin(), dns->routes.end(),
                       [&](const route_entry* e) { return route_entry_key(*e) == key; });
}

constexpr host_route_holder_ops DNS_HOLDER = {dns_holds, nullptr, nullptr, nullptr};

// The host's DNS settings go back to its own. Until they are, the host may still send queries
// to the owner's servers: a reset that fails keeps their routes and is tried again by
// dns_settings_check, unless another deployment's settings take over first.
void release_dns(struct loop* lp, deployment* owner) {
    lp->dns->applied = 0;
    lp->dns->owner = nullptr;
    forget_retries(lp);
    lp->dns->reset_pending = 1;
    lp->dns->routes_left = lp->dns->routes.size();
    if (!reset_host_dns(lp, owner->conn))
        log_logf(LOG_LEVEL_WARN, "Failed to reset DNS settings");
}

} // namespace

dns_settings* record_part_new(record_part_of<dns_settings>) {
    return util_record_new<dns_settings>();
}

void record_part_free(dns_settings* part) noexcept {
    util_secure_free(part);
}

void deployment_apply_dns(deployment* dep) {
    struct loop* lp = deployment_loop(dep);
    if (lp->dns->owner == dep) {
        if (!has_site_up(dep)) {
            // Its servers may only be reachable through its tunnels: the host goes back to its
            // own settings, and another deployment's settings may follow.
            release_dns(lp, dep);
        } else if (!lp->dns->applied && host_retry_due(lp->dns->retry) && set_host_dns(lp, dep)) {
            // The failure was logged once, when it first happened.
            lp->dns->applied = 1;
        }
        return;
    }
    if (lp->dns->owner != nullptr || lp->dns->applied || !has_site_up(dep) ||
        !excl_routes_lookup_ready(dep->excl) || dep->dns_servers.empty())
        return;
    if (dep->dns_servers.size() > size_t{DNS_LIST_MAX} ||
        dep->dns_domains.size() > size_t{DNS_LIST_MAX}) {
        log_logf(LOG_LEVEL_WARN, "Failed to apply DNS settings");
        return;
    }
    lp->dns->owner = dep;
    // These settings replace released ones whose reset is still owed: the reset's back-off is no
    // wait for them.
    forget_retries(lp);
    std::vector<ip_address> host_servers;
    for (const std::string& text : lp->api->get_dns_servers(lp->ifname)) {
        ip_address a{};
        if (parse_address(text, &a))
            host_servers.push_back(a);
    }
    for (const std::string& server : dep->dns_servers) {
        log_logf(LOG_LEVEL_INFO, "DNS server: %s", server.c_str());
        if (!host_uses(host_servers, server))
            apply_host_route(dep, server.c_str());
    }
    for (const std::string& entry : dep->dns_domains) {
        if (!entry.starts_with(DNS_SERVER_PREFIX)) {
            log_logf(LOG_LEVEL_INFO, "DNS domain: %s", entry.c_str());
            continue;
        }
        std::string address, domain;
        deployment_dns_server_entry_split(std::string_view(entry).substr(DNS_SERVER_PREFIX.size()),
                                          address, domain);
        log_logf(LOG_LEVEL_INFO, "DNS domain: %s --> %s", domain.c_str(), address.c_str());
        if (!domain.empty() && !host_uses(host_servers, address))
            apply_host_route(dep, address.c_str());
    }
    if (set_host_dns(lp, dep))
        lp->dns->applied = 1;
    else
        log_logf(LOG_LEVEL_WARN, "Failed to apply DNS settings");
    hand_controllers_to_filter(dep);
}

void dns_settings_release(deployment* dep) {
    struct loop* lp = deployment_loop(dep);
    if (lp != nullptr && lp->dns->owner == dep)
        release_dns(lp, dep);
}

void dns_settings_check(struct loop* lp) {
    if (lp->dns->reset_pending && lp->dns->owner == nullptr && host_retry_due(lp->dns->retry))
        (void)reset_host_dns(lp, nullptr);
    // Another program may rewrite the host's resolver settings under the service (a DHCP renew):
    // the queries then leave by the host's own servers, outside the tunnel. The owner's settings
    // go in again; a failure is owed, and its deployment check tries again with the back-off.
    // An owner without a site up lets its settings go at its own check instead.
    deployment* owner = lp->dns->owner;
    if (owner == nullptr || !lp->dns->applied || !has_site_up(owner) ||
        lp->api->dns_in_force == nullptr || lp->api->dns_in_force())
        return;
    log_logf(LOG_LEVEL_WARN, "DNS settings no longer in force, applying them again");
    lp->dns->applied = 0;
    if (set_host_dns(lp, owner))
        lp->dns->applied = 1;
    else
        log_logf(LOG_LEVEL_WARN, "Failed to apply DNS settings");
}

void dns_settings_owe_start_reset(struct loop* lp) {
    lp->dns->reset_pending = 1;
}

void dns_settings_device_released(struct loop* lp) {
    // Whatever set_dns put in force stays there until a reset went through: the device's release
    // resets the settings too, but may have failed.
    const bool owed = lp->dns->owner != nullptr || lp->dns->applied || lp->dns->reset_pending;
    lp->dns->owner = nullptr;
    lp->dns->applied = 0;
    forget_retries(lp);
    for (route_entry* e : lp->dns->routes)
        host_route_entry_free(e);
    lp->dns->routes.clear();
    lp->dns->routes_left = 0;
    if (!owed)
        return;
    lp->dns->reset_pending = 1;
    if (!reset_host_dns(lp, nullptr))
        log_logf(LOG_LEVEL_WARN, "Failed to reset DNS settings");
}

void apply_host_route(deployment* dep, const char* text) {
    struct loop* lp = deployment_loop(dep);
    ip_address a{};
    if (!parse_address(text, &a) || std::strchr(text, '%') != nullptr) {
        log_logf(LOG_LEVEL_WARN, "apply_host_route: bad ip '%s'", text);
        return;
    }
    unsigned prefix = a.family == AF_INET ? 32 : 128;
    // The key names the route for the service's count and the multi-user back end's.
    std::string key = route_canon((std::string(text) + "/" + std::to_string(prefix)).c_str());
    for (size_t i = 0; i < lp->dns->routes.size(); ++i) {
        if (lp->dns->routes[i]->key != key)
            continue;
        // Left over from released settings: these settings hold it now.
        if (i < lp->dns->routes_left)
            std::swap(lp->dns->routes[i], lp->dns->routes[--lp->dns->routes_left]);
        return;
    }
    route_entry* e = route_create(a.family, a.bytes, prefix, key, "*DNS*");
    host_route_holder_join(lp, &*lp->dns, &DNS_HOLDER);
    if (host_route_add(lp, &*lp->dns, dep->conn, e) == host_add::failed) {
        host_route_entry_free(e);
        return;
    }
    lp->dns->routes.push_back(e);
}

// --- What the tests read (tests/support/records/host_parts.h) ----------------------------------

const deployment* dns_settings_test_owner(const struct loop* lp) {
    return lp->dns->owner;
}

bool dns_settings_test_applied(const struct loop* lp) {
    return lp->dns->applied != 0;
}

size_t dns_settings_test_routes(const struct loop* lp) {
    return lp->dns->routes.size();
}

bool dns_settings_test_reset_pending(const struct loop* lp) {
    return lp->dns->reset_pending != 0;
}
