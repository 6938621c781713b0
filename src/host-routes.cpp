#include "host-routes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <routing.h>

#include "heap.h"
#include "host-excluded.h"
#include "host-explicit-routes.h"
#include "host-outcomes.h"
#include "host-retry.h"
#include "host-route-holders.h"
#include "host-verify.h"
#include "ip.h"
#include "log.h"
#include "native.h"
#include "os-route.h"
#include "util.h"

struct minimized_text_free {
    void operator()(char* text) const noexcept { routing_minimize_free(text); }
};

// A deployment's routes as they are applied to the host: held by the deployment.
struct deployment_routes {
    shared_routes shared;
    // The holders of shared routes beyond each route's own holder (routes that sites share).
    std::set<std::pair<route_key, uint32_t>> holders;
    // The site ids that shared routes name as their creators; only grows.
    std::vector<std::shared_ptr<const std::string>> labels;
    std::vector<route_key> minimized; // keys, so a released entry is never named
    size_t minimized_at;              // the batches of this run took up those before it
    // The routes are applied once the excluded-routes state is ready (the deployment's check).
    uint8_t pending;
    uint8_t dirty;     // changed since the last minimisation; batches do not clear it
    uint32_t modified; // host routes changed by the batches of the current run
    // Released routes whose host routes the next batch deletes (each a shared route with a count
    // of 0 until then; one taken up again meanwhile is passed over). One that covers an owed
    // route waits here for it.
    std::vector<route_key> pending_deletes;
    // Shared entries some site holds whose add the platform refused: the host owes them until
    // an attempt puts them in or their last holder lets them go. The once-a-second check tries
    // them again with the back-off of host-retry.h, which stands at nothing while nothing is
    // owed.
    std::set<route_key> owed;
    host_retry retry;
    uv_idle_t* apply_idle;
    // The minimisation under way, stepped by the batches (null when none runs): routes changed
    // since its start are minimised again after it.
    RoutingMinimizer* minimizer;
    size_t minimize_size; // the routes it reads, active and other
    // Its finished result, taken up into minimized from result_at on (null once it is), and how
    // many of its pieces were read.
    std::unique_ptr<char, minimized_text_free> result;
    size_t result_at;
    size_t result_pieces;
    uint8_t apply_yield; // the next iteration of the continuation runs no batch
    // The work of the loop's turn that began at turn_start (uv_hrtime): keys, entries and
    // minimised routes taken up (turn_work).
    uint64_t turn_start;
    size_t turn_work;
    // The loop whose count of host routes asks this deployment, from the first entry a batch
    // took up until the deployment is released (null: none).
    struct loop* counted_by;
};

