// The route table through the plain-function interface: packet lookup, value lists, the lookup
// cache, families, and routes that must be ignored.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "routing.h"
#include "table.h"

namespace {

using TablePtr = std::unique_ptr<RoutingTable, decltype(&routing_table_free)>;

// The unique_ptr frees the table through routing_table_free when the test ends.
TablePtr make_table() {
    return TablePtr(routing_table_create(), &routing_table_free);
}

// An IPv4 or IPv6 packet header of the given length with the given destination.
std::vector<uint8_t> packet_to(const std::string& dst, std::size_t length = 0) {
    // An address without ':' is IPv4. The first byte is version 4 with a 5-word header, or version
    // 6. When length is shorter than the header, the destination is not written.
    std::vector<uint8_t> p;
    if (dst.find(':') == std::string::npos) {
        p.assign(length ? length : 20, 0);
        p[0] = 0x45;
        if (p.size() >= 20) {
            EXPECT_EQ(inet_pton(AF_INET, dst.c_str(), p.data() + 16), 1) << dst;
        }
    } else {
        p.assign(length ? length : 40, 0);
        p[0] = 0x60;
        if (p.size() >= 40) {
            EXPECT_EQ(inet_pton(AF_INET6, dst.c_str(), p.data() + 24), 1) << dst;
        }
    }
    return p;
}

// Returns 0 on a miss, and also for a stored value of 0.
uint32_t lookup(RoutingTable* t, const std::string& dst) {
    std::vector<uint8_t> p = packet_to(dst);
    return routing_table_lookup(t, p.data(), uint32_t(p.size()));
}

TEST(RouteTable, PacketLengthAndVersion) {
    TablePtr t = make_table();
    routing_table_insert(t.get(), "10.0.0.0/8", 5);
    routing_table_insert(t.get(), "fd00::/8", 9);

    // A destination inside a shorter buffer: the bytes are there, but the packet is too short.
    std::vector<uint8_t> v4 = packet_to("10.1.2.3");
    // The destination occupies bytes 16 to 19, so a length of 19 leaves it partly outside the
    // packet and the lookup must miss.
    EXPECT_EQ(routing_table_lookup(t.get(), v4.data(), 19), 0u);
    EXPECT_EQ(routing_table_lookup(t.get(), v4.data(), 20), 5u);
    std::vector<uint8_t> v6 = packet_to("fd00::1");
    EXPECT_EQ(routing_table_lookup(t.get(), v6.data(), 39), 0u);
    EXPECT_EQ(routing_table_lookup(t.get(), v6.data(), 40), 9u);
    EXPECT_EQ(routing_table_lookup(t.get(), v6.data(), 1500), 9u) << "longer is fine";

    // Version nibbles 5, 0, 7 and 15 match no family, so each gives 0 even with an IPv6
    // destination in place.
    const uint8_t first_bytes[] = {0x50, 0x00, 0x70, 0xf0};
    for (uint8_t b : first_bytes) {
        std::vector<uint8_t> p = v6;
        p[0] = b;
        EXPECT_EQ(routing_table_lookup(t.get(), p.data(), uint32_t(p.size())), 0u) << int(b);
    }
    // Only the high four bits of the first byte select the family.
    v4[0] = 0x4f;
    // A 0x4f first byte keeps version 4 despite its header-length nibble of 15.
    EXPECT_EQ(routing_table_lookup(t.get(), v4.data(), 20), 5u);
    // Zero length, a null packet and a null table all answer 0.
    EXPECT_EQ(routing_table_lookup(t.get(), v4.data(), 0), 0u);
    EXPECT_EQ(routing_table_lookup(t.get(), nullptr, 0), 0u);
    EXPECT_EQ(routing_table_lookup(nullptr, v4.data(), 20), 0u);
}

TEST(RouteTable, LongestPrefixWins) {
    struct Case {
        const char* dst;
        uint32_t want;
    };
    TablePtr t = make_table();
    for (auto [route, value] : std::vector<std::pair<const char*, uint32_t>>{
             {"0.0.0.0/0", 1},
             {"10.0.0.0/8", 2},
             {"10.1.0.0/16", 3},
             {"10.1.2.0/24", 4},
             {"10.1.2.3/32", 5},
             {"10.1.2.2/31", 6},
             {"10.128.0.0/9", 7},
             {"192.168.1.0/25", 8},
             {"::/0", 11},
             {"2001:db8::/32", 12},
             {"2001:db8:1::/48", 13},
             {"2001:db8:1:2::/64", 14},
             {"2001:db8:1:2::7/128", 15},
             {"2001:db8:1:2::6/127", 16},
             {"::ffff:0:0/96", 17},
         })
        routing_table_insert(t.get(), route, value);

    const Case cases[] = {
        {"10.1.2.3", 5},         {"10.1.2.2", 6},
        {"10.1.2.4", 4},         {"10.1.3.1", 3},
        {"10.2.0.1", 2},         {"10.127.255.255", 2},
        {"10.128.0.0", 7},       {"10.255.255.255", 7},
        {"11.0.0.1", 1},         {"192.168.1.127", 8},
        {"192.168.1.128", 1},    {"255.255.255.255", 1},
        {"2001:db8:1:2::7", 15}, {"2001:db8:1:2::6", 16},
        {"2001:db8:1:2::5", 14}, {"2001:db8:1:3::", 13},
        {"2001:db8:2::", 12},    {"2001:db9::", 11},
        {"::ffff:10.1.2.3", 17}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 11},
    };
    // Forwards, then backwards: the second pass begins with the sixteen answers still cached.
    for (const Case& c : cases)
        EXPECT_EQ(lookup(t.get(), c.dst), c.want) << c.dst;
    for (auto c = std::rbegin(cases); c != std::rend(cases); ++c)
        EXPECT_EQ(lookup(t.get(), c->dst), c->want) << c->dst << " again";

