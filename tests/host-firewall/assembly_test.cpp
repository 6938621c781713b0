// Firewall rule assembly with the recording back end: the allowances of a fixture deployment in
// their order without repeats, when the rules are due, and the one service-wide set of several
// deployments (joined, left, forgotten with the device, recovered after a failed application or a
// time-out, with the back-off between attempts).
#include <algorithm>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "command.h"
#include "control.h"

#include "clock.h"
#include "device_part.h"
#include "fake_clock.h"
#include "fake_native.h"
#include "firewall.h"
#include "host-firewall.h"
#include "host-verify.h"
#include "host_parts.h"
#include "loop-device.h"
#include "loop-packets.h"
#include "native.h"
#include "record_builder.h"
#include "site.h"
#include "util.h"

namespace {

using lines = std::vector<std::string>;

firewall_rule* rule(uint8_t action, uint8_t protocol, uint8_t direction, const char* address,
                    uint8_t prefix, std::vector<port_range> ports = {}) {
    firewall_rule* r = util_record_new<firewall_rule>();
    r->action = action;
    r->protocol = protocol;
    r->direction = direction;
    r->flag = protocol == FW_PROTO_ICMP || protocol == FW_PROTO_ICMPV6;
    r->hosts.push_back({prefix, address});
    r->ports = std::move(ports);
    return r;
}

sockaddr_storage socket_address(const char* text) {
    sockaddr_storage ss{};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, text, &in->sin_addr) == 1)
        ss.ss_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1)
        ss.ss_family = AF_INET6;
    return ss;
}

lines lines_of(const firewall_rule_list& list) {
    return generate_set_fw_rules(list.rules);
}

// The service's clock (fake_clock.h): the back-off of failed applications follows it, and a
// helper that hangs until its time-out moves it on.
using test::fake_clock_nanos;
using test::fake_clock_s;

class Assembly : public ::testing::Test {
protected:
    struct loop* lp = test::make_loop({.api = test::fake().api()});
    control_conn* conn = test::add_conn(lp);
    test::fake_native& fake = test::fake();

    void SetUp() override {
        fake_clock_s = 1000000000;
        clock_set_source(fake_clock_nanos);
        util_copy_text(lp->ifname, "utun9");
        fake.apply_firewall_result = true;
        fake.on_apply_firewall = nullptr;
        fake.clear_calls();
    }
    void TearDown() override {
        while (!lp->deployments.empty())
            undeploy(lp->deployments.front());
        firewall_set_forget(lp);
        test::free_loop(lp);
        fake.on_apply_firewall = nullptr;
        clock_set_source(nullptr);
    }
    // Past the longest wait after a failed application.
    static void wait_out_back_off() { fake_clock_s += 64; }

    // A deployment in the service's list whose sites are all up.
    deployment* add_deployment(const char* id) { return test::add_deployment(conn, id); }
    site* add_site(deployment* dep, const char* id, uint8_t status = SITE_STATUS_UP) {
        site* s = test::add_site(dep, id);
        s->status = status;
        return s;
    }
    gateway* add_gateway(site* s, const char* host, uint16_t port, uint8_t protocol) {
        return test::add_gateway(s, host, host, port, protocol);
    }
    // Takes the deployment out of the list and frees it, as undeploy does.
    void undeploy(deployment* dep) {
        lp->deployments.remove(dep);
        deployment_free(dep);
    }
    std::vector<std::string> calls() { return fake.calls(); }
};

