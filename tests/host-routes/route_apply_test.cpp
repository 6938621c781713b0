// Route application on the recording back end: shared entries and their counts, minimisation
// against the host's routes, batches and their continuation, deferred deletions, dynamic routes,
// and routes counted across deployments.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <routing.h>
#include <uv.h>

#include "device_part.h"
#include "fake_clock.h"
#include "host-route-holders.h"
#include "host-routes.h"
#include "host_parts.h"
#include "loop-device.h"
#include "loop.h"
#include "loop_fixture.h"
#include "native.h"
#include "site.h"
#include "util.h"

namespace {

using test::fake;
using test::make_os_route;
using strings = std::vector<std::string>;

std::string add(const std::string& key, const char* label = "s1") {
    return "modify_route add " + key + " utun9 [" + label + "]";
}
std::string del(const std::string& key, const char* label = "s1") {
    return "modify_route delete " + key + " utun9 [" + label + "]";
}

class RouteApply : public test::loop_fixture {
protected:
    // What site_mark_up does for routes: the site is up, its routes are added and applied.
    void up(site* s) {
        s->status = SITE_STATUS_UP;
        site_apply_routes(s);
    }
    // What site_mark_down does for routes.
    void down(site* s) {
        s->status = SITE_STATUS_DOWN;
        site_remove_active_routes(s);
    }
    // The site the packet path finds for an IPv4 destination.
    static uint32_t lookup(deployment* dep, const char* address) {
        uint8_t packet[20] = {0x45};
        inet_pton(AF_INET, address, packet + 16);
        return routing_table_lookup(dep->route_table, packet, sizeof packet);
    }
};

TEST(RouteCreate, MasksFollowThePrefix) {
    struct mask_case {
        int family;
        unsigned prefix;
        const char* mask;
    };
    const mask_case cases[] = {
        {AF_INET, 0, "0.0.0.0"},
        {AF_INET, 8, "255.0.0.0"},
        {AF_INET, 13, "255.248.0.0"},
        {AF_INET, 32, "255.255.255.255"},
        {AF_INET6, 0, "::"},
        {AF_INET6, 64, "ffff:ffff:ffff:ffff::"},
        {AF_INET6, 65, "ffff:ffff:ffff:ffff:8000::"},
        {AF_INET6, 127, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
        {AF_INET6, 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const mask_case& c : cases) {
        uint8_t addr[16] = {10, 1, 2, 3};
        route_entry* e = route_create(c.family, addr, c.prefix, "k", "s1");
        char text[INET6_ADDRSTRLEN];
        inet_ntop(c.family, c.family == AF_INET ? e->mask : e->mask6, text, sizeof text);
        EXPECT_STREQ(text, c.mask) << c.prefix;
        EXPECT_EQ(e->prefix, c.prefix);
        EXPECT_EQ(std::memcmp(e->addr, addr, 4), 0);
        host_route_entry_free(e);
    }
    std::string long_label(300, 'x');
    uint8_t addr[4] = {};
    route_entry* e = route_create(AF_INET, addr, 8, "10.0.0.0/8", long_label.c_str());
    EXPECT_EQ(e->label.size(), 127u);
    host_route_entry_free(e);
}

TEST_F(RouteApply, BadKeysAreLoggedAndSkipped) {
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1",
                       {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/8x", "fd00::/129",
                        "10.0.0.300/8", "fd00::zz/64", "0.0.0.0/0", "::/0", "10.1.0.0/16"});
    up(s);
    EXPECT_EQ(route_calls(), strings{add("10.1.0.0/16")});
    EXPECT_EQ(routes_test_shared(dep).size(), 1u);
    EXPECT_EQ(held_routes(s).size(), 1u);
    for (const char* k : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/8x", "fd00::/129"})
        EXPECT_EQ(log_count(std::string("[s1] site_mark_up: bad route found '") + k + "'"), 1u)
            << k;
    EXPECT_EQ(log_count("[s1] inet_pton failed: 10.0.0.300"), 1u);
    EXPECT_EQ(log_count("[s1] inet_pton6 failed: fd00::zz"), 1u);
    EXPECT_EQ(log_count("Failed to add route:"), 7u);
    // The halves of a default route are routes; the whole default route is skipped silently.
    EXPECT_EQ(log_count("0.0.0.0/0"), 0u);
    EXPECT_EQ(log_count("::/0"), 0u);
}

TEST_F(RouteApply, SharedRouteStaysUntilItsLastSiteGoesDown) {
    deployment* dep = add_deployment("d");
    site* a = add_site(dep, "s1", {"10.1.0.0/16", "10.2.0.0/16"});
    site* b = add_site(dep, "s2", {"10.1.0.0/16"});
    up(a);
    up(b);
    settle();
    // Taken up longest prefix and highest address first.
    EXPECT_EQ(route_calls(), (strings{add("10.2.0.0/16"), add("10.1.0.0/16")}));
    EXPECT_EQ(shared(dep, "10.1.0.0/16").refcount, 2);
    EXPECT_EQ(log_count("[s2] Route 10.1.0.0/16 found. Increasing ref count"), 1u);
    // The packet path finds the site that holds a route; the first holder wins a shared one.
    EXPECT_EQ(lookup(dep, "10.2.3.4"), a->routing_id);
    EXPECT_NE(lookup(dep, "10.1.3.4"), 0u);

    fake().clear_calls();
    down(a);
    // Deletions wait for the next batch, so a site going down never holds the loop up.
    EXPECT_TRUE(route_calls().empty());
    settle();
    EXPECT_EQ(route_calls(), strings{del("10.2.0.0/16")});
    EXPECT_EQ(shared(dep, "10.1.0.0/16").refcount, 1);
    EXPECT_EQ(lookup(dep, "10.1.3.4"), b->routing_id);
    EXPECT_EQ(lookup(dep, "10.2.3.4"), 0u);

    fake().clear_calls();
    down(b);
    settle();
    EXPECT_EQ(route_calls(), strings{del("10.1.0.0/16")});
    EXPECT_TRUE(routes_test_shared(dep).empty());
    EXPECT_TRUE((routes_test_pending_deletes(dep) == 0));
    EXPECT_FALSE(routes_test_applying(dep));
}

// A route's first holder is kept beside its count and the others apart: whichever goes first,
// the route stays while any holder is left and each holder is counted once.
TEST_F(RouteApply, ARouteOfThreeSitesStaysWhileAnyOfThemHoldsIt) {
    deployment* dep = add_deployment("d");
    site* a = add_site(dep, "s1", {"10.1.0.0/16"});
    site* b = add_site(dep, "s2", {"10.1.0.0/16"});
    site* c = add_site(dep, "s3", {"10.1.0.0/16"});
    up(a);
    up(b);
    up(c);
    settle();
    EXPECT_EQ(shared(dep, "10.1.0.0/16").refcount, 3);
    fake().clear_calls();
    for (site* s : {a, c}) {
        down(s);
        settle();
        EXPECT_TRUE(route_calls().empty());
    }
    EXPECT_EQ(shared(dep, "10.1.0.0/16").refcount, 1);
    EXPECT_EQ(lookup(dep, "10.1.3.4"), b->routing_id);
    // The first holder comes back: held twice again, not three times.
    up(a);
    up(a);
    settle();
    EXPECT_EQ(shared(dep, "10.1.0.0/16").refcount, 2);
    EXPECT_TRUE(route_calls().empty());
    for (site* s : {b, a})
        down(s);
    settle();
    EXPECT_EQ(route_calls(), strings{del("10.1.0.0/16")});
    EXPECT_TRUE(routes_test_shared(dep).empty());
    EXPECT_TRUE((routes_test_holders(dep) == 0));
}

TEST_F(RouteApply, RouteAddedAgainIsFoundOnTheDevice) {
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {"10.1.0.0/16"});
    up(s);
    EXPECT_EQ(route_calls(), strings{add("10.1.0.0/16")});
    fake().routes_v4 = {make_os_route("10.1.0.0", 16, nullptr, "utun9")};
    fake().clear_calls();
    up(s);
    EXPECT_EQ(log_count("[s1] Route already added"), 1u);
    EXPECT_EQ(log_count("[s1] Route 10.1.0.0/16 found in OS list."), 1u);
    EXPECT_TRUE(route_calls().empty());
    // Still the site's own: its release deletes it.
    down(s);
    settle();
    EXPECT_EQ(route_calls(), strings{del("10.1.0.0/16")});
}

TEST_F(RouteApply, MinimisationKeepsRoutesThatTheHostWouldTakeElsewhere) {
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {"10.0.0.0/8", "10.1.2.0/24", "10.2.0.0/16"});
    up(s);
    EXPECT_EQ(route_calls(), strings{add("10.0.0.0/8")});
    EXPECT_EQ(log_count("Active routes: 3"), 1u);
    EXPECT_EQ(log_count("Active routes (minimized): 1"), 1u);
    down(s);
    settle();

    // The host reaches 10.1.0.0/16 through another interface: the /24 inside it must be
    // installed, or its traffic would bypass the tunnel.
    fake().routes_v4 = {make_os_route("10.1.0.0", 16, "192.168.1.1", "eth0")};
    fake().clear_calls();
    up(s);
    EXPECT_EQ(route_calls(), (strings{add("10.1.2.0/24"), add("10.0.0.0/8")}));
    down(s);
    settle();

    // A listing cut short, without that route: the last complete one still stands.
    fake().routes_v4 = {};
    fake().routes_incomplete = true;
    fake().clear_calls();
    up(s);
    EXPECT_EQ(route_calls(), (strings{add("10.1.2.0/24"), add("10.0.0.0/8")}));
}

TEST_F(RouteApply, CoveredRouteIsInstalledWhenItsCoverGoes) {
    deployment* dep = add_deployment("d");
    site* a = add_site(dep, "s1", {"10.0.0.0/8"});
    site* b = add_site(dep, "s2", {"10.1.0.0/16"});
    up(a);
    up(b);
    settle();
    EXPECT_EQ(route_calls(), strings{add("10.0.0.0/8")});
    fake().clear_calls();
    down(a);
    settle();
    // The covered route goes in before its cover is deleted, in one batch.
    EXPECT_EQ(route_calls(), (strings{add("10.1.0.0/16", "s2"), del("10.0.0.0/8")}));
    fake().clear_calls();
    // The covered route never reached the host while it was covered: only its own addition is
    // undone.
    down(b);
    settle();
    EXPECT_EQ(route_calls(), strings{del("10.1.0.0/16", "s2")});
}

TEST_F(RouteApply, OnlyRoutesThatReachedTheHostAreDeleted) {
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {"10.0.0.0/8", "10.1.0.0/16", "10.2.0.0/16"});
    fake().modify_route_result = false;
    up(s);
    EXPECT_EQ(log_count("[s1] Failed to apply route: 10.0.0.0/8"), 1u);
    fake().modify_route_result = true;
    fake().clear_calls();
    down(s);
    settle();
    EXPECT_TRUE(route_calls().empty());
    EXPECT_TRUE(routes_test_shared(dep).empty());
}

