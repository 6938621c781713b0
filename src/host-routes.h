// Route application: the routes of a deployment's sites become host routes through the tunnel
// device. Each deployment keeps one shared entry per route with the number of its sites that
// hold it; the entries are minimised against the host's own routes and installed in batches of
// at most 500 ms. What reaches the host is counted across the whole service, so a route that
// two deployments hold is installed once and deleted only when neither holds it any more.
// Everything here runs on the loop thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <uv.h>

#include "records.h"

struct route_entry;

// A new zero-filled entry owned by the caller: family and prefix as given, the netmask made from
// the prefix, the label cut to 127 characters, the key copied whole.
[[nodiscard]] route_entry* route_create(int family, const void* address, unsigned prefix,
                                        const std::string& key, const char* label);
void route_free(route_entry* entry) noexcept;
// The same record in place (a route handed to the back end for one call).
void route_init(route_entry* e, int family, const void* address, unsigned prefix,
                const std::string& key, const char* label);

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

// Host routes through the tunnel device, counted across the service by asking their holders (the
// deployments' shared entries and the DNS settings in force, per client in multi-user mode,
// where the back end counts the clients). holder names who asks; the platform operation runs
// only when no other holder has the route, for the first holder and for the last.
enum class host_add { failed, added, shared };
[[nodiscard]] host_add host_route_add(struct loop* lp, const void* holder, control_conn* conn,
                                      const route_entry* entry);
void host_route_delete(struct loop* lp, const void* holder, control_conn* conn,
                       const route_entry* entry);
// The same for a holder that goes away (a deployment being released): the route is deleted
// later, by batches of at most 500 ms between loop iterations, unless a new holder takes it up
// first or the device goes and takes it along (as it does when the last deployment went).
void host_route_release(struct loop* lp, const void* holder, control_conn* conn,
                        const route_key& key, std::shared_ptr<const std::string> label);
// Starts the batches of queued deletions; they wait while no deployment exists, since the
// device then goes and takes the routes along. Called by the loop's prepare step.
void route_deletions_resume(struct loop* lp);
// The client is gone: its queued deletions no longer name it.
void routes_conn_released(struct loop* lp, const control_conn* conn);
// Drops every queued deletion (the service ends).
void route_deletions_drop(struct loop* lp);
// True when some holder has the route on the host, or its deletion is still queued.
[[nodiscard]] bool host_route_held(const struct loop* lp, const control_conn* conn,
                                   const route_key& key);
