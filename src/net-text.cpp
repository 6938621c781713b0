/*
 * Turns route texts into binary form and checks them, writes their canonical text, checks host
 * names label by label, and splits gateway addresses into host and port. parse_route is the one
 * reader of "address/prefix" texts: is_valid_route, net_is_default_route and route_canon all go
 * through it, and it ends with the same test net_is_valid_route_address gives callers holding
 * binary routes.
 */
#include "net-text.h"

#include <cstring>

#include <arpa/inet.h>
#include <routing.h>
#include <sys/socket.h>

#include "ip.h"
#include "util.h"

namespace {

// The port a gateway address gets when it names none, a bare IP literal included.
constexpr uint16_t DEFAULT_GATEWAY_PORT = 443;

struct parsed_route {
    int family;
    uint8_t addr[16];
    uint32_t prefix;
};

// A route's address is a unicast network, or the unspecified address of a default route.
bool route_address_allowed(int family, const uint8_t* a) {
    static const uint8_t zero[16] = {};
    size_t width = family == AF_INET ? 4 : 16;
    if (std::memcmp(a, zero, width) == 0)
        return true;
    return family == AF_INET ? !ip_v4_is_special(a) : !ip_v6_is_special(a);
}

bool host_bits_zero(const uint8_t* addr, unsigned width, unsigned prefix) {
    for (unsigned bit = prefix; bit < width; ++bit)
        if (addr[bit / 8] & (0x80 >> (bit % 8)))
            return false;
    return true;
}

// The text before the first slash is tried as IPv4, then IPv6, and the prefix is read against that
// family's width; out is written only when every check passes.
bool parse_route(const char* text, parsed_route* out) {
    if (text == nullptr)
        return false;
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr)
        return false;
    std::string address(text, slash);
    parsed_route r{};
    // r.addr has 16 bytes, so either family's address fits.
    if (inet_pton(AF_INET, address.c_str(), r.addr) == 1)
        r.family = AF_INET;
    else if (inet_pton(AF_INET6, address.c_str(), r.addr) == 1)
        r.family = AF_INET6;
    else
        return false;
    unsigned width = r.family == AF_INET ? 32 : 128;
    if (!ip_parse_decimal(slash + 1, width, &r.prefix))
        return false;
    if (!net_is_valid_route_address(r.family, r.addr, r.prefix))
        return false;
    *out = r;
    return true;
}

} // namespace

bool net_is_valid_route_address(int family, const uint8_t* addr, unsigned prefix) {
    unsigned width = family == AF_INET ? 32 : 128;
    return prefix <= width && route_address_allowed(family, addr) &&
           host_bits_zero(addr, width, prefix);
}

bool is_valid_route(const char* text) {
    parsed_route r{};
    return parse_route(text, &r);
}

bool net_is_default_route(const char* text) {
    parsed_route r{};
    return parse_route(text, &r) && r.prefix == 0;
}

std::string route_canon(const char* text) {
    if (text == nullptr)
        return "";
    // Routes are found again by exact text, also in the route library's results: the library
    // writes the one canonical text of the whole service.
    char canon[ROUTING_ROUTE_TEXT_MAX];
    // An invalid route, or a library call that writes nothing (0), leaves the text as it came.
    if (!is_valid_route(text) || routing_route_canon(text, canon, sizeof canon) == 0)
        return text;
    return canon;
}

const char* net_hostname_too_long(std::string_view text) {
    // A fully qualified name's final dot is not counted, so 253 characters plus the dot still
    // pass.
    if (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    if (text.size() > HOSTNAME_MAX)
        return "name longer than 253 characters";
    while (!text.empty()) {
        size_t dot = text.find('.');
        // For the last label dot is npos, so min gives its length; empty labels are left to
        // net_is_hostname.
        if (std::min(dot, text.size()) > HOSTNAME_LABEL_MAX)
            return "label longer than 63 characters";
        text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    }
    return nullptr;
}

bool net_is_hostname(const char* text) {
    if (text == nullptr || text[0] == '\0' || net_hostname_too_long(text) != nullptr)
        return false;
    std::string_view rest(text);
    bool final_dot = rest.back() == '.';
    if (final_dot)
        rest.remove_suffix(1);
    bool last_has_letter = false;
    while (true) {
        size_t dot = rest.find('.');
        std::string_view label = rest.substr(0, dot);
        // An empty label rejects "a..b", a leading dot and a lone ".".
        if (label.empty() || label.front() == '-' || label.back() == '-')
            return false;
        last_has_letter = false;
        for (char c : label) {
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!letter && !(c >= '0' && c <= '9') && c != '-')
                return false;
            last_has_letter = last_has_letter || letter;
        }
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    return final_dot || last_has_letter;
}

bool get_host_and_port(std::string& text, uint16_t* port) {
    // A bare literal, IPv6 with its colons included, is taken whole before any split at ':'; the
    // text stays unchanged.
    if (ip_is_v4_literal(text.c_str()) || ip_is_v6_literal(text.c_str())) {
        *port = DEFAULT_GATEWAY_PORT;
        return true;
    }
    uint16_t p = DEFAULT_GATEWAY_PORT;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        std::string address = text.substr(1, close - 1);
        // The text after "]" must be empty or ":" and a port.
        std::string_view after(text.c_str() + close + 1);
        if (!after.empty() && (after[0] != ':' || !ip_parse_port(after.substr(1), &p)))
            return false;
        if (ip_is_v4_literal(address.c_str()) || !ip_is_v6_literal(address.c_str()))
            return false;
        text = std::move(address);
        *port = p;
        return true;
    }
    // Example: "gw.example.com:8443" gives host "gw.example.com" and port 8443.
    size_t colon = text.find(':');
    std::string host = text.substr(0, colon);
    if (colon != std::string::npos && !ip_parse_port(std::string_view(text).substr(colon + 1), &p))
        return false;
    // An unbracketed IPv6 literal with a port never gets here as a valid host, since neither test
    // accepts its first part.
    if (!ip_is_v4_literal(host.c_str()) && !net_is_hostname(host.c_str()))
        return false;
    text = std::move(host);
    *port = p;
    return true;
}
