#include "host-route-holders.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arpa/inet.h>

#include "host-retry.h"
#include "log.h"
#include "loop-device.h"
#include "native.h"
#include "os-route.h"
#include "util.h"

// A host route through the device as the service counts it: by client in multi-user mode (where
// the back end counts the clients), else by route alone (a null client).
struct host_route_id {
    const control_conn* conn;
    route_key key;
    bool operator==(const host_route_id&) const = default;
};
struct host_route_id_hash {
    size_t operator()(const host_route_id& id) const noexcept {
        return route_key_hash{}(id.key) ^ std::hash<const void*>{}(id.conn);
    }
};

// A holder that joined, and how it answers.
struct joined_holder {
    const void* holder;
    const host_route_holder_ops* ops;
};

// The service record's part: the holders that joined, and the deletion queue.
struct host_route_holders {
    // Host routes whose last holder was released with its deployment, with their labels: deleted
    // in batches by the queue's idle handle, or gone with the device.
    std::unordered_map<host_route_id, std::shared_ptr<const std::string>, host_route_id_hash>
        deletions;
    uv_idle_t* deletions_idle;
    // Every queued deletion left would expose a route some holder owes: the batches wait for the
    // once-a-second check rather than run on every loop iteration.
    bool deletions_held_back;
    // Host routes whose deletion the host refused, with their labels: still on the device, and
    // deleted again with the back-off until that succeeds or the device takes them along.
    std::unordered_map<host_route_id, std::shared_ptr<const std::string>, host_route_id_hash>
        owed_deletions;
    host_retry retry;
    std::vector<joined_holder> holders;
};

namespace {

bool multi_user(const struct loop* lp) {
    return (lp->flags & LOOP_FLAG_MULTI_USER) != 0;
}

// In multi-user mode the back end counts routes per client itself, so the service counts its
// holders per client; otherwise across the whole service.
host_route_id host_id(const struct loop* lp, const control_conn* conn, const route_key& key) {
    return {multi_user(lp) ? conn : nullptr, key};
}

// Whether a holder other than except has the route on the host for the client: a deployment
// whose shared entry is marked so, or the DNS settings in force for one of their servers. Each
// holder that joined answers for itself.
bool held_by_other(const struct loop* lp, const void* except, const control_conn* conn,
                   const route_key& key) {
    bool multi = multi_user(lp);
    return std::any_of(lp->route_holders->holders.begin(), lp->route_holders->holders.end(),
                       [&](const joined_holder& h) {
                           return h.holder != except && h.ops->holds(h.holder, conn, multi, key);
                       });
}

const joined_holder* joined(const struct loop* lp, const void* holder) {
    for (const joined_holder& h : lp->route_holders->holders)
        if (h.holder == holder)
            return &h;
    return nullptr;
}

// Deletes the route from the device; a refusal makes the deletion owed (retry: it was owed
// already). True when it went.
bool delete_route(struct loop* lp, const host_route_id& id,
                  std::shared_ptr<const std::string> label, bool retry = false) {
    route_entry e{};
    host_route_entry_init(&e, id.key.family(), id.key.addr, id.key.prefix, route_key_text(id.key),
                          label->c_str());
    if (lp->api->modify_route(const_cast<control_conn*>(id.conn), lp->ifname, &e, false)) {
        os_route_cache_note(lp, id.key, false);
        return true;
    }
    host_route_holders& holders = *lp->route_holders;
    // Said once; the attempts that follow are the back-off's.
    if (holders.owed_deletions.try_emplace(id, std::move(label)).second && !retry)
        log_logf(LOG_LEVEL_WARN, "[%s] Failed to delete route: %s, trying again later",
                 e.label.c_str(), e.key.c_str());
    if (holders.retry.at == 0)
        host_retry_failed(holders.retry);
    return false;
}

// One batch of queued deletions; the handle stops once none is left, or once every one left
// waits for a route some holder owes.
void route_deletions_idle(uv_idle_t* handle) noexcept {
    auto* lp = static_cast<struct loop*>(handle->data);
    if (lp == nullptr)
        return;
    if (!host_route_device_usable(lp)) {
        host_route_deletions_drop(lp);
        return;
    }
    host_route_holders& holders = *lp->route_holders;
    auto& deletions = holders.deletions;
    uint64_t start = uv_hrtime();
    unsigned count = 0;
    bool left = false;
    for (auto it = deletions.begin(); it != deletions.end();) {
        if (host_route_batch_elapsed_ms(start) > ROUTE_BATCH_BUDGET_MS) {
            left = true;
            break;
        }
        // Its traffic would leave past the tunnel while the route inside it is owed.
        if (host_route_covers_owed(lp, it->first.key)) {
            ++it;
            continue;
        }
        host_route_id id = it->first;
        std::shared_ptr<const std::string> label = std::move(it->second);
        it = deletions.erase(it);
        (void)delete_route(lp, id, std::move(label));
        ++count;
    }
    if (count > 0)
        log_logf(LOG_LEVEL_INFO, "Deleted %u routes in %ums", count,
                 static_cast<unsigned>(host_route_batch_elapsed_ms(start)));
    if (deletions.empty()) {
        holders.deletions.clear();
        host_route_batch_idle_release(holders.deletions_idle);
    } else if (!left) {
        holders.deletions_held_back = true;
        host_route_batch_idle_release(holders.deletions_idle);
    }
}

} // namespace

