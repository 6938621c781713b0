// The DNS filter packet in, packet out: every expected packet is built byte by byte (or given
// as captured hex) and every packet the filter changed has its checksums checked by the tests'
// own routine.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "daemon.h"
#include "defs.h"
#include "dns-rewrite.h"
#include "log.h"
#include "packets.h"

namespace {

using test::bytes;
using test::dns;
using test::dns_message;
using test::udp4;
using test::udp6;

constexpr const char* SERVERS = "10.0.0.53,10.0.0.54,10.1.1.1,fd00::53";
constexpr const char* DOMAINS = "corp.example,dns.server.10.1.1.1.example.com,"
                                "dns.server.10.2.2.2.example.com,dns.server.fd01::1.example.com,"
                                "dns.server.10.9.9.9.default,dns.server.10.8.8.8.default";
// Queries sent to these go to the first IPv4 default entry, 10.9.9.9.
constexpr const char* HOST_SERVERS = "192.168.1.1,2001:db8::1";
constexpr const char* C4 = "100.64.0.2";
constexpr const char* C6 = "fd10::2";
constexpr uint16_t PORT = 40000;
// Expected IPv4 packets that the filter rewrote are built with this, so they carry a zero UDP
// checksum. Expected IPv6 packets keep one.
constexpr test::udp_options NO_UDP_SUM{.udp_checksum = false};

// The type defaults to 1 (A). The tests also use 28 (AAAA) and 15 (MX).
dns_message query(const char* name, uint16_t type = 1) {
    dns_message m;
    m.names = {name};
    m.type = type;
    return m;
}

// 0x8180 marks a response with recursion desired and available, carrying one A answer. The default
// id is the one a default query has, so the reply matches its query.
dns_message response(const char* name, uint16_t id = 0x4242) {
    dns_message m = query(name);
    m.id = id;
    m.flags = 0x8180;
    m.ancount = 1;
    m.extra = test::answer(1, test::addr4("198.51.100.7"));
    return m;
}

// now is a fake clock in seconds, read by the filter through the callback given in make. Tests
// move it forward to age pending queries.
class DnsFilter : public ::testing::Test {
protected:
    uint64_t now = 1000;
    dns_rewrite* filter = nullptr;

    void SetUp() override { make(SERVERS, DOMAINS, HOST_SERVERS); }
    void TearDown() override { dns_rewrite_destroy(filter); }

