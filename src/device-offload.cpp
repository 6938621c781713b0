#include "device-offload.h"

#include <cstring>

#include "byte-order.h"
#include "in_checksum.h"

namespace {

constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;
constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_ACK = 0x10;
constexpr uint8_t TCP_CWR = 0x80;
constexpr size_t MERGE_SEGMENTS_MAX = 64;
constexpr uint8_t IP6_HOP_BY_HOP = 0;
constexpr uint8_t IP6_ROUTING = 43;
constexpr uint8_t IP6_DESTINATION = 60;
constexpr int IP6_EXTENSIONS_MAX = 8;
constexpr size_t IP4_DST = 16;
constexpr size_t IP6_DST = 24;

// The pseudo header's running sum for an upper-layer message of length bytes; an IPv6 packet's
// destination address lies at ip + dst_at (the final one of a routing header).
uint32_t pseudo_sum(const uint8_t* ip, bool v4, size_t dst_at, uint8_t protocol, size_t length) {
    uint32_t sum = v4 ? in_checksum_add(0, ip + 12, 8)
                      : in_checksum_add(in_checksum_add(0, ip + 8, 16), ip + dst_at, 16);
    return sum + protocol + static_cast<uint32_t>(length >> 16) +
           static_cast<uint32_t>(length & 0xFFFF);
}

uint16_t fold(uint32_t sum) {
    return static_cast<uint16_t>(~in_checksum_finish(sum));
}

void set_ip4_checksum(uint8_t* ip, size_t ip_len) {
    store_be16(ip + 10, uint16_t{0});
    store_be16(ip + 10, in_checksum(ip, ip_len));
}

// Sets the TCP or UDP checksum of a packet whose upper-layer message starts at ip + ip_len.
void set_upper_checksum(uint8_t* ip, size_t ip_len, size_t dst_at, size_t length, bool v4,
                        bool tcp) {
    uint8_t* l4 = ip + ip_len;
    uint8_t* field = l4 + (tcp ? 16 : 6);
    store_be16(field, uint16_t{0});
    size_t upper = length - ip_len;
    uint16_t sum = in_checksum_finish(
        in_checksum_add(pseudo_sum(ip, v4, dst_at, tcp ? PROTO_TCP : PROTO_UDP, upper), l4, upper));
    // A UDP checksum that comes out as 0 is sent as all ones (0 means none).
    if (!tcp && sum == 0)
        sum = 0xFFFF;
    store_be16(field, sum);
}

// A TCP segment without IP options or extension headers, not a fragment, its own IP length
// matching n, an IPv4 header checksum that holds: its IP and IP + TCP header lengths. A merge
// recomputes the IPv4 checksum, so a damaged header it took would go out repaired, where the
// kernel drops it.
bool plain_tcp_segment(const uint8_t* p, size_t n, size_t* ip_len, size_t* hdr_len) {
    if (n < 40)
        return false;
    if (p[0] == 0x45) {
        if (p[9] != PROTO_TCP || (load_be16(p + 6) & 0x3FFF) != 0 || load_be16(p + 2) != n ||
            in_checksum_finish(in_checksum_add(0, p, 20)) != 0)
            return false;
        *ip_len = 20;
    } else if ((p[0] >> 4) == 6) {
        if (n < 60 || p[6] != PROTO_TCP || static_cast<size_t>(load_be16(p + 4)) + 40 != n)
            return false;
        *ip_len = 40;
    } else {
        return false;
    }
    *hdr_len = *ip_len + static_cast<size_t>(p[*ip_len + 12] >> 4) * 4;
    return *hdr_len >= *ip_len + 20 && *hdr_len <= n;
}

// True when the TCP checksum of the segment is right: a merged super-packet gets its checksums
// from the kernel, which would hide a segment that was damaged on its way.
bool tcp_checksum_ok(const uint8_t* p, size_t n, size_t ip_len) {
    bool v4 = ip_len == 20;
    uint32_t sum = in_checksum_add(pseudo_sum(p, v4, v4 ? IP4_DST : IP6_DST, PROTO_TCP, n - ip_len),
                                   p + ip_len, n - ip_len);
    return in_checksum_finish(sum) == 0;
}

// The extension headers of an IPv6 super-packet that segmentation copies into every packet, as
// the kernel's own does (hop-by-hop first, routing, destination options): the offset and protocol
// of the upper-layer header behind them, and where the pseudo header's destination lies (a
// routing header with segments left names the final destination, which the pseudo header
// takes). Null, or why the packet cannot be cut.
const char* ip6_upper_layer(const uint8_t* p, size_t n, size_t* l4, uint8_t* protocol,
                            size_t* dst_at) {
    uint8_t next = p[6];
    size_t at = 40;
    *dst_at = IP6_DST;
    for (int i = 0; i <= IP6_EXTENSIONS_MAX; ++i) {
        if (next != IP6_HOP_BY_HOP && next != IP6_ROUTING && next != IP6_DESTINATION) {
            *l4 = at;
            *protocol = next;
            return nullptr;
        }
        if (next == IP6_HOP_BY_HOP && at != 40)
            return "a hop-by-hop header after another header";
        size_t len = n - at < 8 ? 0 : (static_cast<size_t>(p[at + 1]) + 1) * 8;
        if (len == 0 || n - at < len)
            return "extension headers beyond the packet";
        if (next == IP6_ROUTING && p[at + 3] != 0) {
            // Type 2 (mobility) carries the one address left; a segment routing header (type 4)
            // lists the final segment first.
            if ((p[at + 2] != 2 && p[at + 2] != 4) || len < 24)
                return "a routing header of a type it cannot read";
            if (*dst_at != IP6_DST)
                return "two routing headers";
            *dst_at = at + 8;
        }
        next = p[at];
        at += len;
    }
    return "too many extension headers";
}

} // namespace

