// Integrity checks of a deployment's routes and firewall rules: every few seconds a pass checks
// them on the worker pool, and the next deployment_verify reports a failure. Loop thread only.
#pragma once

#include "route-key.h"

struct deployment;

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
