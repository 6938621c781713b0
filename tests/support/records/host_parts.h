// What the tests read and set of the host facilities' parts of the records. Each part's fields
// are visible in its facility's source file alone, so each accessor is defined there; only the
// tests, the benchmarks and the fuzz harnesses declare them, here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host-routes.h"
#include "route-key.h"

struct deployment;
struct loop;

// host-routes: the deployment's shared entries, the holders beyond each entry's own, the queued
// deletions, whether a batch continuation runs, and whether the routes wait for the
// excluded-routes state.
[[nodiscard]] const shared_routes& routes_test_shared(const deployment* dep);
[[nodiscard]] size_t routes_test_holders(const deployment* dep);
[[nodiscard]] size_t routes_test_pending_deletes(const deployment* dep);
[[nodiscard]] bool routes_test_applying(const deployment* dep);
// Whether a minimisation is under way, stepped by the batch continuation.
[[nodiscard]] bool routes_test_minimizing(const deployment* dep);
[[nodiscard]] bool routes_test_pending(const deployment* dep);
void routes_test_set_pending(deployment* dep);
// A shared entry as a batch left it: taken up, on the host or not, held by count sites (the
// routing id of the one holder is count too); at a count of 0 its deletion is queued.
void routes_test_add_entry(deployment* dep, const route_key& key, const std::string& label,
                           bool on_host, uint32_t count);

// host-route-holders: the queued deletions.
[[nodiscard]] size_t host_route_test_deletions(const struct loop* lp);
// The route deletions the host refused, still owed.
[[nodiscard]] size_t host_route_test_owed_deletions(const struct loop* lp);

// host-firewall: the deployment's part applied, in the set in force, made again at its next
// check.
[[nodiscard]] bool firewall_test_applied(const deployment* dep);
[[nodiscard]] bool firewall_test_in_set(const deployment* dep);
[[nodiscard]] bool firewall_test_stale(const deployment* dep);
// A change of the host's firewall is under way on a worker.
[[nodiscard]] bool firewall_test_busy(const struct loop* lp);
// The fence is in force in place of a set.
[[nodiscard]] bool firewall_test_fenced(const struct loop* lp);

// host-verify: the base of the next pass, the checks under way, their failures; a failed
// firewall check as its completion records it.
[[nodiscard]] uint64_t verify_test_time(const deployment* dep);
[[nodiscard]] bool verify_test_routes_running(const deployment* dep);
[[nodiscard]] bool verify_test_firewall_running(const deployment* dep);
[[nodiscard]] bool verify_test_routes_failed(const deployment* dep);
[[nodiscard]] bool verify_test_firewall_failed(const deployment* dep);
void verify_test_fail_firewall(deployment* dep);

// host-dns: the owner of the settings, whether they are applied, the host routes of their
// servers, and whether a reset is owed.
[[nodiscard]] const deployment* dns_settings_test_owner(const struct loop* lp);
[[nodiscard]] bool dns_settings_test_applied(const struct loop* lp);
[[nodiscard]] size_t dns_settings_test_routes(const struct loop* lp);
[[nodiscard]] bool dns_settings_test_reset_pending(const struct loop* lp);
// A helper run of the DNS settings (get_dns, set_dns, reset_dns) is under way on a worker.
[[nodiscard]] bool dns_settings_test_busy(const struct loop* lp);
