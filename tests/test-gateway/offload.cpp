/*
 * Implements the tun offloads in both directions. On reading, tcp_super_layout checks a
 * super-packet and tcp_segment rebuilds each segment with its own lengths, IPv4 id, sequence
 * number and checksums. On writing, tun_coalescer holds one packet: start decides whether it may
 * grow, join appends the payloads of later in-sequence packets of the same flow, and finish writes
 * the virtio-net header and patches the lengths. sum16 and fold16 give the one's complement sums
 * that all of these use.
 */
#include "offload.h"

#include <cstring>

#include <netinet/in.h>

namespace gw {

namespace {

constexpr uint8_t tcp_fin = 0x01, tcp_syn = 0x02, tcp_rst = 0x04, tcp_psh = 0x08, tcp_ack = 0x10,
                  tcp_urg = 0x20, tcp_cwr = 0x80;

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void put16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}

// The pseudo header's sum for a TCP message of len bytes.
uint32_t pseudo_sum(const uint8_t* ip, bool v4, size_t len) {
    // The pseudo header takes the addresses (IPv4 bytes 12-19, IPv6 bytes 8-39), the protocol and
    // the TCP length, added as two 16-bit halves.
    uint32_t s = v4 ? sum16(ip + 12, 8, 0) : sum16(ip + 8, 32, 0);
    return s + IPPROTO_TCP + static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
}

void ip4_header_checksum(uint8_t* ip, size_t iph) {
    // The field is zeroed first so that its old value is not part of the sum.
    ip[10] = ip[11] = 0;
    put16(ip + 10, static_cast<uint16_t>(~fold16(sum16(ip, iph, 0))));
}

// A TCP packet without IP options or extension headers: its IP and IP + TCP header lengths.
bool plain_tcp(const uint8_t* p, size_t n, size_t* iph, size_t* hlen) {
    if (n < 20)
        return false;
    // 0x45 means version 4 with a 20-byte header, so any option refuses; the 0x3fff mask keeps
    // More Fragments and the offset, so only DF may be set.
    if (p[0] >> 4 == 4) {
        // Fragments and options never merge.
        if (p[0] != 0x45 || p[9] != IPPROTO_TCP || (be16(p + 6) & 0x3fff) != 0)
            return false;
        *iph = 20;
    } else if (p[0] >> 4 == 6) {
        // The next header must be TCP itself, which refuses any extension header.
        if (n < 40 || p[6] != IPPROTO_TCP)
            return false;
        *iph = 40;
    } else {
        return false;
    }
    // The data offset counts 32-bit words: an offset of 8 gives 32 TCP bytes, so hlen 52 for IPv4.
    if (n < *iph + 20)
        return false;
    *hlen = *iph + static_cast<size_t>(p[*iph + 12] >> 4) * 4;
    return *hlen >= *iph + 20 && *hlen <= n;
}

// The packet's own length by its IP header (0 when it does not fit n).
size_t ip_length(const uint8_t* p, size_t n) {
    // IPv4's total length includes its header; IPv6's payload length leaves out the fixed 40
    // bytes.
    size_t len = p[0] >> 4 == 4 ? be16(p + 2) : static_cast<size_t>(be16(p + 4)) + 40;
    return len <= n ? len : 0;
}

} // namespace

uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum) {
    // Little-endian 32-bit loads summed in 64 bits, folded, then turned to network order: the
    // one's complement sum does not care in which order the bytes of a word are taken.
    uint64_t acc = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + 4, 4);
        acc += a;
        acc += b;
    }
    for (; n >= 2; p += 2, n -= 2) {
        uint16_t a;
        std::memcpy(&a, p, 2);
        acc += a;
    }
    // A trailing odd byte counts as a word padded with a zero byte, in the same load order as the
    // words above.
    if (n == 1)
        acc += p[0];
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    auto r = static_cast<uint32_t>(acc);
    // The folded sum is byte-swapped into network order before it is added to sum.
    r = ((r & 0xff) << 8) | (r >> 8);
    return sum + r;
}