int offload_split_begin(offload_split* s, const offload_header& hdr, uint8_t* p, size_t n,
                        size_t mtu) {
    *s = offload_split{};
    uint8_t type = hdr.gso_type & static_cast<uint8_t>(~OFFLOAD_GSO_ECN);
    if (type == OFFLOAD_GSO_NONE) {
        if (hdr.flags & OFFLOAD_F_NEEDS_CSUM) {
            size_t start = hdr.csum_start;
            size_t at = start + hdr.csum_offset;
            if (start >= n || at + 2 > n || at < start) {
                s->refused = "a checksum field beyond the packet";
                return -1;
            }
            // The field holds the pseudo header's sum; the rest from start is added to it.
            uint32_t sum = load_be16(p + at);
            store_be16(p + at, uint16_t{0});
            uint16_t field = in_checksum_finish(in_checksum_add(sum, p + start, n - start));
            // As the kernel completes a checksum: a sum that comes out as 0 is sent as all ones,
            // the same value in one's complement, since 0 in a UDP header means "none" (and is
            // invalid over IPv6).
            store_be16(p + at, field == 0 ? uint16_t{0xFFFF} : field);
        }
        return 0;
    }
    s->refused = "headers or sizes that do not fit it";
    if (n < 20 || n > OFFLOAD_PACKET_MAX)
        return -1;
    bool v4 = (p[0] >> 4) == 4;
    uint8_t protocol = 0;
    size_t ip_len = 0;
    size_t dst_at = IP4_DST;
    if (v4 && (type == OFFLOAD_GSO_TCPV4 || type == OFFLOAD_GSO_UDP_L4)) {
        ip_len = static_cast<size_t>(p[0] & 0x0F) * 4;
        protocol = p[9];
        if (ip_len < 20)
            return -1;
    } else if ((p[0] >> 4) == 6 && (type == OFFLOAD_GSO_TCPV6 || type == OFFLOAD_GSO_UDP_L4)) {
        if (n < 40)
            return -1;
        if (const char* why = ip6_upper_layer(p, n, &ip_len, &protocol, &dst_at)) {
            s->refused = why;
            return -1;
        }
    } else {
        s->refused = "a segmentation type that is not its IP version's";
        return -1;
    }
    bool tcp = type != OFFLOAD_GSO_UDP_L4;
    if (protocol != (tcp ? PROTO_TCP : PROTO_UDP)) {
        s->refused = "a protocol that is not its segmentation type's";
        return -1;
    }
    if (n < ip_len + (tcp ? 20 : 8))
        return -1;
    size_t header_len = ip_len + (tcp ? static_cast<size_t>(p[ip_len + 12] >> 4) * 4 : 8);
    if (header_len > n || (tcp && header_len < ip_len + 20) || hdr.gso_size == 0 ||
        (tcp && mtu <= header_len))
        return -1;
    // Only a byte stream may be cut anew; a datagram's boundaries are the sender's.
    size_t segment = hdr.gso_size;
    if (tcp && segment > mtu - header_len)
        segment = mtu - header_len;
    size_t payload = n - header_len;
    s->refused = nullptr;
    s->packet = p;
    s->length = n;
    s->ip_len = ip_len;
    s->header_len = header_len;
    s->segment = segment;
    s->largest = header_len + (payload < segment ? payload : segment);
    s->count = payload == 0 ? 1 : (payload + segment - 1) / segment;
    s->dst_at = dst_at;
    s->v4 = v4;
    s->tcp = tcp;
    return static_cast<int>(s->count);
}

