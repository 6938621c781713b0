// The daemon with the host back end in the test bed, against the test gateway: a deployment's
// ringfence goes in force once its site is up, with the gateway allowed and everything else
// outside the tunnel blocked (what the host forwards too), and goes again when the deployment is
// undeployed; another deployment's application that fails leaves it in force, and so does a
// failed application of the set when another deployment leaves. A change of the host's DNS
// servers moves their allowance and the DNS redirect to the new servers.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_bed.h"
#include "deploy_params.h"
#include "fw_bed.h"

using namespace std::chrono_literals;

namespace {

using side = test::netbed::side;

// The machine's /run, opened before any case made a private one: a look past the test's own.
const int machine_run = open("/run", O_PATH | O_DIRECTORY | O_CLOEXEC);

class FirewallDaemon : public test::daemon_bed<test::fw_bed> {
protected:
    // With a host behind the client that it forwards for, made before the daemon starts (so that
    // its address is no change of the host's addresses).
    bool forwarding = false;
    // The daemon logs its debug lines too (the checks of the firewall).
    bool verbose = false;
    // Settings of the daemon's environment.
    std::vector<std::string> env;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(daemon_bed::SetUp());
        if (forwarding) {
            ASSERT_NO_THROW(bed.add_forwarded_host());
        }
        ASSERT_NO_FATAL_FAILURE(start_gateway({std::string(test::fw_bed::gateway_ip) + ":443"}));
        test::daemon_options o =
            verbose ? daemon({"-d", "-T", "-v"}) : daemon(std::vector<std::string>{"-d", "-T"});
        o.env = env;
        d.emplace(o);
        ASSERT_TRUE(c.connect_unix(d->socket_path()));
    }
    std::string table() {
        std::string out;
        if (bed.exec(side::client, "nft list table inet corvale", &out) != 0)
            return "";
        return out;
    }
    // Polls for the table to hold (or no longer hold) the text; the safety net is generous.
    bool table_has(const std::string& text, bool present = true) {
        for (auto end = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < end;) {
            if ((table().find(text) != std::string::npos) == present)
                return true;
            d->wait_for("Running '", 200ms, d->output().size());
        }
        return false;
    }
};

TEST_F(FirewallDaemon, RingfenceFollowsTheDeployment) {
    test::json_ptr params = test::base_deploy_params();
    test::json_patch(params.get(), "sites/0/gateways/0/address", "\"10.91.1.1:443\"");
    test::json_patch(params.get(), "ringfence-rules", R"([
        {"action": "block", "direction": "out", "hosts": ["0.0.0.0/0", "::/0"]}])");
    ASSERT_TRUE(c.request("deploy", test::print_json(params.get()), "1"));
    ASSERT_TRUE(c.read_until("\"id\": 1", 10s)) << d->output();

    // Once the site is up: the gateway is allowed, the rest blocked.
    ASSERT_TRUE(d->wait_for("osx/set_fw\" utun", 60s)) << d->output();
    ASSERT_TRUE(table_has("ip daddr 10.91.1.1 tcp dport 443 accept")) << table() << d->output();
    std::string t = table();
    EXPECT_LT(t.find("ip daddr 10.91.1.1 tcp dport 443 accept"), t.find("ip daddr 0.0.0.0/0 drop"))
        << t;
    EXPECT_NE(t.find("ip6 daddr ::/0 drop"), std::string::npos) << t;
    EXPECT_FALSE(test::udp_sends(bed.ns_path(side::client), test::fw_bed::server_ip, 53));
    // A new tunnel connection passes the ringfence: the gateway closes the first one, and the
    // site connects again.
    ASSERT_TRUE(gw->command("close notify")) << gw->output();
    EXPECT_TRUE(gw->wait_event("handshake", {{"conn", "2"}}, 60s).has_value())
        << gw->output() << d->output();

    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep1"})", "2"));
    EXPECT_TRUE(table_has("table inet corvale", false)) << table() << d->output();
    EXPECT_TRUE(test::udp_sends(bed.ns_path(side::client), test::fw_bed::server_ip, 53));
}

