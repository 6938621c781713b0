// Life of deployments, sites and gateways: look-ups for control requests, the once-a-second
// drive, taking a deployment down and releasing it without leaving anything that points into
// freed records.
#include "site.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <routing.h>

#include "dns-cache.h"
#include "dns-rewrite.h"
#include "firewall.h"
#include "host-dns.h"
#include "host-excluded.h"
#include "host-firewall.h"
#include "host-outcomes.h"
#include "host-routes.h"
#include "host-verify.h"
#include "native.h"
#include "records.h"
#include "service-status.h"
#include "util.h"
#include "vpn.h"

namespace {

// What the host facilities found, and what the client hears of it.
void lookup_not_started(deployment* dep, const char* host) {
    char text[256];
    std::snprintf(text, sizeof text, "Failed to start DNS lookup for '%s'", host);
    control_send_status(dep, text, true);
}

constexpr host_outcomes HOST_OUTCOMES{lookup_not_started, deployment_report_applied_routes};

} // namespace

deployment* deployment_lookup(control_conn* conn, const char* id) {
    for (deployment* dep : conn->loop->deployments)
        if (dep->conn == conn && (id == nullptr || dep->id == id))
            return dep;
    return nullptr;
}

site* site_lookup(control_conn* conn, const char* deployment_id, const char* site_id) {
    deployment* dep = deployment_lookup(conn, deployment_id);
    if (dep == nullptr || site_id == nullptr)
        return nullptr;
    for (site* s : dep->sites)
        if (s->id == site_id)
            return s;
    return nullptr;
}

void deployment_check(deployment* dep) {
    deployment_check_excl_routes(dep);
    // Before the sites connect: a site added by an update must find its gateway allowed.
    firewall_refresh(dep);
    for (auto it = dep->sites.begin(); it != dep->sites.end();) {
        site* s = *it++;
        site_check(s);
    }
    if (excl_routes_lookup_ready(dep->excl)) {
        excl_routes_apply(dep->excl);
        deployment_apply_firewall(dep);
    }
    routes_apply_pending(dep);
    // Routes the host refused, when their wait is over.
    routes_retry_owed(dep);
    // Settings released by another deployment, or a failed application, are taken up here.
    deployment_apply_dns(dep);
}

void deployment_undeploy(deployment* dep) {
    for (site* s : dep->sites) {
        if (vpn* v = s->vpn) {
            // Answered while the tunnel still knows its client.
            vpn_ping_abandon(v);
            v->site = nullptr;
            vpn_close(v, "Undeployed", true, true, true);
        }
    }
    control_send_status(dep, "Undeployed", true);
    dep->conn->loop->deployments.remove(dep);
    deployment_free(dep);
}

void deployment_free(deployment* dep) {
    if (dep == nullptr)
        return;
    dep->freeing = 1;
    service_status_changed(deployment_loop(dep));
    verify_reset(dep);
    firewall_set_leave(dep);
    routes_stop(dep);
    dep->ca_cert.reset();
    dep->client_cert.reset();
    dep->client_key.reset();
    // The sites go together: express-connector links between them are dropped first, and none
    // of them sees the others while it is released.
    std::vector<site*> sites;
    sites.swap(dep->sites);
    for (site* s : sites)
        s->parent = s->master = nullptr;
    for (site* s : sites)
        site_free(s);
    dep->dns_servers.clear();
    dep->dns_domains.clear();
    dns_rewrite_destroy(dep->dns_rewrite);
    dep->dns_rewrite = nullptr;
    dep->controllers.clear();
    excl_routes_destroy(dep->excl);
    dep->excl = nullptr;
    for (firewall_rule* rule : dep->fw_rules)
        firewall_rule_free(rule);
    dep->fw_rules.clear();
    routing_table_free(dep->route_table);
    dep->route_table = nullptr;
    dep->sites_by_id.clear();
    // Routes still on the host, and deletions still queued for a batch that will not run now,
    // are taken off the host here; so are the DNS settings if they are this deployment's.
    routes_delete_all(dep);
    dns_settings_release(dep);
    util_secure_free(dep);
}

void site_free(site* s) {
    if (s == nullptr)
        return;
    for (gateway* gw : s->gateways)
        gateway_free(gw);
    s->gateways.clear();
    s->routes.clear();
    if (s->deployment != nullptr)
        site_remove_active_routes(s);
    s->dynamic_routes.clear();
    s->excluded_routes.clear();
    util_secure_clear(s->spa_key);
    util_secure_clear(s->login_msg);
    // No express-connector link may name a released member or parent.
    if (s->parent != nullptr && s->parent->master == s)
        s->parent->master = nullptr;
    if (s->deployment != nullptr) {
        for (site* other : s->deployment->sites) {
            if (other->parent == s)
                other->parent = nullptr;
            if (other->master == s)
                other->master = nullptr;
        }
    }
    struct loop* lp = s->deployment != nullptr && s->deployment->conn != nullptr
                          ? s->deployment->conn->loop
                          : nullptr;
    if (lp != nullptr)
        for (vpn* v : lp->vpns)
            if (v->site == s) {
                vpn_ping_abandon(v);
                v->site = nullptr;
            }
    util_secure_free(s);
}

void gateway_free(gateway* gw) {
    if (gw == nullptr)
        return;
    if (gw->dns_busy) {
        // The look-up's completion sees free_pending and releases the record.
        gw->free_pending = 1;
        uv_cancel(reinterpret_cast<uv_req_t*>(&gw->dns_req));
        return;
    }
    gw->queue.clear();
    util_secure_free(gw);
}

const host_outcomes* site_host_outcomes() {
    return &HOST_OUTCOMES;
}

bool deployment_has_batch_support(const deployment* dep) {
    for (const site* s : dep->sites) {
        const vpn* v = s->vpn;
        if (v != nullptr && v->server_version.major < 4)
            return false;
    }
    return true;
}

void site_reset_dead_gateways(site* s) {
    for (gateway* gw : s->gateways)
        gw->last_tried = 0;
}
