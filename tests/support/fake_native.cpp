/*
 * Stands in for the platform back end with functions that fill the `native_api` table. Each one
 * writes a line describing its arguments to the log of the single `fake()` instance, then returns
 * either the scripted result field or the answer of a test-set hook. `api()` and `api_off_loop()`
 * hand out two tables with the same functions, differing only in `runs_helpers`. `reset()` puts
 * results and hooks back to defaults between tests. The log is guarded by a mutex because hooks
 * and recorded calls may come from worker threads.
 */
#include "fake_native.h"

#include <cstring>

#include <arpa/inet.h>

#include "device_part.h"
#include "firewall.h"
#include "records.h"

namespace test {

namespace {

// A zero address prints as "-". `inet_ntop` reads the four bytes as they lie in memory, so the
// value is taken to be in network order.
std::string ip4_text(uint32_t ip4) {
    if (ip4 == 0)
        return "-";
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ip4, buf, sizeof buf);
    return buf;
}

std::string ip6_text(const uint8_t* ip6) {
    if (ip6 == nullptr)
        return "-";
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, ip6, buf, sizeof buf);
    return buf;
}

// Comma-joined with no spaces: {"a","b"} gives "a,b", and n of 0 gives an empty text.
std::string join(const char* const* items, uint16_t n) {
    std::string out;
    for (uint16_t i = 0; i < n; ++i)
        out += (i ? "," : "") + std::string(items[i]);
    return out;
}

// On a scripted failure nothing is stored in the loop. On success the fd and name are set, the
// name cut to fit `lp->ifname`.
bool fake_device_init(struct loop* lp) {
    fake().record("device_init");
    if (!fake().device_init_result)
        return false;
    test::device_set_fd(lp, fake().device_fd);
    std::snprintf(lp->ifname, sizeof lp->ifname, "%s", fake().device_name.c_str());
    return true;
}
bool fake_device_is_up(const char* ifname) {
    fake().record(std::string("device_is_up ") + ifname);
    return fake().device_is_up_result;
}
bool fake_device_up(control_conn*, uint32_t ip4, const uint8_t* ip6) {
    fake().record("device_up " + ip4_text(ip4) + " " + ip6_text(ip6));
    return fake().device_up_result;
}
bool fake_device_down(control_conn*) {
    fake().record("device_down");
    return true;
}
void fake_device_clear() {
    fake().record("device_clear");
}
// A verify call never touches `firewall_lines`, so a check leaves the lines of the last real apply
// in place. A real apply stores its lines before asking the hook, so they are kept whatever the
// hook answers.
bool fake_apply_firewall(const char* ifname, const std::vector<firewall_rule*>& rules,
                         uint32_t flags) {
    fake().record(std::string("apply_firewall ") + ifname +
                  " rules=" + std::to_string(rules.size()) + " flags=" + std::to_string(flags));
    if (flags & FW_FLAG_VERIFY) {
        if (fake().on_verify_firewall)
            return fake().on_verify_firewall(generate_set_fw_rules(rules), flags);
        return fake().apply_firewall_result;
    }
    fake().firewall_lines = generate_set_fw_rules(rules);
    if (fake().on_apply_firewall)
        return fake().on_apply_firewall(fake().firewall_lines, flags);
    return fake().apply_firewall_result;
}
bool fake_reset_firewall() {
    fake().record("reset_firewall");
    return fake().reset_firewall_result;
}
// The hook's work does not change the answer: the result is always `modify_route_result`.
bool fake_modify_route(control_conn*, const char* ifname, const route_entry* route, bool add) {
    fake().record(std::string("modify_route ") + (add ? "add " : "delete ") + route->key + " " +
                  ifname + " [" + route->label + "]");
    if (fake().on_modify_route)
        fake().on_modify_route(*route, add);
    return fake().modify_route_result;
}
// A null gateway and a null or empty interface both log as "-". The hook sees only address, prefix
// and direction.
bool fake_modify_route_gw(control_conn*, const char* address, uint8_t prefix, const char* gateway,
                          const char* ifname, bool add) {
    fake().record(std::string("modify_route_gw ") + (add ? "add " : "delete ") + address + "/" +
                  std::to_string(prefix) + " gw=" + (gateway ? gateway : "-") +
                  " if=" + (ifname && *ifname ? ifname : "-"));
    if (fake().on_modify_route_gw)
        return fake().on_modify_route_gw(address, prefix, add);
    return fake().modify_route_gw_result;
}
bool fake_set_dns(const char* ifname, const char* const* servers, uint16_t n,
                  const char* const* domains, uint16_t m) {
    fake().record(std::string("set_dns ") + ifname + " servers=" + join(servers, n) +
                  " domains=" + join(domains, m));
    if (fake().on_set_dns)
        return fake().on_set_dns();
    return fake().set_dns_result;
}
bool fake_reset_dns(const void*) {
    fake().record("reset_dns");
    return fake().reset_dns_result;
}
// Asked every second: not recorded, so that call logs stay those of the changes.
bool fake_dns_in_force() {
    return fake().dns_in_force_result;
}
std::vector<std::string> fake_get_dns_servers(const char* ifname) {
    fake().record(std::string("get_dns_servers ") + ifname);
    return fake().dns_servers;
}
// The hook runs before the `routes_incomplete` check, so a test can hold a call even when the
// listing is made to fail. Any family other than `AF_INET` gets the IPv6 listing, as a copy.
std::optional<std::vector<os_route>> fake_get_os_routes(int family) {
    fake().record(std::string("get_os_routes ") + (family == AF_INET ? "inet" : "inet6"));
    if (fake().on_get_os_routes)
        fake().on_get_os_routes(family);
    if (fake().routes_incomplete)
        return std::nullopt;
    return family == AF_INET ? fake().routes_v4 : fake().routes_v6;
}
// The callback is kept so a test can fire a network change by calling `monitor(monitor_arg)`
// itself. A null callback logs as "off".
void fake_set_network_change_monitor(network_change_cb cb, void* arg) {
    fake().record(std::string("set_network_change_monitor ") + (cb ? "on" : "off"));
    fake().monitor = cb;
    fake().monitor_arg = arg;
}