host_route_holders* record_part_new(record_part_of<host_route_holders>) {
    return util_record_new<host_route_holders>();
}

void record_part_free(host_route_holders* part) noexcept {
    util_secure_free(part);
}

bool host_route_device_usable(const struct loop* lp) {
    return loop_device_is_open(lp) || (lp->flags & LOOP_FLAG_DUMMY);
}

route_key route_entry_key(const route_entry& e) {
    return route_key_make(e.family, e.addr6, e.prefix);
}

void host_route_holder_join(struct loop* lp, const void* holder, const host_route_holder_ops* ops) {
    if (joined(lp, holder) == nullptr)
        lp->route_holders->holders.push_back({holder, ops});
}

void host_route_holder_leave(struct loop* lp, const void* holder) {
    std::erase_if(lp->route_holders->holders,
                  [&](const joined_holder& h) { return h.holder == holder; });
}

std::vector<route_key> host_route_expected(const struct loop* lp, const void* holder) {
    const joined_holder* h = joined(lp, holder);
    if (h == nullptr || h->ops->expected == nullptr)
        return {};
    return h->ops->expected(holder);
}

const char* host_route_expected_label(const struct loop* lp, const void* holder,
                                      const route_key& key) {
    const joined_holder* h = joined(lp, holder);
    if (h == nullptr || h->ops->expected_label == nullptr)
        return nullptr;
    return h->ops->expected_label(holder, key);
}

void host_route_batch_idle_release(uv_idle_t*& idle) {
    if (idle == nullptr)
        return;
    uv_idle_stop(idle);
    idle->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(idle),
             [](uv_handle_t* h) noexcept { delete reinterpret_cast<uv_idle_t*>(h); });
    idle = nullptr;
}

void host_route_entry_init(route_entry* e, int family, const void* address, unsigned prefix,
                           const std::string& key, const char* label) {
    e->family = family;
    e->prefix = static_cast<uint8_t>(prefix);
    e->label.assign(label, strnlen(label, 127));
    e->key = key;
    std::memset(e->addr6, 0, sizeof e->addr6);
    std::memset(e->mask6, 0, sizeof e->mask6);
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
}

route_entry* route_create(int family, const void* address, unsigned prefix, const std::string& key,
                          const char* label) {
    route_entry* e = util_record_new<route_entry>();
    host_route_entry_init(e, family, address, prefix, key, label);
    return e;
}

void host_route_entry_free(route_entry* entry) noexcept {
    util_secure_free(entry);
}

void route_entry_deleter::operator()(route_entry* entry) const noexcept {
    host_route_entry_free(entry);
}

host_add host_route_add(struct loop* lp, const void* holder, control_conn* conn,
                        const route_entry* entry) {
    route_key key = route_entry_key(*entry);
    host_route_holders& holders = *lp->route_holders;
    // Its deletion has not run yet, or the host refused it: the route simply stays on the host.
    if (holders.deletions.erase(host_id(lp, conn, key)) > 0)
        return host_add::shared;
    if (holders.owed_deletions.erase(host_id(lp, conn, key)) > 0) {
        if (holders.owed_deletions.empty())
            host_retry_forget(holders.retry);
        return host_add::shared;
    }
    if (held_by_other(lp, holder, conn, key))
        return host_add::shared;
    if (!lp->api->modify_route(conn, lp->ifname, entry, true))
        return host_add::failed;
    os_route_cache_note(lp, key, true);
    return host_add::added;
}

void host_route_delete(struct loop* lp, const void* holder, control_conn* conn,
                       const route_entry* entry) {
    route_key key = route_entry_key(*entry);
    if (held_by_other(lp, holder, conn, key))
        return;
    (void)delete_route(lp, host_id(lp, conn, key),
                       std::make_shared<const std::string>(entry->label));
}

void host_route_release(struct loop* lp, const void* holder, control_conn* conn,
                        const route_key& key, std::shared_ptr<const std::string> label) {
    if (held_by_other(lp, holder, conn, key))
        return;
    // Without a device (do-nothing mode) and without a deployment, nothing waits for them.
    if (!host_route_device_usable(lp) || (!loop_device_is_open(lp) && lp->deployments.empty()))
        return;
    lp->route_holders->deletions.try_emplace(host_id(lp, conn, key), std::move(label));
    lp->route_holders->deletions_held_back = false;
    host_route_deletions_resume(lp);
}

