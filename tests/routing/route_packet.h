// Test helper: the smallest IP packet that carries a destination address.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "route.h"

// An IPv4 (20-byte) or IPv6 (40-byte) header with dst as its destination and zeros elsewhere.
inline std::vector<uint8_t> packet_for(const IpAddr& dst) {
    std::vector<uint8_t> p(dst.v6 ? 40 : 20, 0);
    p[0] = dst.v6 ? 0x60 : 0x45;
    std::copy_n(dst.octets.begin(), dst.v6 ? 16 : 4, p.begin() + (dst.v6 ? 24 : 16));
    return p;
}
