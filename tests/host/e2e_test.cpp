// A deployment end to end with the host back end: the daemon in the client namespace of the
// test bed, the test gateway in the gateway namespace. The tunnel's handshake opens the real
// utun device and gives it the site's addresses; the end of the deployment takes them away.
#include <chrono>
#include <memory>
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

class EndToEnd : public ::testing::Test {
protected:
    // The daemon's DNS settings land on a resolv.conf of the test's own.
    test::private_host host{"nameserver 192.0.2.53\n", false};
    test::netbed bed;
    test::installed_copy copy;

    std::string in_client(const std::string& cmd) {
        std::string out;
        bed.exec(test::netbed::side::client, cmd, &out);
        return out;
    }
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
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.output().find("is not executable"), std::string::npos) << d.output();
}

} // namespace
