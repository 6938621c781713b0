// A redeploy whose merge is declined, in-process: the old deployment goes, and the tunnel
// device is released without leaving another deployment's live tunnel behind.
#include <string>

#include <gtest/gtest.h>
#include <uv.h>

#include "control.h"
#include "daemon.h"
#include "deploy_params.h"
#include "fake_native.h"
#include "log.h"
#include "record_builder.h"
#include "records.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace {

// Sends deploy requests through control_feed on a dummy loop that uses the fake native API; the
// pipe gives the connection a stream to write replies to.
class Replace : public ::testing::Test {
protected:
    test::temp_dir dir;
    struct loop* lp = test::make_loop({.flags = LOOP_FLAG_DUMMY, .api = test::fake().api()});
    control_conn* conn = test::add_conn(lp);
    uv_pipe_t pipe{};

    // Gateway names never resolve here: no deployment of these tests gets a tunnel of its own.
    static int no_resolver(uv_loop_t*, uv_getaddrinfo_t*, uv_getaddrinfo_cb, const char*,
                           const addrinfo*) {
        // Failing every lookup with UV_EAI_FAIL keeps gateway names unresolved.
        return UV_EAI_FAIL;
    }
    static constexpr site_connect_seams seams = {nullptr, no_resolver, nullptr};

    void SetUp() override {
        // The seams are installed before any deploy and removed in TearDown, after the deployments
        // are freed.
        site_connect_set_seams(&seams);
        log_init(LOG_LEVEL_INFO, dir.file("log").c_str(), 0);
        uv_pipe_init(lp->uv, &pipe, 0);
        conn->stream = reinterpret_cast<uv_stream_t*>(&pipe);
    }
    void TearDown() override {
        // Tunnels are freed before the deployments that their sites belong to.
        for (vpn* v : lp->vpns)
            util_secure_free(v);
        lp->vpns.clear();
        test::free_deployments(lp);
        // The pipe is closed, and the loop runs until its close callback has run, before the loop
        // is freed.
        uv_close(reinterpret_cast<uv_handle_t*>(&pipe), nullptr);
        uv_run(lp->uv, UV_RUN_DEFAULT);
        test::free_loop(lp);
        log_destroy();
        site_connect_set_seams(nullptr);
    }
    // A second deploy of an id with another site address declines the merge.
    void deploy(const std::string& dep_id, const char* ip4 = "10.9.0.2") {
        test::json_ptr p = test::base_deploy_params();
        test::json_patch(p.get(), "id", test::json_string(dep_id).c_str());
        test::json_patch(p.get(), "sites/0/ip4", test::json_string(ip4).c_str());
        // A gateway given by name goes through the failing resolver.
        test::json_patch(p.get(), "sites/0/gateways/0/address", "\"gw.test\"");
        std::string req = R"({"jsonrpc": "2.0", "method": "deploy", "id": 1, "params": )" +
                          test::print_json(p.get()) + "}\n";
        control_feed(conn, req.data(), req.size());
    }
    // A live tunnel on the first site of a deployment.
    vpn* live_tunnel(deployment* dep) {
        return test::add_vpn(dep->sites.front(),
                             VPN_FLAG_STARTED | VPN_FLAG_CONNECTED | VPN_FLAG_READY);
    }
    std::string log_text() {
        // Flushing first makes the file hold every line logged so far.
        log_flush();
        std::string out;
        test::run("cat '" + dir.file("log") + "'", &out);
        return out;
    }
};

TEST_F(Replace, OtherDeploymentsLiveTunnelsAreClosedWithTheDevice) {
    deploy("dep1");
    deploy("dep2");
    ASSERT_EQ(lp->deployments.size(), 2u);
    vpn* other = live_tunnel(lp->deployments.back());
    // dep1 comes again with another address, so the merge is declined, the old dep1 goes, and the
    // new dep1 ends up after dep2.
    deploy("dep1", "10.9.0.3");
    EXPECT_NE(log_text().find("Deployment update, replacing old"), std::string::npos);
    EXPECT_NE(log_text().find("Closing VPNs: Deployment replaced"), std::string::npos);
    // dep2's live tunnel is marked as closing together with the device.
    EXPECT_TRUE(other->flags & VPN_FLAG_CLOSING);
    ASSERT_EQ(lp->deployments.size(), 2u);
    EXPECT_EQ(lp->deployments.front()->id, "dep2");
    EXPECT_EQ(lp->deployments.back()->id, "dep1");
}

TEST_F(Replace, WithoutOtherTunnelsOnlyTheDeviceIsReleased) {
    deploy("dep1");
    deploy("dep2");
    deploy("dep1", "10.9.0.3");
    EXPECT_NE(log_text().find("Deployment update, replacing old"), std::string::npos);
    // With no other tunnel, nothing is closed, and both deployments remain.
    EXPECT_EQ(log_text().find("Closing VPNs"), std::string::npos);
    EXPECT_EQ(lp->deployments.size(), 2u);
}

} // namespace
