// Firewall rule assembly: a deployment's rules behind the allowances its tunnels and the host need
// (the host's DNS servers, the controllers, the gateways with the SPA knock ports, the excluded
// networks), and the one firewall set the service keeps in force on the host.
//
// The host has one firewall while several deployments can be live: the set in force is the
// allowances of every deployment that has applied its rules, then each such deployment's rules,
// in deployment order. It is applied again whenever one deployment's part changes or a deployment
// with a part is freed, and reset when no part is left.
//
// What the firewall owes (host-retry.h): the set recorded here is the last one that went in, and
// until another goes in it is what the host holds (after a failure that could not be undone,
// nothing is known to be in force); whenever the host may hold anything else, the set of the parts
// as they stand is owed, a freed deployment's part left out. The once-a-second check applies what
// is owed after a back-off that grows with each failure, with the parts as they are, whether or
// not their sites are up. Nothing is reset meanwhile: no deployment loses its rules while another
// one's change waits. A failed application may have changed the firewall part of the way, so the
// set in force before goes in again at once, except after a time-out, which the same helper would
// most likely meet again.
//
// While a ringfence is owed and no set has gone in since the firewall was last reset (the first
// set failed; after a set went in, a failed run leaves that set in force), the fence goes in: one
// small table
// that lets only the tunnel and the allowances the tunnels need (the host's DNS servers, the
// controllers, the gateways of every deployment whose ringfence is owed) leave the host, and
// drops the rest. It stays until a set replaces it, or goes with the reset when no ringfence is
// owed any more.
//
// The host's DNS servers are an input of the set: their allowances come from each deployment's
// excluded-routes state, and the DNS redirect sends what goes to them into the tunnel. A DHCP
// renew or another network may change them at any time, so they are asked for again with every
// scan of the host's addresses, on the worker pool (the helper may be slow); when they changed,
// each deployment's state takes the new servers and its part is made again (the new allowances
// in force before the old ones go), and a DNS redirect in force is owed with the new servers.
//
// The release of the tunnel device resets the firewall, unless the operator holds the ringfence
// (native_ringfence_hold): then a set or fence that holds some deployment's ringfence stays in
// force through the release, applied again with the next device once the sites are up, and goes
// when the last part leaves.
//
// A reset of the firewall that failed (when the device went, or when the last part left) is owed
// as well, also with no deployment left: the check tries it again with the back-off of
// host-retry.h until it succeeded, or a set applied since replaced the rules it was to remove.
//
// Where the back end's helpers may hang (runs_helpers), each application and reset runs on the
// worker pool, one at a time in the order asked for, and the loop goes on meanwhile: a change
// under way is owed, not yet due. Nothing else is applied or reset until it completed, no check of
// the set starts, and its completion does what its caller would have done with the result. A
// deployment leaving, the host's DNS servers changing or the set being forgotten meanwhile leaves
// the set of the parts as they stand, or a reset, owed after it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firewall.h"

struct loop;
struct deployment;

// Where the allowances find their addresses.
struct allowance_addresses {
    // The host's own DNS servers.
    std::vector<std::string> dns;
    // The resolved addresses of a controller or gateway host.
    std::function<std::vector<std::string>(const char* host)> of_host;
};

// Appends one allowance (allow, out) unless an equal rule is already in the list: for a port
// protocol, the port value for the one address; for FW_PROTO_ANY, the network of that prefix
// length (value) without ports.
void firewall_append_allowance(firewall_rule_list& list, uint8_t protocol,
                               const std::string& address, uint32_t value, uint8_t flag);

// 0 when the rules are equal in every field, host and port range (in order), 1 otherwise.
[[nodiscard]] int firewall_rule_cmp(const firewall_rule* a, const firewall_rule* b);

// The deployment's allowances, in order: DNS servers, controllers, gateways (each gateway also
// with the addresses its own look-up gave), excluded networks; repeats left out.
[[nodiscard]] firewall_rule_list firewall_allowances(const deployment* dep,
                                                     const allowance_addresses& addrs);

// Applies the deployment's rules with its allowances once every site is up and the excluded
// hosts are settled, as its part of the set in force.
void deployment_apply_firewall(deployment* dep);
// After an update (stale): the deployment's allowances in force are made again, and when they
// differ the set is applied again, the new allowances in force before the old ones go.
void firewall_refresh(deployment* dep);

// An update may have changed the hosts or sites behind the deployment's allowances: a part in the
// set is made again at its next check (firewall_refresh).
void firewall_mark_stale(deployment* dep);
// The tunnel device is brought up for one of the deployment's sites, which may leave none of its
// rules in force: its part is applied again at its next check.
void firewall_mark_unapplied(deployment* dep);

// The deployment leaves the set in force (it is being freed): the others' set is owed and applied
// unless a failure's back-off is still running, or the firewall reset when no part is left.
void firewall_set_leave(deployment* dep);

// The once-a-second check: an owed application is tried again once its back-off has run out.
void firewall_set_check(struct loop* lp);

// What one back end put in force says nothing of another's, or the host's firewall was reset with
// the tunnel device: no deployment's part is in force any more, and each applies its part again
// at its next check.
void firewall_set_forget(struct loop* lp);

// The tunnel device went away: every part is forgotten (each deployment applies its part again
// once its sites are up), and when rules of the service may be in force the firewall is reset,
// owed until the reset succeeded (a back end whose device release reset it answers at once). A
// ringfence the operator holds stays in force instead, its parts kept, each applied again once
// its sites are up.
void firewall_set_device_released(struct loop* lp);

// The once-a-second check: an owed reset is tried again when due, unless a part is in the set.
void firewall_set_check(struct loop* lp);

// The start's reset of what an earlier run left (a killed service) is owed until a reset
// succeeded: the check asks for it, and a back end whose reset went through answers at once.
void firewall_set_owe_start_reset(struct loop* lp);

// The address scan: the host's DNS servers are asked for on the worker pool unless a query is
// under way; a change is taken up when it completes. True when a query is under way after it.
bool firewall_set_watch_dns(struct loop* lp);
// The host's DNS servers as the last query that gave any found them; null before.
[[nodiscard]] const std::vector<std::string>* firewall_set_known_host_dns(const struct loop* lp);
// What a query gave: every deployment's excluded-routes state follows the servers, and a part
// whose allowances change is made again; a DNS redirect in force is owed when they changed since
// the last query, or at the first answer. An empty list (get_dns failed or found nothing)
// changes nothing.
void firewall_set_host_dns(struct loop* lp, const std::vector<std::string>& servers);

// Copies of the rules in force and their flag word, for a verification that must check exactly
// what was applied; false when no set is in force.
[[nodiscard]] bool firewall_set_copy(const struct loop* lp, firewall_rule_list* rules,
                                     uint32_t* flags);