// Fields not named here, `runs_helpers` among them, are value-initialised.
const native_api fake_api = {
    .device_init = fake_device_init,
    .device_is_up = fake_device_is_up,
    .device_up = fake_device_up,
    .device_down = fake_device_down,
    .device_clear = fake_device_clear,
    .apply_firewall = fake_apply_firewall,
    .reset_firewall = fake_reset_firewall,
    .modify_route = fake_modify_route,
    .modify_route_gw = fake_modify_route_gw,
    .set_dns = fake_set_dns,
    .reset_dns = fake_reset_dns,
    .dns_in_force = fake_dns_in_force,
    .get_dns_servers = fake_get_dns_servers,
    .get_os_routes = fake_get_os_routes,
    .set_network_change_monitor = fake_set_network_change_monitor,
};

// The same operations, with apply_firewall and reset_firewall run off the loop thread.
const native_api fake_api_off_loop = [] {
    // A copy of the first table, built once at static initialisation, so both tables share every
    // function.
    native_api api = fake_api;
    api.runs_helpers = true;
    return api;
}();

} // namespace

const native_api* fake_native::api() const {
    return &fake_api;
}

const native_api* fake_native::api_off_loop() const {
    return &fake_api_off_loop;
}

// Returns a copy under the lock, so the caller can read it while worker threads keep recording.
std::vector<std::string> fake_native::calls() const {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
}

void fake_native::clear_calls() {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.clear();
}

// The result fields and hooks are set without the lock; only the call log is cleared under it.
void fake_native::reset() {
    device_init_result = device_is_up_result = device_up_result = true;
    apply_firewall_result = modify_route_result = modify_route_gw_result = true;
    set_dns_result = reset_dns_result = reset_firewall_result = true;
    dns_in_force_result = true;
    dns_servers.clear();
    routes_v4.clear();
    routes_v6.clear();
    routes_incomplete = false;
    device_fd = -1;
    device_name = "utun9";
    monitor = nullptr;
    monitor_arg = nullptr;
    on_modify_route = nullptr;
    on_modify_route_gw = nullptr;
    on_get_os_routes = nullptr;
    on_verify_firewall = nullptr;
    on_set_dns = nullptr;
    on_apply_firewall = nullptr;
    clear_calls();
}

void fake_native::record(std::string call) {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.push_back(std::move(call));
}

// A function-local static, built on first use with thread-safe initialisation. Every table
// function reaches this one object.
fake_native& fake() {
    static fake_native instance;
    return instance;
}

// The family comes from the destination text: one containing ':' is IPv6, e.g. "fd00::". A null
// gateway leaves the zeroed bytes, and the interface name is cut to fit.
os_route make_os_route(const char* dest, unsigned prefix, const char* gateway, const char* ifname) {
    os_route r{};
    r.family = std::strchr(dest, ':') ? AF_INET6 : AF_INET;
    inet_pton(r.family, dest, r.dest);
    r.prefix = static_cast<uint8_t>(prefix);
    if (gateway != nullptr)
        inet_pton(r.family, gateway, r.gateway);
    std::snprintf(r.ifname, sizeof r.ifname, "%s", ifname);
    return r;
}

} // namespace test
