// Arbitrary IP packets through the DNS filter in both directions: the packet as read from the
// tunnel device, then the reply a server would send to whatever the filter made of it, then
// the raw bytes as a packet from a gateway. Then a DNS connection over TCP: the client's
// handshake, the input as the stream's first segment (whose question picks the server), the
// server's handshake, the input as the server's data, and the raw bytes in both directions while
// the connection is spliced. Every buffer is exactly as long as the packet, so a read past its
// end is caught.
#include <algorithm>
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

// A TCP segment of IPv4 without options or of IPv6 whose checksums hold.
bool tcp_holds(const std::vector<uint8_t>& p) {
    if (p.size() >= 40 && p[0] == 0x45 && p[9] == 6) {
        size_t len = load_be16(&p[2]);
        if (len < 40 || len > p.size() || in_checksum(p.data(), 20) != 0)
            return false;
        uint8_t pseudo[4] = {0, 6, static_cast<uint8_t>((len - 20) >> 8),
                             static_cast<uint8_t>(len - 20)};
        uint32_t sum = in_checksum_add(0, &p[12], 8);
        sum = in_checksum_add(sum, pseudo, 4);
        return in_checksum_finish(in_checksum_add(sum, &p[20], len - 20)) == 0;
    }
    if (p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == 6) {
        size_t len = load_be16(&p[4]);
        return 40 + len <= p.size() && in6_upper_checksum(p.data(), 6, len) == 0;
    }
    return false;
}

std::vector<uint8_t> taken(dns_rewrite* f, bool device) {
    const uint8_t* p = nullptr;
    uint16_t n = 0;
    if (device)
        dns_rewrite_get_reply_packet(f, &p, &n);
    else
        dns_rewrite_get_tunnel_packet(f, &p, &n);
    return p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + n);
}

// A segment with valid checksums, as a client or a server would send it.
std::vector<uint8_t> segment(bool v6, const uint8_t* src, const uint8_t* dst, uint16_t sport,
                             uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                             const uint8_t* payload, size_t n) {
    size_t ip = v6 ? 40 : 20;
    std::vector<uint8_t> p(ip + 20 + n);
    if (v6) {
        p[0] = 0x60;
        store_be16(&p[4], static_cast<uint16_t>(20 + n));
        p[6] = 6;
        p[7] = 64;
        std::memcpy(&p[8], src, 16);
        std::memcpy(&p[24], dst, 16);
    } else {
        p[0] = 0x45;
        store_be16(&p[2], static_cast<uint16_t>(ip + 20 + n));
        p[8] = 64;
        p[9] = 6;
        std::memcpy(&p[12], src, 4);
        std::memcpy(&p[16], dst, 4);
        store_be16(&p[10], in_checksum(p.data(), 20));
    }
    store_be16(&p[ip], sport);
    store_be16(&p[ip + 2], dport);
    store_be32(&p[ip + 4], seq);
    store_be32(&p[ip + 8], ack);
    p[ip + 12] = 0x50;
    p[ip + 13] = flags;
    store_be16(&p[ip + 14], uint16_t{65535});
    if (n != 0)
        std::memcpy(&p[ip + 20], payload, n);
    uint16_t sum = 0;
    if (v6) {
        sum = in6_upper_checksum(p.data(), 6, 20 + n);
    } else {
        uint8_t pseudo[4] = {0, 6, static_cast<uint8_t>((20 + n) >> 8),
                             static_cast<uint8_t>(20 + n)};
        uint32_t acc = in_checksum_add(0, &p[12], 8);
        acc = in_checksum_add(acc, pseudo, 4);
        sum = in_checksum_finish(in_checksum_add(acc, &p[20], 20 + n));
    }
    store_be16(&p[ip + 16], sum);
    return p;
}

