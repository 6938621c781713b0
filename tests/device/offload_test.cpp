// The device's offloads on named packets: super-packets in, the packets they are cut into out;
// partial checksums completed; segments toward the device merged or written as they are. The
// expected packets are built from the cases' own description and checked with the tests'
// checksum routine (RFC 1071 word by word), so that a fault of the service's checksum code
// cannot hide behind itself.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../dns-rewrite/packets.h"
#include "device-offload.h"

namespace {

using test::bytes;

constexpr uint8_t TCP = 6;
constexpr uint8_t UDP = 17;
constexpr uint16_t IP4_ID = 0x1000;
constexpr uint32_t TCP_SEQ = 1000;
constexpr const char* SRC4 = "10.9.0.2";
constexpr const char* DST4 = "10.1.2.3";
constexpr const char* SRC6 = "fd00:9::2";
constexpr const char* DST6 = "fd00:1::3";

// An IPv6 extension header: its type and its bytes (the first, the next header, is filled in
// when the packet is built).
struct extension {
    uint8_t type;
    bytes header;
};

bytes pattern(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return b;
}

// The pseudo header's sum: source, destination (the final one where a routing header names
// it), protocol, upper-layer length.
uint16_t pseudo_sum(const bytes& p, uint8_t protocol, size_t upper, const bytes& final_dst) {
    bool v6 = (p[0] >> 4) == 6;
    bytes pseudo(p.begin() + (v6 ? 8 : 12), p.begin() + (v6 ? 24 : 16));
    bytes dst = final_dst;
    if (dst.empty())
        dst.assign(p.begin() + (v6 ? 24 : 16), p.begin() + (v6 ? 40 : 20));
    pseudo.insert(pseudo.end(), dst.begin(), dst.end());
    pseudo.insert(pseudo.end(),
                  {0, protocol, static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
    return test::ref_sum(pseudo);
}

// The sum of the upper-layer message from l4 on with its pseudo header: 0xFFFF when the
// checksum holds.
uint16_t upper_sum(const bytes& p, size_t l4, uint8_t protocol, const bytes& final_dst = {}) {
    size_t upper = p.size() - l4;
    return test::ref_sum(bytes(p.begin() + static_cast<long>(l4), p.end()),
                         pseudo_sum(p, protocol, upper, final_dst));
}

// A packet from src to dst: the IP header, the extension headers (IPv6), a TCP header (seq
// TCP_SEQ, ACK and PSH) or a UDP header, the payload. The checksum field holds the pseudo
// header's sum, as a stack that leaves the checksum to the device writes it; the IPv4 header's
// checksum holds.
bytes packet(const char* src, const char* dst, uint8_t protocol, const bytes& payload,
             const std::vector<extension>& extensions = {}, const bytes& final_dst = {}) {
    bool v6 = std::strchr(dst, ':') != nullptr;
    bytes p(v6 ? 40 : 20);
    for (size_t i = 0; i < extensions.size(); ++i) {
        bytes h = extensions[i].header;
        h[0] = i + 1 < extensions.size() ? extensions[i + 1].type : protocol;
        p.insert(p.end(), h.begin(), h.end());
    }
    size_t l4 = p.size();
    bytes transport(protocol == TCP ? 20 : 8);
    if (protocol == TCP) {
        test::put16(transport, 0, 40000);
        test::put16(transport, 2, 5001);
        test::put16(transport, 4, TCP_SEQ >> 16);
        test::put16(transport, 6, TCP_SEQ & 0xFFFF);
        transport[12] = 0x50;
        transport[13] = 0x18;
        test::put16(transport, 14, 65535);
    } else {
        test::put16(transport, 0, 4000);
        test::put16(transport, 2, 5000);
        test::put16(transport, 4, static_cast<uint16_t>(8 + payload.size()));
    }
    p.insert(p.end(), transport.begin(), transport.end());
    p.insert(p.end(), payload.begin(), payload.end());
    if (v6) {
        p[0] = 0x60;
        test::put16(p, 4, static_cast<uint16_t>(p.size() - 40));
        p[6] = extensions.empty() ? protocol : extensions[0].type;
        p[7] = 64;
        bytes a = test::addr6(src), b = test::addr6(dst);
        std::copy(a.begin(), a.end(), p.begin() + 8);
        std::copy(b.begin(), b.end(), p.begin() + 24);
    } else {
        p[0] = 0x45;
        test::put16(p, 2, static_cast<uint16_t>(p.size()));
        test::put16(p, 4, IP4_ID);
        p[6] = 0x40;
        p[8] = 64;
        p[9] = protocol;
        bytes a = test::addr4(src), b = test::addr4(dst);
        std::copy(a.begin(), a.end(), p.begin() + 12);
        std::copy(b.begin(), b.end(), p.begin() + 16);
        test::fill_ip4_checksum(p);
    }
    test::put16(p, l4 + (protocol == TCP ? 16 : 6),
                pseudo_sum(p, protocol, p.size() - l4, final_dst));
    return p;
}

// --- Partial checksums completed ----------------------------------------------------------------

struct completion_case {
    const char* name;
    bytes datagram; // a UDP datagram whose checksum field holds the pseudo header's sum
};
void PrintTo(const completion_case& c, std::ostream* os) {
    *os << c.name;
}

// The datagram with its first two payload bytes (a DNS query's id, say) chosen so that its sum
// with the pseudo header is all ones: its checksum completes to 0.
bytes completing_to_zero(bytes p) {
    size_t l4 = (p[0] >> 4) == 6 ? 40 : 20;
    bytes summed = p;
    test::put16(summed, l4 + 6, 0);
    test::put16(summed, l4 + 8, 0);
    uint16_t sum = upper_sum(summed, l4, UDP);
    test::put16(p, l4 + 8, static_cast<uint16_t>(0xFFFF - sum));
    return p;
}

class Completion : public ::testing::TestWithParam<completion_case> {};

// 0 in a UDP header means "no checksum" (IPv4) or is invalid (IPv6, dropped by the receiver):
// a sum that completes to 0 is written as all ones, the same in one's complement.
TEST_P(Completion, AChecksumThatCompletesToZeroIsAllOnes) {
    bytes p = completing_to_zero(GetParam().datagram);
    size_t l4 = (p[0] >> 4) == 6 ? 40 : 20;
    offload_header hdr{};
    hdr.flags = OFFLOAD_F_NEEDS_CSUM;
    hdr.csum_start = static_cast<uint16_t>(l4);
    hdr.csum_offset = 6;
    offload_split s;
    ASSERT_EQ(offload_split_begin(&s, hdr, p.data(), p.size(), 1500), 0);
    EXPECT_EQ(test::be16(p, l4 + 6), 0xFFFF);
    EXPECT_EQ(upper_sum(p, l4, UDP), 0xFFFF);
}

bytes dns_query(uint16_t type) {
    test::dns_message m;
    m.type = type;
    return test::dns(m);
}

INSTANTIATE_TEST_SUITE_P(
    Offload, Completion,
    ::testing::Values(completion_case{"Ipv4DnsQuery", packet(SRC4, "10.9.0.53", UDP, dns_query(1))},
                      completion_case{"Ipv6DnsQuery",
                                      packet(SRC6, "fd00:9::53", UDP, dns_query(28))},
                      completion_case{"Ipv6QuicInitial", packet(SRC6, DST6, UDP, pattern(1200))},
                      completion_case{"Ipv4OddLength", packet(SRC4, DST4, UDP, pattern(333))}),
    [](const ::testing::TestParamInfo<completion_case>& i) { return std::string(i.param.name); });

// --- Segments merged toward the device ----------------------------------------------------------

// The index-th TCP segment of one flow: 1000 bytes of payload, ACK only, checksums complete.
bytes segment(size_t index) {
    bytes payload = pattern(1000 * (index + 1));
    payload.erase(payload.begin(), payload.begin() + static_cast<long>(1000 * index));
    bytes p = packet(SRC4, DST4, TCP, payload);
    uint32_t seq = TCP_SEQ + static_cast<uint32_t>(1000 * index);
    test::put16(p, 24, static_cast<uint16_t>(seq >> 16));
    test::put16(p, 26, static_cast<uint16_t>(seq));
    p[33] = 0x10;
    test::put16(p, 36, 0);
    test::put16(p, 36, static_cast<uint16_t>(~upper_sum(p, 20, TCP)));
    return p;
}

// The segment with an IPv4 header damaged on its way: the kernel drops it for its checksum.
bytes damaged(bytes p) {
    p[5] ^= 0x01; // the IPv4 id, which neither the TCP checksum nor a merge looks at
    return p;
}

struct merge_case {
    const char* name;
    std::vector<bytes> segments;
    std::vector<size_t> writes; // segments in each write to the device
};
void PrintTo(const merge_case& c, std::ostream* os) {
    *os << c.name;
}

class Merge : public ::testing::TestWithParam<merge_case> {};

// Each write is a segment as it came, or a super-packet that carries a run of them.
TEST_P(Merge, WritesWhatTheKernelWouldTake) {
    const merge_case& c = GetParam();
    static offload_merge m;
    std::vector<bytes> writes;
    auto finish = [&] {
        size_t n = offload_merge_finish(&m);
        if (n != 0)
            writes.emplace_back(m.buf, m.buf + n);
    };
    for (const bytes& p : c.segments) {
        if (offload_merge_add(&m, p.data(), p.size()))
            continue;
        finish();
        std::memcpy(m.buf + OFFLOAD_HEADER_LEN, p.data(), p.size());
        offload_merge_start(&m, p.size());
    }
    finish();
    ASSERT_EQ(writes.size(), c.writes.size());
    size_t next = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        offload_header h;
        std::memcpy(&h, writes[i].data(), sizeof h);
        bytes p(writes[i].begin() + OFFLOAD_HEADER_LEN, writes[i].end());
        if (c.writes[i] == 1) {
            EXPECT_EQ(h.gso_type, OFFLOAD_GSO_NONE);
            EXPECT_EQ(test::hex(p), test::hex(c.segments[next]));
        } else {
            EXPECT_EQ(h.gso_type, OFFLOAD_GSO_TCPV4);
            EXPECT_EQ(h.gso_size, 1000);
            EXPECT_EQ(p.size(), 40 + 1000 * c.writes[i]);
            EXPECT_EQ(test::ref_sum(bytes(p.begin(), p.begin() + 20)), 0xFFFF);
            for (size_t k = 0; k < c.writes[i]; ++k) {
                const bytes& s = c.segments[next + k];
                EXPECT_TRUE(std::equal(s.begin() + 40, s.end(),
                                       p.begin() + static_cast<long>(40 + 1000 * k)));
            }
        }
        next += c.writes[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Offload, Merge,
    ::testing::Values(
        merge_case{"SegmentsInOrderAreMerged", {segment(0), segment(1), segment(2)}, {3}},
        // A merge recomputes the IPv4 checksum: a damaged header must not go out repaired.
        merge_case{"ADamagedFirstHeaderIsWrittenAsItIs",
                   {damaged(segment(0)), segment(1), segment(2)},
                   {1, 2}},
        merge_case{"ADamagedLaterHeaderIsWrittenAsItIs",
                   {segment(0), damaged(segment(1)), segment(2)},
                   {1, 1, 1}}),
    [](const ::testing::TestParamInfo<merge_case>& i) { return std::string(i.param.name); });

} // namespace
