// Merging a re-sent deployment into the running one, in-process on the recording back end:
// which changes refuse the merge, which sites and gateways survive, which routes reach the host,
// and that nothing of the request's records stays owned twice.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certs.h"
#include "deploy.h"
#include "deploy_params.h"
#include "host-dns.h"
#include "host-routes.h"
#include "host_parts.h"
#include "loop_fixture.h"

namespace {

using test::fake;
using test::json_patch;

// Two sites, each with one gateway and routes; a DNS server and a search domain.
test::json_ptr two_sites() {
    // The patches below set both sites by index, so s1 comes out first and s2 second, and the
    // tests index old_dep->sites in that order.
    test::json_ptr p = test::base_deploy_params();
    // s1 carries two gateways of equal weight, with g1 first and the only tls+dtls one, so
    // bring_up makes g1 current and the gateway cases change either g1 or g2.
    json_patch(p.get(), "sites/0", R"({"id": "s1", "ip4": "10.9.0.2",
        "gateways": [{"id": "g1", "address": "127.0.0.1:441", "protocol": "tls+dtls", "weight": 5},
                     {"id": "g2", "address": "127.0.0.1:442", "protocol": "tls", "weight": 5}],
        "routes": ["10.1.0.0/16", "10.2.0.0/16"]})");
    // s2 has a single gateway and a single route, which is why a brought-up s2 holds exactly one
    // route.
    json_patch(p.get(), "sites/1", R"({"id": "s2", "ip4": "10.9.0.3",
        "gateways": [{"id": "g3", "address": "127.0.0.1:443", "protocol": "tls", "weight": 1}],
        "routes": ["10.3.0.0/16"]})");
    json_patch(p.get(), "dns-servers", R"(["10.1.0.53"])");
    json_patch(p.get(), "dns-search-domains", R"(["corp.test"])");
    return p;
}

// Builds deployments from JSON the way the deploy handler does, puts sites into states, and checks
// the links between records after a merge.
class DeploymentUpdate : public test::loop_fixture {
protected:
    // The parameters are checked into a request and the deployment is built from it. Failures use
    // EXPECT because gtest's ASSERT cannot return from a function that returns a value, so a
    // failed build hands nullptr to the caller.
    deployment* build(const test::json_ptr& params) {
        deployment_request req{};
        deploy_refusal why{};
        EXPECT_TRUE(deployment_check_params(params.get(), &req, why)) << why.message;
        deployment* dep = deployment_build(conn, req, why);
        EXPECT_NE(dep, nullptr) << why.message;
        return dep;
    }
    // Only a deployment pushed into lp->deployments counts as running; one from build alone must
    // be freed by its caller.
    deployment* deploy(const test::json_ptr& params) {
        deployment* dep = build(params);
        lp->deployments.push_back(dep);
        return dep;
    }
    // As a READY on a tunnel through the site's first gateway: status up, routes on the host.
    void bring_up(site* s) {
        // at(0) throws for a site without gateways instead of reading past the list.
        s->gateway = s->gateways.at(0);
        site_set_status(s, SITE_STATUS_UP);
        site_apply_routes(s);
        // Settling here, before the caller clears the recorded calls, keeps the bring-up's own
        // route calls out of what later checks see.
        settle();
    }
    // The update as the deploy handler runs it; the request's records are released either way.
    bool update(deployment* old_dep, const test::json_ptr& params) {
        // The request is freed after the merge whichever way it went, so any record moved into
        // old_dep must no longer be reachable from fresh. A record owned by both would be released
        // under the running deployment.
        deployment* fresh = build(params);
        bool merged = deployment_update(old_dep, fresh);
        deployment_free(fresh);
        // Settling after the free lets the host calls caused by the merge arrive before the test
        // reads them.
        settle();
        return merged;
    }
    static site* find(deployment* dep, const std::string& id) {
        for (site* s : dep->sites)
            if (s->id == id)
                return s;
        return nullptr;
    }
    // Every gateway links to the site holding it, every site to the deployment, and the map of
    // routing ids names exactly the listed sites.
    static void expect_consistent(const deployment* dep) {
        // Equal sizes, together with a hit for every site, mean the map holds no entry left over
        // from a site that is gone.
        EXPECT_EQ(dep->sites_by_id.size(), dep->sites.size());
        for (const site* s : dep->sites) {
            EXPECT_EQ(s->deployment, dep) << s->id;
            auto it = dep->sites_by_id.find(s->routing_id);
            // ASSERT here ends only this helper, skipping the checks left for this site and any
            // later ones, but the test goes on.
            ASSERT_NE(it, dep->sites_by_id.end()) << s->id;
            EXPECT_EQ(it->second, s);
            for (const gateway* gw : s->gateways)
                EXPECT_EQ(gw->site, s) << s->id << "/" << gw->id;
            if (s->gateway != nullptr) {
                // A site's current gateway must be one of its own records, so a merge that
                // replaces a gateway record cannot leave the old record selected.
                EXPECT_NE(std::find(s->gateways.begin(), s->gateways.end(), s->gateway),
                          s->gateways.end())
                    << s->id << ": current gateway is not one of its own";
            }
        }
    }
};

