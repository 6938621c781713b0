// Site state: what a site's tunnel reports (connected, READY, closed) becomes the site's status,
// the tunnel device set-up for the first site, routes, DNS and firewall rules, the start of the
// deployment's other sites, dead gateway addresses and the client's status notifications (built
// here: the client hears of its deployment from the site alone). In express-connector mode the
// members of a parent site elect the master through which the parent's traffic flows.
#include <cstring>
#include <ctime>
#include <string>

#include <arpa/inet.h>

#include "clock.h"
#include "control-send.h"
#include "host-dns.h"
#include "host-firewall.h"
#include "host-routes.h"
#include "host-verify.h"
#include "ip.h"
#include "json-stream.h"
#include "log.h"
#include "loop-device.h"
#include "native.h"
#include "service-status.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace {

// The service's own message that tells a member's gateway it is the master.
constexpr const char* MASTER_ELECTED_MSG =
    "{\"jsonrpc\":\"2.0\",\"method\":\"master-elected\",\"params\":{},\"id\":4242424242}";

// True only for a tunnel marked connected and not closing; a null tunnel counts as not connected.
bool connected(const vpn* v) {
    return v != nullptr && (v->flags & VPN_FLAG_CONNECTED) && !(v->flags & VPN_FLAG_CLOSING);
}

// The send's result is ignored and the flag is set anyway, so the message goes out at most once
// until site_set_status clears the flag when the member goes down.
void send_master_elected(site* member) {
    (void)vpn_send_to(member->vpn, MASTER_ELECTED_MSG);
    member->master_elected_sent = 1;
}

// Opens and addresses the tunnel device for the site. False when any step failed.
bool device_setup(site* s) {
    // An empty or unparsable IPv6 text leaves has6 false, and an unparsable IPv4 text leaves ip4
    // at 0, so device_up and the stored addresses get "none" for that family.
    struct loop* lp = deployment_loop(s->deployment);
    deployment* dep = s->deployment;
    in6_addr ip6{};
    bool has6 = !s->ip6.empty() && inet_pton(AF_INET6, s->ip6.c_str(), &ip6) == 1;
    uint32_t ip4 = 0;
    if (!s->ip4.empty() && inet_pton(AF_INET, s->ip4.c_str(), &ip4) != 1)
        ip4 = 0;
    // The device is opened once per loop and reused; later calls only bring it up with the new
    // addresses.
    if (!loop_device_is_open(lp) && !loop_device_init(lp)) {
        log_logf(LOG_LEVEL_WARN, "Failed to initiate tun device");
        return false;
    }
    firewall_mark_unapplied(dep);
    verify_reset(dep);
    if (!lp->api->device_up(dep->conn, ip4, has6 ? ip6.s6_addr : nullptr)) {
        log_logf(LOG_LEVEL_WARN, "device_up failed");
        return false;
    }
    // If reading cannot start, the device is brought down again, so a failed set-up does not leave
    // it up; it stays open.
    if (!loop_device_read_start(lp)) {
        lp->api->device_down(dep->conn);
        return false;
    }
    control_conn* conn = dep->conn;
    conn->client_ip4 = ip4;
    // With no IPv6, the connection records the all-zero address.
    std::memcpy(conn->client_ip6, has6 ? ip6.s6_addr : in6addr_any.s6_addr, 16);
    if (!lp->has_ip4 && !lp->has_ip6) {
        lp->has_ip4 = ip4 != 0;
        lp->ip4 = ip4;
        lp->has_ip6 = has6;
        std::memcpy(lp->ip6, has6 ? ip6.s6_addr : in6addr_any.s6_addr, 16);
    }
    return true;
}

} // namespace

void site_mark_connected(site* s, vpn* v) {
    struct loop* lp = deployment_loop(s->deployment);
    deployment* dep = s->deployment;
    // In multi-user mode every connected site sets up the device; otherwise only a site that finds
    // the loop still without an address does.
    if ((lp->flags & LOOP_FLAG_MULTI_USER) || (!lp->has_ip4 && !lp->has_ip6)) {
        if (!device_setup(s)) {
            vpn_set_site_code(v, ERROR_CODE_GENERAL);
            vpn_close(v, "Failed to assign IP to tun device", true, false, true);
            return;
        }
    }
    loop_device_mark_active(lp, clock_now_seconds());
    control_send_status(dep, nullptr, false);
    // An express-connector member forwards its parent's login once, and only a successful send
    // sets login_sent; going down clears it for the next tunnel.
    if ((lp->flags & LOOP_FLAG_EXPRESS_CONNECTOR) && s->parent != nullptr && !s->login_sent &&
        !s->parent->login_msg.empty() && connected(v) &&
        vpn_send_to(v, s->parent->login_msg.c_str()))
        s->login_sent = 1;
}

