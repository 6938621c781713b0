// Integrity checks of a deployment's routes and firewall rules: every few seconds a pass checks
// them on the worker pool, and the next deployment_verify reports a failure. Loop thread only.
#pragma once

#include <cstdint>
#include <set>

#include "route-key.h"

struct deployment;
struct verify_job;

// The state of a deployment's checks: held by the deployment.
struct verify_state {
    uint8_t routes_failed;
    // Keys of shared entries created or dropped while the route check runs: that check does not
    // judge them.
    std::set<route_key> routes_changed;
    uint8_t fw_failed;
    char msg[256];
    uint64_t time;     // monotonic seconds: base of the next verification pass
    uint64_t deadline; // route changes never move time past this
    verify_job* fw_work;
    verify_job* routes_work;
};

// Starts a pass when one is due; null when nothing failed, else the text every tunnel is closed
// with.
[[nodiscard]] const char* deployment_verify(deployment* dep);
// The reset withdraws the checks under way, forgets their results and moves the next pass 10 s
// ahead; a route change postpones the next pass the same way, though never so far that passes
// stop, and keeps the checks under way.
void verify_reset(deployment* dep);
void verify_postpone(deployment* dep);
// A shared entry of the key was created or dropped: a route check under way does not judge it.
void verify_note_route_change(deployment* dep, const route_key& key);
