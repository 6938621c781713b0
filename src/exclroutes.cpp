/*
 * Route-text parsing is the only code here that does work. Every other excluded-route function
 * either does nothing or gives a fixed answer: no routes, no IPv6 host, no addresses, lookups
 * ready.
 */
#include "exclroutes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ip.h"
#include "loop.h"
#include "native.h"

void excl_routes_clean(struct loop*) {}
void excl_routes_destroy(excl_routes*) {}
bool excl_routes_have_ipv6_host(const excl_routes*) {
    return false;
}

bool excl_routes_parse_route(int family, const char* text, os_route* route) {
    if (text == nullptr || (family != AF_INET && family != AF_INET6))
        return false;
    *route = os_route{};
    route->family = family;
    // "default" is the zero route, with prefix 0 and a zero destination. The prefix check below
    // refuses that route in any other spelling.
    if (std::strcmp(text, "default") == 0)
        return true;
    std::string addr = text;
    long prefix = -1;
    size_t slash = addr.find('/');
    if (slash != std::string::npos) {
        uint32_t v = 0;
        // The text after the slash must parse as a number within the family's bit width, or the
        // whole route is refused.
        if (!parse_decimal(std::string_view(addr).substr(slash + 1), family == AF_INET ? 32 : 128,
                           &v))
            return false;
        addr.resize(slash);
        prefix = static_cast<long>(v);
    }
    if (family == AF_INET) {
        // Short forms as the host's route listing writes them: "10" is 10.0.0.0/8,
        // "192.168.7" is 192.168.7.0/24.
        long dots = static_cast<long>(std::count(addr.begin(), addr.end(), '.'));
        if (prefix < 0)
            prefix = 8 * dots + 8;
        static const char* const padding[] = {".0.0.0", ".0.0", ".0"};
        if (dots < 3)
            addr += padding[dots];
    } else {
        if (prefix < 0)
            prefix = 128;
        // A scope such as "%en0" is cut off before inet_pton sees the address: "fe80::1%en0"
        // becomes fe80::1/128.
        size_t scope = addr.find('%');
        if (scope != std::string::npos)
            addr.resize(scope);
    }
    if (prefix == 0 || prefix > (family == AF_INET ? 32 : 128))
        return false;
    route->prefix = static_cast<uint8_t>(prefix);
    return inet_pton(family, addr.c_str(), route->dest) == 1;
}

void deployment_check_excl_routes(struct deployment*) {}
bool excl_routes_lookup_ready(const excl_routes*) {
    return true;
}
void excl_routes_apply(excl_routes*) {}

void excl_routes_update_host(excl_routes*, const char*, const std::vector<sockaddr_storage>&) {}
bool excl_routes_exists(const excl_routes*, const std::string&) {
    return false;
}
std::vector<std::string> excl_routes_get_dns_ips(const excl_routes*) {
    return {};
}
std::vector<std::string> excl_routes_get_host_ips(const excl_routes*, const char*) {
    return {};
}
