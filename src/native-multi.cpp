// The multi-user back end: a wrapper around the host (or do-nothing) back end through which any
// number of client programs share the one tunnel device. The device gets one shared address for
// the first client and goes down with the last; routes and explicit routes are counted per
// client, so that a route several clients hold is added once and deleted only after the last of
// them; DNS settings are applied once; the firewall is left alone. Loop thread only.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "log.h"
#include "native.h"
#include "records.h"

namespace {

// Route key to the clients that hold the route, in order of their first addition. An entry never
// has an empty list.
using client_table = std::map<std::string, std::vector<const control_conn*>>;

// The device address every client shares: 100.127.255.254.
constexpr uint32_t SHARED_IP4 = 0x647ffffe;

const native_api* wrapped = nullptr;
native_api multi_native_api{};
// Clients that have the device up, in order of arrival, each once. Survives multi_cleanup: the
// device stays up across a switch of the mode.
std::vector<const control_conn*> clients;
// Absent outside multi-user mode; made by the first multi_create after a clean-up, so that a
// repeated mode request keeps the counts of the routes on the host.
std::optional<client_table> client_routes;
std::optional<client_table> client_routes_gw;
bool dns_set = false;

// Counts one addition or deletion; true when the operation must reach the wrapped back end: the
// first addition of a key, and the deletion by its last holder or of a key nobody holds.
bool update_route_hash(client_table& table, const std::string& key, const control_conn* client,
                       bool add) {
    auto it = table.find(key);
    if (add) {
        if (it == table.end()) {
            table.emplace(key, std::vector<const control_conn*>{client});
            return true;
        }
        if (std::find(it->second.begin(), it->second.end(), client) == it->second.end())
            it->second.push_back(client);
        return false;
    }
    if (it == table.end())
        return true;
    std::erase(it->second, client);
    if (!it->second.empty())
        return false;
    table.erase(it);
    return true;
}

// The client's claims go; routes left without a holder stay on the host until a holder's
// deletion, which is then passed on because the key is unknown.
void remove_client_routes_h(std::optional<client_table>& table, const control_conn* client) {
    if (!table)
        return;
    for (auto it = table->begin(); it != table->end();) {
        std::erase(it->second, client);
        it = it->second.empty() ? table->erase(it) : std::next(it);
    }
}

uint32_t ip4_of(const control_conn* conn) {
    return conn != nullptr ? ntohl(conn->client_ip4) : 0;
}

bool multi_device_up(control_conn* conn, uint32_t ip4, const uint8_t*) {
    log_logf(LOG_LEVEL_INFO, "multi_device_up: %x", static_cast<unsigned>(ntohl(ip4)));
    bool result = true;
    // Each client's own addresses stay on its connection for the packet path; the device
    // carries only the shared one.
    if (clients.empty())
        result = wrapped->device_up(conn, htonl(SHARED_IP4), nullptr);
    // Recorded even after a failed bring-up: the caller closes the tunnel, and the device is
    // released once no tunnel is left.
    if (std::find(clients.begin(), clients.end(), conn) == clients.end())
        clients.push_back(conn);
    return result;
}

bool multi_device_down(control_conn* conn) {
    log_logf(LOG_LEVEL_INFO, "multi_device_down: %x", static_cast<unsigned>(ip4_of(conn)));
    std::erase(clients, conn);
    bool result = true;
    if (clients.empty() && conn != nullptr && conn->loop != nullptr &&
        conn->loop->ifname[0] != '\0') {
        dns_set = false;
        result = wrapped->device_down(conn);
    }
    remove_client_routes_h(client_routes, conn);
    remove_client_routes_h(client_routes_gw, conn);
    return result;
}

bool multi_apply_firewall(const char*, const std::vector<firewall_rule*>&, uint32_t) {
    return true;
}

bool multi_reset_firewall() {
    return true;
}

bool multi_modify_route(control_conn* conn, const char* ifname, const route_entry* route,
                        bool add) {
    if (client_routes && !update_route_hash(*client_routes, route->key, conn, add))
        return true;
    return wrapped->modify_route(conn, ifname, route, add);
}

bool multi_modify_route_gw(control_conn* conn, const char* address, uint8_t prefix,
                           const char* gateway, const char* ifname, bool add) {
    // The clean-up of what an earlier run left behind belongs to no client and is not counted.
    if (conn != nullptr && client_routes_gw) {
        // Destination and prefix only: a deletion may name the route's gateway or interface
        // differently from its addition (or not at all), and must still find its count.
        char key[256];
        std::snprintf(key, sizeof key, "%s/%d", address, static_cast<int>(prefix));
        if (!update_route_hash(*client_routes_gw, key, conn, add))
            return true;
    }
    return wrapped->modify_route_gw(conn, address, prefix, gateway, ifname, add);
}

bool multi_set_dns(const char* ifname, const char* const* servers, uint16_t server_count,
                   const char* const* domains, uint16_t domain_count) {
    if (dns_set)
        return true;
    dns_set = wrapped->set_dns(ifname, servers, server_count, domains, domain_count);
    return dns_set;
}

// Settings rewritten under the service are put in force again by the next set_dns, which must
// then reach the back end below.
bool multi_dns_in_force() {
    if (wrapped->dns_in_force == nullptr || wrapped->dns_in_force())
        return true;
    dns_set = false;
    return false;
}

bool multi_reset_dns(const void*) {
    return true;
}

} // namespace

const native_api* multi_create(const native_api* inner) {
    if (!client_routes)
        client_routes.emplace();
    if (!client_routes_gw)
        client_routes_gw.emplace();
    wrapped = inner;
    multi_native_api = native_api{
        .device_init = inner->device_init,
        .device_is_up = inner->device_is_up,
        .device_up = multi_device_up,
        .device_down = multi_device_down,
        .device_clear = inner->device_clear,
        .apply_firewall = multi_apply_firewall,
        .reset_firewall = multi_reset_firewall,
        .modify_route = multi_modify_route,
        .modify_route_gw = multi_modify_route_gw,
        .set_dns = multi_set_dns,
        .reset_dns = multi_reset_dns,
        .dns_in_force = multi_dns_in_force,
        .get_dns_servers = inner->get_dns_servers,
        .get_os_routes = inner->get_os_routes,
        // Stopping the monitor at the end must reach the thread of the host back end, which
        // would otherwise outlive the service record it calls back with.
        .set_network_change_monitor = inner->set_network_change_monitor,
    };
    return &multi_native_api;
}

void multi_cleanup() {
    client_routes.reset();
    client_routes_gw.reset();
}
