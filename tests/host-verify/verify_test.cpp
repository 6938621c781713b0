// Integrity checks on the recording back end, with the service clock under the test's control:
// when passes begin, what the route check judges (and what it leaves alone), the firewall check
// against the one set in force, checks withdrawn or detached by a reset, and route changes that
// postpone passes without ever switching them off.
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "clock.h"
#include "firewall.h"
#include "host-firewall.h"
#include "host-routes.h"
#include "host-verify.h"
#include "host_parts.h"
#include "loop_fixture.h"
#include "native.h"
#include "site.h"
#include "util.h"

namespace {

using test::fake;
using test::make_os_route;
using strings = std::vector<std::string>;

std::atomic<uint64_t> fake_now_ns{0};
uint64_t fake_clock() noexcept {
    return fake_now_ns.load();
}

constexpr const char* ROUTE_TEXT = "Integrity check failed - could not find route ";
constexpr const char* FW_TEXT = "Integrity check failed - FW rules have been modified";

// Holds the first get_os_routes call of a worker thread until the test lets it go.
class held_listing {
public:
    held_listing() : main_(std::this_thread::get_id()) {
        fake().on_get_os_routes = [this](int) {
            if (std::this_thread::get_id() == main_ || taken_.exchange(true))
                return;
            started_.set_value();
            release_.get_future().wait();
        };
    }
    // Only once no worker can be inside the hook any more (after the loop ran the check's end).
    ~held_listing() {
        let_go();
        fake().on_get_os_routes = nullptr;
    }
    void wait_started() { started_.get_future().wait(); }
    void let_go() {
        if (!released_.exchange(true))
            release_.set_value();
    }

private:
    std::thread::id main_;
    std::atomic<bool> taken_{false};
    std::atomic<bool> released_{false};
    std::promise<void> started_;
    std::promise<void> release_;
};

class Verify : public test::loop_fixture {
protected:
    void SetUp() override {
        loop_fixture::SetUp();
        fake_now_ns = 1000000000ull * 1000000000ull; // where the service clock starts too
        clock_set_source(fake_clock);
    }
    void TearDown() override {
        loop_fixture::TearDown();
        clock_set_source(nullptr);
    }
    static uint64_t now() { return fake_now_ns.load() / 1000000000ull; }
    static void advance(uint64_t seconds) { fake_now_ns += seconds * 1000000000ull; }