uint16_t fold16(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

bool complete_checksum(uint8_t* pkt, size_t n, size_t start, size_t offset) {
    if (start + offset + 2 > n)
        return false;
    uint8_t* at = pkt + start + offset;
    // The field's current value is the seed of the sum; it is zeroed so that it is not counted
    // twice.
    uint32_t initial = be16(at);
    at[0] = at[1] = 0;
    uint16_t c = static_cast<uint16_t>(~fold16(sum16(pkt + start, n - start, initial)));
    put16(at, c);
    return true;
}

bool tcp_super_layout(const virtio_net_hdr& hdr, const uint8_t* pkt, size_t n, tcp_layout* l) {
    // The ECN bit is masked off so that the ECN variants are accepted too.
    uint8_t type = hdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
    if (type != VIRTIO_NET_HDR_GSO_TCPV4 && type != VIRTIO_NET_HDR_GSO_TCPV6)
        return false;
    size_t iph = 0, hlen = 0;
    if (n < 20)
        return false;
    // Options are carried over to every segment; only the lengths are checked.
    if (pkt[0] >> 4 == 4 && type == VIRTIO_NET_HDR_GSO_TCPV4) {
        // Unlike plain_tcp, IPv4 options are allowed here and are copied into every segment.
        iph = static_cast<size_t>(pkt[0] & 15) * 4;
        if (iph < 20 || pkt[9] != IPPROTO_TCP)
            return false;
    } else if (pkt[0] >> 4 == 6 && type == VIRTIO_NET_HDR_GSO_TCPV6) {
        iph = 40;
        if (pkt[6] != IPPROTO_TCP)
            return false;
    } else {
        return false;
    }
    if (n < iph + 20)
        return false;
    hlen = iph + static_cast<size_t>(pkt[iph + 12] >> 4) * 4;
    if (hlen < iph + 20 || hlen > n || hdr.gso_size == 0)
        return false;
    l->iph = iph;
    l->hlen = hlen;
    l->mss = hdr.gso_size;
    l->v4 = pkt[0] >> 4 == 4;
    size_t payload = n - hlen;
    // Rounds up: 3000 payload bytes with an mss of 1400 give 3 segments of 1400, 1400 and 200; no
    // payload gives one segment of headers only.
    l->count = payload == 0 ? 1 : (payload + l->mss - 1) / l->mss;
    // A full segment must still fit a 16-bit IP length.
    return hlen + l->mss <= 65535;
}

size_t tcp_segment(const tcp_layout& l, const uint8_t* pkt, size_t n, size_t i, uint8_t* out) {
    size_t from = l.hlen + i * l.mss;
    size_t take = n - from < l.mss ? n - from : l.mss;
    std::memcpy(out, pkt, l.hlen);
    std::memcpy(out + l.hlen, pkt + from, take);
    size_t len = l.hlen + take;
    uint8_t* th = out + l.iph;
    if (l.v4) {
        put16(out + 2, len);
        // Each segment's IPv4 id is the original's plus its index, wrapping at 16 bits.
        put16(out + 4, (be16(pkt + 4) + i) & 0xffff);
        ip4_header_checksum(out, l.iph);
    } else {
        put16(out + 4, len - 40);
    }
    // With sequence 1000 and an mss of 1400, segment 2 starts at 3800.
    put32(th + 4, be32(pkt + l.iph + 4) + static_cast<uint32_t>(i * l.mss));
    // FIN and PSH stay only on the last segment, CWR only on the first.
    if (i + 1 < l.count)
        th[13] &= static_cast<uint8_t>(~(tcp_fin | tcp_psh));
    if (i > 0)
        th[13] &= static_cast<uint8_t>(~tcp_cwr);
    // The TCP checksum is computed in full over the segment and its pseudo header.
    th[16] = th[17] = 0;
    uint32_t s = sum16(th, len - l.iph, pseudo_sum(out, l.v4, len - l.iph));
    put16(th + 16, static_cast<uint16_t>(~fold16(s)));
    return len;
}

void tun_coalescer::start(byte_view p) {
    std::memcpy(buf_ + vnet_len, p.data(), p.size());
    len_ = p.size();
    hlen_ = 0;
    segments_ = 1;
    closed_ = false;
    size_t iph = 0, hlen = 0;
    const uint8_t* q = buf_ + vnet_len;
    // When this returns early, hlen_ stays 0: the packet is still held and written alone, but join
    // refuses everything.
    if (!plain_tcp(q, len_, &iph, &hlen) || ip_length(q, len_) != len_)
        return;
    uint8_t flags = q[iph + 13];
    // Only a pure ACK that carries payload starts a merge; PSH already ends the flow.
    if ((flags & ~(tcp_psh | tcp_ack)) != 0 || !(flags & tcp_ack) || len_ == hlen ||
        (flags & tcp_psh))
        return;
    hlen_ = hlen;
    iphlen_ = iph;
    seg_ = len_ - hlen;
    next_seq_ = be32(q + iph + 4) + static_cast<uint32_t>(seg_);
}

bool tun_coalescer::join(byte_view p) {
    if (len_ == 0 || hlen_ == 0 || closed_ || p.size() <= hlen_)
        return false;
    const uint8_t* q = p.data();
    const uint8_t* h = buf_ + vnet_len;
    size_t iph = 0, hlen = 0;
    if (!plain_tcp(q, p.size(), &iph, &hlen) || hlen != hlen_ || iph != iphlen_ ||
        ip_length(q, p.size()) != p.size())
        return false;
    size_t payload = p.size() - hlen;
    // A payload no longer than the first one, a total within 65535 bytes and at most 64 segments.
    if (payload > seg_ || len_ + payload > 65535 || segments_ >= 64)
        return false;
    // Everything but the lengths, ids, checksums, sequence number and PSH must match.
    if (iph == 20) {
        // IPv4 compares the TOS, the flags and offset, TTL, protocol and addresses; IPv6 compares
        // everything except the payload length.
        if (q[1] != h[1] || std::memcmp(q + 6, h + 6, 4) != 0 || std::memcmp(q + 12, h + 12, 8))
            return false;
    } else if (std::memcmp(q, h, 4) != 0 || std::memcmp(q + 6, h + 6, 34) != 0) {
        return false;
    }
    const uint8_t* qt = q + iph;
    const uint8_t* ht = h + iph;
    // Ports, ack number, data offset, window, urgent pointer and options must match; sequence,
    // flags and checksum are skipped.
    if (std::memcmp(qt, ht, 4) != 0 || std::memcmp(qt + 8, ht + 8, 5) != 0 ||
        std::memcmp(qt + 14, ht + 14, 2) != 0 || std::memcmp(qt + 18, ht + 18, hlen - iph - 18))
        return false;
    uint8_t flags = qt[13];
    // Flags must be ACK alone or ACK with PSH, and the sequence must continue exactly.
    if ((flags & ~tcp_psh) != tcp_ack || be32(qt + 4) != next_seq_)
        return false;
    std::memcpy(buf_ + vnet_len + len_, q + hlen, payload);
    len_ += payload;
    next_seq_ += static_cast<uint32_t>(payload);
    ++segments_;
    if (flags & tcp_psh) {
        buf_[vnet_len + iph + 13] |= tcp_psh;
        closed_ = true;
    }
    // A shorter segment can only be the last when the kernel cuts at gso_size, so nothing more
    // joins.
    if (payload < seg_)
        closed_ = true;
    return true;
}

void tun_coalescer::finish() {
    virtio_net_hdr hdr{};
    uint8_t* q = buf_ + vnet_len;
    // A lone packet gets an all-zero header: no segmentation and no checksum request.
    if (hlen_ != 0 && segments_ > 1) {
        bool v4 = iphlen_ == 20;
        hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        hdr.gso_type = v4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
        hdr.hdr_len = static_cast<uint16_t>(hlen_);
        hdr.gso_size = static_cast<uint16_t>(seg_);
        hdr.csum_start = static_cast<uint16_t>(iphlen_);
        // The kernel starts summing at the TCP header and stores the result 16 bytes into it, in
        // the checksum field.
        hdr.csum_offset = 16;
        if (v4) {
            put16(q + 2, len_);
            ip4_header_checksum(q, 20);
        } else {
            put16(q + 4, len_ - 40);
        }
        // The kernel adds the sum of the TCP header and payload to the pseudo header's.
        put16(q + iphlen_ + 16, fold16(pseudo_sum(q, v4, len_ - iphlen_)));
    }
    // The header goes in front of the packet in buf_, so flush writes both in one call.
    std::memcpy(buf_, &hdr, sizeof hdr);
}

} // namespace gw
