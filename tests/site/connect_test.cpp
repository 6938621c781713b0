// Gateway choice, name look-ups, the address queue and the connection start, in-process with a
// fake clock, random source, resolver and transport start.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "site_bed.h"
#include "vpn-internal.h"

namespace {

using test::clock_advance;
using test::clock_now;

// Fixture on the in-process site bed: each test builds a site and its gateways, drives
// `site_check`, and reads the fake lookups, transport starts, random draws and log that the bed
// records.
class Connect : public test::site_bed {
protected:
    // The gateway a site's next choice takes, by id ("" for none); the look-up it starts is
    // left pending.
    std::string choose(site* s) {
        // Forcing DOWN and clearing the current gateway makes `site_check` choose afresh rather
        // than keep a gateway or skip the site, so the result reflects only the choice rules.
        s->status = SITE_STATUS_DOWN;
        s->gateway = nullptr;
        site_check(s);
        return s->gateway != nullptr ? s->gateway->id : "";
    }
    std::vector<std::string> queue_of(const gateway* gw) {
        std::vector<std::string> q;
        for (const gateway_address& e : gw->queue) {
            // 64 bytes holds the longest IPv6 text form, and the empty start leaves "" if
            // `inet_ntop` fails.
            char text[64] = "";
            if (e.addr.ss_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&e.addr)->sin_addr, text,
                          sizeof text);
            else
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&e.addr)->sin6_addr,
                          text, sizeof text);
            q.push_back(std::string(text) + "/" + std::to_string(e.tcp_timeout_s));
        }
        return q;
    }
};

// One gateway of a choice case: its weight, when it was last tried, and its count of unhealthy
// applications.
struct gw_spec {
    const char* id;
    uint32_t weight;
    int64_t tried_ago; // seconds before now; -1: never tried
    uint32_t unhealthy = 0;
};

// A table row for the Choice test: the gateways to add in order, whether to group them, the values
// the fake random source hands out in turn, and the id expected ("" for no choice).
struct choice_case {
    const char* name;
    std::vector<gw_spec> gateways;
    bool grouped;
    std::vector<uint64_t> random;
    const char* expected;
    const char* log_line; // expected in the log, or null
};

class Choice : public Connect, public ::testing::WithParamInterface<choice_case> {};

TEST_P(Choice, PicksTheExpectedGateway) {
    const choice_case& c = GetParam();
    site* s = add_site("s1");
    for (const gw_spec& g : c.gateways) {
        gateway* gw = add_gateway(s, g.id, (std::string(g.id) + ".test").c_str(), g.weight);
        // A `tried_ago` of 0 stamps the current second; the AllTriedThisSecondGivesNone case shows
        // that such a gateway is not chosen at all.
        gw->last_tried = g.tried_ago < 0 ? 0 : clock_now() - static_cast<uint64_t>(g.tried_ago);
        gw->apps_unhealthy = g.unhealthy;
    }
    // The grouped cases use weights 1001 and 2001, which the case comment places in groups 1 and
    // 2.
    if (c.grouped)
        group_weights(s);
    // An empty list suits cases that must be decided without a draw.
    random_values.assign(c.random.begin(), c.random.end());
    EXPECT_EQ(choose(s), c.expected);
    if (c.log_line != nullptr) {
        EXPECT_NE(log_text().find(c.log_line), std::string::npos) << log_text();
    }
    // Whichever gateway wins is stamped as tried now; this stamp is what keeps it out of the next
    // choice.
    if (s->gateway != nullptr) {
        EXPECT_EQ(s->gateway->last_tried, clock_now());
    }
}

