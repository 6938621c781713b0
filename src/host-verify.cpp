// Integrity checks of a deployment's routes and firewall rules. Every few seconds a pass hands
// two jobs to the event library's worker pool: the firewall set in force is checked by the
// platform's apply_firewall in verify mode, and the host's routing table is read. Completions on
// the loop thread record a failure; the next deployment_verify reports it.
//
// Both checks read what the service keeps service-wide (the one firewall set, the host routes
// of every deployment), so one deployment's changes never make another's check fail.
#include "host-verify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <uv.h>

#include "clock.h"
#include "firewall.h"
#include "host-excluded.h"
#include "host-route-holders.h"
#include "log.h"
#include "native.h"
#include "os-route.h"
#include "records.h"
#include "util.h"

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
    // Where the firewall check finds the rules in force (null: its part never went in).
    verify_firewall_source firewall;
};

namespace {

// A pass begins once the clock is more than this past the base.
constexpr uint64_t VERIFY_INTERVAL_S = 5;
// A reset moves the base this far ahead.
constexpr uint64_t VERIFY_RESET_S = 10;
// Route changes postpone the next pass, but never so far that passes stop: a gateway that keeps
// sending ROUTES must not switch the checks off. The base never moves past this much after the
// last pass began.
constexpr uint64_t VERIFY_MAX_POSTPONE_S = 24;

} // namespace

// One check on the worker pool. The worker touches only the job's own copies (interface name,
// rules, flags, the platform operation) and the list it returns; the rest belongs to the loop
// thread.
struct verify_job {
    uv_work_t work;
    deployment* dep; // null once detached: the completion only releases the job
    bool firewall;
    // Firewall check.
    char ifname[16];
    firewall_rule_list rules; // released by the worker after the check
    uint32_t flags;
    bool (*apply_firewall)(const char*, const std::vector<firewall_rule*>&, uint32_t);
    bool result;
    // Route check: the listing, and whether each family's listing had anything in it.
    std::optional<std::vector<os_route>> (*get_os_routes)(int);
    std::vector<os_route> routes;
    bool listed4;
    bool listed6;
    // Loop thread: the keys that were in force when the job was queued; only these are judged.
    std::vector<route_key> expected;
};