TEST_F(RouteApply, ARouteReleasedAndAddedBeforeTheBatchStaysOnTheHost) {
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {"10.1.0.0/16"});
    up(s);
    // The route is listed on the device when the next batch looks.
    fake().routes_v4 = {make_os_route("10.1.0.0", 16, nullptr, "utun9")};
    fake().clear_calls();
    down(s);
    up(s);
    settle();
    EXPECT_TRUE(route_calls().empty());
    EXPECT_TRUE((routes_test_pending_deletes(dep) == 0));
    down(s);
    settle();
    EXPECT_EQ(route_calls(), strings{del("10.1.0.0/16")});
}

TEST_F(RouteApply, ClosedDeviceChangesTablesButNoHostRoute) {
    test::device_set_open(lp, false);
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {"10.1.0.0/16"});
    routes_test_set_pending(dep);
    up(s);
    settle();
    EXPECT_TRUE(route_calls().empty());
    EXPECT_FALSE(routes_test_pending(dep));
    EXPECT_EQ(routes_test_shared(dep).size(), 1u);
    EXPECT_EQ(lookup(dep, "10.1.2.3"), s->routing_id);
    // The next site coming up once the device is open applies them.
    test::device_set_open(lp, true);
    site* t = add_site(dep, "s2", {"10.2.0.0/16"});
    up(t);
    EXPECT_EQ(route_calls(), (strings{add("10.2.0.0/16", "s2"), add("10.1.0.0/16")}));
}

TEST_F(RouteApply, DoNothingModeAppliesAndReports) {
    test::device_set_open(lp, false);
    lp->flags = LOOP_FLAG_DUMMY | LOOP_FLAG_PROGRESS_EVENTS;
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {"10.1.0.0/16"});
    up(s);
    EXPECT_EQ(route_calls(), strings{add("10.1.0.0/16")});
    EXPECT_EQ(log_count("All routes applied."), 1u);
    EXPECT_NE(conn->out_buf.find("\"method\": \"applied-routes\""), std::string::npos);
}

