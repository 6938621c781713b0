// A deployment's explicit routes on the recording back end: which hosts and networks get one,
// through which of the host's routes, when a state is ready, and how the routes are shared and
// handed over between states and deployments.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "excl_fixture.h"
#include "ip.h"
#include "loop.h"
#include "private_host.h"

namespace {

using strings = std::vector<std::string>;
using test::make_os_route;

// Gives most tests one shared host route table. Cases that need other routes fill the fake's
// listings themselves.
class ExclRoutes : public test::excl_fixture {
protected:
    // The host of most cases: a default route and its own network on en0, a network behind a
    // second router, IPv6 by a link-local router, and the tunnel's own routes on utun9.
    void host_routes() {
        // The two /1 routes on utun9 cover all of IPv4 between them, and each is more specific
        // than the default. Route matching passes over them, so every address below still leaves
        // through en0.
        test::fake().routes_v4 = {
            make_os_route("0.0.0.0", 0, "192.168.1.1", "en0"),
            make_os_route("192.168.1.0", 24, nullptr, "en0"),
            make_os_route("10.60.0.0", 16, "192.168.1.254", "en0"),
            make_os_route("0.0.0.0", 1, nullptr, "utun9"),
            make_os_route("128.0.0.0", 1, nullptr, "utun9"),
        };
        // "::/1" on utun9 covers 2001:db8::10 (its top bit is 0), yet that host's route below goes
        // through fe80::1 on en0.
        test::fake().routes_v6 = {
            make_os_route("::", 0, "fe80::1", "en0"),
            make_os_route("::", 1, nullptr, "utun9"),
        };
    }
};

TEST_F(ExclRoutes, ControllersGatewaysDnsServersAndNetworksLeaveThroughTheHostsOwnRoutes) {
    host_routes();
    test::fake().dns_servers = {"192.168.1.53", "127.0.0.53"};
    deployment* dep = add_deployment("d", {"https://ctl.example.com:8443/api", "[::1]:8080/x"});
    add_site(dep, "s1", {"198.51.100.7", "127.0.0.1"}, {"10.60.5.0/24", "172.20.0.0/16"});

    drive(dep);
    // Only the name is looked up; address literals never are.
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].host, "ctl.example.com");
    EXPECT_TRUE(gw_calls().empty()) << "applied before every host was settled";
    // One IPv4 and one IPv6 answer give one /32 and one /128 route.
    complete_lookup({"203.0.113.10", "2001:db8::10"});
    drive(dep);

    // The DNS server sits on the host's own network: its route goes to the interface itself.
    EXPECT_EQ(gw_calls(), (strings{
                              "add 192.168.1.53/32 gw=- if=en0",
                              "add 203.0.113.10/32 gw=192.168.1.1 if=en0",
                              "add 2001:db8::10/128 gw=fe80::1 if=en0",
                              "add 198.51.100.7/32 gw=192.168.1.1 if=en0",
                              "add 10.60.5.0/24 gw=192.168.1.254 if=en0",
                              "add 172.20.0.0/16 gw=192.168.1.1 if=en0",
                          }));
    // The log names the destination and the host, both the address here. "interface" stands where
    // a router would, since the server is on en0's own network.
    EXPECT_NE(
        log_text().find("Adding explicit route: 192.168.1.53/192.168.1.53 --> interface (en0)"),
        std::string::npos);
    // The saved copy is sorted as text, not kept in order of addition ("2001:…" comes before
    // "203.…"). A host entry has no prefix, a network keeps its own, and each carries the
    // interface.
    EXPECT_EQ(saved(), "10.60.5.0/24|en0\n"
                       "172.20.0.0/16|en0\n"
                       "192.168.1.53|en0\n"
                       "198.51.100.7|en0\n"
                       "2001:db8::10|en0\n"
                       "203.0.113.10|en0\n");

    EXPECT_EQ(excl_routes_get_dns_ips(dep->excl), strings{"192.168.1.53"});
    EXPECT_EQ(excl_routes_get_host_ips(dep->excl, "ctl.example.com"),
              (strings{"203.0.113.10", "2001:db8::10"}));
    // A loopback gateway stays a host with no addresses.
    EXPECT_TRUE(excl_routes_get_host_ips(dep->excl, "127.0.0.1").empty());
    // The 2001:db8::10 answer makes the state hold an IPv6 host.
    EXPECT_TRUE(excl_routes_have_ipv6_host(dep->excl));
    // exists takes a route as it was added. The excluded /24 is there, but the /16 it leaves
    // through is only the host's route.
    EXPECT_TRUE(excl_routes_exists(dep->excl, "203.0.113.10/32"));
    EXPECT_TRUE(excl_routes_exists(dep->excl, "10.60.5.0/24"));
    EXPECT_FALSE(excl_routes_exists(dep->excl, "10.60.0.0/16"));

    // Another second changes nothing.
    clear_calls();
    // With unchanged inputs the check keeps the state, and apply finds every route already in
    // force.
    drive(dep);
    EXPECT_TRUE(gw_calls().empty());

    // Deleted as they were added, so a back end that keys them by their whole text finds them.
    free_deployment(dep);
    // Deletions repeat each addition's gateway text and order.
    EXPECT_EQ(gw_calls(), (strings{
                              "delete 192.168.1.53/32 gw=- if=en0",
                              "delete 203.0.113.10/32 gw=192.168.1.1 if=en0",
                              "delete 2001:db8::10/128 gw=fe80::1 if=en0",
                              "delete 198.51.100.7/32 gw=192.168.1.1 if=en0",
                              "delete 10.60.5.0/24 gw=192.168.1.254 if=en0",
                              "delete 172.20.0.0/16 gw=192.168.1.1 if=en0",
                          }));
    // The copy empties once the last holder is gone.
    EXPECT_EQ(saved(), "");
}

