// Firewall rule assembly: a deployment's rules with the allowances the tunnels need, applied
// once every site is up, as part of the one firewall set the service keeps on the host.
#include "host-firewall.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <arpa/inet.h>
#include <spa.h>
#include <uv.h>

#include "clock.h"
#include "command.h"
#include "deploy-text.h"
#include "firewall.h"
#include "host-excluded.h"
#include "host-retry.h"
#include "host-verify.h"
#include "ip.h"
#include "log.h"
#include "native.h"
#include "records.h"
#include "util.h"

struct host_dns_query;
struct fw_job;

// A deployment's part of the set in force: held by the deployment.
struct deployment_firewall {
    uint8_t applied;
    // In the set: its allowances as applied (its own rules are the deployment's
    // fw_rules) and its flag word.
    uint8_t in_set;
    firewall_rule_list allowances;
    uint32_t flags;
    // An update may have changed the hosts or sites behind these allowances.
    uint8_t stale;
    // Its rules could not go in, and its allowances are in the fence that holds meanwhile.
    uint8_t fenced;
};

// The set in force, as the last application handed it to apply_firewall: held by the service
// record.
struct firewall_set {
    // The rules are known to be in force (no application failed since).
    uint8_t applied;
    firewall_rule_list rules;
    uint32_t flags;
    // The set of the parts is owed: a deployment left, or a failed application left the host's
    // firewall unknown.
    uint8_t owed;
    // A reset failed: rules of the service may still be in force. While no part is in the set,
    // the reset is tried again when reset_retry is due.
    uint8_t reset_owed;
    // A set went in since the firewall was last reset or forgotten: a failed run leaves the
    // table in force before in force (set_fw's promise), so the host holds a ringfence of ours.
    uint8_t set_in_place;
    // The fence is in force in place of a set (no set has been since the last reset): the
    // allowances it was made of.
    uint8_t fenced;
    firewall_rule_list fence;
    // The tunnel interface the set or the fence in force names: a ringfence held through the
    // device's release is applied again with it until the device is back.
    char ifname[16];
    // The back-offs of the owed set and of the owed reset: a reset that keeps failing puts off
    // no application, and the other way round.
    host_retry retry;
    host_retry reset_retry;
    // The query of the host's DNS servers under way, and the servers the last one gave (known
    // once one gave any).
    host_dns_query* dns_query;
    std::vector<std::string> host_dns;
    uint8_t host_dns_known;
    // The change of the host's firewall under way: one at a time, so that they reach the host in
    // the order asked for. Null when none is.
    fw_job* job;
};

// What a change of the firewall is for: its completion does with the result what its caller
// would have done.
enum class fw_purpose : uint8_t {
    // The set of the parts as they stand.
    owed,
    // A deployment's part joins the set.
    join,
    // A refresh: the deployment's old and new allowances together, then the new ones alone.
    refresh_both,
    refresh_new,
    // The set in force before, after a failed application.
    restore,
    reset,
};

// One change of the host's firewall. Where the back end's helpers may hang, it runs on the
// worker pool, and the loop goes on meanwhile; the worker touches only the interface name, the
// rules, the flags, the table and the result. The rest belongs to the loop thread.
struct fw_job {
    uv_work_t work;
    struct loop* lp; // null once detached: the completion only releases the job
    char ifname[16];
    firewall_rule_list rules;
    uint32_t flags;
    const native_api* api;
    bool result;
    uint64_t took_ns;
    // Loop thread.
    fw_purpose purpose;
    bool queued;
    // The deployment whose part it changes (join, refresh); null once that one left.
    deployment* dep;
    // join: that part's allowances and flags; refresh: those this step puts in force, then
    // those of the next step.
    firewall_rule_list allowances;
    uint32_t part_flags;
    firewall_rule_list next_allowances;
    uint32_t next_flags;
    // The deployment whose leave asked for this set, for the log.
    std::string leaving;
    // A reset whose failure is logged.
    bool log_failure;
    // The parts changed while it ran: the set of the parts as they stand is owed after it.
    bool superseded;
    // Its deployment was updated while it ran: what it puts in force carries the allowances
    // from before, so the deployment stays stale and its next check makes them again.
    bool restaled;
    // The set was forgotten (the device went and the firewall with it) while it ran: what it put
    // in force is no record, and a reset is owed.
    bool forgotten;
};

