// A deployment end to end with the host back end: the daemon in the client namespace of the
// test bed, the test gateway in the gateway namespace. The tunnel's handshake opens the real
// utun device and gives it the site's addresses; the end of the deployment takes them away. The
// sites' routes and the DNS settings reach the host's routing table and resolv.conf, and what a
// killed service left there is reset by the next start or by the unit's stop commands.
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"
#include "gateway_runner.h"
#include "netbed.h"
#include "private_host.h"

using namespace std::chrono_literals;

namespace {

using side = test::netbed::side;
using route_set = std::set<std::string>;

const char* const kOriginal = "nameserver 192.0.2.53\n";

class EndToEnd : public ::testing::Test {
protected:
    // The daemon's DNS settings land on a resolv.conf of the test's own.
    test::private_host host{kOriginal, false};
    test::netbed bed;
    test::installed_copy copy;
    std::unique_ptr<test::gateway_process> gateway;

    std::string in_client(const std::string& cmd) {
        std::string out;
        bed.exec(side::client, cmd, &out);
        return out;
    }
    void start_gateway(std::vector<std::string> args = {}) {
        gateway = std::make_unique<test::gateway_process>(
            test::gateway_config{.args = std::move(args),
                                 .netns = bed.ns(side::gateway),
                                 .tls = {std::string(test::netbed::gateway_ip) + ":443"}});
        ASSERT_TRUE(gateway->started()) << gateway->output();
    }
    // The host back end in the client namespace; "-T" leaves out the start-up resets.
    std::unique_ptr<test::daemon_process> start_daemon(std::vector<std::string> args,
                                                       std::vector<std::string> env = {}) {
        test::daemon_options o;
        o.args = std::move(args);
        o.env = std::move(env);
        o.program = copy.program();
        o.netns = bed.ns(side::client);
        return std::make_unique<test::daemon_process>(o);
    }
    // A deployment of one site on the bed's gateway, with these routes and DNS servers (JSON
    // arrays) and, when given, a ringfence.
    static std::string deployment(const std::string& id, const char* routes, const char* servers,
                                  const char* ringfence = nullptr) {
        test::json_ptr p = test::base_deploy_params();
        test::json_patch(p.get(), "id", test::json_string(id).c_str());
        test::json_patch(p.get(), "sites/0/id", test::json_string("site-" + id).c_str());
        test::json_patch(p.get(), "sites/0/gateways/0/address", "\"10.91.1.1:443\"");
        test::json_patch(p.get(), "sites/0/ip4", "\"10.200.0.2\"");
        test::json_patch(p.get(), "sites/0/ip6", "\"fd00:200::2\"");
        test::json_patch(p.get(), "sites/0/routes", routes);
        test::json_patch(p.get(), "dns-servers", servers);
        test::json_patch(p.get(), "dns-search-domains", "[\"corp.example\"]");
        if (ringfence != nullptr)
            test::json_patch(p.get(), "ringfence-rules", ringfence);
        return test::print_json(p.get());
    }
    // Destinations of the service's routes through the tunnel device, IPv4 and IPv6 ("ip"
    // writes a host route without its prefix length).
    route_set device_routes() {
        route_set out;
        for (const char* family : {"-4", "-6"}) {
            std::istringstream lines(
                in_client(std::string("ip ") + family + " route show proto 147"));
            for (std::string line; std::getline(lines, line);)
                if (line.find(" dev utun0 ") != std::string::npos)
                    out.insert(line.substr(0, line.find(' ')));
        }
        return out;
    }
    // Every route of the service, through any device.
    std::string tagged_routes() {
        return in_client("ip -4 route show proto 147; ip -6 route show proto 147");
    }
    bool firewall_table() {
        return in_client("nft list tables").find("table inet corvale") != std::string::npos;
    }
    static std::string resolv_conf() { return test::read_file("/etc/resolv.conf"); }
    static bool names_server(const std::string& server) {
        return resolv_conf().find("nameserver " + server + "\n") != std::string::npos;
    }
    // Waits for the host to reach the state; the deadline is only a safety net for a machine
    // under load.
    template <class F> static bool eventually(F reached) {
        for (auto end = std::chrono::steady_clock::now() + 60s; !reached();
             std::this_thread::sleep_for(50ms))
            if (std::chrono::steady_clock::now() > end)
                return false;
        return true;
    }
    static std::string text(const route_set& routes) {
        std::string out;
        for (const std::string& r : routes)
            out += r + " ";
        return out;
    }
    // Routes the service put on the client's uplink (its tag), outside the tunnel.
    std::string explicit_routes() { return in_client("ip route show proto 147 dev en0"); }
};

TEST_F(EndToEnd, TheHandshakeBringsTheDeviceUpWithTheSiteAddresses) {
    ASSERT_TRUE(host.ok()) << host.error();
    test::gateway_process gw({.netns = bed.ns(test::netbed::side::gateway),
                              .tls = {std::string(test::netbed::gateway_ip) + ":443"}});
    ASSERT_TRUE(gw.started()) << gw.output();
    test::daemon_options o;
    o.args = {"-d", "-T"}; // the host back end, without the start-up resets
    o.program = copy.program();
    o.netns = bed.ns(test::netbed::side::client);
    test::daemon_process d(o);
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d.socket_path()));

    test::json_ptr p = test::base_deploy_params();
    test::json_patch(p.get(), "sites/0/gateways/0/address", "\"10.91.1.1:443\"");
    test::json_patch(p.get(), "sites/0/ip4", "\"10.200.0.2\"");
    test::json_patch(p.get(), "sites/0/ip6", "\"fd00:200::2\"");
    c.request("deploy", test::print_json(p.get()), "1");
    ASSERT_TRUE(gw.wait_event("handshake", {}, 20s)) << gw.output() << d.output();
    ASSERT_TRUE(d.wait_for("Allocated device: utun0", 20s)) << d.output();
    ASSERT_TRUE(d.wait_for("Running 'ifconfig utun0 inet6 fd00:200::2/128 -nud -dad up 2>&1'", 10s))
        << d.output();
    ASSERT_TRUE(gw.wait_event("sent", {{"msg", "RULES_IN_PLACE"}}, 10s)) << gw.output();
    ASSERT_TRUE(d.wait_for("Saving copy of excluded routes", 20s)) << d.output();
    std::string addrs = in_client("ip -o addr show dev utun0");
    EXPECT_NE(addrs.find("inet 10.200.0.2/32"), std::string::npos) << addrs << d.output();
    EXPECT_NE(addrs.find("inet6 fd00:200::2/128"), std::string::npos) << addrs;
    EXPECT_NE(in_client("ip -o link show dev utun0").find(",UP"), std::string::npos);

    // The deployment goes, its tunnel with it, and the device with the last tunnel.
    c.request("undeploy", R"({"id": "dep1"})", "2");
    ASSERT_TRUE(d.wait_for("Releasing: utun0", 20s)) << d.output();
    ASSERT_TRUE(d.wait_for("Running 'ifconfig utun0 0.0.0.0 0.0.0.1 down'", 10s)) << d.output();
    auto device_listed = [&] {
        return in_client("ip -o link show").find(": utun0:") != std::string::npos;
    };
    for (auto end = std::chrono::steady_clock::now() + 10s;
         device_listed() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(device_listed()) << "the device outlived its descriptor";
    // The gateway and the host's DNS server had explicit routes outside the tunnel; they went
    // with the deployment.
    EXPECT_NE(d.output().find("Adding explicit route: 10.91.1.1/10.91.1.1"), std::string::npos)
        << d.output();
    EXPECT_EQ(explicit_routes(), "");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.output().find("is not executable"), std::string::npos) << d.output();
}