// Worked draws: weights 2 and 3 with draw 2 give g2, since 2 is not below g1's share of 2. Draw 6
// over a total of 5 still gives g1, so the draw is not used as it stands. Recent gateways drop out
// of the draw; when every gateway is recent, the one tried longest ago wins, e.g. g2 at 20 s over
// g1 at 5 s. With a health bar, g2 with 1 unhealthy app beats g1 with 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, Choice,
    ::testing::Values(
        choice_case{
            "ZeroWeightIsNeverDrawn", {{"g1", 0, -1}, {"g2", 5, -1}}, false, {0}, "g2", nullptr},
        choice_case{"ZeroWeightIsNeverDrawnHighDraw",
                    {{"g1", 0, -1}, {"g2", 5, -1}},
                    false,
                    {4},
                    "g2",
                    nullptr},
        choice_case{
            "DrawWalksTheShares", {{"g1", 2, -1}, {"g2", 3, -1}}, false, {2}, "g2", nullptr},
        choice_case{
            "DrawBelowTheFirstShare", {{"g1", 2, -1}, {"g2", 3, -1}}, false, {6}, "g1", nullptr},
        choice_case{"AllZeroWeightsTakeTheOldest",
                    {{"g1", 0, 40}, {"g2", 0, 100}},
                    false,
                    {},
                    "g2",
                    nullptr},
        choice_case{
            "RecentlyTriedIsNotDrawn", {{"g1", 1, 10}, {"g2", 1, -1}}, false, {0}, "g2", nullptr},
        choice_case{
            "AllTriedThisSecondGivesNone", {{"g1", 1, 0}, {"g2", 1, 0}}, false, {}, "", nullptr},
        choice_case{
            "AllRecentTakesTheOldest", {{"g1", 1, 5}, {"g2", 1, 20}}, false, {}, "g2", nullptr},
        // Totals above 32 bits take 8 random bytes: 4e9 is below 6e9 but not below its 32-bit
        // wrap (1705032704), which would have meant g1 twice.
        choice_case{"TotalAbove32Bits",
                    {{"g1", 3000000000u, -1}, {"g2", 3000000000u, -1}},
                    false,
                    {4000000000ull},
                    "g2",
                    nullptr},
        // Groups 1 {g1, g2} and 2 {g3}: group 1 tried as its second-most-recent member, 0.
        choice_case{"GroupWithOneRecentMemberStaysEligible",
                    {{"g1", 1001, 5}, {"g2", 1001, -1}, {"g3", 2001, -1}},
                    true,
                    {0},
                    "g2",
                    nullptr},
        choice_case{"GroupWithBothMembersRecentIsLeft",
                    {{"g1", 1001, 5}, {"g2", 1001, 6}, {"g3", 2001, -1}},
                    true,
                    {0},
                    "g3",
                    nullptr},
        choice_case{"HealthBarExcludesUnhealthier",
                    {{"g1", 5, -1, 4}, {"g2", 1, -1, 1}},
                    false,
                    {0},
                    "g2",
                    "Looking for a gateway with max unhealthy apps <= 1"},
        choice_case{"NoneWithinTheBarTakesTheLeastUnhealthy",
                    {{"g1", 1, 40, 4}, {"g2", 1, 10, 1}, {"g3", 1, 50, 2}},
                    false,
                    {},
                    "g3",
                    "No suitable gateway found, picking the least unhealthy one"},
        choice_case{"LeastUnhealthyTieKeepsTheEarlier",
                    {{"g1", 1, 40, 3}, {"g2", 1, 10, 1}, {"g3", 1, 50, 3}},
                    false,
                    {},
                    "g1",
                    "Picking gateway 'g1' with 3 unhealthy apps"},
        // Every group tried within 30 seconds: the least unhealthy stage finds none, and the
        // oldest stage still picks, the filter on.
        choice_case{"FilterOnAndEveryGroupRecentTakesTheOldest",
                    {{"g1", 1, 5, 3}, {"g2", 1, 20, 1}},
                    false,
                    {},
                    "g2",
                    "Picking gateway 'g2' with 1 unhealthy apps"}),
    [](const ::testing::TestParamInfo<choice_case>& info) { return info.param.name; });

// With weights 7 and 9 the total of 16 fits 32 bits, so both draws take 4 bytes. With two weights
// of 4e9 the total of 8e9 needs 8 bytes for the choice, while the draw within the group still
// takes 4.
TEST_F(Connect, TotalsDrawFourOrEightRandomBytes) {
    site* s = add_site("s1");
    add_gateway(s, "g1", "g1.test", 7);
    add_gateway(s, "g2", "g2.test", 9);
    EXPECT_EQ(choose(s), "g1");
    // The choice's draw, then the draw within the chosen group.
    EXPECT_EQ(random_requests, (std::vector<size_t>{4, 4}));
    s->gateways[0]->weight = s->gateways[1]->weight = 4000000000u;
    // The first choice stamped g1 as tried now; resetting both keeps the second choice a plain
    // draw rather than a pick among recently tried gateways.
    s->gateways[0]->last_tried = s->gateways[1]->last_tried = 0;
    random_requests.clear();
    (void)choose(s);
    EXPECT_EQ(random_requests, (std::vector<size_t>{8, 4}));
}