bool host_route_covers_owed(const struct loop* lp, const route_key& key) {
    // Every holder's: the host has one routing table for all deployments.
    return std::any_of(lp->route_holders->holders.begin(), lp->route_holders->holders.end(),
                       [&](const joined_holder& h) {
                           return h.ops->owes_inside != nullptr &&
                                  h.ops->owes_inside(h.holder, key);
                       });
}

void host_route_retry_owed(struct loop* lp) {
    host_route_holders& holders = *lp->route_holders;
    // What was held back may be free to go now.
    if (holders.deletions_held_back) {
        holders.deletions_held_back = false;
        host_route_deletions_resume(lp);
    }
    if (holders.owed_deletions.empty() || !host_retry_due(holders.retry))
        return;
    if (!host_route_device_usable(lp)) {
        host_route_deletions_drop(lp);
        return;
    }
    // Each attempt puts the next one off; a success with nothing left forgets the wait.
    host_retry_failed(holders.retry);
    log_logf(LOG_LEVEL_INFO, "Trying %zu refused route deletions again",
             holders.owed_deletions.size());
    uint64_t start = uv_hrtime();
    auto owed = std::move(holders.owed_deletions);
    holders.owed_deletions.clear();
    for (auto it = owed.begin(); it != owed.end();) {
        // The rest waits for the next attempt.
        if (host_route_batch_elapsed_ms(start) > ROUTE_BATCH_BUDGET_MS)
            break;
        host_route_id id = it->first;
        std::shared_ptr<const std::string> label = std::move(it->second);
        it = owed.erase(it);
        (void)delete_route(lp, id, std::move(label), true);
    }
    for (auto& [id, label] : owed)
        holders.owed_deletions.try_emplace(id, std::move(label));
    if (holders.owed_deletions.empty())
        host_retry_forget(holders.retry);
}

void host_route_deletions_resume(struct loop* lp) {
    host_route_holders& holders = *lp->route_holders;
    // Without a deployment the device is about to go, and the routes with it: the deletions
    // wait, and run only if a deployment comes first (it may take some of them up).
    if (holders.deletions.empty() || holders.deletions_idle != nullptr || lp->deployments.empty())
        return;
    auto* idle = new uv_idle_t{};
    uv_idle_init(lp->uv, idle);
    idle->data = lp;
    uv_idle_start(idle, route_deletions_idle);
    holders.deletions_idle = idle;
}

void host_route_conn_released(struct loop* lp, const control_conn* conn) {
    if (conn == nullptr)
        return;
    auto& deletions = lp->route_holders->deletions;
    std::vector<std::pair<route_key, std::shared_ptr<const std::string>>> moved;
    for (auto it = deletions.begin(); it != deletions.end();) {
        if (it->first.conn != conn) {
            ++it;
            continue;
        }
        moved.emplace_back(it->first.key, std::move(it->second));
        it = deletions.erase(it);
    }
    for (auto& [key, label] : moved)
        deletions.try_emplace(host_route_id{nullptr, key}, std::move(label));
    auto& owed = lp->route_holders->owed_deletions;
    moved.clear();
    for (auto it = owed.begin(); it != owed.end();) {
        if (it->first.conn != conn) {
            ++it;
            continue;
        }
        moved.emplace_back(it->first.key, std::move(it->second));
        it = owed.erase(it);
    }
    for (auto& [key, label] : moved)
        owed.try_emplace(host_route_id{nullptr, key}, std::move(label));
}

void host_route_deletions_drop(struct loop* lp) {
    host_route_holders& holders = *lp->route_holders;
    holders.deletions.clear();
    holders.deletions_held_back = false;
    host_route_batch_idle_release(holders.deletions_idle);
    // Routes through the device go with it.
    holders.owed_deletions.clear();
    host_retry_forget(holders.retry);
}

bool host_route_held(const struct loop* lp, const control_conn* conn, const route_key& key) {
    // A route whose deletion is queued is still the service's own.
    return held_by_other(lp, nullptr, conn, key) ||
           lp->route_holders->deletions.contains(host_id(lp, conn, key)) ||
           lp->route_holders->owed_deletions.contains(host_id(lp, conn, key));
}

// --- What the tests read (tests/support/records/host_parts.h) ----------------------------------

size_t host_route_test_deletions(const struct loop* lp) {
    return lp->route_holders->deletions.size();
}

size_t host_route_test_owed_deletions(const struct loop* lp) {
    return lp->route_holders->owed_deletions.size();
}