// The fixture deployment: every kind of allowance, with repeats and hosts that give none.
TEST_F(Assembly, AllowancesComeInOrderWithoutRepeats) {
    deployment* dep = add_deployment("d");
    dep->controllers = {"https://ctrl.example:8443/portal",
                        "ctrl2.example",
                        "ctrl3.example:8443",
                        "127.0.0.1:9000",
                        "[::1]:8443",
                        "localhost",
                        "x://"};
    site* s1 = add_site(dep, "s1");
    gateway* g1 = add_gateway(s1, "gw1.example", 443, GATEWAY_PROTO_TLS | GATEWAY_PROTO_DTLS);
    // The gateway's own look-up gave another address in use and a queue.
    g1->addr = socket_address("198.51.100.21");
    g1->queue.push_back({socket_address("198.51.100.20"), 0});
    g1->queue.push_back({socket_address("198.51.100.22"), 0});
    add_gateway(s1, "198.51.100.30", 8443, GATEWAY_PROTO_DTLS);
    s1->excluded_routes = {"10.20.0.0/16", "10.30.0.0/33", "noslash"};
    site* s2 = add_site(dep, "s2");
    s2->spa_mode = "udp-tcp"; // the knock ports for every controller and gateway address
    add_gateway(s2, "localhost", 443, GATEWAY_PROTO_TLS);
    add_gateway(s2, "gw1.example", 443, GATEWAY_PROTO_TLS);
    s2->excluded_routes = {"fd00:20::/64"};

    allowance_addresses addrs;
    addrs.dns = {"192.0.2.53", "192.0.2.54", "192.0.2.53"};
    addrs.of_host = [](const char* host) -> std::vector<std::string> {
        std::string h = host;
        if (h == "ctrl.example" || h == "ctrl3.example")
            return {"198.51.100.10"};
        if (h == "ctrl2.example")
            return {"198.51.100.11", "2001:db8::11"};
        if (h == "gw1.example")
            return {"198.51.100.20"};
        if (h == "198.51.100.30")
            return {"198.51.100.30"};
        ADD_FAILURE() << "addresses asked for " << h;
        return {};
    };
    lines expected = {
        "allow;out;true;192.0.2.53;udp;53;53",
        "allow;out;true;192.0.2.53;tcp;53;53",
        "allow;out;true;192.0.2.54;udp;53;53",
        "allow;out;true;192.0.2.54;tcp;53;53",
        "allow;out;true;198.51.100.10;udp;53;53",
        "allow;out;true;198.51.100.10;udp;443;443",
        "allow;out;false;198.51.100.10;tcp;8443;8443",
        "allow;out;true;198.51.100.11;udp;53;53",
        "allow;out;true;198.51.100.11;udp;443;443",
        "allow;out;false;198.51.100.11;tcp;443;443",
        "allow;out;true;2001:db8::11;udp;53;53",
        "allow;out;true;2001:db8::11;udp;443;443",
        "allow;out;false;2001:db8::11;tcp;443;443",
        "allow;out;true;198.51.100.20;udp;53;53",
        "allow;out;true;198.51.100.20;udp;443;443",
        "allow;out;false;198.51.100.20;tcp;443;443",
        "allow;out;false;198.51.100.20;udp;443;443",
        "allow;out;true;198.51.100.21;udp;53;53",
        "allow;out;true;198.51.100.21;udp;443;443",
        "allow;out;false;198.51.100.21;tcp;443;443",
        "allow;out;false;198.51.100.21;udp;443;443",
        "allow;out;true;198.51.100.22;udp;53;53",
        "allow;out;true;198.51.100.22;udp;443;443",
        "allow;out;false;198.51.100.22;tcp;443;443",
        "allow;out;false;198.51.100.22;udp;443;443",
        "allow;out;true;198.51.100.30;udp;53;53",
        "allow;out;true;198.51.100.30;udp;443;443",
        "allow;out;false;198.51.100.30;udp;8443;8443",
        "allow;out;false;10.20.0.0/16;;;",
        "allow;out;false;fd00:20::/64;;;",
    };
    EXPECT_EQ(lines_of(firewall_allowances(dep, addrs)), expected);
}

TEST_F(Assembly, AllowancesAreOneHostRulesThatCompareByEveryField) {
    firewall_rule_list list;
    firewall_append_allowance(list, FW_PROTO_TCP, "fd00::1", 443, 0);
    firewall_append_allowance(list, FW_PROTO_TCP, "fd00::1", 443, 0);
    firewall_append_allowance(list, FW_PROTO_TCP, "fd00::1", 443, 1);
    firewall_append_allowance(list, FW_PROTO_UDP, "fd00::1", 443, 0);
    firewall_append_allowance(list, FW_PROTO_ANY, "10.0.0.0", 8, 0);
    firewall_append_allowance(list, FW_PROTO_ANY, "10.0.0.0", 16, 0);
    ASSERT_EQ(list.rules.size(), 5u);
    const firewall_rule* r = list.rules[0];
    EXPECT_EQ(r->action, FW_ACTION_ALLOW);
    EXPECT_EQ(r->direction, FW_DIR_OUT);
    ASSERT_EQ(r->hosts.size(), 1u);
    EXPECT_EQ(r->hosts[0].prefix, 128);
    ASSERT_EQ(r->ports.size(), 1u);
    EXPECT_EQ(r->ports[0].low, 443);
    EXPECT_EQ(r->ports[0].high, 443);
    EXPECT_TRUE(list.rules[3]->ports.empty());
    EXPECT_EQ(list.rules[3]->hosts[0].prefix, 8);
    EXPECT_NE(firewall_rule_cmp(list.rules[3], list.rules[4]), 0);
    firewall_rule_list copy;
    copy.rules.push_back(firewall_rule_copy(list.rules[0]));
    EXPECT_EQ(firewall_rule_cmp(copy.rules[0], list.rules[0]), 0);
    copy.rules[0]->ports.push_back({80, 80});
    EXPECT_NE(firewall_rule_cmp(copy.rules[0], list.rules[0]), 0);
}

