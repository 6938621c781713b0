// The host's own addresses, watched from the driver's timer: the interface scan, at most every
// ten seconds or two ticks after a network change, and the close of every tunnel on a change.
// Each scan also asks for the host's DNS servers again (host-firewall.h).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <uv.h>

#include "dns-cache.h"
#include "host-excluded.h"
#include "host-firewall.h"
#include "ip.h"
#include "log.h"
#include "loop-device.h"
#include "loop-packets.h"
#include "loop.h"

namespace {

// Milliseconds between two interface-address scans.
constexpr uint64_t SCAN_INTERVAL_MS = 10000;

std::vector<std::string> last_if_list;
bool last_if_list_empty = false;

bool is_service_device(const char* name) {
    if (std::strncmp(name, "utun", 4) != 0 || name[4] == '\0')
        return false;
    for (const char* p = name + 4; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// The host's own addresses as sorted "name=address" texts: every interface but loopback and
// the service's tunnel devices.
std::vector<std::string> scan_interfaces() {
    std::vector<std::string> list;
    uv_interface_address_t* addrs = nullptr;
    int count = 0;
    if (uv_interface_addresses(&addrs, &count) != 0)
        return list;
    for (int i = 0; i < count; ++i) {
        const uv_interface_address_t& ia = addrs[i];
        if (ia.is_internal || is_service_device(ia.name))
            continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (ia.address.address4.sin_family == AF_INET) {
            const auto* a = reinterpret_cast<const uint8_t*>(&ia.address.address4.sin_addr);
            if (ip_v4_is_special(a))
                continue;
            inet_ntop(AF_INET, a, text, sizeof text);
        } else if (ia.address.address6.sin6_family == AF_INET6) {
            const auto* a = reinterpret_cast<const uint8_t*>(&ia.address.address6.sin6_addr);
            if (ip_v6_is_special(a))
                continue;
            inet_ntop(AF_INET6, a, text, sizeof text);
        } else {
            continue;
        }
        list.push_back(std::string(ia.name) + "=" + text);
    }
    uv_free_interface_addresses(addrs, count);
    std::sort(list.begin(), list.end());
    return list;
}

std::vector<std::string> ipv4_only(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const std::string& e : list)
        if (e.substr(e.rfind('=') + 1).find(':') == std::string::npos)
            out.push_back(e);
    return out;
}

void log_if_list(const std::vector<std::string>& list) {
    for (size_t i = 0; i < list.size(); ++i)
        log_logf(LOG_LEVEL_INFO, "NIC[%d]: %s", static_cast<int>(i), list[i].c_str());
}

bool any_ipv6_excluded_host(struct loop* lp) {
    for (deployment* dep : lp->deployments)
        if (excl_routes_have_ipv6_host(dep->excl))
            return true;
    return false;
}

} // namespace

bool loop_check_address_change(struct loop* lp) {
    if (lp->change_ticks != 0) {
        ++lp->change_ticks;
        if (lp->change_ticks < 3)
            return false;
    } else if (uv_now(lp->uv) - lp->last_scan < SCAN_INTERVAL_MS) {
        return !last_if_list_empty;
    }
    lp->last_scan = uv_now(lp->uv);
    lp->change_ticks = 0;
    // A DHCP renew may change the host's DNS servers without a change of its addresses.
    if (loop_device_is_open(lp) && !lp->deployments.empty())
        (void)firewall_set_watch_dns(lp);
    std::vector<std::string> list = scan_interfaces();
    if (list.empty()) {
        last_if_list_empty = true;
        return false;
    }
    last_if_list_empty = false;
    if (loop_device_is_open(lp)) {
        if (last_if_list.empty()) {
            last_if_list = std::move(list);
            return true;
        }
        bool equal;
        if (any_ipv6_excluded_host(lp))
            equal = list == last_if_list;
        else
            equal = ipv4_only(list) == ipv4_only(last_if_list);
        if (equal)
            return true;
        log_logf(LOG_LEVEL_INFO, "IP address change detected");
        log_if_list(list);
        last_if_list.clear();
        loop_device_down_all(lp, "IP address change", false, false, ERROR_CODE_IP_CHANGE);
        lp->skip_ticks = 2;
        dns_cache_clear();
        return false;
    }
    if (list != last_if_list) {
        last_if_list = std::move(list);
        log_if_list(last_if_list);
    }
    return true;
}

void loop_forget_addresses() {
    last_if_list.clear();
}