// Two deployments on one host: a route both hold is installed once and stays while either
// holds it; the DNS settings are those of the deployment that applied them first, and the other
// one's follow when it goes.
TEST_F(EndToEnd, RoutesAndDnsSettingsFollowTheDeploymentsThatHoldThem) {
    ASSERT_TRUE(host.ok()) << host.error();
    start_gateway();
    auto d = start_daemon({"-d", "-T"});
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d->socket_path()));

    ASSERT_TRUE(c.request("deploy",
                          deployment("a", R"(["10.92.0.0/16", "10.94.1.0/24", "fd00:92::/48"])",
                                     R"(["10.93.1.53", "fd00:93::53"])"),
                          "1"));
    const route_set a = {"10.92.0.0/16", "10.94.1.0/24", "fd00:92::/48", "10.93.1.53",
                         "fd00:93::53"};
    EXPECT_TRUE(eventually([&] { return device_routes() == a; }))
        << text(device_routes()) << d->output();
    EXPECT_TRUE(eventually([&] { return names_server("10.93.1.53"); })) << resolv_conf();
    EXPECT_TRUE(names_server("fd00:93::53")) << resolv_conf();

    ASSERT_TRUE(c.request(
        "deploy",
        deployment("b", R"(["10.92.0.0/16", "10.95.1.0/24", "fd00:92::/48"])", R"(["10.93.2.53"])"),
        "2"));
    route_set both = a;
    both.insert("10.95.1.0/24");
    EXPECT_TRUE(eventually([&] { return device_routes() == both; }))
        << text(device_routes()) << d->output();
    EXPECT_TRUE(names_server("10.93.1.53") && !names_server("10.93.2.53")) << resolv_conf();

    // The first one goes: its own routes and its servers' routes with it, the shared ones stay;
    // the host takes the second one's DNS settings.
    ASSERT_TRUE(c.request("undeploy", R"({"id": "a"})", "3"));
    const route_set b = {"10.92.0.0/16", "10.95.1.0/24", "fd00:92::/48", "10.93.2.53"};
    EXPECT_TRUE(eventually([&] { return names_server("10.93.2.53"); }))
        << resolv_conf() << d->output();
    EXPECT_FALSE(names_server("10.93.1.53")) << resolv_conf();
    EXPECT_TRUE(eventually([&] { return device_routes() == b; }))
        << text(device_routes()) << d->output();

    // The last one goes with the device: nothing of the service stays on the host.
    ASSERT_TRUE(c.request("undeploy", R"({"id": "b"})", "4"));
    EXPECT_TRUE(eventually([&] { return tagged_routes().empty(); })) << tagged_routes();
    EXPECT_TRUE(eventually([&] { return resolv_conf() == kOriginal; })) << resolv_conf();
    EXPECT_EQ(d->stop(), 0);
    EXPECT_EQ(d->output().find("Failed to apply"), std::string::npos) << d->output();
}

