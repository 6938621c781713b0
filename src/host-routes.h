// Route application: the routes of a deployment's sites become host routes through the tunnel
// device. Each deployment keeps one shared entry per route with the number of its sites that
// hold it; the entries are minimised against the host's own routes and installed in batches of
// at most 500 ms, each of which also stops after a bounded amount of work, so that a long list
// never holds the loop on a host whose route commands are quick. What reaches the host is counted
// across the whole service (host-route-holders.h), so a route that two deployments hold is
// installed once and deleted only when neither holds it any more. Everything here runs on the loop
// thread.
//
// What the routes owe (host-retry.h): an add the platform refused (deployment_routes.owed), tried
// again from the once-a-second check; a released route whose deletion would expose an owed route it
// covers, this deployment's or another's, stays queued (pending_deletes) until that route is in,
// so traffic meant for the tunnel never takes the host's other routes meanwhile. A deletion the
// host refused is owed by the count of holders (host-route-holders.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include <uv.h>

#include "records.h"
#include "route-key.h"

// One route of a deployment, shared by the sites that hold it, and the one host route through the
// device that stands for it. The deployment keeps them in a set by key; every field but the key
// changes in place. 32 bytes: a ROUTES message of the largest size keeps 100,000 of them.
struct shared_route {
    route_key key;
    mutable uint8_t applied; // taken up by a batch since it was last (re)added
    mutable uint8_t on_host; // this deployment holds the host route (the service asks its holders)
    mutable uint32_t label;  // its creator's site id: an index into deployment_routes.labels
    // The routing id of one site that holds it (0: none); any others are in
    // deployment_routes.holders.
    mutable uint32_t holder;
    // The sites that hold it. 0 only while its host route waits for the next batch's deletion.
    mutable uint32_t refcount;
};
struct shared_route_hash {
    using is_transparent = void;
    size_t operator()(const route_key& k) const noexcept { return route_key_hash{}(k); }
    size_t operator()(const shared_route& r) const noexcept { return route_key_hash{}(r.key); }
};
struct shared_route_eq {
    using is_transparent = void;
    static const route_key& key(const route_key& k) { return k; }
    static const route_key& key(const shared_route& r) { return r.key; }
    template <class A, class B> bool operator()(const A& a, const B& b) const noexcept {
        return key(a) == key(b);
    }
};
using shared_routes = std::unordered_set<shared_route, shared_route_hash, shared_route_eq>;

// Adds each route key of the set to the site: to the deployment's shared entries, as one of
// their holders, and to the deployment's route table. Bad keys are logged and skipped.
void site_apply_routes_from_hash(site* s, const route_set& keys);

// The site gives up one route, unless the route is still one of its configured or dynamic
// routes.
void site_remove_route(site* s, const std::string& key);

// The site gives up every route it holds (it went down or goes away); its dynamic set is
// emptied. Routes no site holds any more leave the host with the deployment's next batch.
void site_remove_active_routes(site* s);

// Replaces the site's dynamic routes with the sorted list given (route_key_list_normalise) and
// applies the result; the routes it leaves out are let go by the batches, before the intake. The
// first batch counts from start (uv_hrtime), when the reading of the message that carried them
// began. The DNS settings are the caller's (site_apply_dynamic_routes).
void site_update_dynamic_routes(site* s, route_key_list keys, uint64_t start);

// Whether the site holds the route among the deployment's shared entries.
[[nodiscard]] bool routes_site_holds(const site* s, const route_key& key);
// The deployment's shared entry of the route text, or null (none, or released and waiting for
// its host route's deletion).
[[nodiscard]] const shared_route* routes_shared_entry(const deployment* dep,
                                                      const std::string& key);

// Adds the site's configured and dynamic routes and starts applying the deployment's routes. A
// batch takes up the keys that its budget allows; the deployment's continuation takes the rest
// and minimises once every site has taken all of its keys.
void site_apply_routes(site* s);

// Minimises the deployment's shared entries against the host's routes and runs the first batch.
void deployment_apply_active_routes(deployment* dep);
// The deployment's check: routes that waited for the excluded-routes state are applied once it
// is ready, unless a batch is under way.
void routes_apply_pending(deployment* dep);
// The deployment is being released: its batch continuation stops at once, before its routes are
// given up.
void routes_stop(deployment* dep);
// One batch of at most 500 ms: the minimised entries first, then, once the minimisation is up to
// date and every entry is in, the queued deletions.
void deployment_apply_active_routes_once(deployment* dep);
// The batch continuation: the event loop calls it once per iteration while a batch is unfinished.
void deployment_apply_active_routes_idle(uv_idle_t* handle) noexcept;

// The once-a-second check's part: the routes the host owes, when their wait is over, are taken
// up again by a batch, and the deletions they held back follow once they are in.
void routes_retry_owed(deployment* dep);

// Gives up every route of the deployment that reached the host, queued deletions included (the
// deployment is being released). The deletions themselves run later, in batches.
void routes_delete_all(deployment* dep);

// The tunnel device went away and with it every route through it: nothing is installed now. The
// DNS settings' host routes are not these: the caller releases them next
// (dns_settings_device_released).
void routes_device_released(struct loop* lp);