TEST_F(DeploymentUpdate, RefusalsLeaveTheRunningDeploymentAsItWas) {
    // Each case changes either the JSON before building or the built records after, and names the
    // log text the refusal must write exactly once.
    struct refusal_case {
        const char* name;
        void (*change_params)(cJSON* p);
        void (*change_records)(deployment* fresh);
        const char* log;
    };
    const refusal_case cases[] = {
        {"new CA", nullptr,
         [](deployment* d) { d->ca_cert.reset(X509_dup(test::certs().other_ca.cert())); },
         "Deployment update: new CA certificate"},
        {"new client certificate", nullptr,
         [](deployment* d) {
             // X509_dup gives fresh a certificate of its own, so the reset here and the later free
             // of fresh release that copy and not the fixture's.
             d->client_cert.reset(X509_dup(test::certs().other_client.cert.get()));
         },
         "Deployment update: new client certificate"},
        {"firewall rule added",
         [](cJSON* p) {
             // Adding a rule changes the firewall policy, which refuses the merge.
             json_patch(p, "ringfence-rules", R"([{"action": "allow", "protocol": "tcp",
                 "direction": "out", "hosts": ["10.0.0.0/8"], "ports": ["80"]}])");
         },
         nullptr, "Deployment update: FW policy changed"},
        {"default DNS server named",
         [](cJSON* p) {
             // Adding the search entry that names the default DNS server is logged as a firewall
             // policy change, not as a DNS change.
             json_patch(p, "dns-search-domains",
                        R"(["corp.test", "dns.server.10.1.0.53.default"])");
         },
         nullptr, "Deployment update: FW policy changed"},
        {"new client key", nullptr,
         [](deployment* d) {
             // client_key.reset takes over one reference, which is released when fresh is freed;
             // the extra reference taken first keeps the shared fixture key alive.
             EVP_PKEY_up_ref(test::certs().other_client.key.get());
             d->client_key.reset(test::certs().other_client.key.get());
         },
         "Deployment update: new client key"},
        {"IPv4 address changed", [](cJSON* p) { json_patch(p, "sites/1/ip4", "\"10.9.0.4\""); },
         nullptr, "Deployment update: new IP address"},
        {"IPv6 address added", [](cJSON* p) { json_patch(p, "sites/0/ip6", "\"fd00:9::2\""); },
         nullptr, "Deployment update: new IP address"},
        {"only new sites",
         [](cJSON* p) {
             // With both ids renamed, no site of the request matches a running one.
             json_patch(p, "sites/0/id", "\"t1\"");
             json_patch(p, "sites/1/id", "\"t2\"");
         },
         nullptr, "Deployment update: only new sites"},
    };
    // One running deployment serves every case, and s1 is up so that each case can show its status
    // and gateway survive the refusal.
    deployment* old_dep = deploy(two_sites());
    site* s1 = old_dep->sites[0];
    bring_up(s1);
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake().clear_calls();
        // Counting before each case lets a log text shared by two cases, such as the firewall or
        // address messages, still be checked as exactly one more line.
        size_t before = log_count(c.log);
        test::json_ptr p = two_sites();
        if (c.change_params != nullptr)
            c.change_params(p.get());
        deployment* fresh = build(p);
        ASSERT_NE(fresh, nullptr);
        if (c.change_records != nullptr)
            c.change_records(fresh);
        // Calls are cleared again after the build, so the emptiness check sees only what
        // deployment_update itself does.
        fake().clear_calls();
        EXPECT_FALSE(deployment_update(old_dep, fresh));
        deployment_free(fresh);
        EXPECT_EQ(log_count(c.log), before + 1);
        // gtest builds the streamed message only on failure, so front() is never called on an
        // empty list.
        EXPECT_TRUE(fake().calls().empty()) << fake().calls().front();
        ASSERT_EQ(old_dep->sites.size(), 2u);
        EXPECT_EQ(old_dep->sites[0], s1);
        EXPECT_EQ(s1->status, SITE_STATUS_UP);
        EXPECT_EQ(s1->gateway, s1->gateways[0]);
    }
    // The default DNS entry taken away again is as much a change.
    deployment* with_default = nullptr;
    {
        // Neither deployment here is registered as running, and both are freed whatever the
        // result; the merge runs in the opposite direction to the case that adds the entry.
        test::json_ptr p = two_sites();
        json_patch(p.get(), "dns-search-domains", R"(["dns.server.10.1.0.53.default"])");
        with_default = build(p);
    }
    deployment* without = build(two_sites());
    EXPECT_FALSE(deployment_update(with_default, without));
    deployment_free(with_default);
    deployment_free(without);
}