namespace {

bool uses_hybrid_spa(const deployment* dep) {
    for (const site* s : dep->sites)
        if (!s->spa_mode.empty() && spa_is_hybrid_mode(s->spa_mode.c_str()))
            return true;
    return false;
}

void append_address(std::vector<std::string>& out, const sockaddr_storage& ss) {
    std::string text = ip_sockaddr_text(ss);
    if (!text.empty())
        out.push_back(std::move(text));
}

// The addresses the gateway's own look-up gave (the one in use, then those still queued): a
// tunnel must reach them even when the excluded-routes state resolved the name differently.
std::vector<std::string> gateway_record_addresses(const gateway* gw) {
    std::vector<std::string> out;
    append_address(out, gw->addr);
    for (const gateway_address& ga : gw->queue)
        append_address(out, ga.addr);
    return out;
}

// The knock ports of the hybrid SPA mode: a DNS query and a DTLS ClientHello.
void append_knock_ports(firewall_rule_list& list, const std::string& ip) {
    firewall_append_allowance(list, FW_PROTO_UDP, ip, 53, 1);
    firewall_append_allowance(list, FW_PROTO_UDP, ip, 443, 1);
}

void append_controllers(firewall_rule_list& list, const deployment* dep,
                        const allowance_addresses& addrs, bool hybrid) {
    for (const std::string& text : dep->controllers) {
        std::optional<controller_host> ch = deployment_controller_host_of(text);
        if (!ch)
            continue;
        const char* host = ch->host.c_str();
        const int port = ch->port;
        if (ip_is_localhost_form(host))
            continue;
        for (const std::string& ip : addrs.of_host(host)) {
            if (hybrid)
                append_knock_ports(list, ip);
            firewall_append_allowance(list, FW_PROTO_TCP, ip,
                                      port < 0 ? 443 : static_cast<uint32_t>(port), 0);
        }
    }
}

void append_gateways(firewall_rule_list& list, const deployment* dep,
                     const allowance_addresses& addrs, bool hybrid) {
    for (const site* s : dep->sites) {
        for (const gateway* gw : s->gateways) {
            if (ip_is_localhost_form(gw->host))
                continue;
            std::vector<std::string> ips = addrs.of_host(gw->host.c_str());
            for (std::string& ip : gateway_record_addresses(gw))
                ips.push_back(std::move(ip));
            for (const std::string& ip : ips) {
                if (hybrid)
                    append_knock_ports(list, ip);
                if (gw->protocol & GATEWAY_PROTO_TLS)
                    firewall_append_allowance(list, FW_PROTO_TCP, ip, gw->port, 0);
                if (gw->protocol & GATEWAY_PROTO_DTLS)
                    firewall_append_allowance(list, FW_PROTO_UDP, ip, gw->port, 0);
            }
        }
    }
}

void append_excluded_networks(firewall_rule_list& list, const deployment* dep) {
    for (const site* s : dep->sites) {
        for (const std::string& key : s->excluded_routes) {
            size_t slash = key.find('/');
            if (slash == std::string::npos)
                continue;
            std::string address = key.substr(0, slash);
            uint32_t prefix = 0;
            uint32_t width = address.find(':') != std::string::npos ? 128 : 32;
            if (!ip_parse_decimal(std::string_view(key).substr(slash + 1), UINT32_MAX, &prefix) ||
                prefix > width) {
                log_logf(LOG_LEVEL_ERROR, "[%s]: found bad excluded route: %s", s->id.c_str(),
                         key.c_str());
                continue;
            }
            firewall_append_allowance(list, FW_PROTO_ANY, address, prefix, 0);
        }
    }
}

bool all_sites_up(const deployment* dep) {
    for (const site* s : dep->sites)
        if (s->status != SITE_STATUS_UP)
            return false;
    return true;
}

bool firewall_due(const deployment* dep) {
    return !dep->fw_rules.empty() || deployment_has_default_dns(dep);
}

bool has_equal(const firewall_rule_list& list, const firewall_rule* rule) {
    for (const firewall_rule* have : list.rules)
        if (firewall_rule_cmp(have, rule) == 0)
            return true;
    return false;
}

// One deployment's part of a set: its allowances, its rules and its flag word.
struct set_part {
    const std::vector<firewall_rule*>* allowances;
    const std::vector<firewall_rule*>* rules;
    uint32_t flags;
};

// The set of the parts in order: every part's allowances (a rule equal to one already taken is
// left out), then every part's rules.
firewall_rule_list compose(const std::vector<set_part>& parts, uint32_t* flags) {
    firewall_rule_list set;
    *flags = 0;
    for (const set_part& part : parts) {
        *flags |= part.flags;
        for (const firewall_rule* rule : *part.allowances)
            if (!has_equal(set, rule))
                set.rules.push_back(firewall_rule_copy(rule));
    }
    for (const set_part& part : parts)
        for (const firewall_rule* rule : *part.rules)
            set.rules.push_back(firewall_rule_copy(rule));
    return set;
}

// The parts of every deployment in the set, in deployment order, with *joining's part (when
// given) in place of what that deployment had, and without *leaving.
std::vector<set_part> parts_of(const struct loop* lp, const deployment* joining,
                               const std::vector<firewall_rule*>* joining_allowances,
                               uint32_t joining_flags, const deployment* leaving) {
    std::vector<set_part> parts;
    bool joined = false;
    for (const deployment* d : lp->deployments) {
        if (d == leaving)
            continue;
        if (d == joining) {
            parts.push_back({joining_allowances, &d->fw_rules, joining_flags});
            joined = true;
        } else if (d->fw->in_set) {
            parts.push_back({&d->fw->allowances.rules, &d->fw_rules, d->fw->flags});
        }
    }
    if (joining != nullptr && !joined)
        parts.push_back({joining_allowances, &joining->fw_rules, joining_flags});
    return parts;
}

// The back end kills a helper that runs as long as this: a failure that took that long was one.
constexpr uint64_t HELPER_TIMEOUT_NS = uint64_t{COMMAND_TIMEOUT_S} * 1000000000ull;

enum class outcome { applied, failed, timed_out };

// The interface an application names: the device's, or while it is away (a ringfence held
// through its release), the one the rules in force name.
const char* set_ifname(const struct loop* lp) {
    return lp->ifname[0] != '\0' ? lp->ifname : lp->fw_set->ifname;
}

bool retry_due(const struct loop* lp) {
    return host_retry_due(lp->fw_set->retry);
}

// A failure puts the next application off: a set_fw that hangs holds the loop for its whole
// time-out every time it runs.
void put_off_retry(struct loop* lp) {
    host_retry_failed(lp->fw_set->retry);
}

// Whether the deployment's ringfence is owed or in the set: its rules asked for one (a default
// DNS entry alone asks only for the redirect).
bool wants_fence(const deployment* d, const deployment* joining) {
    return !d->fw_rules.empty() && (d == joining || d->fw->in_set || d->fw->fenced);
}

void drop_fence(struct loop* lp) {
    firewall_set& fs = *lp->fw_set;
    fs.fenced = 0;
    firewall_rules_free(fs.fence.rules);
    for (deployment* d : lp->deployments)
        d->fw->fenced = 0;
}

allowance_addresses state_addresses(const excl_routes* excl);

// The fence's allowances: what the tunnels themselves need of every deployment whose ringfence
// is owed (the host's DNS servers, the controllers, the gateways with the knock ports), without
// the excluded networks and the deployments' own rules.
firewall_rule_list fence_allowances(const struct loop* lp, const deployment* joining) {
    firewall_rule_list list;
    for (const deployment* d : lp->deployments) {
        if (!wants_fence(d, joining))
            continue;
        allowance_addresses addrs = state_addresses(d->excl);
        for (const std::string& ip : addrs.dns) {
            firewall_append_allowance(list, FW_PROTO_UDP, ip, 53, 1);
            firewall_append_allowance(list, FW_PROTO_TCP, ip, 53, 1);
        }
        bool hybrid = uses_hybrid_spa(d);
        append_controllers(list, d, addrs, hybrid);
        append_gateways(list, d, addrs, hybrid);
    }
    return list;
}

bool same_rules(const std::vector<firewall_rule*>& a, const std::vector<firewall_rule*>& b);

// A ringfence is owed while no set has gone in since the firewall was last reset: the fence goes
// in and holds until a set replaces it, so that nothing leaves outside the tunnel but what the
// tunnels need. (After a set went in, a failed run leaves that set in force.) A helper that
// timed out would most likely hang as long again; the next failure that is no time-out puts the
// fence in.
void fence_owed(struct loop* lp, const deployment* joining, outcome how) {
    firewall_set& fs = *lp->fw_set;
    if (fs.applied || fs.set_in_place || how == outcome::timed_out)
        return;
    if (std::none_of(lp->deployments.begin(), lp->deployments.end(),
                     [&](const deployment* d) { return wants_fence(d, joining); }))
        return;
    firewall_rule_list list = fence_allowances(lp, joining);
    if (!fs.fenced || !same_rules(list.rules, fs.fence.rules)) {
        const std::string ifname = set_ifname(lp);
        if (!lp->api->apply_firewall(ifname.c_str(), list.rules, FW_FLAG_FENCE)) {
            log_logf(LOG_LEVEL_WARN, "Failed to put the FW fence in force");
            return;
        }
        if (!fs.fenced)
            log_logf(
                LOG_LEVEL_WARN,
                "FW rules not in force: only the tunnel and %zu allowances pass until they are",
                list.rules.size());
        fs.fenced = 1;
        fs.fence = std::move(list);
        util_copy_text(fs.ifname, ifname.c_str());
    }
    for (deployment* d : lp->deployments)
        if (wants_fence(d, joining))
            d->fw->fenced = 1;
}

// A deployment whose allowances are in the fence left before its rules went in: the fence goes
// when no ringfence is owed any more (the reset is owed until it succeeded), and is made without
// the deployment otherwise.
void owe_reset(struct loop* lp);
bool busy(const struct loop* lp);
void fence_without(struct loop* lp) {
    firewall_set& fs = *lp->fw_set;
    if (!fs.fenced)
        return;
    if (std::none_of(lp->deployments.begin(), lp->deployments.end(),
                     [](const deployment* d) { return wants_fence(d, nullptr); })) {
        owe_reset(lp);
        return;
    }
    // The fence is made again once the change under way is done; until then it holds the
    // allowances of the deployment that left as well.
    if (!busy(lp))
        fence_owed(lp, nullptr, outcome::failed);
}

// The set went in: it becomes the record of what is applied, nothing is owed any more, and checks
// of the previous set that are still under way no longer count.
void record_set(struct loop* lp, firewall_rule_list set, uint32_t flags, const char* ifname,
                const deployment* cause) {
    firewall_set& fs = *lp->fw_set;
    fs.rules = std::move(set);
    fs.flags = flags;
    fs.applied = 1;
    fs.set_in_place = 1;
    util_copy_text(fs.ifname, ifname);
    fs.owed = 0;
    host_retry_forget(fs.retry);
    // The set replaced the fence.
    drop_fence(lp);
    for (deployment* d : lp->deployments)
        if (d != cause && d->fw->in_set)
            verify_reset(d);
}

fw_job* new_job(fw_purpose purpose, firewall_rule_list set, uint32_t flags, deployment* dep) {
    auto* job = util_record_new<fw_job>();
    job->purpose = purpose;
    job->rules = std::move(set);
    job->flags = flags;
    job->dep = dep;
    return job;
}

void job_free(fw_job* job) noexcept {
    util_secure_free(job);
}

void run_job(uv_work_t* work) noexcept {
    auto* job = static_cast<fw_job*>(work->data);
    const uint64_t start = clock_now_nanos();
    job->result = job->purpose == fw_purpose::reset
                      ? job->api->reset_firewall()
                      : job->api->apply_firewall(job->ifname, job->rules.rules, job->flags);
    job->took_ns = clock_now_nanos() - start;
}

void finish_job(struct loop* lp, fw_job* job);

void job_done(uv_work_t* work, int status) noexcept {
    auto* job = static_cast<fw_job*>(work->data);
    struct loop* lp = job->lp;
    if (lp == nullptr) {
        job_free(job);
        return;
    }
    lp->fw_set->job = nullptr;
    // A job withdrawn before it ran changed nothing: the firewall was forgotten meanwhile.
    if (status != UV_ECANCELED)
        finish_job(lp, job);
    job_free(job);
    // What waited for this change goes on now rather than at the next check.
    firewall_set_check(lp);
}

// Starts the change: on a worker where the back end's helpers may hang, else here, so that it
// has completed when this returns. Either way its completion runs on the loop thread.
void start_job(struct loop* lp, fw_job* job) {
    firewall_set& fs = *lp->fw_set;
    job->lp = lp;
    job->api = lp->api;
    util_copy_text(job->ifname, set_ifname(lp));
    job->work.data = job;
    if (lp->api->runs_helpers) {
        // A check under way would look at the firewall while it changes (and no check starts
        // before the change is done, checked_set).
        for (deployment* d : lp->deployments)
            if (d->fw->in_set || d == job->dep)
                verify_reset(d);
        int err = uv_queue_work(lp->uv, &job->work, run_job, job_done);
        if (err == 0) {
            job->queued = true;
            fs.job = job;
            return;
        }
        log_logf(LOG_LEVEL_WARN, "uv_queue_work: %d %s", err, util_error_text(err));
    }
    fs.job = job;
    run_job(&job->work);
    fs.job = nullptr;
    finish_job(lp, job);
    job_free(job);
}

bool busy(const struct loop* lp) {
    return lp->fw_set->job != nullptr;
}

// The parts changed: their set is owed, also after the change under way.
void owe_parts(struct loop* lp) {
    lp->fw_set->owed = 1;
    if (fw_job* job = lp->fw_set->job)
        job->superseded = true;
}

bool has_parts(const struct loop* lp) {
    for (const deployment* d : lp->deployments)
        if (d->fw->in_set)
            return true;
    return false;
}

// A failed application may have changed the host's firewall part of the way, so after it nothing
// is known to be in force and checks begun before no longer count: the set in force before is
// applied again at once. Should that fail too, or follow a time-out (it would hang as long), the
// parts in the set are owed, and the next check applies them once the back-off has run out.
void application_failed(struct loop* lp, outcome how, const deployment* joining = nullptr) {
    put_off_retry(lp);
    firewall_set& fs = *lp->fw_set;
    if (!fs.applied) {
        fence_owed(lp, joining, how);
        return;
    }
    fs.applied = 0;
    for (deployment* d : lp->deployments)
        if (d->fw->in_set)
            verify_reset(d);
    if (how != outcome::timed_out) {
        firewall_rule_list before;
        for (const firewall_rule* rule : fs.rules.rules)
            before.rules.push_back(firewall_rule_copy(rule));
        start_job(lp, new_job(fw_purpose::restore, std::move(before), fs.flags, nullptr));
        return;
    }
    log_logf(LOG_LEVEL_WARN, "Applying the FW rules timed out: tried again in %u s",
             fs.retry.wait_s);
    fs.owed = has_parts(lp) ? 1 : 0;
    fence_owed(lp, joining, how);
}

// The set in force before went in again, or did not.
void restore_done(struct loop* lp, bool ok) {
    if (ok) {
        lp->fw_set->applied = 1;
        return;
    }
    log_logf(LOG_LEVEL_WARN, "Failed to apply the FW rules in force before again");
    lp->fw_set->owed = has_parts(lp) ? 1 : 0;
}

// The set of the parts as they stand, for an owed application (asked for by the leave of the
// deployment named, when one is).
void apply_owed(struct loop* lp, const char* leaving = nullptr) {
    std::vector<set_part> parts = parts_of(lp, nullptr, nullptr, 0, nullptr);
    if (parts.empty()) {
        lp->fw_set->owed = 0;
        return;
    }
    uint32_t flags = 0;
    firewall_rule_list set = compose(parts, &flags);
    fw_job* job = new_job(fw_purpose::owed, std::move(set), flags, nullptr);
    if (leaving != nullptr)
        job->leaving = leaving;
    start_job(lp, job);
}

void drop_part(deployment* dep) {
    dep->fw->in_set = 0;
    dep->fw->flags = 0;
    dep->fw->stale = 0;
    firewall_rules_free(dep->fw->allowances.rules);
}

bool same_rules(const std::vector<firewall_rule*>& a, const std::vector<firewall_rule*>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (firewall_rule_cmp(a[i], b[i]) != 0)
            return false;
    return true;
}

// One step of a refresh: the set with the deployment's part made of these allowances (then, after
// the first step, of the next ones); a failure puts the set in force before back.
void start_refresh_step(deployment* dep, fw_purpose step, firewall_rule_list allowances,
                        uint32_t flags, firewall_rule_list next_allowances, uint32_t next_flags,
                        bool superseded, bool restaled = false) {
    struct loop* lp = deployment_loop(dep);
    uint32_t set_flags = 0;
    firewall_rule_list set =
        compose(parts_of(lp, dep, &allowances.rules, flags, nullptr), &set_flags);
    fw_job* job = new_job(step, std::move(set), set_flags, dep);
    job->allowances = std::move(allowances);
    job->part_flags = flags;
    job->next_allowances = std::move(next_allowances);
    job->next_flags = next_flags;
    job->superseded = superseded;
    job->restaled = restaled;
    start_job(lp, job);
}

bool any_part_in_set(const struct loop* lp) {
    for (const deployment* d : lp->deployments)
        if (d->fw->in_set)
            return true;
    return false;
}

// Resets the host's firewall for an owed reset; a failure puts the next attempt off.
void reset_owed_firewall(struct loop* lp, bool log_failure) {
    fw_job* job = new_job(fw_purpose::reset, {}, 0, nullptr);
    job->log_failure = log_failure;
    start_job(lp, job);
}

void reset_done(struct loop* lp, const fw_job* job) {
    if (!job->result) {
        host_retry_failed(lp->fw_set->reset_retry);
        if (job->log_failure)
            log_logf(LOG_LEVEL_WARN, "Failed to reset the FW rules");
        return;
    }
    lp->fw_set->reset_owed = 0;
    host_retry_forget(lp->fw_set->reset_retry);
}

// Nothing of the service's is to stay in the firewall: what is recorded goes, and the reset is
// owed until it succeeded. A change still under way is done first (the check after it resets).
void owe_reset(struct loop* lp) {
    firewall_set_forget(lp);
    lp->fw_set->reset_owed = 1;
    if (!busy(lp))
        reset_owed_firewall(lp, true);
}

// What a completed change leaves: the record of the set in force, the deployment's part, what is
// owed, and the next step of a refresh.
void finish_job(struct loop* lp, fw_job* job) {
    firewall_set& fs = *lp->fw_set;
    if (job->forgotten) {
        // Forgotten while it ran (the device went, or the last part): an application may have
        // put rules in force after the reset that went with it, so a reset is owed.
        if (job->purpose != fw_purpose::reset)
            fs.reset_owed = 1;
        return;
    }
    if (job->purpose == fw_purpose::reset) {
        reset_done(lp, job);
        return;
    }
    if (job->purpose == fw_purpose::restore) {
        restore_done(lp, job->result);
        return;
    }
    deployment* dep = job->dep;
    if (!job->result) {
        application_failed(lp,
                           job->took_ns >= HELPER_TIMEOUT_NS ? outcome::timed_out : outcome::failed,
                           job->purpose == fw_purpose::join ? dep : nullptr);
        if (!job->leaving.empty())
            log_logf(LOG_LEVEL_WARN, "Failed to apply FW rules without deployment %s",
                     job->leaving.c_str());
        else if (dep != nullptr && job->purpose == fw_purpose::refresh_both)
            log_logf(LOG_LEVEL_WARN, "[%s] Failed to apply updated FW allowances", dep->id.c_str());
        else if (dep != nullptr && job->purpose == fw_purpose::refresh_new)
            log_logf(LOG_LEVEL_WARN, "[%s] Failed to remove old FW allowances", dep->id.c_str());
        return;
    }
    record_set(lp, std::move(job->rules), job->flags, job->ifname,
               job->purpose == fw_purpose::join ? dep : nullptr);
    if (dep != nullptr) {
        deployment_firewall& part = *dep->fw;
        switch (job->purpose) {
        case fw_purpose::join:
            part.applied = 1;
            part.in_set = 1;
            part.allowances = std::move(job->allowances);
            part.flags = job->part_flags;
            break;
        case fw_purpose::refresh_both:
            part.allowances = std::move(job->allowances);
            part.flags |= job->part_flags;
            break;
        case fw_purpose::refresh_new:
            part.allowances = std::move(job->allowances);
            part.flags = job->part_flags;
            if (!job->restaled)
                part.stale = 0;
            break;
        default:
            break;
        }
    }
    if (job->superseded) {
        if (!has_parts(lp)) {
            // The only part it carried left meanwhile.
            owe_reset(lp);
            return;
        }
        fs.owed = 1;
    }
    if (dep != nullptr && job->purpose == fw_purpose::refresh_both)
        start_refresh_step(dep, fw_purpose::refresh_new, std::move(job->next_allowances),
                           job->next_flags, {}, 0, job->superseded, job->restaled);
}

// What the integrity checks find in force with the deployment's part (host-verify.h).
bool checked_set(const deployment* dep, firewall_rule_list* rules, uint32_t* flags) {
    // While the firewall changes, what it holds is neither the old set nor yet the new one.
    return dep->fw->applied && !busy(deployment_loop(dep)) &&
           firewall_set_copy(deployment_loop(dep), rules, flags);
}

// Text of a server list for the log.
std::string server_text(const std::vector<std::string>& servers) {
    std::string out;
    for (const std::string& s : servers)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}

} // namespace