// The rules go in force once, when the last site is up, behind the allowances.
TEST_F(Assembly, RulesWaitForEverySiteAndFollowTheAllowances) {
    deployment* dep = add_deployment("d");
    site* s1 = add_site(dep, "s1");
    gateway* gw = add_gateway(s1, "gw1.example", 443, GATEWAY_PROTO_TLS);
    gw->addr = socket_address("198.51.100.20");
    site* s2 = add_site(dep, "s2", SITE_STATUS_CONNECTING);
    s2->excluded_routes = {"10.20.0.0/16"};
    dep->fw_rules = {
        rule(FW_ACTION_BLOCK, FW_PROTO_ICMP, FW_DIR_IN, "10.1.0.1", 32, {{3, 4}}),
        rule(FW_ACTION_ALLOW, FW_PROTO_TCP, FW_DIR_OUT, "10.1.0.0", 16, {{22, 22}, {80, 81}}),
        rule(FW_ACTION_BLOCK, FW_PROTO_ANY, FW_DIR_OUT, "0.0.0.0", 0)};
    deployment_apply_firewall(dep);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(firewall_test_applied(dep));

    s2->status = SITE_STATUS_UP;
    deployment_apply_firewall(dep);
    EXPECT_EQ(calls(), lines{"apply_firewall utun9 rules=5 flags=0"});
    EXPECT_EQ(fake.firewall_lines, (lines{
                                       "allow;out;false;198.51.100.20;tcp;443;443",
                                       "allow;out;false;10.20.0.0/16;;;",
                                       "block;in;true;10.1.0.1;icmp;3;3",
                                       "block;in;true;10.1.0.1;icmp;4;4",
                                       "allow;out;false;10.1.0.0/16;tcp;22;22",
                                       "allow;out;false;10.1.0.0/16;tcp;80;81",
                                       "block;out;false;0.0.0.0/0;;;",
                                   }));
    EXPECT_TRUE(firewall_test_applied(dep));
    EXPECT_TRUE(firewall_test_in_set(dep));

    // Applied once: the once-a-second check does nothing more.
    fake.clear_calls();
    deployment_apply_firewall(dep);
    EXPECT_TRUE(calls().empty());

    // What verification gets is what was applied.
    firewall_rule_list copy;
    uint32_t flags = 99;
    ASSERT_TRUE(firewall_set_copy(lp, &copy, &flags));
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(generate_set_fw_rules(copy.rules), fake.firewall_lines);
}

TEST_F(Assembly, WhatIsDueDependsOnRulesAndDefaultDns) {
    deployment* none = add_deployment("none");
    add_site(none, "s");
    none->dns_domains = {"corp.example", "dns.server.10.0.0.53.corp.example"};
    deployment_apply_firewall(none);
    EXPECT_TRUE(calls().empty());

    // A default DNS entry alone: no rules at all, only the redirect.
    deployment* dns = add_deployment("dns");
    site* s = add_site(dns, "s");
    add_gateway(s, "gw1.example", 443, GATEWAY_PROTO_TLS)->addr = socket_address("198.51.100.20");
    dns->dns_domains = {"dns.server.10.0.0.53.default"};
    deployment_apply_firewall(dns);
    EXPECT_EQ(calls(), lines{"apply_firewall utun9 rules=0 flags=4"});
    EXPECT_TRUE(firewall_test_applied(dns));

    // A deployment without sites passes the sites test.
    fake.clear_calls();
    deployment* bare = add_deployment("bare");
    bare->fw_rules = {rule(FW_ACTION_BLOCK, FW_PROTO_ANY, FW_DIR_OUT, "0.0.0.0", 0)};
    deployment_apply_firewall(bare);
    EXPECT_EQ(calls(), lines{"apply_firewall utun9 rules=1 flags=4"});
}

