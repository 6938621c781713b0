/*
 * Checks os_route_parse on destination texts as route listings print them: default, dotted forms
 * with missing octets, explicit prefixes, and IPv6 with a scope suffix. Each case gives a family,
 * a text and whether parsing must succeed. On success the test compares family, prefix and
 * destination, and requires gateway, metric and interface name to come back zeroed.
 */
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "native.h"
#include "os-route.h"

namespace {

struct parse_case {
    int family;
    const char* text;
    bool ok;
    const char* dest; // expected destination text when ok
    unsigned prefix;
};

void PrintTo(const parse_case& c, std::ostream* os) {
    *os << (c.text ? c.text : "(null)");
}

class ParseRoute : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParseRoute, ReadsListingTextsAndKeys) {
    const parse_case& c = GetParam();
    os_route r;
    // Filling the struct with 0xAB makes any field that the parser leaves unset fail the zero
    // checks below.
    std::memset(&r, 0xAB, sizeof r);
    ASSERT_EQ(os_route_parse(c.family, c.text, &r), c.ok);
    if (!c.ok)
        return;
    EXPECT_EQ(r.family, c.family);
    EXPECT_EQ(r.prefix, c.prefix);
    char buf[INET6_ADDRSTRLEN];
    // The destination is turned back into text so it can be compared with the expected form.
    inet_ntop(c.family, r.dest, buf, sizeof buf);
    EXPECT_STREQ(buf, c.dest);
    const uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(r.gateway, zero, 16), 0);
    EXPECT_EQ(r.metric, 0u);
    EXPECT_EQ(r.ifname[0], '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseRoute,
    ::testing::Values(parse_case{AF_INET, "default", true, "0.0.0.0", 0},
                      parse_case{AF_INET6, "default", true, "::", 0},
                      parse_case{AF_INET, "0.0.0.0/0", false, nullptr, 0},
                      parse_case{AF_INET, "0/0", false, nullptr, 0},
                      parse_case{AF_INET6, "::/0", false, nullptr, 0},
                      parse_case{AF_INET, "10", true, "10.0.0.0", 8},
                      parse_case{AF_INET, "172.16", true, "172.16.0.0", 16},
                      parse_case{AF_INET, "192.168.7", true, "192.168.7.0", 24},
                      parse_case{AF_INET, "192.168.7.1", true, "192.168.7.1", 32},
                      parse_case{AF_INET, "10.1/16", true, "10.1.0.0", 16},
                      parse_case{AF_INET, "10.1.2.3/8", true, "10.1.2.3", 8}, // host bits stay
                      parse_case{AF_INET, "10.0.0.0/0000000008", true, "10.0.0.0", 8},
                      parse_case{AF_INET, "10.0.0.0/33", false, nullptr, 0},
                      parse_case{AF_INET, "10.0.0.0/8x", false, nullptr, 0},
                      parse_case{AF_INET, "10.0.0.0/", false, nullptr, 0},
                      parse_case{AF_INET, "10.0.0.0/-8", false, nullptr, 0},
                      parse_case{AF_INET, "10.0.0.0/99999999999999999999", false, nullptr, 0},
                      parse_case{AF_INET, "1.2.3.4.5", false, nullptr, 0},
                      parse_case{AF_INET, "1.2.3.4.5/8", false, nullptr, 0},
                      parse_case{AF_INET, "1..2", false, nullptr, 0},
                      parse_case{AF_INET6, "fe80::1%lo0", true, "fe80::1", 128},
                      parse_case{AF_INET6, "2001:db8::/32", true, "2001:db8::", 32},
                      parse_case{AF_INET6, "fe80::%utun3/64", true, "fe80::", 64},
                      parse_case{AF_INET6, "2001:db8::/129", false, nullptr, 0},
                      parse_case{AF_INET, "2001:db8::/32", false, nullptr, 0},
                      parse_case{AF_INET6, "10.1.2.3", false, nullptr, 0},
                      parse_case{AF_UNIX, "10.1.2.3", false, nullptr, 0},
                      parse_case{AF_INET, nullptr, false, nullptr, 0}));

} // namespace