    RoutingTable& table = *t;
    std::vector<uint8_t> p = packet_to("10.1.2.200");
    std::optional<RouteMatch> m = table.match_ip(p.data(), uint32_t(p.size()));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cidr, 24u);
    EXPECT_EQ(m->value, 4u);
}

TEST(RouteTable, ValueListsKeepInsertionOrder) {
    TablePtr t = make_table();
    routing_table_insert(t.get(), "10.0.0.0/8", 5);
    routing_table_insert(t.get(), "10.0.0.0/8", 7);
    routing_table_insert(t.get(), "10.0.0.0/8", 5); // already there: no change
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 5u);
    routing_table_remove(t.get(), "10.0.0.0/8", 5);
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 7u);
    routing_table_insert(t.get(), "10.0.0.0/8", 5); // goes behind 7 now
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 7u);
    routing_table_remove(t.get(), "10.0.0.0/8", 7);
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 5u);
    routing_table_remove(t.get(), "10.0.0.0/8", 5);
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 0u);
    EXPECT_TRUE(t->collect().empty()) << "a prefix goes with its last value";

    // A value inserted twice is held once: one remove takes it out.
    routing_table_insert(t.get(), "10.0.0.0/8", 5);
    routing_table_insert(t.get(), "10.0.0.0/8", 5);
    routing_table_remove(t.get(), "10.0.0.0/8", 5);
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 0u);
    EXPECT_TRUE(t->collect().empty());

    // Other text forms of the same route name the same list.
    routing_table_insert(t.get(), "10/8", 3);
    routing_table_insert(t.get(), "010.0.0.0/+8", 4);
    routing_table_remove(t.get(), "10.0.0.0/08", 3);
    // Value 3 went through the "/08" form, so 4 is left at the front.
    EXPECT_EQ(lookup(t.get(), "10.9.9.9"), 4u);
}

