// The text checks of the deploy request: routes and their canonical text, host names, gateway
// addresses, and the IPv6 probe.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <routing.h>
#include <sys/resource.h>

#include "deploy.h"
#include "os-ipv6.h"

namespace {

// One row of the route table: the route text, whether it is accepted, and its expected canonical
// text.
struct route_case {
    const char* text;
    bool valid;
    const char* canon; // for valid routes
};

// The canonical forms show the rules. Leading zeros in the prefix length are dropped, so "/08"
// becomes "/8". IPv6 hex is lowercased. Of two equal zero runs, the first one becomes "::", so
// 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
const route_case route_cases[] = {
    {"10.1.0.0/16", true, "10.1.0.0/16"},
    {"10.1.2.3/32", true, "10.1.2.3/32"},
    {"10.0.0.0/08", true, "10.0.0.0/8"},
    {"0.0.0.0/0", true, "0.0.0.0/0"},
    {"0.0.0.0/00", true, "0.0.0.0/0"},
    {"0.0.0.0/8", true, "0.0.0.0/8"},
    {"240.0.0.0/4", true, "240.0.0.0/4"},
    {"255.0.0.0/8", true, "255.0.0.0/8"},
    {"::/0", true, "::/0"},
    {"0::/0", true, "::/0"},
    {"::0/0", true, "::/0"},
    {"fec0::/10", true, "fec0::/10"},
    {"FD00:0:0:0:0:0:0:0/8", true, "fd00::/8"},
    {"2001:DB8::/32", true, "2001:db8::/32"},
    {"2001:db8:0:0:1:0:0:1/128", true, "2001:db8::1:0:0:1/128"},
    {"2001:db8:0:1:1:1:1:1/128", true, "2001:db8:0:1:1:1:1:1/128"},
    {"::ffff:10.0.0.0/120", true, "::ffff:10.0.0.0/120"},
    {"::10.0.0.0/104", true, "::10.0.0.0/104"},
    // IPv4-compatible addresses end in dotted decimal, however they are written.
    {"::2/127", true, "::0.0.0.2/127"},
    {"::100/120", true, "::0.0.1.0/120"},
    {"::0.0.1.0/120", true, "::0.0.1.0/120"},
    {"::1.2.3.4/128", true, "::1.2.3.4/128"},
    {"::ffff:0:0/96", true, "::ffff:0.0.0.0/96"},
    // No prefix, bad prefixes, text after the prefix.
    {"10.1.0.0", false, nullptr},
    {"10.0.0.0/", false, nullptr},
    {"10.0.0.0/-8", false, nullptr},
    {"10.0.0.0/+8", false, nullptr},
    {"10.0.0.0/8 ", false, nullptr},
    {"10.0.0.0/8/24", false, nullptr},
    {"10.0.0.0/33", false, nullptr},
    {"::/129", false, nullptr},
    {"10.0.0.0/99999999999999999999", false, nullptr},
    // Addresses that are no literals.
    {"", false, nullptr},
    {" 10.0.0.0/8", false, nullptr},
    {"10/8", false, nullptr},
    {"[fd00::]/8", false, nullptr},
    {"fe80::1%eth0/128", false, nullptr},
    // Host bits set.
    {"10.1.2.3/16", false, nullptr},
    {"10.0.0.0/0", false, nullptr},
    {"fd00::1/64", false, nullptr},
    // Excluded addresses.
    {"127.0.0.0/8", false, nullptr},
    {"224.0.0.0/4", false, nullptr},
    {"0.1.0.0/16", false, nullptr},
    {"169.254.0.0/16", false, nullptr},
    {"255.255.255.255/32", false, nullptr},
    {"fe80::/10", false, nullptr},
    {"ff02::/16", false, nullptr},
    {"::1/128", false, nullptr},
};

// For a rejected route, route_canon hands back the input text unchanged, and for null it gives an
// empty string. The second check therefore expects c.text whenever c.valid is false.
TEST(RouteText, ValidityAndCanonicalText) {
    for (const route_case& c : route_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_route(c.text), c.valid);
        EXPECT_EQ(route_canon(c.text), c.valid ? c.canon : c.text);
    }
    EXPECT_FALSE(is_valid_route(nullptr));
    EXPECT_EQ(route_canon(nullptr), "");
}