TEST_F(DeploymentUpdate, EquivalentFirewallRulesInAnotherOrderMerge) {
    // Only the order of the two rules differs between the running deployment and the re-sent one.
    auto with_rules = [](const char* rules) {
        test::json_ptr p = two_sites();
        json_patch(p.get(), "ringfence-rules", rules);
        return p;
    };
    deployment* old_dep = deploy(with_rules(R"([
        {"action": "allow", "protocol": "tcp", "direction": "out", "hosts": ["10.0.0.0/8"], "ports": ["80"]},
        {"action": "block", "protocol": "udp", "direction": "in", "hosts": ["10.0.0.1"], "ports": []}])"));
    EXPECT_TRUE(update(old_dep, with_rules(R"([
        {"action": "block", "protocol": "udp", "direction": "in", "hosts": ["10.0.0.1"], "ports": []},
        {"action": "allow", "protocol": "tcp", "direction": "out", "hosts": ["10.0.0.0/8"], "ports": ["80"]}])")));
}

TEST_F(DeploymentUpdate, AnIdenticalDeploymentChangesNothingOnTheHost) {
    deployment* old_dep = deploy(two_sites());
    site* s1 = old_dep->sites[0];
    site* s2 = old_dep->sites[1];
    bring_up(s1);
    gateway* current = s1->gateway;
    // s2 tried its gateway and has none chosen now.
    s2->gateways[0]->last_tried = 1234;
    site_set_status(s2, SITE_STATUS_DOWN);
    fake().clear_calls();

    // The request is identical, so no route or DNS call may reach the host, and every record must
    // stay the same object.
    ASSERT_TRUE(update(old_dep, two_sites()));
    EXPECT_TRUE(route_calls().empty()) << route_calls().front();
    EXPECT_TRUE(calls("set_dns").empty());
    EXPECT_TRUE(calls("reset_dns").empty());
    ASSERT_EQ(old_dep->sites.size(), 2u);
    EXPECT_EQ(old_dep->sites[0], s1);
    EXPECT_EQ(old_dep->sites[1], s2);
    EXPECT_EQ(s1->status, SITE_STATUS_UP);
    EXPECT_EQ(s1->gateway, current);
    EXPECT_EQ(held_routes(s1).size(), 2u);
    // The down site comes out IDLE with its attempt time reset to 0, while the up site keeps its
    // status, its gateway and both routes.
    EXPECT_EQ(s2->status, SITE_STATUS_IDLE);
    EXPECT_EQ(s2->gateways[0]->last_tried, 0u);
    expect_consistent(old_dep);
}

TEST_F(DeploymentUpdate, OnlyAChangeThatConcernsTheCurrentGatewayReconnects) {
    struct gateway_case {
        const char* name;
        const char* path;  // in sites/0/gateways/0 (the current gateway g1) unless absolute
        const char* value; // JSON; null removes it
        // Whether s1 must drop its tunnel state: IDLE, no gateway, no held routes, and every
        // attempt time cleared.
        bool reconnect;
    };
    // A new address or protocol for g1, a weight of 0, or g1's removal concern the current
    // gateway. A weight that stays above 0, or any change to another gateway, does not.
    const gateway_case cases[] = {
        {"port", "address", "\"127.0.0.1:4441\"", true},
        {"host", "address", "\"127.0.0.2:441\"", true},
        {"tls+dtls to tls", "protocol", "\"tls\"", true},
        {"tls+dtls to dtls", "protocol", "\"dtls\"", true},
        {"weight 5 to 7", "weight", "7", false},
        {"weight to 0", "weight", "0", true},
        {"gateway removed", "sites/0/gateways/0", nullptr, true},
        {"other gateway removed", "sites/0/gateways/1", nullptr, false},
        {"other gateway's port", "sites/0/gateways/1/address", "\"127.0.0.1:4442\"", false},
        {"gateway added", "sites/0/gateways/2",
         R"({"id": "g9", "address": "127.0.0.9", "protocol": "tls", "weight": 1})", false},
    };
    for (const gateway_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own running deployment with both sites up, so s2 can show that
        // a change to s1 leaves other sites alone.
        deployment* old_dep = deploy(two_sites());
        site* s1 = old_dep->sites[0];
        site* s2 = old_dep->sites[1];
        bring_up(s1);
        bring_up(s2);
        gateway* g1 = s1->gateways[0];
        // 77 marks g1's attempt history, so the cases that keep g1 can show it was not reset.
        g1->last_tried = 77;
        fake().clear_calls();

        test::json_ptr p = two_sites();
        // Paths starting with 's' are absolute, and the rest hang off g1: "weight" becomes
        // "sites/0/gateways/0/weight". A null value removes the member.
        std::string path = c.path[0] == 's' ? c.path : std::string("sites/0/gateways/0/") + c.path;
        json_patch(p.get(), path, c.value);
        ASSERT_TRUE(update(old_dep, p));
        expect_consistent(old_dep);
        EXPECT_EQ(s2->status, SITE_STATUS_UP);
        EXPECT_EQ(held_routes(s2).size(), 1u);
        if (c.reconnect) {
            // A reconnect clears s1 entirely and deletes exactly its two routes from utun9, while
            // s2's route stays.
            EXPECT_EQ(s1->status, SITE_STATUS_IDLE);
            EXPECT_EQ(s1->gateway, nullptr);
            EXPECT_TRUE(held_routes(s1).empty());
            for (const gateway* gw : s1->gateways)
                EXPECT_EQ(gw->last_tried, 0u) << gw->id;
            // Only s1's routes leave the host.
            EXPECT_EQ(route_calls(),
                      (std::vector<std::string>{"modify_route delete 10.1.0.0/16 utun9 [s1]",
                                                "modify_route delete 10.2.0.0/16 utun9 [s1]"}));
        } else {
            EXPECT_EQ(s1->status, SITE_STATUS_UP);
            EXPECT_EQ(s1->gateway, g1);
            EXPECT_EQ(g1->last_tried, 77u) << "a kept gateway keeps its history";
            EXPECT_TRUE(route_calls().empty()) << route_calls().front();
        }
        // Each case's deployment is freed before the next one is built.
        free_deployment(old_dep);
    }
}

TEST_F(DeploymentUpdate, AKeptGatewayTakesTheNewSettingsAndAChangedHostTheNewRecord) {
    deployment* old_dep = deploy(two_sites());
    site* s1 = old_dep->sites[0];
    gateway* g1 = s1->gateways[0];
    gateway* g2 = s1->gateways[1];
    test::json_ptr p = two_sites();
    json_patch(p.get(), "sites/0/gateways/0/weight", "9");
    json_patch(p.get(), "sites/0/gateways/0/address", "\"127.0.0.1:5441\"");
    json_patch(p.get(), "sites/0/gateways/1/address", "\"127.0.0.7:442\"");
    ASSERT_TRUE(update(old_dep, p));
    ASSERT_EQ(s1->gateways.size(), 2u);
    EXPECT_EQ(s1->gateways[0], g1);
    EXPECT_EQ(g1->weight, 9u);
    EXPECT_EQ(g1->port, 5441);
    // g2's host changed, so its slot holds a new record that still carries the id g2.
    EXPECT_NE(s1->gateways[1], g2);
    EXPECT_EQ(s1->gateways[1]->host, "127.0.0.7");
    EXPECT_EQ(s1->gateways[1]->id, "g2");
    expect_consistent(old_dep);
}

TEST_F(DeploymentUpdate, RoutesFollowTheNewListWithoutTouchingTheRest) {
    deployment* old_dep = deploy(two_sites());
    site* s1 = old_dep->sites[0];
    // two_sites leaves entitlement routing off. Turning it on for the running site here, and in
    // the request at the update, keeps the dynamic set in play.
    s1->entitlement_based_routing = 1;
    bring_up(s1);
    // 10.2.0.0/16 also came from the gateway.
    update_dynamic_routes(s1, {"10.2.0.0/16", "10.5.0.0/16"});
    settle();
    fake().clear_calls();

    test::json_ptr p = two_sites();
    json_patch(p.get(), "sites/0/routes", R"(["10.1.0.0/16", "10.4.0.0/16"])");
    json_patch(p.get(), "sites/0/entitlement-based-routing", "true");
    ASSERT_TRUE(update(old_dep, p));
    // The route held dynamically stays on the host: neither deleted nor added again.
    EXPECT_EQ(route_calls(), std::vector<std::string>{"modify_route add 10.4.0.0/16 utun9 [s1]"});
    EXPECT_EQ(s1->routes, (route_set{"10.1.0.0/16", "10.4.0.0/16"}));
    EXPECT_TRUE(held_routes(s1).contains("10.2.0.0/16"));

    // A route dropped from both sets does not come back when the routes are applied again.
    update_dynamic_routes(s1, {"10.5.0.0/16"});
    settle();
    fake().clear_calls();
    json_patch(p.get(), "sites/0/routes", R"(["10.4.0.0/16"])");
    ASSERT_TRUE(update(old_dep, p));
    site_apply_routes(s1);
    settle();
    EXPECT_EQ(route_calls(),
              std::vector<std::string>{"modify_route delete 10.1.0.0/16 utun9 [s1]"});
    EXPECT_FALSE(held_routes(s1).contains("10.1.0.0/16"));
}

TEST_F(DeploymentUpdate, WithoutEntitlementRoutingTheDynamicSetIsEmptied) {
    deployment* old_dep = deploy(two_sites());
    site* s1 = old_dep->sites[0];
    s1->entitlement_based_routing = 1;
    bring_up(s1);
    update_dynamic_routes(s1, {"10.6.0.0/16"});
    settle();
    fake().clear_calls();
    // two_sites has no entitlement-based-routing member, so the merge turns the flag off and
    // empties the dynamic set without any host call.
    ASSERT_TRUE(update(old_dep, two_sites()));
    EXPECT_EQ(s1->entitlement_based_routing, 0);
    EXPECT_TRUE(s1->dynamic_routes.empty());
    // What is active stays until the site goes down.
    EXPECT_TRUE(held_routes(s1).contains("10.6.0.0/16"));
    EXPECT_TRUE(route_calls().empty()) << route_calls().front();
}

TEST_F(DeploymentUpdate, SitesLeaveAndJoinInTheirOrder) {
    deployment* old_dep = deploy(two_sites());
    site* s1 = old_dep->sites[0];
    // s2 is up, so its route is on the host, and removing s2 must take it off.
    bring_up(old_dep->sites[1]);
    fake().clear_calls();
    test::json_ptr p = two_sites();
    // s3 replaces s2 in the second slot and s4 is appended, so s1 stays first and the running s2
    // is removed.
    json_patch(p.get(), "sites/1", R"({"id": "s3", "ip4": "10.9.0.5",
        "gateways": [{"id": "g5", "address": "127.0.0.5", "protocol": "tls", "weight": 1}],
        "routes": ["10.7.0.0/16"], "excluded-routes": ["10.7.1.0/24"]})");
    json_patch(p.get(), "sites/2", R"({"id": "s4", "ip4": "10.9.0.6",
        "gateways": [{"id": "g6", "address": "127.0.0.6", "protocol": "tls", "weight": 1}],
        "routes": ["10.8.0.0/16"]})");
    ASSERT_TRUE(update(old_dep, p));
    ASSERT_EQ(old_dep->sites.size(), 3u);
    EXPECT_EQ(old_dep->sites[0], s1);
    EXPECT_EQ(old_dep->sites[1]->id, "s3");
    EXPECT_EQ(old_dep->sites[2]->id, "s4");
    EXPECT_EQ(old_dep->sites[1]->excluded_routes, route_set{"10.7.1.0/24"});
    // A joining site starts IDLE and carries its excluded routes from the request.
    EXPECT_EQ(old_dep->sites[1]->status, SITE_STATUS_IDLE);
    // The removed site's routes left the host with it.
    EXPECT_EQ(route_calls(),
              std::vector<std::string>{"modify_route delete 10.3.0.0/16 utun9 [s2]"});
    expect_consistent(old_dep);
}