void site_mark_up(site* s) {
    if (s == nullptr)
        return;
    struct loop* lp = deployment_loop(s->deployment);
    deployment* dep = s->deployment;
    site_set_status(s, SITE_STATUS_UP);
    if (gateway* gw = s->gateway) {
        // The app-health counters start from zero for the gateway that just became ready.
        gw->apps_total = gw->apps_unhealthy = 0;
        gw->apphealth_time = 0;
    }
    loop_device_mark_active(lp, clock_now_seconds());
    site_apply_routes(s);
    deployment_apply_dns(dep);
    // Once a site is up, each site of the deployment gets a step of its connection drive, and this
    // is how the other sites start.
    for (size_t i = 0; i < dep->sites.size(); ++i)
        site_check(dep->sites[i]);
    deployment_apply_firewall(dep);
    control_send_status(dep, nullptr, false);
}

void site_apply_dynamic_routes(site* s, route_key_list keys, uint64_t start) {
    site_update_dynamic_routes(s, std::move(keys), start);
    // DNS settings wait for a site up with its excluded hosts looked up, and a failed set_dns
    // for its retry: a change of routes is one more occasion for them.
    if (s->deployment != nullptr)
        deployment_apply_dns(s->deployment);
}

void site_mark_down(site* s, const char* reason, dead_mark dead, bool notify) {
    // An entry mark zeroes only the head entry. An address mark zeroes every entry whose whole
    // sockaddr_storage matches the head's bytes, port included: with a queue of A:443, B:443,
    // A:443, both A entries are marked.
    if (gateway* gw = s->gateway; gw != nullptr && dead != dead_mark::none) {
        if (!gw->queue.empty()) {
            if (dead == dead_mark::entry) {
                gw->queue.front().tcp_timeout_s = 0;
            } else {
                sockaddr_storage head = gw->queue.front().addr;
                for (gateway_address& entry : gw->queue)
                    if (std::memcmp(&entry.addr, &head, sizeof head) == 0)
                        entry.tcp_timeout_s = 0;
            }
        }
        // The time is stamped for either mark, even when the queue is empty.
        gw->last_tried = clock_now_seconds();
        log_logf(LOG_LEVEL_DEBUG, "[%s] gw %s marked dead", s->id.c_str(), gw->id.c_str());
    }
    site_set_status(s, SITE_STATUS_DOWN);
    // The tunnel is dropped before the status is sent, so the notification shows this site down.
    s->vpn = nullptr;
    s->reason = reason != nullptr ? reason : "";
    if (notify)
        control_send_status(s->deployment, nullptr, false);
    site_remove_active_routes(s);
}

void site_set_status(site* s, uint8_t status) {
    // A repeated status changes nothing: no new timestamp, no status-file update and no election.
    if (s->status == status)
        return;
    s->status = status;
    // Wall-clock seconds, unlike the clock_now_seconds stamps used elsewhere.
    s->status_since = static_cast<uint64_t>(std::time(nullptr));
    if (s->deployment != nullptr)
        service_status_changed(deployment_loop(s->deployment));
    site* parent = s->parent;
    if (parent == nullptr || !(deployment_loop(s->deployment)->flags & LOOP_FLAG_EXPRESS_CONNECTOR))
        return;
    // A member that goes down gives up its mastership and clears its login and election flags, so
    // a reconnect repeats both messages.
    if (status == SITE_STATUS_DOWN) {
        s->login_sent = 0;
        s->master_elected_sent = 0;
        if (parent->master == s)
            parent->master = nullptr;
    }
    // The current master stays unless another member has a strictly higher status value, so ties
    // keep it. If there is no master and every member is down, the first member is chosen, which
    // only sets the parent's status.
    site* master = parent->master;
    site* best = master;
    for (site* member : s->deployment->sites)
        if (member->parent == parent && (best == nullptr || member->status > best->status))
            best = member;
    if (best != nullptr)
        parent->status = best->status;
    // A new master is named only if it is not down. It is told only once it is up, has sent its
    // login and still has a tunnel; otherwise site_send_master_elect_maybe tells it later.
    if (best != nullptr && best != master && best->status != SITE_STATUS_DOWN) {
        parent->master = best;
        if (best->status == SITE_STATUS_UP && best->login_sent && !best->master_elected_sent &&
            best->vpn != nullptr)
            send_master_elected(best);
    }
    if (parent->status == SITE_STATUS_DOWN)
        parent->recent_ids.clear();
}