// The daemon's rules file lies in the test's own /run while the ringfence is in force, never in
// the machine's; the daemon stopped as the service is removes it, and leaves nothing there.
TEST_F(FirewallDaemon, TheRulesFileStaysInTheTestsOwnRun) {
    test::json_ptr a = one_site_params("dep1", "10.9.0.2");
    test::json_patch(a.get(), "ringfence-rules", R"([
        {"action": "block", "direction": "out", "hosts": ["0.0.0.0/0"]}])");
    deploy(a, "1");
    ASSERT_TRUE(table_has("ip daddr 0.0.0.0/0 drop")) << table() << d->output();
    ASSERT_GE(machine_run, 0);
    const std::string name = ".corvale-driver-rules0." + std::to_string(d->pid());
    EXPECT_EQ(access(("/run/" + name).c_str(), F_OK), 0) << d->output();
    EXPECT_NE(faccessat(machine_run, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(d->stop(), 0) << d->output();
    EXPECT_EQ(access(("/run/" + name).c_str(), F_OK), -1);
}

// Deployment 2's redirect cannot go in (a route of someone else's holds the place of its policy
// route): deployment 1's ringfence stays in force all along, the set before goes in again, and
// once the place is free both parts go in.
TEST_F(FirewallDaemon, AFailedApplicationLeavesTheRingfenceInForce) {
    test::json_ptr a = one_site_params("dep1", "10.9.0.2");
    test::json_patch(a.get(), "ringfence-rules", R"([
        {"action": "block", "direction": "out", "hosts": ["0.0.0.0/0", "::/0"]}])");
    deploy(a, "1");
    ASSERT_TRUE(table_has("ip daddr 0.0.0.0/0 drop")) << table() << d->output();
    const std::string cns = bed.ns_path(side::client);
    ASSERT_FALSE(test::ping_sends(cns, test::fw_bed::server_ip));
    ASSERT_EQ(bed.exec(side::client, "ip route add blackhole default table 17238"), 0);

    size_t from = d->output().size();
    test::json_ptr b = one_site_params("dep2", "10.9.0.3");
    test::json_patch(b.get(), "dns-search-domains", R"(["dns.server.10.91.2.2.default"])");
    deploy(b, "2");
    const std::string failed = "cannot set the DNS policy route";
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(d->wait_for(failed, 60s, from)) << d->output();
        from = d->output().find(failed, from) + 1;
        EXPECT_FALSE(test::ping_sends(cns, test::fw_bed::server_ip)) << table() << d->output();
        // The set before goes in again.
        ASSERT_TRUE(d->wait_for(" no /var/run/.corvale-driver-rules0.", 60s, from)) << d->output();
        EXPECT_FALSE(test::ping_sends(cns, test::fw_bed::server_ip)) << table() << d->output();
    }
    EXPECT_EQ(table().find("dns_redirect"), std::string::npos) << table();

    ASSERT_EQ(bed.exec(side::client, "ip route del blackhole default table 17238"), 0);
    EXPECT_TRUE(table_has("chain dns_redirect")) << table() << d->output();
    EXPECT_NE(table().find("ip daddr 0.0.0.0/0 drop"), std::string::npos) << table();
    EXPECT_FALSE(test::ping_sends(cns, test::fw_bed::server_ip));

    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep1"})", "3"));
    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep2"})", "4"));
    EXPECT_TRUE(table_has("table inet corvale", false)) << table() << d->output();
    EXPECT_TRUE(test::ping_sends(cns, test::fw_bed::server_ip));
}

// The attempts of an application that keeps failing for one reason log it at debug level after
// the first.
class VerboseDaemon : public FirewallDaemon {
protected:
    VerboseDaemon() { verbose = true; }
};