// One query of the host's DNS servers on the worker pool. The worker touches only the job's
// interface name, operation and result; the rest belongs to the loop thread.
struct host_dns_query {
    uv_work_t work;
    struct loop* lp; // null once detached: the completion only releases the job
    char ifname[16];
    std::vector<std::string> (*get_dns_servers)(const char*);
    std::vector<std::string> servers;
};

namespace {

void query_free(host_dns_query* q) noexcept {
    util_secure_free(q);
}

void async_query_dns(uv_work_t* work) noexcept {
    auto* q = static_cast<host_dns_query*>(work->data);
    q->servers = q->get_dns_servers(q->ifname);
}

void async_query_dns_done(uv_work_t* work, int status) noexcept {
    auto* q = static_cast<host_dns_query*>(work->data);
    struct loop* lp = q->lp;
    if (status != UV_ECANCELED && lp != nullptr) {
        lp->fw_set->dns_query = nullptr;
        firewall_set_host_dns(lp, q->servers);
        // Excluded-routes states made while the servers were unknown go on, with them or not.
        for (deployment* d : lp->deployments)
            excl_routes_dns_answered(d->excl);
    }
    query_free(q);
}

// The addresses of the deployment's excluded-routes state.
allowance_addresses state_addresses(const excl_routes* excl) {
    return {excl_routes_get_dns_ips(excl),
            [excl](const char* host) { return excl_routes_get_host_ips(excl, host); }};
}

} // namespace