size_t offload_split_next(offload_split* s, uint8_t* out) {
    if (s->next >= s->count)
        return 0;
    size_t i = s->next++;
    size_t from = s->header_len + i * s->segment;
    size_t take = s->length - from < s->segment ? s->length - from : s->segment;
    size_t length = s->header_len + take;
    std::memcpy(out, s->packet, s->header_len);
    std::memcpy(out + s->header_len, s->packet + from, take);
    if (s->v4) {
        store_be16(out + 2, static_cast<uint16_t>(length));
        store_be16(out + 4, static_cast<uint16_t>(load_be16(s->packet + 4) + i));
        set_ip4_checksum(out, s->ip_len);
    } else {
        store_be16(out + 4, static_cast<uint16_t>(length - 40));
    }
    uint8_t* l4 = out + s->ip_len;
    if (s->tcp) {
        store_be32(l4 + 4, load_be32(s->packet + s->ip_len + 4) +
                               static_cast<uint32_t>(from - s->header_len));
        // FIN and PSH belong to the last segment, CWR to the first.
        if (i + 1 < s->count)
            l4[13] &= static_cast<uint8_t>(~(TCP_FIN | TCP_PSH));
        if (i > 0)
            l4[13] &= static_cast<uint8_t>(~TCP_CWR);
    } else {
        store_be16(l4 + 4, static_cast<uint16_t>(length - s->ip_len));
    }
    set_upper_checksum(out, s->ip_len, s->dst_at, length, s->v4, s->tcp);
    return length;
}

namespace {

// A pure acknowledgement that a later one of its flow may stand for: ACK alone, no payload, no
// options or only the timestamps (NOP, NOP, timestamps; what selective acknowledgements or any
// other option says would be lost), checksums that hold. Its IP header length in *ip_len.
bool replaceable_ack(const uint8_t* p, size_t n, size_t* ip_len) {
    size_t hdr_len = 0;
    if (!plain_tcp_segment(p, n, ip_len, &hdr_len) || hdr_len != n || p[*ip_len + 13] != TCP_ACK)
        return false;
    const uint8_t* options = p + *ip_len + 20;
    size_t length = hdr_len - *ip_len - 20;
    if (length != 0 && !(length == 12 && options[0] == 1 && options[1] == 1 && options[2] == 8 &&
                         options[3] == 10))
        return false;
    return tcp_checksum_ok(p, n, *ip_len);
}

} // namespace

void offload_merge_start(offload_merge* m, size_t n) {
    const uint8_t* p = m->buf + OFFLOAD_HEADER_LEN;
    m->len = n;
    m->segments = 1;
    m->hdr_len = 0;
    m->open = false;
    m->ack_only = false;
    size_t ip_len = 0, hdr_len = 0;
    if (replaceable_ack(p, n, &ip_len)) {
        m->ip_len = ip_len;
        m->ack_only = true;
        return;
    }
    if (!plain_tcp_segment(p, n, &ip_len, &hdr_len) || hdr_len == n)
        return;
    uint8_t flags = p[ip_len + 13];
    if ((flags & static_cast<uint8_t>(~TCP_PSH)) != TCP_ACK || !tcp_checksum_ok(p, n, ip_len))
        return;
    m->ip_len = ip_len;
    m->hdr_len = hdr_len;
    m->segment = n - hdr_len;
    m->next_seq = load_be32(p + ip_len + 4) + static_cast<uint32_t>(m->segment);
    m->open = (flags & TCP_PSH) == 0;
}

