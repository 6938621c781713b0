// Every change the service makes to the host is either in force or owed. A change that failed,
// timed out or could not be checked is owed: the once-a-second check tries it again with the
// back-off below, also when no deployment is left, and nothing that depends on it (a deletion it
// would expose, a forgetting of what was in force) happens until it succeeded. A failure never
// throws away what was in force: that stays the record of the host until something else went in.
// The kinds of change it covers, one line each:
// - adds: a site route, an explicit route, a DNS server's host route;
// - deletes: a site route, an explicit route;
// - applications: the firewall set, the DNS settings;
// - the fence, in force while a ringfence is owed and no set is;
// - resets at release: the firewall (unless the operator holds the ringfence), the DNS settings.
// A route whose deletion is owed still counts as the service's own (a new holder takes it over);
// an explicit one stays in the saved copy, and a clean stop tries it once more before it ends
// (the routes through the tunnel device go with the device).
//
// The kinds of change this covers, one a line:
// - DNS settings in force: settings another program rewrote go in again (host-dns.h);
// - resets at the start, of what an earlier run left: owed when they fail (loop_create);
// - firewall applications: one whose DNS redirect cannot learn the host's servers fails, owed;
//
// A change that runs on the worker pool (where the back end's helpers may hang: firewall
// applications and resets, host-firewall.h; DNS settings and their resets, host-dns.h) is owed
// while it runs, not yet due: nothing else of its kind starts until its completion, on the loop
// thread, has recorded it as in force or owed.
//
// The back-off: the next attempt comes 1 s after the first failure and twice as long after each
// further one, up to a bound, so that a helper that keeps failing (or hangs until its time-out)
// does not run every second.
#pragma once

#include <algorithm>
#include <cstdint>

#include "clock.h"
#include "util.h"

// Longest wait between two attempts of a change that keeps failing.
inline constexpr uint32_t HOST_RETRY_MAX_S = 64;

struct host_retry {
    // The next attempt is not due before this (monotonic seconds); 0 while none failed.
    uint64_t at;
    uint32_t wait_s;
};

[[nodiscard]] inline bool host_retry_due(const host_retry& r) {
    return clock_now_seconds() >= r.at;
}

// A failure puts the next attempt off.
inline void host_retry_failed(host_retry& r) {
    r.wait_s = r.wait_s == 0 ? 1 : std::min(r.wait_s * 2, HOST_RETRY_MAX_S);
    r.at = clock_now_seconds() + r.wait_s;
}

// A success, or a change that no longer waits for the failed one: the next attempt is due now.
inline void host_retry_forget(host_retry& r) {
    r = host_retry{};
}
