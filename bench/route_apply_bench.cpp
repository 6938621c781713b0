// Route application of 10,000 and 100,000 routes and their release, in-process, with a back end
// whose route operation takes a set time (a host's route command takes a millisecond or more)
// and whose routing table holds what was added; reading that table costs a set time per route
// listed, as the host's listing does (about 1.8 s for 100,000 routes). Counters per run: the
// batches, the routes and milliseconds of the longest batch, the route listings, and the longest
// stall of the event loop as a 5 ms timer sees it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <routing.h>
#include <uv.h>

#include "host-routes.h"
#include "host_parts.h"
#include "log.h"
#include "native.h"
#include "record_builder.h"
#include "records.h"
#include "site.h"
#include "util.h"

namespace {

// The back end: a routing table of its own and a cost per route operation.
std::map<std::string, os_route> host_table;
std::chrono::microseconds route_cost{0};
std::chrono::nanoseconds listing_cost_per_route{0};
int listings = 0;

bool bench_modify_route(control_conn*, const char* ifname, const route_entry* e, bool add) {
    if (route_cost.count() > 0)
        std::this_thread::sleep_for(route_cost);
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
    if (family == AF_INET) // one reading of the table lists both families
        ++listings;
    std::this_thread::sleep_for(listing_cost_per_route * static_cast<long>(out.size()));
    return out;
}

native_api bench_api() {
    native_api api = *native_dummy_create();
    api.modify_route = bench_modify_route;
    api.get_os_routes = bench_get_os_routes;
    return api;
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

// "Modified %u routes in %ums" lines of the log: routes and milliseconds of each batch.
struct batch_stats {
    int batches = 0;
    unsigned most_routes = 0;
    unsigned longest_ms = 0;
};
batch_stats read_batches(const std::string& path) {
    log_flush();
    std::ifstream in(path);
    batch_stats st;
    std::string line;
    while (std::getline(in, line)) {
        size_t pos = line.find("Modified ");
        unsigned routes = 0, ms = 0;
        if (pos == std::string::npos ||
            std::sscanf(line.c_str() + pos, "Modified %u routes in %ums", &routes, &ms) != 2)
            continue;
        ++st.batches;
        st.most_routes = std::max(st.most_routes, routes);
        st.longest_ms = std::max(st.longest_ms, ms);
    }
    return st;
}

void run_until_applied(struct loop* lp, deployment* dep) {
    while (routes_test_applying(dep))
        uv_run(lp->uv, UV_RUN_ONCE);
}

void BM_ApplyAndRelease(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    route_cost = std::chrono::microseconds(state.range(1));
    listing_cost_per_route = std::chrono::nanoseconds(state.range(2));
    char tmpl[] = "/tmp/corvale-route-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string log_path = dir + "/log";
    native_api api = bench_api();
    for (auto _ : state) {
        host_table.clear();
        listings = 0;
        std::remove(log_path.c_str());
        log_init(LOG_LEVEL_INFO, log_path.c_str(), 0);
        struct loop* lp = test::make_loop({.api = &api, .device = "utun0"});
        deployment* dep = test::add_deployment(test::add_conn(lp), "bench");
        dep->route_table = routing_table_create();
        site* s = test::add_site(dep, "s1");
        for (int i = 0; i < count; ++i)
            s->routes.insert(std::to_string(10 + i / 65536) + "." + std::to_string(i / 256 % 256) +
                             "." + std::to_string(i % 256) + ".0/24");
        stall_watch watch(lp->uv);

        auto t0 = std::chrono::steady_clock::now();
        s->status = SITE_STATUS_UP;
        site_apply_routes(s);
        run_until_applied(lp, dep);
        auto t1 = std::chrono::steady_clock::now();
        int apply_listings = listings;
        batch_stats applied = read_batches(log_path);
        std::remove(log_path.c_str());
        log_destroy();
        log_init(LOG_LEVEL_INFO, log_path.c_str(), 0);
        s->status = SITE_STATUS_DOWN;
        site_remove_active_routes(s);
        run_until_applied(lp, dep);
        auto t2 = std::chrono::steady_clock::now();
        batch_stats released = read_batches(log_path);
        if (host_table.size() != 0)
            state.SkipWithError("routes left on the host");

        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
        using ms = std::chrono::duration<double, std::milli>;
        state.counters["apply_ms"] = ms(t1 - t0).count();
        state.counters["release_ms"] = ms(t2 - t1).count();
        state.counters["apply_batches"] = applied.batches;
        state.counters["release_batches"] = released.batches;
        state.counters["routes_per_batch"] = std::max(applied.most_routes, released.most_routes);
        state.counters["batch_ms_max"] = std::max(applied.longest_ms, released.longest_ms);
        state.counters["apply_listings"] = apply_listings;
        state.counters["release_listings"] = listings - apply_listings;
        state.counters["loop_stall_ms_max"] = static_cast<double>(watch.longest) / 1e6;

        watch.close();
        test::free_deployments(lp);
        uv_run(lp->uv, UV_RUN_DEFAULT);
        test::free_loop(lp);
        log_destroy();
    }
    std::remove(log_path.c_str());
    rmdir(dir.c_str());
}

} // namespace

// Routes, microseconds per route operation, nanoseconds per route listed.
BENCHMARK(BM_ApplyAndRelease)
    ->Args({10000, 0, 18000})
    ->Args({10000, 200, 18000})
    ->Args({10000, 1000, 18000})
    ->Args({100000, 0, 18000})
    ->Args({100000, 100, 18000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
