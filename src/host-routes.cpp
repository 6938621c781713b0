#include "host-routes.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include <arpa/inet.h>
#include <routing.h>

#include "host-dns.h"
#include "host-excluded.h"
#include "host-verify.h"
#include "ip.h"
#include "log.h"
#include "native.h"
#include "os-route.h"
#include "site.h"
#include "util.h"

namespace {

// A batch takes up no more work once this much time has passed since it began.
constexpr uint64_t BATCH_BUDGET_MS = 500;
// The most pieces of a minimisation result that are taken up.
constexpr size_t MINIMIZED_MAX = 1000000;
// A minimisation runs in steps of this many routes, between which a batch checks its time.
constexpr size_t MINIMIZE_STEP_ROUTES = 1000;

// In do-nothing mode no device is ever opened, yet the whole protocol runs: routes count as
// applied there.
bool device_usable(const struct loop* lp) {
    return lp->device_open || (lp->flags & LOOP_FLAG_DUMMY);
}

uint64_t elapsed_ms(uint64_t start_ns) {
    return (uv_hrtime() - start_ns) / 1000000u;
}

using host_route_id = std::pair<const control_conn*, std::string>;

// In multi-user mode the back end counts routes per client itself, so the service counts its
// deployments per client; otherwise across the whole service.
host_route_id host_id(const struct loop* lp, const control_conn* conn, const std::string& key) {
    return {(lp->flags & LOOP_FLAG_MULTI_USER) ? conn : nullptr, key};
}

// The holder lets the host route go; true when no holder is left (or none was counted), so that
// the route leaves the host.
bool drop_holder(struct loop* lp, const host_route_id& id, const void* holder) {
    auto it = lp->host_routes.find(id);
    if (it == lp->host_routes.end())
        return true;
    std::erase(it->second, holder);
    if (!it->second.empty())
        return false;
    lp->host_routes.erase(it);
    return true;
}

// Checks a route key as "address/prefix" and reads its family, address and prefix.
bool parse_key(const site* s, const std::string& key, int* family, uint8_t* addr,
               unsigned* prefix) {
    const char* id = s->id.c_str();
    size_t slash = key.find('/');
    bool v6 = key.find(':') < slash;
    uint32_t bits = 0;
    if (slash == std::string::npos ||
        !parse_decimal(std::string_view(key).substr(slash + 1), v6 ? 128 : 32, &bits)) {
        log_logf(LOG_LEVEL_ERROR, "[%s] site_mark_up: bad route found '%s'", id, key.c_str());
        log_logf(LOG_LEVEL_WARN, "[%s] Failed to add route: %s", id, key.c_str());
        return false;
    }
    std::string address = key.substr(0, slash);
    *family = v6 ? AF_INET6 : AF_INET;
    if (inet_pton(*family, address.c_str(), addr) != 1) {
        log_logf(LOG_LEVEL_WARN, v6 ? "[%s] inet_pton6 failed: %s" : "[%s] inet_pton failed: %s",
                 id, address.c_str());
        log_logf(LOG_LEVEL_WARN, "[%s] Failed to add route: %s", id, key.c_str());
        return false;
    }
    *prefix = bits;
    return true;
}

// Stops and releases a batch continuation's idle handle; its memory goes in the close callback.
void idle_release(uv_idle_t*& idle) {
    if (idle == nullptr)
        return;
    uv_idle_stop(idle);
    idle->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(idle),
             [](uv_handle_t* h) noexcept { delete reinterpret_cast<uv_idle_t*>(h); });
    idle = nullptr;
}

void stop_continuation(deployment* dep) {
    idle_release(dep->apply_idle);
}

void start_continuation(deployment* dep) {
    if (dep->apply_idle != nullptr)
        return;
    auto* idle = new uv_idle_t{};
    uv_idle_init(deployment_loop(dep)->uv, idle);
    idle->data = dep;
    uv_idle_start(idle, deployment_apply_active_routes_idle);
    dep->apply_idle = idle;
}

// The deployment's routes changed in a way the host must follow: minimise again from the next
// loop iteration on, or once the running batch continuation is done.
void schedule_apply(deployment* dep) {
    if (dep->freeing)
        return;
    dep->routes_dirty = 1;
    start_continuation(dep);
}