// The values behind a prefix's first, step by step, for prefixes at the first level, in a node,
// at full width and in IPv6, with values that the answers hold as escapes among them.
TEST(RouteTable, LaterValuesStepByStep) {
    struct Step {
        // A value that appears in several steps must end up in the list only once.
        char op; // '+' insert, '-' remove
        uint32_t value;
        std::optional<uint32_t> want; // the first value afterwards, none once the prefix is gone
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"second answers when the first goes",
         {{'+', 5, 5}, {'+', 7, 5}, {'-', 5, 7}, {'-', 7, {}}}},
        {"a value not stored changes nothing",
         {{'+', 5, 5},
          {'-', 7, 5},
          {'+', 7, 5},
          {'-', 9, 5},
          {'-', 7, 5},
          {'-', 7, 5},
          {'-', 5, {}},
          {'-', 5, {}}}},
        {"a middle value goes alone",
         {{'+', 5, 5}, {'+', 7, 5}, {'+', 9, 5}, {'-', 7, 5}, {'-', 5, 9}, {'-', 9, {}}}},
        {"the third moves up behind the second",
         {{'+', 5, 5},
          {'+', 7, 5},
          {'+', 9, 5},
          {'-', 5, 7},
          {'-', 7, 9},
          {'+', 5, 9},
          {'+', 7, 9},
          {'-', 9, 5},
          {'-', 5, 7},
          {'-', 7, {}}}},
        {"each value once, wherever it sits",
         {{'+', 5, 5}, {'+', 7, 5}, {'+', 5, 5}, {'+', 7, 5}, {'-', 7, 5}, {'-', 5, {}}}},
        {"re-inserted after the last went",
         {{'+', 5, 5},
          {'+', 7, 5},
          {'-', 7, 5},
          {'-', 5, {}},
          {'+', 7, 7},
          {'+', 5, 7},
          {'-', 7, 5},
          {'-', 5, {}}}},
        {"escapes",
         {{'+', 0x80000000u, 0x80000000u},
          {'+', 0, 0x80000000u},
          {'+', 3, 0x80000000u},
          {'-', 0x80000000u, 0},
          {'-', 0, 3},
          {'+', 0xffffffffu, 3},
          {'-', 3, 0xffffffffu},
          {'-', 0xffffffffu, {}}}},
    };
    // A prefix at the first level, one inside a node, a full-width host route, and one in IPv6,
    // each with a destination it covers.
    const std::pair<const char*, const char*> routes[] = {
        {"10.0.0.0/8", "10.1.2.3"},
        {"10.1.2.0/24", "10.1.2.3"},
        {"10.1.2.3/32", "10.1.2.3"},
        {"2001:db8::/32", "2001:db8::1"},
    };
    for (const auto& [route, dst] : routes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(route) + ": " + c.name);
            TablePtr t = make_table();
            // A neighbour of its own, so that the table is not emptied with the route.
            routing_table_insert(t.get(), "192.0.2.0/24", 11);
            std::vector<uint8_t> p = packet_to(dst);
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                const Step& s = c.steps[i];
                if (s.op == '+')
                    routing_table_insert(t.get(), route, s.value);
                else
                    routing_table_remove(t.get(), route, s.value);
                // match_ip tells a gone prefix apart from a front value of 0, which the packet
                // lookup cannot.
                std::optional<RouteMatch> m = t->match_ip(p.data(), uint32_t(p.size()));
                ASSERT_EQ(m.has_value(), s.want.has_value()) << "step " << i;
                EXPECT_EQ(routing_table_lookup(t.get(), p.data(), uint32_t(p.size())),
                          s.want.value_or(0))
                    << "step " << i;
                if (m) {
                    EXPECT_EQ(m->value, *s.want) << "step " << i;
                }
                // The neighbour always counts, and the route counts while it still holds any
                // value.
                EXPECT_EQ(t->collect().size(), m ? 2u : 1u) << "step " << i;
            }
            // A prefix that takes the place of the one gone holds its own value only.
            routing_table_insert(t.get(), "172.16.0.0/12", 12);
            routing_table_remove(t.get(), "172.16.0.0/12", 12);
            EXPECT_EQ(t->collect().size(), c.steps.back().want ? 2u : 1u);
            EXPECT_EQ(lookup(t.get(), "172.16.0.1"), 0u);
            EXPECT_EQ(lookup(t.get(), "192.0.2.1"), 11u);
        }
    }
}

