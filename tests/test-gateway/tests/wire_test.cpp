// The test gateway's own message builders and parsers, so that a fault in the fixture is not
// taken for a fault in the service.
#include <gtest/gtest.h>

#include <random>

#include "spa.h"
#include "wire.h"

namespace {

using gw::byte_view;
using gw::bytes;

// Spaces are removed first so that expected bytes can be written grouped by field. value() throws
// on text that is not hex, so a typo in a test fails that test instead of comparing against an
// empty buffer.
bytes hexb(std::string h) {
    std::erase(h, ' ');
    return gw::unhex(h).value();
}

// A control message is a four-byte header followed by the payload. Here a 300-byte payload gives
// 304 bytes, and the header's last two bytes, 012c, are 300, so the length field counts the
// payload only; a message with no payload carries 0000.
TEST(GatewayWire, ControlMessageHeaderAndPayloads) {
    EXPECT_EQ(gw::control_message(gw::st_ready), hexb("fa000000"));
    bytes m = gw::control_message(gw::st_ping, bytes(300, 7));
    ASSERT_EQ(m.size(), 304u);
    EXPECT_EQ(gw::hex(byte_view(m).first(4)), "fa02012c");
    EXPECT_EQ(gw::apphealth_message(3, 5), hexb("fa090009 00 00000003 00000005"));
    std::optional<gw::route_entry> r4 = gw::parse_route_entry("4/24/10.1.2.0");
    std::optional<gw::route_entry> r6 = gw::parse_route_entry("6/64/2001:db8::");
    // The parser accepts family 5, and the assertion below needs it to. Only the disagreement
    // between the family and the address text, checked further down, is refused.
    std::optional<gw::route_entry> bad = gw::parse_route_entry("5/24/10.0.0.0");
    ASSERT_TRUE(r4 && r6 && bad);
    // Each entry is the family byte, the prefix length byte (0x18 = 24, 0x40 = 64), then 4 address
    // bytes for IPv4 or 16 for IPv6. The entry with family 5 is written with four bytes, like
    // IPv4.
    EXPECT_EQ(gw::route_entries({*r4, *bad, *r6}),
              hexb("04180a010200 05180a000000 064020010db8000000000000000000000000"));
    EXPECT_FALSE(gw::parse_route_entry("4/24/2001:db8::")); // family and address disagree
    EXPECT_FALSE(gw::parse_route_entry("4/x/10.0.0.0"));
    // The first byte tells how the rest is carried: 00 means the bytes are copied unchanged, and 2
    // means zlib data follows, as z[0] shows.
    bytes plain = gw::compressed_payload(hexb("616263"), false);
    EXPECT_EQ(plain, hexb("00616263"));
    bytes z = gw::compressed_payload(bytes(1000, 'a'), true);
    ASSERT_EQ(z[0], 2);
    EXPECT_LT(z.size(), 100u);
    EXPECT_EQ(gw::zlib_inflate(byte_view(z).subspan(1), 1000), bytes(1000, 'a'));
    // The second argument is the largest output allowed. 1000 repeated bytes inflate under a bound
    // of 1000 and fail under 999, and input with its last two bytes cut off fails rather than
    // yielding part of the data.
    EXPECT_FALSE(gw::zlib_inflate(byte_view(z).subspan(1), 999));                // over the bound
    EXPECT_FALSE(gw::zlib_inflate(byte_view(z).subspan(1, z.size() - 3), 1000)); // cut short
}

// The default block is 11 bytes. The text form must round-trip through the bytes unchanged.
TEST(GatewayWire, VersionBlock) {
    gw::version_block def;
    EXPECT_EQ(gw::version_block_bytes(def), hexb("04 0005 0001 0000 00000007"));
    std::optional<gw::version_block> v = gw::parse_version_text("3:6.2.1-99");
    ASSERT_TRUE(v);
    EXPECT_EQ(gw::version_block_text(gw::version_block_bytes(*v)), "3:6.2.1-99");
    // A block cut off after 5 bytes yields empty text rather than a partial version.
    EXPECT_EQ(gw::version_block_text(hexb("0400050001")), "");
    // Each refused text either lacks a part that "3:6.2.1-99" has or holds a number too large for
    // its field, as 300 and 70000 do.
    for (const char* bad : {"6.2.1-99", "3:6.2-1", "3:6.2.1", "300:1.2.3-4", "3:70000.0.0-0"})
        EXPECT_FALSE(gw::parse_version_text(bad)) << bad;
}

// Field offsets of STATISTICS from the 0xFA byte.
TEST(GatewayWire, StatisticsLayout) {
    // The message is 986 bytes, and the header's length, 0x03d6 = 982, is that minus the four
    // header bytes. Every number is big-endian.
    gw::statistics s;
    ASSERT_TRUE(gw::statistics_set(s, "max_rtt", "2500000"));
    ASSERT_TRUE(gw::statistics_set(s, "avg_rtt", "15000000"));
    ASSERT_TRUE(gw::statistics_set(s, "ssl-bytes-written", "4,5,6"));
    ASSERT_TRUE(gw::statistics_set(s, "tun-packets-written", "8,9"));
    ASSERT_TRUE(gw::statistics_set(s, "approx-mem-usage", "77"));
    ASSERT_TRUE(gw::statistics_set(s, "tpf-ipv4-connection-states", "11"));
    ASSERT_TRUE(gw::statistics_set(s, "tpf-ipv6-connection-states", "12"));
    ASSERT_TRUE(gw::statistics_set(s, "entitlement4", "last:9:3"));
    EXPECT_FALSE(gw::statistics_set(s, "ssl-bytes-read", "1,2"));
    EXPECT_FALSE(gw::statistics_set(s, "tun-bytes-read", "1,2,3"));
    EXPECT_FALSE(gw::statistics_set(s, "entitlement5", "x:1:1"));
    EXPECT_FALSE(gw::statistics_set(s, "nonsense", "1"));
    bytes m = gw::statistics_message(s);
    ASSERT_EQ(m.size(), 986u);
    auto u64 = [&](size_t at) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i)
            v = v << 8 | m[at + i];
        return v;
    };
    // Reads eight bytes and keeps the high half, which is a big-endian u32 at that offset. The
    // four bytes after it must still lie inside the message.
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(u64(at) >> 32); };
    EXPECT_EQ(gw::hex(byte_view(m).first(4)), "fa0103d6");
    EXPECT_EQ(u64(5), 2500000u);
    EXPECT_EQ(u64(21), 15000000u);
    EXPECT_EQ(u64(53), 4u);
    EXPECT_EQ(u64(69), 6u);
    EXPECT_EQ(u64(173), 8u);
    EXPECT_EQ(u64(181), 9u);
    EXPECT_EQ(u64(205), 77u);
    EXPECT_EQ(u32(233), 11u);
    EXPECT_EQ(u32(237), 12u);
    size_t e4 = 261 + 4 * 145;
    // The name is read as a C string, so it relies on the NUL that follows it inside its slot.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[e4])), "last");
    EXPECT_EQ(u64(e4 + 129), 9u);
    EXPECT_EQ(u64(e4 + 137), 3u);
}