// One host route table and deployment input per case, with the exact route calls expected.
struct no_route_case {
    const char* name;
    std::vector<os_route> v4;
    std::vector<os_route> v6;
    const char* controller;
    route_set excluded;
    bool has_ip6;
    strings calls;
    const char* log; // a line that must be logged
};

// Prints only the name, so a failing case is not shown as a dump of its route vectors.
void PrintTo(const no_route_case& c, std::ostream* os) {
    *os << c.name;
}

class ExclRoutesWhere : public test::excl_fixture,
                        public ::testing::WithParamInterface<no_route_case> {};

TEST_P(ExclRoutesWhere, TheHostsRoutesDecide) {
    const no_route_case& c = GetParam();
    test::fake().routes_v4 = c.v4;
    test::fake().routes_v6 = c.v6;
    // has_ip6 is the tunnel device's IPv6. Without it, an IPv6 host gets no route.
    lp->has_ip6 = c.has_ip6 ? 1 : 0;
    deployment* dep = add_deployment("d", {c.controller});
    add_site(dep, "s1", {}, c.excluded);
    // With only address literals, a single drive both builds and applies.
    drive(dep);
    EXPECT_EQ(gw_calls(), c.calls);
    if (c.log != nullptr) {
        EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
    }
    // Whatever was not added is never deleted.
    clear_calls();
    free_deployment(dep);
    // Freeing deletes as many routes as were added. A case that added nothing therefore deletes
    // nothing.
    EXPECT_EQ(gw_calls().size(), c.calls.size());
}

const os_route default4 = make_os_route("0.0.0.0", 0, "192.168.1.1", "en0");
// The controller of most cases, which needs no explicit route of its own.
const os_route controller_route = make_os_route("203.0.113.10", 32, "192.168.1.9", "en0");