// Routes are found again by exact text in the route library's results, so both must write the
// same canonical text.
TEST(RouteText, CanonicalTextMatchesRouteLibrary) {
    for (const route_case& c : route_cases) {
        if (!c.valid)
            continue;
        SCOPED_TRACE(c.text);
        // The route library is given an empty first argument and this single route. Its answer is
        // heap text that must go back through routing_minimize_free.
        char* minimized = routing_minimize("", c.text);
        // ASSERT returns before the free, which is fine because a null result has nothing to
        // release.
        ASSERT_NE(minimized, nullptr);
        EXPECT_EQ(route_canon(c.text), minimized);
        routing_minimize_free(minimized);
    }
}

// routing_route_canon returns the number of characters written, not counting the NUL, or 0 when it
// refuses the input or the buffer is too small.
TEST(RouteText, LibraryCanonicalTextRefusesWhatItCannotWrite) {
    char out[ROUTING_ROUTE_TEXT_MAX];
    EXPECT_EQ(routing_route_canon("10.1.0.0/16", out, sizeof out), 11u);
    EXPECT_STREQ(out, "10.1.0.0/16");
    // The longest IPv6 route is 8 groups of 4 hex digits plus 7 colons, which makes 39 characters,
    // and "/128" adds 4 more for 43. ROUTING_ROUTE_TEXT_MAX must hold that plus the NUL.
    EXPECT_EQ(routing_route_canon("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", out, sizeof out),
              43u);
    EXPECT_EQ(routing_route_canon("10.1.0.0/16", out, 11), 0u) << "no room for the NUL";
    for (const char* bad : {"10.1.2.3/16", "10.0.0.0/33", "::/129", "x/8", ""})
        EXPECT_EQ(routing_route_canon(bad, out, sizeof out), 0u) << bad;
    EXPECT_EQ(routing_route_canon(nullptr, out, sizeof out), 0u);
}

TEST(RouteText, DefaultRouteRecognisedByValue) {
    for (const char* text : {"0.0.0.0/0", "0.0.0.0/00", "::/0", "0::/0", "::0/0", "0:0::0/000"})
        EXPECT_TRUE(net_is_default_route(text)) << text;
    for (const char* text :
         {"0.0.0.0/1", "::/1", "0.0.0.0/8", "10.0.0.0/0", "::ffff:0.0.0.0/96", "default", ""})
        EXPECT_FALSE(net_is_default_route(text)) << text;
}

TEST(HostName, Form) {
    for (const char* text : {"gw1", "gw-1.corp", "10.1.2.3.", "a", "A.b-C.d", "gw.", "default",
                             "1a", "x.2a", "a--b.c"})
        EXPECT_TRUE(net_is_hostname(text)) << text;
    for (const char* text :
         {"", "10.1.2.3", "-gw", "gw-", "gw..corp", "gw_1", ".gw", "gw..", ".", "gw.-a", "gw .corp",
          "gw.1", "x1.2", "gw;rm", "b\xc3\xbc.de", "gw.corp-"})
        EXPECT_FALSE(net_is_hostname(text)) << text;
    EXPECT_FALSE(net_is_hostname(nullptr));
}

