/*
 * Connects the explicit-route tests to the test's own clock and name resolver. SetUp points the
 * service's clock source at a nanosecond counter the test moves, and its resolver at a function
 * that only records each look-up in the running fixture's list. It then builds a loop on the
 * recording back end with both address families. Tests end the recorded look-ups themselves,
 * oldest first, through complete_lookup and fail_lookup. TearDown frees every deployment before
 * ending the look-ups still pending, runs the loop dry, checks that no explicit route outlived its
 * deployment, and then puts the service's defaults back.
 */
#include "excl_fixture.h"

#include <sys/socket.h>

#include "clock.h"
#include "private_host.h"

namespace test {

namespace {

// Nanoseconds read by the service. EPOCH is in seconds, so the start value is 2000000000 s × 10^9
// = 2×10^18 ns, which still fits in uint64_t (about 1.8×10^19 at most).
uint64_t fake_now_ns = excl_fixture::EPOCH * 1000000000ull;
uint64_t fake_nanos() noexcept {
    return fake_now_ns;
}

// The fixture running now, set in SetUp. fake_resolve reaches the fixture's look-up list and armed
// error through it.
excl_fixture* current = nullptr;

// An armed resolve_error is returned once and reset to 0, so only the next start fails. Otherwise
// the request, its callback, the host and the family (-1 without hints) are queued and 0 reports a
// started look-up. Nothing completes until the test calls complete_lookup or fail_lookup.
int fake_resolve(uv_loop_t*, uv_getaddrinfo_t* req, uv_getaddrinfo_cb cb, const char* host,
                 const addrinfo* hints) {
    if (current->resolve_error != 0)
        return std::exchange(current->resolve_error, 0);
    current->lookups.push_back({req, cb, host, hints != nullptr ? hints->ai_family : -1});
    return 0;
}

} // namespace

void excl_fixture::clock_set(uint64_t seconds) {
    fake_now_ns = seconds * 1000000000ull;
}

void excl_fixture::advance(uint64_t seconds) {
    fake_now_ns += seconds * 1000000000ull;
}

// The clock is set to EPOCH before its source is installed, so the service's first reading is
// already the test's time. The routes are cleared and additions succeed by default, so each test
// sets only the host routes it needs.
void excl_fixture::SetUp() {
    current = this;
    fake_native& f = fake();
    f.clear_calls();
    f.dns_servers.clear();
    f.routes_v4.clear();
    f.routes_v6.clear();
    f.routes_incomplete = false;
    f.modify_route_gw_result = true;
    f.on_modify_route_gw = nullptr;
    clock_set(EPOCH);
    clock_set_source(fake_nanos);
    excl_routes_set_resolver(fake_resolve);
    explicit_routes_set_saved_path(saved_path().c_str());
    log_init(LOG_LEVEL_DEBUG, dir.file("log").c_str(), 0);
    dns_cache_init();
    lp = make_loop({.api = f.api(), .device = "utun9"});
    lp->has_ip4 = 1;
    lp->has_ip6 = 1;
    conn = test::add_conn(lp);
}

// Deployments go first, as in a state freed during its look-up. Failing what is still queued with
// the cancelled status then runs those callbacks as the event library would. The default run
// drains whatever they started before the explicit-route check.
void excl_fixture::TearDown() {
    free_deployments(lp);
    // Look-ups still pending end as the event library ends cancelled ones.
    while (!lookups.empty())
        fail_lookup(UV_EAI_CANCELED);
    uv_run(lp->uv, UV_RUN_DEFAULT);
    EXPECT_TRUE(explicit_route_keys(lp).empty()) << "explicit routes outlived their deployments";
    free_loop(lp);
    dns_cache_destroy();
    log_destroy();
    explicit_routes_set_saved_path(nullptr);
    // The service's hooks are undone in reverse of SetUp, after the loop that used them is freed.
    fake().on_modify_route_gw = nullptr;
    excl_routes_set_resolver(nullptr);
    clock_set_source(nullptr);
    current = nullptr;
}

control_conn* excl_fixture::add_conn() {
    return test::add_conn(lp);
}

deployment* excl_fixture::add_deployment(const char* id, std::vector<std::string> controllers,
                                         control_conn* owner) {
    deployment* dep = test::add_deployment(owner != nullptr ? owner : conn, id);
    dep->controllers = std::move(controllers);
    dep->route_table = routing_table_create();
    return dep;
}

site* excl_fixture::add_site(deployment* dep, const char* id,
                             const std::vector<std::string>& gateway_hosts, route_set excluded) {
    site* s = test::add_site(dep, id);
    s->excluded_routes = std::move(excluded);
    for (const std::string& host : gateway_hosts)
        add_gateway(s, host.c_str(), host.c_str());
    return s;
}

void excl_fixture::free_deployment(deployment* dep) {
    lp->deployments.remove(dep);
    deployment_free(dep);
}

void excl_fixture::complete_lookup(const std::vector<std::string>& addresses) {
    std::string error = test::complete_lookup(lookups, addresses);
    ASSERT_TRUE(error.empty()) << error;
}

void excl_fixture::fail_lookup(int status) {
    std::string error = test::fail_lookup(lookups, status);
    ASSERT_TRUE(error.empty()) << error;
}

// One second of the loop. The check may build or replace the state, and apply runs only once its
// look-ups are ready. A drive before a look-up completes therefore makes no route calls.
void excl_fixture::drive(deployment* dep) {
    deployment_check_excl_routes(dep);
    if (excl_routes_lookup_ready(dep->excl))
        excl_routes_apply(dep->excl);
}

std::vector<std::string> excl_fixture::gw_calls() {
    std::vector<std::string> out;
    const std::string head = "modify_route_gw ";
    for (const std::string& c : fake().calls())
        if (c.starts_with(head))
            out.push_back(c.substr(head.size()));
    return out;
}

std::string excl_fixture::saved() const {
    return read_file(saved_path());
}

std::string excl_fixture::log_text() const {
    log_flush();
    std::ifstream in(dir.file("log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t excl_fixture::log_count(const std::string& text) const {
    std::string all = log_text();
    size_t n = 0;
    // Each search resumes one character past the last match, so overlapping matches each count:
    // "aa" in "aaa" counts 2.
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1))
        ++n;
    return n;
}

os_route route_with_metric(const char* dest, unsigned prefix, const char* gateway,
                           const char* ifname, uint32_t metric) {
    os_route r = make_os_route(dest, prefix, gateway, ifname);
    r.metric = metric;
    return r;
}

} // namespace test
