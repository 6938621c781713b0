// A deploy request for a deployment the client already holds: the new content is merged into
// the running deployment, keeping every tunnel the change does not concern, or the update is
// refused and the caller replaces the deployment. Certificates, key, firewall policy and the
// sites' tunnel addresses never change in a merge.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/x509.h>

#include "deploy-text.h"
#include "deploy.h"
#include "dns-rewrite.h"
#include "firewall.h"
#include "host-dns.h"
#include "host-firewall.h"
#include "host-routes.h"
#include "log.h"
#include "records.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace {

bool same_cert(X509* a, X509* b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    return X509_cmp(a, b) == 0;
}

// The DER SubjectPublicKeyInfo of the key; empty when it cannot be encoded.
std::vector<unsigned char> public_key_der(EVP_PKEY* key) {
    if (key == nullptr)
        return {};
    int len = i2d_PUBKEY(key, nullptr);
    if (len <= 0)
        return {};
    std::vector<unsigned char> der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    if (i2d_PUBKEY(key, &p) != len)
        return {};
    return der;
}

std::vector<std::string> sorted_fw_lines(const deployment* dep) {
    std::vector<std::string> lines = generate_set_fw_rules(dep->fw_rules);
    std::sort(lines.begin(), lines.end());
    return lines;
}

using sites_by_name = std::unordered_map<std::string, site*>;

// The first site of each id.
sites_by_name index_sites(const std::vector<site*>& sites) {
    sites_by_name index;
    for (site* s : sites)
        index.emplace(s->id, s);
    return index;
}

site* find_site(const sites_by_name& index, const std::string& id) {
    auto it = index.find(id);
    return it != index.end() ? it->second : nullptr;
}

bool refuse(const char* why, int level = LOG_LEVEL_INFO) {
    log_logf(level, "Deployment update: %s", why);
    return true;
}

// True, with the reason logged, when the new deployment cannot be merged into the running one.
bool refused(deployment* old_dep, deployment* new_dep, const sites_by_name& incoming) {
    if (!same_cert(old_dep->ca_cert.get(), new_dep->ca_cert.get()))
        return refuse("new CA certificate");
    if (!same_cert(old_dep->client_cert.get(), new_dep->client_cert.get()))
        return refuse("new client certificate");
    // A default DNS server switches the firewall's handling of the host's own DNS servers and
    // which hosts stay outside the tunnel: as much a policy change as the rules themselves.
    if (sorted_fw_lines(old_dep) != sorted_fw_lines(new_dep) ||
        deployment_has_default_dns(old_dep) != deployment_has_default_dns(new_dep))
        return refuse("FW policy changed");
    std::vector<unsigned char> old_key = public_key_der(old_dep->client_key.get());
    std::vector<unsigned char> new_key = public_key_der(new_dep->client_key.get());
    if (old_key.empty() || old_key != new_key)
        return refuse("new client key");
    for (const site* o : old_dep->sites) {
        const site* n = find_site(incoming, o->id);
        if (n != nullptr && (o->ip4 != n->ip4 || o->ip6 != n->ip6))
            return refuse("new IP address");
    }
    bool common = std::any_of(old_dep->sites.begin(), old_dep->sites.end(),
                              [&](const site* o) { return find_site(incoming, o->id) != nullptr; });
    if (!common)
        return refuse("only new sites", LOG_LEVEL_DEBUG);
    return false;
}

// The tunnel leaves its site before it closes, so the site is not marked down by the close. A
// pending ping is answered first, while the tunnel still knows its client.
void close_detached(site* s, const char* reason, bool dead) {
    if (vpn* v = s->vpn) {
        vpn_ping_abandon(v);
        v->site = nullptr;
        vpn_close(v, reason, true, dead, true);
    }
}

bool gateway_changed(const gateway* g, const gateway* h) {
    return g->port != h->port || g->host != h->host || (g->protocol & ~h->protocol) != 0 ||
           (g->weight != h->weight && h->weight == 0);
}

// Merges N's gateways into O's; true when O's current gateway was released or changed.
bool merge_gateways(site* o, site* n) {
    bool reconnect = false;
    std::vector<gateway*> incoming;
    incoming.swap(n->gateways);
    std::vector<gateway*> merged;
    for (gateway* g : o->gateways) {
        auto match = std::find_if(incoming.begin(), incoming.end(),
                                  [g](const gateway* h) { return h->id == g->id; });
        if (match == incoming.end()) {
            if (o->gateway == g) {
                reconnect = true;
                o->gateway = nullptr;
            }
            gateway_free(g);
            continue;
        }
        gateway* h = *match;
        incoming.erase(match);
        if (gateway_changed(g, h) && o->gateway == g) {
            reconnect = true;
            o->gateway = nullptr;
        }
        if (g->host != h->host) {
            merged.push_back(h);
            gateway_free(g);
        } else {
            // Its look-up results, address queue and history stay valid for the same host.
            g->weight = h->weight;
            g->protocol = h->protocol;
            g->port = h->port;
            merged.push_back(g);
            gateway_free(h);
        }
    }
    merged.insert(merged.end(), incoming.begin(), incoming.end());
    for (gateway* gw : merged)
        gw->site = o;
    o->gateways.swap(merged);
    return reconnect;
}