    void make(const char* servers, const char* domains, const char* host_servers) {
        // Destroying first lets a test call make again. Destroying nullptr is allowed, as the
        // handle test shows.
        dns_rewrite_destroy(filter);
        filter = dns_rewrite_create(servers, domains, host_servers);
        ASSERT_NE(filter, nullptr);
        // The lambda captures nothing, so it converts to a plain function pointer. self is the
        // this passed last.
        dns_rewrite_set_clock(
            filter, [](void* self) { return static_cast<DnsFilter*>(self)->now; }, this);
    }
    // The packet as the filter leaves it, and what dns_rewrite_request returned.
    int request(bytes& p) {
        // The filter changes p in place. It returns 1 when it has built a local answer, and 0 both
        // when it redirected the query and when it left it alone.
        return dns_rewrite_request(filter, p.data(), static_cast<uint16_t>(p.size()));
    }
    void reply(bytes& p) { dns_rewrite_reply(filter, p.data(), static_cast<uint16_t>(p.size())); }
    // The waiting reply is copied out. No reply, or one already taken, gives an empty vector.
    bytes take_reply() {
        const uint8_t* data = nullptr;
        uint16_t len = 0;
        dns_rewrite_get_reply_packet(filter, &data, &len);
        return data == nullptr ? bytes{} : bytes(data, data + len);
    }
};

// Expects the filter to turn in into out; a changed packet must carry valid checksums.
void expect_filtered(const bytes& in, const bytes& out, const bytes& got) {
    // Comparing hex strings makes a failure show the differing bytes. The checksums are checked
    // only on a changed packet, since unchanged inputs such as TCP or a cut-off packet need not be
    // valid.
    EXPECT_EQ(test::hex(got), test::hex(out));
    if (got != in) {
        EXPECT_TRUE(test::checksums_hold(got)) << test::hex(got);
    }
}

struct request_case {
    const char* what;
    bytes in;
    bytes out;
};

// Sets one byte. fix_ip4 recomputes the IPv4 header checksum so that only the changed byte makes
// the packet unusual. IPv6 has no header checksum to fix.
bytes with_byte(bytes p, size_t at, uint8_t v, bool fix_ip4 = false) {
    p[at] = v;
    if (fix_ip4)
        test::fill_ip4_checksum(p);
    return p;
}

// Dropping n bytes leaves the IP length field claiming more bytes than are present.
bytes cut(bytes p, size_t n) {
    p.resize(p.size() - n);
    return p;
}

// The appended bytes lie beyond the IP length and must come through untouched.
bytes plus(bytes p, const bytes& tail) {
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

std::vector<request_case> request_cases() {
    const bytes ex = dns(query("example.com"));
    const bytes ex6 = dns(query("www.example.com", 28));
    dns_message compressed;
    compressed.names = {};
    // The question count is forced to 1 while the question is only a compression pointer (0xC0
    // 0x0C) followed by type 1 and class 1.
    compressed.qdcount_override = 1;
    compressed.extra = {0xC0, 0x0C, 0, 1, 0, 1};
    dns_message long_label = compressed;
    // A label of length 5 with too few bytes after it to hold the label and its terminating zero.
    long_label.extra = {0x05, 'a', 'b', 0, 1, 0, 1};
    dns_message no_question = query("example.com");
    no_question.qdcount_override = 0;
    dns_message is_response = query("example.com");
    // 0x8100 sets the response bit. 0x2800 in the update case sets opcode 5, so the filter sees
    // something other than a standard query.
    is_response.flags = 0x8100;
    dns_message update = query("example.com");
    update.flags = 0x2800;

    const bytes q4 = udp4(C4, "10.0.0.53", PORT, 53, ex);
    const bytes q6 = udp6(C6, "fd00::53", PORT, 53, ex6);
    bytes short_udp = q4;
    // The UDP length lies at 20 + 4 in IPv4 and at 40 + 4 in IPv6. Taking 2 off makes it shorter
    // than the IP payload.
    test::put16(short_udp, 24, static_cast<uint16_t>(test::be16(q4, 24) - 2));
    bytes short_udp6 = q6;
    test::put16(short_udp6, 44, static_cast<uint16_t>(test::be16(q6, 44) - 2));
    bytes later_fragment = q4;
    // Bytes 6 and 7 hold 185: a fragment offset of 185 × 8 bytes with more-fragments clear. 0x20
    // in byte 6, used further down, is more-fragments at offset 0.
    test::put16(later_fragment, 6, 185);
    test::fill_ip4_checksum(later_fragment);

    // same builds a case that expects its input back unchanged; named attaches its description.
    auto same = [](const bytes& p) { return request_case{nullptr, p, p}; };
    auto named = [](const char* what, request_case c) {
        c.what = what;
        return c;
    };
    // Only a well-formed single-question standard query over UDP to port 53, with a plain IP
    // header and consistent lengths, sent to a listed server, is redirected. Every other case must
    // come back byte for byte.
    return {
        {"the domain itself goes to its server", q4,
         udp4(C4, "10.1.1.1", PORT, 53, ex, NO_UDP_SUM)},
        {"a name under the domain goes to its server",
         udp4(C4, "10.0.0.53", PORT, 53, dns(query("a.example.com"))),
         udp4(C4, "10.1.1.1", PORT, 53, dns(query("a.example.com")), NO_UDP_SUM)},
        named("a name that only ends like the domain stays",
              same(udp4(C4, "10.0.0.53", PORT, 53, dns(query("badexample.com"))))),
        {"an entry naming the destination itself is passed over",
         udp4(C4, "10.1.1.1", PORT, 53, ex), udp4(C4, "10.2.2.2", PORT, 53, ex, NO_UDP_SUM)},
        {"IPv6 goes to the IPv6 server of the domain", q6, udp6(C6, "fd01::1", PORT, 53, ex6)},
        {"a host server's query goes to the first IPv4 default",
         udp4(C4, "192.168.1.1", PORT, 53, dns(query("anything.test"))),
         udp4(C4, "10.9.9.9", PORT, 53, dns(query("anything.test")), NO_UDP_SUM)},
        named("IPv6 to a host server without an IPv6 default stays",
              same(udp6(C6, "2001:db8::1", PORT, 53, ex6))),
        named("a server of neither list stays", same(udp4(C4, "8.8.8.8", PORT, 53, ex))),
        named("a plain search domain is no server entry",
              same(udp4(C4, "10.0.0.53", PORT, 53, dns(query("corp.example"))))),
        named("another port stays", same(udp4(C4, "10.0.0.53", PORT, 5353, ex))),
        named("TCP stays", same(with_byte(q4, 9, 6, true))),
        named("a response stays", same(udp4(C4, "10.0.0.53", PORT, 53, dns(is_response)))),
        named("another operation stays", same(udp4(C4, "10.0.0.53", PORT, 53, dns(update)))),
        named("no question stays", same(udp4(C4, "10.0.0.53", PORT, 53, dns(no_question)))),
        named("a compressed label stays", same(udp4(C4, "10.0.0.53", PORT, 53, dns(compressed)))),
        named("a label past the end stays", same(udp4(C4, "10.0.0.53", PORT, 53, dns(long_label)))),
        named("IPv4 options stay", same(with_byte(q4, 0, 0x46, true))),
        named("an IPv6 extension header stays", same(with_byte(q6, 6, 0))),
        named("a first fragment stays", same(with_byte(q4, 6, 0x20, true))),
        named("a later fragment stays", same(later_fragment)),
        named("an IPv4 length past the bytes read stays", same(cut(q4, 3))),
        named("a UDP length short of the IPv4 payload stays", same(short_udp)),
        named("an IPv6 length past the bytes read stays", same(cut(q6, 3))),
        named("a UDP length short of the IPv6 payload stays", same(short_udp6)),
        {"bytes after the IP packet are left alone", plus(q4, {0xAA, 0xBB}),
         plus(udp4(C4, "10.1.1.1", PORT, 53, ex, NO_UDP_SUM), {0xAA, 0xBB})},
    };
}

TEST_F(DnsFilter, RequestsAreRedirectedOrPassUnchanged) {
    // Every case returns 0, whether the filter redirected it or left it alone.
    for (request_case& c : request_cases()) {
        SCOPED_TRACE(c.what);
        bytes p = c.in;
        EXPECT_EQ(request(p), 0);
        expect_filtered(c.in, c.out, p);
    }
}

TEST_F(DnsFilter, Ipv6RedirectMatchesCapturedPacket) {
    bytes p = udp6(C6, "fd00::53", PORT, 53, dns(query("www.example.com", 28)));
    // Compared as hex against a captured packet, so any change in the rewritten bytes, including
    // the UDP checksum, shows up.
    ASSERT_EQ(request(p), 0);
    EXPECT_EQ(test::hex(p),
              test::hex(test::from_hex("6000000000291140fd100000000000000000000000000002"
                                       "fd0100000000000000000000000000019c4000350029c172"
                                       "42420100000100000000000003777777076578616d706c65"
                                       "03636f6d00001c0001")));
}

TEST_F(DnsFilter, Ipv6ChecksumOfZeroIsSentAsAllOnes) {
    // Tune the identifier so that the rewritten datagram sums to 0xFFFF, whose complement 0
    // would mean "no checksum" and is not allowed for IPv6.
    for (uint32_t id = 0; id <= 0xFFFF; ++id) {
        dns_message m = query("www.example.com", 28);
        m.id = static_cast<uint16_t>(id);
        bytes out = udp6(C6, "fd01::1", PORT, 53, dns(m), NO_UDP_SUM);
        if (static_cast<uint16_t>(~test::udp_sum(out)) != 0)
            continue;
        bytes p = udp6(C6, "fd00::53", PORT, 53, dns(m));
        ASSERT_EQ(request(p), 0);
        EXPECT_EQ(test::be16(p, 46), 0xFFFF);
        EXPECT_TRUE(test::checksums_hold(p));
        // The first such identifier is enough; if none exists, the test fails.
        return;
    }
    FAIL() << "no identifier gives a zero checksum";
}

// Covers how the domain list is parsed. Empty elements are skipped. An address that does not
// parse, or an entry with no domain after the address, gives nothing. An IPv6 server does not
// serve IPv4 queries. Among defaults of one family the first wins. A bare domain is no entry.
TEST_F(DnsFilter, EntriesAreReadFromTheDomainList) {
    struct entry_case {
        const char* domains;
        const char* host_servers;
        bool v6;
        const char* to;
        const char* expect; // null: unchanged
    } cases[] = {
        {",,dns.server.10.1.1.1.example.com,,", "", false, "10.0.0.53", "10.1.1.1"},
        {"dns.server.10.1.1.example.com", "", false, "10.0.0.53", nullptr},
        {"dns.server.fd01::1", "", true, "fd00::53", nullptr},
        {"dns.server.fd01::1.example.com", "", true, "fd00::53", "fd01::1"},
        {"dns.server.fd01::1.example.com", "", false, "10.0.0.53", nullptr},
        {"dns.server.fd09::9.default", "2001:db8::1", true, "2001:db8::1", "fd09::9"},
        {"dns.server.fd09::9.default,dns.server.fd08::8.default", "2001:db8::1", true,
         "2001:db8::1", "fd09::9"},
        {"dns.server.fd09::9.default", "2001:db8::1", false, "192.168.1.1", nullptr},
        {"example.com", "192.168.1.1", false, "192.168.1.1", nullptr},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.domains);
        // Each case gets a fresh filter with its own lists.
        make(SERVERS, c.domains, c.host_servers);
        bytes msg = dns(query("www.example.com"));
        bytes in = c.v6 ? udp6(C6, c.to, PORT, 53, msg) : udp4(C4, c.to, PORT, 53, msg);
        bytes out = in;
        if (c.expect != nullptr)
            out = c.v6 ? udp6(C6, c.expect, PORT, 53, msg)
                       : udp4(C4, c.expect, PORT, 53, msg, NO_UDP_SUM);
        bytes p = in;
        EXPECT_EQ(request(p), 0);
        expect_filtered(in, out, p);
    }
}

// A null server list or domain list makes creation fail, while a null host server list is
// accepted. Every call with a null filter leaves the packet alone, and the reply getter sets data
// to null and len to 0.
TEST(DnsFilterHandle, AbsentListsAndAbsentFilter) {
    EXPECT_EQ(dns_rewrite_create(nullptr, "", ""), nullptr);
    EXPECT_EQ(dns_rewrite_create("", nullptr, ""), nullptr);
    dns_rewrite* f = dns_rewrite_create("", "", nullptr);
    EXPECT_NE(f, nullptr);
    dns_rewrite_destroy(f);

    bytes p = udp4(C4, "10.0.0.53", PORT, 53, dns(query("example.com")));
    const bytes in = p;
    EXPECT_EQ(dns_rewrite_request(nullptr, p.data(), static_cast<uint16_t>(p.size())), 0);
    dns_rewrite_reply(nullptr, p.data(), static_cast<uint16_t>(p.size()));
    uint8_t addr[4] = {192, 0, 2, 1};
    dns_rewrite_cache_host(nullptr, "x", AF_INET, addr);
    const uint8_t* data = p.data();
    // Both outputs start with non-null, non-zero values, so the check shows they were overwritten.
    uint16_t len = 1;
    dns_rewrite_get_reply_packet(nullptr, &data, &len);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(p, in);
    dns_rewrite_destroy(nullptr);
}

// Replies -------------------------------------------------------------------------------

TEST_F(DnsFilter, ReplyGetsBackTheServerTheClientAsked) {
    // The reply from the server the query was redirected to gets its source changed back to the
    // server the client asked.
    bytes q = udp4(C4, "10.0.0.53", PORT, 53, dns(query("example.com")));
    ASSERT_EQ(request(q), 0);
    bytes in = udp4("10.1.1.1", C4, 53, PORT, dns(response("example.com")));
    bytes p = in;
    reply(p);
    expect_filtered(in, udp4("10.0.0.53", C4, 53, PORT, dns(response("example.com")), NO_UDP_SUM),
                    p);

    bytes q6 = udp6(C6, "fd00::53", PORT, 53, dns(query("www.example.com", 28)));
    ASSERT_EQ(request(q6), 0);
    in = udp6("fd01::1", C6, 53, PORT, dns(response("www.example.com")));
    p = in;
    reply(p);
    expect_filtered(in, udp6("fd00::53", C6, 53, PORT, dns(response("www.example.com"))), p);

    // Each reply is restored once.
    p = in;
    reply(p);
    EXPECT_EQ(p, in);
}

// A reply is restored only if it matches the pending query on redirected server, identifier,
// client port, source port 53, response flag, opcode, family and full length. None of these near
// misses may use up the pending entry, so the last reply is still restored.
TEST_F(DnsFilter, ReplyMustMatchPortIdentifierAndServer) {
    bytes q = udp4(C4, "10.0.0.53", PORT, 53, dns(query("example.com")));
    ASSERT_EQ(request(q), 0);
    dns_message no_response = response("example.com");
    no_response.flags = 0x0100;
    dns_message notify = response("example.com");
    notify.flags = 0xA000;
    // 16540 is 0x409C: the same bucket as 40000 (0x9C40).
    const struct {
        const char* what;
        bytes packet;
    } others[] = {
        {"another server", udp4("10.2.2.2", C4, 53, PORT, dns(response("example.com")))},
        {"the server asked", udp4("10.0.0.53", C4, 53, PORT, dns(response("example.com")))},
        {"another identifier",
         udp4("10.1.1.1", C4, 53, PORT, dns(response("example.com", 0x4243)))},
        {"another port", udp4("10.1.1.1", C4, 53, PORT + 1, dns(response("example.com")))},
        {"another port of the bucket",
         udp4("10.1.1.1", C4, 53, 16540, dns(response("example.com")))},
        {"another source port", udp4("10.1.1.1", C4, 5353, PORT, dns(response("example.com")))},
        {"a query", udp4("10.1.1.1", C4, 53, PORT, dns(no_response))},
        {"another operation", udp4("10.1.1.1", C4, 53, PORT, dns(notify))},
        {"the other family", udp6("::ffff:10.1.1.1", C6, 53, PORT, dns(response("example.com")))},
        {"a truncated packet",
         cut(udp4("10.1.1.1", C4, 53, PORT, dns(response("example.com"))), 1)},
    };
    for (const auto& o : others) {
        SCOPED_TRACE(o.what);
        bytes p = o.packet;
        reply(p);
        EXPECT_EQ(p, o.packet);
    }
    // The query still waits for its own reply.
    bytes p = udp4("10.1.1.1", C4, 53, PORT, dns(response("example.com")));
    reply(p);
    EXPECT_EQ(p, udp4("10.0.0.53", C4, 53, PORT, dns(response("example.com")), NO_UDP_SUM));
}

TEST_F(DnsFilter, RepliesOnOnePortAreRestoredInTheOrderOfTheQueries) {
    bytes a = udp4(C4, "10.0.0.53", PORT, 53, dns(query("example.com")));
    bytes b = udp4(C4, "10.0.0.54", PORT, 53, dns(query("example.com")));
    ASSERT_EQ(request(a), 0);
    ASSERT_EQ(request(b), 0);
    const bytes from = udp4("10.1.1.1", C4, 53, PORT, dns(response("example.com")));
    for (const char* asked : {"10.0.0.53", "10.0.0.54"}) {
        bytes p = from;
        reply(p);
        EXPECT_EQ(p, udp4(asked, C4, 53, PORT, dns(response("example.com")), NO_UDP_SUM)) << asked;
    }
    bytes p = from;
    reply(p);
    EXPECT_EQ(p, from);
}

// The query is made at 1000, and purges are triggered by replies. At 1009 it is 9 seconds old and
// kept; at 1010 it is purged. After a purge at 1009, a reply at 1011 runs no purge, so the
// 11-second-old entry still matches. At 1012 a purge runs and drops it. After a purge at 1008,
// none runs at 1010.
TEST_F(DnsFilter, PendingQueriesArePurgedAtTenSecondsAtMostEveryTwo) {
    const struct {
        const char* what;
        uint64_t probe; // 0: none
        uint64_t reply_at;
        bool restored;
    } cases[] = {
        {"nine seconds old", 0, 1009, true},
        {"ten seconds old", 0, 1010, false},
        {"purged at nine, old at eleven, no purge since", 1009, 1011, true},
        {"purged at nine, purged again at twelve", 1009, 1012, false},
        {"no purge two seconds after the last", 1008, 1010, true},
    };
    const bytes from = udp4("10.1.1.1", C4, 53, PORT, dns(response("example.com")));
    const bytes restored =
        udp4("10.0.0.53", C4, 53, PORT, dns(response("example.com")), NO_UDP_SUM);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The clock and the filter are reset, so cases do not share pending queries or purge
        // times.
        now = 1000;
        make(SERVERS, DOMAINS, HOST_SERVERS);
        bytes q = udp4(C4, "10.0.0.53", PORT, 53, dns(query("example.com")));
        ASSERT_EQ(request(q), 0);
        if (c.probe != 0) {
            // Any DNS reply runs the purge.
            now = c.probe;
            bytes other = udp4("10.2.2.2", C4, 53, 1234, dns(response("example.com")));
            reply(other);
        }
        now = c.reply_at;
        bytes p = from;
        reply(p);
        EXPECT_EQ(p, c.restored ? restored : from);
    }
}