INSTANTIATE_TEST_SUITE_P(
    Cases, ExclRoutesWhere,
    ::testing::Values(no_route_case{"HostRouteAlreadyThere",
                                    {default4,
                                     make_os_route("203.0.113.10", 32, "192.168.1.9", "en0")},
                                    {},
                                    "https://203.0.113.10",
                                    {},
                                    true,
                                    {},
                                    "No explicit route needed for: 203.0.113.10/203.0.113.10"},
                      no_route_case{"NetworkRoutedWithExactlyItsPrefix",
                                    {default4, controller_route,
                                     make_os_route("10.70.0.0", 16, "192.168.1.254", "en0")},
                                    {},
                                    "https://203.0.113.10",
                                    {"10.70.0.0/16"},
                                    true,
                                    {},
                                    "No excluded route needed for: 10.70.0.0/16"},
                      no_route_case{"HostNetworkRoutedWithFullWidth",
                                    {default4, controller_route,
                                     make_os_route("10.70.0.9", 32, "192.168.1.254", "en0")},
                                    {},
                                    "https://203.0.113.10",
                                    {"10.70.0.9/32"},
                                    true,
                                    {},
                                    "No excluded route needed for: 10.70.0.9/32"},
                      no_route_case{"MoreSpecificRouteInsideTheNetwork",
                                    {default4, controller_route,
                                     make_os_route("10.70.1.0", 24, "192.168.1.254", "en0")},
                                    {},
                                    "https://203.0.113.10",
                                    {"10.70.0.0/16"},
                                    true,
                                    {"add 10.70.0.0/16 gw=192.168.1.1 if=en0"},
                                    "Excluding route for: 10.70.0.0/16 --> 192.168.1.1 (en0)"},
                      no_route_case{"OnlyTheTunnelCoversIt",
                                    {make_os_route("0.0.0.0", 0, nullptr, "utun9")},
                                    {},
                                    "https://203.0.113.10",
                                    {"10.70.0.0/16"},
                                    true,
                                    {},
                                    "No matching route found for: 10.70.0.0/16"},
                      no_route_case{"DeviceWithoutThatFamily",
                                    {},
                                    {make_os_route("::", 0, "fe80::1", "en0")},
                                    "https://[2001:db8::5]:443/",
                                    {},
                                    false,
                                    {},
                                    "Excluded host: 2001:db8::5 (Appliance)"},
                      no_route_case{"NetworksIgnoreTheDeviceFamilies",
                                    {default4, controller_route},
                                    {make_os_route("::", 0, "fe80::1", "en0")},
                                    "https://203.0.113.10",
                                    {"2001:db8:77::/48"},
                                    false,
                                    {"add 2001:db8:77::/48 gw=fe80::1 if=en0"},
                                    nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A route table, the device's families, and whether the duplicate-default warning is expected.
struct default_case {
    const char* name;
    std::vector<os_route> v4;
    std::vector<os_route> v6;
    bool has_ip4;
    bool has_ip6;
    bool warned;
};

void PrintTo(const default_case& c, std::ostream* os) {
    *os << c.name;
}

class ExclRoutesDefaults : public test::excl_fixture,
                           public ::testing::WithParamInterface<default_case> {};

// Only families the tunnel device has are checked. Two IPv4 defaults warn with has_ip4 set and
// stay quiet when the device has only IPv6.
TEST_P(ExclRoutesDefaults, TwoOfOneFamilyOfTheDeviceAreWarnedAbout) {
    const default_case& c = GetParam();
    test::fake().routes_v4 = c.v4;
    test::fake().routes_v6 = c.v6;
    lp->has_ip4 = c.has_ip4 ? 1 : 0;
    lp->has_ip6 = c.has_ip6 ? 1 : 0;
    // A literal controller, so one drive reaches apply without a look-up.
    deployment* dep = add_deployment("d", {"https://192.168.1.1"});
    drive(dep);
    // The warning appears once for the drive, and never when each family has a single default.
    EXPECT_EQ(log_count("Duplicate default routes found"), c.warned ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExclRoutesDefaults,
    ::testing::Values(default_case{"TwoIpv4",
                                   {default4, make_os_route("0.0.0.0", 0, "10.0.0.1", "en1")},
                                   {},
                                   true,
                                   false,
                                   true},
                      default_case{"OneOfEachFamily",
                                   {default4},
                                   {make_os_route("::", 0, "fe80::1", "en0")},
                                   true,
                                   true,
                                   false},
                      default_case{"TwoIpv4ButTheDeviceHasOnlyIpv6",
                                   {default4, make_os_route("0.0.0.0", 0, "10.0.0.1", "en1")},
                                   {},
                                   false,
                                   true,
                                   false},
                      default_case{"TwoIpv6",
                                   {},
                                   {make_os_route("::", 0, "fe80::1", "en0"),
                                    make_os_route("::", 0, "fe80::2", "en1")},
                                   true,
                                   true,
                                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// With literals only, no look-up starts and readiness needs no wait.
TEST_F(ExclRoutes, ALiteralOnlyStateIsReadyAtOnce) {
    host_routes();
    deployment* dep = add_deployment("d", {"https://203.0.113.10"});
    deployment_check_excl_routes(dep);
    ASSERT_NE(dep->excl, nullptr);
    EXPECT_TRUE(lookups.empty());
    EXPECT_TRUE(excl_routes_lookup_ready(dep->excl));
    excl_routes_apply(dep->excl);
    EXPECT_EQ(gw_calls(), strings{"add 203.0.113.10/32 gw=192.168.1.1 if=en0"});
}

// A route listing that did not complete is no listing: the explicit routes take their next hop
// from the last complete one.
TEST_F(ExclRoutes, AnIncompleteListingLeavesTheLastCompleteOneInForce) {
    host_routes();
    deployment* dep = add_deployment("d", {"https://203.0.113.10"});
    deployment_check_excl_routes(dep);
    ASSERT_NE(dep->excl, nullptr);
    test::fake().routes_v4.clear();
    test::fake().routes_incomplete = true;
    excl_routes_apply(dep->excl);
    EXPECT_EQ(gw_calls(), strings{"add 203.0.113.10/32 gw=192.168.1.1 if=en0"});
}

TEST_F(ExclRoutes, ALookUpHoldsTheStateBackForThreeSecondsAndALateAnswerIsAppliedLater) {
    host_routes();
    deployment* dep = add_deployment("d", {"https://203.0.113.10", "https://slow.example.com"});
    // The literal resolves at once, but the state is held for slow.example.com.
    deployment_check_excl_routes(dep);
    EXPECT_FALSE(excl_routes_lookup_ready(dep->excl));
    // Two seconds after the check the state is still waiting.
    advance(2);
    EXPECT_FALSE(excl_routes_lookup_ready(dep->excl));
    // Apply on a state that is not ready adds nothing.
    excl_routes_apply(dep->excl);
    EXPECT_TRUE(gw_calls().empty()) << "applied before it was ready";
    // At 3 s the wait ends. The literal's route goes in, and the name still pending is left out.
    advance(1);
    EXPECT_TRUE(excl_routes_lookup_ready(dep->excl));
    excl_routes_apply(dep->excl);
    EXPECT_EQ(gw_calls(), strings{"add 203.0.113.10/32 gw=192.168.1.1 if=en0"});

    clear_calls();
    // The late answer joins the state. The next drive adds only its route, since the literal's is
    // already in force.
    complete_lookup({"198.51.100.44"});
    EXPECT_NE(log_text().find("Resolved excluded host: slow.example.com / 198.51.100.44"),
              std::string::npos);
    drive(dep);
    EXPECT_EQ(gw_calls(), strings{"add 198.51.100.44/32 gw=192.168.1.1 if=en0"});
}

TEST_F(ExclRoutes, AFailedLookUpSettlesTheHostAtOnce) {
    host_routes();
    deployment* dep = add_deployment("d", {"https://gone.example.com"});
    deployment_check_excl_routes(dep);
    EXPECT_FALSE(excl_routes_lookup_ready(dep->excl));
    // A failure settles the host with no addresses, so readiness comes at once, well inside 3 s.
    fail_lookup(UV_EAI_NONAME);
    EXPECT_TRUE(excl_routes_lookup_ready(dep->excl));
    EXPECT_EQ(log_count("Failed to resolve excluded host: gone.example.com ("), 1u);
    excl_routes_apply(dep->excl);
    EXPECT_TRUE(gw_calls().empty());
    // Once ready, nothing is looked up again.
    advance(30);
    drive(dep);
    EXPECT_TRUE(lookups.empty());
}

TEST_F(ExclRoutes, ALookUpThatCannotStartIsReportedAndTriedAgain) {
    deployment* dep = add_deployment("d", {"https://ctl.example.com"});
    // The next start returns ENOMEM once; the fake then resets the error to 0, so the following
    // start succeeds.
    resolve_error = UV_ENOMEM;
    deployment_check_excl_routes(dep);
    // The failure reaches the deployment's control connection as an error entry in the JSON it
    // writes there.
    EXPECT_NE(conn->out_buf.find("\"error\": \"Failed to start DNS lookup for 'ctl.example.com'\""),
              std::string::npos)
        << conn->out_buf;
    // No look-up ever began: the readiness check right after starts one, which holds the state.
    ASSERT_EQ(lookups.size(), 1u);
    // The retried look-up holds the state like any other, and the usual 3 s ends the wait.
    EXPECT_FALSE(excl_routes_lookup_ready(dep->excl));
    advance(3);
    EXPECT_TRUE(excl_routes_lookup_ready(dep->excl));
}

TEST_F(ExclRoutes, TheNameCacheAnswersWithoutTheResolver) {
    host_routes();
    // AI_NUMERICHOST makes getaddrinfo only parse the literal, with no query, to fill the cache.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* ai = nullptr;
    ASSERT_EQ(getaddrinfo("198.51.100.61", nullptr, &hints, &ai), 0);
    dns_cache_update("cached.example.com", ai);
    freeaddrinfo(ai);
    deployment* dep = add_deployment("d", {"https://cached.example.com"});
    // The cached answer takes the place of a look-up, so one drive both settles and applies.
    drive(dep);
    EXPECT_TRUE(lookups.empty());
    EXPECT_EQ(gw_calls(), strings{"add 198.51.100.61/32 gw=192.168.1.1 if=en0"});
}

TEST_F(ExclRoutes, TheGatewaysLookUpGivesAHostItsAddressesFirst) {
    host_routes();
    deployment* dep = add_deployment("d");
    add_site(dep, "s1", {"gw.example.com"});
    deployment_check_excl_routes(dep);
    ASSERT_EQ(lookups.size(), 1u);
    // Port 443 is set only to show that the host keeps the address alone.
    sockaddr_storage ss{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(443);
    inet_pton(AF_INET, "198.51.100.20", &sin->sin_addr);
    // The gateway's addresses arrive while the host's own look-up is still pending, and they
    // become its list.
    excl_routes_update_host(dep->excl, "gw.example.com", {ss});
    EXPECT_EQ(excl_routes_get_host_ips(dep->excl, "gw.example.com"), strings{"198.51.100.20"});

    // The host's own answer comes later: it adds nothing, but the name cache takes it.
    complete_lookup({"198.51.100.99"});
    EXPECT_EQ(excl_routes_get_host_ips(dep->excl, "gw.example.com"), strings{"198.51.100.20"});
    addrinfo* cached = dns_cache_lookup("gw.example.com");
    ASSERT_NE(cached, nullptr);
    // The cache holds the resolver's answer, not the gateway's.
    EXPECT_EQ(ip_sockaddr_text(*reinterpret_cast<const sockaddr_storage*>(cached->ai_addr)),
              "198.51.100.99");
    free_ai(cached);
    drive(dep);
    // The route follows the gateway's address, not the later cached one.
    EXPECT_EQ(gw_calls(), strings{"add 198.51.100.20/32 gw=192.168.1.1 if=en0"});
}

TEST_F(ExclRoutes, AReadyStateTakesAGatewaysAddressesUpAtOnce) {
    host_routes();
    deployment* dep = add_deployment("d");
    add_site(dep, "s1", {"gw.example.com"});
    drive(dep);
    // A failed look-up leaves the host settled with no addresses, so the next drive adds nothing.
    fail_lookup(UV_EAI_AGAIN);
    drive(dep);
    EXPECT_TRUE(gw_calls().empty());
    sockaddr_storage ss{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "198.51.100.21", &sin->sin_addr);
    // On a ready state the update applies at once, without waiting for the next drive.
    excl_routes_update_host(dep->excl, "gw.example.com", {ss});
    EXPECT_EQ(gw_calls(), strings{"add 198.51.100.21/32 gw=192.168.1.1 if=en0"});
    // Only a host without addresses takes them.
    inet_pton(AF_INET, "198.51.100.22", &sin->sin_addr);
    excl_routes_update_host(dep->excl, "gw.example.com", {ss});
    excl_routes_update_host(dep->excl, "other.example.com", {ss});
    // gw.example.com keeps its first address after the second update.
    EXPECT_EQ(excl_routes_get_host_ips(dep->excl, "gw.example.com"), strings{"198.51.100.21"});
}

TEST_F(ExclRoutes, DeploymentsShareARouteAndTheLastOneTakesItAway) {
    host_routes();
    control_conn* other = add_conn();
    deployment* a = add_deployment("a", {"https://203.0.113.10"});
    add_site(a, "s", {}, {"172.20.0.0/16"});
    deployment* b = add_deployment("b", {"https://203.0.113.10", "https://203.0.113.11"}, other);
    add_site(b, "s", {}, {"172.20.0.0/16"});
    // a and b sit on different connections. The controller and network they share are added once,
    // and b adds only its second controller.
    drive(a);
    drive(b);
    EXPECT_EQ(gw_calls(), (strings{"add 203.0.113.10/32 gw=192.168.1.1 if=en0",
                                   "add 172.20.0.0/16 gw=192.168.1.1 if=en0",
                                   "add 203.0.113.11/32 gw=192.168.1.1 if=en0"}));
    // b counts the controller route that a added.
    EXPECT_TRUE(excl_routes_exists(b->excl, "203.0.113.10/32"));
    EXPECT_EQ(saved(), "172.20.0.0/16|en0\n203.0.113.10|en0\n203.0.113.11|en0\n");

    clear_calls();
    free_deployment(a);
    EXPECT_TRUE(gw_calls().empty()) << "b still needs them";
    EXPECT_EQ(saved(), "172.20.0.0/16|en0\n203.0.113.10|en0\n203.0.113.11|en0\n");
    free_deployment(b);
    // The last holder deletes all three routes.
    EXPECT_EQ(gw_calls().size(), 3u);
    EXPECT_EQ(saved(), "");
}

TEST_F(ExclRoutes, OnlyAdditionsThatSucceededAreRecorded) {
    host_routes();
    // Every addition is refused.
    test::fake().modify_route_gw_result = false;
    deployment* dep = add_deployment("d", {"https://203.0.113.10"});
    drive(dep);
    // The one attempt shows as a call, but not as a route or in the saved copy.
    EXPECT_EQ(gw_calls().size(), 1u);
    EXPECT_FALSE(excl_routes_exists(dep->excl, "203.0.113.10/32"));
    EXPECT_EQ(saved(), "");
    clear_calls();
    free_deployment(dep);
    EXPECT_TRUE(gw_calls().empty()) << "a route that was never added must not be deleted";
}

TEST_F(ExclRoutes, AnUpdateAddsTheNewRoutesFirstKeepsSharedOnesAndDeletesOnlyWhatIsGone) {
    host_routes();
    test::fake().dns_servers = {"192.168.1.53"};
    deployment* dep = add_deployment("d", {"https://203.0.113.10"});
    site* s = add_site(dep, "s1", {"198.51.100.7"}, {"10.60.5.0/24", "172.20.0.0/16"});
    drive(dep);
    // Five routes: the DNS server, the controller, the gateway and two networks.
    ASSERT_EQ(gw_calls().size(), 5u);

    // Another gateway: a state of its own, which takes over what both need.
    clear_calls();
    // A new gateway address builds a new state. The count is 2 because the first build logged the
    // same line.
    s->gateways[0]->host = "198.51.100.8";
    drive(dep);
    EXPECT_EQ(log_count("deployment has new excluded hosts, updating"), 2u);
    // Only the difference is applied: the new host is added before the old one is deleted, and the
    // shared routes stay.
    EXPECT_EQ(gw_calls(), (strings{"add 198.51.100.8/32 gw=192.168.1.1 if=en0",
                                   "delete 198.51.100.7/32 gw=192.168.1.1 if=en0"}));

    // Other networks: the same state, one network in, one out.
    clear_calls();
    // A network change keeps the state, so its hosts are not rebuilt.
    s->excluded_routes = {"172.20.0.0/16", "172.21.0.0/16"};
    drive(dep);
    EXPECT_EQ(log_count("deployment has new excluded routes, updating"), 1u);
    // Here too the addition comes before the deletion.
    EXPECT_EQ(gw_calls(), (strings{"add 172.21.0.0/16 gw=192.168.1.1 if=en0",
                                   "delete 10.60.5.0/24 gw=192.168.1.254 if=en0"}));

    // A new name that must be looked up: the routes stay until the new state is ready.
    clear_calls();
    dep->controllers.push_back("https://ctl.example.com");
    // A name to look up: the new state is held, and the old one stays in force.
    drive(dep);
    EXPECT_TRUE(gw_calls().empty());
    EXPECT_TRUE(excl_routes_exists(dep->excl, "203.0.113.10/32")) << "the old state's routes count";
    complete_lookup({"203.0.113.12"});
    // Once the answer is in, only the new controller's route is added.
    drive(dep);
    EXPECT_EQ(gw_calls(), strings{"add 203.0.113.12/32 gw=192.168.1.1 if=en0"});
    // The copy lists every route now in force, including both network changes.
    EXPECT_EQ(saved(), "172.20.0.0/16|en0\n172.21.0.0/16|en0\n192.168.1.53|en0\n"
                       "198.51.100.8|en0\n203.0.113.10|en0\n203.0.113.12|en0\n");
}

TEST_F(ExclRoutes, AStateDestroyedDuringALookUpIsLeftToItsCompletion) {
    deployment* dep = add_deployment("d", {"https://ctl.example.com"});
    deployment_check_excl_routes(dep);
    ASSERT_EQ(lookups.size(), 1u);
    // The state goes while its look-up is still pending in the fixture's list.
    free_deployment(dep);
    // The completion (here with the cancelled status) releases the host and touches nothing else.
    fail_lookup(UV_EAI_CANCELED);
    // The cancelled completion logs no resolve failure.
    EXPECT_EQ(log_count("Failed to resolve excluded host"), 0u);
}

TEST_F(ExclRoutes, DestroyingAStateCancelsALookUpStillWaitingForAWorker) {
    // The event library's getaddrinfo runs on its thread pool.
    excl_routes_set_resolver(nullptr); // the event library's own look-up
    // More jobs than the pool has workers, each held until released: the look-up queues behind.
    std::atomic<bool> go{false};
    // 1100 jobs, each spinning until go is set, is more than libuv's pool can have workers (1024
    // at most). Every worker is busy, so the look-up waits in the queue.
    std::vector<uv_work_t> blockers(1100);
    for (uv_work_t& w : blockers) {
        w.data = &go;
        ASSERT_EQ(uv_queue_work(
                      lp->uv, &w,
                      [](uv_work_t* job) {
                          auto* flag = static_cast<std::atomic<bool>*>(job->data);
                          while (!flag->load())
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      },
                      [](uv_work_t*, int) {}),
                  0);
    }
    // active_reqs counts the loop's pending requests, and a queued look-up adds one.
    unsigned before = lp->uv->active_reqs.count;
    deployment* dep = add_deployment("d", {"https://ctl.example.invalid"});
    deployment_check_excl_routes(dep);
    EXPECT_EQ(lp->uv->active_reqs.count, before + 1);
    free_deployment(dep);
    // The cancelled look-up completes at once, while every worker is still held.
    uv_run(lp->uv, UV_RUN_NOWAIT);
    EXPECT_EQ(lp->uv->active_reqs.count, before) << "the look-up was left to run";
    // Lets the blockers end so the default run can drain them.
    go = true;
    uv_run(lp->uv, UV_RUN_DEFAULT);
    EXPECT_EQ(log_count("Failed to resolve excluded host"), 0u);
}

TEST_F(ExclRoutes, AControllerThatIsAlsoAHostDnsServerIsOneHostAndNoReasonToRebuild) {
    host_routes();
    test::fake().dns_servers = {"192.168.1.53"};
    // The controller's address is also the host's DNS server.
    deployment* dep = add_deployment("d", {"https://192.168.1.53:8443"});
    for (int i = 0; i < 3; ++i)
        drive(dep);
    EXPECT_EQ(log_count("deployment has new excluded hosts, updating"), 1u);
    // The shared address is logged once, as the DNS server.
    EXPECT_EQ(log_count("Excluded host: 192.168.1.53 (Local DNS)"), 1u);
    EXPECT_EQ(excl_routes_get_dns_ips(dep->excl), strings{"192.168.1.53"});
    EXPECT_EQ(gw_calls(), strings{"add 192.168.1.53/32 gw=- if=en0"});
}

TEST_F(ExclRoutes, LocalhostFormsGetNoStateAndNoRoutes) {
    host_routes();
    test::fake().dns_servers = {"127.0.0.53"};
    deployment* dep = add_deployment(
        "d", {"https://[::1]:8443/api", "http://localhost/", "127.0.0.1:80", "https://[::1"});
    add_site(dep, "s1", {"127.0.0.1", "::1"}, {"10.60.5.0/24"});
    drive(dep);
    EXPECT_EQ(dep->excl, nullptr);
    EXPECT_TRUE(gw_calls().empty());
    EXPECT_EQ(log_count("Failed to parse controller URL 'https://[::1'"), 1u);
}

TEST_F(ExclRoutes, WithADefaultDnsServerTheHostsOwnServersAreNoExcludedHosts) {
    host_routes();
    test::fake().dns_servers = {"192.168.1.53"};
    deployment* dep = add_deployment("d", {"https://203.0.113.10"});
    // With this domain the host's DNS servers are never queried (no get_dns_servers call) and none
    // becomes an excluded host.
    dep->dns_domains = {"dns.server.10.9.0.53.default"};
    drive(dep);
    EXPECT_TRUE(excl_routes_get_dns_ips(dep->excl).empty());
    EXPECT_EQ(gw_calls(), strings{"add 203.0.113.10/32 gw=192.168.1.1 if=en0"});
    for (const std::string& call : test::fake().calls())
        EXPECT_FALSE(call.starts_with("get_dns_servers")) << call;
}

TEST_F(ExclRoutes, WithoutADeviceNameTheRoutesWaitForIt) {
    host_routes();
    // An empty device name stops apply before any route call.
    lp->ifname[0] = '\0';
    deployment* dep = add_deployment("d", {"https://203.0.113.10"});
    drive(dep);
    drive(dep);
    EXPECT_TRUE(gw_calls().empty());
    // It is logged on every drive, and nothing is saved, so no file exists.
    EXPECT_EQ(log_count("No TUN device set up, cannot apply explicit routes"), 2u);
    EXPECT_FALSE(std::ifstream(saved_path()).good());
    // Once the name is back, the next drive applies the state already built.
    util_copy_text(lp->ifname, "utun9");
    drive(dep);
    EXPECT_EQ(gw_calls(), strings{"add 203.0.113.10/32 gw=192.168.1.1 if=en0"});
}

// A route table, a target with its prefix, and the route expected.
struct match_case {
    const char* name;
    std::vector<os_route> routes;
    const char* target;
    unsigned prefix;
    const char* gateway; // of the route found, "-" for an interface route; null: none found
    unsigned found_prefix;
};

void PrintTo(const match_case& c, std::ostream* os) {
    *os << c.name;
}

// Calls find_matching_route directly, with no fixture and no loop.
class FindMatchingRoute : public ::testing::TestWithParam<match_case> {};

TEST_P(FindMatchingRoute, TakesTheHostsMostSpecificRouteOutsideTheTunnel) {
    const match_case& c = GetParam();
    // Any colon makes the target IPv6.
    int family = std::strchr(c.target, ':') ? AF_INET6 : AF_INET;
    uint8_t addr[16] = {};
    ASSERT_EQ(inet_pton(family, c.target, addr), 1);
    os_route found{};
    // utun9 is passed as the tunnel, so its routes are never chosen.
    bool ok = find_matching_route(c.routes, family, addr, c.prefix, "utun9", &found);
    ASSERT_EQ(ok, c.gateway != nullptr);
    if (!ok)
        return;
    // An all-zero gateway marks an interface route, shown as "-" to match the cases.
    uint8_t zero[16] = {};
    std::string gw =
        std::memcmp(found.gateway, zero, 16) == 0 ? "-" : ip_text(family, found.gateway);
    EXPECT_EQ(gw, c.gateway);
    EXPECT_EQ(found.prefix, c.found_prefix);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindMatchingRoute,
    ::testing::Values(
        match_case{"LongestPrefixWins",
                   {default4, make_os_route("10.0.0.0", 8, "192.168.1.2", "en0"),
                    make_os_route("10.1.0.0", 16, "192.168.1.3", "en0")},
                   "10.1.2.3",
                   32,
                   "192.168.1.3",
                   16},
        match_case{"TheTunnelIsNoWayOut",
                   {default4, make_os_route("10.1.0.0", 16, nullptr, "utun9")},
                   "10.1.2.3",
                   32,
                   "192.168.1.1",
                   0},
        match_case{"LowerMetricWinsAmongEqualPrefixes",
                   {test::route_with_metric("0.0.0.0", 0, "192.168.1.1", "en0", 100),
                    test::route_with_metric("0.0.0.0", 0, "10.0.0.1", "en1", 50)},
                   "8.8.8.8",
                   32,
                   "10.0.0.1",
                   0},
        match_case{"FirstStaysAmongEqualMetrics",
                   {test::route_with_metric("0.0.0.0", 0, "192.168.1.1", "en0", 50),
                    test::route_with_metric("0.0.0.0", 0, "10.0.0.1", "en1", 50)},
                   "8.8.8.8",
                   32,
                   "192.168.1.1",
                   0},
        match_case{"ARouteNarrowerThanTheNetworkIsNoCandidate",
                   {default4, make_os_route("10.1.2.0", 24, "192.168.1.3", "en0")},
                   "10.1.0.0",
                   16,
                   "192.168.1.1",
                   0},
        match_case{"PrefixBitsBeyondABytesBoundary",
                   {default4, make_os_route("10.1.128.0", 17, "192.168.1.3", "en0")},
                   "10.1.127.1",
                   32,
                   "192.168.1.1",
                   0},
        match_case{"Ipv6",
                   {make_os_route("::", 0, "fe80::1", "en0"),
                    make_os_route("2001:db8::", 32, nullptr, "en1")},
                   "2001:db8::5",
                   128,
                   "-",
                   32},
        match_case{"Loopback", {default4}, "127.0.0.1", 32, nullptr, 0},
        match_case{"ThisNetwork", {default4}, "0.1.2.3", 32, nullptr, 0},
        match_case{"Multicast", {default4}, "239.1.2.3", 32, nullptr, 0},
        match_case{"LinkLocal", {default4}, "169.254.1.1", 32, nullptr, 0},
        match_case{"Broadcast", {default4}, "255.255.255.255", 32, nullptr, 0},
        match_case{"Ipv6LinkLocal",
                   {make_os_route("::", 0, "fe80::1", "en0")},
                   "fe80::9",
                   128,
                   nullptr,
                   0},
        match_case{"Ipv6Multicast",
                   {make_os_route("::", 0, "fe80::1", "en0")},
                   "ff02::1",
                   128,
                   nullptr,
                   0},
        match_case{
            "Ipv6Loopback", {make_os_route("::", 0, "fe80::1", "en0")}, "::1", 128, nullptr, 0},
        match_case{"OtherFamilyOnly",
                   {make_os_route("::", 0, "fe80::1", "en0")},
                   "8.8.8.8",
                   32,
                   nullptr,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

// The host refuses an explicit route's deletion twice, after an update dropped its network or
// at undeploy: the route stays held and in the saved copy, the once-a-second checks try it again
// after 1 s and 2 s more, and once the third attempt took it off, the copy no longer lists it.
TEST_F(ExclRoutes, ARefusedDeletionStaysOwedAndSavedUntilItSucceeds) {
    struct deletion_case {
        const char* name;
        bool undeploy; // the deployment goes, not only the network
    };
    // Both ways of losing the network run in one test, on the same fixture, one after the other.
    const deletion_case cases[] = {{"update", false}, {"undeploy", true}};
    for (const deletion_case& c : cases) {
        SCOPED_TRACE(c.name);
        host_routes();
        deployment* dep = add_deployment(c.name, {"https://203.0.113.10"});
        site* s = add_site(dep, "s1", {}, {"10.214.0.128/25", "172.20.0.0/16"});
        drive(dep);
        ASSERT_EQ(saved(), "10.214.0.128/25|en0\n172.20.0.0/16|en0\n203.0.113.10|en0\n");

        int refusals = 2;
        test::fake().on_modify_route_gw = [&](const std::string& address, unsigned, bool add) {
            return add || address != "10.214.0.128" || refusals-- <= 0;
        };
        clear_calls();
        if (c.undeploy) {
            free_deployment(dep);
        } else {
            s->excluded_routes = {"172.20.0.0/16"};
            drive(dep);
        }
        const std::string gone = "delete 10.214.0.128/25 gw=192.168.1.1 if=en0";
        strings first = gw_calls();
        // Undeploy deletes all three routes, while the update deletes only the dropped network.
        EXPECT_EQ(first.size(), c.undeploy ? 3u : 1u);
        EXPECT_EQ(std::count(first.begin(), first.end(), gone), 1);
        // A refused deletion leaves the route held, and still saved.
        EXPECT_TRUE(explicit_route_held(lp, "10.214.0.128/25")) << "neither in force nor owed";
        EXPECT_NE(saved().find("10.214.0.128/25|en0\n"), std::string::npos);

        std::vector<uint64_t> attempts;
        clear_calls();
        // Over ten one-second ticks the retries land at t=1 and t=3, 1 s and then 2 s more, and
        // nothing follows the success.
        for (uint64_t t = 1; t <= 10; ++t) {
            advance(1);
            size_t before = gw_calls().size();
            loop_check_deployments(lp);
            if (gw_calls().size() != before)
                attempts.push_back(t);
        }
        EXPECT_EQ(attempts, (std::vector<uint64_t>{1, 3}));
        EXPECT_EQ(gw_calls(), (strings{gone, gone}));
        EXPECT_FALSE(explicit_route_held(lp, "10.214.0.128/25"));
        // After an update the other two routes stay saved; after undeploy nothing remains.
        EXPECT_EQ(saved(), c.undeploy ? "" : "172.20.0.0/16|en0\n203.0.113.10|en0\n");
        test::fake().on_modify_route_gw = nullptr;
        if (!c.undeploy)
            free_deployment(dep);
    }
}

// A route whose deletion is owed is still on the host: a new holder of the same route takes it
// over without a call, and no later check deletes it from under it. One that goes another way
// is deleted first, then added.
TEST_F(ExclRoutes, AnOwedDeletionIsTakenOverByANewHolderOfTheSameRoute) {
    host_routes();
    deployment* a = add_deployment("a", {"https://203.0.113.10"});
    add_site(a, "s1", {}, {"10.214.0.128/25"});
    drive(a);
    // Every deletion is refused, so freeing a leaves the route owed.
    test::fake().on_modify_route_gw = [](const std::string&, unsigned, bool add) { return add; };
    free_deployment(a);
    ASSERT_TRUE(explicit_route_held(lp, "10.214.0.128/25"));
    test::fake().on_modify_route_gw = nullptr;

    clear_calls();
    deployment* b = add_deployment("b", {"https://203.0.113.10"});
    add_site(b, "s1", {}, {"10.214.0.128/25"});
    // b wants the same route through the same router. It takes the route over with no call, and
    // the owed deletion is dropped.
    drive(b);
    EXPECT_TRUE(gw_calls().empty());
    EXPECT_TRUE(excl_routes_exists(b->excl, "10.214.0.128/25"));
    // Ten seconds of checks never retry that deletion.
    for (int t = 0; t < 10; ++t) {
        advance(1);
        loop_check_deployments(lp);
    }
    EXPECT_TRUE(gw_calls().empty()) << "deleted from under its new holder";
    EXPECT_EQ(saved(), "10.214.0.128/25|en0\n203.0.113.10|en0\n");
    // The hook is cleared, so this deletion succeeds.
    free_deployment(b);

    // Owed again, then wanted through another router.
    test::fake().on_modify_route_gw = [](const std::string&, unsigned, bool add) { return add; };
    deployment* c = add_deployment("c", {"https://203.0.113.10"});
    add_site(c, "s1", {}, {"10.214.0.128/25"});
    drive(c);
    free_deployment(c);
    test::fake().on_modify_route_gw = nullptr;
    test::fake().routes_v4.insert(test::fake().routes_v4.begin(),
                                  make_os_route("10.214.0.0", 16, "192.168.1.254", "en0"));
    clear_calls();
    deployment* d = add_deployment("d", {"https://203.0.113.10"});
    add_site(d, "s1", {}, {"10.214.0.128/25"});
    drive(d);
    // The owed route no longer matches, so it is deleted before the new one is added.
    EXPECT_EQ(gw_calls(), (strings{"delete 10.214.0.128/25 gw=192.168.1.1 if=en0",
                                   "add 10.214.0.128/25 gw=192.168.1.254 if=en0"}));
    // Freeing d deletes the route it added, leaving nothing for TearDown's check.
    free_deployment(d);
}
