#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon.h"
#include "device_part.h"
#include "fake_native.h"
#include "host-routes.h"
#include "host_parts.h"
#include "loop-device.h"
#include "loop.h"
#include "native.h"
#include "record_builder.h"
#include "site.h"
#include "util.h"

using namespace std::chrono_literals;

namespace {

using slot = const void*;

std::vector<slot> slots(const native_api* api) {
    return {reinterpret_cast<slot>(api->device_init),
            reinterpret_cast<slot>(api->device_is_up),
            reinterpret_cast<slot>(api->device_up),
            reinterpret_cast<slot>(api->device_down),
            reinterpret_cast<slot>(api->device_clear),
            reinterpret_cast<slot>(api->apply_firewall),
            reinterpret_cast<slot>(api->reset_firewall),
            reinterpret_cast<slot>(api->modify_route),
            reinterpret_cast<slot>(api->modify_route_gw),
            reinterpret_cast<slot>(api->set_dns),
            reinterpret_cast<slot>(api->reset_dns),
            reinterpret_cast<slot>(api->get_dns_servers),
            reinterpret_cast<slot>(api->get_os_routes),
            reinterpret_cast<slot>(api->set_network_change_monitor)};
}

TEST(NativeTable, EveryOperationIsFilled) {
    for (slot s : slots(native_get_api()))
        EXPECT_NE(s, nullptr);
    // Only the do-nothing table leaves device_clear empty: its device is never opened.
    std::vector<slot> dummy = slots(native_dummy_create());
    for (size_t i = 0; i < dummy.size(); ++i)
        EXPECT_EQ(dummy[i] == nullptr, i == 4) << "slot " << i;
}

TEST(NativeTable, DoNothingBackEndReportsSuccessAndEmptyLists) {
    const native_api* api = native_dummy_create();
    struct loop* lp = test::make_loop();
    EXPECT_TRUE(api->device_init(lp));
    EXPECT_EQ(test::device_fd(lp), -1);
    EXPECT_TRUE(api->device_is_up("utun0"));
    EXPECT_TRUE(api->device_up(nullptr, 0x0100000a, nullptr));
    EXPECT_TRUE(api->device_down(nullptr));
    EXPECT_TRUE(api->apply_firewall("utun0", {}, FW_FLAG_VERIFY));
    route_entry r{};
    r.key = "10.0.0.0/8";
    EXPECT_TRUE(api->modify_route(nullptr, "utun0", &r, true));
    EXPECT_TRUE(api->modify_route_gw(nullptr, "10.0.0.1", 32, "192.0.2.1", "eth0", true));
    EXPECT_TRUE(api->set_dns("utun0", nullptr, 0, nullptr, 0));
    EXPECT_TRUE(api->reset_dns(nullptr));
    EXPECT_TRUE(api->get_dns_servers("utun0").empty());
    // Complete listings of an empty table.
    for (int family : {AF_INET, AF_INET6}) {
        std::optional<std::vector<os_route>> listing = api->get_os_routes(family);
        ASSERT_TRUE(listing.has_value());
        EXPECT_TRUE(listing->empty());
    }
    api->reset_firewall();
    api->set_network_change_monitor(network_change_detected, lp);
    test::free_loop(lp);
}

TEST(NativeTable, ChoiceFollowsTheFlags) {
    struct loop* lp = test::make_loop();
    lp->flags = LOOP_FLAG_DUMMY;
    loop_setup_native_api(lp);
    EXPECT_EQ(lp->api, native_dummy_create());
    lp->flags = 0;
    loop_setup_native_api(lp);
    EXPECT_EQ(lp->api, native_get_api());
    // Multi-user mode on and off again leaves the plain table.
    lp->flags = LOOP_FLAG_DUMMY | LOOP_FLAG_MULTI_USER;
    loop_setup_native_api(lp);
    EXPECT_NE(lp->api, nullptr);
    lp->flags &= ~LOOP_FLAG_MULTI_USER;
    multi_cleanup();
    loop_setup_native_api(lp);
    EXPECT_EQ(lp->api, native_dummy_create());
    test::free_loop(lp);
}

// A copy of the daemon beside helper scripts that only leave a mark, so that a run shows which
// scripts it ran without touching the host.
class Scripts : public ::testing::Test {
protected:
    test::temp_dir dir;
    std::string marks = dir.file("marks");

