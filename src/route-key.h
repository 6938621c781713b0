// A route through the tunnel device in binary form: family, prefix length and network address.
// The deployments' route records are kept by it, 18 bytes a route, and its text is made only
// where a text is needed (logs, the back end, the route table library and the host's listing).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>

struct route_key {
    uint8_t v6;       // 0: IPv4, 1: IPv6
    uint8_t prefix;   // prefix length
    uint8_t addr[16]; // network order; an IPv4 address in the first 4 bytes, the rest zero
    // IPv4 before IPv6, then by prefix length, then by address.
    auto operator<=>(const route_key&) const = default;
    bool operator==(const route_key&) const = default;

    [[nodiscard]] int family() const { return v6 ? AF_INET6 : AF_INET; }
};

// Routes sorted and each once: the dynamic routes of a site.
using route_key_list = std::vector<route_key>;

[[nodiscard]] route_key route_key_make(int family, const void* address, unsigned prefix);

// The canonical route text ("%s/%u"), the one form in which route texts are compared.
[[nodiscard]] std::string route_key_text(const route_key& key);

// Reads an "address/prefix" text (the address as inet_pton takes it, the prefix within the
// family's width); false for anything else.
[[nodiscard]] bool route_key_parse(const std::string& text, route_key* out);

// Sorts the list and drops repeated routes.
void route_key_list_normalise(route_key_list& list);

// True when the sorted list holds the route.
[[nodiscard]] bool route_key_list_contains(const route_key_list& list, const route_key& key);

struct route_key_hash {
    size_t operator()(const route_key& k) const noexcept {
        uint64_t a, b;
        std::memcpy(&a, k.addr, 8);
        std::memcpy(&b, k.addr + 8, 8);
        uint64_t h = (a * 0x9e3779b97f4a7c15ull) ^ (b + 0x632be59bd9b4e019ull + (a >> 29));
        h ^= (uint64_t{k.prefix} << 8 | k.v6) * 0xc2b2ae3d27d4eb4full;
        h ^= h >> 31;
        return static_cast<size_t>(h * 0x94d049bb133111ebull);
    }
};
