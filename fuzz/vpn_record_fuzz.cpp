// Decrypted records from a gateway: packets and control messages split out of each record,
// messages reassembled over several records, every control-message handler, FRAGMENT pieces
// and the inflation of compressed payloads. The input is a series of records, each behind a
// 2-byte big-endian length; its first byte chooses the service mode and the tunnel's state.
#include <cstddef>
#include <cstdint>

#include <uv.h>

#include "control.h"
#include "log.h"
#include "loop-device.h"
#include "native.h"
#include "record_builder.h"
#include "records.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace {

int no_resolver(uv_loop_t*, uv_getaddrinfo_t*, uv_getaddrinfo_cb, const char*, const addrinfo*) {
    return UV_EAI_FAIL;
}
constexpr site_connect_seams seams = {nullptr, no_resolver, nullptr};

struct bench {
    struct loop* lp = test::make_loop({.flags = LOOP_FLAG_DUMMY, .api = native_dummy_create()});
    control_conn* conn = test::add_conn(lp);
    deployment* dep = test::add_deployment(conn, "d");
    site* s = test::add_site(dep, "s");
    vpn* v = record_new<vpn>();

    explicit bench(uint8_t mode) {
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
        v->loop = lp;
        v->is_tcp = 1;
        v->flags = VPN_FLAG_STARTED | VPN_FLAG_CONNECTED;
        if (mode & 0x20)
            v->flags |= VPN_FLAG_READY;
        if (mode & 0x40)
            v->flags |= VPN_FLAG_RULES_IN_PLACE;
        v->server_version.major = (mode & 0x80) ? 6 : 5;
        v->site = s;
        s->vpn = v;
        lp->vpns.push_back(v);
    }
    ~bench() {
        vpn_close_all(lp);
        test::free_deployments(lp);
        (void)vpn_free_closed(lp);
        test::free_loop(lp);
        write_req_pool_free();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        log_init(LOG_LEVEL_ERROR, nullptr, 0);
        site_connect_set_seams(&seams);
        return true;
    }();
    (void)once;
    if (size == 0)
        return 0;
    bench b(data[0]);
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