// At 1011 the first query is 11 seconds old and the second 6.
TEST_F(DnsFilter, PurgeDropsOnlyTheOldQueries) {
    bytes a = udp4(C4, "10.0.0.53", PORT, 53, dns(query("example.com")));
    ASSERT_EQ(request(a), 0);
    now = 1005;
    bytes b = udp4(C4, "10.0.0.54", PORT, 53, dns(query("example.com")));
    ASSERT_EQ(request(b), 0);
    now = 1011;
    bytes p = udp4("10.1.1.1", C4, 53, PORT, dns(response("example.com")));
    reply(p);
    // The first query is gone, so the reply is the second's.
    EXPECT_EQ(p, udp4("10.0.0.54", C4, 53, PORT, dns(response("example.com")), NO_UDP_SUM));
}

// Local answers -------------------------------------------------------------------------

class DnsFilterLocal : public DnsFilter {
protected:
    void SetUp() override {
        DnsFilter::SetUp();
        cache("ctrl.example", "192.0.2.10");
        cache("ctrl.example", "192.0.2.11");
        cache("ctrl.example", "2001:db8::10");
        cache("ctrl.example", "192.0.2.10"); // a duplicate, refused
        cache("v4only.example", "192.0.2.20");
        cache("host.example.com", "192.0.2.30");
    }
    void cache(const char* name, const char* address) {
        // A colon is taken to mean an IPv6 address.
        bool v6 = std::string(address).find(':') != std::string::npos;
        bytes a = v6 ? test::addr6(address) : test::addr4(address);
        dns_rewrite_cache_host(filter, name, v6 ? AF_INET6 : AF_INET, a.data());
    }
};

