#include "route-key.h"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>
#include <routing.h>

#include "ip.h"

route_key route_key_make(int family, const void* address, unsigned prefix) {
    route_key k{};
    k.v6 = family == AF_INET6 ? 1 : 0;
    k.prefix = static_cast<uint8_t>(prefix);
    std::memcpy(k.addr, address, k.v6 ? 16 : 4);
    return k;
}

namespace {

// Appends the decimal digits of n (below 1000) at p; returns the end.
char* put_decimal(char* p, unsigned n) {
    if (n >= 100)
        *p++ = static_cast<char>('0' + n / 100);
    if (n >= 10)
        *p++ = static_cast<char>('0' + n / 10 % 10);
    *p++ = static_cast<char>('0' + n % 10);
    return p;
}

} // namespace

std::string route_key_text(const route_key& key) {
    // IPv4 is written here: a list of 100,000 routes has its texts made several times over
    // (route table, minimisation, host routes), and the formatter's way through printf cost
    // more than the rest of a route's intake.
    if (!key.v6) {
        char text[sizeof "255.255.255.255/255"];
        char* p = text;
        for (int i = 0; i < 4; ++i) {
            p = put_decimal(p, key.addr[i]);
            *p++ = i < 3 ? '.' : '/';
        }
        p = put_decimal(p, key.prefix);
        return std::string(text, p);
    }
    char address[INET6_ADDRSTRLEN];
    if (inet_ntop(key.family(), key.addr, address, sizeof address) == nullptr)
        return "";
    char text[INET6_ADDRSTRLEN + 8];
    std::snprintf(text, sizeof text, "%s/%u", address, key.prefix);
    // The route table library writes the one canonical text of the whole service. The system's
    // formatter agrees with it on IPv4 and on most IPv6 addresses; IPv6 ones that embed an IPv4
    // address (first 80 bits zero) may be written either way and go through the library.
    static constexpr uint8_t zeros[10] = {};
    if (!key.v6 || std::memcmp(key.addr, zeros, sizeof zeros) != 0)
        return text;
    char canon[ROUTING_ROUTE_TEXT_MAX];
    if (routing_route_canon(text, canon, sizeof canon) == 0)
        return text;
    return canon;
}

bool route_key_parse(const std::string& text, route_key* out) {
    size_t slash = text.find('/');
    if (slash == std::string::npos)
        return false;
    bool v6 = text.find(':') < slash;
    uint32_t prefix = 0;
    if (!ip_parse_decimal(std::string_view(text).substr(slash + 1), v6 ? 128 : 32, &prefix))
        return false;
    uint8_t addr[16] = {};
    if (inet_pton(v6 ? AF_INET6 : AF_INET, text.substr(0, slash).c_str(), addr) != 1)
        return false;
    *out = route_key_make(v6 ? AF_INET6 : AF_INET, addr, prefix);
    return true;
}

void route_key_list_normalise(route_key_list& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    list.shrink_to_fit();
}

bool route_key_list_contains(const route_key_list& list, const route_key& key) {
    return std::binary_search(list.begin(), list.end(), key);
}
