// Routes in binary form: their one text, what reads as a route, and the order of route lists.
#include <string>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "route-key.h"

namespace {

route_key key_of(const std::string& text) {
    route_key k{};
    EXPECT_TRUE(route_key_parse(text, &k)) << text;
    return k;
}

TEST(RouteKey, TextIsTheCanonicalForm) {
    const struct {
        const char* in;
        const char* text;
    } cases[] = {
        {"10.1.0.0/16", "10.1.0.0/16"},
        {"192.168.1.7/32", "192.168.1.7/32"},
        {"0.0.0.0/1", "0.0.0.0/1"},
        {"2001:DB8:0:0::/32", "2001:db8::/32"},
        {"fd00:0:0:0:0:0:0:1/128", "fd00::1/128"},
        {"::ffff:10.0.0.1/128", "::ffff:10.0.0.1/128"},
        {"::/1", "::/1"},
        {"::2/127", "::0.0.0.2/127"},
        {"::0.0.0.2/127", "::0.0.0.2/127"},
        {"::ffff:0:0/96", "::ffff:0.0.0.0/96"},
    };
    for (const auto& c : cases) {
        route_key k = key_of(c.in);
        EXPECT_EQ(route_key_text(k), c.text) << c.in;
        EXPECT_EQ(key_of(route_key_text(k)), k) << c.in;
    }
}

// IPv4 texts are written without the system's formatter: they agree with it on every digit
// count of every byte and every prefix length.
TEST(RouteKey, Ipv4TextsAgreeWithTheSystemsFormatter) {
    const uint8_t bytes[] = {0, 1, 9, 10, 42, 99, 100, 199, 200, 254, 255};
    for (uint8_t a : bytes)
        for (uint8_t b : bytes)
            for (unsigned prefix = 0; prefix <= 32; ++prefix) {
                const uint8_t addr[4] = {a, b, static_cast<uint8_t>(255 - a), b};
                route_key k = route_key_make(AF_INET, addr, prefix);
                char text[INET_ADDRSTRLEN];
                ASSERT_NE(inet_ntop(AF_INET, addr, text, sizeof text), nullptr);
                EXPECT_EQ(route_key_text(k), std::string(text) + "/" + std::to_string(prefix));
            }
}

TEST(RouteKey, AnythingButAddressAndPrefixIsRefused) {
    for (const char* bad : {"", "10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/8x", "10.0.0/8",
                            "10.0.0.0/-1", "x/8", "::/129", "fd00::zz/64", "/8", "10.0.0.0/ 8"}) {
        route_key k{};
        EXPECT_FALSE(route_key_parse(bad, &k)) << bad;
    }
}

// IPv4 before IPv6, then shorter prefixes, then addresses; a list holds each route once.
TEST(RouteKey, ListsAreSortedAndUnique) {
    route_key_list list;
    for (const char* t : {"fd00::/8", "10.2.0.0/16", "10.1.0.0/16", "10.0.0.0/8", "10.2.0.0/16",
                          "fd00::/8", "10.1.2.0/24"})
        list.push_back(key_of(t));
    route_key_list_normalise(list);
    std::vector<std::string> texts;
    for (const route_key& k : list)
        texts.push_back(route_key_text(k));
    EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.0/8", "10.1.0.0/16", "10.2.0.0/16",
                                               "10.1.2.0/24", "fd00::/8"}));
    EXPECT_TRUE(route_key_list_contains(list, key_of("10.2.0.0/16")));
    EXPECT_FALSE(route_key_list_contains(list, key_of("10.2.0.0/24")));
    EXPECT_FALSE(route_key_list_contains(list, key_of("::/8")));
}

} // namespace