TEST_F(Assembly, FailedApplicationIsTriedAgain) {
    deployment* dep = add_deployment("d");
    add_site(dep, "s");
    dep->fw_rules = {rule(FW_ACTION_BLOCK, FW_PROTO_ANY, FW_DIR_OUT, "0.0.0.0", 0)};
    verify_test_fail_firewall(dep);
    fake.apply_firewall_result = false;
    deployment_apply_firewall(dep);
    EXPECT_FALSE(firewall_test_applied(dep));
    EXPECT_FALSE(firewall_test_in_set(dep));
    EXPECT_FALSE(verify_test_firewall_failed(dep));
    firewall_rule_list copy;
    uint32_t flags = 0;
    EXPECT_FALSE(firewall_set_copy(lp, &copy, &flags));

    // Not at once (the fence was tried after the failure, and failed too): after the back-off
    // of the first failure, a second.
    fake.apply_firewall_result = true;
    deployment_apply_firewall(dep);
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_FALSE(firewall_test_applied(dep));
    fake_clock_s += 1;
    deployment_apply_firewall(dep);
    EXPECT_EQ(calls().size(), 3u);
    EXPECT_TRUE(firewall_test_applied(dep));
}

// The first ringfence cannot go in, twice: the fence goes in at the first failure, with only
// what the tunnels need (no rules of the deployment, no excluded network), and stays without
// being applied again until the full set replaces it. A deployment freed while only its fence
// holds takes the fence along.
TEST_F(Assembly, TheFenceHoldsWhileTheFirstRingfenceIsOwed) {
    for (bool undeployed : {false, true}) {
        SCOPED_TRACE(undeployed ? "undeployed while fenced" : "full set later");
        deployment* dep = add_deployment("d");
        site* s = add_site(dep, "s");
        s->excluded_routes = {"10.50.0.0/16"};
        add_gateway(s, "gw", 443, GATEWAY_PROTO_TLS)->addr = socket_address("198.51.100.1");
        dep->fw_rules = {
            rule(FW_ACTION_ALLOW, FW_PROTO_TCP, FW_DIR_OUT, "10.1.0.0", 16, {{22, 22}}),
            rule(FW_ACTION_BLOCK, FW_PROTO_ANY, FW_DIR_OUT, "0.0.0.0", 0)};
        int refusals = 2;
        std::vector<lines> fences;
        fake.on_apply_firewall = [&](const lines& set, uint32_t flags) {
            if (flags & FW_FLAG_FENCE) {
                fences.push_back(set);
                return true;
            }
            return refusals-- <= 0;
        };
        fake.clear_calls();
        deployment_apply_firewall(dep);
        EXPECT_EQ(calls(), (lines{"apply_firewall utun9 rules=4 flags=0",
                                  "apply_firewall utun9 rules=1 flags=8"}));
        EXPECT_EQ(fences, (std::vector<lines>{{"allow;out;false;198.51.100.1;tcp;443;443"}}));
        EXPECT_TRUE(firewall_test_fenced(lp));
        EXPECT_FALSE(firewall_test_applied(dep));
        firewall_rule_list copy;
        uint32_t flags = 0;
        EXPECT_FALSE(firewall_set_copy(lp, &copy, &flags)) << "the fence is no set to verify";

        if (undeployed) {
            fake.clear_calls();
            undeploy(dep);
            EXPECT_EQ(calls(), lines{"reset_firewall"});
            EXPECT_FALSE(firewall_test_fenced(lp));
            fake.on_apply_firewall = nullptr;
            continue;
        }
        fake_clock_s += 1;
        fake.clear_calls();
        deployment_apply_firewall(dep);
        EXPECT_EQ(calls(), lines{"apply_firewall utun9 rules=4 flags=0"}) << "the fence stays";
        EXPECT_TRUE(firewall_test_fenced(lp));
        fake_clock_s += 2;
        deployment_apply_firewall(dep);
        EXPECT_TRUE(firewall_test_applied(dep));
        EXPECT_FALSE(firewall_test_fenced(lp));
        EXPECT_EQ(
            fake.firewall_lines,
            (lines{"allow;out;false;198.51.100.1;tcp;443;443", "allow;out;false;10.50.0.0/16;;;",
                   "allow;out;false;10.1.0.0/16;tcp;22;22", "block;out;false;0.0.0.0/0;;;"}));
        EXPECT_EQ(fences.size(), 1u);
        fake.on_apply_firewall = nullptr;
        undeploy(dep);
        firewall_set_forget(lp);
        fake_clock_s += 64;
    }
}

// Two deployments share the host's one firewall: the set holds both, and freeing one keeps the
// other's allowances and rules in force.
class ServiceWideSet : public Assembly {
protected:
    deployment* a = nullptr;
    deployment* b = nullptr;

