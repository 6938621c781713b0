// The resets of the device's release, in-process with the recording back end: the host's DNS
// settings and firewall rules of the service are in force or their reset is owed, also when no
// deployment is left, until a reset succeeded.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_part.h"
#include "fake_clock.h"
#include "firewall.h"
#include "host-dns.h"
#include "host-firewall.h"
#include "host_parts.h"
#include "loop-device.h"
#include "loop-packets.h"
#include "loop.h"
#include "loop_fixture.h"
#include "util.h"

namespace {

using test::fake;
using ticks = std::vector<uint64_t>;

using test::fake_clock;
using test::fake_clock_nanos;
using test::fake_clock_s;

class OwedResets : public test::loop_fixture {
protected:
    // A deployment whose site is up, with its DNS settings and its firewall rules in force.
    deployment* deployment_in_force() {
        deployment* dep = add_deployment("d");
        site* s = add_site(dep, "d-s");
        s->status = SITE_STATUS_UP;
        dep->dns_servers = {"10.0.0.53"};
        firewall_rule* block = util_record_new<firewall_rule>();
        block->action = FW_ACTION_BLOCK;
        block->protocol = FW_PROTO_ANY;
        block->direction = FW_DIR_OUT;
        block->hosts.push_back({0, "0.0.0.0"});
        dep->fw_rules.push_back(block);
        deployment_apply_dns(dep);
        deployment_apply_firewall(dep);
        return dep;
    }
    static size_t count(const std::string& call) { return calls(call).size(); }
    // The device open again, as a site's connection opens it.
    void device_opened() {
        test::device_set_open(lp, true);
        util_copy_text(lp->ifname, "utun9");
    }
};

// Each reset fails at the device's release, then the last deployment goes (as at undeploy): the
// once-a-second check tries a failed one again after the back-off's first wait, and once it went
// through, never again; a reset that went through at the release is not repeated.
TEST_F(OwedResets, AResetThatFailsAtTheDevicesReleaseIsTriedAgainUntilItSucceeded) {
    struct owed_case {
        const char* name;
        bool dns_fails;
        bool firewall_fails;
    };
    const owed_case cases[] = {
        {"DNS", true, false},
        {"firewall", false, true},
        {"both", true, true},
    };
    for (const owed_case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint64_t t0 = 1000000;
        fake_clock clock(t0);
        fake().reset();
        device_opened();
        deployment* dep = deployment_in_force();
        ASSERT_EQ(count("set_dns"), 1u);
        ASSERT_EQ(count("apply_firewall"), 1u);

        fake().reset_dns_result = !c.dns_fails;
        fake().reset_firewall_result = !c.firewall_fails;
        fake().clear_calls();
        loop_device_down(lp);
        EXPECT_EQ(count("reset_dns"), 1u);
        EXPECT_EQ(count("reset_firewall"), 1u);
        free_deployment(dep);
        ASSERT_TRUE(lp->deployments.empty());

        // The failed ones go through at their next attempt.
        fake().reset_dns_result = true;
        fake().reset_firewall_result = true;
        ticks dns_at, firewall_at;
        for (uint64_t t = 0; t < 120; ++t) {
            fake_clock_s = t0 + t;
            size_t dns_before = count("reset_dns");
            size_t firewall_before = count("reset_firewall");
            loop_check_deployments(lp);
            if (count("reset_dns") != dns_before)
                dns_at.push_back(t);
            if (count("reset_firewall") != firewall_before)
                firewall_at.push_back(t);
        }
        EXPECT_EQ(dns_at, c.dns_fails ? ticks{1} : ticks{});
        EXPECT_EQ(firewall_at, c.firewall_fails ? ticks{1} : ticks{});
        EXPECT_EQ(count("set_dns") + count("apply_firewall"), 0u);
    }
}

// A set applied after the device came back replaced the rules whose reset failed: the owed
// reset would undo it and is not tried against it.
TEST_F(OwedResets, AFirewallSetAppliedSinceSettlesTheOwedReset) {
    constexpr uint64_t t0 = 2000000;
    fake_clock clock(t0);
    deployment* dep = deployment_in_force();
    fake().reset_firewall_result = false;
    loop_device_down(lp);
    fake().reset_firewall_result = true;
    device_opened();
    deployment_apply_firewall(dep);
    ASSERT_TRUE(firewall_test_applied(dep));
    fake().clear_calls();
    for (uint64_t t = 0; t < 120; ++t) {
        fake_clock_s = t0 + t;
        loop_check_deployments(lp);
    }
    EXPECT_EQ(count("reset_firewall"), 0u);
    // Freed as the last part, the set is reset as ever.
    free_deployment(dep);
    EXPECT_EQ(count("reset_firewall"), 1u);
}

} // namespace