// The shared entry's last holder let it go. Its host route is deleted by the next batch, so that
// a site with thousands of routes going down does not hold the loop up; a route that this entry
// covered is then installed by the same batch.
void release_shared_entry(deployment* dep, std::map<std::string, route_entry*>::iterator it) {
    route_entry* e = it->second;
    if (e->on_host) {
        route_entry* copy = route_create(e->family, e->addr6, e->prefix, e->key, e->label.c_str());
        copy->on_host = 1;
        auto [pending, fresh] = dep->pending_deletes.emplace(e->key, copy);
        if (!fresh) // cannot happen: a re-added key takes its pending deletion back
            route_free(copy);
    }
    bool host_changes = e->on_host || e->applied;
    verify_note_route_change(dep, e->key);
    dep->routes.erase(it);
    route_free(e);
    if (host_changes)
        schedule_apply(dep);
}

// One holder of the site gives up the key: the shared entry is counted down and released at 0,
// the site's key and its route table entry go.
void site_drop_route(site* s, route_set::iterator active) {
    deployment* dep = s->deployment;
    const std::string& key = *active;
    if (auto it = dep->routes.find(key); it != dep->routes.end()) {
        if (it->second->refcount > 0)
            --it->second->refcount;
        if (it->second->refcount == 0)
            release_shared_entry(dep, it);
    }
    routing_table_remove(dep->route_table, key.c_str(), s->routing_id);
    s->active_routes.erase(active);
}

std::string join_keys(const std::map<std::string, route_entry*>& routes) {
    std::string out;
    for (const auto& [key, entry] : routes) {
        if (!out.empty())
            out += ',';
        out += key;
    }
    return out;
}

// The routes of other interfaces: the minimisation keeps a site route that one of them would
// otherwise take traffic from.
std::string join_other_routes() {
    std::string out;
    for (const std::string& key : route_cache_other_keys()) {
        if (!out.empty())
            out += ',';
        out += key;
    }
    return out;
}

// Takes up one minimised entry; true when the host's routing table changed.
bool apply_entry(struct loop* lp, deployment* dep, route_entry* e) {
    e->applied = 1;
    if (!(lp->flags & LOOP_FLAG_MULTI_USER)) {
        const os_route* present = route_cache_find(e->key);
        if (present != nullptr && std::strcmp(present->ifname, lp->ifname) == 0) {
            log_logf(LOG_LEVEL_DEBUG, "[%s] Route %s found in OS list.", e->label.c_str(),
                     e->key.c_str());
            // Put there by another deployment: this one holds it too from now on. A route on
            // the device that nobody of the service put there is left alone.
            if (!e->on_host && host_route_held(lp, dep->conn, e->key))
                e->on_host = host_route_add(lp, dep, dep->conn, e) != host_add::failed;
            return false;
        }
    }
    if (excl_routes_exists(dep->excl, e->key)) {
        log_logf(LOG_LEVEL_WARN, "[%s] Route '%s' found in both excluded routes and site routes",
                 e->label.c_str(), e->key.c_str());
        return false;
    }
    if (e->on_host)
        return false;
    host_add result = host_route_add(lp, dep, dep->conn, e);
    if (result == host_add::failed) {
        log_logf(LOG_LEVEL_WARN, "[%s] Failed to apply route: %s", e->label.c_str(),
                 e->key.c_str());
        return false;
    }
    e->on_host = 1;
    return result == host_add::added;
}

void minimizer_release(deployment* dep) {
    routing_minimizer_free(dep->minimizer);
    dep->minimizer = nullptr;
}

// Runs steps of the deployment's minimisation until it is done (true) or the batch's time is
// spent (false).
bool minimize_steps(deployment* dep, uint64_t start) {
    while (routing_minimizer_step(dep->minimizer, MINIMIZE_STEP_ROUTES) == 0) {
        if (elapsed_ms(start) > BATCH_BUDGET_MS)
            return false;
    }
    return true;
}

void apply_batch(deployment* dep, uint64_t budget_start);
void apply_active_routes(deployment* dep, uint64_t start);
void apply_site_routes(site* s, uint64_t start);