// One deployment with two sites on the gateway, which sends READY only when told: a route both
// sites hold stays while one of them is down, its own routes leave and come back with it, and
// the routes its gateway sends in ROUTES come and go with each message.
TEST_F(EndToEnd, SiteRoutesFollowTheirSitesAndTheRoutesTheirGatewaySends) {
    ASSERT_TRUE(host.ok()) << host.error();
    start_gateway({"--hold", "ready"});
    auto d = start_daemon({"-d", "-T"});
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d->socket_path()));
    test::json_ptr p =
        test::parse_json(deployment("a", R"(["10.92.0.0/16", "10.94.1.0/24"])", "[]"));
    test::json_patch(p.get(), "sites/0/entitlement-based-routing", "true");
    test::json_patch(p.get(), "sites/1", R"({"id": "s2", "ip4": "10.200.0.3",
        "gateways": [{"id": "g2", "address": "10.91.1.1:443", "protocol": "tls", "weight": 1}],
        "routes": ["10.92.0.0/16", "10.95.1.0/24"]})");
    ASSERT_TRUE(c.request("deploy", test::print_json(p.get()), "1"));
    auto ready = [&](const std::string& conn) {
        ASSERT_TRUE(gateway->wait_event("handshake", {{"conn", conn}}, 60s))
            << gateway->output() << d->output();
        ASSERT_TRUE(gateway->command("@" + conn + " ready")) << gateway->output();
    };
    // The second site starts connecting once the first is up.
    ready("1");
    EXPECT_TRUE(eventually([&] {
        return device_routes() == route_set{"10.92.0.0/16", "10.94.1.0/24"};
    })) << text(device_routes())
        << d->output();
    ready("2");
    const route_set both = {"10.92.0.0/16", "10.94.1.0/24", "10.95.1.0/24"};
    EXPECT_TRUE(eventually([&] { return device_routes() == both; })) << text(device_routes());

    ASSERT_TRUE(gateway->command("@1 routes 4/24/10.96.1.0")) << gateway->output();
    route_set dynamic = both;
    dynamic.insert("10.96.1.0/24");
    EXPECT_TRUE(eventually([&] { return device_routes() == dynamic; })) << text(device_routes());
    ASSERT_TRUE(gateway->command("@1 routes")) << gateway->output();
    EXPECT_TRUE(eventually([&] { return device_routes() == both; })) << text(device_routes());

    // The first site's tunnel ends; its new one waits for READY, so the site stays down.
    ASSERT_TRUE(gateway->command("@1 close fin")) << gateway->output();
    ASSERT_TRUE(gateway->wait_event("handshake", {{"conn", "3"}}, 60s)) << d->output();
    EXPECT_TRUE(eventually([&] {
        return device_routes() == route_set{"10.92.0.0/16", "10.95.1.0/24"};
    })) << text(device_routes())
        << d->output();
    ready("3");
    EXPECT_TRUE(eventually([&] { return device_routes() == both; })) << text(device_routes());

    ASSERT_TRUE(c.request("undeploy", R"({"id": "a"})", "2"));
    EXPECT_TRUE(eventually([&] { return tagged_routes().empty(); })) << tagged_routes();
    EXPECT_EQ(d->stop(), 0);
}