namespace {

// The most pieces of a minimisation result that are taken up.
constexpr size_t MINIMIZED_MAX = 1000000;
// A minimisation runs in steps of this many routes, between which a batch checks its time.
constexpr size_t MINIMIZE_STEP_ROUTES = 1000;
// The most work one turn of the event loop does of a deployment's routes: a key taken up or let
// go and an entry installed or deleted count KEY_WORK each, a route read, weighed or written by
// the minimisation and a piece of its result 1. Against a host whose route commands are quick
// the batch's time alone would let one turn take up a whole list of 100,000 routes; a gateway
// that sends such lists back to back would hold the loop, and every other tunnel and client,
// for most of the time. A list of some hundreds still goes in within the turn that brought it.
constexpr size_t TURN_WORK_MAX = 8192;
constexpr size_t KEY_WORK = 2;

bool multi_user(const struct loop* lp) {
    return (lp->flags & LOOP_FLAG_MULTI_USER) != 0;
}

bool debug_logged() {
    return log_get_level() >= LOG_LEVEL_DEBUG;
}

// Counts n units of work toward the turn begun at start. Every way into the batches takes its
// start afresh, so a new start is a new turn.
void count_work(deployment_routes& routes, uint64_t start, size_t n) {
    if (routes.turn_start != start) {
        routes.turn_start = start;
        routes.turn_work = 0;
    }
    routes.turn_work += n;
}

// Whether the turn begun at start has done its share: its work, or the batch's time.
bool turn_spent(const deployment_routes& routes, uint64_t start) {
    return (routes.turn_start == start && routes.turn_work >= TURN_WORK_MAX) ||
           host_route_batch_elapsed_ms(start) > ROUTE_BATCH_BUDGET_MS;
}

// --- Labels and holders of the shared entries ------------------------------------------------

const std::string& label_of(const deployment* dep, const shared_route& r) {
    return *dep->routes->labels[r.label];
}

// The back end's record of a shared route, for one call.
route_entry entry_of(const deployment* dep, const shared_route& r, const std::string& text) {
    route_entry e{};
    host_route_entry_init(&e, r.key.family(), r.key.addr, r.key.prefix, text,
                          label_of(dep, r).c_str());
    return e;
}

// The index of the site id among the deployment's labels; a new id is added. The ids of the
// site taking routes now are the last ones, where the search begins.
uint32_t label_index(deployment* dep, const std::string& id) {
    std::string_view label = std::string_view(id).substr(0, 127);
    for (size_t i = dep->routes->labels.size(); i-- > 0;)
        if (*dep->routes->labels[i] == label)
            return static_cast<uint32_t>(i);
    dep->routes->labels.push_back(std::make_shared<const std::string>(label));
    return static_cast<uint32_t>(dep->routes->labels.size() - 1);
}

// Each shared entry keeps one holder in place; the others, for routes that sites share, are
// kept beside the entries.
bool site_holds(const deployment* dep, const shared_route& r, uint32_t site_id) {
    if (r.refcount == 0)
        return false;
    if (r.holder == site_id)
        return true;
    return r.refcount > (r.holder != 0 ? 1u : 0u) &&
           dep->routes->holders.contains({r.key, site_id});
}

void add_holder(deployment* dep, const shared_route& r, uint32_t site_id) {
    if (r.holder == 0)
        r.holder = site_id;
    else
        dep->routes->holders.emplace(r.key, site_id);
    ++r.refcount;
}

void drop_holder(deployment* dep, const shared_route& r, uint32_t site_id) {
    if (r.holder == site_id)
        r.holder = 0;
    else
        dep->routes->holders.erase({r.key, site_id});
    if (r.refcount > 0)
        --r.refcount;
}

// --- The deployment as a holder of host routes (host-route-holders.h) -------------------------

bool holds_on_host(const void* holder, const control_conn* conn, bool by_client,
                   const route_key& key) {
    const auto* dep = static_cast<const deployment*>(holder);
    if (by_client && dep->conn != conn)
        return false;
    auto it = dep->routes->shared.find(key);
    return it != dep->routes->shared.end() && it->on_host;
}

// What the route check expects on the device: the entries some site holds that a batch took up.
bool expected_on_device(const shared_route& r) {
    return r.refcount > 0 && r.applied;
}

std::vector<route_key> expected_keys(const void* holder) {
    const auto* dep = static_cast<const deployment*>(holder);
    std::vector<route_key> keys;
    for (const shared_route& r : dep->routes->shared)
        if (expected_on_device(r))
            keys.push_back(r.key);
    return keys;
}

const char* expected_label(const void* holder, const route_key& key) {
    const auto* dep = static_cast<const deployment*>(holder);
    auto it = dep->routes->shared.find(key);
    if (it == dep->routes->shared.end() || !expected_on_device(*it))
        return nullptr;
    return label_of(dep, *it).c_str();
}

bool covers_owed(const deployment_routes& routes, const route_key& key);

bool owes_inside(const void* holder, const route_key& key) {
    return covers_owed(*static_cast<const deployment*>(holder)->routes, key);
}

constexpr host_route_holder_ops DEPLOYMENT_HOLDER = {holds_on_host, expected_keys, expected_label,
                                                     owes_inside};

void join_holders(struct loop* lp, deployment* dep) {
    if (dep->routes->counted_by != nullptr)
        return;
    host_route_holder_join(lp, dep, &DEPLOYMENT_HOLDER);
    dep->routes->counted_by = lp;
}

// --- Owed routes -----------------------------------------------------------------------------

void forget_owed(deployment_routes& routes) {
    routes.owed.clear();
    host_retry_forget(routes.retry);
}

// The entry's add is owed (refused) or not (in force, or not wanted on the host).
void note_owed(deployment_routes& routes, const route_key& key, bool owed) {
    if (!owed) {
        if (routes.owed.erase(key) > 0 && routes.owed.empty())
            forget_owed(routes);
        return;
    }
    // The first refusal since nothing was owed: the first attempt is a second away.
    if (routes.owed.insert(key).second && routes.retry.at == 0)
        host_retry_failed(routes.retry);
}

// Whether the first bits of two addresses agree.
bool same_prefix(const uint8_t* a, const uint8_t* b, unsigned bits) {
    unsigned full = bits / 8;
    if (std::memcmp(a, b, full) != 0)
        return false;
    if (bits % 8 == 0)
        return true;
    auto mask = static_cast<uint8_t>(0xff << (8 - bits % 8));
    return ((a[full] ^ b[full]) & mask) == 0;
}

// Whether the route covers an owed one (a longer prefix inside it), whose traffic its deletion
// would send past the tunnel. The owed routes of each prefix length are in address order: the
// first one at or after the route's network address is inside it if any is.
bool covers_owed(const deployment_routes& routes, const route_key& key) {
    if (routes.owed.empty())
        return false;
    unsigned width = key.v6 ? 128 : 32;
    route_key probe{};
    probe.v6 = key.v6;
    for (unsigned bits = 0; bits < std::min<unsigned>(key.prefix, width); ++bits)
        if (key.addr[bits / 8] & (0x80 >> (bits % 8)))
            probe.addr[bits / 8] |= static_cast<uint8_t>(0x80 >> (bits % 8));
    for (unsigned prefix = key.prefix + 1u; prefix <= width; ++prefix) {
        probe.prefix = static_cast<uint8_t>(prefix);
        auto it = routes.owed.lower_bound(probe);
        if (it != routes.owed.end() && it->v6 == key.v6 && it->prefix == prefix &&
            same_prefix(it->addr, key.addr, key.prefix))
            return true;
    }
    return false;
}

// --- The batch continuation ------------------------------------------------------------------

// A run of batches reads the host's routing table once, when it first needs it, and keeps that
// reading in step with its own changes; the reading goes when no deployment's run is left.
void read_routes_once(struct loop* lp) {
    if (!os_route_cache_filled())
        os_route_cache_update(lp, {});
}

void end_run_if_last(struct loop* lp) {
    if (std::none_of(lp->deployments.begin(), lp->deployments.end(),
                     [](const deployment* d) { return d->routes->apply_idle != nullptr; }))
        os_route_cache_clear();
}

void stop_continuation(deployment* dep) {
    host_route_batch_idle_release(dep->routes->apply_idle);
    if (struct loop* lp = deployment_loop(dep); lp != nullptr)
        end_run_if_last(lp);
}

void start_continuation(deployment* dep) {
    if (dep->routes->apply_idle != nullptr)
        return;
    auto* idle = new uv_idle_t{};
    uv_idle_init(deployment_loop(dep)->uv, idle);
    idle->data = dep;
    uv_idle_start(idle, deployment_apply_active_routes_idle);
    dep->routes->apply_idle = idle;
}

// The deployment's routes changed in a way the host must follow: minimise again from the next
// loop iteration on, or once the running batch continuation is done.
void schedule_apply(deployment* dep) {
    if (dep->freeing)
        return;
    dep->routes->dirty = 1;
    start_continuation(dep);
}

// --- Sites take routes -----------------------------------------------------------------------

// Checks a route key as "address/prefix" and reads it.
bool parse_key(const site* s, const std::string& key, route_key* out) {
    const char* id = s->id.c_str();
    size_t slash = key.find('/');
    bool v6 = key.find(':') < slash;
    uint32_t bits = 0;
    if (slash == std::string::npos ||
        !ip_parse_decimal(std::string_view(key).substr(slash + 1), v6 ? 128 : 32, &bits)) {
        log_logf(LOG_LEVEL_ERROR, "[%s] site_mark_up: bad route found '%s'", id, key.c_str());
        log_logf(LOG_LEVEL_WARN, "[%s] Failed to add route: %s", id, key.c_str());
        return false;
    }
    std::string address = key.substr(0, slash);
    int family = v6 ? AF_INET6 : AF_INET;
    uint8_t addr[16] = {};
    if (inet_pton(family, address.c_str(), addr) != 1) {
        log_logf(LOG_LEVEL_WARN, v6 ? "[%s] inet_pton6 failed: %s" : "[%s] inet_pton failed: %s",
                 id, address.c_str());
        log_logf(LOG_LEVEL_WARN, "[%s] Failed to add route: %s", id, key.c_str());
        return false;
    }
    *out = route_key_make(family, addr, bits);
    return true;
}

// The site takes one route: as a holder of the deployment's shared entry, and into the route
// table.
void site_take_route(site* s, const route_key& key) {
    deployment* dep = s->deployment;
    const char* id = s->id.c_str();
    std::string text = route_key_text(key);
    auto it = dep->routes->shared.find(key);
    if (it != dep->routes->shared.end() && site_holds(dep, *it, s->routing_id)) {
        log_logf(LOG_LEVEL_DEBUG, "[%s] Route already added", id);
        it->applied = 0;
        return;
    }
    if (it != dep->routes->shared.end() && it->refcount > 0) {
        add_holder(dep, *it, s->routing_id);
        log_logf(LOG_LEVEL_DEBUG, "[%s] Route %s found. Increasing ref count", id, text.c_str());
        it->applied = 0;
    } else if (it != dep->routes->shared.end()) {
        // Released, and its deletion has not run yet: the route simply stays on the host, now
        // this site's.
        it->label = label_index(dep, s->id);
        it->applied = 0;
        add_holder(dep, *it, s->routing_id);
        verify_note_route_change(dep, key);
    } else {
        dep->routes->shared.insert(
            shared_route{key, 0, 0, label_index(dep, s->id), s->routing_id, 1});
        verify_note_route_change(dep, key);
    }
    routing_table_insert(dep->route_table, text.c_str(), s->routing_id);
}

// A configured route: its text is checked first.
void site_take_route_text(site* s, const std::string& text) {
    if (text == "0.0.0.0/0" || text == "::/0")
        return;
    route_key key{};
    if (parse_key(s, text, &key))
        site_take_route(s, key);
}

void site_remove_key(site* s, const route_key& key);

bool drops_left(const site* s) {
    return s->intake_drop_at < s->intake_drops.size();
}

void forget_drops(site* s) {
    s->intake_drops = {};
    s->intake_drop_at = 0;
}

// Lets go the dynamic routes the site gave up, then takes the site's keys not yet taken, until
// the turn begun at start has done its share; true when none is left. A batch takes at least
// one key.
bool site_take_routes(site* s, uint64_t start) {
    deployment* dep = s->deployment;
    if (dep == nullptr) {
        s->intake = 0;
        forget_drops(s);
        return true;
    }
    // The first batch of an intake says that more is to come, and so does one whose time ran
    // out; the others of a long list stop at their share of work without a line each.
    const bool first = s->intake == 1 && s->intake_from.empty() && s->intake_drop_at == 0;
    unsigned count = 0;
    auto out_of_time = [&] {
        if (count == 0 || !turn_spent(*dep->routes, start))
            return false;
        if (first || host_route_batch_elapsed_ms(start) > ROUTE_BATCH_BUDGET_MS)
            log_logf(LOG_LEVEL_INFO, "[%s] Took up %u routes in %ums, more to come", s->id.c_str(),
                     count, static_cast<unsigned>(host_route_batch_elapsed_ms(start)));
        return true;
    };
    auto counted = [&] {
        ++count;
        count_work(*dep->routes, start, KEY_WORK);
    };
    for (; drops_left(s); ++s->intake_drop_at) {
        if (out_of_time())
            return false;
        site_remove_key(s, s->intake_drops[s->intake_drop_at]);
        counted();
    }
    forget_drops(s);
    if (s->intake == 1) {
        for (auto it = s->routes.lower_bound(s->intake_from); it != s->routes.end(); ++it) {
            if (out_of_time()) {
                s->intake_from = *it;
                return false;
            }
            site_take_route_text(s, *it);
            counted();
        }
        s->intake = 2;
        s->intake_from.clear();
        s->intake_at = 0;
    }
    if (s->intake == 2) {
        for (; s->intake_at < s->dynamic_routes.size(); ++s->intake_at) {
            if (out_of_time())
                return false;
            // The gateway's routes are read as valid routes; a default route never takes effect.
            if (s->dynamic_routes[s->intake_at].prefix != 0)
                site_take_route(s, s->dynamic_routes[s->intake_at]);
            counted();
        }
    }
    s->intake = 0;
    s->intake_at = 0;
    return true;
}

bool intake_left(const site* s) {
    return s->intake != 0 || drops_left(s);
}

// Continues the sites' intakes; true when every site of the deployment has taken all its keys.
bool deployment_take_routes(deployment* dep, uint64_t start) {
    for (site* s : dep->sites) {
        if (intake_left(s) && s->deployment == dep && !site_take_routes(s, start))
            return false;
    }
    return true;
}

bool intake_pending(const deployment* dep) {
    return std::any_of(dep->sites.begin(), dep->sites.end(), intake_left);
}

// --- Sites give routes up --------------------------------------------------------------------

// The shared entry's last holder let it go. Its host route is deleted by a later batch, so that a
// site with thousands of routes going down does not hold the loop up: once the minimisation
// that follows has run, and after that batch installed what this entry covered. Until then the
// route only leads into the tunnel, and the entry stays, with no holder, so that a site taking
// the route up again finds it still on the host.
void release_shared_entry(deployment* dep, shared_routes::iterator it) {
    const shared_route& r = *it;
    bool host_changes = r.on_host || r.applied;
    verify_note_route_change(dep, r.key);
    // No site needs it any more: nothing is owed for it.
    note_owed(*dep->routes, r.key, false);
    if (r.on_host) {
        r.applied = 0;
        dep->routes->pending_deletes.push_back(r.key);
    } else {
        dep->routes->shared.erase(it);
    }
    if (host_changes)
        schedule_apply(dep);
}

// The site gives up the route it holds: the shared entry is counted down and released at 0, and
// the route table entry goes.
void site_drop_route(site* s, shared_routes::iterator it) {
    deployment* dep = s->deployment;
    std::string text = route_key_text(it->key);
    drop_holder(dep, *it, s->routing_id);
    if (it->refcount == 0)
        release_shared_entry(dep, it);
    routing_table_remove(dep->route_table, text.c_str(), s->routing_id);
}

// The site gives up the route unless it is still one of its configured or dynamic routes.
void site_remove_key(site* s, const route_key& key) {
    if (route_key_list_contains(s->dynamic_routes, key) ||
        (!s->routes.empty() && s->routes.contains(route_key_text(key))))
        return;
    deployment* dep = s->deployment;
    if (auto it = dep->routes->shared.find(key);
        it != dep->routes->shared.end() && site_holds(dep, *it, s->routing_id))
        site_drop_route(s, it);
}

// --- Minimisation and batches ----------------------------------------------------------------

// The active routes, those some site holds, for the minimisation.
std::string join_keys(const shared_routes& routes, int* count) {
    std::string out;
    *count = 0;
    for (const shared_route& r : routes) {
        if (r.refcount == 0)
            continue;
        if (!out.empty())
            out += ',';
        out += route_key_text(r.key);
        ++*count;
    }
    return out;
}

// The routes of other interfaces: the minimisation keeps a site route that one of them would
// otherwise take traffic from. The explicit routes the service added since the table was read
// are among them; one it removed since only keeps a route more than needed.
std::string join_other_routes(const struct loop* lp) {
    std::string out;
    auto append = [&](const std::string& key) {
        if (!out.empty())
            out += ',';
        out += key;
    };
    for (const auto& [key, route] : os_route_cache_other_routes())
        append(key);
    for (const std::string& key : explicit_route_keys(lp))
        append(key);
    return out;
}

// Whether a minimisation runs, or its result is still being taken up.
bool minimizing(const deployment* dep) {
    return dep->routes->minimizer != nullptr || dep->routes->result != nullptr;
}

void minimizer_release(deployment* dep) {
    routing_minimizer_free(dep->routes->minimizer);
    dep->routes->minimizer = nullptr;
    dep->routes->result.reset();
}

// Runs steps of the deployment's minimisation until it is done (true) or the turn begun at
// start has done its share (false).
bool minimize_steps(deployment* dep, uint64_t start) {
    // A step of a short list does less than a whole step's routes.
    const size_t step_work = std::min(MINIMIZE_STEP_ROUTES, dep->routes->minimize_size + 1);
    while (routing_minimizer_step(dep->routes->minimizer, MINIMIZE_STEP_ROUTES) == 0) {
        count_work(*dep->routes, start, step_work);
        if (turn_spent(*dep->routes, start))
            return false;
    }
    return true;
}

// Takes up one minimised entry; true when the host's routing table changed. *refused: the
// platform refused the entry's add.
bool add_entry(struct loop* lp, deployment* dep, const shared_route& r, bool* refused) {
    join_holders(lp, dep);
    r.applied = 1;
    std::string key = route_key_text(r.key);
    const char* label = label_of(dep, r).c_str();
    if (!multi_user(lp)) {
        const os_route* present = os_route_cache_find(key);
        if (present != nullptr && std::strcmp(present->ifname, lp->ifname) == 0) {
            log_logf(LOG_LEVEL_DEBUG, "[%s] Route %s found in OS list.", label, key.c_str());
            // Put there by another deployment: this one holds it too from now on. A route on
            // the device that nobody of the service put there is left alone.
            if (!r.on_host && host_route_held(lp, dep->conn, r.key)) {
                route_entry e = entry_of(dep, r, key);
                r.on_host = host_route_add(lp, dep, dep->conn, &e) != host_add::failed;
            }
            return false;
        }
    }
    if (excl_routes_exists(dep->excl, key)) {
        log_logf(LOG_LEVEL_WARN, "[%s] Route '%s' found in both excluded routes and site routes",
                 label, key.c_str());
        return false;
    }
    if (r.on_host)
        return false;
    route_entry e = entry_of(dep, r, key);
    host_add result = host_route_add(lp, dep, dep->conn, &e);
    if (result == host_add::failed) {
        // Said once; the attempts that follow are the back-off's.
        log_logf(dep->routes->owed.contains(r.key) ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN,
                 "[%s] Failed to apply route: %s", label, key.c_str());
        *refused = true;
        return false;
    }
    r.on_host = 1;
    return result == host_add::added;
}

// The same, and the entry is owed when its add was refused, and owed no more otherwise.
bool apply_entry(struct loop* lp, deployment* dep, const shared_route& r) {
    bool refused = false;
    bool changed = add_entry(lp, dep, r, &refused);
    note_owed(*dep->routes, r.key, refused);
    return changed;
}

// Runs the queued deletions until the batch's time, counted from budget_start, is spent; true
// when some are left. A batch that has done nothing yet (busy clear) deletes at least one route.
// A deletion that would expose an owed route stays queued without counting as left: the attempt
// that puts that route in runs the batch again.
bool run_deletions(struct loop* lp, deployment* dep, uint64_t budget_start, bool busy,
                   unsigned* count) {
    std::vector<route_key>& deletes = dep->routes->pending_deletes;
    // In route order, whatever order the sites gave them up in.
    if (!std::is_sorted(deletes.begin(), deletes.end()))
        std::sort(deletes.begin(), deletes.end());
    size_t done = 0;
    bool left = false;
    std::vector<route_key> waiting;
    while (done < deletes.size()) {
        if (busy && turn_spent(*dep->routes, budget_start)) {
            left = true;
            break;
        }
        count_work(*dep->routes, budget_start, KEY_WORK);
        auto it = dep->routes->shared.find(deletes[done++]);
        // Taken up again meanwhile, or queued twice.
        if (it == dep->routes->shared.end() || it->refcount != 0)
            continue;
        // Another deployment's owed route counts too: the host has one routing table.
        if (it->on_host && host_route_covers_owed(lp, it->key)) {
            waiting.push_back(it->key);
            continue;
        }
        if (it->on_host) {
            it->on_host = 0;
            route_entry e = entry_of(dep, *it, route_key_text(it->key));
            host_route_delete(lp, dep, dep->conn, &e);
            ++*count;
            busy = true;
        }
        dep->routes->shared.erase(it);
    }
    deletes.erase(deletes.begin(), deletes.begin() + static_cast<ptrdiff_t>(done));
    // Still in route order: they came before the rest.
    deletes.insert(deletes.begin(), waiting.begin(), waiting.end());
    return left;
}

// One batch whose time counts from budget_start: the steps of a minimisation that finished in
// this loop iteration are part of it.
void apply_batch(deployment* dep, uint64_t budget_start) {
    struct loop* lp = deployment_loop(dep);
    uint64_t start = uv_hrtime();
    dep->routes->pending = 0;
    if (!host_route_device_usable(lp)) {
        stop_continuation(dep);
        return;
    }
    unsigned count = 0;
    bool unfinished = false;
    // Additions first: an entry that the minimisation exposed when the route covering it was
    // released goes in before that route's deletion, so that its traffic never leaves outside
    // the tunnel. Every batch takes up at least one entry: a host slow enough to spend the
    // budget before the first one (a loaded machine's route listing) must not keep the rest
    // waiting for ever.
    bool took_one = false;
    // Each batch goes on where the one before stopped: an entry before that point was taken up,
    // and one added again since is part of the next minimisation.
    std::vector<route_key>& minimized = dep->routes->minimized;
    for (size_t& i = dep->routes->minimized_at; i < minimized.size(); ++i) {
        auto it = dep->routes->shared.find(minimized[i]);
        if (it == dep->routes->shared.end() || it->refcount == 0 || it->applied)
            continue;
        if (took_one && turn_spent(*dep->routes, budget_start)) {
            unfinished = true;
            break;
        }
        count_work(*dep->routes, budget_start, KEY_WORK);
        // Whether a route is already on the device; multi-user mode hands every entry on.
        if (!took_one && !multi_user(lp))
            read_routes_once(lp);
        took_one = true;
        if (apply_entry(lp, dep, *it))
            ++count;
    }
    // A released route left on the device only leads into the tunnel: its deletion waits until
    // the minimisation after its release has run and what it exposed has gone in.
    if (!unfinished && !dep->routes->dirty)
        unfinished = run_deletions(lp, dep, budget_start, took_one, &count);
    if (count > 0)
        log_logf(LOG_LEVEL_INFO, "Modified %u routes in %ums", count,
                 static_cast<unsigned>(host_route_batch_elapsed_ms(start)));
    dep->routes->modified += count;
    // Changes made while the batches ran are minimised again before the run counts as done.
    if (unfinished || dep->routes->dirty) {
        start_continuation(dep);
        return;
    }
    stop_continuation(dep);
    if (dep->routes->modified > 0) {
        // The client hears of it as the site decides.
        lp->outcomes->routes_applied(dep);
        log_logf(LOG_LEVEL_INFO, "All routes applied.");
    }
    dep->routes->modified = 0;
    // The run's working memory goes back to the system: a large run leaves megabytes of it.
    dep->routes->minimized = {};
    dep->routes->minimized_at = 0;
    heap_release_free_pages();
}

// Takes up the finished minimisation's result, as far as the turn begun at budget_start allows
// (a result of 100,000 routes takes several), and runs the first batch once all of it is in;
// true when it has.
bool take_minimized(deployment* dep, uint64_t budget_start) {
    deployment_routes& routes = *dep->routes;
    if (routes.minimizer != nullptr) {
        routes.result.reset(routing_minimizer_result(routes.minimizer));
        routing_minimizer_free(routes.minimizer);
        routes.minimizer = nullptr;
        routes.result_at = 0;
        routes.result_pieces = 0;
        routes.minimized.clear();
        routes.minimized_at = 0;
    }
    std::string_view text = routes.result != nullptr ? routes.result.get() : "";
    text.remove_prefix(std::min(routes.result_at, text.size()));
    bool took_one = false;
    while (!text.empty()) {
        if (routes.result_pieces == MINIMIZED_MAX) {
            log_logf(LOG_LEVEL_WARN, "Minimised route list cut at %zu routes", MINIMIZED_MAX);
            break;
        }
        if (took_one && turn_spent(routes, budget_start)) {
            routes.result_at = static_cast<size_t>(text.data() - routes.result.get());
            return false;
        }
        took_one = true;
        count_work(routes, budget_start, 1);
        size_t comma = text.find(',');
        route_key key{};
        bool parsed = route_key_parse(std::string(text.substr(0, comma)), &key);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        ++routes.result_pieces;
        if (auto it = routes.shared.find(key);
            parsed && it != routes.shared.end() && it->refcount > 0)
            routes.minimized.push_back(key);
    }
    routes.result.reset();
    // Taken up in the reverse of the minimisation's order.
    std::reverse(routes.minimized.begin(), routes.minimized.end());
    log_logf(LOG_LEVEL_DEBUG, "Active routes (minimized): %d",
             static_cast<int>(routes.minimized.size()));
    apply_batch(dep, budget_start);
    return true;
}

// Minimises the deployment's shared entries and runs the first batch; the time of the batch begun
// at start counts against both.
void apply_active_routes(deployment* dep, uint64_t start) {
    struct loop* lp = deployment_loop(dep);
    if (intake_pending(dep)) {
        // Minimised once every site has taken all its keys.
        dep->routes->dirty = 1;
        start_continuation(dep);
        return;
    }
    dep->routes->dirty = 0;
    dep->routes->minimized.clear();
    dep->routes->minimized_at = 0;
    minimizer_release(dep);
    int count = 0;
    std::string active = join_keys(dep->routes->shared, &count);
    log_logf(LOG_LEVEL_DEBUG, "Active routes: %d", count);
    // Without active routes nothing is installed: the host's table need not be read for
    // deletions alone.
    if (count > 0)
        read_routes_once(lp);
    std::string other = join_other_routes(lp);
    dep->routes->minimizer = routing_minimizer_create(other.c_str(), active.c_str());
    dep->routes->minimize_size = static_cast<size_t>(count) +
                                 static_cast<size_t>(std::count(other.begin(), other.end(), ',')) +
                                 (other.empty() ? 0 : 1);
    // The continuation runs the next steps and takes up the rest of the result.
    if (!minimize_steps(dep, start) || !take_minimized(dep, start))
        start_continuation(dep);
}

// Applies the site's routes, the batch begun at start taking up what its time allows.
void apply_site_routes(site* s, uint64_t start) {
    deployment* dep = s->deployment;
    if (dep == nullptr)
        return;
    deployment_check_excl_routes(dep);
    s->intake = 1;
    s->intake_from.clear();
    s->intake_at = 0;
    if (!site_take_routes(s, start)) {
        // The deployment's continuation takes the rest, then minimises.
        dep->routes->dirty = 1;
        start_continuation(dep);
    } else if (dep->routes->apply_idle != nullptr) {
        // The running continuation minimises again once it is done.
        dep->routes->dirty = 1;
    } else if (excl_routes_lookup_ready(dep->excl)) {
        excl_routes_apply(dep->excl);
        apply_active_routes(dep, start);
    } else {
        dep->routes->pending = 1;
    }
    verify_postpone(dep);
}

} // namespace

