// Address literals and the decimal numbers of addresses, ports and prefixes as texts from
// requests and the command line carry them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

[[nodiscard]] inline bool ip_is_v4_literal(const char* text) {
    in_addr a{};
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1;
}

[[nodiscard]] inline bool ip_is_v6_literal(const char* text) {
    in6_addr a{};
    return text != nullptr && inet_pton(AF_INET6, text, &a) == 1;
}

[[nodiscard]] inline bool ip_is_literal(const char* text) {
    return ip_is_v4_literal(text) || ip_is_v6_literal(text);
}

// Addresses that name no unicast host on a network: for IPv4 0.0.0.0/8 (0.0.0.0 included),
// loopback 127.0.0.0/8, multicast 224.0.0.0/4, link-local 169.254.0.0/16 and the broadcast
// address; for IPv6 the unspecified address ::, loopback ::1, multicast ff00::/8 and link-local
// fe80::/10. Addresses in network order.
[[nodiscard]] inline bool ip_v4_is_special(const uint8_t* a) {
    return a[0] == 0 || a[0] == 127 || (a[0] >= 224 && a[0] <= 239) ||
           (a[0] == 169 && a[1] == 254) ||
           (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);
}

[[nodiscard]] inline bool ip_v6_is_special(const uint8_t* a) {
    static const uint8_t zero[15] = {};
    if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1))
        return true;
    return a[0] == 0xff || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

// "[addr]..." gives the text between the brackets; anything else is taken whole.
[[nodiscard]] inline std::string ip_strip_brackets(const char* text) {
    if (text[0] == '[') {
        if (const char* close = std::strchr(text, ']'))
            return std::string(text + 1, close);
    }
    return text;
}

// An unsigned decimal number of at least one digit with nothing after it, at most max.
[[nodiscard]] inline bool ip_parse_decimal(std::string_view text, uint32_t max, uint32_t* out) {
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > max)
            return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// A port from 1 to 65535.
[[nodiscard]] inline bool ip_parse_port(std::string_view text, uint16_t* port) {
    uint32_t v = 0;
    if (!ip_parse_decimal(text, 65535, &v) || v == 0)
        return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// The standard text of an address of a family (4 or 16 bytes at addr).
[[nodiscard]] inline std::string ip_text(int family, const void* addr) {
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, addr, buf, sizeof buf);
    return buf;
}

// The address of a socket address without its port; empty for a family that is neither.
[[nodiscard]] inline std::string ip_sockaddr_text(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET)
        return ip_text(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr);
    if (ss.ss_family == AF_INET6)
        return ip_text(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
    return "";
}

// A host text of the local machine ("127.…", "::1", "[::1]…", "localhost"): such controllers,
// gateways and DNS servers get neither an explicit route nor a firewall allowance.
[[nodiscard]] inline bool ip_is_localhost_form(std::string_view host) {
    return host.starts_with("127.") || host == "::1" || host.starts_with("[::1]") ||
           host == "localhost";
}