// The last deployment's undeploy takes its routes through the tunnel device along with the
// device: no route command runs for them, and requests are answered throughout.
TEST_F(EndToEnd, UndeployWithManyRoutesLetsThemGoWithTheDevice) {
    ASSERT_TRUE(host.ok()) << host.error();
    start_gateway();
    auto d = start_daemon({"-d", "-T"});
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d->socket_path()));
    test::json_ptr p = test::parse_json(deployment("a", "[]", "[]"));
    test::json_patch(p.get(), "sites/0/entitlement-based-routing", "true");
    ASSERT_TRUE(c.request("deploy", test::print_json(p.get()), "1"));
    ASSERT_TRUE(c.read_until("\"status\": \"up\"", 60s)) << d->output();
    // Enough that one deletion each would show. Installing them costs a route command each, and
    // on a loaded machine a few per batch, so more would only make the test slow; the tunnel test
    // with the do-nothing back end undeploys 100,000.
    constexpr size_t count = 100;
    ASSERT_TRUE(gateway->command("routes-gen " + std::to_string(count))) << gateway->output();
    // One route command each: allow for a loaded machine.
    for (auto end = std::chrono::steady_clock::now() + 250s; device_routes().size() < count;
         std::this_thread::sleep_for(200ms))
        ASSERT_LT(std::chrono::steady_clock::now(), end) << device_routes().size();
    ASSERT_TRUE(d->wait_for("All routes applied.", 60s));
    ASSERT_TRUE(c.request("undeploy", R"({"id": "a"})", "2"));
    ASSERT_TRUE(c.request("version", "", "3"));
    EXPECT_TRUE(c.read_until("\"id\": 3}", 20s)) << "no answer while the routes went";
    EXPECT_TRUE(eventually([&] { return tagged_routes().empty(); })) << tagged_routes();
    EXPECT_TRUE(d->wait_for("Releasing: utun0", 20s));
    std::istringstream log(d->output());
    size_t deletions = 0;
    for (std::string line; std::getline(log, line);)
        if (line.find("Running 'route -n delete") != std::string::npos &&
            line.find("-interface utun0") != std::string::npos)
            ++deletions;
    EXPECT_EQ(deletions, 0u);
    EXPECT_EQ(d->stop(), 0);
}

// A killed service cleans nothing up: its routes through the tunnel device go with the device,
// its DNS settings and its firewall table stay, until the next start or the unit's stop
// commands reset them.
TEST_F(EndToEnd, WhatAKilledServiceLeftIsResetByTheNextStartOrTheUnitsStop) {
    ASSERT_TRUE(host.ok()) << host.error();
    std::vector<std::string> stop_commands =
        copy.unit_stop_commands(std::string(CORVALE_SOURCE_DIR) + "/systemd/corvaledriver.service");
    ASSERT_FALSE(stop_commands.empty());
    start_gateway();
    for (const char* recovery : {"next start", "unit stop"}) {
        SCOPED_TRACE(recovery);
        auto d = start_daemon({"-d", "-T"});
        test::control_client c;
        ASSERT_TRUE(c.connect_unix(d->socket_path()));
        ASSERT_TRUE(c.request(
            "deploy",
            deployment(
                "k", R"(["10.92.0.0/16"])", R"(["10.93.1.53"])",
                R"([{"action": "block", "direction": "out", "hosts": ["198.51.100.0/24"]}])"),
            "1"));
        EXPECT_TRUE(eventually([&] {
            return device_routes() == route_set{"10.92.0.0/16", "10.93.1.53"};
        })) << text(device_routes())
            << d->output();
        EXPECT_TRUE(eventually([&] { return names_server("10.93.1.53"); })) << resolv_conf();
        EXPECT_TRUE(eventually([&] { return firewall_table(); })) << d->output();

        d->signal(SIGKILL);
        EXPECT_EQ(d->wait_exit(), 128 + SIGKILL);
        d.reset();
        EXPECT_TRUE(eventually([&] { return device_routes().empty(); })) << text(device_routes());
        EXPECT_TRUE(names_server("10.93.1.53")) << "a kill gives the service no chance";
        EXPECT_TRUE(firewall_table());

        if (std::string(recovery) == "next start") {
            auto next = start_daemon({"-d"});
            EXPECT_EQ(resolv_conf(), kOriginal) << next->output();
            EXPECT_FALSE(firewall_table()) << next->output();
            EXPECT_EQ(tagged_routes(), "") << next->output();
            EXPECT_EQ(next->stop(), 0);
        } else {
            for (const std::string& cmd : stop_commands)
                EXPECT_EQ(bed.exec(side::client, cmd), 0) << cmd;
            EXPECT_EQ(resolv_conf(), kOriginal);
            EXPECT_FALSE(firewall_table());
            EXPECT_EQ(tagged_routes(), "");
        }
    }
}