deployment_routes* record_part_new(record_part_of<deployment_routes>) {
    return util_record_new<deployment_routes>();
}

void record_part_free(deployment_routes* part) noexcept {
    util_secure_free(part);
}

void site_apply_routes_from_hash(site* s, const route_set& keys) {
    if (s->deployment == nullptr)
        return;
    for (const std::string& key : keys)
        site_take_route_text(s, key);
}

void site_remove_route(site* s, const std::string& key) {
    route_key k{};
    if (s->deployment != nullptr && route_key_parse(key, &k))
        site_remove_key(s, k);
}

void site_remove_active_routes(site* s) {
    s->dynamic_routes.clear();
    s->dynamic_routes.shrink_to_fit();
    forget_drops(s);
    s->intake = 0;
    s->intake_from.clear();
    s->intake_at = 0;
    deployment* dep = s->deployment;
    if (dep == nullptr)
        return;
    for (auto it = dep->routes->shared.begin(); it != dep->routes->shared.end();) {
        // A release may take the entry out; the others stay where they are.
        auto next = std::next(it);
        if (site_holds(dep, *it, s->routing_id))
            site_drop_route(s, it);
        it = next;
    }
}

bool routes_site_holds(const site* s, const route_key& key) {
    const deployment* dep = s->deployment;
    if (dep == nullptr)
        return false;
    auto it = dep->routes->shared.find(key);
    return it != dep->routes->shared.end() && site_holds(dep, *it, s->routing_id);
}

