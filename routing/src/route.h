// Route text: addresses, routes, their parsing, canonical form and order. Internal to the routing
// library (and its tests); other code uses the plain functions of routing.h.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The three ways a route text can be wrong, checked in this order.
inline constexpr const char* kRouteBadSubnet = "bad subnet in route";
inline constexpr const char* kRouteBadCidr = "bad cidr in route";
inline constexpr const char* kRouteBadHostBits = "bad route (ip&mask != ip)";

__extension__ typedef unsigned __int128 RouteU128;

// An IPv4 or IPv6 address in network byte order; IPv4 uses the first four octets, the others
// stay zero, so comparing octets compares the addresses as unsigned numbers.
struct IpAddr {
    bool v6 = false;
    std::array<uint8_t, 16> octets{};

    auto operator<=>(const IpAddr&) const = default;
};

// The canonical text of an address: dotted decimal for IPv4; for IPv6 "::", "::1", "::a.b.c.d"
// when the first six groups are zero, "::ffff:a.b.c.d" for mapped addresses, otherwise lower-case
// groups with the first longest run of two or more zero groups written "::".
std::string ip_addr_text(const IpAddr& ip);

// One IP network. Members are compared in declaration order, which is the route order: IPv4
// before IPv6, shorter prefixes first, then lower addresses first.
struct Route {
    bool is_v6 = false;
    uint8_t cidr = 0; // 0..255; may exceed the family's width
    IpAddr ip;        // no bit beyond the first cidr bits is set

    auto operator<=>(const Route&) const = default;

    // Parses "address/prefix". No '/' means a host route; IPv4 addresses with fewer than three
    // dots are padded with ".0". Returns nullptr and sets *out, or returns one of the kRoute*
    // error texts and leaves *out default.
    [[nodiscard]] static const char* parse(std::string_view text, Route* out);

    // The canonical route text: canonical address, "/", prefix length in decimal.
    std::string text() const;
};

struct RouteMatch {
    uint32_t cidr = 0;  // prefix length of the longest matching prefix
    uint32_t value = 0; // first (oldest) value of its list
};