// Deployment 1 is undeployed while no policy route can go in for deployment 2's redirect: the
// set without deployment 1 fails, and so does the set before. No reset: deployment 2's ringfence
// stays in force all along, and its set alone goes in at a later check once the place is free.
TEST_F(VerboseDaemon, AFailedLeaveKeepsTheOthersRingfence) {
    test::json_ptr a = one_site_params("dep1", "10.9.0.2");
    test::json_patch(a.get(), "ringfence-rules", R"([
        {"action": "block", "direction": "out", "hosts": ["0.0.0.0/0", "::/0"]}])");
    deploy(a, "1");
    ASSERT_TRUE(table_has("ip daddr 0.0.0.0/0 drop")) << table() << d->output();
    test::json_ptr b = one_site_params("dep2", "10.9.0.3");
    test::json_patch(b.get(), "ringfence-rules", R"([
        {"action": "block", "direction": "out", "hosts": ["10.91.2.0/24"]}])");
    test::json_patch(b.get(), "dns-search-domains", R"(["dns.server.10.91.2.2.default"])");
    deploy(b, "2");
    ASSERT_TRUE(table_has("chain dns_redirect")) << table() << d->output();
    ASSERT_TRUE(table_has("ip daddr 10.91.2.0/24 drop")) << table() << d->output();
    const std::string cns = bed.ns_path(side::client);
    ASSERT_FALSE(test::ping_sends(cns, test::fw_bed::server_ip));
    // Our policy route gone and a route of someone else's in its place.
    ASSERT_EQ(bed.exec(side::client, "ip route flush table 17238"), 0);
    ASSERT_EQ(bed.exec(side::client, "ip route add blackhole default table 17238"), 0);

    const size_t leave = d->output().size();
    size_t from = leave;
    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep1"})", "3"));
    ASSERT_TRUE(d->wait_for("Failed to apply FW rules without deployment dep1", 10s, from))
        << d->output();
    EXPECT_FALSE(test::ping_sends(cns, test::fw_bed::server_ip)) << table() << d->output();
    const std::string failed = "cannot set the DNS policy route";
    from = d->output().find("Failed to apply FW rules without deployment dep1", from);
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(d->wait_for(failed, 60s, from)) << d->output();
        from = d->output().find(failed, from) + 1;
        EXPECT_FALSE(test::ping_sends(cns, test::fw_bed::server_ip)) << table() << d->output();
    }
    EXPECT_EQ(d->output().find("osx/reset_fw", leave), std::string::npos) << d->output();
    EXPECT_NE(table().find("ip daddr 0.0.0.0/0 drop"), std::string::npos) << table();

    ASSERT_EQ(bed.exec(side::client, "ip route del blackhole default table 17238"), 0);
    EXPECT_TRUE(table_has("ip daddr 0.0.0.0/0 drop", false)) << table() << d->output();
    EXPECT_NE(table().find("ip daddr 10.91.2.0/24 drop"), std::string::npos) << table();
    EXPECT_NE(table().find("chain dns_redirect"), std::string::npos) << table();
    EXPECT_FALSE(test::ping_sends(cns, test::fw_bed::server_ip));

    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep2"})", "4"));
    EXPECT_TRUE(table_has("table inet corvale", false)) << table() << d->output();
    EXPECT_TRUE(test::ping_sends(cns, test::fw_bed::server_ip));
}

