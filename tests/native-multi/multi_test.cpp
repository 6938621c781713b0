// The multi-user back end around the recording back end: one shared device address, routes and
// explicit routes counted per client, DNS settings once, the firewall left alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_native.h"
#include "host-routes.h"
#include "native.h"
#include "record_builder.h"
#include "records.h"
#include "util.h"

namespace {

using test::fake;

// Each test gets a fresh loop with two control connections and a multi-user wrapper built around
// the recording back end; what the wrapper passes on to the host shows up in the fake's call log.
class MultiUser : public ::testing::Test {
protected:
    struct loop* lp = test::make_loop();
    // The two connections stand for two clients whose claims on the device, routes and DNS the
    // wrapper counts separately.
    control_conn* a = test::add_conn(lp);
    control_conn* b = test::add_conn(lp);
    // Set in SetUp and replaced whenever a test creates the wrapper again.
    const native_api* api = nullptr;

    void SetUp() override {
        fake().reset();
        // The device name appears in every recorded route call, so the expected strings below
        // depend on it.
        util_copy_text(lp->ifname, "utun9");
        // Distinct client addresses; the tests check that the device gets the shared address
        // instead of either of them.
        a->client_ip4 = htonl(0x0a090002);
        b->client_ip4 = htonl(0x0a090003);
        // Calling multi_create again while the mode is on keeps the counts; only multi_cleanup
        // drops them, as the mode test below shows.
        api = multi_create(fake().api());
        // Cleared so that each test's expectations start from an empty call log.
        fake().clear_calls();
    }
    void TearDown() override {
        // The wrapper's client list lives as long as the process: leave it empty.
        (void)api->device_down(a);
        (void)api->device_down(b);
        // Runs after both releases, so the next test's wrapper starts with no counts and no
        // clients.
        multi_cleanup();
        test::free_loop(lp);
        fake().reset();
    }
    // An IPv4 entry with the fixed label "s", which the recorded calls show as "[s]".
    static route_entry route(const char* key) {
        route_entry e{};
        e.family = AF_INET;
        e.key = key;
        e.label = "s";
        return e;
    }
    // Always names the loop's device, so every recorded route call carries utun9.
    bool modify(control_conn* c, const char* key, bool add) {
        route_entry e = route(key);
        return api->modify_route(c, lp->ifname, &e, add);
    }
    // Returns the log and clears it, so each expectation sees only the calls since the previous
    // take.
    static std::vector<std::string> take_calls() {
        std::vector<std::string> out = fake().calls();
        fake().clear_calls();
        return out;
    }
};

TEST_F(MultiUser, TheDeviceCarriesOneSharedAddressFromTheFirstToTheLastClient) {
    uint8_t ip6[16] = {0xfd, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_TRUE(api->device_up(a, a->client_ip4, ip6));
    // The shared address replaces a's own, and the IPv6 address a passed is not handed on, which
    // the fake records as "-".
    EXPECT_EQ(take_calls(), std::vector<std::string>{"device_up 100.127.255.254 -"});
    EXPECT_TRUE(api->device_up(b, b->client_ip4, nullptr));
    // A client that is already up counts once, so a's single release below leaves b as the only
    // holder.
    EXPECT_TRUE(api->device_up(a, a->client_ip4, ip6)) << "a client counts once";
    EXPECT_TRUE(take_calls().empty());
    EXPECT_TRUE(api->device_down(a));
    EXPECT_TRUE(take_calls().empty()) << "b still has it";
    EXPECT_TRUE(api->device_down(b));
    EXPECT_EQ(take_calls(), std::vector<std::string>{"device_down"});
    // Up again for the next first client.
    EXPECT_TRUE(api->device_up(b, b->client_ip4, nullptr));
    EXPECT_EQ(take_calls(), std::vector<std::string>{"device_up 100.127.255.254 -"});
}

// A failed first bring-up still reaches the caller as false, and the call log across both requests
// must hold exactly one bring-up with the shared address.
TEST_F(MultiUser, AFailedFirstBringUpIsReportedAndTheClientStaysRecorded) {
    fake().device_up_result = false;
    EXPECT_FALSE(api->device_up(a, a->client_ip4, nullptr));
    fake().device_up_result = true;
    EXPECT_TRUE(api->device_up(b, b->client_ip4, nullptr));
    EXPECT_EQ(take_calls(), std::vector<std::string>{"device_up 100.127.255.254 -"});
}

// Each step is one client's addition or deletion of a key, with whether it reached the host.
TEST_F(MultiUser, RoutesAreAddedByTheFirstHolderAndDeletedByTheLast) {
    struct step {
        char client; // 'a' or 'b'; 'A' and 'B' release the device instead
        const char* key;
        bool add;
        // Whether this step must produce exactly one modify_route call on the fake.
        bool passed_on;
    };
    struct route_case {
        const char* name;
        std::vector<step> steps;
    };
    // Trace of "shared route": a's add reaches the host, b's add only raises the count to two, a's
    // delete lowers it to one, and b's delete takes it to zero and reaches the host.
    const route_case cases[] = {
        {"shared route",
         {{'a', "10.1.0.0/16", true, true},
          {'b', "10.1.0.0/16", true, false},
          {'a', "10.1.0.0/16", false, false},
          {'b', "10.1.0.0/16", false, true}}},
        {"added twice, deleted once",
         {{'a', "10.1.0.0/16", true, true},
          {'a', "10.1.0.0/16", true, false},
          {'a', "10.1.0.0/16", false, true}}},
        {"never added", {{'a', "10.2.0.0/16", false, true}}},
        {"deleted by a client that never held it",
         {{'a', "10.1.0.0/16", true, true},
          {'b', "10.1.0.0/16", false, false},
          {'a', "10.1.0.0/16", false, true}}},
        {"released while held alone",
         {{'a', "10.1.0.0/16", true, true},
          {'A', "", false, false},
          // The key is gone with the claim: the deletion when the deployment goes reaches the
          // host.
          {'a', "10.1.0.0/16", false, true}}},
        {"released while another holds it",
         {{'a', "10.1.0.0/16", true, true},
          {'b', "10.1.0.0/16", true, false},
          {'A', "", false, false},
          {'a', "10.1.0.0/16", false, false},
          {'b', "10.1.0.0/16", false, true}}},
    };
    for (const route_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both clients have the device up, so a release never takes it down.
        (void)api->device_up(a, a->client_ip4, nullptr);
        (void)api->device_up(b, b->client_ip4, nullptr);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            fake().clear_calls();
            // A release must make no host call, since the other client keeps the device; bringing
            // the client back up with address 0 keeps both clients up for the later steps.
            if (s.client == 'A' || s.client == 'B') {
                EXPECT_TRUE(api->device_down(s.client == 'A' ? a : b));
                EXPECT_TRUE(fake().calls().empty());
                (void)api->device_up(s.client == 'A' ? a : b, 0, nullptr);
                continue;
            }
            // The wrapper reports success whether or not the step reached the host.
            EXPECT_TRUE(modify(s.client == 'a' ? a : b, s.key, s.add));
            std::vector<std::string> expected;
            if (s.passed_on)
                expected.push_back(std::string("modify_route ") + (s.add ? "add " : "delete ") +
                                   s.key + " utun9 [s]");
            // Compared exactly, so an extra or a missing call on any step fails the case.
            EXPECT_EQ(fake().calls(), expected);
        }
        (void)api->device_down(a);
        (void)api->device_down(b);
        // A fresh count for the next case.
        multi_cleanup();
        api = multi_create(fake().api());
    }
}

// a's failed add is still counted, so b's add is not the first hold and is not passed on.
TEST_F(MultiUser, AFailedRouteOperationIsReportedAfterTheCount) {
    fake().modify_route_result = false;
    EXPECT_FALSE(modify(a, "10.1.0.0/16", true));
    fake().modify_route_result = true;
    fake().clear_calls();
    EXPECT_TRUE(modify(b, "10.1.0.0/16", true));
    EXPECT_TRUE(fake().calls().empty());
}

// Counts are keyed by destination and prefix length only; the host deletion carries the arguments
// of the last deleter, hence gw=- if=en0.
TEST_F(MultiUser, ExplicitRoutesAreCountedByDestinationAndPrefix) {
    EXPECT_TRUE(api->modify_route_gw(a, "192.0.2.1", 32, "10.91.1.1", "en0", true));
    EXPECT_TRUE(api->modify_route_gw(b, "192.0.2.1", 32, "10.91.1.1", "en0", true));
    EXPECT_EQ(take_calls(),
              std::vector<std::string>{"modify_route_gw add 192.0.2.1/32 gw=10.91.1.1 if=en0"});
    // A deletion naming neither gateway nor interface still finds the count.
    EXPECT_TRUE(api->modify_route_gw(a, "192.0.2.1", 32, nullptr, nullptr, false));
    EXPECT_TRUE(take_calls().empty()) << "b still needs it";
    EXPECT_TRUE(api->modify_route_gw(b, "192.0.2.1", 32, nullptr, "en0", false));
    EXPECT_EQ(take_calls(),
              std::vector<std::string>{"modify_route_gw delete 192.0.2.1/32 gw=- if=en0"});

    // Another prefix of the same address is another route.
    EXPECT_TRUE(api->modify_route_gw(a, "192.0.2.0", 24, nullptr, "en0", true));
    EXPECT_TRUE(api->modify_route_gw(a, "192.0.2.0", 25, nullptr, "en0", true));
    // The /24 and the /25 of one address are separate keys, so each is passed on.
    EXPECT_EQ(take_calls().size(), 2u);

    // The clean-up of an earlier run's routes belongs to no client: passed on, never counted.
    EXPECT_TRUE(api->modify_route_gw(nullptr, "192.0.2.9", 32, nullptr, nullptr, false));
    EXPECT_TRUE(api->modify_route_gw(nullptr, "192.0.2.0", 24, nullptr, nullptr, false));
    EXPECT_EQ(take_calls().size(), 2u);
    // This deletion reaches the host, so a was still the only holder: the deletions without a
    // client left a's count alone.
    EXPECT_TRUE(api->modify_route_gw(a, "192.0.2.0", 24, nullptr, "en0", false));
    EXPECT_EQ(take_calls().size(), 1u) << "a's count was not touched by the clean-up";
}

// b's adds after a second multi_create are not passed on and neither is a's delete, because the
// counts were kept; after multi_cleanup, b's delete reaches the host.
TEST_F(MultiUser, TheCountsSurviveARepeatedModeRequestButNotASwitchOff) {
    EXPECT_TRUE(modify(a, "10.1.0.0/16", true));
    EXPECT_TRUE(api->modify_route_gw(a, "192.0.2.1", 32, nullptr, "en0", true));
    api = multi_create(fake().api());
    fake().clear_calls();
    EXPECT_TRUE(modify(b, "10.1.0.0/16", true));
    EXPECT_TRUE(api->modify_route_gw(b, "192.0.2.1", 32, nullptr, "en0", true));
    EXPECT_TRUE(modify(a, "10.1.0.0/16", false));
    EXPECT_TRUE(take_calls().empty());
    multi_cleanup();
    api = multi_create(fake().api());
    EXPECT_TRUE(modify(b, "10.1.0.0/16", false));
    EXPECT_EQ(take_calls().size(), 1u) << "nothing is known after a switch off";
}

// The failed set_dns reaches the host and returns false, and the next one is passed on again; the
// third is swallowed, and a reset while a client is up reaches nothing, hence two sets and no
// reset.
TEST_F(MultiUser, DnsIsSetOnceUntilTheLastClientLeaves) {
    const char* servers[] = {"10.1.0.53"};
    EXPECT_TRUE(api->device_up(a, a->client_ip4, nullptr));
    fake().set_dns_result = false;
    EXPECT_FALSE(api->set_dns("utun9", servers, 1, nullptr, 0));
    fake().set_dns_result = true;
    EXPECT_TRUE(api->set_dns("utun9", servers, 1, nullptr, 0));
    EXPECT_TRUE(api->set_dns("utun9", servers, 1, nullptr, 0));
    EXPECT_TRUE(api->reset_dns(nullptr));
    std::vector<std::string> dns = take_calls();
    EXPECT_EQ(std::count(dns.begin(), dns.end(), "set_dns utun9 servers=10.1.0.53 domains="), 2);
    EXPECT_EQ(std::count(dns.begin(), dns.end(), "reset_dns"), 0);
    EXPECT_TRUE(api->device_down(a));
    // Discards the release's calls so that the last call checked below is b's set_dns.
    take_calls();
    EXPECT_TRUE(api->device_up(b, b->client_ip4, nullptr));
    EXPECT_TRUE(api->set_dns("utun9", servers, 1, nullptr, 0));
    EXPECT_EQ(take_calls().back(), "set_dns utun9 servers=10.1.0.53 domains=");
}

TEST_F(MultiUser, TheFirewallIsLeftAloneAndTheRestPassesThrough) {
    EXPECT_TRUE(api->apply_firewall("utun9", {}, 0));
    api->reset_firewall();
    EXPECT_TRUE(take_calls().empty());
    const native_api* inner = fake().api();
    // Equal pointers show these entries are copied from the inner table rather than wrapped.
    EXPECT_EQ(api->device_init, inner->device_init);
    EXPECT_EQ(api->device_is_up, inner->device_is_up);
    EXPECT_EQ(api->device_clear, inner->device_clear);
    EXPECT_EQ(api->get_dns_servers, inner->get_dns_servers);
    EXPECT_EQ(api->get_os_routes, inner->get_os_routes);
    // The service's stop of the network-change monitor must reach the back end's thread.
    api->set_network_change_monitor(nullptr, nullptr);
    EXPECT_EQ(take_calls(), std::vector<std::string>{"set_network_change_monitor off"});
}

} // namespace