const shared_route* routes_shared_entry(const deployment* dep, const std::string& key) {
    route_key k{};
    if (!route_key_parse(key, &k))
        return nullptr;
    auto it = dep->routes->shared.find(k);
    return it != dep->routes->shared.end() && it->refcount > 0 ? &*it : nullptr;
}

void site_update_dynamic_routes(site* s, route_key_list keys, uint64_t start) {
    route_key_list removed;
    std::set_difference(s->dynamic_routes.begin(), s->dynamic_routes.end(), keys.begin(),
                        keys.end(), std::back_inserter(removed));
    if (debug_logged()) {
        for (const route_key& key : removed)
            log_logf(LOG_LEVEL_DEBUG, "[%s] Removing dynamic route: %s", s->id.c_str(),
                     route_key_text(key).c_str());
        for (const route_key& key : keys)
            log_logf(LOG_LEVEL_DEBUG, "[%s] Adding dynamic route: %s", s->id.c_str(),
                     route_key_text(key).c_str());
    }
    s->dynamic_routes.swap(keys);
    if (s->deployment != nullptr) {
        // Let go in the batches, before the intake, and only if the site holds the route no
        // longer by then: those that an earlier list left out and that are still to go stay in
        // line, since a later list may drop them too. The deletions of their host routes wait
        // for the batch that follows the minimisation, as before.
        if (drops_left(s))
            removed.insert(removed.begin(),
                           s->intake_drops.begin() + static_cast<ptrdiff_t>(s->intake_drop_at),
                           s->intake_drops.end());
        s->intake_drops.swap(removed);
        s->intake_drop_at = 0;
        // A minimisation under way is of the list this one replaces: its result would only be
        // thrown away. The new one is minimised once the site has taken all of its keys.
        if (minimizing(s->deployment)) {
            minimizer_release(s->deployment);
            s->deployment->routes->dirty = 1;
        }
    }
    apply_site_routes(s, start);
    // The message's batch ran in the loop's reading of sockets: the next iteration runs no batch,
    // so that requests that came meanwhile are read before the next one holds the loop.
    if (s->deployment != nullptr && s->deployment->routes->apply_idle != nullptr)
        s->deployment->routes->apply_yield = 1;
}

