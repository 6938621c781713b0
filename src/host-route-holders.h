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
#include <vector>

#include <uv.h>

#include "records.h"
#include "route-key.h"

struct route_entry;

// A new zero-filled entry owned by the caller: family and prefix as given, the netmask made from
// the prefix, the label cut to 127 characters, the key copied whole.
[[nodiscard]] route_entry* route_create(int family, const void* address, unsigned prefix,
                                        const std::string& key, const char* label);
void host_route_entry_free(route_entry* entry) noexcept;
// The same record in place (a route handed to the back end for one call).
void host_route_entry_init(route_entry* e, int family, const void* address, unsigned prefix,
                           const std::string& key, const char* label);

// The batches of route changes (a deployment's, the deletion queue's) take up no more work once
// this much time has passed since they began.
inline constexpr uint64_t ROUTE_BATCH_BUDGET_MS = 500;
// Milliseconds since start_ns (uv_hrtime).
[[nodiscard]] inline uint64_t host_route_batch_elapsed_ms(uint64_t start_ns) {
    return (uv_hrtime() - start_ns) / 1000000u;
}
// Stops and releases a batch's idle handle, which is null afterwards; its memory goes in the
// close callback.
void host_route_batch_idle_release(uv_idle_t*& idle);
// Whether routes through the device can be changed. In do-nothing mode no device is ever opened,
// yet the whole protocol runs: routes count as applied there.
[[nodiscard]] bool host_route_device_usable(const struct loop* lp);

// Owns a route entry.
struct route_entry_deleter {
    void operator()(route_entry* entry) const noexcept;
};
using route_entry_ptr = std::unique_ptr<route_entry, route_entry_deleter>;

// What a holder of host routes answers. The count asks every holder but the one that adds or
// deletes a route whether it has the route on the host, and the route check (host-verify.h)
// asks a deployment which routes it expects on the device. The holders are the deployments'
// shared entries (host-routes.h) and the DNS settings in force (host-dns.h): the count knows them
// by what they tell it here, never by their fields.
struct host_route_holder_ops {
    // Whether the holder has the route on the host: for the client given when by_client
    // (multi-user mode, where the back end counts the clients), else for any.
    bool (*holds)(const void* holder, const control_conn* conn, bool by_client,
                  const route_key& key);
    // The routes the holder has taken up, which it expects on the device; null: none.
    std::vector<route_key> (*expected)(const void* holder);
    // The label of one of them, or null when the holder no longer expects it (released, or not
    // taken up since it was added again).
    const char* (*expected_label)(const void* holder, const route_key& key);
    // Whether the holder owes the host a route inside this one (a longer prefix whose add was
    // refused), whose traffic this route's deletion would send past the tunnel; null: never.
    bool (*owes_inside)(const void* holder, const route_key& key);
};
// The holder is asked from the first route it takes up until it leaves, which it does before it
// goes away. Joining again changes nothing.
void host_route_holder_join(struct loop* lp, const void* holder, const host_route_holder_ops* ops);
void host_route_holder_leave(struct loop* lp, const void* holder);
// What a holder expects on the device, and the label of one such route (null: not expected); a
// holder that has not joined expects nothing.
[[nodiscard]] std::vector<route_key> host_route_expected(const struct loop* lp, const void* holder);
[[nodiscard]] const char* host_route_expected_label(const struct loop* lp, const void* holder,
                                                    const route_key& key);

// The key of a route entry.
[[nodiscard]] route_key route_entry_key(const route_entry& e);

// holder names who asks; the platform operation runs only when no other holder has the route, for
// the first holder and for the last.
enum class host_add { failed, added, shared };
[[nodiscard]] host_add host_route_add(struct loop* lp, const void* holder, control_conn* conn,
                                      const route_entry* entry);
// A deletion the host refuses is owed: the route counts as the service's own (host_route_held)
// and is deleted again with the back-off of host-retry.h, unless a holder takes it up first or
// the device goes and takes it along.
void host_route_delete(struct loop* lp, const void* holder, control_conn* conn,
                       const route_entry* entry);
// The same for a holder that goes away (a deployment being released): the route is deleted
// later, by batches of at most 500 ms between loop iterations, unless a new holder takes it up
// first or the device goes and takes it along (as it does when the last deployment went).
void host_route_release(struct loop* lp, const void* holder, control_conn* conn,
                        const route_key& key, std::shared_ptr<const std::string> label);
// Whether some holder owes a route inside this one (host_route_holder_ops.owes_inside): the
// route's deletion waits until that route is in.
[[nodiscard]] bool host_route_covers_owed(const struct loop* lp, const route_key& key);
// The once-a-second check's part: owed deletions are tried again when their wait is over, and
// queued deletions held back for an owed route are looked at again.
void host_route_retry_owed(struct loop* lp);
// Starts the batches of queued deletions; they wait while no deployment exists, since the
// device then goes and takes the routes along. Called by the loop's prepare step.
void host_route_deletions_resume(struct loop* lp);
// The client is gone: its queued deletions no longer name it.
void host_route_conn_released(struct loop* lp, const control_conn* conn);
// Drops every queued and owed deletion (the device went, or the service ends).
void host_route_deletions_drop(struct loop* lp);
// True when some holder has the route on the host, or its deletion is still queued or owed.
[[nodiscard]] bool host_route_held(const struct loop* lp, const control_conn* conn,
                                   const route_key& key);