// The first ringfence cannot go in, twice (a route of someone else's holds the place of its
// redirect's policy route): the fence holds meanwhile, the tunnel stays up through it, no probe
// leaves outside the tunnel, and the full set replaces it once the place is free.
TEST_F(VerboseDaemon, TheFenceHoldsWhileTheFirstRingfenceIsOwed) {
    const std::string cns = bed.ns_path(side::client);
    ASSERT_TRUE(test::ping_sends(cns, test::fw_bed::server_ip));
    ASSERT_EQ(bed.exec(side::client, "ip route add blackhole default table 17238"), 0);
    test::capture cap(bed.ns(side::client), "en0",
                      "(ip and dst host 10.91.2.2) or (udp and dst port 9999)");
    test::json_ptr p = one_site_params("dep1", "10.9.0.2");
    test::json_patch(p.get(), "ringfence-rules", R"([
        {"action": "allow", "direction": "out", "protocol": "udp", "hosts": ["10.91.1.1"],
         "ports": ["9999"]},
        {"action": "block", "direction": "out", "hosts": ["0.0.0.0/0", "::/0"]}])");
    test::json_patch(p.get(), "dns-search-domains", R"(["dns.server.10.91.2.2.default"])");
    size_t from = d->output().size();
    deploy(p, "1");
    const std::string failed = "cannot set the DNS policy route";
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(d->wait_for(failed, 60s, from)) << d->output();
        from = d->output().find(failed, from) + 1;
        std::string t = table();
        EXPECT_NE(t.find("ip daddr 10.91.1.1 tcp dport 443 accept"), std::string::npos) << t;
        EXPECT_EQ(t.find("ip daddr 0.0.0.0/0 drop"), std::string::npos) << "not the fence: " << t;
        for (int i = 0; i < 5; ++i) {
            EXPECT_FALSE(test::ping_sends(cns, test::fw_bed::server_ip)) << t << d->output();
            EXPECT_FALSE(test::udp_sends(cns, test::fw_bed::server_ip, 1000 + i));
            EXPECT_FALSE(test::udp_sends(cns, test::fw_bed::gateway_ip, 9999)) << "a rule's";
        }
    }
    EXPECT_EQ(d->count("FW rules not in force: only the tunnel and"), 1u) << d->output();
    EXPECT_EQ(d->count("Warn : set_fw: set_fw: " + failed), 1u) << "said once: " << d->output();
    EXPECT_EQ(d->output().find("Closing VPNs"), std::string::npos) << d->output();

    ASSERT_EQ(bed.exec(side::client, "ip route del blackhole default table 17238"), 0);
    EXPECT_TRUE(table_has("chain dns_redirect")) << table() << d->output();
    EXPECT_NE(table().find("ip daddr 0.0.0.0/0 drop"), std::string::npos) << table();
    EXPECT_FALSE(test::ping_sends(cns, test::fw_bed::server_ip));
    // The marker passes the full set; once tcpdump shows it, it has shown every probe before.
    ASSERT_TRUE(test::udp_sends(cns, test::fw_bed::gateway_ip, 9999));
    ASSERT_TRUE(cap.wait_for("10.91.1.1.9999"));
    EXPECT_EQ(cap.count("> 10.91.2.2"), 0u) << cap.seen();

    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep1"})", "2"));
    EXPECT_TRUE(table_has("table inet corvale", false)) << table() << d->output();
    EXPECT_TRUE(test::ping_sends(cns, test::fw_bed::server_ip));
}

// The gateway goes away, and with its tunnel the device. By default the ringfence goes with the
// device and is back once the site is up again; with CORVALE_RINGFENCE_HOLD=1 it stays in force
// all through the outage, no probe leaves outside the tunnel, the site reconnects through it, and
// undeploy removes it.
struct hold_case {
    const char* name;
    bool hold;
};

class RingfenceHold : public FirewallDaemon, public ::testing::WithParamInterface<hold_case> {
protected:
    RingfenceHold() {
        if (GetParam().hold)
            env.push_back("CORVALE_RINGFENCE_HOLD=1");
    }
};

TEST_P(RingfenceHold, ThroughAnOutage) {
    const bool hold = GetParam().hold;
    const std::string cns = bed.ns_path(side::client);
    test::capture cap(bed.ns(side::client), "en0",
                      "(ip and dst host 10.91.2.2) or (udp and dst port 9999)");
    test::json_ptr p = one_site_params("dep1", "10.9.0.2");
    test::json_patch(p.get(), "ringfence-rules", R"([
        {"action": "allow", "direction": "out", "protocol": "udp", "hosts": ["10.91.1.1"],
         "ports": ["9999"]},
        {"action": "block", "direction": "out", "hosts": ["0.0.0.0/0", "::/0"]}])");
    deploy(p, "1");
    ASSERT_TRUE(table_has("ip daddr 0.0.0.0/0 drop")) << table() << d->output();
    ASSERT_FALSE(test::ping_sends(cns, test::fw_bed::server_ip));

    size_t from = d->output().size();
    ASSERT_EQ(gw->stop(), 0);
    ASSERT_TRUE(d->wait_for("Releasing: utun", 60s, from)) << d->output();
    if (hold) {
        EXPECT_TRUE(d->wait_for("Holding the FW rules through the release", 10s, from));
        for (int i = 0; i < 10; ++i) {
            EXPECT_FALSE(test::ping_sends(cns, test::fw_bed::server_ip)) << table();
            EXPECT_FALSE(test::udp_sends(cns, test::fw_bed::server_ip, 1000 + i));
        }
        EXPECT_NE(table().find("ip daddr 0.0.0.0/0 drop"), std::string::npos) << table();
    } else {
        EXPECT_TRUE(table_has("table inet corvale", false)) << table() << d->output();
        EXPECT_TRUE(test::ping_sends(cns, test::fw_bed::server_ip));
    }

    // The site reconnects, and its ringfence goes in with the device.
    from = d->output().size();
    ASSERT_NO_FATAL_FAILURE(start_gateway({std::string(test::fw_bed::gateway_ip) + ":443"}));
    ASSERT_TRUE(gw->wait_event("handshake", {}, 60s).has_value()) << gw->output() << d->output();
    ASSERT_TRUE(d->wait_for("osx/set_fw\" utun", 60s, from)) << d->output();
    EXPECT_TRUE(table_has("ip daddr 0.0.0.0/0 drop")) << table() << d->output();
    EXPECT_FALSE(test::ping_sends(cns, test::fw_bed::server_ip));
    if (hold) {
        // The marker passes the ringfence; once tcpdump shows it, it has shown every probe
        // before.
        ASSERT_TRUE(test::udp_sends(cns, test::fw_bed::gateway_ip, 9999));
        ASSERT_TRUE(cap.wait_for("10.91.1.1.9999"));
        EXPECT_EQ(cap.count("> 10.91.2.2"), 0u) << cap.seen();
    }

    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep1"})", "2"));
    EXPECT_TRUE(table_has("table inet corvale", false)) << table() << d->output();
    EXPECT_TRUE(test::ping_sends(cns, test::fw_bed::server_ip));
}