namespace {

void job_free(verify_job* job) {
    util_secure_free(job);
}

void async_verify_firewall(uv_work_t* work) noexcept {
    auto* job = static_cast<verify_job*>(work->data);
    job->result = job->apply_firewall(job->ifname, job->rules.rules, job->flags | FW_FLAG_VERIFY);
    firewall_rules_free(job->rules.rules);
}

void async_verify_firewall_done(uv_work_t* work, int status) noexcept {
    auto* job = static_cast<verify_job*>(work->data);
    deployment* dep = job->dep;
    if (status == UV_ECANCELED || dep == nullptr) {
        job_free(job);
        return;
    }
    dep->verify->fw_work = nullptr;
    if (job->result)
        log_logf(LOG_LEVEL_DEBUG, "FW rules verified");
    if (!job->result) {
        log_logf(LOG_LEVEL_WARN, "Failed to verify FW rules");
        dep->verify->fw_failed = 1;
        if (!dep->verify->routes_failed)
            util_copy_text(dep->verify->msg,
                           "Integrity check failed - FW rules have been modified");
    }
    job_free(job);
}

void async_verify_routes(uv_work_t* work) noexcept {
    auto* job = static_cast<verify_job*>(work->data);
    // A listing that did not complete is no listing: the check of its family is inconclusive.
    std::vector<os_route> list;
    for (int family : {AF_INET, AF_INET6}) {
        std::optional<std::vector<os_route>> part = job->get_os_routes(family);
        bool listed = part.has_value() && !part->empty();
        (family == AF_INET ? job->listed4 : job->listed6) = listed;
        if (listed)
            list.insert(list.end(), part->begin(), part->end());
    }
    job->routes = remove_unroutable_routes(std::move(list));
    // The check reports the first route missing: in route order, the same one on every pass.
    std::sort(job->expected.begin(), job->expected.end());
}

// The device's own address as a host route: never one the service installs.
bool is_device_address(const struct loop* lp, const route_key& k) {
    if (!k.v6)
        return k.prefix == 32 && lp->has_ip4 && std::memcmp(k.addr, &lp->ip4, 4) == 0;
    return k.prefix == 128 && lp->has_ip6 && std::memcmp(k.addr, lp->ip6, 16) == 0;
}

// The keys of the listed routes on the tunnel device. The check keeps them to itself: the route
// cache belongs to the route batches, which may be under way.
std::unordered_set<std::string> device_keys(const struct loop* lp,
                                            const std::vector<os_route>& list) {
    std::unordered_set<std::string> keys;
    for (const os_route& r : list)
        if (std::strcmp(r.ifname, lp->ifname) == 0)
            keys.insert(os_route_key(r));
    return keys;
}

// Looks at every expected key against the listing's routes on the device; false on the first
// one missing.
bool check_routes(deployment* dep, const verify_job* job,
                  const std::unordered_set<std::string>& listed) {
    struct loop* lp = deployment_loop(dep);
    bool inconclusive_noted[2] = {false, false};
    for (const route_key& k : job->expected) {
        // Released or created again while the listing was read: it may rightly be missing.
        const char* label = host_route_expected_label(lp, dep, k);
        if (label == nullptr || dep->verify->routes_changed.contains(k))
            continue;
        if (is_device_address(lp, k))
            continue;
        std::string key = route_key_text(k);
        if (excl_routes_exists(dep->excl, key)) {
            log_logf(LOG_LEVEL_DEBUG,
                     "[%s] Route '%s' found in both excluded routes and site routes", label,
                     key.c_str());
            continue;
        }
        // A listing that failed or came back empty says nothing about the routes of its family:
        // the device's own routes are always in it.
        bool v6 = k.v6 != 0;
        if (!(v6 ? job->listed6 : job->listed4)) {
            if (!inconclusive_noted[v6]) {
                inconclusive_noted[v6] = true;
                log_logf(LOG_LEVEL_INFO, "No %s route listing: route check inconclusive",
                         v6 ? "IPv6" : "IPv4");
            }
            continue;
        }
        if (listed.contains(key))
            continue;
        log_logf(LOG_LEVEL_WARN, "[%s] Could not find route: %s", label, key.c_str());
        log_logf(LOG_LEVEL_WARN, "Failed to verify active routes");
        dep->verify->routes_failed = 1;
        std::snprintf(dep->verify->msg, sizeof dep->verify->msg,
                      "Integrity check failed - could not find route %s", key.c_str());
        return false;
    }
    return true;
}

void async_verify_routes_done(uv_work_t* work, int status) noexcept {
    auto* job = static_cast<verify_job*>(work->data);
    deployment* dep = job->dep;
    if (status == UV_ECANCELED || dep == nullptr) {
        job_free(job);
        return;
    }
    dep->verify->routes_work = nullptr;
    if (check_routes(dep, job, device_keys(deployment_loop(dep), job->routes)))
        log_logf(LOG_LEVEL_DEBUG, "Active routes verified");
    dep->verify->routes_changed.clear();
    job_free(job);
}

// Hands a job to the worker pool; on failure the job is released and nothing is pending, so the
// next pass tries again.
verify_job* queue_job(struct loop* lp, verify_job* job, uv_work_cb work, uv_after_work_cb done) {
    job->work.data = job;
    int err = uv_queue_work(lp->uv, &job->work, work, done);
    if (err == 0)
        return job;
    log_logf(LOG_LEVEL_WARN, "uv_queue_work: %d %s", err, util_error_text(err));
    job_free(job);
    return nullptr;
}

void queue_firewall_job(deployment* dep) {
    struct loop* lp = deployment_loop(dep);
    if (dep->verify->firewall == nullptr || !dep->verify_firewall ||
        dep->verify->fw_work != nullptr)
        return;
    verify_job* job = util_record_new<verify_job>();
    // What is in force is the set of every deployment, not this one's rules alone.
    if (!dep->verify->firewall(dep, &job->rules, &job->flags)) {
        job_free(job);
        return;
    }
    job->dep = dep;
    job->firewall = true;
    job->flags &= ~uint32_t{FW_FLAG_VERIFY};
    util_copy_text(job->ifname, lp->ifname);
    job->apply_firewall = lp->api->apply_firewall;
    dep->verify->fw_work = queue_job(lp, job, async_verify_firewall, async_verify_firewall_done);
}

void queue_routes_job(deployment* dep) {
    struct loop* lp = deployment_loop(dep);
    if (!dep->verify_routes || dep->verify->routes_work != nullptr)
        return;
    std::vector<route_key> expected = host_route_expected(lp, dep);
    if (expected.empty())
        return;
    verify_job* job = util_record_new<verify_job>();
    job->expected = std::move(expected);
    job->dep = dep;
    job->get_os_routes = lp->api->get_os_routes;
    dep->verify->routes_changed.clear();
    dep->verify->routes_work = queue_job(lp, job, async_verify_routes, async_verify_routes_done);
}

// A job not started yet is withdrawn (its completion runs cancelled); one a worker runs is
// detached. Either way its completion only releases it.
void cancel_job(verify_job*& field) {
    verify_job* job = field;
    field = nullptr;
    if (job == nullptr)
        return;
    job->dep = nullptr;
    (void)uv_cancel(reinterpret_cast<uv_req_t*>(&job->work));
}

} // namespace