deployment_firewall* record_part_new(record_part_of<deployment_firewall>) {
    return util_record_new<deployment_firewall>();
}

void record_part_free(deployment_firewall* part) noexcept {
    util_secure_free(part);
}

firewall_set* record_part_new(record_part_of<firewall_set>) {
    return util_record_new<firewall_set>();
}

void record_part_free(firewall_set* part) noexcept {
    if (host_dns_query* q = part->dns_query) {
        q->lp = nullptr;
        (void)uv_cancel(reinterpret_cast<uv_req_t*>(&q->work));
    }
    if (fw_job* job = part->job) {
        job->lp = nullptr;
        (void)uv_cancel(reinterpret_cast<uv_req_t*>(&job->work));
    }
    util_secure_free(part);
}

int firewall_rule_cmp(const firewall_rule* a, const firewall_rule* b) {
    if (a->action != b->action || a->protocol != b->protocol || a->direction != b->direction ||
        a->flag != b->flag || a->hosts.size() != b->hosts.size() ||
        a->ports.size() != b->ports.size())
        return 1;
    for (size_t i = 0; i < a->hosts.size(); ++i)
        if (a->hosts[i].prefix != b->hosts[i].prefix || a->hosts[i].address != b->hosts[i].address)
            return 1;
    for (size_t i = 0; i < a->ports.size(); ++i)
        if (a->ports[i].low != b->ports[i].low || a->ports[i].high != b->ports[i].high)
            return 1;
    return 0;
}