TEST_F(DeploymentUpdate, NewDnsListsReplaceOnlySettingsThisDeploymentApplied) {
    deployment* old_dep = deploy(two_sites());
    bring_up(old_dep->sites[0]);
    // Applying DNS makes this deployment the owner of the host's settings, which is the condition
    // under which an update may replace them.
    deployment_apply_dns(old_dep);
    ASSERT_EQ(dns_settings_test_owner(lp), old_dep);
    // Kept to compare by pointer: a DNS change must leave a new dns_rewrite in its place.
    dns_rewrite* replaced = old_dep->dns_rewrite;
    fake().clear_calls();

    test::json_ptr p = two_sites();
    json_patch(p.get(), "dns-search-domains", R"(["corp.test", "lab.test"])");
    ASSERT_TRUE(update(old_dep, p));
    // Exactly one reset and one set, with the server list unchanged and the new domain appended.
    EXPECT_EQ(calls("reset_dns").size(), 1u);
    EXPECT_EQ(calls("set_dns"), std::vector<std::string>{
                                    "set_dns utun9 servers=10.1.0.53 domains=corp.test,lab.test"});
    EXPECT_EQ(dns_settings_test_owner(lp), old_dep);
    EXPECT_NE(old_dep->dns_rewrite, replaced);
    EXPECT_NE(old_dep->dns_rewrite, nullptr);

    // Another deployment's settings in force are left alone by this one's change.
    test::json_ptr q = two_sites();
    json_patch(q.get(), "id", "\"dep2\"");
    // A second running deployment with its own id. Handing the settings from old_dep over to it
    // makes another deployment the owner.
    deployment* other = deploy(q);
    bring_up(other->sites[0]);
    dns_settings_release(old_dep);
    deployment_apply_dns(other);
    ASSERT_EQ(dns_settings_test_owner(lp), other);
    fake().clear_calls();
    // p still carries lab.test, and now only the server changes. The merge records the new server
    // on old_dep without touching the settings that other owns.
    json_patch(p.get(), "dns-servers", R"(["10.1.0.55"])");
    ASSERT_TRUE(update(old_dep, p));
    EXPECT_TRUE(calls("reset_dns").empty());
    EXPECT_TRUE(calls("set_dns").empty());
    EXPECT_EQ(dns_settings_test_owner(lp), other);
    EXPECT_EQ(old_dep->dns_servers, std::vector<std::string>{"10.1.0.55"});
}

