// Builders of IPv4 and IPv6 UDP/DNS packets for the filter's tests, with a checksum routine of
// their own (word by word, as RFC 1071 states it) so that a fault in the service's checksum
// code cannot hide behind the same fault in the expected packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>

namespace test {

using bytes = std::vector<uint8_t>;

inline uint16_t ref_sum(const bytes& b, uint32_t sum = 0) {
    for (size_t i = 0; i < b.size(); i += 2) {
        uint32_t word = uint32_t{b[i]} << 8;
        if (i + 1 < b.size())
            word |= b[i + 1];
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

inline uint16_t be16(const bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

inline void put16(bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

inline bytes addr4(const char* text) {
    bytes b(4);
    inet_pton(AF_INET, text, b.data());
    return b;
}

inline bytes addr6(const char* text) {
    bytes b(16);
    inet_pton(AF_INET6, text, b.data());
    return b;
}

// The UDP pseudo-header sum of a packet and its UDP length (IPv4 or IPv6 by the first byte).
inline uint16_t udp_sum(const bytes& p) {
    bool v4 = (p[0] >> 4) == 4;
    size_t ip = v4 ? 20 : 40;
    bytes pseudo;
    if (v4) {
        pseudo.assign(p.begin() + 12, p.begin() + 20);
        pseudo.insert(pseudo.end(), {0, 17});
        pseudo.insert(pseudo.end(), p.begin() + 24, p.begin() + 26);
    } else {
        pseudo.assign(p.begin() + 8, p.begin() + 40);
        pseudo.insert(pseudo.end(), {0, 0, p[44], p[45], 0, 0, 0, 17});
    }
    size_t udp_len = be16(p, ip + 4);
    pseudo.insert(pseudo.end(), p.begin() + static_cast<long>(ip),
                  p.begin() + static_cast<long>(ip + udp_len));
    return ref_sum(pseudo);
}

// True when the IPv4 header checksum holds and the UDP checksum holds or is absent (IPv4).
inline bool checksums_hold(const bytes& p) {
    if ((p[0] >> 4) == 4) {
        if (ref_sum(bytes(p.begin(), p.begin() + 20)) != 0xFFFF)
            return false;
        return be16(p, 26) == 0 || udp_sum(p) == 0xFFFF;
    }
    return be16(p, 46) != 0 && udp_sum(p) == 0xFFFF;
}

inline void fill_udp_checksum(bytes& p) {
    size_t at = (p[0] >> 4) == 4 ? 26 : 46;
    put16(p, at, 0);
    uint16_t sum = static_cast<uint16_t>(~udp_sum(p));
    put16(p, at, sum == 0 ? 0xFFFF : sum);
}

inline void fill_ip4_checksum(bytes& p) {
    put16(p, 10, 0);
    put16(p, 10, static_cast<uint16_t>(~ref_sum(bytes(p.begin(), p.begin() + 20))));
}

// A DNS message: header, then one question per name (all of one type and class), then extra.
struct dns_message {
    uint16_t id = 0x4242;
    uint16_t flags = 0x0100; // a standard query with recursion desired
    std::vector<std::string> names = {"example.com"};
    uint16_t type = 1;
    uint16_t cls = 1;
    uint16_t qdcount_override = 0xFFFF; // other than 0xFFFF: the count written as it stands
    uint16_t ancount = 0;
    uint16_t nscount = 0;
    uint16_t arcount = 0;
    bytes extra;
};

inline bytes encode_name(const std::string& name) {
    bytes b;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start),
                 name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

inline bytes dns(const dns_message& m) {
    bytes b(12);
    put16(b, 0, m.id);
    put16(b, 2, m.flags);
    put16(b, 4,
          m.qdcount_override != 0xFFFF ? m.qdcount_override
                                       : static_cast<uint16_t>(m.names.size()));
    put16(b, 6, m.ancount);
    put16(b, 8, m.nscount);
    put16(b, 10, m.arcount);
    for (const std::string& n : m.names) {
        bytes e = encode_name(n);
        b.insert(b.end(), e.begin(), e.end());
        b.insert(b.end(), {static_cast<uint8_t>(m.type >> 8), static_cast<uint8_t>(m.type),
                           static_cast<uint8_t>(m.cls >> 8), static_cast<uint8_t>(m.cls)});
    }
    b.insert(b.end(), m.extra.begin(), m.extra.end());
    return b;
}

struct udp_options {
    bool udp_checksum = true; // false: the field is 0
    uint8_t ttl = 64;
    uint16_t ip_id = 0x1c46;
};

inline bytes udp4(const char* src, const char* dst, uint16_t sport, uint16_t dport,
                  const bytes& payload, udp_options o = {}) {
    bytes p(28);
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(28 + payload.size()));
    put16(p, 4, o.ip_id);
    p[6] = 0x40; // don't fragment
    p[8] = o.ttl;
    p[9] = 17;
    bytes s = addr4(src), d = addr4(dst);
    std::copy(s.begin(), s.end(), p.begin() + 12);
    std::copy(d.begin(), d.end(), p.begin() + 16);
    put16(p, 20, sport);
    put16(p, 22, dport);
    put16(p, 24, static_cast<uint16_t>(8 + payload.size()));
    p.insert(p.end(), payload.begin(), payload.end());
    if (o.udp_checksum)
        fill_udp_checksum(p);
    fill_ip4_checksum(p);
    return p;
}

inline bytes udp6(const char* src, const char* dst, uint16_t sport, uint16_t dport,
                  const bytes& payload, udp_options o = {}) {
    bytes p(48);
    p[0] = 0x60;
    put16(p, 4, static_cast<uint16_t>(8 + payload.size()));
    p[6] = 17;
    p[7] = o.ttl;
    bytes s = addr6(src), d = addr6(dst);
    std::copy(s.begin(), s.end(), p.begin() + 8);
    std::copy(d.begin(), d.end(), p.begin() + 24);
    put16(p, 40, sport);
    put16(p, 42, dport);
    put16(p, 44, static_cast<uint16_t>(8 + payload.size()));
    p.insert(p.end(), payload.begin(), payload.end());
    if (o.udp_checksum)
        fill_udp_checksum(p);
    return p;
}

// One answer record as the filter writes it: a pointer to the question's name, type, class
// IN, time to live 1800 and the address.
inline bytes answer(uint16_t type, const bytes& address) {
    bytes a{0xC0,
            0x0C,
            static_cast<uint8_t>(type >> 8),
            static_cast<uint8_t>(type),
            0,
            1,
            0,
            0,
            0x07,
            0x08,
            0,
            static_cast<uint8_t>(address.size())};
    a.insert(a.end(), address.begin(), address.end());
    return a;
}

inline std::string hex(const bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i != 0 && i % 16 == 0)
            s += '\n';
        else if (i != 0)
            s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

inline bytes from_hex(const char* text) {
    bytes b;
    int nibble = -1;
    for (const char* c = text; *c; ++c) {
        int v = *c >= '0' && *c <= '9'   ? *c - '0'
                : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10
                : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10
                                         : -1;
        if (v < 0)
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            b.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return b;
}

// A TCP segment: addresses of either family (by the text), ports, numbers, flags (FIN 0x01,
// SYN 0x02, RST 0x04, PSH 0x08, ACK 0x10), options (a multiple of 4 bytes) and payload, with its
// checksums filled in.
struct tcp_segment {
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = 0x10;
    uint16_t window = 64240;
    bytes options;
    bytes payload;
};

inline uint16_t tcp_sum(const bytes& p) {
    bool v4 = (p[0] >> 4) == 4;
    size_t ip = v4 ? 20 : 40;
    size_t tcp_len = p.size() - ip;
    bytes pseudo;
    if (v4) {
        pseudo.assign(p.begin() + 12, p.begin() + 20);
        pseudo.insert(pseudo.end(),
                      {0, 6, static_cast<uint8_t>(tcp_len >> 8), static_cast<uint8_t>(tcp_len)});
    } else {
        pseudo.assign(p.begin() + 8, p.begin() + 40);
        pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(tcp_len >> 8),
                                     static_cast<uint8_t>(tcp_len), 0, 0, 0, 6});
    }
    pseudo.insert(pseudo.end(), p.begin() + static_cast<long>(ip), p.end());
    return ref_sum(pseudo);
}

// True when the IPv4 header checksum (for IPv4) and the TCP checksum hold.
inline bool tcp_checksums_hold(const bytes& p) {
    if ((p[0] >> 4) == 4 && ref_sum(bytes(p.begin(), p.begin() + 20)) != 0xFFFF)
        return false;
    return tcp_sum(p) == 0xFFFF;
}

inline bytes tcp(const char* src, const char* dst, uint16_t sport, uint16_t dport,
                 const tcp_segment& s) {
    bool v6 = std::string(src).find(':') != std::string::npos;
    size_t ip = v6 ? 40 : 20;
    size_t tcp_header = 20 + s.options.size();
    bytes p(ip + tcp_header);
    if (v6) {
        p[0] = 0x60;
        put16(p, 4, static_cast<uint16_t>(tcp_header + s.payload.size()));
        p[6] = 6;
        p[7] = 64;
        bytes a = addr6(src), b = addr6(dst);
        std::copy(a.begin(), a.end(), p.begin() + 8);
        std::copy(b.begin(), b.end(), p.begin() + 24);
    } else {
        p[0] = 0x45;
        put16(p, 2, static_cast<uint16_t>(ip + tcp_header + s.payload.size()));
        put16(p, 4, 0x3131);
        p[6] = 0x40;
        p[8] = 64;
        p[9] = 6;
        bytes a = addr4(src), b = addr4(dst);
        std::copy(a.begin(), a.end(), p.begin() + 12);
        std::copy(b.begin(), b.end(), p.begin() + 16);
    }
    put16(p, ip, sport);
    put16(p, ip + 2, dport);
    put16(p, ip + 4, static_cast<uint16_t>(s.seq >> 16));
    put16(p, ip + 6, static_cast<uint16_t>(s.seq));
    put16(p, ip + 8, static_cast<uint16_t>(s.ack >> 16));
    put16(p, ip + 10, static_cast<uint16_t>(s.ack));
    p[ip + 12] = static_cast<uint8_t>(tcp_header / 4 << 4);
    p[ip + 13] = s.flags;
    put16(p, ip + 14, s.window);
    std::copy(s.options.begin(), s.options.end(), p.begin() + static_cast<long>(ip + 20));
    p.insert(p.end(), s.payload.begin(), s.payload.end());
    if (!v6)
        fill_ip4_checksum(p);
    put16(p, ip + 16, 0);
    put16(p, ip + 16, static_cast<uint16_t>(~tcp_sum(p)));
    return p;
}

inline uint32_t be32(const bytes& b, size_t at) {
    return uint32_t{be16(b, at)} << 16 | be16(b, at + 2);
}

// A DNS message as it goes over TCP: its 2-byte length first.
inline bytes with_length(const bytes& message) {
    bytes b{static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
    b.insert(b.end(), message.begin(), message.end());
    return b;
}

} // namespace test
