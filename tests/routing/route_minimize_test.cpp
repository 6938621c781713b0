// Route minimisation through the plain-function interface.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "routing.h"

namespace {

std::string minimize(const char* other, const char* active) {
    char* out = routing_minimize(other, active);
    EXPECT_NE(out, nullptr);
    std::string s = out ? out : "";
    routing_minimize_free(out);
    return s;
}

// The same through a minimiser run in steps of at most max_routes routes.
std::string minimize_in_steps(const char* other, const char* active, size_t max_routes) {
    RoutingMinimizer* m = routing_minimizer_create(other, active);
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(routing_minimizer_result(m), nullptr); // not ready yet
    size_t steps = 0;
    while (routing_minimizer_step(m, max_routes) == 0)
        ++steps;
    EXPECT_EQ(routing_minimizer_step(m, max_routes), 1); // stays done
    char* out = routing_minimizer_result(m);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(routing_minimizer_result(m), nullptr); // taken once
    routing_minimizer_free(m);
    std::string s = out ? out : "";
    routing_minimize_free(out);
    return s;
}

struct Case {
    const char* other;
    const char* active;
    const char* want;
};

const Case kCases[] = {
    // The worked example: the /16 is covered by the chosen /8; the /24 lies under a host route
    // more specific than the /8 and must be installed too.
    {"10.1.0.0/16", "10.0.0.0/8,10.1.2.0/24,10.2.0.0/16,192.168.0.0/16",
     "10.0.0.0/8,192.168.0.0/16,10.1.2.0/24"},
    {"10.1.0.0/16", "", ""},
    {"", "", ""},
    {"", "10.0.0.0/8,10.0.0.0/8", "10.0.0.0/8"},
    {"", "10.0.0.0/8,10.1.0.0/16", "10.0.0.0/8"},
    {"0.0.0.0/0", "10.0.0.0/8,10.1.0.0/16", "10.0.0.0/8"},
    {"10.0.0.0/8", "10.0.0.0/8,10.1.0.0/16", "10.0.0.0/8"},
    {"10.1.0.0/16", "10.0.0.0/8,10.1.0.0/16", "10.0.0.0/8,10.1.0.0/16"},
    {"10.1.128.0/17", "10.0.0.0/8,10.1.0.0/16", "10.0.0.0/8"},
    {"10.1.0.0/16", "10.1.2.0/24", "10.1.2.0/24"},
    {"10.1.0.0/16", "10.1.2.0/24,10.0.0.0/8", "10.0.0.0/8,10.1.2.0/24"},
    {"", "fd00:1::/32,10.0.0.0/8,fd00::/8", "10.0.0.0/8,fd00::/8"},
    {"", "10.0.0.1/8,bogus,,10.0.0.0/8", "10.0.0.0/8"},
    {"", ",,,", ""},
    {"", "10/8", "10.0.0.0/8"},
    {"", "2001:DB8::/32", "2001:db8::/32"},
    {"", "10.0.0.0/8, 192.168.0.0/16", "10.0.0.0/8"},
    {"", "::2,::/0", "::/0"},
    // Only what lies under a more specific host route is kept, level by level.
    {"10.1.2.0/24", "10.0.0.0/8,10.1.0.0/16,10.1.2.0/25", "10.0.0.0/8,10.1.2.0/25"},
    {"10.1.0.0/16,10.1.2.0/24", "10.0.0.0/8,10.1.0.0/16,10.1.2.0/25",
     "10.0.0.0/8,10.1.0.0/16,10.1.2.0/25"},
    {"10.1.0.0/16", "10.0.0.0/8,10.1.0.0/16,10.1.2.0/25", "10.0.0.0/8,10.1.0.0/16"},
    // The families never meet: an IPv4 host route does not keep an IPv6 route and the reverse.
    {"::ffff:10.1.0.0/112,fd00:1::/32", "10.0.0.0/8,10.1.0.0/16,fd00::/8,fd00:1:2::/48",
     "10.0.0.0/8,fd00::/8,fd00:1:2::/48"},
    // Invalid pieces of the host's routes are skipped too.
    {"bogus,10.1.0.0/16 ,10.1.0.0/16", "10.0.0.0/8,10.1.0.0/16", "10.0.0.0/8,10.1.0.0/16"},
    // Prefixes longer than the family can never be installed: skipped on both sides.
    {"", "10.0.0.0/33,10.0.0.0/8,::/129,10.1.2.3/255", "10.0.0.0/8"},
    {"", "10.0.0.0/33", ""},
    {"10.1.0.0/33,10.1.0.0/16", "10.0.0.0/8,10.1.0.0/24", "10.0.0.0/8,10.1.0.0/24"},
    {"10.1.0.0/33", "10.0.0.0/8,10.1.0.0/24", "10.0.0.0/8"},
    // Host routes at full width.
    {"10.1.2.3/32", "10.0.0.0/8,10.1.2.3/32,10.1.2.4/32", "10.0.0.0/8,10.1.2.3/32"},
    {"::1", "::/0,::1", "::/0,::1/128"},
    // Invalid UTF-8: host routes count as none; active routes give nothing at all.
    {"10.1.0.0/16,\xff", "10.0.0.0/8,10.1.0.0/16", "10.0.0.0/8"},
    {"10.1.0.0/16", "10.0.0.0/8,10.1.0.0/16,\xed\xa0\x80", ""},
};

TEST(RouteMinimize, Cases) {
    for (const Case& c : kCases)
        EXPECT_EQ(minimize(c.other, c.active), c.want)
            << "other '" << c.other << "' active '" << c.active << "'";
}

TEST(RouteMinimize, NullArgumentsAndFree) {
    EXPECT_EQ(minimize(nullptr, "10.0.0.0/8"), "10.0.0.0/8");
    EXPECT_EQ(minimize("10.0.0.0/8", nullptr), "");
    routing_minimize_free(nullptr);
    EXPECT_EQ(minimize_in_steps(nullptr, "10.0.0.0/8", 1), "10.0.0.0/8");
    EXPECT_EQ(minimize_in_steps("10.0.0.0/8", nullptr, 1), "");
    EXPECT_EQ(routing_minimizer_step(nullptr, 1), 0);
    EXPECT_EQ(routing_minimizer_result(nullptr), nullptr);
    routing_minimizer_free(nullptr);
}

TEST(RouteMinimize, StepsGiveTheResultOfOneCall) {
    for (const Case& c : kCases)
        for (size_t max_routes : {0, 1, 2, 1000})
            EXPECT_EQ(minimize_in_steps(c.other, c.active, max_routes), c.want)
                << "other '" << c.other << "' active '" << c.active << "' steps of " << max_routes;
}

// Random lists over a small address space, so that routes cover each other and the host's
// routes often lie inside the active ones; with bad pieces and prefixes above the width.
std::string random_list(std::mt19937_64& rng, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0)
            out += ',';
        unsigned kind = rng() % 20;
        if (kind == 0) {
            out += rng() % 2 ? "bogus" : "";
        } else if (kind < 5) {
            out += "fd00:" + std::to_string(rng() % 4) + "::" + std::to_string(rng() % 3) + "/" +
                   std::to_string(rng() % 140);
        } else {
            out += "10." + std::to_string(rng() % 4) + "." + std::to_string(rng() % 4) + "." +
                   std::to_string(rng() % 256) + "/" + std::to_string(8 + rng() % 26);
        }
    }
    return out;
}

TEST(RouteMinimize, RandomListsInSmallStepsGiveTheResultOfOneCall) {
    std::mt19937_64 rng(31);
    for (int round = 0; round < 200; ++round) {
        std::string other = random_list(rng, rng() % 40);
        std::string active = random_list(rng, 1 + rng() % 400);
        std::string whole = minimize(other.c_str(), active.c_str());
        for (size_t max_routes : {1, 7, 64})
            ASSERT_EQ(minimize_in_steps(other.c_str(), active.c_str(), max_routes), whole)
                << "round " << round << " steps of " << max_routes;
    }
}

} // namespace