    // A deployment with one site up whose routes are applied.
    deployment* routed(route_set routes, bool verify = true) {
        deployment* dep = add_deployment("d");
        dep->verify_routes = verify;
        site* s = add_site(dep, "s1", std::move(routes));
        s->status = SITE_STATUS_UP;
        site_apply_routes(s);
        settle();
        return dep;
    }
    // Moves the clock to the first second at which a pass begins and runs it to its end; the
    // result is what the loop's next tick reads.
    std::optional<std::string> pass(deployment* dep) {
        if (now() <= verify_test_time(dep) + 5)
            advance(verify_test_time(dep) + 6 - now());
        const char* early = deployment_verify(dep);
        began_routes = verify_test_routes_running(dep);
        began_fw = verify_test_firewall_running(dep);
        if (early != nullptr)
            return std::string(early);
        settle();
        const char* text = deployment_verify(dep);
        return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
    }
    // One tick of the loop timer a second later, with the checks it queued run to their end;
    // true when it began a route check.
    bool tick(deployment* dep) {
        advance(1);
        EXPECT_EQ(deployment_verify(dep), nullptr);
        bool began = verify_test_routes_running(dep);
        settle();
        return began;
    }
    // Runs the loop until the deployment's batches are done, while a check may still be held.
    void run_batches(deployment* dep) {
        while (routes_test_applying(dep))
            uv_run(lp->uv, UV_RUN_NOWAIT);
    }
    bool began_routes = false;
    bool began_fw = false;
};

TEST_F(Verify, RouteCheckJudgesTheListing) {
    struct listing_case {
        const char* name;
        std::vector<os_route> v4;
        std::vector<os_route> v6;
        std::optional<std::string> result;
        bool incomplete = false; // the listings did not complete
    };
    const os_route ours4 = make_os_route("10.1.0.0", 16, nullptr, "utun9");
    const os_route other4 = make_os_route("10.1.0.0", 16, "192.168.1.1", "eth0");
    const os_route ours6 = make_os_route("fd00:1::", 64, nullptr, "utun9");
    const os_route default4 = make_os_route("0.0.0.0", 0, "192.168.1.1", "eth0");
    const os_route default6 = make_os_route("::", 0, "fe80::1", "eth0");
    const std::string missing4 = std::string(ROUTE_TEXT) + "10.1.0.0/16";
    const std::string missing6 = std::string(ROUTE_TEXT) + "fd00:1::/64";
    const listing_case cases[] = {
        {"both in force", {default4, ours4}, {ours6}, std::nullopt},
        {"IPv4 route gone", {default4}, {ours6}, missing4},
        {"IPv6 route gone", {ours4}, {default6}, missing6},
        {"prefix on another interface only", {other4}, {ours6}, missing4},
        // The same prefix on another interface, after or before ours: ours counts.
        {"ours listed first", {ours4, other4}, {ours6}, std::nullopt},
        {"ours listed last", {other4, ours4}, {ours6}, std::nullopt},
        // A listing that failed or came back empty is no evidence of tampering.
        {"no IPv4 listing", {}, {ours6}, std::nullopt},
        {"no IPv6 listing", {default4}, {}, missing4},
        {"no listing at all", {}, {}, std::nullopt},
        // What a listing cut short gave is no evidence either.
        {"listings cut short", {default4}, {default6}, std::nullopt, true},
    };
    for (const listing_case& c : cases) {
        SCOPED_TRACE(c.name);
        deployment* dep = routed({"10.1.0.0/16", "fd00:1::/64"});
        fake().routes_v4 = c.v4;
        fake().routes_v6 = c.v6;
        fake().routes_incomplete = c.incomplete;
        EXPECT_EQ(pass(dep), c.result);
        free_deployment(dep);
        fake().reset();
    }
}

TEST_F(Verify, AMissingRouteIsLoggedAndReportedOnce) {
    deployment* dep = routed({"10.1.0.0/16", "10.2.0.0/16"});
    fake().routes_v4 = {make_os_route("10.1.0.0", 16, nullptr, "utun9")};
    EXPECT_EQ(pass(dep), std::string(ROUTE_TEXT) + "10.2.0.0/16");
    EXPECT_EQ(log_count("[s1] Could not find route: 10.2.0.0/16"), 1u);
    EXPECT_EQ(log_count("Failed to verify active routes"), 1u);
    // The report reset the checks: nothing more to read, and the next pass is 16 s away.
    EXPECT_EQ(deployment_verify(dep), nullptr);
    uint64_t reported = now();
    for (int i = 0; i < 15; ++i)
        EXPECT_FALSE(tick(dep)) << i;
    EXPECT_TRUE(tick(dep));
    EXPECT_EQ(now() - reported, 16u);
}

TEST_F(Verify, PassesBeginEverySixSeconds) {
    deployment* dep = routed({"10.1.0.0/16"});
    fake().routes_v4 = {make_os_route("10.1.0.0", 16, nullptr, "utun9")};
    // Once a second, as the loop timer calls it, for a minute.
    std::vector<uint64_t> starts;
    for (int i = 0; i < 60; ++i)
        if (tick(dep))
            starts.push_back(now());
    ASSERT_GE(starts.size(), 8u);
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_EQ(starts[i] - starts[i - 1], 6u) << i;
}

TEST_F(Verify, RoutesTheCheckNeverLooksAt) {
    // The device's own addresses as host routes; an entry that the minimisation left out.
    lp->has_ip4 = 1;
    inet_pton(AF_INET, "10.200.0.2", &lp->ip4);
    lp->has_ip6 = 1;
    inet_pton(AF_INET6, "fd00:200::2", lp->ip6);
    deployment* dep =
        routed({"10.200.0.2/32", "fd00:200::2/128", "172.16.0.0/12", "172.16.1.0/24"});
    EXPECT_EQ(shared(dep, "10.200.0.2/32").applied, 1);
    EXPECT_EQ(shared(dep, "fd00:200::2/128").applied, 1);
    EXPECT_EQ(shared(dep, "172.16.1.0/24").applied, 0);
    fake().routes_v4 = {make_os_route("172.16.0.0", 12, nullptr, "utun9")};
    fake().routes_v6 = {make_os_route("::", 0, "fe80::1", "eth0")};
    EXPECT_EQ(pass(dep), std::nullopt);
}

TEST_F(Verify, ARouteWhoseAdditionFailedIsReportedMissing) {
    fake().modify_route_result = false;
    deployment* dep = routed({"10.1.0.0/16"});
    EXPECT_EQ(log_count("[s1] Failed to apply route: 10.1.0.0/16"), 1u);
    fake().modify_route_result = true;
    fake().routes_v4 = {make_os_route("0.0.0.0", 0, "192.168.1.1", "eth0")};
    EXPECT_EQ(pass(dep), std::string(ROUTE_TEXT) + "10.1.0.0/16");
}

TEST_F(Verify, ChecksAreQueuedOnlyWhenThereIsSomethingToCheck) {
    struct when_case {
        const char* name;
        bool verify_routes;
        route_set routes;
        bool listed;
    };
    const when_case cases[] = {
        {"routes not asked for", false, {"10.1.0.0/16"}, false},
        {"no shared entries", true, {}, false},
        {"asked for, with entries", true, {"10.1.0.0/16"}, true},
    };
    for (const when_case& c : cases) {
        SCOPED_TRACE(c.name);
        deployment* dep = routed(c.routes, c.verify_routes);
        // The firewall was never applied: its check waits for that, asked for or not.
        dep->verify_firewall = 1;
        EXPECT_EQ(pass(dep), std::nullopt);
        EXPECT_EQ(began_routes, c.listed);
        EXPECT_FALSE(began_fw);
        free_deployment(dep);
        fake().reset();
    }
}

TEST_F(Verify, RoutesThatChangeWhileTheListingIsReadAreNotJudged) {
    deployment* dep = add_deployment("d");
    dep->verify_routes = 1;
    site* a = add_site(dep, "s1", {"10.1.0.0/16"});
    site* b = add_site(dep, "s2", {"10.2.0.0/16"});
    for (site* s : {a, b}) {
        s->status = SITE_STATUS_UP;
        site_apply_routes(s);
    }
    settle();
    // The listing the worker reads was taken after s2 went down; s1's route is there.
    fake().routes_v4 = {make_os_route("10.1.0.0", 16, nullptr, "utun9")};
    {
        held_listing held;
        advance(verify_test_time(dep) + 6 - now());
        EXPECT_EQ(deployment_verify(dep), nullptr);
        held.wait_started();
        // s2 goes down and up again: its route leaves the host with the next batch and comes
        // back with the one after; the listing was read in between.
        b->status = SITE_STATUS_DOWN;
        site_remove_active_routes(b);
        run_batches(dep);
        b->status = SITE_STATUS_UP;
        site_apply_routes(b);
        run_batches(dep);
        EXPECT_EQ(shared(dep, "10.2.0.0/16").applied, 1);
        held.let_go();
        settle();
    }
    EXPECT_EQ(deployment_verify(dep), nullptr);
    // The next pass judges what is there now.
    fake().routes_v4 = {make_os_route("0.0.0.0", 0, "192.168.1.1", "eth0")};
    EXPECT_EQ(pass(dep), std::string(ROUTE_TEXT) + "10.1.0.0/16");
}

TEST_F(Verify, ARouteChangeNeitherWithdrawsTheCheckNorHidesAMissingRoute) {
    deployment* dep = routed({"10.1.0.0/16"});
    site* s = dep->sites.front();
    fake().routes_v4 = {make_os_route("0.0.0.0", 0, "192.168.1.1", "eth0")};
    {
        held_listing held;
        advance(verify_test_time(dep) + 6 - now());
        EXPECT_EQ(deployment_verify(dep), nullptr);
        held.wait_started();
        // ROUTES from the gateway while the check runs.
        update_dynamic_routes(s, {"10.3.0.0/16"});
        held.let_go();
        settle();
    }
    EXPECT_EQ(deployment_verify(dep), std::string(ROUTE_TEXT) + "10.1.0.0/16");
}

TEST_F(Verify, RouteChangesPostponePassesButNeverStopThem) {
    deployment* dep = routed({"10.1.0.0/16"});
    site* s = dep->sites.front();
    fake().routes_v4 = {make_os_route("10.1.0.0", 16, nullptr, "utun9"),
                        make_os_route("10.3.0.0", 24, nullptr, "utun9"),
                        make_os_route("10.3.2.0", 24, nullptr, "utun9")};
    // ROUTES every two seconds for two minutes, the dynamic set changing each time.
    std::vector<uint64_t> starts;
    uint64_t begin = now();
    for (int i = 0; i < 120; ++i) {
        if (i % 2 == 0)
            update_dynamic_routes(s, {"10.3." + std::to_string(i % 4) + ".0/24"});
        if (tick(dep))
            starts.push_back(now());
    }
    ASSERT_GE(starts.size(), 3u);
    EXPECT_LE(starts.front() - begin, 30u);
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_LE(starts[i] - starts[i - 1], 30u) << i;
    // A change postpones a pass that was close.
    EXPECT_GT(starts[1] - starts[0], 6u);
}

TEST_F(Verify, AResetDetachesAStartedCheckAndWithdrawsAQueuedOne) {
    deployment* dep = routed({"10.1.0.0/16"});
    fake().routes_v4 = {make_os_route("0.0.0.0", 0, "192.168.1.1", "eth0")};
    held_listing held;
    advance(verify_test_time(dep) + 6 - now());
    EXPECT_EQ(deployment_verify(dep), nullptr);
    held.wait_started();
    EXPECT_TRUE(verify_test_routes_running(dep));
    verify_reset(dep);
    EXPECT_FALSE(verify_test_routes_running(dep));
    held.let_go();
    settle();
    // The detached check found the route missing, yet changes nothing.
    EXPECT_FALSE(verify_test_routes_failed(dep));
    EXPECT_EQ(deployment_verify(dep), nullptr);
    EXPECT_EQ(log_count("Could not find route"), 0u);
}

TEST_F(Verify, AFreedDeploymentNeverHearsFromItsChecks) {
    deployment* dep = routed({"10.1.0.0/16"});
    held_listing held;
    advance(verify_test_time(dep) + 6 - now());
    EXPECT_EQ(deployment_verify(dep), nullptr);
    held.wait_started();
    free_deployment(dep);
    held.let_go();
    settle();
    EXPECT_EQ(log_count("Could not find route"), 0u);
}

// Firewall checks: two deployments whose parts make up the set in force.
class VerifyFirewall : public Verify {
protected:
    deployment* a = nullptr;
    deployment* b = nullptr;