    void SetUp() override {
        Assembly::SetUp();
        a = add_deployment("a");
        add_gateway(add_site(a, "sa"), "gwa", 443, GATEWAY_PROTO_TLS)->addr =
            socket_address("198.51.100.1");
        a->fw_rules = {rule(FW_ACTION_ALLOW, FW_PROTO_TCP, FW_DIR_OUT, "10.1.0.0", 16, {{22, 22}}),
                       rule(FW_ACTION_BLOCK, FW_PROTO_ANY, FW_DIR_OUT, "0.0.0.0", 0)};
        b = add_deployment("b");
        site* sb = add_site(b, "sb");
        add_gateway(sb, "gwb", 4433, GATEWAY_PROTO_DTLS)->addr = socket_address("198.51.100.2");
        // Both reach the same gateway address on the same port: one allowance.
        add_gateway(sb, "gwa", 443, GATEWAY_PROTO_TLS)->addr = socket_address("198.51.100.1");
        b->fw_rules = {rule(FW_ACTION_ALLOW, FW_PROTO_UDP, FW_DIR_OUT, "10.2.0.0", 16, {{53, 53}})};
        b->dns_domains = {"dns.server.10.0.0.53.default"};
    }
};

const lines a_alone = {
    "allow;out;false;198.51.100.1;tcp;443;443",
    "allow;out;false;10.1.0.0/16;tcp;22;22",
    "block;out;false;0.0.0.0/0;;;",
};
const lines b_alone = {
    "allow;out;false;198.51.100.2;udp;4433;4433",
    "allow;out;false;198.51.100.1;tcp;443;443",
    "allow;out;false;10.2.0.0/16;udp;53;53",
};
const lines both = {
    "allow;out;false;198.51.100.1;tcp;443;443", "allow;out;false;198.51.100.2;udp;4433;4433",
    "allow;out;false;10.1.0.0/16;tcp;22;22",    "block;out;false;0.0.0.0/0;;;",
    "allow;out;false;10.2.0.0/16;udp;53;53",
};

TEST_F(ServiceWideSet, HoldsEveryDeploymentsAllowancesThenEachOnesRules) {
    deployment_apply_firewall(a);
    EXPECT_EQ(fake.firewall_lines, a_alone);
    deployment_apply_firewall(b);
    EXPECT_EQ(fake.firewall_lines, both);
    EXPECT_EQ(calls().back(), "apply_firewall utun9 rules=5 flags=4");
    EXPECT_TRUE(firewall_test_applied(a) && firewall_test_applied(b));
}

TEST_F(ServiceWideSet, FreeingOneKeepsTheOthersSetAndTheLastOneResets) {
    deployment_apply_firewall(a);
    deployment_apply_firewall(b);
    fake.clear_calls();
    undeploy(a);
    EXPECT_EQ(calls(), lines{"apply_firewall utun9 rules=3 flags=4"});
    EXPECT_EQ(fake.firewall_lines, b_alone);
    EXPECT_TRUE(firewall_test_applied(b));
    firewall_rule_list copy;
    uint32_t flags = 0;
    ASSERT_TRUE(firewall_set_copy(lp, &copy, &flags));
    EXPECT_EQ(generate_set_fw_rules(copy.rules), b_alone);
    EXPECT_EQ(flags, uint32_t{FW_FLAG_REDIRECT_DNS});

    fake.clear_calls();
    undeploy(b);
    EXPECT_EQ(calls(), lines{"reset_firewall"});
    EXPECT_FALSE(firewall_set_copy(lp, &copy, &flags));
}

TEST_F(ServiceWideSet, ADeploymentWithoutAPartChangesNothingWhenFreed) {
    deployment_apply_firewall(a);
    fake.clear_calls();
    undeploy(b); // never applied
    EXPECT_TRUE(calls().empty());
}

TEST_F(ServiceWideSet, ReapplyingOnePartKeepsTheOthers) {
    deployment_apply_firewall(a);
    deployment_apply_firewall(b);
    // a's site gave the device its addresses: a applies again, b's part stays.
    firewall_mark_unapplied(a);
    deployment_apply_firewall(a);
    EXPECT_EQ(fake.firewall_lines, both);
}

TEST_F(ServiceWideSet, DeviceReleaseForgetsEveryPart) {
    test::device_set_open(lp, true);
    test::device_set_fd(lp, -1);
    deployment_apply_firewall(a);
    deployment_apply_firewall(b);
    fake.clear_calls();
    loop_device_down(lp); // the back end's device_down resets the host's firewall
    EXPECT_FALSE(firewall_test_in_set(a) || firewall_test_in_set(b) || firewall_test_applied(a) ||
                 firewall_test_applied(b));
    firewall_rule_list copy;
    uint32_t flags = 0;
    EXPECT_FALSE(firewall_set_copy(lp, &copy, &flags));
    fake.clear_calls();
    undeploy(a);
    undeploy(b);
    EXPECT_TRUE(calls().empty());
}

// A setting of the service's environment for the life of the object.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~scoped_env() { unsetenv(name_); }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    const char* name_;
};

