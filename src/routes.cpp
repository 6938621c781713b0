// Route application: reference-counted site routes, minimised and installed in batches.
#include "loop.h"
#include "site.h"

void site_remove_active_routes(site*) {}
void deployment_apply_active_routes(deployment* dep) {
    dep->routes_pending = 0;
}
void site_apply_routes(site*) {}
void site_update_dynamic_routes(site*, const route_set&) {}
void deployment_apply_dns(deployment*) {}