// Enough prefixes for the index to grow several times and to take long runs of prefixes out
// from the middle of its probe sequences: every prefix stays found, and none comes back.
TEST(RouteTable, ManyPrefixesInAndOut) {
    TablePtr t = make_table();
    routing_table_insert(t.get(), "10.0.0.0/8", 1);
    auto host = [](uint32_t i) {
        const uint32_t a = (10u << 24) + i * 37;
        return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
               std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
    };
    constexpr uint32_t kHosts = 3000;
    for (uint32_t i = 0; i < kHosts; ++i) {
        // Every fifth host also gets a second value behind its first, so its answer stays i + 2.
        routing_table_insert(t.get(), (host(i) + "/32").c_str(), i + 2);
        if (i % 5 == 0)
            routing_table_insert(t.get(), (host(i) + "/32").c_str(), i + 100000);
    }
    ASSERT_EQ(t->collect().size(), kHosts + 1);

    std::vector<uint32_t> order(kHosts);
    for (uint32_t i = 0; i < kHosts; ++i)
        order[i] = i * 1237 % kHosts; // 1237 is prime to 3000: every host once
    std::vector<bool> stored(kHosts, true);
    for (std::size_t n = 0; n < order.size(); ++n) {
        const uint32_t i = order[n];
        // The second remove often names a value that was never stored and must change nothing.
        routing_table_remove(t.get(), (host(i) + "/32").c_str(), i + 2);
        routing_table_remove(t.get(), (host(i) + "/32").c_str(), i + 100000);
        stored[i] = false;
        // Every 300 removals, and after the last, all 3000 hosts are looked up: removed hosts fall
        // back to the /8's value 1.
        if (n % 300 == 0 || n + 1 == order.size()) {
            for (uint32_t k = 0; k < kHosts; ++k)
                ASSERT_EQ(lookup(t.get(), host(k)), stored[k] ? k + 2 : 1u) << host(k);
            // The /8 plus the hosts not yet removed.
            ASSERT_EQ(t->collect().size(), 1 + kHosts - (n + 1));
        }
    }
    routing_table_remove(t.get(), "10.0.0.0/8", 1);
    EXPECT_TRUE(t->collect().empty());
    EXPECT_EQ(lookup(t.get(), host(0)), 0u);
}

TEST(RouteTable, ChangesEmptyTheCache) {
    TablePtr t = make_table();
    routing_table_insert(t.get(), "10.0.0.0/8", 5);
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 5u); // now cached with the /8's answer
    EXPECT_EQ(lookup(t.get(), "10.2.0.1"), 5u);
    routing_table_insert(t.get(), "10.1.0.0/16", 6);
    // The new /16 must win over the /8 answer cached by the earlier lookup.
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 6u);
    EXPECT_EQ(lookup(t.get(), "10.2.0.1"), 5u);
    routing_table_remove(t.get(), "10.1.0.0/16", 6);
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 5u);

    // A second value behind the first changes no answer but still empties the cache; taking
    // the first away must show the second.
    routing_table_insert(t.get(), "10.0.0.0/8", 8);
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 5u);
    routing_table_remove(t.get(), "10.0.0.0/8", 5);
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 8u);

    // Nothing cached for a miss: a route added later is found.
    EXPECT_EQ(lookup(t.get(), "172.16.0.1"), 0u);
    routing_table_insert(t.get(), "172.16.0.0/12", 9);
    EXPECT_EQ(lookup(t.get(), "172.16.0.1"), 9u);

    routing_table_clear(t.get());
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 0u);
    EXPECT_EQ(lookup(t.get(), "172.16.0.1"), 0u);
}

