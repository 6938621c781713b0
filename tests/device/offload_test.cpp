// The device's offloads on named packets: super-packets in, the packets they are cut into out;
// partial checksums completed; segments toward the device merged or written as they are. The
// expected packets are built from the cases' own description and checked with the tests'
// checksum routine (RFC 1071 word by word), so that a fault of the service's checksum code
// cannot hide behind itself.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../dns-rewrite/packets.h"
#include "device-offload.h"

namespace {

using test::bytes;

constexpr uint8_t TCP = 6;
constexpr uint8_t UDP = 17;
constexpr uint8_t HOP_BY_HOP = 0;
constexpr uint8_t ROUTING = 43;
constexpr uint8_t FRAGMENT = 44;
constexpr uint8_t DESTINATION = 60;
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

// Options of 6 bytes of padding (PadN), as a header that carries nothing still has them.
extension padded(uint8_t type) {
    return {type, {0, 0, 1, 4, 0, 0, 0, 0}};
}

// A routing header of a type with one address left to visit.
extension routing(uint8_t routing_type, const char* address) {
    bytes h{0, 2, routing_type, 1, 0, 0, 0, 0};
    bytes a = test::addr6(address);
    h.insert(h.end(), a.begin(), a.end());
    return {ROUTING, h};
}

// A segment routing header with two segments, the final one first, one left to visit.
extension segment_routing(const char* final_segment, const char* next_segment) {
    bytes h{0, 4, 4, 1, 1, 0, 0, 0};
    for (const char* s : {final_segment, next_segment}) {
        bytes a = test::addr6(s);
        h.insert(h.end(), a.begin(), a.end());
    }
    return {ROUTING, h};
}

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

// --- Super-packets cut into packets -------------------------------------------------------------

struct split_case {
    const char* name;
    bytes super;
    uint8_t gso_type;
    uint16_t gso_size;
    size_t mtu;
    std::vector<size_t> payloads; // of each packet it is cut into; empty: it is refused
    bytes final_dst = {}; // the pseudo header's destination, where a routing header names it
};
void PrintTo(const split_case& c, std::ostream* os) {
    *os << c.name;
}

// The packet a piece must be: the super-packet's headers with the lengths, the IPv4 id, the
// sequence number, the flags and the checksums of its own place, then its slice of the payload.
bytes expected_piece(const split_case& c, size_t l4, size_t index, size_t from, bool last) {
    bool tcp = c.gso_type != OFFLOAD_GSO_UDP_L4;
    bool v6 = (c.super[0] >> 4) == 6;
    size_t header = l4 + (tcp ? 20 : 8);
    bytes p(c.super.begin(), c.super.begin() + static_cast<long>(header));
    p.insert(p.end(), c.super.begin() + static_cast<long>(header + from),
             c.super.begin() + static_cast<long>(header + from + c.payloads[index]));
    if (v6) {
        test::put16(p, 4, static_cast<uint16_t>(p.size() - 40));
    } else {
        test::put16(p, 2, static_cast<uint16_t>(p.size()));
        test::put16(p, 4, static_cast<uint16_t>(IP4_ID + index));
        test::fill_ip4_checksum(p);
    }
    size_t field = l4 + (tcp ? 16 : 6);
    if (tcp) {
        uint32_t seq = TCP_SEQ + static_cast<uint32_t>(from);
        test::put16(p, l4 + 4, static_cast<uint16_t>(seq >> 16));
        test::put16(p, l4 + 6, static_cast<uint16_t>(seq));
        p[l4 + 13] = last ? 0x18 : 0x10; // PSH on the last only
    } else {
        test::put16(p, l4 + 4, static_cast<uint16_t>(p.size() - l4));
    }
    test::put16(p, field, 0);
    uint16_t sum = static_cast<uint16_t>(~upper_sum(p, l4, tcp ? TCP : UDP, c.final_dst));
    test::put16(p, field, !tcp && sum == 0 ? 0xFFFF : sum);
    return p;
}

class Split : public ::testing::TestWithParam<split_case> {};

TEST_P(Split, CutsTheSuperPacketAsTheKernelWould) {
    const split_case& c = GetParam();
    bytes super = c.super;
    offload_header hdr{};
    hdr.flags = OFFLOAD_F_NEEDS_CSUM;
    hdr.gso_type = c.gso_type;
    hdr.gso_size = c.gso_size;
    offload_split s;
    int count = offload_split_begin(&s, hdr, super.data(), super.size(), c.mtu);
    if (c.payloads.empty()) {
        EXPECT_EQ(count, -1);
        EXPECT_NE(s.refused, nullptr);
        return;
    }
    ASSERT_EQ(count, static_cast<int>(c.payloads.size())) << (s.refused ? s.refused : "");
    bool tcp = c.gso_type != OFFLOAD_GSO_UDP_L4;
    size_t total = 0;
    for (size_t n : c.payloads)
        total += n;
    size_t l4 = super.size() - total - (tcp ? 20 : 8);
    size_t from = 0;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
        SCOPED_TRACE(i);
        bytes out(s.largest);
        size_t n = offload_split_next(&s, out.data());
        out.resize(n);
        bytes want = expected_piece(c, l4, i, from, i + 1 == c.payloads.size());
        EXPECT_EQ(test::hex(out), test::hex(want));
        EXPECT_EQ(upper_sum(out, l4, tcp ? TCP : UDP, c.final_dst), 0xFFFF);
        from += c.payloads[i];
    }
    bytes none(s.largest + 1);
    EXPECT_EQ(offload_split_next(&s, none.data()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Offload, Split,
    ::testing::Values(
        // A byte stream may be cut anew: to the MTU, below the segment size asked for.
        split_case{"TcpIsCutAnewToTheMtu",
                   packet(SRC4, DST4, TCP, pattern(4000)),
                   OFFLOAD_GSO_TCPV4,
                   2000,
                   1500,
                   {1460, 1460, 1080}},
        // Datagrams keep the sender's boundaries, above the MTU too.
        split_case{"Udp4DatagramsAboveTheMtuKeepTheirSize",
                   packet(SRC4, DST4, UDP, pattern(6000)),
                   OFFLOAD_GSO_UDP_L4,
                   2000,
                   1500,
                   {2000, 2000, 2000}},
        split_case{"Udp6DatagramsAboveTheMtuKeepTheirSize",
                   packet(SRC6, DST6, UDP, pattern(6000)),
                   OFFLOAD_GSO_UDP_L4,
                   2000,
                   1500,
                   {2000, 2000, 2000}},
        split_case{"UdpLastDatagramIsShorter",
                   packet(SRC4, DST4, UDP, pattern(2500)),
                   OFFLOAD_GSO_UDP_L4,
                   1000,
                   1500,
                   {1000, 1000, 500}},
        // IPv6 extension headers go into every packet, as the kernel's segmentation copies them.
        split_case{"Tcp6BehindAHopByHopHeader",
                   packet(SRC6, DST6, TCP, pattern(3000), {padded(HOP_BY_HOP)}),
                   OFFLOAD_GSO_TCPV6,
                   1400,
                   1500,
                   {1400, 1400, 200}},
        split_case{
            "Udp6BehindHopByHopAndDestinationOptions",
            packet(SRC6, DST6, UDP, pattern(3000), {padded(HOP_BY_HOP), padded(DESTINATION)}),
            OFFLOAD_GSO_UDP_L4,
            1200,
            1500,
            {1200, 1200, 600}},
        // A routing header's final destination is the pseudo header's.
        split_case{"Tcp6WithAMobilityRoutingHeader",
                   packet(SRC6, DST6, TCP, pattern(3000), {routing(2, "fd00:1::99")},
                          test::addr6("fd00:1::99")),
                   OFFLOAD_GSO_TCPV6,
                   1400,
                   1500,
                   {1400, 1400, 200},
                   test::addr6("fd00:1::99")},
        split_case{"Udp6WithASegmentRoutingHeader",
                   packet(SRC6, DST6, UDP, pattern(2500),
                          {segment_routing("fd00:7::1", DST6), padded(DESTINATION)},
                          test::addr6("fd00:7::1")),
                   OFFLOAD_GSO_UDP_L4,
                   1000,
                   1500,
                   {1000, 1000, 500},
                   test::addr6("fd00:7::1")},
        // What segmentation cannot cut is refused with its reason, for the caller's line.
        split_case{"Ipv6FragmentIsRefused",
                   packet(SRC6, DST6, TCP, pattern(3000), {{FRAGMENT, bytes(8)}}),
                   OFFLOAD_GSO_TCPV6,
                   1400,
                   1500,
                   {}},
        split_case{"RoutingHeaderOfAnUnknownTypeIsRefused",
                   packet(SRC6, DST6, UDP, pattern(3000), {routing(3, "fd00:1::99")}),
                   OFFLOAD_GSO_UDP_L4,
                   1000,
                   1500,
                   {}}),
    [](const ::testing::TestParamInfo<split_case>& i) { return std::string(i.param.name); });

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

// --- Acknowledgements that a later one stands for -------------------------------------------

struct ack_spec {
    uint32_t ack = 0;
    bool v6 = false;
    bool timestamps = false;
    bool sack = false;    // a selective acknowledgement block behind the timestamps' room
    uint8_t flags = 0x10; // ACK
    uint32_t tsval = 7;
    uint16_t window = 1000;
    uint16_t port = 40000;
    uint32_t seq = TCP_SEQ;
    bool damaged = false; // a TCP checksum that fails
};

// A pure acknowledgement with complete checksums.
bytes ack(const ack_spec& a) {
    bytes p = packet(a.v6 ? SRC6 : SRC4, a.v6 ? DST6 : DST4, TCP, {});
    size_t l4 = a.v6 ? 40 : 20;
    bytes options;
    if (a.timestamps)
        options = {1,
                   1,
                   8,
                   10,
                   static_cast<uint8_t>(a.tsval >> 24),
                   static_cast<uint8_t>(a.tsval >> 16),
                   static_cast<uint8_t>(a.tsval >> 8),
                   static_cast<uint8_t>(a.tsval),
                   0,
                   0,
                   0,
                   9};
    if (a.sack)
        options.insert(options.end(), {1, 1, 5, 10, 0, 0, 0x10, 0, 0, 0, 0x20, 0});
    p.insert(p.end(), options.begin(), options.end());
    test::put16(p, l4 + 0, a.port);
    test::put16(p, l4 + 4, static_cast<uint16_t>(a.seq >> 16));
    test::put16(p, l4 + 6, static_cast<uint16_t>(a.seq));
    test::put16(p, l4 + 8, static_cast<uint16_t>(a.ack >> 16));
    test::put16(p, l4 + 10, static_cast<uint16_t>(a.ack));
    p[l4 + 12] = static_cast<uint8_t>((20 + options.size()) / 4 << 4);
    p[l4 + 13] = a.flags;
    test::put16(p, l4 + 14, a.window);
    if (a.v6) {
        test::put16(p, 4, static_cast<uint16_t>(p.size() - 40));
    } else {
        test::put16(p, 2, static_cast<uint16_t>(p.size()));
        test::put16(p, 10, 0);
        test::put16(p, 10, static_cast<uint16_t>(~test::ref_sum(bytes(p.begin(), p.begin() + 20))));
    }
    test::put16(p, l4 + 16, 0);
    test::put16(p, l4 + 16, static_cast<uint16_t>(~upper_sum(p, l4, TCP)));
    if (a.damaged)
        p[l4 + 15] ^= 0x01;
    return p;
}

struct supersede_case {
    const char* name;
    std::vector<bytes> packets;
    std::vector<size_t> written; // the packets that reach the device, as they came
};
void PrintTo(const supersede_case& c, std::ostream* os) {
    *os << c.name;
}

class Supersede : public ::testing::TestWithParam<supersede_case> {};

// What the device is given, in the order the packets came: an acknowledgement is left out only
// where the next packet is one of its flow that acknowledges more and says nothing else.
TEST_P(Supersede, OnlyAnAcknowledgementThatALaterOneStandsForIsLeftOut) {
    const supersede_case& c = GetParam();
    static offload_merge m;
    std::vector<bytes> writes;
    auto finish = [&] {
        size_t n = offload_merge_finish(&m);
        if (n != 0)
            writes.emplace_back(m.buf + OFFLOAD_HEADER_LEN, m.buf + n);
    };
    for (const bytes& p : c.packets) {
        if (offload_merge_add(&m, p.data(), p.size()) ||
            offload_merge_supersede(&m, p.data(), p.size()))
            continue;
        finish();
        std::memcpy(m.buf + OFFLOAD_HEADER_LEN, p.data(), p.size());
        offload_merge_start(&m, p.size());
    }
    finish();
    std::vector<std::string> expected;
    for (size_t i : c.written)
        expected.push_back(test::hex(c.packets[i]));
    std::vector<std::string> got;
    for (const bytes& w : writes)
        got.push_back(test::hex(w));
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Offload, Supersede,
    ::testing::Values(
        supersede_case{"ALaterAckStandsForTheOnesBefore",
                       {ack({.ack = 1}), ack({.ack = 2}), ack({.ack = 3000})},
                       {2}},
        supersede_case{"DuplicateAcksAreAllWritten",
                       {ack({.ack = 5}), ack({.ack = 5}), ack({.ack = 5})},
                       {0, 1, 2}},
        supersede_case{"AnAckThatCameOutOfOrderIsWritten",
                       {ack({.ack = 9}), ack({.ack = 8}), ack({.ack = 10})},
                       {0, 2}},
        supersede_case{
            "AckNumbersWrapAround", {ack({.ack = 0xFFFFFF00u}), ack({.ack = 0x10})}, {1}},
        supersede_case{"TimestampsAndTheWindowMoveOn",
                       {ack({.ack = 1, .timestamps = true, .tsval = 5, .window = 100}),
                        ack({.ack = 2, .timestamps = true, .tsval = 6, .window = 50})},
                       {1}},
        supersede_case{"OptionsOfAnotherLayoutAreWritten",
                       {ack({.ack = 1}), ack({.ack = 2, .timestamps = true})},
                       {0, 1}},
        supersede_case{"SelectiveAcksAreWritten",
                       {ack({.ack = 1, .timestamps = true}),
                        ack({.ack = 2, .timestamps = true, .sack = true}),
                        ack({.ack = 3, .timestamps = true})},
                       {0, 1, 2}},
        supersede_case{"EcnEchoCwrFinPshAndRstAreWritten",
                       {ack({.ack = 1}), ack({.ack = 2, .flags = 0x50}), ack({.ack = 3}),
                        ack({.ack = 4, .flags = 0x90}), ack({.ack = 5}),
                        ack({.ack = 6, .flags = 0x11}), ack({.ack = 7}),
                        ack({.ack = 8, .flags = 0x18}), ack({.ack = 9}),
                        ack({.ack = 10, .flags = 0x14})},
                       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        supersede_case{"AnotherFlowKeepsTheOrder",
                       {ack({.ack = 1}), ack({.ack = 2, .port = 40001}), ack({.ack = 3})},
                       {0, 1, 2}},
        supersede_case{"AnotherSequenceNumberIsWritten",
                       {ack({.ack = 1}), ack({.ack = 2, .seq = TCP_SEQ + 1})},
                       {0, 1}},
        supersede_case{
            "DataBetweenKeepsTheOrder", {ack({.ack = 1}), segment(0), ack({.ack = 2})}, {0, 1, 2}},
        supersede_case{"ADamagedAckReplacesNothing",
                       {ack({.ack = 1}), ack({.ack = 2, .damaged = true}), ack({.ack = 3})},
                       {0, 1, 2}},
        supersede_case{"ADamagedAckIsNotReplaced",
                       {ack({.ack = 1, .damaged = true}), ack({.ack = 2})},
                       {0, 1}},
        supersede_case{"Ipv6",
                       {ack({.ack = 1, .v6 = true}), ack({.ack = 2, .v6 = true}), ack({.ack = 3})},
                       {1, 2}}),
    [](const ::testing::TestParamInfo<supersede_case>& i) { return std::string(i.param.name); });

} // namespace
