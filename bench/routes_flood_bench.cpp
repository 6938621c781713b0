// A gateway that floods its tunnel with ROUTES lists: two lists of 100,000 host routes (about
// 200 KB each compressed, in FRAGMENT pieces), one after the other as fast as the tunnel reads
// them, ten times each. In-process, with a back end whose routing table holds what was added.
// Counters per run: the processor time of the whole flood until the last list is applied, the
// longest turn of the event loop as a 5 ms timer sees it (what a client's "version" request,
// or another tunnel's packets, waits for at most on top of their own handling), and whether the
// site ends with the last list's routes. A client of the control channel (a real Unix socket,
// its own thread) makes "version" round trips one after the other, 1 ms apart, throughout the
// flood: the longest of them and how many there were.
// Usage: routes_flood_bench [benchmark options]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <routing.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <uv.h>
#include <zlib.h>

#include "control.h"
#include "host_parts.h"
#include "log.h"
#include "native.h"
#include "record_builder.h"
#include "records.h"
#include "site.h"
#include "util.h"
#include "vpn-internal.h"

namespace {

using bytes = std::vector<uint8_t>;

std::map<std::string, os_route> host_table;

bool bench_modify_route(control_conn*, const char* ifname, const route_entry* e, bool add) {
    if (add) {
        os_route r{};
        r.family = e->family;
        std::memcpy(r.dest, e->addr6, 16);
        r.prefix = e->prefix;
        util_copy_text(r.ifname, ifname);
        host_table[e->key] = r;
    } else {
        host_table.erase(e->key);
    }
    return true;
}
std::optional<std::vector<os_route>> bench_get_os_routes(int family) {
    std::vector<os_route> out;
    for (const auto& [key, r] : host_table)
        if (r.family == family)
            out.push_back(r);
    return out;
}

native_api bench_api() {
    native_api api = *native_dummy_create();
    api.modify_route = bench_modify_route;
    api.get_os_routes = bench_get_os_routes;
    return api;
}

// count host routes from first.0.0.0/32 up, as ROUTES entries, compressed, as FRAGMENT pieces of
// at most 16000 data bytes (so that each fits one record).
std::vector<bytes> routes_message(uint8_t first, size_t count) {
    bytes data;
    data.reserve(count * 6);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t e[6] = {4,
                              32,
                              first,
                              static_cast<uint8_t>(i >> 16),
                              static_cast<uint8_t>(i >> 8),
                              static_cast<uint8_t>(i)};
        data.insert(data.end(), e, e + 6);
    }
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    bytes z(len);
    compress(z.data(), &len, data.data(), static_cast<uLong>(data.size()));
    z.resize(len);
    std::vector<bytes> pieces;
    for (size_t off = 0; off < z.size(); off += 16000) {
        size_t n = std::min<size_t>(16000, z.size() - off);
        auto rest = static_cast<uint32_t>(z.size() - off - n);
        size_t h = 6 + n;
        bytes p = {0xFA,
                   VPN_SUBTYPE_FRAGMENT,
                   static_cast<uint8_t>(h >> 8),
                   static_cast<uint8_t>(h),
                   VPN_SUBTYPE_ROUTES,
                   2,
                   static_cast<uint8_t>(rest >> 24),
                   static_cast<uint8_t>(rest >> 16),
                   static_cast<uint8_t>(rest >> 8),
                   static_cast<uint8_t>(rest)};
        p.insert(p.end(), z.begin() + static_cast<long>(off),
                 z.begin() + static_cast<long>(off + n));
        pieces.push_back(std::move(p));
    }
    return pieces;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct stall_watch {
    uv_timer_t timer{};
    uint64_t last = 0;
    uint64_t longest = 0;
    explicit stall_watch(uv_loop_t* uv) {
        uv_timer_init(uv, &timer);
        timer.data = this;
        last = uv_hrtime();
        uv_timer_start(
            &timer,
            [](uv_timer_t* t) noexcept {
                auto* w = static_cast<stall_watch*>(t->data);
                uint64_t now = uv_hrtime();
                w->longest = std::max(w->longest, now - w->last);
                w->last = now;
            },
            5, 5);
    }
    void close() { uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr); }
};

// The client's side of the control channel, on a thread of its own.
struct version_client {
    std::string path;
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> done{false}; // the thread has closed its socket
    std::atomic<uint64_t> longest_ns{0};
    std::atomic<uint64_t> round_trips{0};
    std::thread thread;