TEST(RouteTable, CacheOfOneFamilyOnly) {
    TablePtr t = make_table();
    RoutingTable& table = *t;
    routing_table_insert(t.get(), "10.0.0.0/8", 5);
    routing_table_insert(t.get(), "fd00::/8", 6);
    lookup(t.get(), "10.1.2.3");
    lookup(t.get(), "fd00::1");
    lookup(t.get(), "192.0.2.1"); // no match: not cached
    EXPECT_EQ(table.cached(false), 1u);
    EXPECT_EQ(table.cached(true), 1u);

    routing_table_insert(t.get(), "10.1.0.0/16", 7);
    // Only the family that changed loses its entries.
    EXPECT_EQ(table.cached(false), 0u);
    EXPECT_EQ(table.cached(true), 1u);
    lookup(t.get(), "10.1.2.3");
    routing_table_remove(t.get(), "fd00::/8", 6);
    // The IPv4 lookup after the change cached one entry again.
    EXPECT_EQ(table.cached(false), 1u);
    EXPECT_EQ(table.cached(true), 0u);

    // No real change: the cache stays.
    lookup(t.get(), "fd00::1"); // a miss now
    routing_table_insert(t.get(), "fd01::/16", 3);
    // Caches one IPv6 entry; the miss before it left none.
    lookup(t.get(), "fd01::1");
    // These steps re-insert stored values, remove values or routes that are not stored, and give
    // invalid or over-width texts; none changes the table, so both caches keep their one entry.
    routing_table_insert(t.get(), "10.1.0.0/16", 7);
    routing_table_insert(t.get(), "fd01::/16", 3);
    routing_table_remove(t.get(), "10.1.0.0/16", 99);
    routing_table_remove(t.get(), "10.9.0.0/16", 7);
    routing_table_insert(t.get(), "10.0.0.1/8", 1);
    routing_table_insert(t.get(), "10.0.0.0/33", 1);
    EXPECT_EQ(table.cached(false), 1u);
    EXPECT_EQ(table.cached(true), 1u);

    routing_table_clear(t.get());
    EXPECT_EQ(table.cached(false), 0u);
    EXPECT_EQ(table.cached(true), 0u);
}

TEST(RouteTable, CacheEvictsLeastRecentlyUsed) {
    TablePtr t = make_table();
    RoutingTable& table = *t;
    routing_table_insert(t.get(), "10.0.0.0/8", 1);
    // The /24 answers for every 10.0.0.x destination.
    routing_table_insert(t.get(), "10.0.0.0/24", 2);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(lookup(t.get(), "10.0.0." + std::to_string(i)), 2u);
    EXPECT_EQ(table.cached(false), 16u);
    EXPECT_EQ(lookup(t.get(), "10.0.0.0"), 2u) << "the dropped entry is computed again";

    // One destination kept recent while others come and go through the full cache.
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(lookup(t.get(), "10.0.0.1"), 2u);
        EXPECT_EQ(lookup(t.get(), "10.0." + std::to_string(1 + i % 30) + ".1"), 1u);
    }
    EXPECT_EQ(table.cached(false), 16u);
}

TEST(RouteTable, FamiliesStayApart) {
    TablePtr t = make_table();
    routing_table_insert(t.get(), "0.0.0.0/0", 4);
    EXPECT_EQ(lookup(t.get(), "1.2.3.4"), 4u);
    EXPECT_EQ(lookup(t.get(), "255.255.255.255"), 4u);
    // The IPv4 default must not answer IPv6 destinations that embed an IPv4 address.
    EXPECT_EQ(lookup(t.get(), "::ffff:10.1.2.3"), 0u);
    EXPECT_EQ(lookup(t.get(), "::10.1.2.3"), 0u);
    EXPECT_EQ(lookup(t.get(), "::"), 0u);

    routing_table_insert(t.get(), "::/0", 6);
    EXPECT_EQ(lookup(t.get(), "::ffff:10.1.2.3"), 6u);
    EXPECT_EQ(lookup(t.get(), "ffff::1"), 6u);
    routing_table_insert(t.get(), "::ffff:10.0.0.0/104", 7);
    EXPECT_EQ(lookup(t.get(), "::ffff:10.1.2.3"), 7u);
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 4u);

    routing_table_remove(t.get(), "0.0.0.0/0", 4);
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 0u);
    // Removing the IPv4 default leaves the IPv6 mapped route in place.
    EXPECT_EQ(lookup(t.get(), "::ffff:10.1.2.3"), 7u);
}