void firewall_append_allowance(firewall_rule_list& list, uint8_t protocol,
                               const std::string& address, uint32_t value, uint8_t flag) {
    firewall_rule* rule = util_record_new<firewall_rule>();
    rule->action = FW_ACTION_ALLOW;
    rule->protocol = protocol;
    rule->direction = FW_DIR_OUT;
    rule->flag = flag;
    bool v6 = address.find(':') != std::string::npos;
    if (protocol == FW_PROTO_ANY) {
        rule->hosts.push_back({static_cast<uint8_t>(value), address});
    } else {
        rule->hosts.push_back({static_cast<uint8_t>(v6 ? 128 : 32), address});
        rule->ports.push_back({static_cast<uint16_t>(value), static_cast<uint16_t>(value)});
    }
    if (has_equal(list, rule))
        firewall_rule_free(rule);
    else
        list.rules.push_back(rule);
}

firewall_rule_list firewall_allowances(const deployment* dep, const allowance_addresses& addrs) {
    firewall_rule_list list;
    for (const std::string& ip : addrs.dns) {
        firewall_append_allowance(list, FW_PROTO_UDP, ip, 53, 1);
        firewall_append_allowance(list, FW_PROTO_TCP, ip, 53, 1);
    }
    bool hybrid = uses_hybrid_spa(dep);
    append_controllers(list, dep, addrs, hybrid);
    append_gateways(list, dep, addrs, hybrid);
    append_excluded_networks(list, dep);
    return list;
}

