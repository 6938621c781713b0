// DNS settings application on the recording back end: what reaches set_dns, the servers' host
// routes, and the one owner of the host's DNS configuration among several deployments.
#include <algorithm>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include "clock.h"
#include "deploy-text.h"
#include "dns-cache.h"
#include "dns-rewrite.h"
#include "fake_clock.h"
#include "host-dns.h"
#include "host-routes.h"
#include "host_parts.h"
#include "loop-device.h"
#include "loop-packets.h"
#include "loop.h"
#include "loop_fixture.h"
#include "packets.h"

namespace {

using test::fake;
using test::fake_clock;
using test::fake_clock_nanos;
using test::fake_clock_s;
using strings = std::vector<std::string>;

class DnsApply : public test::loop_fixture {
protected:
    deployment* dns_deployment(const char* id, strings servers, strings domains = {},
                               control_conn* owner = nullptr) {
        deployment* dep = add_deployment(id, owner);
        dep->dns_servers = std::move(servers);
        dep->dns_domains = std::move(domains);
        return dep;
    }
    site* up_site(deployment* dep) {
        site* s = add_site(dep, (dep->id + "-s").c_str());
        s->status = SITE_STATUS_UP;
        return s;
    }
    static std::string host_route(const std::string& key, bool add = true) {
        return std::string("modify_route ") + (add ? "add " : "delete ") + key + " utun9 [*DNS*]";
    }
};

TEST_F(DnsApply, ServersTheHostUsesGetNoRoute) {
    deployment* dep = dns_deployment("d", {"10.0.0.53", "fd00::53", "10.0.0.54"}, {"corp.example"});
    up_site(dep);
    // The host's list is compared by address, not by text.
    fake().dns_servers = {"10.0.0.53", "FD00::53"};
    deployment_apply_dns(dep);
    EXPECT_EQ(route_calls(), strings{host_route("10.0.0.54/32")});
    EXPECT_EQ(calls("set_dns"),
              strings{"set_dns utun9 servers=10.0.0.53,fd00::53,10.0.0.54 domains=corp.example"});
    EXPECT_EQ(dns_settings_test_applied(lp), 1);
    EXPECT_EQ(dns_settings_test_owner(lp), dep);
    EXPECT_EQ(log_count("DNS server: "), 3u);
    EXPECT_EQ(log_count("DNS domain: corp.example"), 1u);
}

TEST_F(DnsApply, EachServerGetsAHostRouteOfItsOwn) {
    deployment* dep = dns_deployment("d", {"10.0.0.53", "fd00::53", "10.0.0.54"});
    up_site(dep);
    deployment_apply_dns(dep);
    EXPECT_EQ(route_calls(), (strings{host_route("10.0.0.53/32"), host_route("fd00::53/128"),
                                      host_route("10.0.0.54/32")}));
}

TEST_F(DnsApply, ServerEntriesOfDomains) {
    deployment* dep = dns_deployment("d", {"10.0.0.53"},
                                     {"dns.server.10.1.1.1.corp.example", "dns.server.10.2.2.2",
                                      "dns.server.fd00::1.corp.example", "dns.server.bogus.x",
                                      "dns.server.10.0.0.53.default", "plain.example"});
    up_site(dep);
    deployment_apply_dns(dep);
    EXPECT_EQ(log_count("DNS domain: corp.example --> 10.1.1.1"), 1u);
    EXPECT_EQ(log_count("DNS domain: corp.example --> fd00::1"), 1u);
    EXPECT_EQ(log_count("DNS domain:  --> 10.2.2.2"), 1u);
    EXPECT_EQ(log_count("apply_host_route: bad ip 'bogus'"), 0u); // "bogus.x": no fourth dot
    EXPECT_EQ(log_count("DNS domain: plain.example"), 1u);
    // A server named twice gets one route; an entry without a domain gets none.
    EXPECT_EQ(route_calls(), (strings{host_route("10.0.0.53/32"), host_route("10.1.1.1/32"),
                                      host_route("fd00::1/128")}));
    // Every entry reaches set_dns unchanged.
    EXPECT_EQ(calls("set_dns"),
              strings{"set_dns utun9 servers=10.0.0.53 domains=dns.server.10.1.1.1.corp.example,"
                      "dns.server.10.2.2.2,dns.server.fd00::1.corp.example,dns.server.bogus.x,"
                      "dns.server.10.0.0.53.default,plain.example"});
}

TEST_F(DnsApply, BadServerAddressGetsNoRoute) {
    deployment* dep = dns_deployment("d", {"10.0.0.53"}, {"dns.server.1.2.3.x.corp.example"});
    up_site(dep);
    deployment_apply_dns(dep);
    EXPECT_EQ(log_count("apply_host_route: bad ip '1.2.3.x'"), 1u);
    EXPECT_EQ(route_calls(), strings{host_route("10.0.0.53/32")});
}

TEST_F(DnsApply, NothingWithoutServersOrWithoutASiteUp) {
    deployment* no_servers = dns_deployment("a", {}, {"corp.example"});
    up_site(no_servers);
    deployment_apply_dns(no_servers);
    deployment* not_up = dns_deployment("b", {"10.0.0.53"});
    add_site(not_up, "idle");
    deployment_apply_dns(not_up);
    EXPECT_TRUE(calls("set_dns").empty());
    EXPECT_TRUE(route_calls().empty());
    EXPECT_EQ(dns_settings_test_applied(lp), 0);
    EXPECT_EQ(dns_settings_test_owner(lp), nullptr);
}

// A gateway's ROUTES message is an occasion for settings that are due: the site's routes reach
// the host first, then the servers' routes and the settings.
TEST_F(DnsApply, AGatewaysRoutesComeFirstThenTheSettings) {
    deployment* dep = dns_deployment("d", {"10.0.0.53"});
    site* s = up_site(dep);
    update_dynamic_routes(s, {"10.2.0.0/16"});
    strings host;
    for (const std::string& c : fake().calls())
        if (c.starts_with("modify_route ") || c.starts_with("set_dns "))
            host.push_back(c);
    EXPECT_EQ(host, (strings{"modify_route add 10.2.0.0/16 utun9 [d-s]", host_route("10.0.0.53/32"),
                             "set_dns utun9 servers=10.0.0.53 domains="}));
    EXPECT_EQ(dns_settings_test_owner(lp), dep);
}

TEST_F(DnsApply, OwnerReleasedWithItsDeploymentAndTheNextApplies) {
    control_conn* other = add_conn();
    deployment* first = dns_deployment("a", {"10.0.0.53"}, {"a.example"});
    deployment* second = dns_deployment("b", {"10.8.0.53"}, {"b.example"}, other);
    up_site(first);
    up_site(second);
    deployment_apply_dns(first);
    deployment_apply_dns(second);
    deployment_check(second);
    EXPECT_EQ(calls("set_dns").size(), 1u);
    EXPECT_EQ(dns_settings_test_owner(lp), first);

    fake().clear_calls();
    free_deployment(first);
    EXPECT_EQ(calls("reset_dns").size(), 1u);
    EXPECT_EQ(route_calls(), strings{host_route("10.0.0.53/32", false)});
    EXPECT_EQ(dns_settings_test_applied(lp), 0);
    EXPECT_EQ(dns_settings_test_owner(lp), nullptr);

    fake().clear_calls();
    deployment_check(second);
    EXPECT_EQ(calls("set_dns"), strings{"set_dns utun9 servers=10.8.0.53 domains=b.example"});
    EXPECT_EQ(route_calls(), strings{host_route("10.8.0.53/32")});
    EXPECT_EQ(dns_settings_test_owner(lp), second);
}

TEST_F(DnsApply, OwnerWithoutASiteUpLetsGo) {
    deployment* first = dns_deployment("a", {"10.0.0.53"});
    deployment* second = dns_deployment("b", {"10.8.0.53"});
    site* s = up_site(first);
    up_site(second);
    deployment_apply_dns(first);
    s->status = SITE_STATUS_DOWN;
    fake().clear_calls();
    deployment_check(first);
    EXPECT_EQ(calls("reset_dns").size(), 1u);
    EXPECT_EQ(dns_settings_test_owner(lp), nullptr);
    deployment_check(second);
    EXPECT_EQ(dns_settings_test_owner(lp), second);
    EXPECT_EQ(calls("set_dns"), strings{"set_dns utun9 servers=10.8.0.53 domains="});
}

// A set_dns that keeps failing is tried again after 1, 2, 4, ... seconds, up to 64, and never
// more than once per wait; its warning is logged once.
TEST_F(DnsApply, FailedSetDnsIsRetriedAloneWithBackOff) {
    fake_clock_s = 1000000;
    clock_set_source(fake_clock_nanos);
    deployment* dep = dns_deployment("d", {"10.0.0.53"});
    up_site(dep);
    fake().set_dns_result = false;
    deployment_apply_dns(dep);
    EXPECT_EQ(log_count("Failed to apply DNS settings"), 1u);
    EXPECT_EQ(dns_settings_test_applied(lp), 0);
    fake().clear_calls();
    // One deployment check a second for ten minutes: attempts at the back-off's times only.
    std::vector<uint64_t> attempts;
    for (uint64_t t = 0; t < 600; ++t) {
        fake_clock_s = 1000000 + t;
        size_t before = calls("set_dns").size();
        deployment_check(dep);
        if (calls("set_dns").size() != before)
            attempts.push_back(t);
    }
    EXPECT_EQ(attempts,
              (std::vector<uint64_t>{1, 3, 7, 15, 31, 63, 127, 191, 255, 319, 383, 447, 511, 575}));
    // Only set_dns again: no host routes, no server lines, no warning each time.
    EXPECT_EQ(calls("set_dns").front(), "set_dns utun9 servers=10.0.0.53 domains=");
    EXPECT_TRUE(route_calls().empty());
    EXPECT_TRUE(calls("get_dns_servers").empty());
    EXPECT_EQ(log_count("DNS server: 10.0.0.53"), 1u);
    EXPECT_EQ(log_count("Failed to apply DNS settings"), 1u);
    fake().set_dns_result = true;
    fake().clear_calls();
    fake_clock_s = 1000000 + 639;
    deployment_check(dep);
    deployment_check(dep);
    EXPECT_EQ(calls("set_dns").size(), 1u);
    EXPECT_EQ(dns_settings_test_applied(lp), 1);
    clock_set_source(nullptr);
}

// How many recorded calls begin with the text.
size_t count_calls(const char* prefix) {
    std::vector<std::string> all = fake().calls();
    return static_cast<size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
}

// Seconds (from t0) of the once-a-second checks in [from, to) at which the call was made.
template <class F>
std::vector<uint64_t> ticks_calling(uint64_t t0, uint64_t from, uint64_t to, const char* call,
                                    F tick) {
    std::vector<uint64_t> at;
    for (uint64_t t = from; t < to; ++t) {
        fake_clock_s = t0 + t;
        size_t before = count_calls(call);
        tick();
        if (count_calls(call) != before)
            at.push_back(t);
    }
    return at;
}

// Another program rewrote the host's resolver settings under the owner's: they go in again at the
// next check, only set_dns; a failure is owed and tried again with the back-off, and once they
// are in force nothing more is done.
TEST_F(DnsApply, SettingsNoLongerInForceGoInAgain) {
    constexpr uint64_t t0 = 1000000;
    fake_clock clock(t0);
    deployment* dep = dns_deployment("d", {"10.0.0.53"}, {"corp.example"});
    up_site(dep);
    deployment_apply_dns(dep);
    ASSERT_EQ(dns_settings_test_applied(lp), 1);
    auto tick = [&] { loop_check_deployments(lp); };
    EXPECT_TRUE(ticks_calling(t0, 0, 5, "set_dns", tick).empty());

    fake().clear_calls();
    fake().dns_in_force_result = false;
    fake().set_dns_result = false;
    EXPECT_EQ(ticks_calling(t0, 5, 6, "set_dns", tick), std::vector<uint64_t>{5});
    EXPECT_EQ(log_count("DNS settings no longer in force, applying them again"), 1u);
    EXPECT_EQ(log_count("Failed to apply DNS settings"), 1u);
    EXPECT_EQ(dns_settings_test_applied(lp), 0);
    EXPECT_EQ(ticks_calling(t0, 6, 30, "set_dns", tick), (std::vector<uint64_t>{6, 8, 12, 20}));
    fake().set_dns_result = true;
    fake().dns_in_force_result = true;
    EXPECT_EQ(ticks_calling(t0, 30, 100, "set_dns", tick), std::vector<uint64_t>{36});
    EXPECT_EQ(dns_settings_test_applied(lp), 1);
    EXPECT_EQ(calls("set_dns").back(), "set_dns utun9 servers=10.0.0.53 domains=corp.example");
    EXPECT_TRUE(route_calls().empty());
    EXPECT_TRUE(calls("get_dns_servers").empty());
    EXPECT_EQ(log_count("DNS settings no longer in force"), 1u);
}

// Until the host's own settings are back, queries may still go to the released servers: a
// failed reset keeps their routes and is tried again with the back-off of set_dns, also with no
// deployment left; the routes go once a reset succeeded.
TEST_F(DnsApply, FailedResetKeepsTheServersRoutesAndIsRetried) {
    constexpr uint64_t t0 = 1000000;
    fake_clock clock(t0);
    deployment* dep = dns_deployment("d", {"10.0.0.53", "fd00::53"});
    up_site(dep);
    deployment_apply_dns(dep);
    ASSERT_EQ(route_calls().size(), 2u);
    fake().reset_dns_result = false;
    fake().clear_calls();
    free_deployment(dep);
    EXPECT_EQ(calls("reset_dns").size(), 1u);
    EXPECT_TRUE(route_calls().empty());
    EXPECT_EQ(log_count("Failed to reset DNS settings"), 1u);
    EXPECT_EQ(dns_settings_test_owner(lp), nullptr);

    auto tick = [this] { loop_check_deployments(lp); };
    EXPECT_EQ(ticks_calling(t0, 0, 200, "reset_dns", tick),
              (std::vector<uint64_t>{1, 3, 7, 15, 31, 63, 127, 191}));
    EXPECT_TRUE(route_calls().empty());
    EXPECT_EQ(log_count("Failed to reset DNS settings"), 1u);

    fake().reset_dns_result = true;
    fake().clear_calls();
    EXPECT_EQ(ticks_calling(t0, 200, 300, "reset_dns", tick), std::vector<uint64_t>{255});
    EXPECT_EQ(calls("reset_dns").size(), 1u);
    EXPECT_EQ(route_calls(),
              (strings{host_route("10.0.0.53/32", false), host_route("fd00::53/128", false)}));
    EXPECT_TRUE((dns_settings_test_routes(lp) == 0));
}

// Settings that take over while a reset is owed replace the released ones: the reset is not
// tried against them, the routes the released settings share with them stay, and the others go
// once set_dns succeeded (until then the host may still use the released servers).
TEST_F(DnsApply, SettingsThatTakeOverReplaceAReleaseWhoseResetFailed) {
    constexpr uint64_t t0 = 2000000;
    fake_clock clock(t0);
    deployment* first = dns_deployment("a", {"10.0.0.53", "10.0.0.54"});
    deployment* second = dns_deployment("b", {"10.0.0.54", "10.8.0.53"});
    up_site(first);
    up_site(second);
    deployment_apply_dns(first);
    fake().reset_dns_result = false;
    free_deployment(first);
    ASSERT_EQ(dns_settings_test_owner(lp), nullptr);

    fake().set_dns_result = false;
    fake().clear_calls();
    auto tick = [this] { loop_check_deployments(lp); };
    tick();
    EXPECT_EQ(dns_settings_test_owner(lp), second);
    EXPECT_EQ(route_calls(), strings{host_route("10.8.0.53/32")});
    EXPECT_EQ(calls("set_dns"), strings{"set_dns utun9 servers=10.0.0.54,10.8.0.53 domains="});
    // Its own back-off from the first second on, and no reset in between.
    EXPECT_EQ(ticks_calling(t0, 1, 40, "set_dns", tick), (std::vector<uint64_t>{1, 3, 7, 15, 31}));
    EXPECT_TRUE(calls("reset_dns").empty());
    EXPECT_EQ(route_calls(), strings{host_route("10.8.0.53/32")});

    fake().set_dns_result = true;
    fake().clear_calls();
    EXPECT_EQ(ticks_calling(t0, 40, 100, "set_dns", tick), std::vector<uint64_t>{63});
    EXPECT_EQ(route_calls(), strings{host_route("10.0.0.53/32", false)});
    EXPECT_EQ(dns_settings_test_applied(lp), 1);
    fake().clear_calls();
    (void)ticks_calling(t0, 100, 200, "reset_dns", tick);
    EXPECT_TRUE(calls("reset_dns").empty()) << "a reset undoing the settings in force";

    fake().reset_dns_result = true;
    free_deployment(second);
    EXPECT_EQ(calls("reset_dns").size(), 1u);
    EXPECT_EQ(route_calls(),
              (strings{host_route("10.0.0.54/32", false), host_route("10.8.0.53/32", false)}));
}

// The device takes the routes along; the reset stays owed, since the device's release may not
// have put the host's settings back either: it is tried at once, and again after the back-off's
// first wait.
TEST_F(DnsApply, ResetStaysOwedOverTheDevicesRelease) {
    constexpr uint64_t t0 = 3000000;
    fake_clock clock(t0);
    deployment* dep = dns_deployment("d", {"10.0.0.53"});
    up_site(dep);
    deployment_apply_dns(dep);
    fake().reset_dns_result = false;
    free_deployment(dep);
    fake().clear_calls();
    loop_device_down(lp);
    EXPECT_TRUE((dns_settings_test_routes(lp) == 0));
    EXPECT_EQ(calls("reset_dns").size(), 1u);
    fake().reset_dns_result = true;
    auto tick = [this] { loop_check_deployments(lp); };
    EXPECT_EQ(ticks_calling(t0, 0, 10, "reset_dns", tick), std::vector<uint64_t>{1});
    EXPECT_TRUE(route_calls().empty());
    EXPECT_EQ(dns_settings_test_reset_pending(lp), 0);
}

TEST_F(DnsApply, HostRouteSharedWithASiteRouteStaysForTheSite) {
    deployment* dep = dns_deployment("d", {"10.1.1.1"});
    site* s = add_site(dep, "s1", {"10.1.1.1/32"});
    s->status = SITE_STATUS_UP;
    site_apply_routes(s);
    deployment_apply_dns(dep);
    EXPECT_EQ(route_calls(), strings{"modify_route add 10.1.1.1/32 utun9 [s1]"});
    fake().clear_calls();
    dns_settings_release(dep);
    EXPECT_EQ(calls("reset_dns").size(), 1u);
    EXPECT_TRUE(route_calls().empty());
}

TEST_F(DnsApply, DeviceReleaseForgetsTheSettings) {
    deployment* dep = dns_deployment("d", {"10.0.0.53"});
    up_site(dep);
    deployment_apply_dns(dep);
    loop_device_down(lp);
    EXPECT_EQ(dns_settings_test_owner(lp), nullptr);
    EXPECT_EQ(dns_settings_test_applied(lp), 0);
    fake().clear_calls();
    free_deployment(dep);
    EXPECT_TRUE(route_calls().empty());
    EXPECT_TRUE(calls("reset_dns").empty());
}

// Once the settings are applied, the DNS filter answers the controllers' names that the name
// cache knows; a controller given as an address, or one that does not parse, is not handed over.
TEST_F(DnsApply, CachedControllerNamesGoToTheDnsFilter) {
    dns_cache_init();
    auto cache = [](const char* name, const char* address) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, address, &sin.sin_addr), 1);
        addrinfo ai{};
        ai.ai_family = AF_INET;
        ai.ai_addrlen = sizeof sin;
        ai.ai_addr = reinterpret_cast<sockaddr*>(&sin);
        dns_cache_update(name, &ai);
    };
    cache("ctrl.example", "192.0.2.10");
    cache("bad.example", "192.0.2.20");
    deployment* dep = dns_deployment("d", {"10.0.0.53"});
    dep->controllers = {"https://ctrl.example:8443/portal", "192.0.2.30", "bad.example:0"};
    dep->dns_rewrite = dns_rewrite_create("10.0.0.53", "", "");
    // A query from the tunnel address to the deployment's server: 1 when the filter answered it.
    auto answered = [&](const char* name) {
        test::dns_message m;
        m.names = {name};
        test::bytes q = test::udp4("10.200.0.2", "10.0.0.53", 40000, 53, test::dns(m));
        int local =
            dns_rewrite_request(dep->dns_rewrite, q.data(), static_cast<uint16_t>(q.size()));
        const uint8_t* reply = nullptr;
        uint16_t len = 0;
        if (local == 1)
            dns_rewrite_get_reply_packet(dep->dns_rewrite, &reply, &len);
        return local == 1 &&
               test::hex(test::bytes(reply, reply + len))
                       .find(test::hex(test::addr4("192.0.2.10"))) != std::string::npos;
    };
    EXPECT_FALSE(answered("ctrl.example"));
    up_site(dep);
    deployment_apply_dns(dep);
    EXPECT_TRUE(answered("ctrl.example"));
    EXPECT_FALSE(answered("bad.example"));
    EXPECT_EQ(log_count("Failed to parse controller URL 'bad.example:0'"), 1u);
    EXPECT_EQ(log_count("DNS cache lookup: 192.0.2.30"), 0u) << "an address is no name to answer";
    dns_cache_destroy();
}

TEST(DefaultDns, NamedByADotDefaultServerEntry) {
    struct default_case {
        std::vector<std::string> domains;
        bool expected;
    };
    const default_case cases[] = {
        {{}, false},
        {{"corp.example"}, false},
        {{"dns.server.10.0.0.1.corp.example"}, false},
        {{"corp.example", "dns.server.10.0.0.1.default"}, true},
        {{"dns.server.fd00::1.default"}, true},
        {{"x.dns.server.10.0.0.1.default"}, false},
        {{"dns.server.10.0.0.1.defaults"}, false},
    };
    for (const default_case& c : cases) {
        deployment dep{};
        dep.dns_domains = c.domains;
        EXPECT_EQ(deployment_has_default_dns(&dep), c.expected)
            << (c.domains.empty() ? "" : c.domains.back());
    }
}

} // namespace