// With the random source failing, the draw counts as 0, which lands in g1's share because g1 is
// first.
TEST_F(Connect, FailedRandomDrawIsLoggedAndStartsFromZero) {
    site* s = add_site("s1");
    add_gateway(s, "g1", "g1.test", 3);
    add_gateway(s, "g2", "g2.test", 3);
    random_fails = true;
    EXPECT_EQ(choose(s), "g1");
    EXPECT_NE(log_text().find("Failed to draw random bytes"), std::string::npos);
}

// Within a group, only members with the smallest `last_tried` compete, by weight. All at 100: draw
// 1 skips a, whose weight is 0, and lands in b's share of 2; draw 2 passes b and lands on c. A
// lone oldest member wins whatever its weight, even a weight of 0, and an empty group gives
// nullptr.
TEST_F(Connect, GroupPickTakesTheMemberTriedLongestAgoByWeight) {
    site* s = add_site("s1");
    gateway* a = add_gateway(s, "a", "a.test", 0);
    gateway* b = add_gateway(s, "b", "b.test", 2);
    gateway* c = add_gateway(s, "c", "c.test", 3);
    a->last_tried = b->last_tried = c->last_tried = 100;
    gateway_group g{1, {a, b, c}};
    random_values = {1};
    EXPECT_EQ(gateway_group_pick_gateway(g), b);
    random_values = {2};
    EXPECT_EQ(gateway_group_pick_gateway(g), c);
    c->last_tried = 50;
    EXPECT_EQ(gateway_group_pick_gateway(g), c); // alone with the smallest tried time
    a->last_tried = 10;
    EXPECT_EQ(gateway_group_pick_gateway(g), a); // weight 0 alone: the fallback
    EXPECT_EQ(gateway_group_pick_gateway(gateway_group{}), nullptr);
}

// A grouped site stays in its group after 31 seconds; a group the health switch left because
// of its unhealthy applications is not stayed in.
TEST_F(Connect, StayInTheCurrentGroupUnlessItIsTheUnhealthyOne) {
    // g1 was tried 31 seconds ago and is still the site's gateway; the site stays with it even
    // though a fresh draw of 1 would have taken g2.
    site* s = add_site("s1");
    gateway* g1 = add_gateway(s, "g1", "g1.test", 1001);
    gateway* g2 = add_gateway(s, "g2", "g2.test", 2001);
    group_weights(s);
    g1->last_tried = clock_now() - 31;
    s->gateway = g1;
    s->status = SITE_STATUS_DOWN;
    random_values = {1}; // would draw g2 if the choice were made afresh
    site_check(s);
    EXPECT_EQ(s->gateway, g1);

    // Cancels the look-up the first check left pending, so the next check can choose and look up
    // again.
    fail_lookup(UV_EAI_CANCELED);
    // Now g1 looks untried but carries 3 unhealthy apps: the site leaves its group and draw 0
    // yields g2.
    g1->last_tried = 0;
    g1->apps_unhealthy = 3;
    s->gateway = g1;
    random_values = {0};
    site_check(s);
    EXPECT_EQ(s->gateway, g2);
}

