// The tunnel device's offloads on arbitrary input: a virtio-net header and the packet behind it
// as a read of the device brings them, cut into packets (TCP of an MTU, UDP into datagrams of
// the segment size); then the pieces, and packets of the input's own, merged for the device.
// Every packet made must have lengths and checksums that hold, and the payload bytes that go in
// must come out, in order; a merge takes no IPv4 header whose checksum fails; an acknowledgement
// is left out only for a later one of its flow. The input: 10 header bytes, 2 bytes of MTU, then
// the packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device-offload.h"
#include "fuzz_check.h"

namespace {

using bytes = std::vector<uint8_t>;

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// RFC 1071 word by word: a fault in the service's checksum code cannot hide behind itself.
uint32_t ref_add(uint32_t sum, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i += 2) {
        uint32_t w = uint32_t{p[i]} << 8;
        if (i + 1 < n)
            w |= p[i + 1];
        sum += w;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

uint16_t ref_fold(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint32_t ref_pseudo(const uint8_t* ip, bool v4, uint8_t protocol, size_t len) {
    uint32_t s = v4 ? ref_add(0, ip + 12, 8) : ref_add(0, ip + 8, 32);
    return s + protocol + static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xFFFF);
}

bool ref_ip4_header_ok(const uint8_t* p) {
    return ref_fold(ref_add(0, p, 20)) == 0xFFFF;
}

// An IPv6 packet's upper-layer header as RFC 8200 lays out the chain: hop-by-hop (0), routing
// (43) and destination options (60) headers, each 8 * (1 + its second byte) long. Its offset
// (0 when the chain runs past n) and, in dst, the pseudo header's destination: a routing header
// with segments left names the final one at its byte 8 (types 2 and 4).
size_t ref_ip6_upper(const uint8_t* p, size_t n, uint8_t* next, const uint8_t** dst) {
    size_t at = 40;
    *next = p[6];
    *dst = p + 24;
    while (*next == 0 || *next == 43 || *next == 60) {
        if (at + 8 > n || at + 8 * (1 + size_t{p[at + 1]}) > n)
            return 0;
        if (*next == 43 && p[at + 3] > 0)
            *dst = p + at + 8;
        *next = p[at];
        at += 8 * (1 + size_t{p[at + 1]});
    }
    return at;
}

// One piece cut from a super-packet: its IP and upper-layer lengths and checksums hold; its
// payload is appended to out.
void check_piece(const uint8_t* p, size_t n, const offload_split& s, size_t mtu, bytes& out) {
    FUZZ_CHECK(n <= s.largest && n >= s.header_len);
    FUZZ_CHECK(!s.tcp || n <= mtu);
    uint32_t sum;
    size_t upper = n - s.ip_len;
    if (s.v4) {
        FUZZ_CHECK((p[0] >> 4) == 4 && be16(p + 2) == n);
        FUZZ_CHECK(ref_fold(ref_add(0, p, s.ip_len)) == 0xFFFF);
        sum = ref_pseudo(p, true, s.tcp ? 6 : 17, upper);
    } else {
        FUZZ_CHECK((p[0] >> 4) == 6 && static_cast<size_t>(be16(p + 4)) + 40 == n);
        uint8_t next = 0;
        const uint8_t* dst = nullptr;
        FUZZ_CHECK(ref_ip6_upper(p, n, &next, &dst) == s.ip_len && next == (s.tcp ? 6 : 17));
        sum = ref_add(ref_add(0, p + 8, 16), dst, 16) + (s.tcp ? 6 : 17) +
              static_cast<uint32_t>(upper >> 16) + static_cast<uint32_t>(upper & 0xFFFF);
    }
    if (!s.tcp)
        FUZZ_CHECK(be16(p + s.ip_len + 4) == upper);
    FUZZ_CHECK(ref_fold(ref_add(sum, p + s.ip_len, upper)) == 0xFFFF);
    out.insert(out.end(), p + s.header_len, p + n);
}

// What the merge holder wrote: a packet as it was taken, or a super-packet whose header, lengths
// and pseudo-header sum fit it. Its payload (after its first packet's headers) goes to out.
void check_merged(const uint8_t* w, size_t n, size_t first_header, bytes& out) {
    FUZZ_CHECK(n > OFFLOAD_HEADER_LEN);
    offload_header h;
    std::memcpy(&h, w, sizeof h);
    const uint8_t* p = w + OFFLOAD_HEADER_LEN;
    size_t len = n - OFFLOAD_HEADER_LEN;
    if (h.gso_type == OFFLOAD_GSO_NONE) {
        FUZZ_CHECK(h.flags == 0 && h.gso_size == 0);
    } else {
        bool v4 = h.gso_type == OFFLOAD_GSO_TCPV4;
        FUZZ_CHECK(v4 || h.gso_type == OFFLOAD_GSO_TCPV6);
        FUZZ_CHECK(h.flags == OFFLOAD_F_NEEDS_CSUM && h.csum_offset == 16);
        FUZZ_CHECK(h.csum_start == (v4 ? 20 : 40) && h.hdr_len == first_header);
        FUZZ_CHECK(h.gso_size > 0 && len > h.hdr_len && len - h.hdr_len > h.gso_size);
        if (v4) {
            FUZZ_CHECK(be16(p + 2) == len && ref_fold(ref_add(0, p, 20)) == 0xFFFF);
        } else {
            FUZZ_CHECK(static_cast<size_t>(be16(p + 4)) + 40 == len);
        }
        // The field holds the pseudo header's sum, for the kernel to add the rest to.
        size_t ip = h.csum_start;
        FUZZ_CHECK(be16(p + ip + 16) == ref_fold(ref_pseudo(p, v4, 6, len - ip)));
    }
    out.insert(out.end(), p + first_header, p + len);
}

// Merges the packets in turn; what is written carries their payload bytes in order.
void merge_all(const std::vector<bytes>& packets) {
    static offload_merge m;
    bytes in, out;
    size_t first_header = 0;
    auto flush = [&] {
        size_t n = offload_merge_finish(&m);
        if (n != 0)
            check_merged(m.buf, n, first_header, out);
    };
    bytes held;
    for (const bytes& p : packets) {
        if (p.empty() || p.size() > OFFLOAD_PACKET_MAX)
            continue;
        if (offload_merge_supersede(&m, p.data(), p.size())) {
            // A pure acknowledgement of the held one's flow, as long, that acknowledges more:
            // it goes in the held one's place.
            bool v4 = (p[0] >> 4) == 4;
            size_t l4 = v4 ? 20 : 40;
            FUZZ_CHECK(first_header == 0 && held.size() == p.size() && p.size() >= l4 + 20);
            FUZZ_CHECK(v4 ? p[0] == 0x45 && p[9] == 6 && ref_ip4_header_ok(p.data())
                          : (p[0] >> 4) == 6 && p[6] == 6);
            FUZZ_CHECK(p[l4 + 13] == 0x10 && l4 + (p[l4 + 12] >> 4) * 4u == p.size());
            FUZZ_CHECK(ref_fold(ref_add(ref_pseudo(p.data(), v4, 6, p.size() - l4), p.data() + l4,
                                        p.size() - l4)) == 0xFFFF);
            FUZZ_CHECK(std::memcmp(p.data() + l4, held.data() + l4, 8) == 0);
            uint32_t a = uint32_t{be16(p.data() + l4 + 8)} << 16 | be16(p.data() + l4 + 10);
            uint32_t b = uint32_t{be16(held.data() + l4 + 8)} << 16 | be16(held.data() + l4 + 10);
            FUZZ_CHECK(static_cast<int32_t>(a - b) > 0);
            in.resize(in.size() - held.size());
            in.insert(in.end(), p.begin(), p.end());
            held = p;
            continue;
        }
        size_t header = m.hdr_len;
        if (offload_merge_add(&m, p.data(), p.size())) {
            FUZZ_CHECK(header != 0 && p.size() > header);
            FUZZ_CHECK((p[0] >> 4) == 6 || ref_ip4_header_ok(p.data()));
            in.insert(in.end(), p.begin() + static_cast<long>(header), p.end());
            continue;
        }
        flush();
        std::memcpy(m.buf + OFFLOAD_HEADER_LEN, p.data(), p.size());
        offload_merge_start(&m, p.size());
        held = p;
        // A packet that may take more segments is counted after its headers, any other whole.
        first_header = m.hdr_len;
        FUZZ_CHECK(first_header == 0 || (p[0] >> 4) == 6 || ref_ip4_header_ok(p.data()));
        in.insert(in.end(), p.begin() + static_cast<long>(first_header), p.end());
    }
    flush();
    FUZZ_CHECK(in == out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < OFFLOAD_HEADER_LEN + 2)
        return 0;
    offload_header hdr;
    std::memcpy(&hdr, data, sizeof hdr);
    size_t mtu = 68 + be16(data + OFFLOAD_HEADER_LEN) % 16300;
    bytes packet(data + OFFLOAD_HEADER_LEN + 2, data + size);
    bytes original = packet;
    offload_split s;
    int r = offload_split_begin(&s, hdr, packet.data(), packet.size(), mtu);
    std::vector<bytes> pieces;
    if (r == 0) {
        FUZZ_CHECK(packet.size() == original.size());
        if (hdr.flags & OFFLOAD_F_NEEDS_CSUM) {
            // The completed field and the data from csum_start add up to the pseudo header's
            // sum that the field held before.
            size_t start = hdr.csum_start, at = start + hdr.csum_offset;
            uint32_t initial = be16(original.data() + at);
            bytes zeroed = packet;
            zeroed[at] = zeroed[at + 1] = 0;
            uint16_t want = static_cast<uint16_t>(
                ~ref_fold(ref_add(initial, zeroed.data() + start, zeroed.size() - start)));
            // 0 is "no checksum" to UDP: all ones, the same in one's complement, goes instead.
            FUZZ_CHECK(be16(packet.data() + at) == (want == 0 ? 0xFFFF : want));
        } else {
            FUZZ_CHECK(packet == original);
        }
        pieces.push_back(packet);
    } else if (r > 0) {
        bytes payload;
        std::vector<uint8_t> out(s.largest);
        for (int i = 0; i < r; ++i) {
            size_t n = offload_split_next(&s, out.data());
            FUZZ_CHECK(n != 0);
            check_piece(out.data(), n, s, mtu, payload);
            // Datagrams keep the sender's size: only the last may be shorter.
            if (!s.tcp && i + 1 < r)
                FUZZ_CHECK(n - s.header_len == hdr.gso_size);
            pieces.emplace_back(out.begin(), out.begin() + static_cast<long>(n));
        }
        FUZZ_CHECK(offload_split_next(&s, out.data()) == 0);
        FUZZ_CHECK(payload ==
                   bytes(original.begin() + static_cast<long>(s.header_len), original.end()));
    }
    // The pieces merged again, then the input's packet among them.
    merge_all(pieces);
    if (!pieces.empty()) {
        pieces.insert(pieces.begin() + static_cast<long>(pieces.size() / 2), original);
        merge_all(pieces);
    }
    // The input's packet with its checksums made to hold, then one that acknowledges one byte
    // more, then the first again: a later acknowledgement, and an earlier one out of order.
    bool v4 = !original.empty() && original[0] == 0x45;
    size_t l4 = v4 ? 20 : 40;
    if (original.size() >= l4 + 20 && (v4 || (original[0] >> 4) == 6)) {
        auto seal = [&](bytes& b) {
            if (v4) {
                b[10] = b[11] = 0;
                uint16_t ip = static_cast<uint16_t>(~ref_fold(ref_add(0, b.data(), 20)));
                b[10] = static_cast<uint8_t>(ip >> 8);
                b[11] = static_cast<uint8_t>(ip);
            }
            uint8_t* t = b.data() + l4;
            t[16] = t[17] = 0;
            uint16_t sum = static_cast<uint16_t>(
                ~ref_fold(ref_add(ref_pseudo(b.data(), v4, 6, b.size() - l4), t, b.size() - l4)));
            t[16] = static_cast<uint8_t>(sum >> 8);
            t[17] = static_cast<uint8_t>(sum);
        };
        bytes first = original;
        seal(first);
        bytes later = first;
        uint8_t* t = later.data() + l4;
        uint32_t a = (uint32_t{be16(t + 8)} << 16 | be16(t + 10)) + 1;
        t[8] = static_cast<uint8_t>(a >> 24);
        t[9] = static_cast<uint8_t>(a >> 16);
        t[10] = static_cast<uint8_t>(a >> 8);
        t[11] = static_cast<uint8_t>(a);
        seal(later);
        merge_all({first, later, first});
    }
    return 0;
}