// Moves N's content into the kept site O.
void merge_site(site* o, site* n) {
    for (auto it = o->routes.begin(); it != o->routes.end();) {
        if (n->routes.contains(*it)) {
            ++it;
            continue;
        }
        std::string key = *it;
        it = o->routes.erase(it);
        // A route the site also holds dynamically stays on the host.
        site_remove_route(o, key);
    }
    o->routes.insert(n->routes.begin(), n->routes.end());
    o->entitlement_based_routing = n->entitlement_based_routing;
    if (!o->entitlement_based_routing)
        o->dynamic_routes.clear();
    o->excluded_routes.swap(n->excluded_routes);
    // Swapped, so the replaced key is wiped when the request's site is released.
    o->spa_mode.swap(n->spa_mode);
    o->spa_name.swap(n->spa_name);
    o->spa_key.swap(n->spa_key);
    // The request's first member names the parent's gateway as the build gave it.
    if (!n->master_gw_id.empty())
        o->master_gw_id = n->master_gw_id;
    if (merge_gateways(o, n)) {
        close_detached(o, "Site needs reconnect due to update", false);
        site_set_status(o, SITE_STATUS_DOWN);
        o->vpn = nullptr;
        o->reason.clear();
        site_remove_active_routes(o);
    }
    // An express-connector parent has no gateways: its status is its members' election.
    if (o->gateway == nullptr && !o->gateways.empty()) {
        site_reset_dead_gateways(o);
        site_set_status(o, SITE_STATUS_IDLE);
    }
}

void merge_dns(deployment* old_dep, deployment* new_dep) {
    if (old_dep->dns_servers == new_dep->dns_servers &&
        old_dep->dns_domains == new_dep->dns_domains)
        return;
    // Only settings this deployment put in force are taken back; another deployment's stay.
    dns_settings_release(old_dep);
    old_dep->dns_servers.swap(new_dep->dns_servers);
    old_dep->dns_domains.swap(new_dep->dns_domains);
    dns_rewrite_destroy(old_dep->dns_rewrite);
    old_dep->dns_rewrite = new_dep->dns_rewrite;
    new_dep->dns_rewrite = nullptr;
    deployment_apply_dns(old_dep);
}

} // namespace

bool deployment_update(deployment* old_dep, deployment* new_dep) {
    sites_by_name incoming_by_id = index_sites(new_dep->sites);
    if (refused(old_dep, new_dep, incoming_by_id))
        return false;

    std::vector<site*> sites; // the kept sites, then those that join
    sites_by_name kept;
    std::vector<site*> walk = old_dep->sites;
    for (site* o : walk) {
        site* n = find_site(incoming_by_id, o->id);
        if (n == nullptr) {
            close_detached(o, "Site no longer exists", true);
            std::erase(old_dep->sites, o);
            old_dep->sites_by_id.erase(o->routing_id);
            site_free(o);
            continue;
        }
        merge_site(o, n);
        sites.push_back(o);
        kept.emplace(o->id, o);
    }

    std::vector<site*> incoming;
    incoming.swap(new_dep->sites);
    new_dep->sites_by_id.clear();
    std::vector<site*> spent; // merged into a kept site of the same id
    for (site* n : incoming) {
        if (kept.contains(n->id)) {
            spent.push_back(n);
            continue;
        }
        n->deployment = old_dep;
        // A member added under a kept parent joins the running parent; the request's is released.
        if (n->parent != nullptr)
            if (site* parent = find_site(kept, n->parent->id))
                n->parent = parent;
        sites.push_back(n);
    }
    for (site* n : spent) {
        // Never linked to a running deployment: nothing of it is on the host.
        n->deployment = nullptr;
        n->parent = n->master = nullptr;
        site_free(n);
    }
    old_dep->sites.swap(sites);
    old_dep->sites_by_id.clear();
    for (site* s : old_dep->sites)
        old_dep->sites_by_id[s->routing_id] = s;
    for (site* s : old_dep->sites)
        if (s->status == SITE_STATUS_UP)
            site_apply_routes(s);

    if (old_dep->controllers != new_dep->controllers)
        old_dep->controllers.swap(new_dep->controllers);
    merge_dns(old_dep, new_dep);
    // Sites, gateways and controllers may have changed: so may the allowances in force.
    firewall_mark_stale(old_dep);
    old_dep->verify_firewall = new_dep->verify_firewall;
    old_dep->verify_routes = new_dep->verify_routes;
    return true;
}
