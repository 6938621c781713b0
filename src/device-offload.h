// The tunnel device's offloads: the virtio-net header that precedes every packet of a device
// opened with offloads, the cutting of a TCP or UDP super-packet read from the device into
// packets (TCP segments no larger than the device's MTU, UDP datagrams of the sender's size, as
// the kernel's own segmentation would cut it), the completion of a partial checksum, and the
// merging of consecutive in-order TCP segments of one flow into one super-packet for a single
// write toward the device (as the kernel's GRO merges them). Pure functions of their input: the
// header and packet come from the kernel, the packets to merge from a gateway, and neither is
// trusted.
#pragma once

#include <cstddef>
#include <cstdint>

// The header as the device reads and writes it, in host byte order.
struct offload_header {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
inline constexpr size_t OFFLOAD_HEADER_LEN = 10;
static_assert(sizeof(offload_header) == OFFLOAD_HEADER_LEN);

inline constexpr uint8_t OFFLOAD_F_NEEDS_CSUM = 1;
inline constexpr uint8_t OFFLOAD_GSO_NONE = 0;
inline constexpr uint8_t OFFLOAD_GSO_TCPV4 = 1;
inline constexpr uint8_t OFFLOAD_GSO_UDP_L4 = 5;
inline constexpr uint8_t OFFLOAD_GSO_TCPV6 = 4;
inline constexpr uint8_t OFFLOAD_GSO_ECN = 0x80;

// The largest packet a device read or write carries behind its header.
inline constexpr size_t OFFLOAD_PACKET_MAX = 65535;

// A super-packet being cut into packets.
struct offload_split {
    const uint8_t* packet = nullptr;
    size_t length = 0;
    size_t ip_len = 0;             // bytes of the IP header (with options or extension headers)
    size_t header_len = 0;         // IP + TCP or UDP header bytes
    size_t segment = 0;            // payload bytes per packet
    size_t largest = 0;            // bytes of the longest packet it yields
    size_t count = 0;              // packets it yields
    size_t next = 0;               // the next packet's index
    size_t dst_at = 0;             // where the destination address of the pseudo header lies
    const char* refused = nullptr; // why a super-packet is not cut (a constant text)
    bool v4 = false;
    bool tcp = false;
};

// Prepares the cutting of the n bytes behind hdr. A packet without segmentation yields 0 and has
// its partial checksum completed in place (when the header asks for it); a super-packet yields
// the number of packets it will be cut into; -1: a packet to drop (its header does not fit it,
// or it is a super-packet that cannot be cut; s->refused says why). TCP is a byte stream and is
// cut into packets of at most mtu bytes. UDP is cut into its datagrams of gso_size bytes, never
// smaller, whatever mtu says: their boundaries are the sender's, whose stack checked them against
// the route's MTU when it took them (s->largest is then the caller's to check against its room).
// IPv6 hop-by-hop, destination options and routing headers go into every packet.
[[nodiscard]] int offload_split_begin(offload_split* s, const offload_header& hdr, uint8_t* packet,
                                      size_t n, size_t mtu);

// Writes the next packet of a super-packet into out (room for s->largest bytes) and returns its
// length, or 0 when there is none left.
[[nodiscard]] size_t offload_split_next(offload_split* s, uint8_t* out);

// Consecutive TCP segments of one flow merged into one super-packet; every other packet is held
// alone and written as it is. The buffer holds the header, then the packet.
struct offload_merge {
    uint8_t buf[OFFLOAD_HEADER_LEN + OFFLOAD_PACKET_MAX];
    size_t len = 0;      // packet bytes held behind the header; 0: nothing held
    size_t ip_len = 0;   // IP header bytes of the packet held
    size_t hdr_len = 0;  // IP + TCP header bytes; 0: the packet held is not a TCP segment
    size_t segment = 0;  // payload bytes of its first segment
    size_t segments = 0; // segments held
    uint32_t next_seq = 0;
    bool open = false;     // more segments may join (the last was full and had no PSH)
    bool ack_only = false; // the packet held is a pure acknowledgement that a later one may replace
};

// True when the packet p of n bytes continues the packet held and its payload was appended; false
// when it does not (nothing changed: the caller writes what is held and starts anew).
[[nodiscard]] bool offload_merge_add(offload_merge* m, const uint8_t* p, size_t n);

// Starts holding the packet already copied to m->buf + OFFLOAD_HEADER_LEN (n bytes).
void offload_merge_start(offload_merge* m, size_t n);

// True when the packet p of n bytes is a pure acknowledgement of the held one's flow that
// acknowledges more and says nothing else the held one said: it replaces the held one, which is
// not written. Only ACK alone, no options but timestamps, the same sequence number and a larger
// acknowledgement number, checksums that hold: a duplicate acknowledgement, one with selective
// acknowledgements or ECN flags, and one that comes out of order are never dropped. False:
// nothing changed.
[[nodiscard]] bool offload_merge_supersede(offload_merge* m, const uint8_t* p, size_t n);

// Completes the header and the IP and TCP fields of what is held; returns the bytes to write
// (header included), 0 when nothing is held. The holder is empty afterwards.
[[nodiscard]] size_t offload_merge_finish(offload_merge* m);