TEST_F(RouteApply, DeviceReleaseTakesEveryRouteWithIt) {
    deployment* dep = add_deployment("d");
    site* a = add_site(dep, "s1", {"10.1.0.0/16"});
    site* b = add_site(dep, "s2", {"10.2.0.0/16"});
    up(a);
    up(b);
    down(a); // its deletion is still queued
    routes_device_released(lp);
    test::device_set_open(lp, false);
    fake().clear_calls();
    settle();
    down(b);
    settle();
    free_deployment(dep);
    EXPECT_TRUE(route_calls().empty());
}

class RouteBatch : public RouteApply {
protected:
    // The call that makes a batch run out of time: it takes longer than the whole budget.
    void slow_call(int n) {
        fake().on_modify_route = [this, n](const route_entry&, bool) {
            if (++calls_seen == n)
                burn_ms(510);
        };
    }
    static void burn_ms(unsigned ms) {
        uint64_t end = uv_hrtime() + ms * 1000000ull;
        while (uv_hrtime() < end) {
        }
    }
    int calls_seen = 0;
};

TEST_F(RouteBatch, ContinuationFinishesTheWorkAndReportsOnce) {
    lp->flags |= LOOP_FLAG_PROGRESS_EVENTS;
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.4.0.0/16"});
    slow_call(2);
    up(s);
    // The batch stopped after the call that ran past its budget.
    EXPECT_EQ(route_calls().size(), 2u);
    ASSERT_TRUE(routes_test_applying(dep));
    EXPECT_EQ(log_count("All routes applied."), 0u);
    settle();
    EXPECT_EQ(route_calls().size(), 4u);
    EXPECT_FALSE(routes_test_applying(dep));
    EXPECT_EQ(log_count("Modified 2 routes in"), 2u);
    EXPECT_EQ(log_count("All routes applied."), 1u);
    size_t first = conn->out_buf.find("applied-routes");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(conn->out_buf.find("applied-routes", first + 1), std::string::npos);
}

// A gateway's list that arrives while the one before it is still being minimised replaces it:
// that minimisation stops, and only the new list is minimised and applied.
TEST_F(RouteBatch, AListArrivingWhileTheLastIsMinimisedReplacesIt) {
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {});
    s->status = SITE_STATUS_UP;
    // The host's first listing takes a batch's whole budget: the first list's minimisation stops
    // after its first step.
    int listed = 0;
    fake().on_get_os_routes = [&](int family) {
        if (family == AF_INET && listed++ == 0)
            burn_ms(510);
    };
    auto hosts = [](int second_byte) {
        route_set out;
        for (int i = 0; i < 3000; ++i)
            out.insert("10." + std::to_string(second_byte) + "." + std::to_string(i / 256) + "." +
                       std::to_string(i % 256) + "/32");
        return out;
    };
    update_dynamic_routes(s, hosts(1));
    ASSERT_TRUE(routes_test_minimizing(dep));
    EXPECT_TRUE(route_calls().empty());
    update_dynamic_routes(s, hosts(2));
    EXPECT_FALSE(routes_test_minimizing(dep));
    settle();
    EXPECT_FALSE(routes_test_applying(dep));
    EXPECT_EQ(log_count("Active routes (minimized): "), 1u);
    const strings calls = route_calls();
    ASSERT_FALSE(calls.empty());
    for (const std::string& c : calls)
        ASSERT_EQ(c.rfind("modify_route add 10.2.", 0), 0u) << c;
    EXPECT_EQ(s->dynamic_routes.size(), 3000u);
    EXPECT_EQ(log_count("All routes applied."), 1u);
}

// count host routes 10.second_byte.x.y/32, as a gateway's list.
route_set host_routes(int second_byte, size_t count) {
    route_set out;
    for (size_t i = 0; i < count; ++i)
        out.insert("10." + std::to_string(second_byte) + "." + std::to_string(i / 256) + "." +
                   std::to_string(i % 256) + "/32");
    return out;
}

// A long list from the gateway is taken up, minimised and installed over many turns of the
// loop, none of which does more than a small part of it, even against a host whose route
// commands cost nothing; the result is the same.
TEST_F(RouteBatch, ALongListIsWorkedOffInSlicesThatLetTheLoopTurn) {
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {});
    s->status = SITE_STATUS_UP;
    constexpr size_t total = 20000;
    update_dynamic_routes(s, host_routes(1, total));
    EXPECT_LT(held_routes(s).size(), total / 4);
    EXPECT_TRUE(route_calls().empty());
    ASSERT_TRUE(routes_test_applying(dep));
    size_t turns = 0, calls = 0;
    while (routes_test_applying(dep) && turns < 10000) {
        uv_run(lp->uv, UV_RUN_NOWAIT);
        ++turns;
        size_t now = route_calls().size();
        EXPECT_LE(now - calls, total / 4) << "turn " << turns;
        calls = now;
    }
    EXPECT_FALSE(routes_test_applying(dep));
    EXPECT_GE(turns, 8u);
    EXPECT_EQ(calls, total);
    EXPECT_EQ(held_routes(s), host_routes(1, total));
    EXPECT_EQ(log_count("All routes applied."), 1u);
}

// A list that arrives while the one before is still being taken up replaces it: the rest of
// the older one is never taken up, minimised or installed.
TEST_F(RouteBatch, AListArrivingWhileTheLastIsTakenUpReplacesIt) {
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {});
    s->status = SITE_STATUS_UP;
    constexpr size_t total = 20000;
    update_dynamic_routes(s, host_routes(1, total));
    uv_run(lp->uv, UV_RUN_NOWAIT);
    uv_run(lp->uv, UV_RUN_NOWAIT);
    ASSERT_LT(held_routes(s).size(), total);
    update_dynamic_routes(s, host_routes(2, total));
    settle();
    EXPECT_FALSE(routes_test_applying(dep));
    const strings calls = route_calls();
    EXPECT_EQ(calls.size(), total);
    for (const std::string& c : calls)
        ASSERT_EQ(c.rfind("modify_route add 10.2.", 0), 0u) << c;
    EXPECT_EQ(held_routes(s), host_routes(2, total));
    EXPECT_EQ(routes_test_shared(dep).size(), total);
    EXPECT_EQ(log_count("Active routes (minimized): "), 1u);
    EXPECT_EQ(log_count("All routes applied."), 1u);
}

