// An in-process service record on the recording back end, with one client connection, for tests
// of what the service puts on the host. The tunnel device counts as open under the name "utun9";
// deployments and sites are made with the record builder, and the event loop runs only when a
// test lets it.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <routing.h>
#include <uv.h>

#include "daemon.h"
#include "fake_native.h"
#include "host-routes.h"
#include "host_parts.h"
#include "log.h"
#include "record_builder.h"
#include "records.h"
#include "site.h"
#include "util.h"

namespace test {

class loop_fixture : public ::testing::Test {
protected:
    temp_dir dir;
    struct loop* lp = make_loop({.api = fake().api(), .device = "utun9"});
    control_conn* conn = test::add_conn(lp);

    void SetUp() override {
        fake().reset();
        log_init(LOG_LEVEL_DEBUG, dir.file("log").c_str(), 0);
    }
    void TearDown() override {
        free_deployments(lp);
        uv_run(lp->uv, UV_RUN_DEFAULT);
        free_loop(lp);
        log_destroy();
        fake().reset();
    }

    // A second client program.
    control_conn* add_conn() { return test::add_conn(lp); }
    deployment* add_deployment(const char* id, control_conn* owner = nullptr) {
        deployment* dep = test::add_deployment(owner != nullptr ? owner : conn, id);
        dep->route_table = routing_table_create();
        return dep;
    }
    site* add_site(deployment* dep, const char* id, route_set routes = {}) {
        site* s = test::add_site(dep, id);
        s->routes = std::move(routes);
        return s;
    }
    // Releases one deployment as undeploy does.
    void free_deployment(deployment* dep) {
        lp->deployments.remove(dep);
        deployment_free(dep);
    }
    // What a ROUTES message with these routes does to the site.
    static void update_dynamic_routes(site* s, const route_set& texts) {
        route_key_list list;
        for (const std::string& text : texts) {
            route_key k{};
            EXPECT_TRUE(route_key_parse(text, &k)) << text;
            list.push_back(k);
        }
        route_key_list_normalise(list);
        site_apply_dynamic_routes(s, std::move(list), uv_hrtime());
    }
    // The routes the site holds, as texts.
    static route_set held_routes(const site* s) {
        route_set out;
        for (const shared_route& r : routes_test_shared(s->deployment))
            if (routes_site_holds(s, r.key))
                out.insert(route_key_text(r.key));
        return out;
    }
    // The deployment's shared entries that some site holds, as texts.
    static route_set shared_keys(const deployment* dep) {
        route_set out;
        for (const shared_route& r : routes_test_shared(dep))
            if (r.refcount > 0)
                out.insert(route_key_text(r.key));
        return out;
    }
    // The deployment's shared entry of the route; a test failure (and an empty entry) without one.
    static const shared_route& shared(const deployment* dep, const std::string& key) {
        static const shared_route none{};
        const shared_route* r = routes_shared_entry(dep, key);
        if (r == nullptr)
            ADD_FAILURE() << "no shared entry of " << key;
        return r != nullptr ? *r : none;
    }
    // Runs the event loop until no batch continuation is left.
    void settle() { uv_run(lp->uv, UV_RUN_DEFAULT); }

    // The recorded calls that begin with the text, oldest first.
    static std::vector<std::string> calls(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& c : fake().calls())
            if (c.starts_with(prefix))
                out.push_back(c);
        return out;
    }
    static std::vector<std::string> route_calls() { return calls("modify_route "); }
    std::string log_text() {
        log_flush();
        std::ifstream in(dir.file("log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    size_t log_count(const std::string& text) {
        std::string all = log_text();
        size_t n = 0;
        for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1))
            ++n;
        return n;
    }
};

} // namespace test