// The operator holds the ringfence: the device's release leaves the set in force (no reset, no
// application), a deployment leaving meanwhile takes its part out with the interface the rules
// in force name, the remaining part goes in again with the next device once its sites are up, and
// the last deployment's end resets the firewall. A set that holds no ringfence (a redirect alone)
// is not held.
TEST_F(ServiceWideSet, AHeldRingfenceStaysThroughTheDevicesRelease) {
    scoped_env hold("CORVALE_RINGFENCE_HOLD", "1");
    auto firewall_calls = [this] {
        lines out;
        for (const std::string& c : calls())
            if (c.find("firewall") != std::string::npos)
                out.push_back(c);
        return out;
    };
    test::device_set_open(lp, true);
    test::device_set_fd(lp, -1);
    deployment_apply_firewall(a);
    deployment_apply_firewall(b);
    fake.clear_calls();
    loop_device_down(lp);
    EXPECT_TRUE(firewall_calls().empty()) << "held: " << calls().size() << " calls";
    EXPECT_TRUE(firewall_test_in_set(a) && firewall_test_in_set(b));
    EXPECT_FALSE(firewall_test_applied(a) || firewall_test_applied(b))
        << "again on the next device";
    firewall_rule_list copy;
    uint32_t flags = 0;
    ASSERT_TRUE(firewall_set_copy(lp, &copy, &flags));
    EXPECT_EQ(generate_set_fw_rules(copy.rules), both);

    undeploy(a);
    EXPECT_EQ(firewall_calls(), lines{"apply_firewall utun9 rules=3 flags=4"});
    EXPECT_EQ(fake.firewall_lines, b_alone);

    fake.clear_calls();
    test::device_set_open(lp, true);
    util_copy_text(lp->ifname, "utun8");
    deployment_apply_firewall(b);
    EXPECT_EQ(firewall_calls(), lines{"apply_firewall utun8 rules=3 flags=4"});
    EXPECT_TRUE(firewall_test_applied(b));
    fake.clear_calls();
    undeploy(b);
    EXPECT_EQ(firewall_calls(), lines{"reset_firewall"});

    // A redirect alone.
    deployment* r = add_deployment("r");
    add_site(r, "sr");
    r->dns_domains = {"dns.server.10.0.0.53.default"};
    deployment_apply_firewall(r);
    ASSERT_TRUE(firewall_set_copy(lp, &copy, &flags));
    fake.clear_calls();
    loop_device_down(lp);
    EXPECT_EQ(firewall_calls(), lines{"reset_firewall"});
    EXPECT_FALSE(firewall_set_copy(lp, &copy, &flags));
}

// a is freed while b's site is reconnecting, and the application without a fails: b's rules
// stay in force all along. No reset: the set in force before goes in again at once (the case of
// one failure; with two that fails too), and the set without a at a later check, b's site still
// connecting.
class FailedLeave : public ServiceWideSet, public ::testing::WithParamInterface<int> {};

TEST_P(FailedLeave, KeepsTheOthersRulesInForce) {
    deployment_apply_firewall(a);
    deployment_apply_firewall(b);
    // b's site sets the device up again, as after a lost tunnel.
    b->sites.front()->status = SITE_STATUS_CONNECTING;
    firewall_mark_unapplied(b);
    fake.clear_calls();
    std::vector<lines> handed;
    int failures = GetParam();
    fake.on_apply_firewall = [&](const lines& set, uint32_t) {
        handed.push_back(set);
        return failures-- <= 0;
    };
    undeploy(a);
    EXPECT_EQ(calls(), (lines{"apply_firewall utun9 rules=3 flags=4",
                              "apply_firewall utun9 rules=5 flags=4"}));
    firewall_rule_list copy;
    uint32_t flags = 0;
    EXPECT_EQ(firewall_set_copy(lp, &copy, &flags), GetParam() == 1);
    EXPECT_TRUE(firewall_test_in_set(b));

    // Not before the back-off; then the set without a, though b's site is not up.
    fake.clear_calls();
    firewall_set_check(lp);
    deployment_apply_firewall(b);
    EXPECT_TRUE(calls().empty());
    wait_out_back_off();
    firewall_set_check(lp);
    deployment_apply_firewall(b);
    EXPECT_EQ(calls(), lines{"apply_firewall utun9 rules=3 flags=4"});
    EXPECT_EQ(fake.firewall_lines, b_alone);
    ASSERT_TRUE(firewall_set_copy(lp, &copy, &flags));
    EXPECT_EQ(generate_set_fw_rules(copy.rules), b_alone);
    // Owed no more.
    fake.clear_calls();
    wait_out_back_off();
    firewall_set_check(lp);
    EXPECT_TRUE(calls().empty());
    for (const lines& set : handed)
        EXPECT_NE(std::find(set.begin(), set.end(), b_alone.back()), set.end());
}