// Messages are cut into pieces of at most 16384 bytes, with the remainder last: 20000 gives 16384
// + 3616, and 65539 gives four full pieces + 3. An exact multiple such as 32768 gets no empty
// trailing piece.
TEST(GatewayWire, RecordPieces) {
    struct row {
        size_t size;
        std::vector<size_t> pieces;
    };
    for (const row& r :
         {row{4, {4}}, row{16384, {16384}}, row{16385, {16384, 1}}, row{20000, {16384, 3616}},
          row{32768, {16384, 16384}}, row{65539, {16384, 16384, 16384, 16384, 3}}}) {
        bytes m(r.size, 0);
        std::vector<byte_view> p = gw::record_pieces(m);
        std::vector<size_t> sizes;
        for (byte_view v : p)
            sizes.push_back(v.size());
        EXPECT_EQ(sizes, r.pieces) << r.size;
    }
}

TEST(GatewayWire, FragmentSeries) {
    bytes text(65535, 'q');
    // 65535 bytes at up to 65529 per piece give two fragments. Each fragment has a 10-byte header:
    // fa 08, a two-byte length, a type byte, the 2 passed here, and a four-byte count of the data
    // still to come.
    std::vector<bytes> p = gw::fragment_series(gw::st_jsonrpc, 2, text, 65529);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].size(), 65529u + 10);
    // The length ffff = 65535 is 65529 data bytes plus the six header bytes after the first four.
    // The remaining count is 6 = 65535 - 65529.
    EXPECT_EQ(gw::hex(byte_view(p[0]).first(10)), "fa08ffff070200000006");
    // The last fragment: length 000c = 6 + 6 data bytes, remaining count 0, 16 bytes in all.
    EXPECT_EQ(gw::hex(byte_view(p[1]).first(10)), "fa08000c070200000000");
    EXPECT_EQ(p[1].size(), 16u);
}