TEST(RouteTable, InvalidRoutesChangeNothing) {
    TablePtr t = make_table();
    routing_table_insert(t.get(), "10.0.0.0/8", 5);
    const char* invalid[] = {
        "10.0.0.1/8",      // host bits
        "bogus",           //
        "",                //
        "10.1.0.0/16 ",    // trailing space
        "10.1.0.0/16\xff", // not UTF-8
        "\xc0\xaf",        // overlong, not UTF-8
        "10.1.0.0/33",     // longer than IPv4: must not reach the table
        "10.1.0.0/255",    //
        "10.1.2.3/40",     //
        "::/129",          // longer than IPv6
        "fd00::/200",      //
    };
    for (const char* route : invalid) {
        routing_table_insert(t.get(), route, 6);
        routing_table_remove(t.get(), route, 5);
    }
    // A null table or a null route text must be a no-op.
    routing_table_insert(nullptr, "10.1.0.0/16", 6);
    routing_table_remove(nullptr, "10.0.0.0/8", 5);
    routing_table_insert(t.get(), nullptr, 6);
    routing_table_remove(t.get(), nullptr, 5);
    routing_table_clear(nullptr);
    routing_table_free(nullptr);

    EXPECT_EQ(t->collect(), std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(lookup(t.get(), "10.1.0.0"), 5u);
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 5u);
    EXPECT_EQ(lookup(t.get(), "::"), 0u);

    // Removing what is not stored changes nothing.
    routing_table_remove(t.get(), "10.0.0.0/8", 6);
    routing_table_remove(t.get(), "10.0.0.0/9", 5);
    routing_table_remove(t.get(), "10.0.0.0/7", 5);
    EXPECT_EQ(lookup(t.get(), "10.1.2.3"), 5u);
}

TEST(RouteTable, HostRoutesAtFullWidth) {
    TablePtr t = make_table();
    // An address without a length is expected to act as a full-width host route.
    routing_table_insert(t.get(), "255.255.255.255", 1);
    routing_table_insert(t.get(), "0.0.0.0/32", 2);
    routing_table_insert(t.get(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 3);
    routing_table_insert(t.get(), "::/128", 4);
    EXPECT_EQ(lookup(t.get(), "255.255.255.255"), 1u);
    EXPECT_EQ(lookup(t.get(), "255.255.255.254"), 0u);
    EXPECT_EQ(lookup(t.get(), "0.0.0.0"), 2u);
    EXPECT_EQ(lookup(t.get(), "0.0.0.1"), 0u);
    EXPECT_EQ(lookup(t.get(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 3u);
    EXPECT_EQ(lookup(t.get(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"), 0u);
    EXPECT_EQ(lookup(t.get(), "::"), 4u);
    EXPECT_EQ(lookup(t.get(), "::1"), 0u);
}

TEST(RouteTable, CollectBothFamilies) {
    TablePtr t = make_table();
    // Uppercase input is expected to come back in lowercase text.
    routing_table_insert(t.get(), "2001:DB8::/32", 1);
    routing_table_insert(t.get(), "10/8", 2);
    // A second value on 10/8 keeps a single prefix, so four prefixes are collected in all; the
    // mapped /104 counts as IPv6.
    routing_table_insert(t.get(), "10/8", 3);
    routing_table_insert(t.get(), "::ffff:10.0.0.0/104", 1);
    routing_table_insert(t.get(), "192.168.1.0/24", 1);
    std::vector<std::string> all = t->collect();
    ASSERT_EQ(all.size(), 4u);
    // IPv4 first; the order within a family is the table's own.
    std::sort(all.begin(), all.begin() + 2);
    std::sort(all.begin() + 2, all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24", "2001:db8::/32",
                                             "::ffff:10.0.0.0/104"}));
}

} // namespace