// Covers the case where the member became master before its login was sent or before it was up.
void site_send_master_elect_maybe(site* s) {
    if (s->status == SITE_STATUS_UP && s->parent != nullptr && s->parent->master == s &&
        s->login_sent && !s->master_elected_sent && s->vpn != nullptr)
        send_master_elected(s);
}

void deployment_report_applied_routes(deployment* dep) {
    if (deployment_loop(dep)->flags & LOOP_FLAG_PROGRESS_EVENTS)
        control_send(dep->conn, "\"method\": \"applied-routes\"");
}

void control_send_status(deployment* dep, const char* error, bool brief) {
    if (dep == nullptr || dep->conn == nullptr)
        return;
    control_conn* conn = dep->conn;
    struct loop* lp = conn->loop;
    // What the client hears of, the operator's status file shows too.
    service_status_changed(lp);
    bool multi = (lp->flags & LOOP_FLAG_MULTI_USER) != 0;
    bool express = (lp->flags & LOOP_FLAG_EXPRESS_CONNECTOR) != 0;
    std::string body =
        "\"method\": \"status\", \"params\": { \"id\": \"" + json_escape(dep->id) + "\"";
    if (lp->has_ip4 && !brief)
        body += ", \"ip4\": \"" + ip_text(AF_INET, multi ? &conn->client_ip4 : &lp->ip4) + "\"";
    if (lp->has_ip6 && !brief)
        body += ", \"ip6\": \"" + ip_text(AF_INET6, multi ? conn->client_ip6 : lp->ip6) + "\"";
    if (error != nullptr)
        body += ", \"error\": \"" + json_escape(error) + "\"";
    body += ", \"sites\": {";
    if (!brief) {
        bool first = true;
        for (site* s : dep->sites) {
            // In express-connector mode members are left out; their parent stands for them.
            if (express && s->parent != nullptr)
                continue;
            body += first ? "" : ",";
            first = false;
            body += " \"" + json_escape(s->id) + "\": {";
            // A parent with a master shows the master's tunnel state, with the gateway id taken
            // from the parent's master_gw_id.
            site* shown = express && s->master != nullptr ? s->master : s;
            const char* status = "down";
            bool gw_written = false;
            if (shown->gateway != nullptr) {
                const std::string& gw_id = shown != s ? s->master_gw_id : shown->gateway->id;
                body += "\"gw-id\": \"" + json_escape(gw_id) + "\"";
                gw_written = true;
                vpn* v = shown->vpn;
                if (v != nullptr && (v->flags & VPN_FLAG_CONNECTED) &&
                    !(v->flags & VPN_FLAG_CLOSING)) {
                    body += ", \"host\": \"" + json_escape(shown->gateway->host) +
                            "\", \"ip\": \"" + ip_sockaddr_text(shown->gateway->addr) + "\"";
                    if (v->server_version.protocol != 0)
                        body += ", \"protocol-version\": " +
                                std::to_string(static_cast<unsigned>(v->server_version.protocol));
                    // A site shown connected drops its stored error, so an old close reason is not
                    // reported again.
                    shown->reason.clear();
                    shown->code = 0;
                    // "up" needs the READY flag; a tunnel that is connected without it is shown as
                    // "connected".
                    status = (v->flags & VPN_FLAG_READY) ? "up" : "connected";
                }
            }
            body += std::string(gw_written ? "," : "") + " \"status\": \"" + status + "\"";
            if (!shown->reason.empty())
                body += ", \"error\": \"" + json_escape(shown->reason) +
                        "\", \"code\": " + std::to_string(static_cast<int>(shown->code));
            body += "}";
        }
    }
    body += "} }";
    // Only a change is sent. A brief message and a full one differ in text, so alternating between
    // them sends each one.
    if (body == conn->last_status)
        return;
    conn->last_status = body;
    control_send(conn, "%s", body.c_str());
}