TEST_F(EndToEnd, ExplicitRoutesThatAKilledServiceLeftAreRemovedByTheNextStart) {
    ASSERT_TRUE(host.ok()) << host.error();
    // One of the host's own routes, with exactly the prefix of an excluded network.
    in_client("ip route add 10.94.0.0/24 via 10.91.1.1 dev en0");
    start_gateway();
    test::temp_dir state;
    const std::string saved = state.file("excl-routes");
    // Both runs share one saved copy; "-T" keeps the start-up's route reset out, so that only the
    // copy tells the next start what to remove.
    const std::vector<std::string> env = {"CORVALE_EXCL_ROUTES_FILE=" + saved};
    auto has = [](const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    };

    auto d = start_daemon({"-d", "-T"}, env);
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d->socket_path()));
    test::json_ptr p = test::base_deploy_params();
    test::json_patch(p.get(), "controllers", "[\"https://10.91.2.2:8443/api\"]");
    test::json_patch(p.get(), "sites/0/gateways/0/address", "\"10.91.1.1:443\"");
    test::json_patch(p.get(), "sites/0/ip4", "\"10.200.0.2\"");
    test::json_patch(p.get(), "sites/0/excluded-routes", "[\"10.94.0.0/24\", \"10.95.0.0/16\"]");
    ASSERT_TRUE(c.request("deploy", test::print_json(p.get()), "1"));
    ASSERT_TRUE(gateway->wait_event("handshake", {}, 20s)) << gateway->output() << d->output();

    // The gateway sits on the uplink's own network (a route to the interface); the controller,
    // the host's DNS server and the excluded network leave by the default route's router; the
    // network the host routes itself gets none.
    EXPECT_TRUE(eventually([&] { return has(explicit_routes(), "10.95.0.0/16"); }))
        << explicit_routes() << d->output();
    std::string routes = explicit_routes();
    EXPECT_TRUE(has(routes, "10.91.1.1 scope link")) << routes;
    EXPECT_TRUE(has(routes, "10.91.2.2 via 10.91.1.1")) << routes;
    EXPECT_TRUE(has(routes, "192.0.2.53 via 10.91.1.1")) << routes;
    EXPECT_TRUE(has(routes, "10.95.0.0/16 via 10.91.1.1")) << routes;
    EXPECT_FALSE(has(routes, "10.94.0.0")) << routes;
    EXPECT_TRUE(d->wait_for("No excluded route needed for: 10.94.0.0/24")) << d->output();
    EXPECT_TRUE(eventually([&] { return has(test::read_file(saved), "10.95.0.0/16|en0\n"); }));
    std::string util_copy_text = test::read_file(saved);
    for (const char* line : {"10.91.1.1|en0\n", "10.91.2.2|en0\n", "192.0.2.53|en0\n"})
        EXPECT_TRUE(has(util_copy_text, line)) << line << " in\n" << util_copy_text;

    d->signal(SIGKILL);
    EXPECT_EQ(d->wait_exit(), 128 + SIGKILL);
    d.reset();
    EXPECT_NE(explicit_routes(), "") << "a kill gives the service no chance to clean up";
    // A line naming the host's own route (a copy tampered with, or one of an older layout) must
    // not take that route.
    test::write_file(saved, test::read_file(saved) + "10.94.0.0/24|en0\n", 0600);

    auto next = start_daemon({"-d", "-T"}, env);
    EXPECT_TRUE(next->wait_for("Removing saved excluded routes")) << next->output();
    EXPECT_EQ(explicit_routes(), "") << next->output();
    EXPECT_TRUE(has(in_client("ip route show 10.94.0.0/24"), "10.94.0.0/24 via 10.91.1.1"))
        << in_client("ip route");
    EXPECT_TRUE(has(in_client("ip route show default"), "default via 10.91.1.1 dev en0"))
        << in_client("ip route");
    EXPECT_FALSE(std::ifstream(saved).good()) << "the copy outlived its routes";
    EXPECT_EQ(next->stop(), 0);
}

} // namespace