void deployment_apply_firewall(deployment* dep) {
    if (!firewall_due(dep))
        return;
    struct loop* lp = deployment_loop(dep);
    if (dep->fw->applied || !excl_routes_lookup_ready(dep->excl) || !all_sites_up(dep) ||
        !retry_due(lp) || busy(lp))
        return;
    uint32_t flags = deployment_has_default_dns(dep) ? uint32_t{FW_FLAG_REDIRECT_DNS} : 0u;
    // A default DNS entry alone asks only for the redirect: no allowances, no rules.
    firewall_rule_list allowances;
    if (!dep->fw_rules.empty())
        allowances = firewall_allowances(dep, state_addresses(dep->excl));
    uint32_t set_flags = 0;
    firewall_rule_list set =
        compose(parts_of(lp, dep, &allowances.rules, flags, nullptr), &set_flags);
    verify_watch_firewall(dep, checked_set);
    // On failure the others' rules stay in force; this part is tried again after the back-off,
    // and while nothing is in force the fence holds.
    fw_job* job = new_job(fw_purpose::join, std::move(set), set_flags, dep);
    job->allowances = std::move(allowances);
    job->part_flags = flags;
    start_job(lp, job);
}

void firewall_refresh(deployment* dep) {
    if (!dep->fw->stale)
        return;
    // A part going in while its deployment was updated carries the allowances from before the
    // update: it is made again once it is in.
    if (busy(deployment_loop(dep)))
        return;
    if (!dep->fw->in_set || !dep->fw->applied) {
        // The next application makes the whole part anyway.
        dep->fw->stale = 0;
        return;
    }
    if (!excl_routes_lookup_ready(dep->excl) || !retry_due(deployment_loop(dep)))
        return;
    uint32_t flags = deployment_has_default_dns(dep) ? uint32_t{FW_FLAG_REDIRECT_DNS} : 0u;
    firewall_rule_list allowances;
    if (!dep->fw_rules.empty())
        allowances = firewall_allowances(dep, state_addresses(dep->excl));
    if (flags == dep->fw->flags && same_rules(allowances.rules, dep->fw->allowances.rules)) {
        dep->fw->stale = 0;
        return;
    }
    // Old and new together first, so that no connection that either set of allowances lets
    // through is cut while the set changes; a failure leaves the deployment's share stale, and
    // the first check after the back-off tries again.
    firewall_rule_list both;
    for (const firewall_rule* rule : dep->fw->allowances.rules)
        both.rules.push_back(firewall_rule_copy(rule));
    for (const firewall_rule* rule : allowances.rules)
        if (!has_equal(both, rule))
            both.rules.push_back(firewall_rule_copy(rule));
    start_refresh_step(dep, fw_purpose::refresh_both, std::move(both), flags | dep->fw->flags,
                       std::move(allowances), flags, false);
}

