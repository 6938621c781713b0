/*
 * Route entries are made and freed here, while every other route operation does nothing. Each
 * answers as if it had succeeded with nothing to report: host_route_add returns true,
 * host_route_held false and route_cache_find null. remove_unroutable_routes returns its list
 * unchanged.
 */
#include "routes.h"

#include "native.h"
#include "site.h"
#include "util.h"

// The address is not stored; the entry keeps only the family, the prefix in one byte, the label
// and the key.
route_entry* route_create(int family, const void*, unsigned prefix, const std::string& key,
                          const char* label) {
    route_entry* e = record_new<route_entry>();
    e->family = family;
    e->prefix = static_cast<uint8_t>(prefix);
    copy_text(e->label, label);
    e->key = key;
    return e;
}
void route_free(route_entry* entry) noexcept {
    secure_free(entry);
}
void site_apply_routes_from_hash(site*, const route_set&) {}
void site_remove_route(site*, const std::string&) {}
void site_remove_active_routes(site*) {}
void site_update_dynamic_routes(site*, const route_set&) {}
void site_apply_routes(site*) {}
void deployment_apply_active_routes(deployment* dep) {
    // Clearing the pending flag is the only effect, so a caller that checks it sees the routes as
    // applied.
    dep->routes_pending = 0;
}
void deployment_apply_active_routes_once(deployment*) {}
void deployment_apply_active_routes_idle(uv_idle_t*) noexcept {}
void deployment_delete_routes(deployment*) {}
void routes_device_released(struct loop*) {}
void update_route_cache(struct loop*, std::vector<os_route>) {}
void route_cache_clear() {}
const os_route* route_cache_find(const std::string&) {
    return nullptr;
}
std::vector<os_route> remove_unroutable_routes(std::vector<os_route> list) {
    return list;
}
bool host_route_add(struct loop*, const void*, control_conn*, route_entry*) {
    return true;
}
void host_route_delete(struct loop*, const void*, control_conn*, route_entry*) {}
bool host_route_held(const struct loop*, const std::string&) {
    return false;
}