// A record reader fed with the records a client writes.
struct collected {
    std::vector<bytes> control, packets;
    std::vector<std::string> bad;
    gw::record_reader reader{{
        [this](byte_view m) { control.emplace_back(m.begin(), m.end()); },
        [this](std::span<uint8_t> p) { packets.emplace_back(p.begin(), p.end()); },
        [this](size_t pos, size_t len, size_t declared) {
            bad.push_back(std::to_string(pos) + "/" + std::to_string(len) + "/" +
                          std::to_string(declared));
        },
        [this](size_t len, const char* why) {
            bad.push_back(std::string(why) + " " + std::to_string(len));
        },
    }};
    void feed(bytes r) { reader.feed(r); }
};

TEST(GatewayWire, RecordReaderPackets) {
    bytes v4 = hexb("45000014 0000 0000 4001 0000 0a000001 0a000002");
    bytes v6(40, 0);
    v6[0] = 0x60;
    v6[5] = 0; // payload length 0
    collected c;
    bytes three = v6;
    three.insert(three.end(), v6.begin(), v6.end());
    three.insert(three.end(), v6.begin(), v6.end());
    // Three 40-byte IPv6 headers in one record come out as three packets, so the reader splits a
    // record by each packet's own declared length.
    c.feed(three);
    EXPECT_EQ(c.packets.size(), 3u);
    bytes two = v4;
    bytes big = v4;
    big[2] = 0x01; // 256 bytes declared, 20 present
    big[3] = 0x00;
    two.insert(two.end(), big.begin(), big.end());
    c.feed(two);
    EXPECT_EQ(c.packets.size(), 4u);
    ASSERT_EQ(c.bad.size(), 1u);
    // The second packet, starting at offset 20 of a 40-byte record, declares 256 bytes. It is
    // reported, and only the first packet is delivered.
    EXPECT_EQ(c.bad[0], "20/40/256");
    bytes zero = v4;
    zero[2] = zero[3] = 0;
    c.feed(zero);
    // A declared total length of zero is reported rather than taken as a packet.
    EXPECT_EQ(c.bad.back(), "0/20/0");
    c.feed(hexb("fa0000"));
    EXPECT_TRUE(c.control.empty()); // shorter than a header: dropped
    c.feed(hexb("fa02000a41"));     // handed on whole; the length is the dispatcher's concern
    ASSERT_EQ(c.control.size(), 1u);
    EXPECT_EQ(c.control[0], hexb("fa02000a41"));
}

TEST(GatewayWire, RecordReaderLongControlMessages) {
    auto message = [](size_t total) {
        bytes m = gw::control_message(gw::st_jsonrpc, bytes(total - 4, 'j'));
        return m;
    };
    struct row {
        size_t total;
        bool complete;
    };
    // 16384 fits one record exactly. The other sizes span several records and must come back as
    // one message, with nothing left half-built.
    for (const row& r : {row{20000, true}, row{32768, true}, row{16384, true}, row{65539, true}}) {
        collected c;
        bytes m = message(r.total);
        for (byte_view p : gw::record_pieces(m))
            c.feed(bytes(p.begin(), p.end()));
        ASSERT_EQ(c.control.size(), 1u) << r.total;
        EXPECT_EQ(c.control[0], m) << r.total;
        EXPECT_FALSE(c.reader.reassembling());
    }
    // Records that end before the declared length: the message is dropped, the stream goes on.
    collected c;
    bytes m = message(40000);
    // A full 16384-byte record followed by a shorter one ends the message. 16384 + 100 = 16484
    // bytes are then at hand of the 40000 declared, so the message is dropped, and the 0xFA bytes
    // are not read as a new header.
    c.feed(bytes(m.begin(), m.begin() + 16384));
    c.feed(bytes(100, 0xFA));
    EXPECT_TRUE(c.control.empty());
    ASSERT_EQ(c.bad.size(), 1u);
    EXPECT_EQ(c.bad[0], "incomplete 16484");
    c.feed(hexb("fa000000"));
    EXPECT_EQ(c.control.size(), 1u);
}

