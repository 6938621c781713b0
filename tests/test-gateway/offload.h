// The gateway's tun device offloads, written for the gateway alone: a read may hold a TCP
// super-packet behind a virtio-net header, which is cut into packets of the segment size the
// header names; and consecutive packets that continue one TCP flow are merged into one
// super-packet for a single write, which the kernel cuts up again as it forwards it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire.h"

namespace gw {

// The kernel's virtio_net_hdr (its header does not compile as C++), fields in host order.
struct virtio_net_hdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
inline constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;
inline constexpr size_t vnet_len = sizeof(virtio_net_hdr);
static_assert(vnet_len == 10);

// Cuts the packet behind hdr into packets of at most hdr.gso_size payload bytes each, built one
// at a time in out (which must hold 65536 bytes); emit(byte_view) gets each in turn. A
// packet without segmentation gets its partial checksum completed and is emitted as it is. False
// when the packet does not fit its header (nothing is emitted then).
template <typename F>
bool split_super_packet(const virtio_net_hdr& hdr, uint8_t* pkt, size_t n, uint8_t* out, F emit);

// The checksum sum of bytes (not folded, not inverted), starting from sum.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum);
uint16_t fold16(uint32_t sum);

// Completes a partial checksum: the 16 bits at start + offset hold the pseudo header's sum and
// the sum from start to the end is added to them.
bool complete_checksum(uint8_t* pkt, size_t n, size_t start, size_t offset);

// Where the headers of a TCP super-packet lie.
struct tcp_layout {
    size_t iph = 0;   // IP header bytes
    size_t hlen = 0;  // IP + TCP header bytes
    size_t mss = 0;   // payload bytes per segment
    size_t count = 0; // segments
    bool v4 = false;
};

// Reads the layout of a TCP super-packet; false when the packet does not fit its header.
bool tcp_super_layout(const virtio_net_hdr& hdr, const uint8_t* pkt, size_t n, tcp_layout* l);
// Writes segment i of the super-packet into out (room for hlen + mss bytes); returns its length.
size_t tcp_segment(const tcp_layout& l, const uint8_t* pkt, size_t n, size_t i, uint8_t* out);

template <typename F>
bool split_super_packet(const virtio_net_hdr& hdr, uint8_t* pkt, size_t n, uint8_t* out, F emit) {
    if (hdr.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
        if ((hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
            !complete_checksum(pkt, n, hdr.csum_start, hdr.csum_offset))
            return false;
        emit(byte_view(pkt, n));
        return true;
    }
    tcp_layout l;
    if (!tcp_super_layout(hdr, pkt, n, &l))
        return false;
    for (size_t i = 0; i < l.count; ++i)
        emit(byte_view(out, tcp_segment(l, pkt, n, i, out)));
    return true;
}

// Merges the TCP packets of one flow that follow each other in sequence into one super-packet
// behind a virtio-net header; anything else is held alone and written as it is.
class tun_coalescer {
public:
    // Takes one packet; write(const uint8_t*, size_t) is called for what was held before when the
    // packet cannot join it.
    template <typename W> void add(byte_view p, W write) {
        if (!join(p)) {
            flush(write);
            start(p);
        }
    }
    template <typename W> void flush(W write) {
        if (len_ == 0)
            return;
        finish();
        write(buf_, vnet_len + len_);
        len_ = 0;
    }

private:
    bool join(byte_view p);
    void start(byte_view p);
    void finish();

    uint8_t buf_[vnet_len + 65535];
    size_t len_ = 0;      // bytes of the packet behind the header
    size_t hlen_ = 0;     // IP + TCP header bytes; 0: the packet held may not grow
    size_t iphlen_ = 0;   // IP header bytes
    size_t seg_ = 0;      // payload bytes of the first segment
    size_t segments_ = 0; // packets merged
    uint32_t next_seq_ = 0;
    bool closed_ = false; // the last segment was shorter or had PSH: nothing more joins
};

} // namespace gw
