// The table of platform operations through which the service changes and queries the host.
// No code calls a back end directly, except the start-up and shut-down steps native_init and
// native_destroy. Every operation runs on the event-loop thread, except apply_firewall with
// FW_FLAG_VERIFY and get_os_routes, which integrity checks also run on worker threads,
// get_dns_servers, which the firewall set's watch of the host's DNS servers runs there, and, in a
// back end that sets runs_helpers, apply_firewall and reset_firewall, which the firewall set runs
// on a worker thread, one change at a time, and set_dns, reset_dns and get_dns_servers, which the
// DNS settings run there, one at a time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os-route.h"

struct loop;
struct control_conn;
struct firewall_rule;

// One route installed through the tunnel device.
struct route_entry {
    int32_t family; // AF_INET or AF_INET6
    union {
        uint8_t addr[4];
        uint8_t addr6[16];
    };
    union {
        uint8_t mask[4];
        uint8_t mask6[16];
    };
    uint8_t prefix;
    std::string label; // owner in log lines: a site id or "*DNS*", at most 127 characters
    std::string key;   // canonical route text
};

// Flags of apply_firewall.
enum : uint32_t {
    FW_FLAG_VERIFY = 1,
    FW_FLAG_BLOCK_LOCAL_DNS = 2,
    FW_FLAG_REDIRECT_DNS = 4,
    // The rules are a fence's allowances alone: while the full set cannot go in, everything
    // leaving outside the tunnel but what they allow is dropped.
    FW_FLAG_FENCE = 8,
};

// The operator's choice (CORVALE_RINGFENCE_HOLD=1 in the service's environment): the ringfence of
// a deployment that still exists stays in force through the release of the tunnel device (an
// outage, an address change, a suspend), with its allowances for the gateways, the controllers
// and the host's DNS servers, so that its sites still reconnect, until the deployment ends. By
// default the release resets the firewall.
[[nodiscard]] inline bool native_ringfence_hold() {
    const char* hold = std::getenv("CORVALE_RINGFENCE_HOLD");
    return hold != nullptr && std::strcmp(hold, "1") == 0;
}

using network_change_cb = void (*)(void* arg) noexcept;

struct native_api {
    // Opens a tunnel device; on true the descriptor and name are stored in the record.
    bool (*device_init)(struct loop* lp);
    // True when the interface exists and is up.
    bool (*device_is_up)(const char* ifname);
    // Assigns the tunnel addresses (ip4 in network order, 0 for none; ip6 16 bytes or null).
    bool (*device_up)(control_conn* conn, uint32_t ip4, const uint8_t* ip6);
    // Removes the device's addresses, firewall rules (unless native_ringfence_hold: the service
    // then decides) and DNS settings of the service.
    bool (*device_down)(control_conn* conn);
    // Called once no client or no deployment is left; may be null where no device is opened.
    void (*device_clear)();
    // Applies the rules (borrowed, in application order); with FW_FLAG_VERIFY, checks them.
    // True once the rules are in force, also without a DNS redirect the host cannot take (the
    // back end logs why): applying again would not bring it, and the ringfence never waits.
    bool (*apply_firewall)(const char* ifname, const std::vector<firewall_rule*>& rules,
                           uint32_t flags);
    // Removes the service's firewall rules; true once none is left.
    bool (*reset_firewall)();
    // Adds or deletes one route through the tunnel interface.
    bool (*modify_route)(control_conn* conn, const char* ifname, const route_entry* route,
                         bool add);
    // Adds or deletes an explicit route through a gateway or interface (either may be null).
    bool (*modify_route_gw)(control_conn* conn, const char* address, uint8_t prefix,
                            const char* gateway, const char* ifname, bool add);
    bool (*set_dns)(const char* ifname, const char* const* servers, uint16_t server_count,
                    const char* const* domains, uint16_t domain_count);
    bool (*reset_dns)(const void* ignored);
    // False once what the last successful set_dns put in force is no longer there (another
    // program rewrote the host's resolver settings); true while it is, or when nothing was put in
    // force. Cheap enough for the once-a-second check on the loop thread. May be null where the
    // back end cannot tell.
    bool (*dns_in_force)();
    // The host's DNS servers in its order; empty when unknown.
    std::vector<std::string> (*get_dns_servers)(const char* ifname);
    // The host's routes of one family in its order. No value when the listing did not complete
    // (failed, cut short or timed out): that is no listing, not an empty table.
    std::optional<std::vector<os_route>> (*get_os_routes)(int family);
    // Starts (callback) or stops (null) calls of callback(arg) on a thread of the back end
    // whenever the host's network configuration changes.
    void (*set_network_change_monitor)(network_change_cb callback, void* arg);
    // apply_firewall, reset_firewall, set_dns, reset_dns and get_dns_servers run host commands
    // that may take until their time-out: the service runs them off the loop thread, so that a
    // hung helper stalls no tunnel. A back end that sets it keeps them safe against each other
    // and against its loop-thread calls of them (device_down); dns_in_force, which the loop
    // thread calls, never waits for a set_dns or reset_dns under way.
    bool runs_helpers;
};

// The host back end; native_init runs at record creation, native_destroy at the very end.
[[nodiscard]] bool native_init(uint32_t flags);
void native_destroy();
[[nodiscard]] const native_api* native_get_api();
// Directory of the executable; its "osx" subdirectory holds the helper scripts. Empty when it
// is unknown: then no helper runs (never one found relative to the working directory).
[[nodiscard]] const std::string& native_script_dir();
// The directory part of an absolute executable path; empty for anything else.
[[nodiscard]] std::string native_exe_directory(const char* exe_path);

// The host back end's readings of its helpers' output: the route listing of one family
// ("destination gateway flags interface" lines) and the DNS listing ("DNS: ADDR" lines; other
// lines are logged).
[[nodiscard]] std::vector<os_route> native_parse_route_listing(int family, std::string_view text);
[[nodiscard]] std::vector<std::string> native_parse_dns_listing(std::string_view text);

// The do-nothing back end: changes nothing on the host.
[[nodiscard]] const native_api* native_dummy_create();

// The multi-user back end around another table.
[[nodiscard]] const native_api* multi_create(const native_api* inner);
void multi_cleanup();