void routes_apply_pending(deployment* dep) {
    if (dep->routes->apply_idle == nullptr && excl_routes_lookup_ready(dep->excl) &&
        dep->routes->pending)
        deployment_apply_active_routes(dep);
}

void routes_stop(deployment* dep) {
    host_route_batch_idle_release(dep->routes->apply_idle);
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

void deployment_apply_active_routes_idle(uv_idle_t* handle) noexcept {
    auto* dep = static_cast<deployment*>(handle->data);
    if (dep == nullptr)
        return;
    if (dep->routes->apply_yield) {
        dep->routes->apply_yield = 0;
        return;
    }
    // Intake, minimisation and application share the time of one batch.
    uint64_t start = uv_hrtime();
    if (!deployment_take_routes(dep, start)) {
        verify_postpone(dep);
        return;
    }
    if (minimizing(dep)) {
        // A minimisation under way goes on; changes since its start are minimised after it.
        if (dep->routes->minimizer == nullptr || minimize_steps(dep, start))
            (void)take_minimized(dep, start);
    } else if (dep->routes->dirty) {
        if (!excl_routes_lookup_ready(dep->excl)) {
            // The once-a-second check takes it up when the explicit routes are ready.
            dep->routes->dirty = 0;
            dep->routes->pending = 1;
            stop_continuation(dep);
            return;
        }
        excl_routes_apply(dep->excl);
        apply_active_routes(dep, start);
    } else {
        apply_batch(dep, start);
    }
    verify_postpone(dep);
}

void routes_retry_owed(deployment* dep) {
    deployment_routes& routes = *dep->routes;
    struct loop* lp = deployment_loop(dep);
    // A run under way, or one waiting for the excluded routes, comes first; the attempt follows
    // at a later check.
    if (dep->freeing || lp == nullptr || routes.apply_idle != nullptr || minimizing(dep) ||
        routes.pending)
        return;
    // Deletions that waited for another deployment's owed route: a batch of deletions alone
    // (nothing to add) lets those go whose route is in now.
    if (routes.owed.empty() && !routes.pending_deletes.empty() && !routes.dirty) {
        routes.minimized.clear();
        routes.minimized_at = 0;
        apply_batch(dep, uv_hrtime());
        return;
    }
    if (routes.owed.empty() || !host_retry_due(routes.retry))
        return;
    // Each attempt puts the next one off.
    host_retry_failed(routes.retry);
    // A run of its own: the owed entries are its whole list, and the deletions they held back
    // follow them once they are in.
    routes.minimized.clear();
    routes.minimized_at = 0;
    for (const route_key& key : routes.owed) {
        if (auto it = routes.shared.find(key); it != routes.shared.end() && it->refcount > 0) {
            it->applied = 0;
            routes.minimized.push_back(key);
        }
    }
    log_logf(LOG_LEVEL_INFO, "Trying %zu refused routes again", routes.minimized.size());
    apply_batch(dep, uv_hrtime());
    verify_postpone(dep);
}

void routes_delete_all(deployment* dep) {
    struct loop* lp = deployment_loop(dep);
    if (lp != nullptr)
        for (const shared_route& r : dep->routes->shared)
            if (r.on_host)
                host_route_release(lp, dep, dep->conn, r.key, dep->routes->labels[r.label]);
    dep->routes->shared.clear();
    dep->routes->holders.clear();
    dep->routes->pending_deletes.clear();
    forget_owed(*dep->routes);
    dep->routes->minimized.clear();
    dep->routes->minimized_at = 0;
    minimizer_release(dep);
    // Nothing of it is on the host any more: the count stops asking it.
    if (dep->routes->counted_by != nullptr) {
        host_route_holder_leave(dep->routes->counted_by, dep);
        dep->routes->counted_by = nullptr;
    }
    // Its continuation is gone. The reading of the host's table stays while another
    // deployment's run keeps it: the released routes leave through the deletion queue, which
    // keeps the reading in step, and one that another holder takes up stays on the host.
    if (lp != nullptr)
        end_run_if_last(lp);
}

void routes_device_released(struct loop* lp) {
    host_route_deletions_drop(lp);
    // A listing from before would vouch for routes the new device does not have.
    os_routes_forget(lp);
    for (deployment* dep : lp->deployments) {
        // Released entries only waited for their host routes' deletion.
        std::erase_if(dep->routes->shared, [](const shared_route& r) { return r.refcount == 0; });
        for (const shared_route& r : dep->routes->shared)
            r.on_host = 0;
        dep->routes->pending_deletes.clear();
        // Nothing is owed to a device that is gone: the sites apply their routes again on the
        // next one.
        forget_owed(*dep->routes);
    }
}

// --- What the tests read and set (tests/support/records/host_parts.h) --------------------------

const shared_routes& routes_test_shared(const deployment* dep) {
    return dep->routes->shared;
}

size_t routes_test_holders(const deployment* dep) {
    return dep->routes->holders.size();
}

size_t routes_test_pending_deletes(const deployment* dep) {
    return dep->routes->pending_deletes.size();
}

bool routes_test_applying(const deployment* dep) {
    return dep->routes->apply_idle != nullptr;
}

bool routes_test_minimizing(const deployment* dep) {
    return minimizing(dep);
}

bool routes_test_pending(const deployment* dep) {
    return dep->routes->pending != 0;
}

void routes_test_set_pending(deployment* dep) {
    dep->routes->pending = 1;
}

void routes_test_add_entry(deployment* dep, const route_key& key, const std::string& label,
                           bool on_host, uint32_t count) {
    uint32_t index = label_index(dep, label);
    dep->routes->shared.insert(shared_route{key, 1, on_host, index, count, count});
    if (count == 0)
        dep->routes->pending_deletes.push_back(key);
    // As a batch that took the entry up.
    join_holders(deployment_loop(dep), dep);
}
