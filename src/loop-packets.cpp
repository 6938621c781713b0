// The device's packets to the tunnels, and the device's release with what goes with it. The
// device reads, checks and batches (loop-device.cpp); here each batch finds the tunnel of the
// site its destination belongs to, the tunnels' batch support decides whether packets may go
// together, and a device that fails takes every tunnel down.
#include "loop-packets.h"

#include <cstring>

#include <routing.h>

#include "byte-order.h"
#include "device-tun.h"
#include "host-dns.h"
#include "host-excluded.h"
#include "host-firewall.h"
#include "host-routes.h"
#include "log.h"
#include "loop-device.h"
#include "native.h"
#include "records.h"
#include "site.h"
#include "vpn.h"

namespace {

constexpr size_t IP4_HEADER = 20;
constexpr size_t IP6_HEADER = 40;

// The length of the IP packet at p (n bytes read) as its own header gives it, clamped to n.
size_t first_packet_length(const uint8_t* p, size_t n) {
    size_t len = n;
    if ((p[0] >> 4) == 4 && n >= IP4_HEADER)
        len = load_be16(p + 2);
    else if ((p[0] >> 4) == 6 && n >= IP6_HEADER)
        len = static_cast<size_t>(load_be16(p + 4)) + IP6_HEADER;
    return len < n ? len : n;
}

// A control connection whose tunnel address is the packet's source (multi-user mode).
const control_conn* client_of_source(const struct loop* lp, uint32_t family, const uint8_t* packet,
                                     size_t length) {
    for (const control_conn* c : lp->clients) {
        if (family == TUN_FAMILY_INET && length >= IP4_HEADER &&
            std::memcmp(packet + 12, &c->client_ip4, 4) == 0)
            return c;
        if (family == TUN_FAMILY_INET6 && length >= IP6_HEADER &&
            std::memcmp(packet + 8, c->client_ip6, 16) == 0)
            return c;
    }
    return nullptr;
}

bool batching_allowed(const struct loop* lp) {
    if (lp->flags & LOOP_FLAG_MULTI_USER)
        return false;
    for (const deployment* dep : lp->deployments)
        if (!deployment_has_batch_support(dep))
            return false;
    return true;
}

void device_failed(struct loop* lp, const char* reason) {
    loop_device_down_all(lp, reason, true, false, ERROR_CODE_GENERAL);
}

constexpr device_handlers HANDLERS{loop_device_send_packets, batching_allowed, device_failed};

} // namespace

const device_handlers* loop_packets_handlers() {
    return &HANDLERS;
}

void loop_device_send_packets(struct loop* lp, uint32_t family, const uint8_t* packets,
                              uint16_t length) {
    if (length == 0)
        return;
    const control_conn* owner = nullptr;
    if (lp->flags & LOOP_FLAG_MULTI_USER) {
        owner = client_of_source(lp, family, packets, length);
        if (owner == nullptr)
            return;
    }
    const auto first_len = static_cast<uint32_t>(first_packet_length(packets, length));
    site* s = nullptr;
    for (deployment* dep : lp->deployments) {
        if (owner != nullptr && dep->conn != owner)
            continue;
        uint32_t id = routing_table_lookup(dep->route_table, packets, first_len);
        if (id == 0)
            continue;
        auto it = dep->sites_by_id.find(id);
        if (it == dep->sites_by_id.end())
            continue;
        s = it->second;
        break;
    }
    if (s == nullptr)
        return;
    vpn* v =
        (s->parent != nullptr && s->parent->master != nullptr) ? s->parent->master->vpn : s->vpn;
    if (v != nullptr)
        vpn_send_packet(v, packets, length);
}

void loop_device_down(struct loop* lp) {
    lp->has_ip4 = 0;
    lp->has_ip6 = 0;
    lp->ip4 = 0;
    std::memset(lp->ip6, 0, sizeof lp->ip6);
    if (!loop_device_is_open(lp))
        return;
    loop_device_read_stop(lp);
    log_logf(LOG_LEVEL_INFO, "Releasing: %s", lp->ifname);
    for (control_conn* conn : lp->clients)
        lp->api->device_down(conn);
    // device_down resets the host's firewall, but may have failed: no part of the set counts as
    // in force any more, and the reset is owed until it went through.
    firewall_set_device_released(lp);
    loop_device_release(lp);
    lp->ifname[0] = '\0';
    // The routes through the device went with it, and so did the DNS settings that the host's
    // queries reached through it.
    routes_device_released(lp);
    dns_settings_device_released(lp);
    if ((lp->clients.empty() || lp->deployments.empty()) && lp->api->device_clear != nullptr)
        lp->api->device_clear();
}

void loop_device_down_all(struct loop* lp, const char* reason, bool graceful, bool dead, int code) {
    log_logf(LOG_LEVEL_INFO, "Closing VPNs: %s", reason);
    loop_device_down(lp);
    for (auto it = lp->vpns.begin(); it != lp->vpns.end();) {
        vpn* v = *it++;
        if (v->site != nullptr)
            v->site->code = static_cast<uint8_t>(code);
        vpn_close(v, reason, graceful, dead, false);
    }
    for (vpn* v : lp->vpns) {
        if (v->site != nullptr) {
            control_send_status(v->site->deployment, nullptr, false);
            break;
        }
    }
    loop_forget_excluded_routes(lp);
}

void loop_forget_excluded_routes(struct loop* lp) {
    for (deployment* dep : lp->deployments) {
        excl_routes_destroy(dep->excl);
        dep->excl = nullptr;
    }
    excl_routes_clean(lp);
}
