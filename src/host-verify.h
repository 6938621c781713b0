// Integrity checks of a deployment's routes and firewall rules: every few seconds a pass checks
// them on the worker pool, and the next deployment_verify reports a failure. Loop thread only.
//
// The checks sit below what they check: the routes they expect come from the count of host
// routes (host-route-holders.h), and the rules in force from the source the firewall names
// (host-firewall.h), which in turn tell the checks of their changes.
#pragma once

#include <cstdint>

#include "route-key.h"

struct deployment;
struct firewall_rule_list;

// Copies of the rules in force with the deployment's part among them, and their flag word; false
// while its part is not in force (no check then).
using verify_firewall_source = bool (*)(const deployment* dep, firewall_rule_list* rules,
                                        uint32_t* flags);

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
// The firewall is about to apply the deployment's part: a failed firewall check counts no more,
// and from now on the checks ask source for the rules in force (no firewall check runs before).
void verify_watch_firewall(deployment* dep, verify_firewall_source source);
