// Decrypted records from a gateway: packets and control messages split out of each record,
// messages reassembled over several records, every control-message handler, FRAGMENT pieces
// and the inflation of compressed payloads. The input is a series of records, each behind a
// 2-byte big-endian length; its first byte chooses the service mode and the tunnel's state.
//
// The service record and its client are the same for every input: they are made at the first
// one and kept, and each input's deployment, site and tunnel are made for it and released after
// it (see service::reset for what is given back then).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <uv.h>

#include "control.h"
#include "host-excluded.h"
#include "log.h"
#include "loop-device.h"
#include "loop-packets.h"
#include "native.h"
#include "os-route.h"
#include "record_builder.h"
#include "records.h"
#include "site.h"
#include "util.h"
#include "vpn-internal.h"
#include "vpn.h"

namespace {

int no_resolver(uv_loop_t*, uv_getaddrinfo_t*, uv_getaddrinfo_cb, const char*, const addrinfo*) {
    return UV_EAI_FAIL;
}
constexpr site_connect_seams seams = {nullptr, no_resolver, nullptr};

// The excluded hosts' look-ups, which no input sees answered (the event loop does not run while
// its records are read): held until its deployment has gone, then ended as cancelled, which
// releases their hosts.
std::vector<test::pending_lookup>& held_lookups() {
    static std::vector<test::pending_lookup> held;
    return held;
}
int hold_lookup(uv_loop_t*, uv_getaddrinfo_t* req, uv_getaddrinfo_cb cb, const char* host,
                const addrinfo* hints) {
    held_lookups().push_back({req, cb, host, hints != nullptr ? hints->ai_family : -1});
    return 0;
}

// The service record and its client, made at the first input and kept. An input's deployment
// is released after it as undeploy releases one, which gives back what it held of the host;
// what stays after that is given back here: the held look-ups, the handles closed by the
// release, the device's addresses, the stand-in route listings and the route cache, and what
// the client holds (its output, the gateway states stored for its sites, its tunnel addresses),
// so that every input starts from the same service.
struct service {
    struct loop* lp = test::make_loop({.flags = LOOP_FLAG_DUMMY, .api = native_dummy_create()});
    control_conn* conn = test::add_conn(lp);

    ~service() { test::free_loop(lp); }

    void reset() {
        while (!held_lookups().empty())
            (void)test::fail_lookup(held_lookups(), UV_EAI_CANCELED);
        // Handles that the release closed are freed by the next turn of the event loop.
        uv_run(lp->uv, UV_RUN_NOWAIT);
        loop_device_down(lp);
        os_routes_forget(lp);
        conn->out_buf.clear();
        conn->gateway_queued = {};
        conn->last_status.clear();
        for (auto& [id, st] : conn->states)
            util_secure_free(st);
        conn->states.clear();
        conn->client_ip4 = 0;
        std::memset(conn->client_ip6, 0, sizeof conn->client_ip6);
        lp->flags = LOOP_FLAG_DUMMY;
    }
};

// One input's deployment: a site with two gateways and its tunnel, in the state the mode byte
// chooses.
struct bench {
    service& svc;
    struct loop* lp = svc.lp;
    control_conn* conn = svc.conn;
    deployment* dep = test::add_deployment(conn, "d");
    site* s = test::add_site(dep, "s");
    vpn* v = test::add_vpn(s, VPN_FLAG_STARTED | VPN_FLAG_CONNECTED);

    bench(service& shared, uint8_t mode) : svc(shared) {
        if (mode & 0x01)
            lp->flags |= LOOP_FLAG_PROGRESS_EVENTS;
        if (mode & 0x02)
            lp->flags |= LOOP_FLAG_CONNECTOR | LOOP_FLAG_EXPRESS_CONNECTOR;
        if (mode & 0x04)
            lp->flags |= LOOP_FLAG_MULTI_USER;
        s->ip4 = "10.0.0.2";
        if (mode & 0x08)
            s->ip6 = "fd00::2";
        s->entitlement_based_routing = (mode & 0x10) ? 1 : 0;
        s->status = SITE_STATUS_CONNECTING;
        for (const char* id : {"g1", "g2"})
            test::add_gateway(s, id, "gw.invalid");
        s->gateway = s->gateways.front();
        v->is_tcp = 1;
        if (mode & 0x20)
            v->flags |= VPN_FLAG_READY;
        if (mode & 0x40)
            v->flags |= VPN_FLAG_RULES_IN_PLACE;
        v->server_version.major = (mode & 0x80) ? 6 : 5;
    }
    ~bench() {
        vpn_close_all(lp);
        test::free_deployments(lp);
        (void)vpn_free_closed(lp);
        loop_device_write_req_pool_free();
        svc.reset();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        log_init(LOG_LEVEL_ERROR, nullptr, 0);
        site_connect_set_seams(&seams);
        excl_routes_set_resolver(hold_lookup);
        return true;
    }();
    (void)once;
    static service svc;
    if (size == 0)
        return 0;
    bench b(svc, data[0]);
    size_t pos = 1;
    while (pos + 2 <= size && !(b.v->flags & VPN_FLAG_CLOSING)) {
        size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        if (len == 0)
            continue;
        vpn_parse_record(b.v, data + pos, len);
        pos += len;
        b.conn->out_buf.clear();
        b.conn->gateway_queued = {};
    }
    return 0;
}