    static firewall_rule* block_all() {
        firewall_rule* r = util_record_new<firewall_rule>();
        r->action = FW_ACTION_BLOCK;
        r->direction = FW_DIR_OUT;
        r->hosts.push_back({0, "0.0.0.0"});
        return r;
    }
    static firewall_rule* allow_net(const char* net) {
        firewall_rule* r = util_record_new<firewall_rule>();
        r->action = FW_ACTION_ALLOW;
        r->protocol = FW_PROTO_TCP;
        r->direction = FW_DIR_OUT;
        r->hosts.push_back({16, net});
        r->ports.push_back({22, 22});
        return r;
    }
    deployment* fenced(const char* id, firewall_rule* rule) {
        deployment* dep = add_deployment(id);
        dep->verify_firewall = 1;
        dep->fw_rules.push_back(rule);
        add_site(dep, "s1")->status = SITE_STATUS_UP;
        return dep;
    }
    void SetUp() override {
        Verify::SetUp();
        a = fenced("a", block_all());
        b = fenced("b", allow_net("10.2.0.0"));
        // Checks pass when they are handed exactly what is in force.
        fake().on_verify_firewall = [](const strings& lines, uint32_t) {
            return lines == fake().firewall_lines;
        };
    }
};

TEST_F(VerifyFirewall, TheCheckIsHandedTheWholeSetInForce) {
    deployment_apply_firewall(a);
    deployment_apply_firewall(b);
    ASSERT_TRUE(firewall_test_applied(a) && firewall_test_applied(b));
    fake().clear_calls();
    EXPECT_EQ(pass(a), std::nullopt);
    EXPECT_TRUE(began_fw);
    EXPECT_EQ(pass(b), std::nullopt);
    EXPECT_TRUE(began_fw);
    EXPECT_EQ(calls("apply_firewall "), (strings{"apply_firewall utun9 rules=2 flags=1",
                                                 "apply_firewall utun9 rules=2 flags=1"}));
}

TEST_F(VerifyFirewall, AModifiedSetFailsTheCheck) {
    deployment_apply_firewall(a);
    fake().on_verify_firewall = [](const strings&, uint32_t) { return false; };
    EXPECT_EQ(pass(a), FW_TEXT);
    EXPECT_EQ(log_count("Failed to verify FW rules"), 1u);
}

TEST_F(VerifyFirewall, ASetChangeWithdrawsTheOthersChecks) {
    deployment_apply_firewall(a);
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<bool> hold{true};
    fake().on_verify_firewall = [&](const strings& lines, uint32_t) {
        if (hold.exchange(false)) {
            started.set_value();
            release.get_future().wait();
        }
        return lines == fake().firewall_lines;
    };
    advance(verify_test_time(a) + 6 - now());
    EXPECT_EQ(deployment_verify(a), nullptr);
    started.get_future().wait();
    // b's part joins the set while a's check of the old set runs: that check no longer counts.
    deployment_apply_firewall(b);
    EXPECT_FALSE(verify_test_firewall_running(a));
    release.set_value();
    settle();
    EXPECT_EQ(deployment_verify(a), nullptr);
    EXPECT_FALSE(verify_test_firewall_failed(a));
}

TEST_F(VerifyFirewall, WithBothChecksFailingTheRouteTextIsReported) {
    a->verify_routes = 1;
    site* s = a->sites.front();
    s->routes = {"10.1.0.0/16"};
    site_apply_routes(s);
    settle();
    deployment_apply_firewall(a);
    fake().on_verify_firewall = [](const strings&, uint32_t) { return false; };
    fake().routes_v4 = {make_os_route("0.0.0.0", 0, "192.168.1.1", "eth0")};
    EXPECT_EQ(pass(a), std::string(ROUTE_TEXT) + "10.1.0.0/16");
}

} // namespace