INSTANTIATE_TEST_SUITE_P(ServiceWideSet, FailedLeave, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("SetBeforeGoesInAgain")
                                                    : std::string("SetBeforeFailsToo");
                         });

// A failed application may have changed the host's firewall part of the way: the set in force
// before goes in again at once, and the other parts count as applied only when that worked;
// otherwise each one goes in again at its next check.
TEST_F(ServiceWideSet, AFailedApplicationPutsTheSetInForceBeforeBack) {
    deployment_apply_firewall(a);
    fake.clear_calls();
    fake.on_apply_firewall = [](const lines&, uint32_t flags) {
        return (flags & FW_FLAG_REDIRECT_DNS) == 0;
    };
    deployment_apply_firewall(b);
    const lines b_then_a = {"apply_firewall utun9 rules=5 flags=4",
                            "apply_firewall utun9 rules=3 flags=0"};
    EXPECT_EQ(calls(), b_then_a);
    EXPECT_EQ(fake.firewall_lines, a_alone);
    EXPECT_TRUE(firewall_test_applied(a));
    EXPECT_FALSE(firewall_test_applied(b) || firewall_test_in_set(b));
    firewall_rule_list copy;
    uint32_t flags = 0;
    ASSERT_TRUE(firewall_set_copy(lp, &copy, &flags));
    EXPECT_EQ(generate_set_fw_rules(copy.rules), a_alone);
    EXPECT_EQ(flags, 0u);

    // The set before fails as well: nothing is known to be in force, and a's part is owed.
    wait_out_back_off();
    fake.clear_calls();
    fake.on_apply_firewall = nullptr;
    fake.apply_firewall_result = false;
    deployment_apply_firewall(b);
    EXPECT_EQ(calls(), b_then_a);
    EXPECT_TRUE(firewall_test_in_set(a));
    EXPECT_FALSE(firewall_test_applied(b));
    EXPECT_FALSE(firewall_set_copy(lp, &copy, &flags));
    fake.apply_firewall_result = true;
    wait_out_back_off();
    fake.clear_calls();
    firewall_set_check(lp);
    EXPECT_EQ(fake.firewall_lines, a_alone);
    deployment_apply_firewall(b);
    EXPECT_EQ(fake.firewall_lines, both);
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_TRUE(firewall_test_applied(a) && firewall_test_applied(b));
}

// A set_fw that hangs until the back end kills it (its DNS listing hangs, say) holds the loop for
// the whole time-out: the set before is not applied again right after it, and the next attempt,
// whichever is due, waits for the back-off, however many checks come in between.
TEST_F(ServiceWideSet, ATimedOutApplicationWaitsForTheBackOff) {
    deployment_apply_firewall(a);
    fake.clear_calls();
    const uint64_t start = fake_clock_s;
    std::vector<uint64_t> attempts;
    fake.on_apply_firewall = [&](const lines&, uint32_t) {
        attempts.push_back(fake_clock_s - start);
        fake_clock_s += COMMAND_TIMEOUT_S;
        return false;
    };
    deployment_apply_firewall(b);
    EXPECT_EQ(calls(), lines{"apply_firewall utun9 rules=5 flags=4"});
    firewall_rule_list copy;
    uint32_t flags = 0;
    EXPECT_FALSE(firewall_set_copy(lp, &copy, &flags));
    // The checks of ten minutes, one a second.
    while (fake_clock_s - start < 600) {
        fake_clock_s += 1;
        firewall_set_check(lp);
        deployment_apply_firewall(a);
        deployment_apply_firewall(b);
    }
    EXPECT_EQ(attempts,
              (std::vector<uint64_t>{0, 11, 23, 37, 55, 81, 123, 197, 271, 345, 419, 493, 567}));
    // Once set_fw works again: a's part, then b's.
    fake.on_apply_firewall = nullptr;
    wait_out_back_off();
    fake.clear_calls();
    firewall_set_check(lp);
    deployment_apply_firewall(b);
    EXPECT_EQ(calls(), (lines{"apply_firewall utun9 rules=3 flags=0",
                              "apply_firewall utun9 rules=5 flags=4"}));
    EXPECT_EQ(fake.firewall_lines, both);
    EXPECT_TRUE(firewall_test_applied(a) && firewall_test_applied(b));
}