TEST_F(Connect, QueueFromALookup) {
    struct queue_case {
        uint8_t protocol;
        std::vector<std::string> answer;
        std::vector<std::string> queue;
    };
    // Each row gives a protocol, a resolver answer, and the expected queue. A single TLS address
    // gets one 10 s entry. Two TLS addresses get rounds of 1, 2, 3 and then 10 seconds,
    // interleaved by address. TLS together with DTLS, like DTLS alone, gets only 10 s entries.
    // Repeated answers are kept once, in first-seen order.
    const queue_case cases[] = {
        {GATEWAY_PROTO_TLS, {"192.0.2.1"}, {"192.0.2.1/10"}},
        {GATEWAY_PROTO_DTLS, {"192.0.2.1"}, {"192.0.2.1/10"}},
        {GATEWAY_PROTO_TLS,
         {"192.0.2.1", "192.0.2.2"},
         {"192.0.2.1/1", "192.0.2.2/1", "192.0.2.1/2", "192.0.2.2/2", "192.0.2.1/3", "192.0.2.2/3",
          "192.0.2.1/10", "192.0.2.2/10"}},
        {GATEWAY_PROTO_TLS | GATEWAY_PROTO_DTLS,
         {"192.0.2.1", "192.0.2.2"},
         {"192.0.2.1/10", "192.0.2.2/10"}},
        {GATEWAY_PROTO_DTLS,
         {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.1"},
         {"192.0.2.1/10", "192.0.2.2/10"}},
    };
    for (const queue_case& c : cases) {
        site* s = add_site("s1");
        gateway* gw = add_gateway(s, "g1", "gw.test", 1, c.protocol, 8443);
        // Each round checks exactly one start, so starts left by the previous round are dropped.
        starts.clear();
        EXPECT_EQ(choose(s), "g1");
        ASSERT_EQ(lookups.size(), 1u);
        EXPECT_EQ(lookups[0].host, "gw.test");
        complete_lookup(c.answer);
        EXPECT_EQ(queue_of(gw), c.queue);
        // The head is connected at once, under the gateway's name, with its time-out.
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].addr, c.answer[0] + "/8443");
        EXPECT_EQ(starts[0].host, "gw.test");
        EXPECT_EQ(starts[0].tcp_timeout, std::stoi(c.queue[0].substr(c.queue[0].find('/') + 1)));
        EXPECT_EQ(starts[0].tcp, (c.protocol & GATEWAY_PROTO_TLS) != 0);
        EXPECT_EQ(s->status, SITE_STATUS_CONNECTING);
        EXPECT_EQ(s->vpn, starts[0].v);
        EXPECT_EQ(lp->vpns.front(), starts[0].v);
        // Teardown order: close the tunnel, let the loop run, then detach the site from the
        // deployment before freeing it, so the next round starts from an empty loop.
        vpn_close(s->vpn, "test", false, false, false);
        turn();
        dep->sites.clear();
        site_free(s);
    }
}

// A connect time-out marks only the entry tried; a refusal marks every entry of the address.
TEST_F(Connect, DeadMarksWalkTheQueue) {
    site* s = add_site("s1");
    gateway* gw = add_gateway(s, "g1", "gw.test");
    s->status = SITE_STATUS_IDLE;
    site_check(s);
    complete_lookup({"192.0.2.1", "192.0.2.2"});
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts.back().addr, "192.0.2.1/443");
    EXPECT_EQ(starts.back().tcp_timeout, 1);

    starts.back().v->dead_entry_only = 1;
    vpn_close(starts.back().v, "TCP connect timeout", false, true, true);
    EXPECT_EQ(gw->last_tried, clock_now());
    EXPECT_NE(log_text().find("[s1] gw g1 marked dead"), std::string::npos);
    site_check(s);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts.back().addr, "192.0.2.2/443");
    EXPECT_EQ(starts.back().tcp_timeout, 1);

    vpn_close(starts.back().v, "Failed to initiate TCP connection: connection refused", false, true,
              true);
    site_check(s);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts.back().addr, "192.0.2.1/443");
    EXPECT_EQ(starts.back().tcp_timeout, 2);
    EXPECT_EQ(queue_of(gw),
              (std::vector<std::string>{"192.0.2.1/2", "192.0.2.2/0", "192.0.2.1/3", "192.0.2.2/0",
                                        "192.0.2.1/10", "192.0.2.2/0"}));

    // A close that is not dead tries the same entry again.
    vpn_close(starts.back().v, "IP address change", false, false, true);
    site_check(s);
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_EQ(starts.back().addr, "192.0.2.1/443");
    EXPECT_EQ(starts.back().tcp_timeout, 2);
}

// `start_error` makes the transport start fail: the site falls back to DOWN and keeps the failure
// as its reason, and the next check starts the second address without a new look-up.
TEST_F(Connect, TransportFailureClosesAndGoesOnWithTheNextAddress) {
    site* s = add_site("s1");
    add_gateway(s, "g1", "gw.test", 1, GATEWAY_PROTO_DTLS);
    start_error = "Failed to bind UDP socket";
    site_check(s);
    complete_lookup({"192.0.2.1", "192.0.2.2"});
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(s->status, SITE_STATUS_DOWN);
    site_check(s);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].addr, "192.0.2.2/443");
    EXPECT_EQ(s->reason, "Failed to connect: Failed to bind UDP socket");
    EXPECT_NE(log_text().find("[s1] Connecting to DTLS://192.0.2.1:443 ... (SPA mode: -)"),
              std::string::npos);
}