void firewall_mark_stale(deployment* dep) {
    struct loop* lp = deployment_loop(dep);
    fw_job* job = lp != nullptr ? lp->fw_set->job : nullptr;
    const bool changing = job != nullptr && job->dep == dep;
    if (changing)
        job->restaled = true;
    dep->fw->stale = dep->fw->in_set || changing ? 1 : 0;
}

void firewall_mark_unapplied(deployment* dep) {
    dep->fw->applied = 0;
    // A part going in while the device gets its addresses goes in again after.
    struct loop* lp = deployment_loop(dep);
    if (lp != nullptr && lp->fw_set->job != nullptr && lp->fw_set->job->dep == dep)
        lp->fw_set->job->superseded = true;
}

void firewall_set_leave(deployment* dep) {
    struct loop* lp = deployment_loop(dep);
    // A change of its part under way carries it: the set without it is owed after that change.
    if (lp != nullptr && lp->fw_set->job != nullptr && lp->fw_set->job->dep == dep) {
        lp->fw_set->job->dep = nullptr;
        lp->fw_set->job->superseded = true;
    }
    const bool fenced = std::exchange(dep->fw->fenced, 0) != 0;
    if (!dep->fw->in_set) {
        if (fenced && lp != nullptr)
            fence_without(lp);
        return;
    }
    drop_part(dep);
    if (lp == nullptr)
        return;
    if (!has_parts(lp)) {
        owe_reset(lp);
        return;
    }
    // The others' parts go in as they are, whether or not their sites are up. Until that worked,
    // the set in force before (the freed deployment's rules with the others') stays: a reset
    // would leave the others without their rules.
    owe_parts(lp);
    if (!retry_due(lp))
        log_logf(LOG_LEVEL_INFO, "FW rules without deployment %s wait for the back-off",
                 dep->id.c_str());
    else if (!busy(lp))
        apply_owed(lp, dep->id.c_str());
}

void firewall_set_forget(struct loop* lp) {
    if (fw_job* job = lp->fw_set->job) {
        job->forgotten = true;
        job->dep = nullptr;
        // Not started yet: it never will be.
        if (job->queued)
            (void)uv_cancel(reinterpret_cast<uv_req_t*>(&job->work));
    }
    for (deployment* d : lp->deployments) {
        drop_part(d);
        d->fw->applied = 0;
    }
    firewall_set& fs = *lp->fw_set;
    firewall_rules_free(fs.rules.rules);
    drop_fence(lp);
    fs.set_in_place = 0;
    fs.flags = 0;
    fs.applied = 0;
    fs.owed = 0;
    host_retry_forget(fs.retry);
    host_retry_forget(fs.reset_retry);
}