    static bool round_trip(int fd) {
        static const std::string req =
            "{\"jsonrpc\": \"2.0\", \"method\": \"version\", \"id\": 1}\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            return false;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            if (buf[n - 1] == '\n')
                return true;
        }
    }
    void start() {
        thread = std::thread([this] {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un sun{};
            sun.sun_family = AF_UNIX;
            std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
            if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
                failed = true;
                close(fd);
                done = true;
                return;
            }
            while (!stop) {
                uint64_t t0 = uv_hrtime();
                if (!round_trip(fd)) {
                    failed = true;
                    break;
                }
                uint64_t ns = uv_hrtime() - t0;
                if (ns > longest_ns)
                    longest_ns = ns;
                ++round_trips;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            close(fd);
            done = true;
        });
    }
    void join() {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

// The loop's prepare step for the clients that have a socket: their replies leave there.
void flush_clients(uv_prepare_t* h) noexcept {
    auto* lp = static_cast<struct loop*>(h->data);
    for (control_conn* conn : lp->clients)
        if (conn->stream != nullptr)
            control_flush_out(conn);
}

// The gateway's side: one record per loop iteration, as a socket read that finds one.
struct flood {
    vpn* v;
    const std::vector<bytes>* lists[2];
    int sent = 0;
    int lists_total = 0;
    size_t piece = 0;
    uv_idle_t idle{};
};

void BM_RoutesFlood(benchmark::State& state) {
    const int lists = static_cast<int>(state.range(0));
    const size_t count = static_cast<size_t>(state.range(1));
    char tmpl[] = "/tmp/corvale-routes-flood-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string log_path = dir + "/log";
    native_api api = bench_api();
    const std::vector<bytes> a = routes_message(10, count), b = routes_message(11, count);
    for (auto _ : state) {
        host_table.clear();
        std::remove(log_path.c_str());
        log_init(LOG_LEVEL_INFO, log_path.c_str(), 0);
        struct loop* lp = test::make_loop({.api = &api, .device = "utun0"});
        const std::string sock = dir + "/ctl.sock";
        std::remove(sock.c_str());
        if (!control_listen(lp, sock.c_str())) {
            state.SkipWithError("no control listener");
            break;
        }
        uv_prepare_t flush{};
        uv_prepare_init(lp->uv, &flush);
        flush.data = lp;
        uv_prepare_start(&flush, flush_clients);
        version_client client;
        client.path = sock;
        client.start();
        // The client is connected and answered before the flood begins, and before the
        // deployment's own client record (the channel takes one client at a time).
        while (client.round_trips == 0 && !client.failed)
            uv_run(lp->uv, UV_RUN_NOWAIT);
        client.longest_ns = 0;
        const uint64_t trips0 = client.round_trips;
        deployment* dep = test::add_deployment(test::add_conn(lp), "bench");
        dep->route_table = routing_table_create();
        site* s = test::add_site(dep, "s1");
        s->entitlement_based_routing = 1;
        s->status = SITE_STATUS_UP;
        vpn* v = test::add_vpn(s, VPN_FLAG_STARTED | VPN_FLAG_CONNECTED | VPN_FLAG_READY |
                                      VPN_FLAG_RULES_IN_PLACE);
        util_copy_text(v->name, "s1");
        stall_watch watch(lp->uv);
        flood f{v, {&a, &b}, 0, lists, 0, {}};
        uv_idle_init(lp->uv, &f.idle);
        f.idle.data = &f;
        uv_idle_start(&f.idle, [](uv_idle_t* h) noexcept {
            auto* fl = static_cast<flood*>(h->data);
            const std::vector<bytes>& pieces = *fl->lists[fl->sent % 2];
            const bytes& p = pieces[fl->piece];
            vpn_handle_control_msg(fl->v, p.data(), p.size(), true);
            if (++fl->piece == pieces.size()) {
                fl->piece = 0;
                if (++fl->sent == fl->lists_total)
                    uv_idle_stop(h);
            }
        });

        const double cpu0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        while (f.sent < lists || routes_test_applying(dep))
            uv_run(lp->uv, UV_RUN_ONCE);
        auto t1 = std::chrono::steady_clock::now();
        const double cpu1 = cpu_seconds();
        const uint64_t trips = client.round_trips - trips0;
        const double version_ms_max = static_cast<double>(client.longest_ns) / 1e6;
        // The client stops; the loop turns until its thread has seen its last reply.
        client.stop = true;
        while (!client.done)
            uv_run(lp->uv, UV_RUN_NOWAIT);
        client.join();
        if (client.failed) {
            state.SkipWithError("a version round trip failed");
        }
        // The last list is the site's, and on the host (minimised).
        const uint8_t last_first = (lists - 1) % 2 == 0 ? 10 : 11;
        bool ok = s->dynamic_routes.size() == count &&
                  s->dynamic_routes.front().addr[0] == last_first && !host_table.empty();
        for (const auto& [key, r] : host_table)
            ok = ok && r.dest[0] == last_first;
        if (!ok)
            state.SkipWithError("the site does not end with the last list's routes");

        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        state.counters["cpu_s"] = cpu1 - cpu0;
        state.counters["cpu_ms_per_list"] = (cpu1 - cpu0) * 1000 / lists;
        state.counters["loop_stall_ms_max"] = static_cast<double>(watch.longest) / 1e6;
        state.counters["version_ms_max"] = version_ms_max;
        state.counters["version_trips"] = static_cast<double>(trips);

        uv_close(reinterpret_cast<uv_handle_t*>(&f.idle), nullptr);
        watch.close();
        uv_close(reinterpret_cast<uv_handle_t*>(&flush), nullptr);
        for (auto it = lp->clients.begin(); it != lp->clients.end();) {
            control_conn* conn = *it++;
            if (conn->stream != nullptr)
                control_close(conn);
        }
        lp->listener->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(lp->listener), control_stream_free);
        lp->listener = nullptr;
        std::remove(sock.c_str());
        vpn_close_all(lp);
        uv_run(lp->uv, UV_RUN_NOWAIT);
        (void)vpn_free_closed(lp);
        test::free_deployments(lp);
        uv_run(lp->uv, UV_RUN_DEFAULT);
        test::free_loop(lp);
        log_destroy();
    }
    std::remove(log_path.c_str());
    rmdir(dir.c_str());
}

} // namespace

// Lists, routes per list.
BENCHMARK(BM_RoutesFlood)
    ->Args({20, 100000})
    ->Args({2, 100000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
