// The firewall set on a back end whose helpers may hang: each application and reset runs on a
// worker, one at a time, while the loop goes on. A change under way holds the next one (from a
// deployment, the once-a-second check or a leave) until it completed, and its completion does
// what the caller would have done; a deployment freed or a device released meanwhile leaves what
// that change put in force owed (the set without it, or a reset).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <uv.h>

#include "clock.h"
#include "fake_clock.h"
#include "fake_native.h"
#include "firewall.h"
#include "host-firewall.h"
#include "host-verify.h"
#include "host_parts.h"
#include "native.h"
#include "record_builder.h"
#include "site.h"
#include "util.h"

namespace {

using lines = std::vector<std::string>;
using test::fake_clock_nanos;
using test::fake_clock_s;

// Where the fake's applications wait on their worker until the test lets them go on.
class gate {
public:
    // Worker: counts the arrival, then waits until opened (the bound only keeps a broken test
    // from hanging).
    void pass() {
        std::unique_lock<std::mutex> hold(m_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait_for(hold, std::chrono::seconds(60), [this] { return open_; });
    }
    // Test: waits until n applications arrived.
    bool arrived(int n) {
        std::unique_lock<std::mutex> hold(m_);
        return cv_.wait_for(hold, std::chrono::seconds(60), [&] { return arrived_ >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> hold(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Test, while no application waits: the next ones are held again, counted from none.
    void close() {
        std::lock_guard<std::mutex> hold(m_);
        open_ = false;
        arrived_ = 0;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

firewall_rule* block_all() {
    firewall_rule* r = util_record_new<firewall_rule>();
    r->action = FW_ACTION_BLOCK;
    r->protocol = FW_PROTO_ANY;
    r->direction = FW_DIR_OUT;
    r->hosts.push_back({0, "0.0.0.0"});
    return r;
}

class OffLoop : public ::testing::Test {
protected:
    struct loop* lp = test::make_loop({.api = test::fake().api_off_loop()});
    control_conn* conn = test::add_conn(lp);
    test::fake_native& fake = test::fake();
    gate held;

    void SetUp() override {
        fake_clock_s = 1000000000;
        clock_set_source(fake_clock_nanos);
        util_copy_text(lp->ifname, "utun9");
        fake.reset();
        fake.on_apply_firewall = [this](const lines&, uint32_t) {
            held.pass();
            return true;
        };
    }
    void TearDown() override {
        held.open();
        settle();
        while (!lp->deployments.empty())
            undeploy(lp->deployments.front());
        settle();
        firewall_set_forget(lp);
        settle();
        test::free_loop(lp);
        fake.reset();
        clock_set_source(nullptr);
    }
    // A deployment with one site up and a ringfence.
    deployment* add_deployment(const char* id) {
        deployment* dep = test::add_deployment(conn, id);
        test::add_site(dep, (std::string("s") + id).c_str())->status = SITE_STATUS_UP;
        dep->fw_rules = {block_all()};
        return dep;
    }
    void undeploy(deployment* dep) {
        lp->deployments.remove(dep);
        deployment_free(dep);
    }
    // Runs the loop until no change is under way (completions and what they start).
    void settle() {
        while (firewall_test_busy(lp))
            uv_run(lp->uv, UV_RUN_ONCE);
    }
    // The application of a held on its worker, the test's thread free meanwhile.
    void hold_first(deployment* dep) {
        deployment_apply_firewall(dep);
        ASSERT_TRUE(held.arrived(1));
        ASSERT_TRUE(firewall_test_busy(lp));
    }
};

// While the first deployment's part goes in, the second one's waits, and so does every check: one
// set_fw at a time, no second copy of the one under way. Once it completed, the next goes in.
TEST_F(OffLoop, AChangeUnderWayHoldsTheNextUntilItCompleted) {
    deployment* a = add_deployment("a");
    deployment* b = add_deployment("b");
    ASSERT_NO_FATAL_FAILURE(hold_first(a));
    for (int tick = 0; tick < 3; ++tick) {
        deployment_apply_firewall(a);
        deployment_apply_firewall(b);
        firewall_set_check(lp);
    }
    EXPECT_EQ(fake.calls(), lines{"apply_firewall utun9 rules=1 flags=0"});
    EXPECT_FALSE(firewall_test_applied(a));
    firewall_rule_list copy;
    uint32_t flags = 0;
    EXPECT_FALSE(firewall_set_copy(lp, &copy, &flags));

    held.open();
    settle();
    EXPECT_TRUE(firewall_test_applied(a) && firewall_test_in_set(a));
    EXPECT_TRUE(firewall_set_copy(lp, &copy, &flags));
    deployment_apply_firewall(b);
    settle();
    EXPECT_TRUE(firewall_test_applied(b));
    EXPECT_EQ(fake.calls(), (lines{"apply_firewall utun9 rules=1 flags=0",
                                   "apply_firewall utun9 rules=2 flags=0"}));
}

// A firewall check compares the host with the set in force: none starts while the set changes.
TEST_F(OffLoop, NoFirewallCheckStartsWhileTheSetChanges) {
    deployment* a = add_deployment("a");
    deployment* b = add_deployment("b");
    a->verify_firewall = 1;
    held.open();
    deployment_apply_firewall(a);
    settle();
    ASSERT_TRUE(firewall_test_in_set(a));
    held.close();
    ASSERT_NO_FATAL_FAILURE(hold_first(b));
    fake_clock_s += 60;
    EXPECT_EQ(deployment_verify(a), nullptr);
    EXPECT_FALSE(verify_test_firewall_running(a));

    held.open();
    settle();
    fake_clock_s += 60;
    EXPECT_EQ(deployment_verify(a), nullptr);
    EXPECT_TRUE(verify_test_firewall_running(a));
    while (verify_test_firewall_running(a))
        uv_run(lp->uv, UV_RUN_ONCE);
    EXPECT_FALSE(verify_test_firewall_failed(a));
}

// An update while the deployment's part goes in: that part carries what the deployment asked for
// before, and is made again once it is in.
TEST_F(OffLoop, AnUpdateWhileItsPartGoesInIsTakenUpAfter) {
    deployment* a = add_deployment("a");
    ASSERT_NO_FATAL_FAILURE(hold_first(a));
    // The update names a default DNS server: the set is to carry the DNS redirect.
    a->dns_domains = {"dns.server.10.0.0.53.default"};
    firewall_mark_stale(a);
    firewall_refresh(a);
    held.open();
    settle();
    ASSERT_TRUE(firewall_test_in_set(a));
    EXPECT_TRUE(firewall_test_stale(a));
    firewall_refresh(a);
    settle();
    EXPECT_FALSE(firewall_test_stale(a));
    lines calls = fake.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), "apply_firewall utun9 rules=1 flags=0");
    EXPECT_EQ(calls.back(), "apply_firewall utun9 rules=1 flags=4");
}

// An update while a refresh of the deployment's part is under way: the refresh makes what the
// update before asked for, so the deployment stays stale and its next check makes its share
// again.
TEST_F(OffLoop, AnUpdateWhileItsRefreshRunsIsTakenUpAfter) {
    deployment* a = add_deployment("a");
    held.open();
    deployment_apply_firewall(a);
    settle();
    ASSERT_TRUE(firewall_test_in_set(a));
    held.close();
    // The first update names a default DNS server: the refresh is to carry the redirect.
    a->dns_domains = {"dns.server.10.0.0.53.default"};
    firewall_mark_stale(a);
    firewall_refresh(a);
    ASSERT_TRUE(held.arrived(1));
    // The second, while the refresh runs, takes it away again.
    a->dns_domains.clear();
    firewall_mark_stale(a);
    held.open();
    settle();
    EXPECT_TRUE(firewall_test_stale(a));
    EXPECT_EQ(fake.calls().back(), "apply_firewall utun9 rules=1 flags=4");
    firewall_refresh(a);
    settle();
    EXPECT_FALSE(firewall_test_stale(a));
    EXPECT_EQ(fake.calls().back(), "apply_firewall utun9 rules=1 flags=0");
}

// Under a held ringfence, a device released while the first part still goes in keeps that part:
// no reset follows, and the set is owed so that it goes in again after.
TEST_F(OffLoop, AHeldRingfenceStillGoingInAtTheReleaseIsHeld) {
    ASSERT_EQ(setenv("CORVALE_RINGFENCE_HOLD", "1", 1), 0);
    deployment* a = add_deployment("a");
    ASSERT_NO_FATAL_FAILURE(hold_first(a));
    firewall_set_device_released(lp);
    held.open();
    settle();
    unsetenv("CORVALE_RINGFENCE_HOLD");
    EXPECT_TRUE(firewall_test_in_set(a));
    for (const std::string& call : fake.calls())
        EXPECT_EQ(call.find("reset_firewall"), std::string::npos) << call;
}

// What went in for a deployment or a set that is gone by the time it completed stays owed: the set
// of the parts as they stand, or the reset when none is left.
struct gone_case {
    const char* name;
    // Another deployment's part is in the set before the held change begins.
    bool other_in_set;
    // How the change's cause goes while it runs: freed, or the device released.
    bool device_released;
    lines after;
};

class WhileItRuns : public OffLoop, public ::testing::WithParamInterface<gone_case> {};

TEST_P(WhileItRuns, WhatWentInIsOwed) {
    const gone_case& c = GetParam();
    deployment* other = add_deployment("other");
    deployment* a = add_deployment("a");
    if (c.other_in_set) {
        held.open();
        deployment_apply_firewall(other);
        settle();
        ASSERT_TRUE(firewall_test_in_set(other));
        held.close();
    }
    fake.clear_calls();
    ASSERT_NO_FATAL_FAILURE(hold_first(a));
    if (c.device_released)
        firewall_set_device_released(lp);
    else
        undeploy(a);
    held.open();
    settle();
    firewall_set_check(lp);
    settle();
    EXPECT_EQ(fake.calls(), c.after);
    EXPECT_FALSE(firewall_test_busy(lp));
}

INSTANTIATE_TEST_SUITE_P(
    , WhileItRuns,
    ::testing::Values(
        // a's part alone went in after a was freed: the reset follows.
        gone_case{
            "FreedAlone", false, false, {"apply_firewall utun9 rules=1 flags=0", "reset_firewall"}},
        // a's part went in beside other's: the set of other alone follows.
        gone_case{"FreedBesideAnother",
                  true,
                  false,
                  {"apply_firewall utun9 rules=2 flags=0", "apply_firewall utun9 rules=1 flags=0"}},
        // The device went (the firewall reset with it) while a's part went in: a reset follows.
        gone_case{"DeviceReleased",
                  true,
                  true,
                  {"apply_firewall utun9 rules=2 flags=0", "reset_firewall"}}),
    [](const ::testing::TestParamInfo<gone_case>& info) { return std::string(info.param.name); });

} // namespace