// The reply to m as the filter builds it: the query's header fields, addresses and ports
// swapped, the question kept and the answers after it.
bytes local_reply(bool v6, const char* server, const char* client, dns_message m, uint16_t flags,
                  const std::vector<bytes>& answers) {
    m.flags = flags;
    m.ancount = static_cast<uint16_t>(answers.size());
    m.arcount = 0;
    m.extra.clear();
    for (const bytes& a : answers)
        m.extra.insert(m.extra.end(), a.begin(), a.end());
    return v6 ? udp6(server, client, 53, PORT, dns(m))
              : udp4(server, client, 53, PORT, dns(m), NO_UDP_SUM);
}

// A cached name is answered locally. request returns 1 and leaves the query untouched, and the
// reply waits in the filter. The reply's flags follow RD: 0x8180 with it, 0x8000 without it.
TEST_F(DnsFilterLocal, CachedHostsAreAnsweredLocally) {
    const bytes a10 = test::answer(1, test::addr4("192.0.2.10"));
    const bytes a11 = test::answer(1, test::addr4("192.0.2.11"));
    const bytes aaaa = test::answer(28, test::addr6("2001:db8::10"));
    dns_message plain = query("ctrl.example");
    plain.flags = 0x0000;
    dns_message edns = query("ctrl.example");
    edns.arcount = 1;
    edns.extra = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}; // OPT, 4096-byte payload
    dns_message authority = edns;
    authority.nscount = 1;
    authority.extra.insert(authority.extra.begin(),
                           {0xC0, 0x0C, 0, 2, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C}); // NS record
    const struct {
        const char* what;
        bytes in;
        bytes out;
    } cases[] = {
        {"A with recursion desired", udp4(C4, "10.0.0.53", PORT, 53, dns(query("ctrl.example"))),
         local_reply(false, "10.0.0.53", C4, query("ctrl.example"), 0x8180, {a10, a11})},
        {"A without recursion desired", udp4(C4, "10.0.0.53", PORT, 53, dns(plain)),
         local_reply(false, "10.0.0.53", C4, plain, 0x8000, {a10, a11})},
        {"AAAA over IPv6", udp6(C6, "fd00::53", PORT, 53, dns(query("ctrl.example", 28))),
         local_reply(true, "fd00::53", C6, query("ctrl.example", 28), 0x8180, {aaaa})},
        {"AAAA over IPv4", udp4(C4, "10.0.0.53", PORT, 53, dns(query("ctrl.example", 28))),
         local_reply(false, "10.0.0.53", C4, query("ctrl.example", 28), 0x8180, {aaaa})},
        {"EDNS is left out", udp4(C4, "10.0.0.53", PORT, 53, dns(edns)),
         local_reply(false, "10.0.0.53", C4, query("ctrl.example"), 0x8180, {a10, a11})},
        {"authority and additional records are left out",
         udp4(C4, "10.0.0.53", PORT, 53, dns(authority)),
         local_reply(false, "10.0.0.53", C4, query("ctrl.example"), 0x8180, {a10, a11})},
        {"sent to a host server", udp4(C4, "192.168.1.1", PORT, 53, dns(query("ctrl.example"))),
         local_reply(false, "192.168.1.1", C4, query("ctrl.example"), 0x8180, {a10, a11})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes p = c.in;
        EXPECT_EQ(request(p), 1);
        EXPECT_EQ(p, c.in);
        bytes r = take_reply();
        expect_filtered(c.in, c.out, r);
        if (!r.empty() && (r[0] >> 4) == 6) {
            EXPECT_EQ(test::be16(r, 44), test::be16(r, 4)); // UDP length = payload length
        }
        // A reply can be taken only once.
        EXPECT_TRUE(take_reply().empty());
    }
}