// No longer than DNS carries: 253 characters without the final dot, 63 per label.
TEST(HostName, Lengths) {
    const std::string label63(63, 'a');
    // Three 63-character labels plus three dots plus 61 characters gives 189 + 3 + 61 = 253.
    const std::string name253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    struct length_case {
        std::string text;
        // Null means the length is acceptable. Otherwise it is the exact reason text that
        // net_hostname_too_long must return.
        const char* too_long;
    };
    // A final dot is not counted, so name253 plus "." is still accepted. A 64-character label
    // fails whether it comes first or last, and whether or not a final dot follows it.
    const length_case cases[] = {
        {name253, nullptr},
        {name253 + ".", nullptr},
        {label63 + ".corp", nullptr},
        {name253 + "b", "name longer than 253 characters"},
        {"x." + name253, "name longer than 253 characters"},
        {label63 + "a.corp", "label longer than 63 characters"},
        {"corp." + label63 + "a", "label longer than 63 characters"},
        {"corp." + label63 + "a.", "label longer than 63 characters"},
    };
    for (const length_case& c : cases) {
        const char* why = net_hostname_too_long(c.text);
        EXPECT_STREQ(why, c.too_long) << c.text;
        // net_is_hostname has to agree with the length check, so an over-long name is refused even
        // though its form is fine.
        EXPECT_EQ(net_is_hostname(c.text.c_str()), c.too_long == nullptr) << c.text;
    }
}

struct address_case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
};

TEST(GatewayAddress, HostAndPort) {
    const address_case cases[] = {
        {"gw1", true, "gw1", 443},
        {"gw1:8443", true, "gw1", 8443},
        {"gw1:0443", true, "gw1", 443},
        {"gw1:65535", true, "gw1", 65535},
        {"gw1.corp.", true, "gw1.corp.", 443},
        {"10.0.0.1", true, "10.0.0.1", 443},
        {"10.0.0.1:444", true, "10.0.0.1", 444},
        {"fd00::1", true, "fd00::1", 443},
        {"[fd00::1]", true, "fd00::1", 443},
        {"[fd00::1]:8443", true, "fd00::1", 8443},
        {"[10.0.0.1]", false, nullptr, 0},
        {"[::ffff:10.0.0.1]:1", true, "::ffff:10.0.0.1", 1},
        {"gw1:0", false, nullptr, 0},
        {"gw1:65536", false, nullptr, 0},
        {"gw1:", false, nullptr, 0},
        {"gw1:+80", false, nullptr, 0},
        {"gw1:80:80", false, nullptr, 0},
        {"-gw", false, nullptr, 0},
        {"gw_1", false, nullptr, 0},
        {"", false, nullptr, 0},
        {":443", false, nullptr, 0},
        {"10.0.0.256:443", false, nullptr, 0},
        {"[fd00::1", false, nullptr, 0},
        {"[fd00::1]x", false, nullptr, 0},
        {"[fd00::1]:", false, nullptr, 0},
        {"[]:443", false, nullptr, 0},
        {"[gw1]:443", false, nullptr, 0},
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(c.text);
        // get_host_and_port rewrites the string in place to the bare host, with any brackets and
        // port removed.
        std::string text = c.text;
        // The value 7 is a sentinel that shows whether a failed parse wrote to the port.
        uint16_t port = 7;
        // ASSERT stops at a wrong verdict, so the host and port of a parse that should have failed
        // are never compared.
        ASSERT_EQ(get_host_and_port(text, &port), c.ok);
        if (c.ok) {
            EXPECT_EQ(text, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(port, 7) << "port changed on failure";
        }
    }
}

// Running out of descriptors says nothing about the host's IPv6: the probe keeps its last
// answer, and the next probe asks again.
TEST(Ipv6Probe, DescriptorShortageIsNotRemembered) {
    // The test needs a remembered "yes" answer to keep, so it is skipped on hosts without IPv6.
    if (!os_has_ipv6())
        GTEST_SKIP() << "no IPv6 on this host";
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    // With a soft limit of zero, any descriptor the probe tries to open fails with EMFILE.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    // The probe must return its earlier answer here rather than concluding that there is no IPv6.
    bool during = os_has_ipv6();
    // The limit is restored before any check that could return early, so later code and later
    // tests get their descriptors back.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(during);
    // Once descriptors are available again, the probe still says yes, which shows the shortage was
    // not stored as "no IPv6".
    EXPECT_TRUE(os_has_ipv6());
}

} // namespace