// A failed look-up stamps the gateway as tried and leaves its queue empty. In that same second the
// site makes no choice. One and two seconds on, the gateway is chosen again but no look-up starts;
// only at the third second does a second look-up begin. While that look-up is pending, even five
// seconds later, no third one starts.
TEST_F(Connect, LookupsStartAtMostEveryThreeSeconds) {
    site* s = add_site("s1");
    gateway* gw = add_gateway(s, "g1", "gw.test");
    site_check(s);
    ASSERT_EQ(lookups_started, 1u);
    fail_lookup(UV_EAI_NONAME);
    EXPECT_NE(log_text().find("DNS lookup of 'gw.test' failed:"), std::string::npos);
    EXPECT_EQ(gw->last_tried, clock_now());
    EXPECT_TRUE(gw->queue.empty());
    // The same second: the gateway is tried now, so no choice at all.
    site_check(s);
    EXPECT_EQ(s->gateway, nullptr);
    for (int second = 1; second <= 2; ++second) {
        clock_advance(1);
        site_check(s);
        EXPECT_EQ(s->gateway, gw);
        EXPECT_EQ(lookups_started, 1u) << "second " << second;
    }
    clock_advance(1);
    site_check(s);
    EXPECT_EQ(lookups_started, 2u);
    // While it runs the site does nothing.
    clock_advance(5);
    site_check(s);
    EXPECT_EQ(lookups_started, 2u);
}

// A literal is answered by the name cache at once (a chain of the cache's own kind, released
// as such: AddressSanitizer reports the wrong release) and connected without a host name.
TEST_F(Connect, AddressLiteralGatewayConnectsAtOnceWithoutHostName) {
    // An address literal needs no look-up: the start happens within the same check, with an empty
    // host name and the 10 s time-out of a single TLS entry.
    site* s = add_site("s1");
    add_gateway(s, "g1", "192.0.2.9", 1, GATEWAY_PROTO_TLS, 444);
    site_check(s);
    EXPECT_EQ(lookups_started, 0u);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].addr, "192.0.2.9/444");
    EXPECT_EQ(starts[0].host, "");
    EXPECT_EQ(starts[0].tcp_timeout, 10);
    EXPECT_NE(log_text().find("[s1] Connecting to TLS://192.0.2.9:444 ... (SPA mode: -)"),
              std::string::npos);
}

// The log writes an IPv6 literal in brackets so that the port stays apart from the address.
TEST_F(Connect, Ipv6LiteralIsBracketedInTheLog) {
    site* s = add_site("s1");
    add_gateway(s, "g1", "fd00::9", 1, GATEWAY_PROTO_DTLS);
    site_check(s);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(log_text().find("Connecting to DTLS://[fd00::9]:443"), std::string::npos);
}

// The site and its gateway are freed while the look-up is pending; the late answer must start no
// connection and add no tunnel to the loop.
TEST_F(Connect, LookupCompletingAfterItsGatewayWasReleasedOnlyReleasesIt) {
    site* s = add_site("s1");
    add_gateway(s, "g1", "gw.test");
    site_check(s);
    ASSERT_EQ(lookups.size(), 1u);
    dep->sites.clear();
    site_free(s); // the gateway waits for its look-up
    complete_lookup({"192.0.2.1"});
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(lp->vpns.empty());
}

