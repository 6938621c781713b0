// Arbitrary packets as the tunnel device hands them to the service: each wake-up of the
// device's readiness watch reads them back to back into the read buffer, filters them, lets the
// DNS filter answer queries, batches them by destination and looks their site up in the route
// table. The device is a datagram socket pair, which keeps packet boundaries and cuts a packet
// to the room it is read into, as the device does. The input: a mode byte (service mode, the
// gateway's batch support, the device's MTU), then packets, each behind a 2-byte big-endian
// length; a length of 0 is a wake-up.
//
// The records, the socket pair and the route table are the same for every input: they are made
// at the first one and kept, and what an input can change is set again before each (see
// bench::start), so that an input does what it does whatever ran before it.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <routing.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include "device_part.h"
#include "dns-rewrite.h"
#include "log.h"
#include "loop-device.h"
#include "native.h"
#include "record_builder.h"
#include "records.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace {

// Routes that no packet's destination falls in: put in and taken out again, they empty the
// route table's lookup caches, as every change of a table does.
constexpr const char* CACHE_RESET_ROUTES[] = {"192.0.2.0/24", "2001:db8::/32"};

struct bench {
    struct loop* lp = test::make_loop({.api = native_dummy_create()});
    control_conn* conn = test::add_conn(lp);
    deployment* dep = test::add_deployment(conn, "d");
    site* s = test::add_site(dep, "s");
    // Not flowing yet: the tunnel takes each batch and sends nothing.
    vpn* v = test::add_vpn(s, VPN_FLAG_STARTED | VPN_FLAG_CONNECTED);
    int tun_end = -1;  // the device's end, which the device owns
    int host_end = -1; // what the service writes to the device arrives here
    uv_poll_t poll{};

    bench() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            __builtin_trap();
        tun_end = fds[0];
        host_end = fds[1];
        lp->has_ip4 = 1;
        lp->has_ip6 = 1;
        const uint8_t own4[4] = {10, 0, 0, 2};
        std::memcpy(&lp->ip4, own4, 4);
        lp->ip6[0] = 0xfd;
        lp->ip6[15] = 2;
        poll.data = lp;
        std::memcpy(&conn->client_ip4, own4, 4);
        dep->route_table = routing_table_create();
        routing_table_insert(dep->route_table, "10.0.0.0/8", s->routing_id);
        routing_table_insert(dep->route_table, "fd00::/8", s->routing_id);
        v->is_tcp = 1;
    }
    ~bench() {
        vpn_close_all(lp);
        test::free_deployments(lp);
        (void)vpn_free_closed(lp);
        loop_device_close(lp);
        ::close(host_end);
        test::free_loop(lp);
    }

    // Before an input: its mode, the device as its open leaves it, a DNS filter that has seen no
    // query, and empty lookup caches.
    void start(uint8_t mode) {
        test::open_device(lp, tun_end, (mode & 0x08) ? 9000 : 1500);
        lp->flags &= ~(LOOP_FLAG_CONNECTOR | LOOP_FLAG_MULTI_USER);
        if (mode & 0x01)
            lp->flags |= LOOP_FLAG_CONNECTOR;
        if (mode & 0x02)
            lp->flags |= LOOP_FLAG_MULTI_USER;
        v->server_version.major = (mode & 0x04) ? 3 : 5;
        dns_rewrite_destroy(dep->dns_rewrite);
        dep->dns_rewrite = dns_rewrite_create("10.0.0.53,fd00::53",
                                              "corp.example,dns.server.10.1.1.1.example.com", "");
        const uint8_t ctrl[4] = {192, 0, 2, 10};
        dns_rewrite_cache_host(dep->dns_rewrite, "ctrl.example", AF_INET, ctrl);
        for (const char* route : CACHE_RESET_ROUTES) {
            routing_table_insert(dep->route_table, route, s->routing_id);
            routing_table_remove(dep->route_table, route, s->routing_id);
        }
    }
    // After an input: the packets that the last wake-up left unread are dropped, and so are the
    // write requests its replies took from the pool.
    void finish() {
        uint8_t sink[65536];
        while (test::device_is_open(lp) && read(tun_end, sink, sizeof sink) >= 0) {
        }
        loop_device_write_req_pool_free();
    }
    // Whether the bench serves the next input: a failed read releases the device and closes the
    // tunnel, and a new bench is built.
    [[nodiscard]] bool reusable() const {
        return test::device_is_open(lp) && !(v->flags & VPN_FLAG_CLOSING);
    }

    void wake() {
        loop_device_poll_read(&poll, 0, UV_READABLE);
        uint8_t sink[65536];
        while (read(host_end, sink, sizeof sink) > 0) {
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        log_init(LOG_LEVEL_ERROR, nullptr, 0);
        return true;
    }();
    (void)once;
    static std::unique_ptr<bench> kept;
    if (size == 0)
        return 0;
    if (!kept)
        kept = std::make_unique<bench>();
    bench& b = *kept;
    b.start(data[0]);
    size_t pos = 1;
    while (pos + 2 <= size && test::device_is_open(b.lp)) {
        size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        if (len == 0) {
            b.wake();
            continue;
        }
        // A full socket buffer: the wake-up takes what is waiting first.
        while (write(b.host_end, data + pos, len) < 0 && errno == EAGAIN)
            b.wake();
        pos += len;
    }
    b.wake();
    b.finish();
    if (!b.reusable())
        kept.reset();
    return 0;
}
