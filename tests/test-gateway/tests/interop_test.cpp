// The real daemon's tunnel against the test gateway in the test bed: the two implementations of
// the wire format meet, so a misreading on either side shows here first.
#include <gtest/gtest.h>

#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"
#include "gateway_runner.h"
#include "netbed.h"

namespace {

using test::netbed;
using side = netbed::side;

TEST(GatewayInterop, DaemonTunnelComesUpAndAnswersPings) {
    netbed bed;
    test::gateway_config cfg;
    cfg.netns = bed.ns(side::gateway);
    cfg.tls = {std::string(netbed::gateway_ip) + ":443"};
    test::gateway_process gw(cfg);
    ASSERT_TRUE(gw.started()) << gw.output();

    test::daemon_options o;
    o.netns = bed.ns(side::client);
    test::daemon_process d(o);
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d.socket_path()));
    test::json_ptr params = test::base_deploy_params();
    test::json_patch(params.get(), "sites/0/gateways/0/address",
                     (std::string("\"") + netbed::gateway_ip + ":443\"").c_str());
    char* text = cJSON_PrintUnformatted(params.get());
    ASSERT_TRUE(c.request("deploy", text, "1"));
    cJSON_free(text);

    // After RULES_IN_PLACE the service hands back the site's gateway states: none stored yet,
    // so the empty IP_STATES message.
    auto states = gw.wait_event("ctrl", {{"type", "IP_STATES"}}, std::chrono::seconds(20));
    ASSERT_TRUE(states) << gw.output() << "\n" << d.output();
    EXPECT_EQ(states->get("len"), "4");
    auto hello = gw.wait_event("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->get("client_version").substr(0, 2), "1:");
    auto hs = gw.wait_event("handshake");
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->get("subject"), "CN=client.test");
    EXPECT_EQ(hs->get("cipher"), "ECDHE-RSA-AES256-GCM-SHA384");

    // A PING from the gateway is answered with a PONG carrying the same bytes.
    ASSERT_TRUE(gw.command("ping 0102"));
    auto pong = gw.wait_event("ctrl", {{"type", "PONG"}}, std::chrono::seconds(10));
    ASSERT_TRUE(pong) << gw.output() << "\n" << d.output();
    EXPECT_EQ(pong->get("data"), "0102");

    // A gateway message, compressed, reaches the client program as a "send-to" notification.
    ASSERT_TRUE(
        gw.command(R"(jsonrpc zlib {"jsonrpc":"2.0","method":"hello-from-gateway","id":5})"));
    std::optional<std::string> note = c.read_until("hello-from-gateway", std::chrono::seconds(10));
    ASSERT_TRUE(note) << d.output();
    EXPECT_NE(note->find("send-to"), std::string::npos) << *note;
}

} // namespace
