// Re-sent deployments against the test gateway in the network test bed: the daemon (host back
// end) in the client namespace, one gateway process per site in the gateway namespace, so that
// each gateway's log shows exactly the tunnels of its own site.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_bed.h"
#include "deploy_params.h"

using namespace std::chrono_literals;

namespace {

using test::json_patch;

class UpdateBed : public test::daemon_bed<> {
protected:
    // Site "a" through the first gateway process, site "b" through the second.
    static test::json_ptr two_sites() {
        test::json_ptr p = test::base_deploy_params();
        json_patch(p.get(), "sites/0", R"({"id": "a", "ip4": "10.200.0.2",
            "gateways": [{"id": "ga", "address": "10.91.1.1:443", "protocol": "tls", "weight": 5}],
            "routes": ["10.50.0.0/16"]})");
        json_patch(p.get(), "sites/1", R"({"id": "b", "ip4": "10.200.0.3",
            "gateways": [{"id": "gb", "address": "10.91.1.1:4443", "protocol": "tls", "weight": 5}],
            "routes": ["10.60.0.0/16"]})");
        return p;
    }
    std::optional<test::gateway_process> gwa;
    std::optional<test::gateway_process> gwb;

    // Both gateways (site a's on these listeners), the daemon, and the deployment with both
    // sites carrying data.
    void start(std::vector<std::string> a_listeners, const test::json_ptr& p) {
        gwa.emplace(gateway(std::move(a_listeners)));
        gwb.emplace(gateway({"10.91.1.1:4443"}));
        ASSERT_TRUE(gwa->started()) << gwa->output();
        ASSERT_TRUE(gwb->started()) << gwb->output();
        ASSERT_NO_FATAL_FAILURE(start_daemon());
        ASSERT_TRUE(c.request("deploy", test::print_json(p.get()), "1"));
        ASSERT_TRUE(gwa->wait_event("sent", {{"msg", "RULES_IN_PLACE"}}, 30s)) << d->output();
        ASSERT_TRUE(gwb->wait_event("sent", {{"msg", "RULES_IN_PLACE"}}, 30s)) << d->output();
    }
    std::string host_routes() { return in_client("ip route show proto 147 table main"); }
};

TEST_F(UpdateBed, OnlyTheSiteWhoseCurrentGatewayChangedReconnects) {
    test::json_ptr p = two_sites();
    start({"10.91.1.1:443", "10.91.1.1:444", "[fd00:91:1::1]:444"}, p);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(test::wait_until([&] {
        std::string r = host_routes();
        return r.find("10.50.0.0/16 dev utun0") != std::string::npos &&
               r.find("10.60.0.0/16 dev utun0") != std::string::npos;
    })) << host_routes()
        << d->output();

    struct step {
        const char* name;
        const char* path; // in sites/0/gateways/0
        const char* value;
        bool reconnect;
    };
    // Each step changes the deployment as the one before left it.
    const step steps[] = {
        {"identical", "weight", "5", false},
        {"weight 5 to 7", "weight", "7", false},
        {"tls to tls+dtls", "protocol", "\"tls+dtls\"", false},
        {"tls+dtls to tls", "protocol", "\"tls\"", true},
        {"port", "address", "\"10.91.1.1:444\"", true},
        {"host", "address", "\"[fd00:91:1::1]:444\"", true},
        {"weight 0", "weight", "0", true},
    };
    std::string routes = host_routes();
    size_t handshakes = gwa->events("handshake").size();
    int id = 2;
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        size_t closes = gwa->events("closed").size();
        size_t reconnects = d->count("Closing (Site needs reconnect due to update)");
        size_t offset = d->output().size();
        json_patch(p.get(), std::string("sites/0/gateways/0/") + s.path, s.value);
        ASSERT_TRUE(c.request("deploy", test::print_json(p.get()), std::to_string(id++)));
        ASSERT_TRUE(d->wait_for("Deployment update successful", 30s, offset)) << d->output();
        if (!s.reconnect) {
            EXPECT_EQ(d->count("Closing (Site needs reconnect due to update)"), reconnects);
            // Nothing on the host changed either.
            EXPECT_EQ(d->output().find("Running 'route", offset), std::string::npos)
                << d->output().substr(offset);
            EXPECT_EQ(host_routes(), routes);
            continue;
        }
        EXPECT_EQ(d->count("Closing (Site needs reconnect due to update)"), reconnects + 1);
        ASSERT_TRUE(gwa->wait_event("closed", {}, 30s, closes)) << gwa->output();
        if (std::string(s.value) != "0") {
            // A fresh gateway choice brings the site up again, through the changed gateway.
            auto hs = gwa->wait_event("handshake", {}, 30s, handshakes);
            ASSERT_TRUE(hs) << gwa->output() << d->output();
            handshakes = gwa->events("handshake").size();
            EXPECT_TRUE(test::wait_until([&] { return host_routes() == routes; }))
                << host_routes() << d->output();
        }
    }
    // Site b's one tunnel lived through every update.
    EXPECT_EQ(gwb->events("accept").size(), 1u) << gwb->output();
    EXPECT_TRUE(gwb->events("closed").empty()) << gwb->output();
    EXPECT_TRUE(gwb->events("peer-closed").empty()) << gwb->output();
    EXPECT_NE(host_routes().find("10.60.0.0/16 dev utun0"), std::string::npos);
    EXPECT_EQ(d->stop(), 0);
}

TEST_F(UpdateBed, NamingOrDroppingADefaultDnsServerReplacesTheDeployment) {
    test::json_ptr p = two_sites();
    json_patch(p.get(), "dns-servers", R"(["10.91.2.2"])");
    json_patch(p.get(), "dns-search-domains", R"(["corp.test"])");
    start({"10.91.1.1:443"}, p);
    if (HasFatalFailure())
        return;

    const char* domains[] = {R"(["corp.test", "dns.server.10.91.2.2.default"])",
                             R"(["corp.test"])"};
    int id = 2;
    for (const char* list : domains) {
        SCOPED_TRACE(list);
        size_t offset = d->output().size();
        size_t accepts_a = gwa->events("accept").size();
        size_t accepts_b = gwb->events("accept").size();
        json_patch(p.get(), "dns-search-domains", list);
        ASSERT_TRUE(c.request("deploy", test::print_json(p.get()), std::to_string(id++)));
        ASSERT_TRUE(d->wait_for("Deployment update, replacing old", 30s, offset)) << d->output();
        EXPECT_NE(d->output().find("Deployment update: FW policy changed", offset),
                  std::string::npos);
        EXPECT_TRUE(c.read_until("Undeployed", 30s)) << d->output();
        // Both sites connect anew for the new deployment.
        EXPECT_TRUE(gwa->wait_event("accept", {}, 30s, accepts_a)) << gwa->output();
        EXPECT_TRUE(gwb->wait_event("accept", {}, 30s, accepts_b)) << gwb->output();
        ASSERT_TRUE(gwa->wait_event("sent", {{"msg", "RULES_IN_PLACE"}}, 30s, accepts_a))
            << d->output();
    }
    EXPECT_EQ(d->stop(), 0);
}

} // namespace