// Takes up the finished minimisation's result and runs the first batch, whose time counts from
// budget_start (the route cache filled).
void minimize_finish(deployment* dep, uint64_t budget_start) {
    char* result = routing_minimizer_result(dep->minimizer);
    minimizer_release(dep);
    std::string_view text = result != nullptr ? result : "";
    size_t pieces = 0;
    while (!text.empty()) {
        if (pieces == MINIMIZED_MAX) {
            log_logf(LOG_LEVEL_WARN, "Minimised route list cut at %zu routes", MINIMIZED_MAX);
            break;
        }
        size_t comma = text.find(',');
        std::string key(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        ++pieces;
        if (dep->routes.contains(key))
            dep->minimized.push_back(std::move(key));
    }
    routing_minimize_free(result);
    // Taken up in the reverse of the minimisation's order.
    std::reverse(dep->minimized.begin(), dep->minimized.end());
    log_logf(LOG_LEVEL_DEBUG, "Active routes (minimized): %d",
             static_cast<int>(dep->minimized.size()));
    apply_batch(dep, budget_start);
}

} // namespace

route_entry* route_create(int family, const void* address, unsigned prefix, const std::string& key,
                          const char* label) {
    route_entry* e = record_new<route_entry>();
    e->family = family;
    e->prefix = static_cast<uint8_t>(prefix);
    e->label.assign(label, strnlen(label, 127));
    e->key = key;
    if (family == AF_INET) {
        std::memcpy(e->addr, address, 4);
        uint32_t mask = prefix == 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~0u << (32 - prefix);
        uint32_t net = htonl(mask);
        std::memcpy(e->mask, &net, 4);
    } else {
        std::memcpy(e->addr6, address, 16);
        unsigned full = std::min(prefix / 8, 16u);
        std::memset(e->mask6, 0xff, full);
        if (full < 16 && prefix % 8 != 0)
            e->mask6[full] = static_cast<uint8_t>(0xff << (8 - prefix % 8));
    }
    return e;
}

void route_free(route_entry* entry) noexcept {
    secure_free(entry);
}

void route_entry_deleter::operator()(route_entry* entry) const noexcept {
    route_free(entry);
}

namespace {

// The site takes one key: into its active routes, the deployment's shared entries and route table.
void site_take_route(site* s, const std::string& key) {
    deployment* dep = s->deployment;
    const char* id = s->id.c_str();
    if (key == "0.0.0.0/0" || key == "::/0")
        return;
    int family = 0;
    uint8_t addr[16] = {};
    unsigned prefix = 0;
    if (!parse_key(s, key, &family, addr, &prefix))
        return;
    auto shared = dep->routes.find(key);
    if (!s->active_routes.insert(key).second) {
        log_logf(LOG_LEVEL_DEBUG, "[%s] Route already added", id);
        if (shared != dep->routes.end())
            shared->second->applied = 0;
        return;
    }
    if (shared != dep->routes.end()) {
        ++shared->second->refcount;
        log_logf(LOG_LEVEL_DEBUG, "[%s] Route %s found. Increasing ref count", id, key.c_str());
        shared->second->applied = 0;
    } else {
        route_entry* e = route_create(family, addr, prefix, key, id);
        e->refcount = 1;
        // Its deletion has not run yet: the route simply stays on the host.
        if (auto pending = dep->pending_deletes.find(key); pending != dep->pending_deletes.end()) {
            route_free(pending->second);
            dep->pending_deletes.erase(pending);
            e->on_host = 1;
        }
        dep->routes.emplace(key, e);
        verify_note_route_change(dep, key);
    }
    routing_table_insert(dep->route_table, key.c_str(), s->routing_id);
}

// Takes the site's keys not yet taken until the batch begun at start has used its budget; true
// when none is left. A batch takes at least one key.
bool site_take_routes(site* s, uint64_t start) {
    if (s->deployment == nullptr)
        s->intake = 0;
    unsigned count = 0;
    while (s->intake != 0) {
        const route_set& keys = s->intake == 1 ? s->routes : s->dynamic_routes;
        for (auto it = keys.lower_bound(s->intake_from); it != keys.end(); ++it) {
            if (count > 0 && elapsed_ms(start) > BATCH_BUDGET_MS) {
                s->intake_from = *it;
                log_logf(LOG_LEVEL_INFO, "[%s] Took up %u routes in %ums, more to come",
                         s->id.c_str(), count, static_cast<unsigned>(elapsed_ms(start)));
                return false;
            }
            site_take_route(s, *it);
            ++count;
        }
        s->intake = s->intake == 1 ? 2 : 0;
        s->intake_from.clear();
    }
    return true;
}

// Continues the sites' intakes; true when every site of the deployment has taken all its keys.
bool deployment_take_routes(deployment* dep, uint64_t start) {
    for (site* s : dep->sites) {
        if (s->intake != 0 && s->deployment == dep && !site_take_routes(s, start))
            return false;
    }
    return true;
}

bool intake_pending(const deployment* dep) {
    return std::any_of(dep->sites.begin(), dep->sites.end(),
                       [](const site* s) { return s->intake != 0; });
}

} // namespace

