#include "excl_fixture.h"

#include <sys/socket.h>

#include "addrinfo_chain.h"
#include "private_host.h"

namespace test {

namespace {

uint64_t fake_now_ns = excl_fixture::EPOCH * 1000000000ull;
uint64_t fake_nanos() noexcept {
    return fake_now_ns;
}

excl_fixture* current = nullptr;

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

void excl_fixture::SetUp() {
    current = this;
    fake_native& f = fake();
    f.clear_calls();
    f.dns_servers.clear();
    f.routes_v4.clear();
    f.routes_v6.clear();
    f.routes_incomplete = false;
    f.modify_route_gw_result = true;
    clock_set(EPOCH);
    clock_set_source(fake_nanos);
    excl_routes_set_resolver(fake_resolve);
    explicit_routes_set_saved_path(saved_path().c_str());
    log_init(LOG_LEVEL_DEBUG, dir.file("log").c_str(), 0);
    dns_cache_init();
    lp = record_new<struct loop>();
    lp->uv = uv_default_loop();
    lp->api = f.api();
    lp->tun_fd = -1;
    lp->device_open = 1;
    copy_text(lp->ifname, "utun9");
    lp->has_ip4 = 1;
    lp->has_ip6 = 1;
    conn = record_new<control_conn>();
    conn->loop = lp;
    lp->clients.push_back(conn);
}

void excl_fixture::TearDown() {
    std::list<deployment*> deps;
    deps.swap(lp->deployments);
    for (deployment* dep : deps)
        deployment_free(dep);
    // Look-ups still pending end as the event library ends cancelled ones.
    while (!lookups.empty())
        fail_lookup(UV_EAI_CANCELED);
    uv_run(lp->uv, UV_RUN_DEFAULT);
    EXPECT_TRUE(lp->explicit_routes->routes.empty())
        << "explicit routes outlived their deployments";
    for (control_conn* c : extra_conns)
        secure_free(c);
    secure_free(conn);
    secure_free(lp);
    dns_cache_destroy();
    log_destroy();
    explicit_routes_set_saved_path(nullptr);
    excl_routes_set_resolver(nullptr);
    clock_set_source(nullptr);
    current = nullptr;
}

control_conn* excl_fixture::add_conn() {
    control_conn* c = record_new<control_conn>();
    c->loop = lp;
    lp->clients.push_back(c);
    extra_conns.push_back(c);
    return c;
}

deployment* excl_fixture::add_deployment(const char* id, std::vector<std::string> controllers,
                                         control_conn* owner) {
    deployment* dep = record_new<deployment>();
    dep->id = id;
    dep->conn = owner != nullptr ? owner : conn;
    dep->loop = lp;
    dep->controllers = std::move(controllers);
    dep->route_table = routing_table_create();
    lp->deployments.push_back(dep);
    return dep;
}

site* excl_fixture::add_site(deployment* dep, const char* id,
                             const std::vector<std::string>& gateway_hosts, route_set excluded) {
    static uint32_t routing_id = 5000;
    site* s = record_new<site>();
    s->id = id;
    s->routing_id = ++routing_id;
    s->excluded_routes = std::move(excluded);
    s->deployment = dep;
    for (const std::string& host : gateway_hosts) {
        gateway* gw = record_new<gateway>();
        gw->id = host;
        gw->host = host;
        gw->port = 443;
        gw->protocol = GATEWAY_PROTO_TLS;
        gw->site = s;
        s->gateways.push_back(gw);
    }
    dep->sites.push_back(s);
    dep->sites_by_id[s->routing_id] = s;
    return s;
}

void excl_fixture::free_deployment(deployment* dep) {
    lp->deployments.remove(dep);
    deployment_free(dep);
}

void excl_fixture::complete_lookup(const std::vector<std::string>& addresses) {
    ASSERT_FALSE(lookups.empty()) << "no look-up pending";
    lookup l = lookups.front();
    lookups.erase(lookups.begin());
    l.cb(l.req, 0, numeric_addrinfo(addresses));
}

void excl_fixture::fail_lookup(int status) {
    ASSERT_FALSE(lookups.empty()) << "no look-up pending";
    lookup l = lookups.front();
    lookups.erase(lookups.begin());
    l.cb(l.req, status, nullptr);
}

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