// The health switch leaves the unhealthy gateway (and its other addresses) for a healthier one.
TEST_F(Connect, HealthSwitchReachesTheOtherGateway) {
    // Runs once ungrouped with weights 1 and 1 and once grouped with weights 1001 and 2001. After
    // 200 s up, 3 unhealthy apps on g1 make the app-health check close the tunnel, clear g1's
    // queue and reset its `last_tried` to 0. Even so, the next draw of 0 takes g2.
    for (bool grouped : {false, true}) {
        site* s = add_site("s1");
        gateway* g1 = add_gateway(s, "g1", "g1.test", grouped ? 1001 : 1);
        gateway* g2 = add_gateway(s, "g2", "g2.test", grouped ? 2001 : 1);
        if (grouped)
            group_weights(s);
        random_values = {0};
        ASSERT_EQ(choose(s), "g1");
        complete_lookup({"192.0.2.1", "192.0.2.2"});
        vpn* v = s->vpn;
        ASSERT_NE(v, nullptr);
        v->flags |= VPN_FLAG_CONNECTED | VPN_FLAG_READY;
        s->status = SITE_STATUS_UP;
        g1->apps_unhealthy = 3;
        clock_advance(200);
        vpn_check_apphealth(v);
        EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
        EXPECT_NE(log_text().find("Closing (Unhealthy gateway detected)"), std::string::npos);
        EXPECT_EQ(g1->last_tried, 0u);
        EXPECT_TRUE(g1->queue.empty());
        // Once closed, a second look does nothing more.
        size_t closings = log_count("Closing (");
        vpn_check_apphealth(v);
        EXPECT_EQ(log_count("Closing ("), closings);
        random_values = {0};
        site_check(s);
        EXPECT_EQ(s->gateway, g2) << (grouped ? "grouped" : "ungrouped");
        fail_lookup(UV_EAI_CANCELED);
        turn();
        dep->sites.clear();
        site_free(s);
    }
}

// Inside a group, the health switch moves to another member: the one it left comes after every
// member not tried since, with two members and with three.
TEST_F(Connect, HealthSwitchInsideAGroupMovesToAnotherMember) {
    // Inside one group, the switch stamps g1 as tried now, so the member tried longest ago wins:
    // 130 s gives g2, {130, 140} gives g3, and {140, 130} gives g2.
    struct group_case {
        std::vector<int64_t> others_tried_ago; // g2, g3, ...: seconds before the switch
        const char* expected;
    };
    const group_case cases[] = {{{130}, "g2"}, {{130, 140}, "g3"}, {{140, 130}, "g2"}};
    for (const group_case& c : cases) {
        SCOPED_TRACE(c.expected);
        site* s = add_site("s1");
        gateway* g1 = add_gateway(s, "g1", "g1.test", 1001);
        std::vector<gateway*> others;
        for (size_t i = 0; i < c.others_tried_ago.size(); ++i)
            others.push_back(
                add_gateway(s, ("g" + std::to_string(i + 2)).c_str(), "gw.test", 1001));
        group_weights(s);
        random_values = {0};
        ASSERT_EQ(choose(s), "g1");
        complete_lookup({"192.0.2.1"});
        vpn* v = s->vpn;
        ASSERT_NE(v, nullptr);
        v->flags |= VPN_FLAG_CONNECTED | VPN_FLAG_READY;
        s->status = SITE_STATUS_UP;
        clock_advance(200);
        for (size_t i = 0; i < others.size(); ++i)
            others[i]->last_tried = clock_now() - static_cast<uint64_t>(c.others_tried_ago[i]);
        g1->apps_unhealthy = 3;
        vpn_check_apphealth(v);
        ASSERT_TRUE(v->flags & VPN_FLAG_CLOSING);
        EXPECT_EQ(g1->last_tried, clock_now());
        random_values = {0};
        site_check(s);
        ASSERT_NE(s->gateway, nullptr);
        EXPECT_EQ(s->gateway->id, c.expected);
        fail_lookup(UV_EAI_CANCELED);
        turn();
        dep->sites.clear();
        site_free(s);
    }
}

// A site that is CONNECTING or UP is left alone by `site_check`. With the express-connector flag,
// an IDLE site that has no gateways chooses nothing and starts no look-up.
TEST_F(Connect, SitesThatAreConnectingOrUpDoNothing) {
    site* s = add_site("s1");
    add_gateway(s, "g1", "gw.test");
    for (uint8_t st : {SITE_STATUS_CONNECTING, SITE_STATUS_UP}) {
        s->status = st;
        site_check(s);
        EXPECT_EQ(s->gateway, nullptr);
    }
    lp->flags |= LOOP_FLAG_EXPRESS_CONNECTOR;
    site* parent = add_site("p");
    parent->status = SITE_STATUS_IDLE;
    site_check(parent); // a parent without gateways of its own
    EXPECT_EQ(parent->gateway, nullptr);
    EXPECT_EQ(lookups_started, 0u);
}

} // namespace