INSTANTIATE_TEST_SUITE_P(Cases, RingfenceHold,
                         ::testing::Values(hold_case{"Default", false}, hold_case{"Held", true}),
                         [](const ::testing::TestParamInfo<hold_case>& info) {
                             return std::string(info.param.name);
                         });

// A ringfence with its checks, and the host's DNS servers changed under it as a DHCP renew
// writes resolv.conf (in place: the file is bound over the host's own).
struct dns_change_case {
    const char* name;
    // The deployment's DNS domains (a default server: the redirect) and ringfence rules.
    const char* domains;
    const char* rules;
    // What the table holds for the old and for the new server.
    const char* old_text;
    const char* new_text;
    // The ringfence blocks everything else: a datagram to a server leaves exactly when the
    // allowance names it.
    bool blocks;
};

class DnsChange : public FirewallDaemon, public ::testing::WithParamInterface<dns_change_case> {
protected:
    DnsChange() { verbose = true; }
    void renew(const std::string& server) {
        std::ofstream f(host.resolv_conf(), std::ios::trunc);
        f << "nameserver " << server << "\n";
    }
};

TEST_P(DnsChange, MovesTheAllowanceToTheNewServersWithoutAClose) {
    const dns_change_case& t = GetParam();
    test::json_ptr p = one_site_params("dep1", "10.9.0.2");
    test::json_patch(p.get(), "verify-firewall", "true");
    test::json_patch(p.get(), "dns-search-domains", t.domains);
    test::json_patch(p.get(), "ringfence-rules", t.rules);
    deploy(p, "1");
    ASSERT_TRUE(table_has(t.old_text)) << table() << d->output();
    ASSERT_TRUE(d->wait_for("FW rules verified", 60s)) << d->output();
    const std::string cns = bed.ns_path(side::client);
    if (t.blocks) {
        ASSERT_TRUE(test::udp_sends(cns, "192.0.2.53", 53));
        ASSERT_FALSE(test::udp_sends(cns, "192.0.2.54", 53));
    }

    const size_t from = d->output().size();
    renew("192.0.2.54");
    EXPECT_TRUE(table_has(t.new_text)) << table() << d->output();
    EXPECT_TRUE(table_has(t.old_text, false)) << table() << d->output();
    if (t.blocks) {
        EXPECT_TRUE(test::udp_sends(cns, "192.0.2.54", 53)) << table();
        EXPECT_FALSE(test::udp_sends(cns, "192.0.2.53", 53)) << table();
    }
    // The checks after the change pass: no tunnel closes.
    const std::string applied = "osx/set_fw\" ";
    ASSERT_TRUE(d->wait_for(applied, 60s, from)) << d->output();
    size_t last = d->output().rfind(applied);
    EXPECT_TRUE(d->wait_for("FW rules verified", 60s, last)) << d->output();
    EXPECT_EQ(d->output().find("Integrity check failed", from), std::string::npos) << d->output();
    EXPECT_EQ(gw->events("handshake").size(), 1u) << gw->output();

    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep1"})", "2"));
    EXPECT_TRUE(table_has("table inet corvale", false)) << table() << d->output();
}