// The routes a new list leaves out are let go over turns of the loop as well, before the new
// ones are taken up; their host routes leave once the new list's are in.
TEST_F(RouteBatch, TheRoutesOfAReplacedListAreLetGoOverTurns) {
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {});
    s->status = SITE_STATUS_UP;
    constexpr size_t total = 20000;
    update_dynamic_routes(s, host_routes(1, total));
    settle();
    ASSERT_EQ(route_calls().size(), total);
    fake().clear_calls();
    update_dynamic_routes(s, host_routes(2, total));
    // Most of the old list is still held after the turn that brought the new one.
    const route_set held = held_routes(s);
    EXPECT_GT(std::count_if(held.begin(), held.end(),
                            [](const std::string& k) { return k.rfind("10.1.", 0) == 0; }),
              static_cast<long>(total / 2));
    settle();
    const strings calls = route_calls();
    ASSERT_EQ(calls.size(), 2 * total);
    for (size_t i = 0; i < calls.size(); ++i)
        ASSERT_EQ(
            calls[i].rfind(i < total ? "modify_route add 10.2." : "modify_route delete 10.1.", 0),
            0u)
            << calls[i];
    EXPECT_EQ(held_routes(s), host_routes(2, total));
    EXPECT_EQ(routes_test_shared(dep).size(), total);
    EXPECT_EQ(routes_test_pending_deletes(dep), 0u);
}

TEST_F(RouteBatch, RoutesAddedDuringTheContinuationAreAppliedWhenItEnds) {
    deployment* dep = add_deployment("d");
    site* a = add_site(dep, "s1", {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"});
    site* b = add_site(dep, "s2", {"10.9.0.0/16"});
    slow_call(1);
    up(a);
    ASSERT_TRUE(routes_test_applying(dep));
    up(b);
    EXPECT_EQ(route_calls().size(), 1u); // nothing of s2 yet: the continuation runs
    settle();
    EXPECT_EQ(route_calls(), (strings{add("10.3.0.0/16"), add("10.9.0.0/16", "s2"),
                                      add("10.2.0.0/16"), add("10.1.0.0/16")}));
    EXPECT_EQ(log_count("All routes applied."), 1u);
}

TEST_F(RouteBatch, ThousandsOfDeletionsAreSpreadOverBatches) {
    route_set keys;
    for (int i = 0; i < 600; ++i)
        keys.insert("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", keys);
    up(s);
    fake().clear_calls();
    slow_call(300);
    down(s);
    uv_run(lp->uv, UV_RUN_NOWAIT);
    EXPECT_EQ(route_calls().size(), 300u);
    EXPECT_EQ(routes_test_pending_deletes(dep), 300u);
    settle();
    EXPECT_EQ(route_calls().size(), 600u);
    EXPECT_TRUE((routes_test_pending_deletes(dep) == 0));
}

// A host whose route listing alone takes longer than a batch's budget: every batch still takes
// up routes, so the set goes in after a few loop iterations instead of never.
TEST_F(RouteBatch, ASlowRouteListingStillLetsTheBatchesTakeUpRoutes) {
    fake().on_get_os_routes = [](int family) {
        if (family == AF_INET)
            burn_ms(510);
    };
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"});
    up(s);
    for (int i = 0; i < 8 && routes_test_applying(dep); ++i)
        uv_run(lp->uv, UV_RUN_NOWAIT);
    EXPECT_EQ(route_calls().size(), 3u);
    EXPECT_FALSE(routes_test_applying(dep));
    EXPECT_EQ(log_count("All routes applied."), 1u);
}

// A set too large for one batch: the site takes its keys over several, and nothing is minimised
// or installed before the last key is in.
TEST_F(RouteBatch, AHugeSetIsTakenUpOverBatches) {
    constexpr size_t total = 600001;
    route_set keys{"10.0.0.0/8"};
    for (uint32_t i = 0; keys.size() < total; ++i)
        keys.insert("10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
                    "." + std::to_string(i & 255) + "/32");
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", std::move(keys));
    up(s);
    EXPECT_LT(held_routes(s).size(), total);
    ASSERT_TRUE(routes_test_applying(dep));
    EXPECT_EQ(log_count("[s1] Took up "), 1u);
    EXPECT_TRUE(route_calls().empty());
    uv_run(lp->uv, UV_RUN_NOWAIT); // the loop runs between the batches
    EXPECT_TRUE(route_calls().empty() || held_routes(s).size() == total);
    settle();
    EXPECT_EQ(held_routes(s).size(), total);
    EXPECT_EQ(routes_test_shared(dep).size(), total);
    EXPECT_EQ(route_calls(), strings{add("10.0.0.0/8")});
    EXPECT_EQ(log_count("All routes applied."), 1u);
}

// A host whose route commands take a set time and change what its listing reports, as a real
// host's do; after each command the test can look at the table.
class RouteHost : public RouteApply {
protected:
    void SetUp() override {
        RouteApply::SetUp();
        fake().on_modify_route = [this](const route_entry& r, bool add) {
            std::this_thread::sleep_for(command_time);
            std::vector<os_route>& listing =
                r.family == AF_INET ? fake().routes_v4 : fake().routes_v6;
            os_route listed = make_os_route(address_of(r).c_str(), r.prefix, nullptr, "utun9");
            std::erase_if(listing, [&](const os_route& o) {
                return o.prefix == listed.prefix && std::memcmp(o.dest, listed.dest, 16) == 0 &&
                       std::strcmp(o.ifname, "utun9") == 0;
            });
            if (add)
                listing.push_back(listed);
            if (after_command)
                after_command();
        };
    }
    static std::string address_of(const route_entry& r) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(r.family, r.family == AF_INET ? r.addr : r.addr6, text, sizeof text);
        return text;
    }
    // Whether some route on the device leads an IPv4 destination into the tunnel.
    static bool device_reaches(const char* address) {
        uint32_t a = 0;
        inet_pton(AF_INET, address, &a);
        for (const os_route& o : fake().routes_v4) {
            uint32_t net = 0;
            std::memcpy(&net, o.dest, 4);
            uint32_t mask = o.prefix == 0 ? 0 : htonl(~0u << (32 - o.prefix));
            if (std::strcmp(o.ifname, "utun9") == 0 && (a & mask) == (net & mask))
                return true;
        }
        return false;
    }
    // The routes on the device, as texts.
    static route_set device_routes() {
        route_set out;
        for (const os_route& o : fake().routes_v4) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, o.dest, text, sizeof text);
            if (std::strcmp(o.ifname, "utun9") == 0)
                out.insert(std::string(text) + "/" + std::to_string(o.prefix));
        }
        return out;
    }
    // The readings of the host's IPv4 table so far.
    static size_t listings() {
        std::vector<std::string> all = fake().calls();
        return static_cast<size_t>(std::count(all.begin(), all.end(), "get_os_routes inet"));
    }
    std::chrono::milliseconds command_time{0};
    std::function<void()> after_command;
};