verify_state* record_part_new(record_part_of<verify_state>) {
    return util_record_new<verify_state>();
}

void record_part_free(verify_state* part) noexcept {
    util_secure_free(part);
}

void verify_reset(deployment* dep) {
    cancel_job(dep->verify->fw_work);
    cancel_job(dep->verify->routes_work);
    dep->verify->fw_failed = 0;
    dep->verify->routes_failed = 0;
    dep->verify->routes_changed.clear();
    uint64_t now = clock_now_seconds();
    dep->verify->time = now + VERIFY_RESET_S;
    dep->verify->deadline = now + VERIFY_MAX_POSTPONE_S;
}

void verify_postpone(deployment* dep) {
    uint64_t now = clock_now_seconds();
    if (dep->verify->deadline == 0)
        dep->verify->deadline = now + VERIFY_MAX_POSTPONE_S;
    uint64_t base = std::min(now + VERIFY_RESET_S, dep->verify->deadline);
    dep->verify->time = std::max(dep->verify->time, base);
}

void verify_note_route_change(deployment* dep, const route_key& key) {
    // Only a running check needs to know; without one the set would only grow.
    if (dep->verify->routes_work != nullptr)
        dep->verify->routes_changed.insert(key);
}

void verify_watch_firewall(deployment* dep, verify_firewall_source source) {
    dep->verify->firewall = source;
    dep->verify->fw_failed = 0;
}

const char* deployment_verify(deployment* dep) {
    uint64_t now = clock_now_seconds();
    if (now > dep->verify->time + VERIFY_INTERVAL_S) {
        dep->verify->time = now;
        dep->verify->deadline = now + VERIFY_MAX_POSTPONE_S;
        queue_firewall_job(dep);
        queue_routes_job(dep);
    }
    if (dep->verify->routes_failed || dep->verify->fw_failed) {
        verify_reset(dep);
        return dep->verify->msg;
    }
    return nullptr;
}

// --- What the tests read and set (tests/support/records/host_parts.h) --------------------------

uint64_t verify_test_time(const deployment* dep) {
    return dep->verify->time;
}

bool verify_test_routes_running(const deployment* dep) {
    return dep->verify->routes_work != nullptr;
}

bool verify_test_firewall_running(const deployment* dep) {
    return dep->verify->fw_work != nullptr;
}

bool verify_test_routes_failed(const deployment* dep) {
    return dep->verify->routes_failed != 0;
}

bool verify_test_firewall_failed(const deployment* dep) {
    return dep->verify->fw_failed != 0;
}

void verify_test_fail_firewall(deployment* dep) {
    dep->verify->fw_failed = 1;
}