void site_apply_routes_from_hash(site* s, const route_set& keys) {
    if (s->deployment == nullptr)
        return;
    for (const std::string& key : keys)
        site_take_route(s, key);
}

void site_remove_route(site* s, const std::string& key) {
    // A route the site still holds through its other set stays.
    if (s->deployment == nullptr || s->routes.contains(key) || s->dynamic_routes.contains(key))
        return;
    if (auto active = s->active_routes.find(key); active != s->active_routes.end())
        site_drop_route(s, active);
}

void site_remove_active_routes(site* s) {
    s->dynamic_routes.clear();
    s->intake = 0;
    s->intake_from.clear();
    if (s->deployment == nullptr)
        return;
    while (!s->active_routes.empty())
        site_drop_route(s, s->active_routes.begin());
}

void site_update_dynamic_routes(site* s, route_set keys) {
    site_update_dynamic_routes(s, std::move(keys), uv_hrtime());
}

void site_update_dynamic_routes(site* s, route_set keys, uint64_t start) {
    route_set removed;
    for (const std::string& key : s->dynamic_routes) {
        if (!keys.contains(key)) {
            log_logf(LOG_LEVEL_DEBUG, "[%s] Removing dynamic route: %s", s->id.c_str(),
                     key.c_str());
            removed.insert(key);
        }
    }
    for (const std::string& key : keys)
        log_logf(LOG_LEVEL_DEBUG, "[%s] Adding dynamic route: %s", s->id.c_str(), key.c_str());
    s->dynamic_routes.swap(keys);
    for (const std::string& key : removed)
        site_remove_route(s, key);
    apply_site_routes(s, start);
    // The message's batch ran in the loop's reading of sockets: the next iteration runs no batch,
    // so that requests that came meanwhile are read before the next one holds the loop.
    if (s->deployment != nullptr && s->deployment->apply_idle != nullptr)
        s->deployment->apply_yield = 1;
    if (s->deployment != nullptr)
        deployment_apply_dns(s->deployment);
}

void site_apply_routes(site* s) {
    apply_site_routes(s, uv_hrtime());
}

void deployment_apply_active_routes(deployment* dep) {
    apply_active_routes(dep, uv_hrtime());
}

void deployment_apply_active_routes_once(deployment* dep) {
    apply_batch(dep, uv_hrtime());
}