TEST_F(DnsFilterLocal, Ipv4AnswerMatchesCapturedPacket) {
    bytes p = udp4(C4, "10.0.0.53", PORT, 53, dns(query("ctrl.example")));
    ASSERT_EQ(request(p), 1);
    EXPECT_EQ(test::hex(take_reply()),
              test::hex(test::from_hex(
                  "4500005a1c4640004011afd60a0000356440000200359c400046000042428180000100020000"
                  "0000046374726c076578616d706c650000010001c00c00010001000007080004c000020ac00c"
                  "00010001000007080004c000020b")));
}

// Each of these returns 0 and leaves no local reply. Names are compared with their letter case. A
// query the cache cannot answer is still redirected if its domain has a server.
TEST_F(DnsFilterLocal, QueriesThatCannotBeAnsweredFollowTheRules) {
    dns_message two = query("ctrl.example");
    two.names = {"ctrl.example", "ctrl.example"};
    const bytes host_aaaa = dns(query("host.example.com", 28));
    const struct {
        const char* what;
        bytes in;
        bytes out;
    } cases[] = {
        {"AAAA for a host cached with IPv4 only",
         udp4(C4, "10.0.0.53", PORT, 53, dns(query("v4only.example", 28))),
         {}},
        {"two questions", udp4(C4, "10.0.0.53", PORT, 53, dns(two)), {}},
        {"MX", udp4(C4, "10.0.0.53", PORT, 53, dns(query("ctrl.example", 15))), {}},
        {"another letter case", udp4(C4, "10.0.0.53", PORT, 53, dns(query("CTRL.example"))), {}},
        {"a server of neither list", udp4(C4, "8.8.8.8", PORT, 53, dns(query("ctrl.example"))), {}},
        {"no answer falls back to the domain's server", udp4(C4, "10.0.0.53", PORT, 53, host_aaaa),
         udp4(C4, "10.1.1.1", PORT, 53, host_aaaa, NO_UDP_SUM)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes p = c.in;
        EXPECT_EQ(request(p), 0);
        expect_filtered(c.in, c.out.empty() ? c.in : c.out, p);
        EXPECT_TRUE(take_reply().empty());
    }
}

TEST_F(DnsFilterLocal, HostServersCountOnlyWithADefaultServer) {
    // Without a .default entry, a query to a host server is neither answered nor redirected, even
    // for a cached name.
    make(SERVERS, "dns.server.10.1.1.1.example.com", HOST_SERVERS);
    cache("ctrl.example", "192.0.2.10");
    bytes in = udp4(C4, "192.168.1.1", PORT, 53, dns(query("ctrl.example")));
    bytes p = in;
    EXPECT_EQ(request(p), 0);
    EXPECT_EQ(p, in);
    EXPECT_TRUE(take_reply().empty());
}

TEST_F(DnsFilterLocal, AnswersStopWhereTheReplyRoomEnds) {
    for (unsigned i = 0; i < 300; ++i) {
        uint8_t a[4] = {10, 20, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        dns_rewrite_cache_host(filter, "many.example", AF_INET, a);
    }
    bytes p = udp4(C4, "10.0.0.53", PORT, 53, dns(query("many.example")));
    ASSERT_EQ(request(p), 1);
    bytes r = take_reply();
    // 20 + 8 + 12 + question (14 + 4) bytes, then 16 bytes per answer within 2048.
    const size_t fit = (2048 - 58) / 16;
    ASSERT_EQ(r.size(), 58 + fit * 16);
    // The answer count lies at 20 + 8 + 6.
    EXPECT_EQ(test::be16(r, 28 + 6), fit);
    // The answers follow the cache order, so the last one ends with the low byte of address 123.
    EXPECT_EQ(r[r.size() - 1], static_cast<uint8_t>(fit - 1));
    EXPECT_TRUE(test::checksums_hold(r));
}

TEST_F(DnsFilterLocal, ReplyWaitsUntilTakenOnce) {
    EXPECT_TRUE(take_reply().empty());
    bytes p = udp4(C4, "10.0.0.53", PORT, 53, dns(query("ctrl.example")));
    ASSERT_EQ(request(p), 1);
    EXPECT_FALSE(take_reply().empty());
    EXPECT_TRUE(take_reply().empty());
}

// Log lines -----------------------------------------------------------------------------

TEST_F(DnsFilterLocal, LogTellsEachDecision) {
    test::temp_dir dir;
    // The log opens before the filter is recreated, so the filter's startup line is written to
    // this file.
    log_init(LOG_LEVEL_DEBUG1, dir.file("log").c_str(), 0);
    make(SERVERS, DOMAINS, HOST_SERVERS);
    cache("ctrl.example", "192.0.2.10");
    cache("ctrl.example", "192.0.2.10");
    bytes q = udp4(C4, "10.0.0.53", PORT, 53, dns(query("ctrl.example", 28)));
    // ctrl.example is cached with IPv4 only, so no local answer is built for this AAAA query.
    // There is no domain entry for the name either, so nothing is redirected.
    EXPECT_EQ(request(q), 0);
    q = udp4(C4, "10.0.0.53", PORT, 53, dns(query("a.example.com")));
    EXPECT_EQ(request(q), 0);
    bytes r = udp4("10.1.1.1", C4, 53, PORT, dns(response("a.example.com")));
    reply(r);
    // Flushed and closed before reading, so every line is in the file.
    log_flush();
    log_destroy();
    std::ifstream in(dir.file("log"));
    std::stringstream text;
    text << in.rdbuf();
    // Each line is searched for as a substring anywhere in the log; their order is not checked.
    for (const char* line : {
             "Info : DNS filter: enabled",
             "Info : DNS filter: adding caching for ctrl.example ...",
             "Info : DNS filter: added caching: ctrl.example -> 192.0.2.10",
             "Info : DNS filter: already cached",
             "Debug1 : DNS request for: ctrl.example",
             "Info : DNS filter: request for cached host: ctrl.example",
             "Info : DNS filter: generating reply for: ctrl.example (AAAA)",
             "Info : DNS filter: found no replies, skipping",
             "Rewriting DNS request (10.0.0.53 --> 10.1.1.1)",
             "Rewriting DNS reply (10.1.1.1 --> 10.0.0.53)",
         })
        EXPECT_NE(text.str().find(line), std::string::npos) << line << "\n" << text.str();
}

} // namespace
