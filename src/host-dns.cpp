#include "host-dns.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <uv.h>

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

struct dns_job;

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
    // The owed reset was asked for by a release that had to wait for the change under way: its
    // failure is logged like that release's own.
    uint8_t reset_warn;
    // The helper run under way (get_dns, set_dns or reset_dns): one at a time, so that the
    // changes reach the host in the order asked for. Null when none is.
    dns_job* job;
};

// What a helper run of the DNS settings is for: its completion does with the result what its
// caller would have done.
enum class dns_purpose : uint8_t {
    // The host's servers, before a first application: the owner's servers that the host does
    // not use get host routes, then its settings go in.
    query,
    set,
    reset,
};

// One helper run of the DNS settings. Where the back end's helpers may hang, it runs on the
// worker pool, and the loop goes on meanwhile; the worker touches only the interface name, the
// lists, the table and the result. The rest belongs to the loop thread.
struct dns_job {
    uv_work_t work;
    struct loop* lp; // null once detached: the completion only releases the job
    const native_api* api;
    char ifname[16];
    // set: the owner's servers and domain entries; query: the host's servers as get_dns listed.
    std::vector<std::string> servers;
    std::vector<std::string> domains;
    bool result;
    // Loop thread.
    dns_purpose purpose;
    bool queued;
    // The owner whose settings it serves; null once it let them go.
    deployment* dep;
    // reset: the client the settings' routes are counted for (multi-user mode, run at once).
    control_conn* conn;
    // set: the owner's first application (its failure is logged, the controllers go to the
    // DNS filter after it), or settings another program rewrote.
    bool first;
    bool again;
    // reset: a failure is logged.
    bool log_failure;
    // The device went, and the settings with it, while it ran: what a set put in force then is
    // no record, and a reset is owed.
    bool forgotten;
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

dns_job* new_job(dns_purpose purpose, deployment* dep) {
    auto* job = util_record_new<dns_job>();
    job->purpose = purpose;
    job->dep = dep;
    return job;
}

void job_free(dns_job* job) noexcept {
    util_secure_free(job);
}

void run_job(uv_work_t* work) noexcept {
    auto* job = static_cast<dns_job*>(work->data);
    switch (job->purpose) {
    case dns_purpose::query:
        job->servers = job->api->get_dns_servers(job->ifname);
        break;
    case dns_purpose::set: {
        std::vector<const char*> servers, domains;
        for (const std::string& s : job->servers)
            servers.push_back(s.c_str());
        for (const std::string& d : job->domains)
            domains.push_back(d.c_str());
        job->result =
            job->api->set_dns(job->ifname, servers.data(), static_cast<uint16_t>(servers.size()),
                              domains.data(), static_cast<uint16_t>(domains.size()));
        break;
    }
    case dns_purpose::reset:
        job->result = job->api->reset_dns(nullptr);
        break;
    }
}

void finish_job(struct loop* lp, dns_job* job);

void job_done(uv_work_t* work, int status) noexcept {
    auto* job = static_cast<dns_job*>(work->data);
    struct loop* lp = job->lp;
    if (lp == nullptr) {
        job_free(job);
        return;
    }
    lp->dns->job = nullptr;
    // A job withdrawn before it ran changed nothing: the device went meanwhile.
    if (status != UV_ECANCELED)
        finish_job(lp, job);
    job_free(job);
    // What waited for this run goes on now rather than at the next check.
    dns_settings_check(lp);
}

// Starts the run: on a worker where the back end's helpers may hang, else here, so that it has
// completed when this returns. Either way its completion runs on the loop thread.
void start_job(struct loop* lp, dns_job* job) {
    job->lp = lp;
    job->api = lp->api;
    util_copy_text(job->ifname, lp->ifname);
    job->work.data = job;
    if (lp->api->runs_helpers) {
        int err = uv_queue_work(lp->uv, &job->work, run_job, job_done);
        if (err == 0) {
            job->queued = true;
            lp->dns->job = job;
            return;
        }
        log_logf(LOG_LEVEL_WARN, "uv_queue_work: %d %s", err, util_error_text(err));
    }
    lp->dns->job = job;
    run_job(&job->work);
    lp->dns->job = nullptr;
    finish_job(lp, job);
    job_free(job);
}

bool busy(const struct loop* lp) {
    return lp->dns->job != nullptr;
}

// Runs set_dns with the owner's lists.
void start_set(struct loop* lp, deployment* dep, bool first, bool again) {
    dns_job* job = new_job(dns_purpose::set, dep);
    job->servers = dep->dns_servers;
    job->domains = dep->dns_domains;
    job->first = first;
    job->again = again;
    start_job(lp, job);
}

// Puts the host's own DNS settings back; once they are, no query goes to the released servers
// and their routes leave the host (reset_done).
void start_reset(struct loop* lp, control_conn* conn, bool log_failure) {
    dns_job* job = new_job(dns_purpose::reset, nullptr);
    job->conn = conn;
    job->log_failure = log_failure;
    start_job(lp, job);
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
// dns_settings_check, unless another deployment's settings take over first. A run under way for
// the owner goes on without it, and the reset follows it.
void release_dns(struct loop* lp, deployment* owner) {
    lp->dns->applied = 0;
    lp->dns->owner = nullptr;
    forget_retries(lp);
    lp->dns->reset_pending = 1;
    lp->dns->routes_left = lp->dns->routes.size();
    if (dns_job* job = lp->dns->job) {
        job->dep = nullptr;
        lp->dns->reset_warn = 1;
        return;
    }
    start_reset(lp, owner->conn, true);
}

// The host's servers are known: the owner's servers that the host does not use get host routes
// through the tunnel, then its settings go in.
void continue_application(struct loop* lp, deployment* dep,
                          const std::vector<std::string>& listed) {
    std::vector<ip_address> host_servers;
    for (const std::string& text : listed) {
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
    start_set(lp, dep, true, false);
}

// Released while set_dns ran (no owner left): the reset owed since comes after it, and no
// back-off holds it up.
void set_done(struct loop* lp, const dns_job* job) {
    deployment* dep = job->dep;
    if (!job->result) {
        if (dep != nullptr)
            put_off_retry(lp);
        // A failed retry of the owner's own check was logged once, when it first happened.
        if (job->first || job->again)
            log_logf(LOG_LEVEL_WARN, "Failed to apply DNS settings");
    } else if (dep != nullptr) {
        forget_retries(lp);
        // set_dns replaced released settings whose reset was owed.
        settings_replaced(lp);
        lp->dns->applied = 1;
    }
    if (job->first && dep != nullptr)
        hand_controllers_to_filter(dep);
}

void reset_done(struct loop* lp, const dns_job* job) {
    if (!job->result) {
        put_off_retry(lp);
        if (job->log_failure)
            log_logf(LOG_LEVEL_WARN, "Failed to reset DNS settings");
        return;
    }
    forget_retries(lp);
    lp->dns->reset_pending = 0;
    // The routes are counted for the client only in multi-user mode, whose back end runs its
    // helpers at once: a client that asked for a reset run elsewhere may be gone by now.
    drop_dns_routes(lp, job->queued ? nullptr : job->conn, lp->dns->routes.size());
}

void finish_job(struct loop* lp, dns_job* job) {
    if (job->forgotten) {
        // The device's release reset the settings, but a set_dns under way may have put them in
        // force after that reset.
        if (job->purpose == dns_purpose::set)
            lp->dns->reset_pending = 1;
        return;
    }
    switch (job->purpose) {
    case dns_purpose::query:
        // An owner that let its settings go meanwhile applies nothing.
        if (job->dep != nullptr)
            continue_application(lp, job->dep, job->servers);
        break;
    case dns_purpose::set:
        set_done(lp, job);
        break;
    case dns_purpose::reset:
        reset_done(lp, job);
        break;
    }
}

} // namespace

dns_settings* record_part_new(record_part_of<dns_settings>) {
    return util_record_new<dns_settings>();
}

void record_part_free(dns_settings* part) noexcept {
    if (dns_job* job = part->job) {
        job->lp = nullptr;
        (void)uv_cancel(reinterpret_cast<uv_req_t*>(&job->work));
    }
    util_secure_free(part);
}

void deployment_apply_dns(deployment* dep) {
    struct loop* lp = deployment_loop(dep);
    if (lp->dns->owner == dep) {
        if (!has_site_up(dep)) {
            // Its servers may only be reachable through its tunnels: the host goes back to its
            // own settings, and another deployment's settings may follow.
            release_dns(lp, dep);
        } else if (!lp->dns->applied && !busy(lp) && host_retry_due(lp->dns->retry)) {
            // The failure was logged once, when it first happened.
            start_set(lp, dep, false, false);
        }
        return;
    }
    // A run under way (the reset of released settings, say) comes first.
    if (lp->dns->owner != nullptr || lp->dns->applied || busy(lp) || !has_site_up(dep) ||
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
    // The host's servers first: its completion goes on with the routes and set_dns.
    start_job(lp, new_job(dns_purpose::query, dep));
}

void dns_settings_release(deployment* dep) {
    struct loop* lp = deployment_loop(dep);
    if (lp != nullptr && lp->dns->owner == dep)
        release_dns(lp, dep);
}

void dns_settings_check(struct loop* lp) {
    // The run under way first: its completion checks again.
    if (busy(lp))
        return;
    if (lp->dns->reset_pending && lp->dns->owner == nullptr && host_retry_due(lp->dns->retry)) {
        const bool warn = lp->dns->reset_warn != 0;
        lp->dns->reset_warn = 0;
        start_reset(lp, nullptr, warn);
        if (busy(lp))
            return;
    }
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
    start_set(lp, owner, false, true);
}

void dns_settings_owe_start_reset(struct loop* lp) {
    lp->dns->reset_pending = 1;
}

void dns_settings_device_released(struct loop* lp) {
    // Whatever set_dns put in force stays there until a reset went through: the device's release
    // resets the settings too, but may have failed (or come before a set_dns still under way).
    const bool owed = lp->dns->owner != nullptr || lp->dns->applied || lp->dns->reset_pending ||
                      lp->dns->job != nullptr;
    if (dns_job* job = lp->dns->job) {
        job->forgotten = true;
        job->dep = nullptr;
        // Not started yet: it never will be.
        if (job->queued)
            (void)uv_cancel(reinterpret_cast<uv_req_t*>(&job->work));
    }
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
    if (busy(lp)) {
        // After the run under way, which its completion's check follows with the reset.
        lp->dns->reset_warn = 1;
        return;
    }
    start_reset(lp, nullptr, true);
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

bool dns_settings_test_busy(const struct loop* lp) {
    return lp->dns->job != nullptr;
}
