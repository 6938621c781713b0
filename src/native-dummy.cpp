// The do-nothing back end: the whole protocol runs, nothing on the host changes, no device is
// ever opened and no network change is ever reported.
#include "native.h"

namespace {

bool dummy_device_init(struct loop*) {
    return true;
}
bool dummy_device_is_up(const char*) {
    return true;
}
bool dummy_device_up(control_conn*, uint32_t, const uint8_t*) {
    return true;
}
bool dummy_device_down(control_conn*) {
    return true;
}
bool dummy_apply_firewall(const char*, const std::vector<firewall_rule*>&, uint32_t) {
    return true;
}
bool dummy_reset_firewall() {
    return true;
}
bool dummy_modify_route(control_conn*, const char*, const route_entry*, bool) {
    return true;
}
bool dummy_modify_route_gw(control_conn*, const char*, uint8_t, const char*, const char*, bool) {
    return true;
}
bool dummy_set_dns(const char*, const char* const*, uint16_t, const char* const*, uint16_t) {
    return true;
}
bool dummy_reset_dns(const void*) {
    return true;
}
std::vector<std::string> dummy_get_dns_servers(const char*) {
    return {};
}
std::optional<std::vector<os_route>> dummy_get_os_routes(int) {
    // A complete listing of an empty table.
    return std::vector<os_route>{};
}
void dummy_set_network_change_monitor(network_change_cb, void*) {}

// device_clear stays empty: it is only reached once a device was open.
const native_api dummy_native_api = {
    .device_init = dummy_device_init,
    .device_is_up = dummy_device_is_up,
    .device_up = dummy_device_up,
    .device_down = dummy_device_down,
    .device_clear = nullptr,
    .apply_firewall = dummy_apply_firewall,
    .reset_firewall = dummy_reset_firewall,
    .modify_route = dummy_modify_route,
    .modify_route_gw = dummy_modify_route_gw,
    .set_dns = dummy_set_dns,
    .reset_dns = dummy_reset_dns,
    .get_dns_servers = dummy_get_dns_servers,
    .get_os_routes = dummy_get_os_routes,
    .set_network_change_monitor = dummy_set_network_change_monitor,
};

} // namespace

const native_api* native_dummy_create() {
    return &dummy_native_api;
}