INSTANTIATE_TEST_SUITE_P(
    FirewallDaemon, DnsChange,
    ::testing::Values(
        dns_change_case{"BlockAll", "[]",
                        R"([{"action": "block", "direction": "out", "hosts": ["0.0.0.0/0"]}])",
                        "ip daddr 192.0.2.53 udp dport 53 accept",
                        "ip daddr 192.0.2.54 udp dport 53 accept", true},
        dns_change_case{"Redirect", R"(["dns.server.10.91.2.2.default"])",
                        R"([{"action": "block", "direction": "out", "hosts": ["10.91.2.0/24"]}])",
                        "ip daddr 192.0.2.53 meta l4proto", "ip daddr 192.0.2.54 meta l4proto",
                        false}),
    [](const ::testing::TestParamInfo<dns_change_case>& info) { return info.param.name; });

// get_dns fails while the redirect goes in again with the host's new servers (a DHCP renew): a
// redirect made from nothing would redirect nothing and count as in force. The application
// fails and is owed; once get_dns answers, the redirect is in force with the new servers.
TEST_F(FirewallDaemon, AFailedGetDnsLeavesTheRedirectOwed) {
    test::json_ptr p = one_site_params("dep1", "10.9.0.2");
    test::json_patch(p.get(), "dns-search-domains", R"(["dns.server.10.91.2.2.default"])");
    test::json_patch(p.get(), "ringfence-rules", R"([
        {"action": "block", "direction": "out", "hosts": ["10.91.2.0/24"]}])");
    deploy(p, "1");
    ASSERT_TRUE(table_has("ip daddr 192.0.2.53 meta l4proto")) << table() << d->output();

    // The first call that sees the new server is the query that notices it; the two after it
    // fail: the application with the new servers, and the one of the set before (or, should a
    // scan's query come between, that query and the application).
    const std::string real = copy.helper("get_dns.real");
    ASSERT_EQ(std::rename(copy.helper("get_dns").c_str(), real.c_str()), 0);
    const std::string count = copy.dir() + "/get_dns.calls";
    copy.replace_helper("get_dns",
                        "out=$('" + real +
                            "') || exit\n"
                            "case $out in *192.0.2.54*) ;; *) echo \"$out\"; exit 0 ;; esac\n"
                            "{\n    flock 9\n    n=$(($(cat '" +
                            count + "' 2>/dev/null || echo 0) + 1))\n    echo \"$n\" >'" + count +
                            "'\n} 9>>'" + count +
                            ".lock'\n"
                            "case $n in 2 | 3) echo \"made to fail\" >&2; exit 1 ;; esac\n"
                            "echo \"$out\"");
    const size_t from = d->output().size();
    {
        std::ofstream f(host.resolv_conf(), std::ios::trunc);
        f << "nameserver 192.0.2.54\n";
    }
    EXPECT_TRUE(d->wait_for("the DNS redirect cannot be made", 60s, from)) << d->output();
    EXPECT_TRUE(table_has("ip daddr 192.0.2.54 meta l4proto")) << table() << d->output();
    EXPECT_NE(table().find("chain dns_redirect"), std::string::npos) << table();
    EXPECT_GE(std::stoi(test::read_file(count)), 4) << d->output();

    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep1"})", "2"));
    EXPECT_TRUE(table_has("table inet corvale", false)) << table() << d->output();
}

class ForwardingDaemon : public FirewallDaemon {
protected:
    ForwardingDaemon() { forwarding = true; }
};