TEST(GatewayWire, FragmentCollector) {
    gw::fragment_collector f;
    // 6 and 5 data bytes, remaining 5 then 0: a message of 5 + 11 bytes.
    bytes a = hexb("fa08000c 07 00 00000005"), b = hexb("fa08000b 07 00 00000000");
    a.insert(a.end(), {'h', 'e', 'l', 'l', 'o', ' '});
    b.insert(b.end(), {'w', 'o', 'r', 'l', 'd'});
    // The first fragment's length 000c is 6 header bytes + 6 data bytes and its remaining count is
    // 5. The second's length 000b is 6 + 5 with a count of 0, which completes the message.
    EXPECT_EQ(f.add(a), gw::fragment_collector::result::collecting);
    EXPECT_EQ(f.add(b), gw::fragment_collector::result::complete);
    // The rebuilt message is fa, the fragments' type byte, two zero bytes, the fragments' next
    // byte, then the data in order.
    EXPECT_EQ(f.message(), hexb("fa070000 00 68656c6c6f20776f726c64"));
    // Another subtype in the middle discards the collection.
    bytes other = b;
    other[4] = 6;
    EXPECT_EQ(f.add(a), gw::fragment_collector::result::collecting);
    EXPECT_EQ(f.add(other), gw::fragment_collector::result::discarded);
    // A last piece alone is a whole message of its own.
    EXPECT_EQ(f.add(b), gw::fragment_collector::result::complete);
    EXPECT_EQ(f.message(), hexb("fa070000 00 776f726c64"));
    // Ten bytes that hold only the fragment header, with no data, are too short to collect.
    EXPECT_EQ(f.add(hexb("fa08000a 07 00 00000000")), gw::fragment_collector::result::too_short);
    // The builder's pieces come back together whatever the piece size.
    bytes text(1000);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<uint8_t>(i);
    // 1000 bytes in 5-byte pieces is 200 fragments. 995 leaves a 5-byte last piece. 1000 is a
    // single fragment that is whole by itself.
    for (size_t piece : {5u, 7u, 995u, 1000u}) { // no piece under 5 bytes
        gw::fragment_collector g;
        // The loop starts from a result other than complete, so an empty series fails the
        // assertion.
        gw::fragment_collector::result last = gw::fragment_collector::result::too_short;
        for (const bytes& p : gw::fragment_series(gw::st_jsonrpc, 2, text, piece))
            last = g.add(p);
        ASSERT_EQ(last, gw::fragment_collector::result::complete) << piece;
        EXPECT_EQ(bytes(g.message().begin() + 5, g.message().end()), text) << piece;
        // Byte 4 of the rebuilt message carries the 2 given to fragment_series.
        EXPECT_EQ(g.message()[4], 2);
    }
}

TEST(GatewayWire, EchoRequestAndReply) {
    for (auto [src, dst] :
         {std::pair{"10.92.0.2", "10.91.2.2"}, std::pair{"fd00:92::2", "fd00:91:2::2"}}) {
        std::optional<bytes> req = gw::echo_request(src, dst, 0x0102, 0x0304, 10);
        ASSERT_TRUE(req);
        bool v6 = std::string(src).find(':') != std::string::npos;
        // 20 bytes of IPv4 header or 40 of IPv6, plus 8 of ICMP header, plus the 10 data bytes.
        EXPECT_EQ(req->size(), (v6 ? 48u : 28u) + 10);
        EXPECT_EQ(gw::ip_packet_length(*req), req->size());
        bytes reply = *req;
        // The reply is made in place: the addresses are swapped and the type becomes the echo
        // reply (0 for ICMP, 129 for ICMPv6).
        ASSERT_TRUE(gw::make_echo_reply(reply));
        std::optional<gw::packet_info> i = gw::describe_packet(reply);
        ASSERT_TRUE(i);
        EXPECT_EQ(i->src, dst);
        EXPECT_EQ(i->dst, src);
        EXPECT_EQ(i->icmp_type, v6 ? 129 : 0);
        size_t icmp = v6 ? 40 : 20;
        EXPECT_EQ(reply[icmp + 4], 0x01); // identifier and sequence stay
        EXPECT_EQ(reply[icmp + 7], 0x04);
        // Checksums verify: the one's-complement sum over the covered bytes folds to zero.
        if (!v6) {
            EXPECT_EQ(gw::checksum_fold(gw::checksum_add(byte_view(reply).first(20))), 0);
            EXPECT_EQ(gw::checksum_fold(gw::checksum_add(byte_view(reply).subspan(20))), 0);
        } else {
            // ICMPv6 checksums cover a pseudo-header: the source and destination addresses (32
            // bytes from offset 8), the upper-layer length 18 (8 + 10), and next header 58.
            uint32_t sum = gw::checksum_add(byte_view(reply).subspan(8, 32));
            uint8_t tail[8] = {0, 0, 0, 18, 0, 0, 0, 58};
            sum = gw::checksum_add(byte_view(tail, 8), sum);
            EXPECT_EQ(gw::checksum_fold(gw::checksum_add(byte_view(reply).subspan(40), sum)), 0);
        }
        EXPECT_FALSE(gw::make_echo_reply(reply)); // a reply is not answered again
    }
}