namespace {

// Minimises the deployment's shared entries and runs the first batch; the time of the batch begun
// at start counts against both.
void apply_active_routes(deployment* dep, uint64_t start) {
    struct loop* lp = deployment_loop(dep);
    if (intake_pending(dep)) {
        // Minimised once every site has taken all its keys.
        dep->routes_dirty = 1;
        start_continuation(dep);
        return;
    }
    dep->routes_dirty = 0;
    dep->minimized.clear();
    minimizer_release(dep);
    // Read after the explicit routes went in, so the minimisation sees the host as it is.
    route_cache_update(lp, {});
    std::string active = join_keys(dep->routes);
    log_logf(LOG_LEVEL_DEBUG, "Active routes: %d", static_cast<int>(dep->routes.size()));
    std::string other = join_other_routes();
    dep->minimizer = routing_minimizer_create(other.c_str(), active.c_str());
    if (minimize_steps(dep, start))
        minimize_finish(dep, start);
    else
        start_continuation(dep); // which runs the next steps
    route_cache_clear();
}

// Applies the site's routes, the batch begun at start taking up what its time allows.
void apply_site_routes(site* s, uint64_t start) {
    deployment* dep = s->deployment;
    if (dep == nullptr)
        return;
    deployment_check_excl_routes(dep);
    s->intake = 1;
    s->intake_from.clear();
    if (!site_take_routes(s, start)) {
        // The deployment's continuation takes the rest, then minimises.
        dep->routes_dirty = 1;
        start_continuation(dep);
    } else if (dep->apply_idle != nullptr) {
        // The running continuation minimises again once it is done.
        dep->routes_dirty = 1;
    } else if (excl_routes_lookup_ready(dep->excl)) {
        excl_routes_apply(dep->excl);
        apply_active_routes(dep, start);
    } else {
        dep->routes_pending = 1;
    }
    verify_postpone(dep);
}

// One batch whose time counts from budget_start: the steps of a minimisation that finished in
// this loop iteration are part of it.
void apply_batch(deployment* dep, uint64_t budget_start) {
    struct loop* lp = deployment_loop(dep);
    uint64_t start = uv_hrtime();
    dep->routes_pending = 0;
    if (!device_usable(lp)) {
        stop_continuation(dep);
        return;
    }
    unsigned count = 0;
    bool unfinished = false;
    while (!dep->pending_deletes.empty()) {
        auto first = dep->pending_deletes.begin();
        route_entry* copy = first->second;
        dep->pending_deletes.erase(first);
        host_route_delete(lp, dep, dep->conn, copy);
        route_free(copy);
        ++count;
        if (elapsed_ms(budget_start) > BATCH_BUDGET_MS && !dep->pending_deletes.empty()) {
            unfinished = true;
            break;
        }
    }
    // Every batch takes up at least one entry: a host slow enough to spend the budget before the
    // first one (a loaded machine's route listing) must not keep the rest waiting for ever.
    bool took_one = false;
    for (size_t i = 0; !unfinished && i < dep->minimized.size(); ++i) {
        auto it = dep->routes.find(dep->minimized[i]);
        if (it == dep->routes.end() || it->second->applied)
            continue;
        if (took_one && elapsed_ms(budget_start) > BATCH_BUDGET_MS) {
            unfinished = true;
            break;
        }
        took_one = true;
        if (apply_entry(lp, dep, it->second))
            ++count;
    }
    if (count > 0)
        log_logf(LOG_LEVEL_INFO, "Modified %u routes in %ums", count,
                 static_cast<unsigned>(elapsed_ms(start)));
    dep->routes_modified += count;
    // Changes made while the batches ran are minimised again before the run counts as done.
    if (unfinished || dep->routes_dirty) {
        start_continuation(dep);
        return;
    }
    stop_continuation(dep);
    if (dep->routes_modified > 0) {
        deployment_report_applied_routes(dep);
        log_logf(LOG_LEVEL_INFO, "All routes applied.");
    }
    dep->routes_modified = 0;
    dep->minimized.clear();
}

} // namespace

void deployment_apply_active_routes_idle(uv_idle_t* handle) noexcept {
    auto* dep = static_cast<deployment*>(handle->data);
    if (dep == nullptr)
        return;
    if (dep->apply_yield) {
        dep->apply_yield = 0;
        return;
    }
    // Intake, minimisation and application share the time of one batch.
    uint64_t start = uv_hrtime();
    if (!deployment_take_routes(dep, start)) {
        verify_postpone(dep);
        return;
    }
    if (dep->minimizer != nullptr) {
        // A minimisation under way goes on; changes since its start are minimised after it.
        if (minimize_steps(dep, start)) {
            route_cache_update(deployment_loop(dep), {});
            minimize_finish(dep, start);
            route_cache_clear();
        }
    } else if (dep->routes_dirty) {
        if (!excl_routes_lookup_ready(dep->excl)) {
            // The once-a-second check takes it up when the explicit routes are ready.
            dep->routes_dirty = 0;
            dep->routes_pending = 1;
            stop_continuation(dep);
            return;
        }
        excl_routes_apply(dep->excl);
        apply_active_routes(dep, start);
    } else {
        route_cache_update(deployment_loop(dep), {});
        // The listing's time is the host's, not the batch's.
        apply_batch(dep, uv_hrtime());
        route_cache_clear();
    }
    verify_postpone(dep);
}

void deployment_delete_routes(deployment* dep) {
    struct loop* lp = deployment_loop(dep);
    for (auto& [key, entry] : dep->routes) {
        if (lp != nullptr && entry->on_host)
            host_route_release(lp, dep, dep->conn, entry);
        route_free(entry);
    }
    dep->routes.clear();
    for (auto& [key, copy] : dep->pending_deletes) {
        if (lp != nullptr)
            host_route_release(lp, dep, dep->conn, copy);
        route_free(copy);
    }
    dep->pending_deletes.clear();
    dep->minimized.clear();
    minimizer_release(dep);
}

void routes_device_released(struct loop* lp) {
    route_deletions_drop(lp);
    lp->host_routes.clear();
    for (deployment* dep : lp->deployments) {
        for (auto& [key, entry] : dep->routes)
            entry->on_host = 0;
        for (auto& [key, copy] : dep->pending_deletes)
            route_free(copy);
        dep->pending_deletes.clear();
    }
    dns_settings_device_released(lp);
}

