// Host routes through the tunnel device, counted across the whole service: a route that several
// holders need (two deployments' shared entries, a DNS server's route) reaches the host once and
// leaves it with its last holder. The count asks the holders themselves (per client in
// multi-user mode, where the back end counts the clients); a holder that goes away leaves its
// routes to a deletion queue that batches of at most 500 ms work off between loop iterations.
// Everything here runs on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <uv.h>

#include "records.h"
#include "route-key.h"

struct route_entry;

// A new zero-filled entry owned by the caller: family and prefix as given, the netmask made from
// the prefix, the label cut to 127 characters, the key copied whole.
[[nodiscard]] route_entry* route_create(int family, const void* address, unsigned prefix,
                                        const std::string& key, const char* label);
void route_free(route_entry* entry) noexcept;
// The same record in place (a route handed to the back end for one call).
void route_init(route_entry* e, int family, const void* address, unsigned prefix,
                const std::string& key, const char* label);

// The batches of route changes (a deployment's, the deletion queue's) take up no more work once
// this much time has passed since they began.
inline constexpr uint64_t ROUTE_BATCH_BUDGET_MS = 500;
// Milliseconds since start_ns (uv_hrtime).
[[nodiscard]] inline uint64_t route_batch_elapsed_ms(uint64_t start_ns) {
    return (uv_hrtime() - start_ns) / 1000000u;
}
// Stops and releases a batch's idle handle, which is null afterwards; its memory goes in the
// close callback.
void route_batch_idle_release(uv_idle_t*& idle);
// Whether routes through the device can be changed. In do-nothing mode no device is ever opened,
// yet the whole protocol runs: routes count as applied there.
[[nodiscard]] bool host_route_device_usable(const struct loop* lp);

// Owns a route entry.
struct route_entry_deleter {
    void operator()(route_entry* entry) const noexcept;
};
using route_entry_ptr = std::unique_ptr<route_entry, route_entry_deleter>;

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

// The service record's part: the deletion queue.
struct host_route_holders {
    // Host routes whose last holder was released with its deployment, with their labels: deleted
    // in batches by the queue's idle handle, or gone with the device.
    std::unordered_map<host_route_id, std::shared_ptr<const std::string>, host_route_id_hash>
        deletions;
    uv_idle_t* deletions_idle;
};

// The holders are the deployments' shared entries and the DNS settings in force. holder names
// who asks; the platform operation runs only when no other holder has the route, for the first
// holder and for the last.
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