// The ClientHello parser against the library's own TLS knock.
TEST(GatewayWire, ClientHelloOfTheTlsKnock) {
    spa_ctx* ctx = spa_setup(true, nullptr, nullptr, "t", 2, "tcp", "name",
                             "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    ASSERT_NE(ctx, nullptr);
    uint8_t* knock = spa_over_tls_encapsulate(ctx);
    ASSERT_NE(knock, nullptr);
    // Record header (5 bytes) and handshake header (4 bytes) before the body.
    std::optional<gw::client_hello> h =
        gw::parse_client_hello_body(byte_view(knock + 9, SPA_TLS_KNOCK_SIZE - 9), false);
    // The knock and the context are freed before the assertions, because a failing ASSERT returns
    // from the test and would skip the frees.
    free(knock);
    spa_destroy_ctx(ctx);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->extensions, (std::vector<uint16_t>{0, 11, 10, 35, 13, 15, 67}));
    EXPECT_EQ(h->server_name.size(), 24u);
    ASSERT_TRUE(h->ext67);
    EXPECT_EQ(h->ext67->size(), 94u);
    EXPECT_EQ((*h->ext67)[0], 1);
}

TEST(GatewayWire, DtlsClientHelloRefusals) {
    // A DTLS ClientHello header with an empty body: not a whole ClientHello.
    bytes d = hexb("16 fefd 0000 000000000000 000c 01 000000 0000 000000 000000");
    EXPECT_FALSE(gw::parse_dtls_client_hello(d));
    EXPECT_FALSE(gw::parse_dtls_client_hello(hexb("17fefd")));
    // Every prefix of a valid one fails without reading past it.
    bytes body = hexb("fefd");
    body.resize(2 + 32, 0);
    body.insert(body.end(), {0, 0, 0, 2, 0xC0, 0x30, 1, 0, 0, 8, 0, 67, 0, 4, 1, 2, 3, 4});
    // The handshake header: type 01, a three-byte length, a two-byte message sequence, a
    // three-byte fragment offset, and a three-byte fragment length. n is 52, so one byte of each
    // length suffices.
    bytes rec = hexb("01");
    size_t n = body.size();
    rec.insert(rec.end(),
               {0, 0, static_cast<uint8_t>(n), 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n)});
    rec.insert(rec.end(), body.begin(), body.end());
    // The content type, version, eight zero bytes of epoch and sequence, then a two-byte length.
    bytes dg = hexb("16fefd0000000000000000");
    dg.push_back(0);
    dg.push_back(static_cast<uint8_t>(rec.size()));
    dg.insert(dg.end(), rec.begin(), rec.end());
    std::optional<gw::client_hello> ok = gw::parse_dtls_client_hello(dg);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->ext67, hexb("01020304"));
    // The empty prefix is included, and each shorter prefix must be refused.
    for (size_t cut = 0; cut < dg.size(); ++cut)
        EXPECT_FALSE(gw::parse_dtls_client_hello(byte_view(dg).first(cut))) << cut;
}

// Output is lowercase, and input of either case is accepted. Odd-length text and characters that
// are not hex are refused.
TEST(GatewayWire, Hex) {
    EXPECT_EQ(gw::hex(hexb("00ff10")), "00ff10");
    EXPECT_EQ(gw::unhex("ABcd"), (bytes{0xAB, 0xCD}));
    EXPECT_FALSE(gw::unhex("abc"));
    EXPECT_FALSE(gw::unhex("zz"));
}

} // namespace