    void SetUp() override {
        ASSERT_EQ(test::run("cp '" + test::driver_path() + "' '" + dir.path() + "/corvaledriver'"),
                  0);
        mkdir(dir.file("osx").c_str(), 0755);
        for (const char* name : {"reset_fw", "reset_dns", "reset_routes", "set_fw", "set_dns",
                                 "get_dns", "get_routes"}) {
            std::string path = dir.file(std::string("osx/") + name);
            std::ofstream(path) << "#!/bin/sh\necho " << name << " >> '" << marks << "'\n";
            chmod(path.c_str(), 0755);
        }
    }
    std::string run_daemon(std::vector<std::string> args) {
        test::daemon_options o;
        o.args = std::move(args);
        o.args.insert(o.args.begin(), "-d");
        // Start the copy: the helper scripts are looked up beside the running executable.
        o.program = dir.path() + "/corvaledriver";
        test::daemon_process d(o);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(d.stop(), 0);
        EXPECT_NE(d.output().find("Dir: " + dir.path() + "\n"), std::string::npos) << d.output();
        std::ifstream in(marks);
        std::string all, line;
        while (std::getline(in, line))
            all += line + " ";
        return all;
    }
};

TEST_F(Scripts, DoNothingAndTestModesRunNoHelperAtStartOrEnd) {
    EXPECT_EQ(run_daemon({"-n"}), "");
    EXPECT_EQ(run_daemon({"-T"}), "");
    EXPECT_EQ(run_daemon({"-n", "-T"}), "");
}

TEST_F(Scripts, HostBackEndResetsFirewallDnsAndRoutesAtStart) {
    EXPECT_EQ(run_daemon({}), "reset_fw reset_dns reset_routes ");
}

// The recording back end in use: a deployment released with routes still on the host, and
// with deletions still queued, takes every one of them off in the loop's next iterations; an
// entry that never reached the host is not deleted.
TEST(FakeBackEnd, ReleasedDeploymentDeletesItsRemainingRoutes) {
    struct loop* lp = test::make_loop({.api = test::fake().api(), .device = "utun9"});
    uv_loop_t uv{};
    ASSERT_EQ(uv_loop_init(&uv), 0);
    lp->uv = &uv;
    deployment* dep = test::add_deployment(test::add_conn(lp), "d");
    // A route held (count 1) or released and waiting for its deletion (count 0).
    auto entry = [&](const char* key, const char* label, bool on_host, uint32_t count) {
        route_key k{};
        ASSERT_TRUE(route_key_parse(key, &k)) << key;
        routes_test_add_entry(dep, k, label, on_host, count);
    };
    entry("10.0.0.0/8", "s1", true, 1);
    entry("10.1.0.0/16", "s1", false, 1);
    entry("10.2.0.0/16", "s2", true, 1);
    entry("172.16.0.0/12", "s1", true, 0);
    // Another deployment keeps the device.
    test::add_deployment(dep->conn, "other");
    test::fake().clear_calls();
    lp->deployments.remove(dep); // as undeploy releases it
    deployment_free(dep);
    EXPECT_TRUE(test::fake().calls().empty());
    uv_run(&uv, UV_RUN_DEFAULT);
    // In no particular order.
    std::vector<std::string> calls = test::fake().calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "modify_route delete 10.0.0.0/8 utun9 [s1]",
                         "modify_route delete 10.2.0.0/16 utun9 [s2]",
                         "modify_route delete 172.16.0.0/12 utun9 [s1]",
                     }));
    EXPECT_EQ(uv_loop_close(&uv), 0);
    test::free_loop(lp);
}

} // namespace