// A route that minimisation left out under a wider one of another site: when that site lets the
// wider route go, the covered one goes in before the wider one leaves, however many deletions
// are queued, so that its traffic never takes the host's default route.
TEST_F(RouteHost, ACoveredRouteNeverLosesItsWayIntoTheTunnel) {
    struct cover_case {
        const char* name;
        bool by_routes_message; // the wider route leaves with a ROUTES message, not with the site
    };
    const cover_case cases[] = {{"site down", false}, {"routes message", true}};
    for (const cover_case& c : cases) {
        SCOPED_TRACE(c.name);
        route_set wide{"10.0.0.0/8"};
        route_set others;
        for (int i = 0; i < 20; ++i)
            others.insert("192.168." + std::to_string(i) + ".0/24");
        wide.insert(others.begin(), others.end());
        deployment* dep = add_deployment(c.name);
        site* a = add_site(dep, "a", c.by_routes_message ? route_set{} : wide);
        site* b = add_site(dep, "b", {"10.1.0.0/16"});
        command_time = std::chrono::milliseconds(0);
        up(a);
        if (c.by_routes_message)
            update_dynamic_routes(a, wide);
        up(b);
        settle();
        ASSERT_EQ(device_routes(), wide);

        // Each command takes 50 ms: the deletions need several batches.
        command_time = std::chrono::milliseconds(50);
        size_t batches = log_count("Modified ");
        size_t commands = 0, unreached = 0;
        after_command = [&] {
            ++commands;
            if (!device_reaches("10.1.2.3"))
                ++unreached;
        };
        if (c.by_routes_message) {
            route_set replaced;
            for (int i = 0; i < 20; ++i)
                replaced.insert("192.168." + std::to_string(100 + i) + ".0/24");
            update_dynamic_routes(a, replaced);
            settle();
            replaced.insert("10.1.0.0/16");
            EXPECT_EQ(device_routes(), replaced);
        } else {
            down(a);
            settle();
            EXPECT_EQ(device_routes(), route_set{"10.1.0.0/16"});
        }
        EXPECT_GE(log_count("Modified ") - batches, 2u);
        EXPECT_EQ(unreached, 0u) << "of " << commands << " commands";
        after_command = nullptr;
        command_time = std::chrono::milliseconds(0);
        free_deployment(dep);
        routes_device_released(lp);
        fake().routes_v4.clear();
    }
}

using test::fake_clock;
using test::fake_clock_nanos;
using test::fake_clock_s;

