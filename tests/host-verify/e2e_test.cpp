// Integrity checks end to end: the daemon with the host back end in the client namespace of the
// test bed, the test gateway in the gateway namespace. A route deleted by hand or a firewall rule
// added by hand closes the tunnels with code 11; a route listing that fails does not; two
// deployments that each check the one firewall set never fail each other's checks.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "daemon_bed.h"
#include "deploy_params.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* MISSING_ROUTE = "Integrity check failed - could not find route 10.1.0.0/16";
constexpr const char* FW_MODIFIED = "Integrity check failed - FW rules have been modified";
constexpr const char* FW_VERIFIED = "FW rules verified";

class VerifyEndToEnd : public test::daemon_bed<> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(daemon_bed::SetUp());
        ASSERT_NO_FATAL_FAILURE(start_gateway({std::string(test::netbed::gateway_ip) + ":443",
                                               std::string(test::netbed::gateway_ip) + ":8443"}));
    }
    // The daemon with the host back end, without the start-up resets, logging its checks.
    void start_daemon() { daemon_bed::start_daemon({"-d", "-T", "-v"}); }
    // Polls until the command's output in the client namespace holds the text.
    bool client_shows(const std::string& cmd, const std::string& text) {
        for (auto end = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < end;) {
            if (in_client(cmd).find(text) != std::string::npos)
                return true;
            d->wait_for("Running '", 200ms, d->output().size());
        }
        return false;
    }
    // The status notification that reports the failure: its line, or empty.
    std::string closed_with(const std::string& text) {
        std::optional<std::string> line = c.read_until(text, 90s);
        return line.value_or("");
    }
};

TEST_F(VerifyEndToEnd, ARouteDeletedByHandClosesTheTunnelsWithCode11) {
    start_daemon();
    test::json_ptr p = one_site_params("dep1", "10.9.0.2");
    test::json_patch(p.get(), "verify-routes", "true");
    // A second site with a tunnel of its own.
    test::json_patch(p.get(), "sites/1",
                     R"({"id": "s2", "ip4": "10.9.0.2", "routes": ["10.2.0.0/16"],
        "gateways": [{"id": "g2", "address": "10.91.1.1:8443", "protocol": "tls", "weight": 1}]})");
    deploy(p, "1");
    ASSERT_TRUE(client_shows("ip route show proto 147", "10.2.0.0/16 dev utun0")) << d->output();
    ASSERT_TRUE(client_shows("ip route show proto 147", "10.1.0.0/16 dev utun0")) << d->output();
    // The routes in force pass a check first.
    ASSERT_TRUE(d->wait_for("Active routes verified", 60s)) << d->output();
    in_client("ip route del 10.1.0.0/16 dev utun0");
    // Every tunnel closes with the failure.
    std::string line = closed_with(MISSING_ROUTE);
    const std::string both = std::string(MISSING_ROUTE) + "\", \"code\": 11";
    size_t first = line.find(both);
    EXPECT_NE(first, std::string::npos) << line << d->output();
    EXPECT_NE(line.find(both, first + 1), std::string::npos) << line;
    EXPECT_TRUE(gw->wait_event("closed", {}, 30s).has_value()) << gw->output();
    EXPECT_TRUE(gw->wait_event("closed", {}, 30s, 1).has_value()) << gw->output();
    EXPECT_EQ(d->count("[s1] Could not find route: 10.1.0.0/16"), 1u) << d->output();
}

TEST_F(VerifyEndToEnd, AFailingRouteListingIsNoTampering) {
    // Only the checks' listings fail here: every listing of the daemon does.
    copy.replace_helper("get_routes", "exit 1\n");
    start_daemon();
    test::json_ptr p = one_site_params("dep1", "10.9.0.2");
    test::json_patch(p.get(), "verify-routes", "true");
    deploy(p, "1");
    ASSERT_TRUE(client_shows("ip route show proto 147", "10.1.0.0/16 dev utun0")) << d->output();
    // Two passes that could not read the table.
    const std::string inconclusive = "No IPv4 route listing: route check inconclusive";
    ASSERT_TRUE(d->wait_for(inconclusive, 60s)) << d->output();
    size_t after_first = d->output().rfind(inconclusive) + 1;
    ASSERT_TRUE(d->wait_for(inconclusive, 60s, after_first)) << d->output();
    EXPECT_EQ(d->count("Integrity check failed"), 0u) << d->output();
    EXPECT_TRUE(gw->events("closed").empty()) << gw->output();
}

TEST_F(VerifyEndToEnd, AFirewallRuleAddedByHandClosesTheTunnelsWithCode11) {
    start_daemon();
    test::json_ptr p = one_site_params("dep1", "10.9.0.2");
    test::json_patch(p.get(), "verify-firewall", "true");
    test::json_patch(p.get(), "ringfence-rules", R"([
        {"action": "block", "direction": "out", "hosts": ["0.0.0.0/0", "::/0"]}])");
    deploy(p, "1");
    ASSERT_TRUE(client_shows("nft list table inet corvale", "ip daddr 0.0.0.0/0 drop"))
        << d->output();
    // The rules in force pass a check first.
    ASSERT_TRUE(d->wait_for(FW_VERIFIED, 60s)) << d->output();
    // A hole opened beside the service's rules.
    in_client("nft insert rule inet corvale output ip daddr 10.91.2.2 accept");
    std::string line = closed_with(FW_MODIFIED);
    EXPECT_NE(line.find("\"code\": 11"), std::string::npos) << line << d->output();
    EXPECT_EQ(d->count("Failed to verify FW rules"), 1u) << d->output();
}

TEST_F(VerifyEndToEnd, TwoDeploymentsCheckTheOneSetWithoutFailingEachOther) {
    start_daemon();
    test::json_ptr a = one_site_params("dep1", "10.9.0.2");
    test::json_patch(a.get(), "verify-firewall", "true");
    test::json_patch(a.get(), "ringfence-rules", R"([
        {"action": "block", "direction": "out", "hosts": ["10.91.2.2"]}])");
    test::json_ptr b = one_site_params("dep2", "10.9.0.3");
    test::json_patch(b.get(), "verify-firewall", "true");
    test::json_patch(b.get(), "ringfence-rules", R"([
        {"action": "block", "direction": "out", "hosts": ["10.91.2.3"]}])");
    deploy(a, "1");
    deploy(b, "2");
    // Whichever site comes up first, its part goes in first: the set holds both once both are in.
    ASSERT_TRUE(client_shows("nft list table inet corvale", "ip daddr 10.91.2.3 drop"))
        << d->output();
    ASSERT_TRUE(client_shows("nft list table inet corvale", "ip daddr 10.91.2.2 drop"))
        << d->output();
    // Both deployments check the set holding both parts, more than once each.
    size_t from = d->output().size();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(d->wait_for(FW_VERIFIED, 60s, from)) << d->output();
        from = d->output().find(FW_VERIFIED, from) + 1;
    }
    EXPECT_EQ(d->count("Failed to verify FW rules"), 0u) << d->output();
    EXPECT_EQ(d->count("Integrity check failed"), 0u) << d->output();
}

} // namespace
