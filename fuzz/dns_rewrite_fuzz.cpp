// Arbitrary IP packets through the DNS filter in both directions: the packet as read from the
// tunnel device, then the reply a server would send to whatever the filter made of it, then
// the raw bytes as a packet from a gateway. Every buffer is exactly as long as the packet, so
// a read past its end is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/socket.h>

#include "byte-order.h"
#include "dns-rewrite.h"
#include "in_checksum.h"

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

dns_rewrite* make_filter() {
    dns_rewrite* f = dns_rewrite_create(
        "10.0.0.53,fd00::53",
        "corp.example,dns.server.10.1.1.1.example.com,dns.server.fd01::1.example.com,"
        "dns.server.10.9.9.9.default,dns.server.fd09::9.default",
        "192.168.1.1,2001:db8::1");
    const uint8_t v4[4] = {192, 0, 2, 10};
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    dns_rewrite_cache_host(f, "ctrl.example", AF_INET, v4);
    dns_rewrite_cache_host(f, "ctrl.example", AF_INET6, v6);
    return f;
}

bool ip4_header_holds(const std::vector<uint8_t>& p) {
    return p.size() >= 20 && p[0] == 0x45 && in_checksum(p.data(), 20) == 0;
}

// The answer a server would give to a query: addresses and ports swapped, response bit set.
void turn_into_reply(std::vector<uint8_t>& p) {
    size_t ip = p[0] == 0x45 ? 20 : 40;
    size_t alen = ip == 20 ? 4 : 16;
    size_t src = ip == 20 ? 12 : 8;
    if (p.size() < ip + 8 + 12)
        return;
    for (size_t i = 0; i < alen; ++i)
        std::swap(p[src + i], p[src + alen + i]);
    std::swap(p[ip], p[ip + 2]);
    std::swap(p[ip + 1], p[ip + 3]);
    p[ip + 8 + 2] |= 0x80;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65535)
        return 0;
    const auto length = static_cast<uint16_t>(size);
    dns_rewrite* f = make_filter();

    std::vector<uint8_t> query(data, data + size);
    bool header_held = ip4_header_holds(query);
    int answered = dns_rewrite_request(f, query.data(), length);
    const uint8_t* reply = nullptr;
    uint16_t reply_len = 0;
    dns_rewrite_get_reply_packet(f, &reply, &reply_len);
    if (answered == 1) {
        check(reply != nullptr && reply_len >= 40 && reply_len <= 2048);
        check(std::memcmp(query.data(), data, size) == 0); // an answered query is not changed
        std::vector<uint8_t> r(reply, reply + reply_len);
        if (r[0] == 0x45)
            check(ip4_header_holds(r));
        // The filter's own reply, as if it had come back from a gateway.
        dns_rewrite_reply(f, r.data(), reply_len);
    } else {
        check(answered == 0 && reply == nullptr && reply_len == 0);
        bool changed = std::memcmp(query.data(), data, size) != 0;
        // A rewrite keeps a sound IPv4 header sound.
        if (changed && header_held)
            check(ip4_header_holds(query));
        // An IPv6 datagram always leaves with a valid UDP checksum.
        if (changed && query[0] >> 4 == 6)
            check(in6_upper_checksum(query.data(), 17, load_be16(&query[44])) == 0);
        if (changed) {
            turn_into_reply(query);
            std::vector<uint8_t> back = query;
            bool back_held = ip4_header_holds(back);
            dns_rewrite_reply(f, back.data(), length);
            if (back != query && back_held)
                check(ip4_header_holds(back));
        }
    }

    std::vector<uint8_t> from_gateway(data, data + size);
    dns_rewrite_reply(f, from_gateway.data(), length);
    dns_rewrite_destroy(f);
    return 0;
}
