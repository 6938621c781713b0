// A recording platform back end for tests: every operation appends one line of text to the
// call log and returns the result scripted for it. The table's functions reach one process-wide
// instance, since a table holds plain function pointers.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "native.h"

namespace test {

struct fake_native {
    // Scripted results.
    bool device_init_result = true;
    bool device_is_up_result = true;
    bool device_up_result = true;
    bool apply_firewall_result = true;
    bool modify_route_result = true;
    bool modify_route_gw_result = true;
    bool set_dns_result = true;
    bool reset_dns_result = true;
    // What dns_in_force answers (false: the settings were rewritten under the service).
    bool dns_in_force_result = true;
    bool reset_firewall_result = true;
    std::vector<std::string> dns_servers;
    std::vector<os_route> routes_v4;
    std::vector<os_route> routes_v6;
    // get_os_routes reports a listing that did not complete.
    bool routes_incomplete = false;
    // What device_init stores in the service record.
    int device_fd = -1;
    std::string device_name = "utun9";
    // The rules-file lines of the last apply_firewall call, in order.
    std::vector<std::string> firewall_lines;
    // The monitor callback given to set_network_change_monitor.
    network_change_cb monitor = nullptr;
    void* monitor_arg = nullptr;
    // Called by modify_route after it recorded the call (a test can make one call slow).
    std::function<void(const route_entry& route, bool add)> on_modify_route;
    // Decides modify_route_gw (address, prefix, add) in place of modify_route_gw_result, after
    // the call was recorded (a test can refuse chosen calls).
    std::function<bool(const std::string& address, unsigned prefix, bool add)> on_modify_route_gw;
    // Called by get_os_routes after it recorded the call, before it reads the scripted listing;
    // integrity checks call it on worker threads (a test can hold one there).
    std::function<void(int family)> on_get_os_routes;
    // Decides apply_firewall with FW_FLAG_VERIFY (lines of the rules handed to it, flags) in
    // place of apply_firewall_result; runs on a worker thread. A check changes firewall_lines not.
    std::function<bool(const std::vector<std::string>& lines, uint32_t flags)> on_verify_firewall;
    // Decides apply_firewall without FW_FLAG_VERIFY in the same way; firewall_lines are those of
    // the call whatever it decides.
    std::function<bool(const std::vector<std::string>& lines, uint32_t flags)> on_apply_firewall;
    // Decides set_dns in place of set_dns_result, after it recorded the call; with the table of
    // api_off_loop it runs on a worker thread.
    std::function<bool()> on_set_dns;

    // The table whose operations record into this instance.
    [[nodiscard]] const native_api* api() const;
    // The same table for a back end whose helpers may hang: the service runs apply_firewall,
    // reset_firewall, set_dns, reset_dns and get_dns_servers on worker threads (on_apply_firewall
    // and on_set_dns then run there too).
    [[nodiscard]] const native_api* api_off_loop() const;
    // Calls so far, oldest first, and forgetting them.
    [[nodiscard]] std::vector<std::string> calls() const;
    void clear_calls();
    // Back to the scripted defaults, with no calls recorded.
    void reset();
    void record(std::string call);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

[[nodiscard]] fake_native& fake();

// An os_route from texts, for scripted route listings.
[[nodiscard]] os_route make_os_route(const char* dest, unsigned prefix, const char* gateway,
                                     const char* ifname);

} // namespace test
