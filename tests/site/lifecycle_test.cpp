// Release order of deployments, sites and gateways, with completions that arrive afterwards.
#include <gtest/gtest.h>
#include <uv.h>

#include "dns-cache.h"
#include "fake_native.h"
#include "record_builder.h"
#include "records.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace {

class Release : public ::testing::Test {
protected:
    struct loop* lp = test::make_loop({.api = test::fake().api()});
    control_conn* conn = test::add_conn(lp);

    void SetUp() override { dns_cache_init(); }
    void TearDown() override {
        for (vpn* v : lp->vpns)
            util_secure_free(v);
        lp->vpns.clear();
        test::free_loop(lp);
        dns_cache_destroy();
        EXPECT_EQ(uv_loop_close(uv_default_loop()), 0);
    }
    // A deployment of the client that the test lists and releases itself.
    deployment* make_deployment(const char* id) {
        deployment* dep = test::add_deployment(conn, id);
        lp->deployments.remove(dep);
        return dep;
    }
    site* add_site(deployment* dep, const char* id) { return test::add_site(dep, id); }
};

// A gateway whose look-up is still running when its site goes is released by the look-up's
// completion, which touches nothing else.
TEST_F(Release, GatewayWithLookupInFlightIsFreedByItsCompletion) {
    deployment* dep = make_deployment("d");
    site* s = add_site(dep, "s1");
    gateway* gw = test::add_gateway(s, "g1", "localhost");
    gw->dns_req.data = gw;
    ASSERT_EQ(uv_getaddrinfo(lp->uv, &gw->dns_req, gateway_dns_lookup_done, "localhost", nullptr,
                             nullptr),
              0);
    gw->dns_busy = 1;
    deployment_free(dep); // frees the site; the gateway waits for its completion
    test::fake().clear_calls();
    uv_run(lp->uv, UV_RUN_DEFAULT);
    // The completion released the gateway and started nothing: no gateway choice, no tunnel,
    // nothing cached and nothing asked of the host. (AddressSanitizer also reports a leak or a
    // use after free if the order is wrong.)
    EXPECT_TRUE(lp->vpns.empty());
    addrinfo* cached = dns_cache_lookup("localhost");
    EXPECT_EQ(cached, nullptr) << "the look-up's result was taken as the gateway's";
    free_ai(cached);
    EXPECT_TRUE(test::fake().calls().empty());
}

TEST_F(Release, TunnelsLoseTheirLinkToAFreedSite) {
    deployment* dep = make_deployment("d");
    site* s = add_site(dep, "s1");
    site* s2 = add_site(dep, "s2");
    vpn* closing = test::add_vpn(s, VPN_FLAG_CLOSING);
    vpn* current = test::add_vpn(s); // the site's tunnel
    vpn* other = test::add_vpn(s2);
    dep->sites.pop_back(); // s2 stays alive for the check below
    deployment_free(dep);
    EXPECT_EQ(current->site, nullptr);
    EXPECT_EQ(closing->site, nullptr);
    EXPECT_EQ(other->site, s2);
    s2->deployment = nullptr;
    util_secure_free(s2);
}

TEST_F(Release, LookupsFindDeploymentsPerConnection) {
    deployment* a = make_deployment("same");
    add_site(a, "s1");
    control_conn* conn2 = test::add_conn(lp);
    deployment* b = make_deployment("same");
    b->conn = conn2;
    deployment* c = make_deployment("other");
    lp->deployments = {b, a, c};
    EXPECT_EQ(deployment_lookup(conn, "same"), a);
    EXPECT_EQ(deployment_lookup(conn2, "same"), b);
    EXPECT_EQ(deployment_lookup(conn, nullptr), a);
    EXPECT_EQ(deployment_lookup(conn2, "other"), nullptr);
    EXPECT_EQ(site_lookup(conn, "same", "s1"), a->sites.front());
    EXPECT_EQ(site_lookup(conn, "same", nullptr), nullptr);
    EXPECT_EQ(site_lookup(conn2, "same", "s1"), nullptr);
    lp->deployments.clear();
    for (deployment* d : {a, b, c})
        deployment_free(d);
}

TEST_F(Release, BatchingNeedsVersionFourEverywhere) {
    deployment* dep = make_deployment("d");
    EXPECT_TRUE(deployment_has_batch_support(dep)); // no sites
    site* s1 = add_site(dep, "s1");
    site* s2 = add_site(dep, "s2");
    EXPECT_TRUE(deployment_has_batch_support(dep)); // no tunnels
    // The version is kept in host order: a gateway of major version 3 has no batching (read
    // as network order it would be 768).
    vpn* v1 = test::add_vpn(s1);
    v1->server_version.major = 3;
    EXPECT_FALSE(deployment_has_batch_support(dep));
    v1->server_version.major = 4;
    EXPECT_TRUE(deployment_has_batch_support(dep));
    vpn* v2 = test::add_vpn(s2); // handshake not done: no version yet
    EXPECT_FALSE(deployment_has_batch_support(dep));
    v2->server_version.major = 5;
    EXPECT_TRUE(deployment_has_batch_support(dep));
    deployment_free(dep);
}

} // namespace
