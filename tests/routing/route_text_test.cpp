// Route text: parsing, the canonical text form and the route order.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "route.h"

namespace {

struct ParseCase {
    const char* text;
    const char* canonical; // nullptr when parsing fails
    const char* error;     // the expected error text when it fails
};

const ParseCase kParseCases[] = {
    // No prefix: a host route of the family.
    {"10.1.2.3", "10.1.2.3/32", nullptr},
    {"fe80::1", "fe80::1/128", nullptr},
    {"10", "10.0.0.0/32", nullptr},
    // Fewer than three dots are padded with ".0".
    {"10/8", "10.0.0.0/8", nullptr},
    {"192.168/16", "192.168.0.0/16", nullptr},
    {"10.1.2/24", "10.1.2.0/24", nullptr},
    // Leading zeros are decimal, never octal.
    {"010.001.002.000/24", "10.1.2.0/24", nullptr},
    {"0.0.0.0/0", "0.0.0.0/0", nullptr},
    {"::/0", "::/0", nullptr},
    // Prefix lengths: not limited to the family's width, at most 255, '+' and zeros allowed.
    {"10.0.0.0/33", "10.0.0.0/33", nullptr},
    {"10.0.0.1/255", "10.0.0.1/255", nullptr},
    {"::1/129", "::1/129", nullptr},
    {"10.0.0.0/+8", "10.0.0.0/8", nullptr},
    {"10.0.0.0/08", "10.0.0.0/8", nullptr},
    {"10.0.0.0/0000000000000008", "10.0.0.0/8", nullptr},
    {"10.0.0.0/8/24", "10.0.0.0/8", nullptr},
    {"10.0.0.0/256", nullptr, kRouteBadCidr},
    {"10.0.0.0/", nullptr, kRouteBadCidr},
    {"10.0.0.0//8", nullptr, kRouteBadCidr},
    {"10.0.0.0/-8", nullptr, kRouteBadCidr},
    {"10.0.0.0/+", nullptr, kRouteBadCidr},
    {"10.0.0.0/++8", nullptr, kRouteBadCidr},
    {"10.0.0.0/8 ", nullptr, kRouteBadCidr},
    {"10.0.0.0/ 8", nullptr, kRouteBadCidr},
    {"10.0.0.0/0x8", nullptr, kRouteBadCidr},
    // Host bits.
    {"10.0.0.1/8", nullptr, kRouteBadHostBits},
    {"10.0.0.0/0", nullptr, kRouteBadHostBits},
    {"10.1.2.128/24", nullptr, kRouteBadHostBits},
    {"10.1.2.3/31", nullptr, kRouteBadHostBits},
    {"10.1.2.2/31", "10.1.2.2/31", nullptr},
    {"10.1.2.3/32", "10.1.2.3/32", nullptr},
    {"::1/127", nullptr, kRouteBadHostBits},
    {"2001:db8::1/112", nullptr, kRouteBadHostBits},
    {"2001:db8::1:0/112", "2001:db8::1:0/112", nullptr},
    {"2001:db8:0:0:1::/80", "2001:db8:0:0:1::/80", nullptr},
    {"2001:db8:8000::/33", "2001:db8:8000::/33", nullptr},
    {"2001:db8:8000::/32", nullptr, kRouteBadHostBits},
    // The address is checked first, then the prefix, then the host bits.
    {"bogus/xx", nullptr, kRouteBadSubnet},
    {"10.0.0.1/xx", nullptr, kRouteBadCidr},
    {"10.0.0.1/300", nullptr, kRouteBadCidr},
    // Addresses that are none.
    {"", nullptr, kRouteBadSubnet},
    {"/8", nullptr, kRouteBadSubnet},
    {" 10.0.0.0/8", nullptr, kRouteBadSubnet},
    {"1.2.3.4.5/32", nullptr, kRouteBadSubnet},
    {"10..1/8", nullptr, kRouteBadSubnet},
    {"256.0.0.0/8", nullptr, kRouteBadSubnet},
    {"1.2.3.0004/32", nullptr, kRouteBadSubnet},
    {"1.2.3.-4", nullptr, kRouteBadSubnet},
    {"1.2.3.4 ", nullptr, kRouteBadSubnet},
    {"0x1.2.3.4", nullptr, kRouteBadSubnet},
    {":::", nullptr, kRouteBadSubnet},
    {"1:::2", nullptr, kRouteBadSubnet},
    {"1::2::3", nullptr, kRouteBadSubnet},
    {":1::", nullptr, kRouteBadSubnet},
    {"1::2:", nullptr, kRouteBadSubnet},
    {"12345::", nullptr, kRouteBadSubnet},
    {"g::", nullptr, kRouteBadSubnet},
    {"1:2:3:4:5:6:7", nullptr, kRouteBadSubnet},
    {"1:2:3:4:5:6:7:8:9", nullptr, kRouteBadSubnet},
    {"1:2:3:4:5:6:7:8::", nullptr, kRouteBadSubnet},
    {"::1:2:3:4:5:6:7:8", nullptr, kRouteBadSubnet},
    {"1:2:3:4::5:6:7:8", nullptr, kRouteBadSubnet},
    {"[::1]/128", nullptr, kRouteBadSubnet},
    {"fe80::1%en0/128", nullptr, kRouteBadSubnet},
    {" ::1", nullptr, kRouteBadSubnet},
    {"::1 /128", nullptr, kRouteBadSubnet},
    {"::1.2.3", nullptr, kRouteBadSubnet},
    {"::1.2.3.4.5", nullptr, kRouteBadSubnet},
    {"::1.2.3.4:1", nullptr, kRouteBadSubnet},
    {"1:2:3:4:5:6:7:1.2.3.4", nullptr, kRouteBadSubnet},
    {"::256.0.0.0", nullptr, kRouteBadSubnet},
    // Accepted IPv6 forms and their canonical text.
    {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0/128", nullptr},
    {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8/128", nullptr},
    {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304/128", nullptr},
    {"::FFFF:1.2.3.4", "::ffff:1.2.3.4/128", nullptr},
    {"::ffff:1.2.3.004", "::ffff:1.2.3.4/128", nullptr},
    {"2001:DB8::/32", "2001:db8::/32", nullptr},
    {"2001:0db8:0000::/32", "2001:db8::/32", nullptr},
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1/128", nullptr},
    {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1/128", nullptr},
    {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1/128", nullptr},
    {"1:0:0:0:0:0:0:0", "1::/128", nullptr},
    {"0:0:0:0:0:0:0:0/0", "::/0", nullptr},
    {"::0.0.0.1", "::1/128", nullptr},
    {"::ffff:10.0.0.0/120", "::ffff:10.0.0.0/120", nullptr},
    {"::10.0.0.0/104", "::10.0.0.0/104", nullptr},
    // Compatible and mapped forms (glibc's inet_ntop writes "::2" for the first two) and
    // neighbours that are neither.
    {"::2", "::0.0.0.2/128", nullptr},
    {"::0.0.0.2", "::0.0.0.2/128", nullptr},
    {"::1:0:0", "::1:0:0/128", nullptr},
    {"::ffff:0:0", "::ffff:0.0.0.0/128", nullptr},
    {"::1:ffff:0:0", "::1:ffff:0:0/128", nullptr},
    {"::fffe:0:0", "::fffe:0:0/128", nullptr},
};

TEST(RouteText, ParseAndCanonicalText) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        Route r;
        // Every row is run in table order, and SCOPED_TRACE puts the input text into any failure
        // message so a failing row can be found in the table.
        r.cidr = 99;
        const char* err = Route::parse(c.text, &r);
        if (c.canonical) {
            ASSERT_EQ(err, nullptr) << err;
            EXPECT_EQ(r.text(), c.canonical);
            EXPECT_EQ(r.is_v6, std::string(c.text).find(':') != std::string::npos);
            // The address's own family flag must agree with the route's flag.
            EXPECT_EQ(r.ip.v6, r.is_v6);
            // The canonical text reads back to the same route.
            Route again;
            ASSERT_EQ(Route::parse(r.text(), &again), nullptr);
            EXPECT_EQ(again, r);
        } else {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(err, c.error);
            // The route starts with cidr 99, so this comparison shows that a failed parse resets
            // the route to Route{} rather than leaving what was there before.
            EXPECT_EQ(r, Route{}) << "a failed parse must leave the route empty";
        }
    }
}

// The canonical IPv6 text equals glibc's inet_ntop except where the first six groups are zero:
// there it is always "::" and a dotted IPv4 address (glibc writes "::2" for ::0.0.0.2).
TEST(RouteText, CanonicalIpv6AgainstInetNtop) {
    // A fixed seed makes every run test the same 20000 addresses.
    std::mt19937_64 rng(42);
    for (int n = 0; n < 20000; ++n) {
        IpAddr ip;
        ip.v6 = true;
        for (int g = 0; g < 8; ++g) {
            // Mostly zero groups, so that runs of zeros of every length and position occur.
            uint16_t v = 0;
            // Cases 2 and 3 leave the group at zero. Case 1 gives 0, 1 or 2. So more than half of
            // the groups are zero, and the runs of zeros that "::" can shorten vary in length and
            // position.
            switch (rng() % 4) {
            case 0:
                v = uint16_t(rng());
                break;
            case 1:
                v = uint16_t(rng() % 3);
                break;
            default:
                break;
            }
            // In about one address in eight, group 5 is 0xffff, which produces IPv4-mapped
            // addresses such as ::ffff:a.b.c.d when the groups before it are zero.
            if (g == 5 && rng() % 8 == 0)
                v = 0xffff;
            // Each 16-bit group is stored high byte first, the order inet_ntop reads.
            ip.octets[2 * g] = uint8_t(v >> 8);
            ip.octets[2 * g + 1] = uint8_t(v);
        }
        char sys[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, ip.octets.data(), sys, sizeof sys), nullptr);
        const std::string ours = ip_addr_text(ip);
        // The first twelve bytes are the first six groups.
        bool first6_zero = std::all_of(ip.octets.begin(), ip.octets.begin() + 12,
                                       [](uint8_t b) { return b == 0; });
        if (first6_zero && ours != "::" && ours != "::1") {
            char dotted[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, ip.octets.data() + 12, dotted, sizeof dotted);
            EXPECT_EQ(ours, std::string("::") + dotted);
        } else {
            EXPECT_EQ(ours, sys);
        }
        // Reading the system's text and ours back gives the same address.
        Route a, b;
        // Both texts must parse back to the address that was generated, whichever of the two
        // spellings applies.
        ASSERT_EQ(Route::parse(std::string(sys) + "/128", &a), nullptr) << sys;
        ASSERT_EQ(Route::parse(ours + "/128", &b), nullptr) << ours;
        EXPECT_EQ(a.ip, ip);
        EXPECT_EQ(b.ip, ip);
    }
}

TEST(RouteText, Ipv4TextAgainstInetPton) {
    std::mt19937 rng(7);
    for (int n = 0; n < 2000; ++n) {
        // A random 32-bit value is stored in network byte order and written as dotted text by
        // inet_ntop. The parse must give that text plus "/32", and its first four octets must
        // equal the bytes of s_addr.
        uint32_t a = rng();
        in_addr sys;
        sys.s_addr = htonl(a);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sys, text, sizeof text);
        Route r;
        ASSERT_EQ(Route::parse(text, &r), nullptr);
        EXPECT_EQ(r.text(), std::string(text) + "/32");
        EXPECT_EQ(0, std::memcmp(r.ip.octets.data(), &sys, 4));
    }
}

TEST(RouteText, RouteOrder) {
    const char* texts[] = {"10.2.0.0/16", "::/0",        "192.168.0.0/16", "10.0.0.0/8",
                           "fd00::/8",    "10.0.0.0/33", "9.0.0.0/8",      "::1/128"};
    std::vector<Route> routes;
    for (const char* t : texts) {
        Route r;
        ASSERT_EQ(Route::parse(t, &r), nullptr) << t;
        routes.push_back(r);
    }
    std::stable_sort(routes.begin(), routes.end());
    std::vector<std::string> out;
    for (const Route& r : routes)
        out.push_back(r.text());
    EXPECT_EQ(out,
              (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/8", "10.2.0.0/16", "192.168.0.0/16",
                                        "10.0.0.0/33", "::/0", "fd00::/8", "::1/128"}));
}

} // namespace
