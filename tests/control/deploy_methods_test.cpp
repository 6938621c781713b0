// The methods around deployments, with real deploy requests built from the test certificates.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"
#include "service_test.h"

using namespace std::chrono_literals;

namespace {

std::string status_down(const std::string& dep, const std::string& site = "s1") {
    return "{ \"jsonrpc\": \"2.0\", \"method\": \"status\", \"params\": { \"id\": \"" + dep +
           "\", \"sites\": { \"" + site + "\": { \"status\": \"down\"}} }}";
}

std::string status_undeployed(const std::string& dep) {
    return "{ \"jsonrpc\": \"2.0\", \"method\": \"status\", \"params\": { \"id\": \"" + dep +
           "\", \"error\": \"Undeployed\", \"sites\": {} }}";
}

std::string result_true(const std::string& id) {
    return "{ \"jsonrpc\": \"2.0\", \"result\": true, \"id\": " + id + "}";
}

// The site's gateway takes DTLS on a UDP port where nothing listens: its tunnel neither
// connects nor fails before its 10-second deadline, so no status changes while a test runs.
std::string deploy_params(const std::string& dep_id, const char* ip4 = "10.9.0.2") {
    test::json_ptr p = test::base_deploy_params();
    test::json_patch(p.get(), "id", test::json_string(dep_id).c_str());
    test::json_patch(p.get(), "sites/0/gateways/0/protocol", "\"dtls\"");
    test::json_patch(p.get(), "sites/0/ip4", test::json_string(ip4).c_str());
    return test::print_json(p.get());
}

class DeployMethods : public test::service_test {
protected:
    void TearDown() override {
        // Under the sanitizers a leak at exit shows in the exit status.
        if (d && d->running()) {
            EXPECT_EQ(d->stop(), 0) << d->output();
        }
    }
    void deploy(test::control_client& client, const std::string& dep_id, const std::string& id) {
        client.request("deploy", deploy_params(dep_id), id);
        expect_line(client, result_true(id));
        expect_line(client, status_down(dep_id));
    }
};

TEST_F(DeployMethods, DeployWithoutIdSendsOnlyTheStatus) {
    c.request("deploy", deploy_params("dep1"));
    expect_line(c, status_down("dep1"));
    expect_quiet(c);
}

TEST_F(DeployMethods, RedeployOfAKnownIdReplacesTheOldOne) {
    deploy(c, "dep1", "1");
    // The same request again merges: the reply, then the status, which now names the gateway
    // the site chose after the first status went out.
    c.request("deploy", deploy_params("dep1"), "2");
    expect_line(c, result_true("2"));
    expect_line(c,
                "{ \"jsonrpc\": \"2.0\", \"method\": \"status\", \"params\": { \"id\": \"dep1\", "
                "\"sites\": { \"s1\": {\"gw-id\": \"g1\", \"status\": \"down\"}} }}");
    EXPECT_TRUE(d->wait_for("Deployment update successful"));
    // A new site address declines the merge: the old one goes, the new one is added and its
    // status goes out even though the text is unchanged.
    c.request("deploy", deploy_params("dep1", "10.9.0.3"), "3");
    expect_line(c, status_undeployed("dep1"));
    expect_line(c, result_true("3"));
    expect_line(c, status_down("dep1"));
    EXPECT_TRUE(d->wait_for("Deployment update, replacing old"));
    // Only one deployment of that id is left.
    c.request("undeploy", R"({"id": "dep1"})");
    expect_line(c, status_undeployed("dep1"));
    c.request("undeploy", R"({"id": "dep1"})");
    expect_quiet(c);
}

TEST_F(DeployMethods, RefusedRedeployLeavesTheRunningDeployment) {
    deploy(c, "dep1", "1");
    test::json_ptr p = test::base_deploy_params();
    test::json_patch(p.get(), "cacert", "\"abcde\"");
    c.request("deploy", test::print_json(p.get()), "2");
    expect_line(c, "{ \"jsonrpc\": \"2.0\", \"error\": { \"code\": 1, \"message\": \"Illegal "
                   "base64-encoding of 'cacert'\" }, \"id\": 2}");
    c.request("undeploy", R"({"id": "dep1"})");
    expect_line(c, status_undeployed("dep1"));
}

TEST_F(DeployMethods, UndeployWithoutIdTakesTheFirstDeployment) {
    deploy(c, "dep1", "1");
    deploy(c, "dep2", "2");
    c.request("undeploy");
    expect_line(c, status_undeployed("dep1"));
    c.request("undeploy", R"({"id": 7})"); // not a text: the first again
    expect_line(c, status_undeployed("dep2"));
    c.request("undeploy");
    expect_quiet(c);
}

TEST_F(DeployMethods, SiteWithoutTunnelIgnoresDisconnectAndAnswersPingAndSendTo) {
    // A TLS gateway that refuses: once its refusal is reported the site has no tunnel until
    // its next attempt, seconds later.
    c.request("deploy", test::print_json(test::base_deploy_params().get()), "1");
    expect_line(c, result_true("1"));
    expect_line(c, status_down("dep1"));
    expect_line(c, "{ \"jsonrpc\": \"2.0\", \"method\": \"status\", \"params\": { \"id\": "
                   "\"dep1\", \"sites\": { \"s1\": {\"gw-id\": \"g1\", \"status\": \"down\", "
                   "\"error\": \"Failed to initiate TCP connection: connection refused\", "
                   "\"code\": 12}} }}");
    c.request("disconnect", R"({"id": "dep1", "site-id": "s1"})", "2");
    c.request("ping", R"({"id": "dep1", "site-id": "s1", "ip": "10.1.0.1", "length": 8})", "3");
    expect_line(c, "{ \"jsonrpc\": \"2.0\", \"error\": { \"code\": 2, \"message\": \"No such VPN "
                   "name found\" }, \"id\": 3}");
    c.request("send-to", R"({"id": "dep1", "site-id": "s1", "message": {"method": "login"}})");
    expect_line(c, "{ \"jsonrpc\": \"2.0\", \"method\": \"send-to-error\", \"params\": { \"id\": "
                   "\"dep1\", \"site-id\": \"s1\" }}");
}

TEST_F(DeployMethods, ClosingClientReleasesItsDeployments) {
    deploy(c, "dep1", "1");
    deploy(c, "dep2", "2");
    c.close();
    ASSERT_TRUE(d->wait_for("Client closed control connection"));
    test::control_client next;
    ASSERT_TRUE(next.connect_unix(d->socket_path()));
    // The new client holds no deployment of the old one.
    next.request("undeploy", R"({"id": "dep1"})");
    expect_quiet(next);
    deploy(next, "dep1", "3");
}

TEST_F(DeployMethods, DeploymentsAreKeptPerConnection) {
    c.request("test-mode", R"({"multi": "on"})");
    test::control_client other;
    ASSERT_TRUE(other.connect_unix(d->socket_path()));
    deploy(c, "dep1", "1");
    deploy(other, "dep1", "2"); // same id, another connection: a deployment of its own
    other.request("undeploy", R"({"id": "dep1"})");
    expect_line(other, status_undeployed("dep1"));
    c.request("undeploy", R"({"id": "dep1"})");
    expect_line(c, status_undeployed("dep1"));
}

TEST(DeployBackground, BackgroundFlagIsTakenFromASingleClient) {
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "--background"};
    test::daemon_process d(o);
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d.socket_path()));
    test::json_ptr p = test::base_deploy_params();
    test::json_patch(p.get(), "background", "true");
    c.request("deploy", test::print_json(p.get()), "1");
    ASSERT_TRUE(c.read_line());
    EXPECT_TRUE(d.wait_for("Background mode requested"));
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
