// Route application: the routes of a deployment's sites become host routes through the tunnel
// device. Each deployment keeps one shared entry per route with the number of its sites that
// hold it; the entries are minimised against the host's own routes and installed in batches of
// at most 500 ms. What reaches the host is counted across the whole service
// (host-route-holders.h), so a route that two deployments hold is installed once and deleted
// only when neither holds it any more. Everything here runs on the loop thread.
#pragma once

#include <cstdint>
#include <string>

#include <uv.h>

#include "records.h"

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
// applies the result. The first batch counts from start (uv_hrtime), when the reading of the
// message that carried them began.
void site_update_dynamic_routes(site* s, route_key_list keys, uint64_t start);

// Whether the site holds the route among the deployment's shared entries.
[[nodiscard]] bool site_holds_route(const site* s, const route_key& key);
// The deployment's shared entry of the route text, or null (none, or released and waiting for
// its host route's deletion).
[[nodiscard]] const shared_route* deployment_route(const deployment* dep, const std::string& key);

// Adds the site's configured and dynamic routes and starts applying the deployment's routes. A
// batch takes up the keys that its budget allows; the deployment's continuation takes the rest
// and minimises once every site has taken all of its keys.
void site_apply_routes(site* s);

// Minimises the deployment's shared entries against the host's routes and runs the first batch.
void deployment_apply_active_routes(deployment* dep);
// One batch of at most 500 ms: the minimised entries first, then, once the minimisation is up to
// date and every entry is in, the queued deletions.
void deployment_apply_active_routes_once(deployment* dep);
// The batch continuation: the event loop calls it once per iteration while a batch is unfinished.
void deployment_apply_active_routes_idle(uv_idle_t* handle) noexcept;

// Gives up every route of the deployment that reached the host, queued deletions included (the
// deployment is being released). The deletions themselves run later, in batches.
void deployment_delete_routes(deployment* dep);

// The tunnel device went away and with it every route through it: nothing is installed now.
void routes_device_released(struct loop* lp);