host_add host_route_add(struct loop* lp, const void* holder, control_conn* conn,
                        route_entry* entry) {
    host_route_id id = host_id(lp, conn, entry->key);
    // Its deletion has not run yet: the route simply stays on the host.
    if (auto queued = lp->route_deletions.find(id); queued != lp->route_deletions.end()) {
        lp->route_deletions.erase(queued);
        lp->host_routes.emplace(std::move(id), std::vector<const void*>{holder});
        return host_add::shared;
    }
    auto it = lp->host_routes.find(id);
    if (it != lp->host_routes.end()) {
        std::vector<const void*>& holders = it->second;
        if (std::find(holders.begin(), holders.end(), holder) == holders.end())
            holders.push_back(holder);
        return host_add::shared;
    }
    if (!lp->api->modify_route(conn, lp->ifname, entry, true))
        return host_add::failed;
    lp->host_routes.emplace(std::move(id), std::vector<const void*>{holder});
    return host_add::added;
}

void host_route_delete(struct loop* lp, const void* holder, control_conn* conn,
                       route_entry* entry) {
    if (!drop_holder(lp, host_id(lp, conn, entry->key), holder))
        return;
    (void)lp->api->modify_route(conn, lp->ifname, entry, false);
}

bool host_route_held(const struct loop* lp, const control_conn* conn, const std::string& key) {
    // A route whose deletion is queued is still the service's own.
    host_route_id id = host_id(lp, conn, key);
    return lp->host_routes.contains(id) || lp->route_deletions.contains(id);
}

namespace {

// One batch of queued deletions; the handle stops once none is left.
void route_deletions_idle(uv_idle_t* handle) noexcept {
    auto* lp = static_cast<struct loop*>(handle->data);
    if (lp == nullptr)
        return;
    if (!device_usable(lp)) {
        route_deletions_drop(lp);
        return;
    }
    uint64_t start = uv_hrtime();
    unsigned count = 0;
    while (!lp->route_deletions.empty() && elapsed_ms(start) <= BATCH_BUDGET_MS) {
        auto first = lp->route_deletions.begin();
        route_entry_ptr copy = std::move(first->second);
        control_conn* conn = const_cast<control_conn*>(first->first.first);
        lp->route_deletions.erase(first);
        (void)lp->api->modify_route(conn, lp->ifname, copy.get(), false);
        ++count;
    }
    log_logf(LOG_LEVEL_INFO, "Deleted %u routes in %ums", count,
             static_cast<unsigned>(elapsed_ms(start)));
    if (lp->route_deletions.empty())
        route_deletions_drop(lp);
}

} // namespace

void host_route_release(struct loop* lp, const void* holder, control_conn* conn,
                        const route_entry* entry) {
    host_route_id id = host_id(lp, conn, entry->key);
    if (!drop_holder(lp, id, holder))
        return;
    // Without a device (do-nothing mode) and without a deployment, nothing waits for them.
    if (!device_usable(lp) || (!lp->device_open && lp->deployments.empty()))
        return;
    lp->route_deletions.try_emplace(
        std::move(id),
        route_create(entry->family, entry->addr6, entry->prefix, entry->key, entry->label.c_str()));
    route_deletions_resume(lp);
}

void route_deletions_resume(struct loop* lp) {
    // Without a deployment the device is about to go, and the routes with it: the deletions
    // wait, and run only if a deployment comes first (it may take some of them up).
    if (lp->route_deletions.empty() || lp->route_deletions_idle != nullptr ||
        lp->deployments.empty())
        return;
    auto* idle = new uv_idle_t{};
    uv_idle_init(lp->uv, idle);
    idle->data = lp;
    uv_idle_start(idle, route_deletions_idle);
    lp->route_deletions_idle = idle;
}

void routes_conn_released(struct loop* lp, const control_conn* conn) {
    if (conn == nullptr)
        return;
    for (auto it = lp->route_deletions.begin(); it != lp->route_deletions.end();) {
        if (it->first.first != conn) {
            ++it;
            continue;
        }
        route_entry_ptr copy = std::move(it->second);
        host_route_id id{nullptr, it->first.second};
        it = lp->route_deletions.erase(it);
        lp->route_deletions.try_emplace(std::move(id), std::move(copy));
    }
}

void route_deletions_drop(struct loop* lp) {
    lp->route_deletions.clear();
    idle_release(lp->route_deletions_idle);
}