TEST_F(DeploymentUpdate, ControllersAndVerificationFlagsTakeTheNewValues) {
    deployment* old_dep = deploy(two_sites());
    test::json_ptr p = two_sites();
    json_patch(p.get(), "controllers", R"(["https://ctl.test:8443"])");
    json_patch(p.get(), "verify-routes", "true");
    ASSERT_TRUE(update(old_dep, p));
    EXPECT_EQ(old_dep->controllers, std::vector<std::string>{"https://ctl.test:8443"});
    EXPECT_EQ(old_dep->verify_routes, 1);
    // The request names no verify-firewall, so that flag stays 0 while verify-routes turns on.
    EXPECT_EQ(old_dep->verify_firewall, 0);
}

TEST_F(DeploymentUpdate, ExpressConnectorMembersJoinTheRunningParent) {
    // With the express connector flag, one gateway list becomes a parent site plus one member site
    // per gateway, so three gateways give four sites.
    lp->flags |= LOOP_FLAG_EXPRESS_CONNECTOR;
    auto members = [](int n) {
        test::json_ptr p = test::base_deploy_params();
        std::string gws;
        for (int i = 0; i < n; ++i)
            gws += std::string(i ? "," : "") + R"({"id": "m)" + std::to_string(i) +
                   R"(", "address": "127.0.0.)" + std::to_string(i + 1) +
                   R"(", "protocol": "tls", "weight": 1})";
        // The temporary string lives until the end of the full expression, so its c_str() stays
        // valid through json_patch.
        json_patch(p.get(), "sites/0",
                   (R"({"id": "p", "ip4": "10.9.0.2", "routes": ["10.1.0.0/16"], "gateways": [)" +
                    gws + "]}")
                       .c_str());
        return p;
    };
    deployment* old_dep = deploy(members(3));
    ASSERT_EQ(old_dep->sites.size(), 4u);
    site* parent = old_dep->sites[0];
    // Bringing up the last member makes it the parent's master and sets the parent UP.
    bring_up(old_dep->sites[3]);
    ASSERT_EQ(parent->master, old_dep->sites[3]);
    ASSERT_EQ(parent->status, SITE_STATUS_UP);

    // The master member goes: the parent has no master until a member's status changes, and
    // keeps the status its members gave it.
    ASSERT_TRUE(update(old_dep, members(2)));
    ASSERT_EQ(old_dep->sites.size(), 3u);
    EXPECT_EQ(parent->master, nullptr);
    EXPECT_EQ(parent->status, SITE_STATUS_UP);
    expect_consistent(old_dep);

    // A member added again links to the running parent, not to the request's.
    bring_up(old_dep->sites[1]);
    ASSERT_EQ(parent->master, old_dep->sites[1]);
    ASSERT_TRUE(update(old_dep, members(3)));
    ASSERT_EQ(old_dep->sites.size(), 4u);
    // The member for the third gateway comes back under the id "p (2)", linked to the running
    // parent, and the parent keeps its master and status.
    EXPECT_EQ(old_dep->sites[3]->id, "p (2)");
    EXPECT_EQ(old_dep->sites[3]->parent, parent);
    EXPECT_EQ(parent->master, old_dep->sites[1]);
    EXPECT_EQ(parent->status, SITE_STATUS_UP);
    expect_consistent(old_dep);
}

} // namespace
