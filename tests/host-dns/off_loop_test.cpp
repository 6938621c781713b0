// The DNS settings on a back end whose helpers may hang: get_dns, set_dns and reset_dns run on a
// worker, one at a time, while the loop goes on. A set_dns under way holds every other change of
// the settings (the owner's retry, the in-force check) until it completed; a release or the
// device's release meanwhile leaves the reset owed, and it follows the set_dns.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <uv.h>

#include "fake_native.h"
#include "host-dns.h"
#include "host_parts.h"
#include "native.h"
#include "record_builder.h"
#include "site.h"

namespace {

using lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Where the fake's set_dns waits on its worker until the test lets it go on.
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
    // Test: whether one arrived within the wait.
    bool arrived_within(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> hold(m_);
        return cv_.wait_for(hold, wait, [&] { return arrived_ >= 1; });
    }
    void open() {
        std::lock_guard<std::mutex> hold(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

class DnsOffLoop : public ::testing::Test {
protected:
    struct loop* lp = test::make_loop({.api = test::fake().api_off_loop(), .device = "utun9"});
    control_conn* conn = test::add_conn(lp);
    test::fake_native& fake = test::fake();
    gate held;

    void SetUp() override {
        fake.reset();
        fake.on_set_dns = [this] {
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
        test::free_loop(lp);
        fake.reset();
    }
    deployment* add_deployment(const char* id) {
        deployment* dep = test::add_deployment(conn, id);
        test::add_site(dep, (std::string("s") + id).c_str())->status = SITE_STATUS_UP;
        dep->dns_servers = {"10.0.0.53"};
        dep->dns_domains = {"corp.example"};
        return dep;
    }
    void undeploy(deployment* dep) {
        lp->deployments.remove(dep);
        deployment_free(dep);
    }
    // Runs the loop until no run is under way (completions and what they start).
    void settle() {
        while (dns_settings_test_busy(lp))
            uv_run(lp->uv, UV_RUN_ONCE);
    }
    // The deployment's application until its set_dns waits on its worker; the get_dns before
    // it completes on the loop meanwhile.
    void hold_set_dns(deployment* dep) {
        deployment_apply_dns(dep);
        bool arrived = false;
        for (auto end = std::chrono::steady_clock::now() + 60s;
             !arrived && std::chrono::steady_clock::now() < end;) {
            (void)uv_run(lp->uv, UV_RUN_NOWAIT);
            arrived = held.arrived_within(1ms);
        }
        ASSERT_TRUE(arrived);
        ASSERT_TRUE(dns_settings_test_busy(lp));
    }
    lines dns_calls() const {
        lines out;
        for (const std::string& call : fake.calls())
            if (call.rfind("set_dns", 0) == 0 || call.rfind("reset_dns", 0) == 0 ||
                call.rfind("get_dns", 0) == 0)
                out.push_back(call);
        return out;
    }
};

const lines APPLIED = {"get_dns_servers utun9",
                       "set_dns utun9 servers=10.0.0.53 domains=corp.example"};

// While set_dns runs, neither the owner's check nor the in-force check starts a second copy.
TEST_F(DnsOffLoop, ASetDnsUnderWayHoldsEveryOtherChange) {
    deployment* a = add_deployment("a");
    ASSERT_NO_FATAL_FAILURE(hold_set_dns(a));
    // Another program rewrote the settings meanwhile, as far as the back end can tell.
    fake.dns_in_force_result = false;
    for (int tick = 0; tick < 3; ++tick) {
        dns_settings_check(lp);
        deployment_apply_dns(a);
    }
    EXPECT_EQ(dns_calls(), APPLIED);
    EXPECT_FALSE(dns_settings_test_applied(lp));

    fake.dns_in_force_result = true;
    held.open();
    settle();
    EXPECT_TRUE(dns_settings_test_applied(lp));
    EXPECT_EQ(dns_settings_test_owner(lp), a);
    EXPECT_EQ(dns_calls(), APPLIED);
}

// What set_dns put in force for an owner gone by its completion is reset after it.
struct gone_case {
    const char* name;
    // The device went (and the settings with it), or the owner was freed.
    bool device_released;
};

class DnsWhileItRuns : public DnsOffLoop, public ::testing::WithParamInterface<gone_case> {};

TEST_P(DnsWhileItRuns, TheResetFollowsTheSetDns) {
    deployment* a = add_deployment("a");
    ASSERT_NO_FATAL_FAILURE(hold_set_dns(a));
    if (GetParam().device_released)
        dns_settings_device_released(lp);
    else
        undeploy(a);
    EXPECT_TRUE(dns_settings_test_reset_pending(lp));
    EXPECT_EQ(dns_calls(), APPLIED);

    held.open();
    settle();
    lines after = APPLIED;
    after.emplace_back("reset_dns");
    EXPECT_EQ(dns_calls(), after);
    EXPECT_FALSE(dns_settings_test_reset_pending(lp));
    EXPECT_FALSE(dns_settings_test_applied(lp));
    EXPECT_EQ(dns_settings_test_owner(lp), nullptr);
}

INSTANTIATE_TEST_SUITE_P(, DnsWhileItRuns,
                         ::testing::Values(gone_case{"OwnerFreed", false},
                                           gone_case{"DeviceReleased", true}),
                         [](const ::testing::TestParamInfo<gone_case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