// An update changed the hosts behind the allowances (a gateway replaced, a site added that is
// still connecting): the deployment's share of the set is made again and the set applied with old
// and new allowances first, then with the new ones only.
TEST_F(Assembly, AnUpdatedPartAddsTheNewAllowancesBeforeTheOldGo) {
    deployment* dep = add_deployment("d");
    site* s1 = add_site(dep, "s1");
    add_gateway(s1, "gw1.example", 443, GATEWAY_PROTO_TLS)->addr = socket_address("198.51.100.1");
    dep->fw_rules = {rule(FW_ACTION_BLOCK, FW_PROTO_ANY, FW_DIR_OUT, "0.0.0.0", 0)};
    deployment_apply_firewall(dep);
    ASSERT_TRUE(firewall_test_applied(dep));

    s1->gateways.front()->addr = socket_address("198.51.100.2");
    site* s2 = add_site(dep, "s2", SITE_STATUS_CONNECTING);
    add_gateway(s2, "gw3.example", 4443, GATEWAY_PROTO_TLS)->addr = socket_address("198.51.100.3");
    firewall_mark_stale(dep);
    fake.clear_calls();
    firewall_refresh(dep);
    EXPECT_EQ(calls(), (lines{"apply_firewall utun9 rules=4 flags=0",
                              "apply_firewall utun9 rules=3 flags=0"}));
    EXPECT_EQ(fake.firewall_lines, (lines{
                                       "allow;out;false;198.51.100.2;tcp;443;443",
                                       "allow;out;false;198.51.100.3;tcp;4443;4443",
                                       "block;out;false;0.0.0.0/0;;;",
                                   }));
    EXPECT_FALSE(firewall_test_stale(dep));
    firewall_rule_list copy;
    uint32_t flags = 0;
    ASSERT_TRUE(firewall_set_copy(lp, &copy, &flags));
    EXPECT_EQ(generate_set_fw_rules(copy.rules), fake.firewall_lines);

    // An update that left the allowances as they were applies nothing.
    firewall_mark_stale(dep);
    fake.clear_calls();
    firewall_refresh(dep);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(firewall_test_stale(dep));

    // A failed application is tried again at the next check; meanwhile the set before is in
    // force again.
    s2->gateways.front()->addr = socket_address("198.51.100.4");
    firewall_mark_stale(dep);
    const lines before = fake.firewall_lines;
    fake.on_apply_firewall = [](const lines& set, uint32_t) {
        return std::find(set.begin(), set.end(), "allow;out;false;198.51.100.4;tcp;4443;4443") ==
               set.end();
    };
    firewall_refresh(dep);
    EXPECT_TRUE(firewall_test_stale(dep));
    EXPECT_EQ(fake.firewall_lines, before);
    EXPECT_TRUE(firewall_test_applied(dep));
    fake.on_apply_firewall = nullptr;
    wait_out_back_off();
    fake.clear_calls();
    firewall_refresh(dep);
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_FALSE(firewall_test_stale(dep));
    EXPECT_EQ(fake.firewall_lines[1], "allow;out;false;198.51.100.4;tcp;4443;4443");
}

// Switching multi-user mode on or off changes the back end: whatever the old one applied, the
// deployment's rules go through the new one at the next check.
TEST_F(Assembly, AMultiUserModeChangeAppliesTheRulesAgain) {
    lp->flags = LOOP_FLAG_TEST_MODE | LOOP_FLAG_DUMMY;
    deployment* dep = add_deployment("d");
    add_site(dep, "s");
    dep->fw_rules = {rule(FW_ACTION_BLOCK, FW_PROTO_ANY, FW_DIR_OUT, "0.0.0.0", 0)};
    auto set_multi = [&](const char* value) {
        cJSON* params = cJSON_CreateObject();
        cJSON_AddStringToObject(params, "multi", value);
        const control_handler* h = control_find_handler("test-mode");
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(h->handler(conn, params, "1"));
        cJSON_Delete(params);
    };
    deployment_apply_firewall(dep);
    ASSERT_TRUE(firewall_test_applied(dep));
    set_multi("on");
    EXPECT_FALSE(firewall_test_applied(dep));
    deployment_apply_firewall(dep); // the multi-user back end leaves the firewall alone
    EXPECT_TRUE(firewall_test_applied(dep));
    set_multi("off");
    EXPECT_FALSE(firewall_test_applied(dep));
    EXPECT_FALSE(firewall_test_in_set(dep));
    lp->api = fake.api();
    fake.clear_calls();
    deployment_apply_firewall(dep);
    EXPECT_EQ(calls(), lines{"apply_firewall utun9 rules=1 flags=0"});
    EXPECT_TRUE(firewall_test_applied(dep));
    multi_cleanup();
}

} // namespace