bool offload_merge_add(offload_merge* m, const uint8_t* p, size_t n) {
    if (m->len == 0 || m->hdr_len == 0 || !m->open || m->segments >= MERGE_SEGMENTS_MAX)
        return false;
    size_t ip_len = 0, hdr_len = 0;
    if (!plain_tcp_segment(p, n, &ip_len, &hdr_len) || ip_len != m->ip_len || hdr_len != m->hdr_len)
        return false;
    size_t payload = n - hdr_len;
    if (payload == 0 || payload > m->segment || m->len + payload > OFFLOAD_PACKET_MAX)
        return false;
    const uint8_t* h = m->buf + OFFLOAD_HEADER_LEN;
    // IPv4: TOS, flags and fragment offset, TTL, protocol and both addresses; IPv6: everything
    // but the payload length. TCP: ports, acknowledgement, window, urgent pointer, options.
    bool same_ip = ip_len == 20 ? p[1] == h[1] && std::memcmp(p + 6, h + 6, 4) == 0 &&
                                      std::memcmp(p + 12, h + 12, 8) == 0
                                : std::memcmp(p, h, 4) == 0 && std::memcmp(p + 6, h + 6, 34) == 0;
    const uint8_t* t = p + ip_len;
    const uint8_t* ht = h + ip_len;
    if (!same_ip || std::memcmp(t, ht, 4) != 0 || std::memcmp(t + 8, ht + 8, 5) != 0 ||
        std::memcmp(t + 14, ht + 14, 2) != 0 ||
        std::memcmp(t + 18, ht + 18, hdr_len - ip_len - 18) != 0)
        return false;
    uint8_t flags = t[13];
    if ((flags & static_cast<uint8_t>(~TCP_PSH)) != TCP_ACK || load_be32(t + 4) != m->next_seq ||
        !tcp_checksum_ok(p, n, ip_len))
        return false;
    std::memcpy(m->buf + OFFLOAD_HEADER_LEN + m->len, p + hdr_len, payload);
    m->len += payload;
    m->next_seq += static_cast<uint32_t>(payload);
    ++m->segments;
    if (flags & TCP_PSH) {
        m->buf[OFFLOAD_HEADER_LEN + ip_len + 13] |= TCP_PSH;
        m->open = false;
    }
    if (payload < m->segment)
        m->open = false;
    return true;
}

bool offload_merge_supersede(offload_merge* m, const uint8_t* p, size_t n) {
    if (m->len == 0 || !m->ack_only || n != m->len)
        return false;
    size_t ip_len = 0;
    if (!replaceable_ack(p, n, &ip_len) || ip_len != m->ip_len)
        return false;
    const uint8_t* h = m->buf + OFFLOAD_HEADER_LEN;
    // IPv4: TOS (with its ECN bits), flags and fragment offset, TTL, protocol and both
    // addresses; IPv6: everything but the payload length. TCP: ports, sequence number, and the
    // timestamps option where there is one (its values may move on).
    bool same_ip = ip_len == 20 ? p[1] == h[1] && std::memcmp(p + 6, h + 6, 4) == 0 &&
                                      std::memcmp(p + 12, h + 12, 8) == 0
                                : std::memcmp(p, h, 4) == 0 && std::memcmp(p + 6, h + 6, 34) == 0;
    const uint8_t* t = p + ip_len;
    const uint8_t* ht = h + ip_len;
    if (!same_ip || std::memcmp(t, ht, 8) != 0 || t[12] != ht[12])
        return false;
    // Later in sequence space, as TCP compares: an equal one is a duplicate acknowledgement,
    // which the sender counts.
    auto advance = static_cast<int32_t>(load_be32(t + 8) - load_be32(ht + 8));
    if (advance <= 0)
        return false;
    std::memcpy(m->buf + OFFLOAD_HEADER_LEN, p, n);
    return true;
}

size_t offload_merge_finish(offload_merge* m) {
    if (m->len == 0)
        return 0;
    offload_header hdr{};
    uint8_t* p = m->buf + OFFLOAD_HEADER_LEN;
    if (m->hdr_len != 0 && m->segments > 1) {
        bool v4 = m->ip_len == 20;
        hdr.flags = OFFLOAD_F_NEEDS_CSUM;
        hdr.gso_type = v4 ? OFFLOAD_GSO_TCPV4 : OFFLOAD_GSO_TCPV6;
        hdr.hdr_len = static_cast<uint16_t>(m->hdr_len);
        hdr.gso_size = static_cast<uint16_t>(m->segment);
        hdr.csum_start = static_cast<uint16_t>(m->ip_len);
        hdr.csum_offset = 16;
        if (v4) {
            store_be16(p + 2, static_cast<uint16_t>(m->len));
            set_ip4_checksum(p, 20);
        } else {
            store_be16(p + 4, static_cast<uint16_t>(m->len - 40));
        }
        // The kernel adds the sum of the TCP header and payload to the pseudo header's sum.
        store_be16(p + m->ip_len + 16,
                   fold(pseudo_sum(p, v4, v4 ? IP4_DST : IP6_DST, PROTO_TCP, m->len - m->ip_len)));
    }
    std::memcpy(m->buf, &hdr, sizeof hdr);
    size_t total = OFFLOAD_HEADER_LEN + m->len;
    m->len = 0;
    m->segments = 0;
    m->hdr_len = 0;
    m->open = false;
    m->ack_only = false;
    return total;
}