// The host refuses the covered route's add when its cover is released, and once more: the wider
// route stays while the covered one is owed, the once-a-second checks try it again after 1 s and
// then 2 s more, and the wider route goes once it is in.
TEST_F(RouteHost, AWiderRouteStaysUntilTheRouteItCoversIsIn) {
    constexpr uint64_t t0 = 1000000;
    fake_clock clock(t0);
    deployment* dep = add_deployment("d");
    site* a = add_site(dep, "a", {"10.0.0.0/8"});
    site* b = add_site(dep, "b", {"10.1.0.0/16"});
    up(a);
    up(b);
    settle();
    ASSERT_EQ(device_routes(), route_set{"10.0.0.0/8"});

    int refusals = 2;
    auto host = fake().on_modify_route;
    fake().on_modify_route = [&](const route_entry& r, bool adding) {
        bool refuse = adding && r.key == "10.1.0.0/16" && refusals > 0;
        fake().modify_route_result = !refuse;
        if (refuse)
            --refusals;
        else
            host(r, adding);
    };
    size_t commands = 0, unreached = 0;
    after_command = [&] {
        ++commands;
        if (!device_reaches("10.1.2.3"))
            ++unreached;
    };
    fake().clear_calls();
    down(a);
    settle();
    EXPECT_EQ(route_calls(), strings{add("10.1.0.0/16", "b")});
    EXPECT_EQ(device_routes(), route_set{"10.0.0.0/8"});
    EXPECT_FALSE(routes_test_applying(dep));

    std::vector<uint64_t> attempts;
    for (uint64_t t = 1; t <= 10; ++t) {
        fake_clock_s = t0 + t;
        size_t before = route_calls().size();
        deployment_check(dep);
        settle();
        if (route_calls().size() != before)
            attempts.push_back(t);
    }
    EXPECT_EQ(attempts, (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(route_calls(), (strings{add("10.1.0.0/16", "b"), add("10.1.0.0/16", "b"),
                                      add("10.1.0.0/16", "b"), del("10.0.0.0/8", "a")}));
    EXPECT_EQ(device_routes(), route_set{"10.1.0.0/16"});
    EXPECT_EQ(unreached, 0u) << "of " << commands << " commands";
    EXPECT_TRUE((routes_test_pending_deletes(dep) == 0));
    after_command = nullptr;
}

// Another deployment is released while a run of batches is under way: the run keeps its reading
// of the host's table, which follows the released routes' deletions, and never reads it again.
TEST_F(RouteHost, AReleaseDuringAnotherDeploymentsRunKeepsItsReadingOfTheTable) {
    deployment* released = add_deployment("r");
    up(add_site(released, "t", {"10.8.0.0/16", "10.9.0.0/16"}));
    settle();
    ASSERT_EQ(device_routes(), (route_set{"10.8.0.0/16", "10.9.0.0/16"}));
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"});
    fake().clear_calls();
    // Every command spends a batch's whole budget: one route per batch.
    command_time = std::chrono::milliseconds(510);
    up(s);
    ASSERT_TRUE(routes_test_applying(dep));
    ASSERT_EQ(listings(), 1u);
    free_deployment(released);
    // One of the released routes is taken up again, before or after its deletion ran.
    update_dynamic_routes(s, {"10.9.0.0/16"});
    settle();
    EXPECT_EQ(listings(), 1u);
    EXPECT_EQ(device_routes(),
              (route_set{"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.9.0.0/16"}));
    EXPECT_TRUE((host_route_test_deletions(lp) == 0));
}

// A listing that failed stands in with the last complete one, which may predate the service's
// own deletion of a route or the device it was read from: it never vouches for a route on the
// device that no holder keeps, so the site's route goes in again.
TEST_F(RouteHost, AStandInListingNeverHidesARouteTheDeviceLacks) {
    struct stand_in_case {
        const char* name;
        bool device_released; // the route went with the device, which came back under its name
    };
    const stand_in_case cases[] = {{"deleted by the service", false}, {"device released", true}};
    const os_route way_out = make_os_route("0.0.0.0", 0, "192.168.1.1", "eth0");
    for (const stand_in_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake().routes_v4 = {way_out};
        fake().routes_incomplete = false;
        deployment* dep = add_deployment(c.name);
        site* s = add_site(dep, "s1", {"10.1.0.0/16"});
        up(s);
        // A complete listing that shows the route on the device.
        size_t found = log_count("[s1] Route 10.1.0.0/16 found in OS list.");
        up(s);
        ASSERT_EQ(log_count("[s1] Route 10.1.0.0/16 found in OS list."), found + 1);
        // From here on no listing completes.
        fake().routes_incomplete = true;
        down(s);
        if (c.device_released) {
            routes_device_released(lp);
            fake().routes_v4 = {way_out};
        }
        settle();
        ASSERT_TRUE(device_routes().empty());
        fake().clear_calls();
        up(s);
        EXPECT_EQ(route_calls(), strings{add("10.1.0.0/16")});
        EXPECT_EQ(device_routes(), route_set{"10.1.0.0/16"});
        free_deployment(dep);
        routes_device_released(lp);
    }
}

// A run of batches reads the host's table once, when it first needs it, and keeps that reading
// in step with its own changes; a run that only deletes reads it not at all.
TEST_F(RouteHost, ARunOfBatchesReadsTheHostsRoutesOnce) {
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"});
    site* t = add_site(dep, "s2", {"10.4.0.0/16"});
    // Every command spends a batch's whole budget: one route per batch.
    command_time = std::chrono::milliseconds(510);
    up(s);
    ASSERT_TRUE(routes_test_applying(dep));
    settle();
    EXPECT_EQ(device_routes(), (route_set{"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}));
    EXPECT_EQ(log_count("Modified 1 routes in"), 3u);
    EXPECT_EQ(listings(), 1u);

    fake().clear_calls();
    down(s);
    settle();
    EXPECT_TRUE(device_routes().empty());
    EXPECT_EQ(route_calls().size(), 3u);
    EXPECT_TRUE(calls("get_os_routes").empty());

    // The run's own deletion is known without a new listing: a route it deleted that a site
    // takes up again before the run ends goes back in.
    command_time = std::chrono::milliseconds(0);
    up(s);
    up(t);
    command_time = std::chrono::milliseconds(510);
    fake().clear_calls();
    down(s);
    uv_run(lp->uv, UV_RUN_NOWAIT);
    ASSERT_EQ(route_calls(), strings{del("10.1.0.0/16")});
    up(s);
    settle();
    EXPECT_EQ(device_routes(),
              (route_set{"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16", "10.4.0.0/16"}));
    EXPECT_EQ(route_calls(), (strings{del("10.1.0.0/16"), add("10.1.0.0/16")}));
    EXPECT_EQ(listings(), 1u);
}

TEST_F(RouteApply, DynamicRoutesFollowEachRoutesMessage) {
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {"10.1.0.0/16"});
    up(s);
    update_dynamic_routes(s, {"10.2.0.0/16", "10.3.0.0/16", "10.1.0.0/16"});
    settle();
    EXPECT_EQ(route_calls(), (strings{add("10.1.0.0/16"), add("10.3.0.0/16"), add("10.2.0.0/16")}));
    EXPECT_EQ(log_count("[s1] Adding dynamic route: 10.2.0.0/16"), 1u);

    fake().clear_calls();
    // 10.1.0.0/16 leaves the dynamic set but stays configured: it stays on the host.
    update_dynamic_routes(s, {"10.3.0.0/16", "10.4.0.0/16"});
    settle();
    EXPECT_EQ(route_calls(), (strings{add("10.4.0.0/16"), del("10.2.0.0/16")}));
    EXPECT_EQ(log_count("[s1] Removing dynamic route: 10.1.0.0/16"), 1u);
    EXPECT_TRUE(held_routes(s).contains("10.1.0.0/16"));
    EXPECT_EQ(lookup(dep, "10.1.2.3"), s->routing_id);

    fake().clear_calls();
    update_dynamic_routes(s, {});
    settle();
    EXPECT_EQ(route_calls(), (strings{del("10.3.0.0/16"), del("10.4.0.0/16")}));
    EXPECT_TRUE(s->dynamic_routes.empty());

    // Going down empties the dynamic set: a reconnect adds only the configured routes.
    update_dynamic_routes(s, {"10.5.0.0/16"});
    down(s);
    EXPECT_TRUE(s->dynamic_routes.empty());
    settle();
    fake().clear_calls();
    up(s);
    EXPECT_EQ(route_calls(), strings{add("10.1.0.0/16")});
}

TEST_F(RouteApply, ConfiguredRouteDroppedByAnUpdateStaysWhileDynamic) {
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {"10.1.0.0/16"});
    up(s);
    update_dynamic_routes(s, {"10.1.0.0/16"});
    settle();
    fake().clear_calls();
    s->routes.erase("10.1.0.0/16");
    site_remove_route(s, "10.1.0.0/16");
    settle();
    EXPECT_TRUE(route_calls().empty());
    update_dynamic_routes(s, {});
    settle();
    EXPECT_EQ(route_calls(), strings{del("10.1.0.0/16")});
    // A key the site does not hold changes nothing.
    site_remove_route(s, "10.7.0.0/16");
}

TEST_F(RouteApply, DeploymentsShareOneHostRoute) {
    control_conn* other = add_conn();
    deployment* d1 = add_deployment("d1");
    deployment* d2 = add_deployment("d2", other);
    site* a = add_site(d1, "a", {"10.1.0.0/16"});
    site* b = add_site(d2, "b", {"10.1.0.0/16", "10.2.0.0/16"});
    up(a);
    up(b);
    EXPECT_EQ(route_calls(), (strings{add("10.1.0.0/16", "a"), add("10.2.0.0/16", "b")}));
    fake().clear_calls();
    free_deployment(d1);
    EXPECT_TRUE(route_calls().empty());
    down(b);
    settle();
    EXPECT_EQ(route_calls(), (strings{del("10.1.0.0/16", "b"), del("10.2.0.0/16", "b")}));
}

TEST_F(RouteApply, RouteOfAnotherDeploymentFoundOnTheDeviceIsHeldToo) {
    deployment* d1 = add_deployment("d1");
    deployment* d2 = add_deployment("d2");
    site* a = add_site(d1, "a", {"10.1.0.0/16"});
    site* b = add_site(d2, "b", {"10.1.0.0/16"});
    up(a);
    fake().routes_v4 = {make_os_route("10.1.0.0", 16, nullptr, "utun9")};
    up(b);
    EXPECT_EQ(route_calls(), strings{add("10.1.0.0/16", "a")});
    fake().clear_calls();
    down(a);
    settle();
    EXPECT_TRUE(route_calls().empty());
    down(b);
    settle();
    EXPECT_EQ(route_calls(), strings{del("10.1.0.0/16", "b")});
}

TEST_F(RouteApply, RouteOnTheDeviceThatNobodyAddedIsLeftAlone) {
    deployment* dep = add_deployment("d");
    site* s = add_site(dep, "s1", {"10.9.0.2/32"});
    fake().routes_v4 = {make_os_route("10.9.0.2", 32, nullptr, "utun9")};
    up(s);
    down(s);
    settle();
    EXPECT_TRUE(route_calls().empty());
}

TEST_F(RouteApply, MultiUserModeHandsEveryEntryOn) {
    lp->flags |= LOOP_FLAG_MULTI_USER;
    control_conn* other = add_conn();
    deployment* d1 = add_deployment("d1");
    deployment* d2 = add_deployment("d2", other);
    deployment* d3 = add_deployment("d3", other);
    fake().routes_v4 = {make_os_route("10.1.0.0", 16, nullptr, "utun9")};
    for (deployment* dep : {d1, d2, d3})
        up(add_site(dep, dep->id.c_str(), {"10.1.0.0/16"}));
    // Once per client: the multi-user back end counts the clients, the service the deployments
    // of each.
    EXPECT_EQ(route_calls(), (strings{add("10.1.0.0/16", "d1"), add("10.1.0.0/16", "d2")}));
    fake().clear_calls();
    free_deployment(d2);
    settle();
    EXPECT_TRUE(route_calls().empty());
    free_deployment(d3);
    settle();
    EXPECT_EQ(route_calls(), (strings{del("10.1.0.0/16", "d3")}));
    // The last deployment's routes go with the device.
    fake().clear_calls();
    free_deployment(d1);
    settle();
    EXPECT_TRUE(route_calls().empty());
}

// A released deployment never waits for its routes' deletions: the next loop iterations run
// them in batches, and a route that another deployment takes up before then stays. The last
// deployment's routes wait for the device to go, which takes them along.
TEST_F(RouteApply, FreeingLeavesTheDeletionsToBatches) {
    deployment* keep = add_deployment("k");
    deployment* dep = add_deployment("d");
    site* a = add_site(dep, "s1", {"10.1.0.0/16"});
    site* b = add_site(dep, "s2", {"10.2.0.0/16", "10.3.0.0/16"});
    up(a);
    up(b);
    down(a);
    fake().clear_calls();
    free_deployment(dep);
    EXPECT_TRUE(route_calls().empty());
    deployment* next = add_deployment("e");
    fake().routes_v4 = {make_os_route("10.3.0.0", 16, nullptr, "utun9")};
    up(add_site(next, "s3", {"10.3.0.0/16"}));
    settle();
    EXPECT_EQ(route_calls(), (strings{del("10.1.0.0/16"), del("10.2.0.0/16", "s2")}));
    fake().clear_calls();
    free_deployment(next);
    settle();
    EXPECT_EQ(route_calls(), (strings{del("10.3.0.0/16", "s3")}));
    // The last one.
    deployment* last = add_deployment("l");
    up(add_site(last, "s4", {"10.4.0.0/16"}));
    free_deployment(keep);
    fake().clear_calls();
    free_deployment(last);
    settle();
    EXPECT_TRUE(route_calls().empty());
    EXPECT_EQ(host_route_test_deletions(lp), 1u);
    routes_device_released(lp);
    EXPECT_TRUE((host_route_test_deletions(lp) == 0));
}

TEST(RouteFilter, DropsWhatIsNeverASiteRoute) {
    struct filter_case {
        const char* dest;
        unsigned prefix;
        const char* gateway;
        bool kept;
    };
    const filter_case cases[] = {
        {"0.0.0.0", 0, "192.168.1.1", true},
        {"10.0.0.0", 8, nullptr, true},
        {"10.0.0.0", 8, "169.254.1.1", true},
        {"127.0.0.0", 8, nullptr, false},
        {"224.0.0.0", 4, nullptr, false},
        {"239.1.2.3", 32, nullptr, false},
        {"255.255.255.255", 32, nullptr, false},
        {"169.254.0.0", 16, nullptr, false},
        {"10.0.0.0", 8, "127.0.0.1", false},
        {"10.0.0.0", 8, "224.0.0.1", false},
        {"10.0.0.0", 8, "255.255.255.255", false},
        {"::", 0, "fe80::1", true},
        {"2001:db8::", 32, nullptr, true},
        {"ff00::", 8, nullptr, false},
        {"fe80::", 10, nullptr, false},
        {"febf::", 16, nullptr, false},
        {"fec0::", 10, nullptr, true},
        {"::1", 128, nullptr, false},
        {"2001:db8::", 32, "ff02::1", false},
        {"2001:db8::", 32, "::1", false},
    };
    std::vector<os_route> list;
    for (const filter_case& c : cases)
        list.push_back(make_os_route(c.dest, c.prefix, c.gateway, "eth0"));
    std::vector<os_route> kept = remove_unroutable_routes(list);
    size_t k = 0;
    for (const filter_case& c : cases) {
        if (!c.kept)
            continue;
        ASSERT_LT(k, kept.size());
        char text[INET6_ADDRSTRLEN];
        inet_ntop(kept[k].family, kept[k].dest, text, sizeof text);
        EXPECT_STREQ(text, c.dest);
        EXPECT_EQ(kept[k].prefix, c.prefix);
        ++k;
    }
    EXPECT_EQ(k, kept.size());
}

TEST_F(RouteApply, CacheHoldsTheHostsRoutesByKey) {
    fake().routes_v4 = {make_os_route("10.0.0.0", 8, "192.168.1.1", "eth0"),
                        make_os_route("127.0.0.0", 8, nullptr, "lo"),
                        make_os_route("10.0.0.0", 8, nullptr, "utun9")};
    fake().routes_v6 = {make_os_route("2001:db8::", 32, nullptr, "eth0")};
    os_route_cache_update(lp, {});
    ASSERT_NE(os_route_cache_find("10.0.0.0/8"), nullptr);
    EXPECT_STREQ(os_route_cache_find("10.0.0.0/8")->ifname, "utun9"); // the later one wins
    EXPECT_EQ(os_route_cache_find("127.0.0.0/8"), nullptr);
    EXPECT_NE(os_route_cache_find("2001:db8::/32"), nullptr);
    // A given list is taken as it is.
    os_route_cache_update(lp, {make_os_route("192.168.0.0", 16, nullptr, "eth1")});
    EXPECT_EQ(os_route_cache_find("10.0.0.0/8"), nullptr);
    EXPECT_NE(os_route_cache_find("192.168.0.0/16"), nullptr);
    os_route_cache_clear();
    EXPECT_EQ(os_route_cache_find("192.168.0.0/16"), nullptr);
}

} // namespace

// The host refuses a route's deletion twice, whether the site went down (the deployment's own
// batch deletes it) or the deployment went (the service-wide queue does): the route stays the
// service's own and owed, the once-a-second checks try it again after 1 s and 2 s more, and the
// third attempt takes it off the device.
TEST_F(RouteHost, ARefusedDeletionIsOwedUntilItSucceeds) {
    struct deletion_case {
        const char* name;
        bool undeploy; // the deployment goes, not only its site
    };
    const deletion_case cases[] = {{"site down", false}, {"undeploy", true}};
    for (const deletion_case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint64_t t0 = 1000000;
        fake_clock clock(t0);
        // The service-wide queue runs while some deployment is left.
        deployment* other = add_deployment("other");
        deployment* dep = add_deployment(c.name);
        site* s = add_site(dep, "s1", {"10.214.0.128/25"});
        up(s);
        settle();
        ASSERT_EQ(device_routes(), route_set{"10.214.0.128/25"});

        int refusals = 2;
        auto host = fake().on_modify_route;
        fake().on_modify_route = [&](const route_entry& r, bool adding) {
            bool refuse = !adding && refusals > 0;
            fake().modify_route_result = !refuse;
            if (refuse)
                --refusals;
            else
                host(r, adding);
        };
        fake().clear_calls();
        size_t warned = log_count("[s1] Failed to delete route: 10.214.0.128/25");
        if (c.undeploy)
            free_deployment(dep);
        else
            down(s);
        settle();
        EXPECT_EQ(route_calls(), strings{del("10.214.0.128/25")});
        EXPECT_EQ(device_routes(), route_set{"10.214.0.128/25"});
        route_key key{};
        ASSERT_TRUE(route_key_parse("10.214.0.128/25", &key));
        EXPECT_TRUE(host_route_held(lp, conn, key)) << "neither in force nor owed";
        EXPECT_EQ(host_route_test_owed_deletions(lp), 1u);

        std::vector<uint64_t> attempts;
        for (uint64_t t = 1; t <= 10; ++t) {
            fake_clock_s = t0 + t;
            size_t before = route_calls().size();
            loop_check_deployments(lp);
            settle();
            if (route_calls().size() != before)
                attempts.push_back(t);
        }
        EXPECT_EQ(attempts, (std::vector<uint64_t>{1, 3}));
        EXPECT_EQ(route_calls(), (strings{del("10.214.0.128/25"), del("10.214.0.128/25"),
                                          del("10.214.0.128/25")}));
        EXPECT_EQ(device_routes(), route_set{});
        EXPECT_FALSE(host_route_held(lp, conn, key));
        EXPECT_EQ(host_route_test_owed_deletions(lp), 0u);
        EXPECT_EQ(log_count("[s1] Failed to delete route: 10.214.0.128/25") - warned, 1u)
            << "said once";

        fake().on_modify_route = host;
        fake().modify_route_result = true;
        if (!c.undeploy)
            free_deployment(dep);
        free_deployment(other);
        routes_device_released(lp);
    }
}

// Another deployment's route inside a released one is owed: the wider route stays on the
// device until the owed one is in, whether its deployment went or only its site, so that the
// traffic meant for the tunnel never takes the host's other routes.
TEST_F(RouteHost, AReleasedRouteStaysWhileAnotherDeploymentOwesARouteInsideIt) {
    struct release_case {
        const char* name;
        bool undeploy;
    };
    const release_case cases[] = {{"undeploy", true}, {"site down", false}};
    for (const release_case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint64_t t0 = 2000000;
        fake_clock clock(t0);
        deployment* dx = add_deployment("dX");
        site* x = add_site(dx, "x", {"10.40.0.0/16"});
        up(x);
        settle();
        ASSERT_EQ(device_routes(), route_set{"10.40.0.0/16"});

        int refusals = 2;
        auto host = fake().on_modify_route;
        fake().on_modify_route = [&](const route_entry& r, bool adding) {
            bool refuse = adding && r.key == "10.40.1.0/24" && refusals > 0;
            fake().modify_route_result = !refuse;
            if (refuse)
                --refusals;
            else
                host(r, adding);
        };
        size_t commands = 0, unreached = 0;
        after_command = [&] {
            ++commands;
            if (!device_reaches("10.40.1.5"))
                ++unreached;
        };
        deployment* dy = add_deployment("dY");
        up(add_site(dy, "y", {"10.40.1.0/24"}));
        settle();
        ASSERT_EQ(device_routes(), route_set{"10.40.0.0/16"});

        if (c.undeploy)
            free_deployment(dx);
        else
            down(x);
        settle();
        EXPECT_EQ(device_routes(), route_set{"10.40.0.0/16"})
            << "deleted while 10.40.1.0/24 is owed";

        for (uint64_t t = 1; t <= 10; ++t) {
            fake_clock_s = t0 + t;
            loop_check_deployments(lp);
            settle();
        }
        EXPECT_EQ(device_routes(), route_set{"10.40.1.0/24"});
        EXPECT_EQ(unreached, 0u) << "of " << commands << " commands";
        EXPECT_TRUE((host_route_test_deletions(lp) == 0));
        EXPECT_TRUE((routes_test_pending_deletes(dy) == 0));
        if (!c.undeploy) {
            EXPECT_TRUE((routes_test_pending_deletes(dx) == 0));
        }

        after_command = nullptr;
        fake().on_modify_route = host;
        fake().modify_route_result = true;
        if (!c.undeploy)
            free_deployment(dx);
        free_deployment(dy);
        routes_device_released(lp);
        fake().routes_v4.clear();
    }
}