void firewall_set_device_released(struct loop* lp) {
    // The operator holds the ringfence of the deployments that still exist: it stays in force,
    // and each part goes in again with the next device once its sites are up.
    firewall_set& fs = *lp->fw_set;
    // A ringfence still going in on a worker is held as well: it is on the host once its helper
    // is done, and goes in again after it.
    fw_job* job = fs.job;
    const bool joining = job != nullptr && !job->forgotten && job->purpose == fw_purpose::join &&
                         job->dep != nullptr && wants_fence(job->dep, job->dep);
    if (native_ringfence_hold() && (fs.applied || fs.set_in_place || fs.fenced || joining) &&
        (joining || std::any_of(lp->deployments.begin(), lp->deployments.end(),
                                [](const deployment* d) { return wants_fence(d, nullptr); }))) {
        log_logf(LOG_LEVEL_INFO, "Holding the FW rules through the release of the device");
        for (deployment* d : lp->deployments)
            d->fw->applied = 0;
        if (job != nullptr)
            job->superseded = true;
        return;
    }
    // A set that was in force, one whose application failed part of the way, or rules whose
    // reset is owed already: any of them may still be on the host.
    const bool owed =
        lp->fw_set->applied || lp->fw_set->reset_owed || lp->fw_set->fenced || any_part_in_set(lp);
    if (owed)
        owe_reset(lp);
    else
        firewall_set_forget(lp);
}

void firewall_set_check(struct loop* lp) {
    // The change under way first: its completion checks again.
    if (busy(lp))
        return;
    if (lp->fw_set->owed && retry_due(lp))
        apply_owed(lp);
    if (!lp->fw_set->reset_owed || busy(lp))
        return;
    if (lp->fw_set->applied) {
        // The set applied since replaced the rules the reset was to remove.
        lp->fw_set->reset_owed = 0;
        host_retry_forget(lp->fw_set->reset_retry);
        return;
    }
    // A part in the set without a set in force is applied again at its deployment's next check:
    // a reset now would only cut what it lets through.
    if (any_part_in_set(lp) || !host_retry_due(lp->fw_set->reset_retry))
        return;
    reset_owed_firewall(lp, false);
}

void firewall_set_owe_start_reset(struct loop* lp) {
    lp->fw_set->reset_owed = 1;
}

bool firewall_set_copy(const struct loop* lp, firewall_rule_list* rules, uint32_t* flags) {
    firewall_rules_free(rules->rules);
    *flags = lp->fw_set->flags;
    if (!lp->fw_set->applied)
        return false;
    for (const firewall_rule* rule : lp->fw_set->rules.rules)
        rules->rules.push_back(firewall_rule_copy(rule));
    return true;
}

bool firewall_set_watch_dns(struct loop* lp) {
    if (lp->fw_set->dns_query != nullptr)
        return true;
    auto* q = util_record_new<host_dns_query>();
    q->lp = lp;
    util_copy_text(q->ifname, lp->ifname);
    q->get_dns_servers = lp->api->get_dns_servers;
    q->work.data = q;
    int err = uv_queue_work(lp->uv, &q->work, async_query_dns, async_query_dns_done);
    if (err != 0) {
        log_logf(LOG_LEVEL_WARN, "uv_queue_work: %d %s", err, util_error_text(err));
        query_free(q);
        return false;
    }
    lp->fw_set->dns_query = q;
    return true;
}

const std::vector<std::string>* firewall_set_known_host_dns(const struct loop* lp) {
    return lp->fw_set->host_dns_known ? &lp->fw_set->host_dns : nullptr;
}

void firewall_set_host_dns(struct loop* lp, const std::vector<std::string>& servers) {
    if (servers.empty())
        return;
    for (deployment* d : lp->deployments)
        if (!deployment_has_default_dns(d) && excl_routes_update_dns(d->excl, servers))
            d->fw->stale = 1;
    firewall_set& fs = *lp->fw_set;
    if (fs.host_dns_known && fs.host_dns == servers)
        return;
    log_logf(fs.host_dns_known ? LOG_LEVEL_INFO : LOG_LEVEL_DEBUG, "The host's DNS servers%s: %s",
             fs.host_dns_known ? " changed" : "", server_text(servers).c_str());
    fs.host_dns = servers;
    fs.host_dns_known = 1;
    // The redirect in force sends what goes to the old servers into the tunnel and lets what
    // goes to the new ones pass: the set goes in again, with the servers as they are now. A
    // redirect already in force at the first answer may have been made from older ones.
    if (fs.applied && (fs.flags & FW_FLAG_REDIRECT_DNS) && has_parts(lp))
        owe_parts(lp);
    // A redirect going in now may have been made from the old servers.
    else if (fs.job != nullptr && (fs.job->flags & FW_FLAG_REDIRECT_DNS))
        fs.job->superseded = true;
}

// --- What the tests read (tests/support/records/host_parts.h) ----------------------------------

bool firewall_test_applied(const deployment* dep) {
    return dep->fw->applied != 0;
}

bool firewall_test_in_set(const deployment* dep) {
    return dep->fw->in_set != 0;
}

bool firewall_test_stale(const deployment* dep) {
    return dep->fw->stale != 0;
}

bool firewall_test_busy(const struct loop* lp) {
    return lp->fw_set->job != nullptr;
}

bool firewall_test_fenced(const struct loop* lp) {
    return lp->fw_set->fenced != 0;
}