// Arbitrary bytes in both directions: a packet the filter changes keeps sound checksums.
void both_ways(dns_rewrite* f, const uint8_t* data, size_t size) {
    const auto length = static_cast<uint16_t>(size);
    std::vector<uint8_t> up(data, data + size);
    bool held = tcp_holds(up);
    if (dns_rewrite_request(f, up.data(), length) == 1) {
        std::vector<uint8_t> r = taken(f, true);
        std::vector<uint8_t> t = taken(f, false);
        check(r.empty() || tcp_holds(r) || ip4_header_holds(r) || r[0] >> 4 == 6);
        check(t.empty() || tcp_holds(t));
    } else if (held && std::memcmp(up.data(), data, size) != 0) {
        check(tcp_holds(up));
    }
    std::vector<uint8_t> down(data, data + size);
    held = tcp_holds(down);
    if (dns_rewrite_reply(f, down.data(), length) == 1) {
        std::vector<uint8_t> t = taken(f, false);
        check(t.empty() || tcp_holds(t));
    } else if (held && std::memcmp(down.data(), data, size) != 0) {
        check(tcp_holds(down));
    }
}

// One DNS connection over TCP, spliced by the filter, with the input in every place.
void tcp_connection(const uint8_t* data, size_t size) {
    dns_rewrite* f = make_filter();
    bool v6 = (data[0] & 1) != 0;
    const uint8_t client4[4] = {100, 64, 0, 2};
    const uint8_t asked4[4] = {10, 0, 0, 53};
    uint8_t client6[16] = {0xfd, 0x10};
    client6[15] = 2;
    uint8_t asked6[16] = {0xfd, 0x00};
    asked6[15] = 0x53;
    const uint8_t* client = v6 ? client6 : client4;
    const uint8_t* asked = v6 ? asked6 : asked4;
    size_t alen = v6 ? 16 : 4;
    size_t ip = v6 ? 40 : 20;
    const uint32_t isn = 0xFFFFFFF0;

    std::vector<uint8_t> syn = segment(v6, client, asked, 40000, 53, isn, 0, 0x02, nullptr, 0);
    check(dns_rewrite_request(f, syn.data(), static_cast<uint16_t>(syn.size())) == 1);
    std::vector<uint8_t> synack = taken(f, true);
    check(tcp_holds(synack));
    uint32_t ours = load_be32(&synack[ip + 4]);
    std::vector<uint8_t> ack =
        segment(v6, client, asked, 40000, 53, isn + 1, ours + 1, 0x10, nullptr, 0);
    check(dns_rewrite_request(f, ack.data(), static_cast<uint16_t>(ack.size())) == 1);

    size_t first_len = std::min<size_t>(size, 1400);
    std::vector<uint8_t> first =
        segment(v6, client, asked, 40000, 53, isn + 1, ours + 1, 0x18, data, first_len);
    check(dns_rewrite_request(f, first.data(), static_cast<uint16_t>(first.size())) == 1);
    std::vector<uint8_t> out = taken(f, false);
    check(out.size() == ip + 24 && tcp_holds(out));
    uint8_t server[16];
    std::memcpy(server, &out[ip == 20 ? 16 : 24], alen);

    std::vector<uint8_t> server_synack =
        segment(v6, server, client, 53, 40000, 7, isn + 1, 0x12, nullptr, 0);
    check(dns_rewrite_reply(f, server_synack.data(), static_cast<uint16_t>(server_synack.size())) ==
          1);
    out = taken(f, false);
    check(tcp_holds(out) && out.size() == ip + 20 + first_len &&
          std::memcmp(&out[ip + 20], data, first_len) == 0);

    std::vector<uint8_t> answer =
        segment(v6, server, client, 53, 40000, 8, isn + 1 + static_cast<uint32_t>(first_len), 0x18,
                data, std::min<size_t>(size, 60000));
    check(dns_rewrite_reply(f, answer.data(), static_cast<uint16_t>(answer.size())) == 0);
    check(tcp_holds(answer) && std::memcmp(&answer[ip == 20 ? 12 : 8], asked, alen) == 0 &&
          load_be32(&answer[ip + 4]) == ours + 1);

    both_ways(f, data, size);
    dns_rewrite_destroy(f);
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
    if (answered == 1 && reply == nullptr) {
        // Taken as a DNS connection's segment, with nothing to answer yet.
        check(reply_len == 0);
    } else if (answered == 1) {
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
    (void)dns_rewrite_reply(f, from_gateway.data(), length);
    dns_rewrite_destroy(f);
    tcp_connection(data, size);
    return 0;
}
