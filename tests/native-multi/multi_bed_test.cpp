// Two client programs in multi-user mode against the test gateway: the daemon (host back end) in
// the client namespace of the test bed shares one device and the routes both clients need.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"
#include "gateway_runner.h"
#include "netbed.h"
#include "private_host.h"

using namespace std::chrono_literals;

namespace {

using test::json_patch;
using side = test::netbed::side;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(MultiUserBed, TwoClientsShareTheDeviceAndTheRoutesTheyBothNeed) {
    test::private_host host{"nameserver 192.0.2.53\n", false};
    ASSERT_TRUE(host.ok()) << host.error();
    test::netbed bed;
    test::installed_copy copy;
    test::gateway_config cfg;
    cfg.netns = bed.ns(side::gateway);
    cfg.tls = {"10.91.1.1:443"};
    test::gateway_process gw(cfg);
    ASSERT_TRUE(gw.started()) << gw.output();
    test::daemon_options o;
    o.args = {"-d", "-T"};
    o.program = copy.program();
    o.netns = bed.ns(side::client);
    test::daemon_process d(o);
    auto in_client = [&](const std::string& cmd) {
        std::string out;
        bed.exec(side::client, cmd, &out);
        return out;
    };
    auto routes = [&] { return in_client("ip route show proto 147 table main"); };

    test::control_client c1;
    ASSERT_TRUE(c1.connect_unix(d.socket_path()));
    ASSERT_TRUE(c1.request("test-mode", R"({"multi": "on"})", "1"));
    ASSERT_TRUE(d.wait_for("Multi-user mode enabled", 30s)) << d.output();
    // Admitted only because the mode is on.
    test::control_client c2;
    ASSERT_TRUE(c2.connect_unix(d.socket_path()));

    auto deployment = [](const char* ip4, const char* routes) {
        test::json_ptr p = test::base_deploy_params();
        json_patch(p.get(), "sites/0/gateways/0/address", "\"10.91.1.1:443\"");
        json_patch(p.get(), "sites/0/ip4", (std::string("\"") + ip4 + "\"").c_str());
        json_patch(p.get(), "sites/0/ip6", "\"fd00:200::2\"");
        json_patch(p.get(), "sites/0/routes", routes);
        return test::print_json(p.get());
    };
    ASSERT_TRUE(
        c1.request("deploy", deployment("10.200.0.2", R"(["10.50.0.0/16", "10.60.0.0/16"])"), "2"));
    ASSERT_TRUE(gw.wait_event("sent", {{"msg", "RULES_IN_PLACE"}}, 30s)) << d.output();
    ASSERT_TRUE(
        c2.request("deploy", deployment("10.200.0.3", R"(["10.50.0.0/16", "10.70.0.0/16"])"), "2"));
    ASSERT_TRUE(gw.wait_event("sent", {{"msg", "RULES_IN_PLACE"}}, 30s, 1)) << d.output();
    ASSERT_TRUE(test::wait_until([&] {
        std::string r = routes();
        return has(r, "10.50.0.0/16 dev utun0") && has(r, "10.60.0.0/16 dev utun0") &&
               has(r, "10.70.0.0/16 dev utun0");
    })) << routes()
        << d.output();

    // One shared address on the device, none of the clients' own.
    std::string addrs = in_client("ip -o addr show dev utun0");
    EXPECT_TRUE(has(addrs, "inet 100.127.255.254/32")) << addrs;
    EXPECT_FALSE(has(addrs, "10.200.0.")) << addrs;
    EXPECT_FALSE(has(addrs, "fd00:200::")) << addrs;
    EXPECT_EQ(d.count("Running 'ifconfig utun0 100.127.255.254"), 1u) << d.output();
    // The shared route went to the host once.
    EXPECT_EQ(d.count("-net 10.50.0.0/16 -interface utun0"), 1u) << d.output();

    // The first client leaves: its own route goes, the shared one and the other's stay, and so
    // does the device.
    c1.close();
    ASSERT_TRUE(test::wait_until([&] { return !has(routes(), "10.60.0.0/16"); }))
        << routes() << d.output();
    std::string left = routes();
    EXPECT_TRUE(has(left, "10.50.0.0/16 dev utun0")) << left << d.output();
    EXPECT_TRUE(has(left, "10.70.0.0/16 dev utun0")) << left;
    // The explicit routes outside the tunnel (the gateway, the host's DNS server) that both
    // clients asked for stay for the one that is left.
    EXPECT_TRUE(has(left, "10.91.1.1 dev en0")) << left;
    EXPECT_TRUE(has(left, "192.0.2.53 via 10.91.1.1 dev en0")) << left;
    EXPECT_TRUE(has(in_client("ip -o addr show dev utun0"), "inet 100.127.255.254/32"));

    // The last one leaves: the device goes down with every route through it.
    c2.close();
    ASSERT_TRUE(d.wait_for("Running 'ifconfig utun0 0.0.0.0 0.0.0.1 down'", 30s)) << d.output();
    EXPECT_TRUE(test::wait_until([&] { return routes().empty(); })) << routes();
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