// What the client forwards for a host behind it outside the tunnel meets the ringfence: dropped
// while it is in force (only what it allows reaches the server), passing again after the
// undeploy.
TEST_F(ForwardingDaemon, RingfenceCoversForwardedTraffic) {
    constexpr int port = 8080;
    const std::string fns = bed.forwarded_ns_path();
    test::listeners server(bed.ns_path(side::server), port);
    ASSERT_TRUE(test::tcp_connects(fns, test::fw_bed::server_ip, port));

    test::json_ptr p = one_site_params("dep1", "10.9.0.2");
    test::json_patch(p.get(), "ringfence-rules", R"([
        {"action": "allow", "direction": "out", "protocol": "udp", "hosts": ["10.91.2.2"],
         "ports": ["9999"]},
        {"action": "block", "direction": "out", "hosts": ["0.0.0.0/0", "::/0"]}])");
    deploy(p, "1");
    ASSERT_TRUE(table_has("ip daddr 0.0.0.0/0 drop")) << table() << d->output();
    test::capture cap(bed.ns(side::server), "sv0",
                      std::string("ip and src host ") + test::fw_bed::forwarded_ip);
    std::vector<int> attempts;
    for (int i = 0; i < 10; ++i) {
        attempts.push_back(test::tcp_attempt(fns, test::fw_bed::server_ip, port));
        (void)test::udp_sends(fns, test::fw_bed::server_ip, 1000 + i);
    }
    // The allowed marker comes after the probes: once tcpdump shows it, it has shown them.
    ASSERT_TRUE(test::udp_sends(fns, test::fw_bed::server_ip, 9999));
    ASSERT_TRUE(cap.wait_for("10.91.2.2.9999")) << cap.seen();
    EXPECT_EQ(cap.count("> 10.91.2.2."), 1u) << cap.seen();
    for (int fd : attempts)
        close(fd);

    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep1"})", "2"));
    EXPECT_TRUE(table_has("table inet corvale", false)) << table() << d->output();
    EXPECT_TRUE(test::tcp_connects(fns, test::fw_bed::server_ip, port));
}

// A re-sent deployment that adds a site merges; the firewall set follows it: the new site's
// gateway is allowed before the site connects, so it comes up, and the gateway of a site that
// an update drops loses its allowance.
TEST_F(FirewallDaemon, RingfenceFollowsDeploymentUpdates) {
    test::gateway_process gw2(gateway({std::string(test::fw_bed::gateway_ip) + ":4443"}));
    ASSERT_TRUE(gw2.started()) << gw2.output();
    test::json_ptr params = test::base_deploy_params();
    test::json_patch(params.get(), "sites/0/gateways/0/address", "\"10.91.1.1:443\"");
    test::json_patch(params.get(), "ringfence-rules", R"([
        {"action": "block", "direction": "out", "hosts": ["0.0.0.0/0", "::/0"]}])");
    ASSERT_TRUE(c.request("deploy", test::print_json(params.get()), "1"));
    ASSERT_TRUE(c.read_until("\"id\": 1", 10s)) << d->output();
    ASSERT_TRUE(gw->wait_event("sent", {{"msg", "RULES_IN_PLACE"}}, 60s)) << d->output();
    ASSERT_TRUE(table_has("ip daddr 10.91.1.1 tcp dport 443 accept")) << table() << d->output();

    test::json_patch(params.get(), "sites/1", R"({"id": "s2", "ip4": "10.9.0.3",
        "gateways": [{"id": "g2", "address": "10.91.1.1:4443", "protocol": "tls", "weight": 1}],
        "routes": ["10.2.0.0/16"]})");
    ASSERT_TRUE(c.request("deploy", test::print_json(params.get()), "2"));
    ASSERT_TRUE(c.read_until("\"id\": 2", 10s)) << d->output();
    ASSERT_TRUE(d->wait_for("Deployment update successful", 10s)) << d->output();
    EXPECT_TRUE(gw2.wait_event("sent", {{"msg", "RULES_IN_PLACE"}}, 60s).has_value())
        << table() << d->output();
    EXPECT_TRUE(table_has("ip daddr 10.91.1.1 tcp dport 4443 accept")) << table();
    EXPECT_TRUE(table_has("ip daddr 10.91.1.1 tcp dport 443 accept")) << table();

    test::json_patch(params.get(), "sites/0", nullptr);
    ASSERT_TRUE(c.request("deploy", test::print_json(params.get()), "3"));
    EXPECT_TRUE(table_has("ip daddr 10.91.1.1 tcp dport 443 accept", false))
        << table() << d->output();
    EXPECT_TRUE(table_has("ip daddr 10.91.1.1 tcp dport 4443 accept")) << table();
    EXPECT_TRUE(table_has("ip daddr 0.0.0.0/0 drop")) << table();

    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep1"})", "4"));
    EXPECT_TRUE(table_has("table inet corvale", false)) << table() << d->output();
}

} // namespace
