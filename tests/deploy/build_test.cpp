// Building deployments in-process with the do-nothing back end: the records that a valid request
// gives, express-connector members, legacy bundles, and the release of everything on refusals
// (the sanitizer build reports anything left behind).
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "certs.h"
#include "control.h"
#include "deploy.h"
#include "deploy_params.h"
#include "firewall.h"
#include "native.h"
#include "os-ipv6.h"
#include "record_builder.h"
#include "records.h"
#include "site.h"
#include "util.h"

namespace {

using test::json_patch;

// A service record and one client connection, without event loop or socket: replies stay in
// the connection's output queue.
class build_env {
public:
    // The loop is made with the given flags and the do-nothing native back end, and one connection
    // is added to it. lp_ is declared before conn_, so it is set first and add_conn receives a
    // live loop.
    explicit build_env(uint32_t flags = LOOP_FLAG_DUMMY)
        : lp_(test::make_loop({.flags = flags, .api = native_dummy_create()})),
          conn_(test::add_conn(lp_)) {}
    ~build_env() { test::free_loop(lp_); }
    // Copies are forbidden because two copies would each free the same loop in their destructors.
    build_env(const build_env&) = delete;
    build_env& operator=(const build_env&) = delete;

    // The first checks and the build, as the deploy handler runs them.
    deployment* build(const cJSON* params, const char* id = "1") {
        // Zero-initialised so that every member deployment_check_request does not fill has a
        // defined value.
        deployment_request req{};
        // On refusal the check puts its own error reply in the output queue, as the refusal test
        // below expects, and nothing is built.
        if (!deployment_check_request(conn_, params, id, &req))
            return nullptr;
        // The caller owns the result, and the tests hold it in a dep_ptr. When deployment_create
        // refuses, it queues the error reply carrying this id, for example "id": 42.
        return deployment_create(conn_, req, id);
    }
    // What was sent to the client since the last call.
    std::string take_output() {
        // Copies the queued bytes before the queue is emptied.
        std::string out(conn_->out_buf.begin(), conn_->out_buf.end());
        // Emptying the queue lets each call return only what was sent since the one before. The
        // one-reply-per-request checks depend on this.
        conn_->out_buf.clear();
        return out;
    }
    control_conn* conn() const { return conn_; }

private:
    struct loop* lp_;
    control_conn* conn_;
};

// Lets unique_ptr release a deployment through deployment_free. A null pointer never reaches the
// deleter, so failed builds need no special case.
struct dep_deleter {
    void operator()(deployment* d) const noexcept { deployment_free(d); }
};
using dep_ptr = std::unique_ptr<deployment, dep_deleter>;

// Keeps the set's own iteration order. Expected lists are sorted so they match it.
std::vector<std::string> route_list(const route_set& set) {
    return {set.begin(), set.end()};
}

// Flattens a rule to "action protocol direction flag" as numbers, then address/prefix for each
// host and low-high for each port range. A single port 80 reads "80-80".
std::string rule_text(const firewall_rule* r) {
    std::string t = std::to_string(r->action) + " " + std::to_string(r->protocol) + " " +
                    std::to_string(r->direction) + " " + std::to_string(r->flag);
    for (const firewall_host& h : r->hosts)
        t += " " + h.address + "/" + std::to_string(h.prefix);
    for (const port_range& p : r->ports)
        t += " " + std::to_string(p.low) + "-" + std::to_string(p.high);
    return t;
}

// A request that uses every member builds a deployment whose records are checked member by member.
// Several inputs are spelled oddly on purpose to show how they are normalised.
TEST(DeploymentBuild, FullRequestGivesEveryRecord) {
    // Whether the host has IPv6 decides which IPv6 addresses, routes, servers and domains survive
    // the build.
    bool v6 = os_has_ipv6();
    test::json_ptr params = test::base_deploy_params();
    cJSON* p = params.get();
    json_patch(p, "sites/0", R"({"id": "s1", "ip4": "[10.9.0.2]", "ip6": "[fd00:9::2]",
        "gateways": [
            {"id": "g1", "address": "gw1.test", "protocol": "tls", "weight": 1.7},
            {"id": "g2", "address": "[fd00::1]:8443", "protocol": "tls+dtls", "weight": 0},
            {"id": "g3", "address": "10.0.0.1:444", "protocol": "dtls", "weight": 5000000000}],
        "routes": ["0.0.0.0/00", "0::/0", "FD00:0:0:0:0:0:0:0/8", "10.1.0.0/16", "10.1.0.0/16"],
        "excluded-routes": ["::0/0", "0.0.0.0/0", "10.1.2.0/24", "fd00:1::/32"]})");
    // Site s2 has no IPv6 address, and all its gateway weights are 1000 or more.
    json_patch(p, "sites/1", R"({"id": "s2", "ip4": "10.9.1.2",
        "gateways": [
            {"id": "g4", "address": "gw4.test:1", "protocol": "tls", "weight": 1000},
            {"id": "g5", "address": "gw5.test", "protocol": "tls", "weight": 2500}],
        "routes": ["fd00::/8", "192.168.0.0/16"], "excluded-routes": ["fd00:1::/32"]})");
    // Two hosts in one rule, a block with no protocol, an allow that covers any port, and an
    // ICMPv6 rule whose ports overlap ("0-255" and "8").
    json_patch(p, "ringfence-rules", R"([
        {"action": "allow", "protocol": "tcp", "direction": "out",
         "hosts": ["10.0.0.0/8", "192.168.1.1"], "ports": ["80", "443-445"]},
        {"action": "block", "direction": "in", "hosts": ["10.0.0.0/8"], "ports": []},
        {"action": "allow", "protocol": "udp", "direction": "out", "hosts": ["0.0.0.0/0"]},
        {"action": "allow", "protocol": "icmpv6", "direction": "in", "hosts": ["fd00::/64"],
         "ports": ["0-255", "8"]}])");
    json_patch(p, "dns-servers", R"(["[fd00::53]", "fd00::53", "10.0.0.53", "[10.0.0.54]:53"])");
    // The second "corp.local" is dropped as a duplicate. The IPv6 server entry is kept only when
    // the host has IPv6.
    json_patch(p, "dns-search-domains",
               R"(["corp.local", "dns.server.10.0.0.53.corp.local", "dns.server.10.0.0.53.default",
                   "corp.local", "dns.server.fd00::53.corp.local"])");
    // Controllers are kept exactly as written.
    json_patch(p, "controllers",
               R"(["ctrl1", "x://ctrl1:8443/admin", "[fd00::1]:443", "fd00::1"])");
    json_patch(p, "verify-firewall", "true");
    json_patch(p, "verify-routes", "true");
    json_patch(p, "block-local-dns", "true");

    build_env env;
    dep_ptr dep(env.build(p));
    ASSERT_TRUE(dep) << env.take_output();
    // A successful build queues nothing, so the whole reply is left to the caller.
    EXPECT_EQ(env.take_output(), "") << "a built deployment sends nothing itself";

    EXPECT_EQ(dep->id, "dep1");
    EXPECT_EQ(dep->conn, env.conn());
    EXPECT_EQ(dep->loop, env.conn()->loop);
    ASSERT_NE(dep->ca_cert.get(), nullptr);
    ASSERT_NE(dep->client_cert.get(), nullptr);
    ASSERT_NE(dep->client_key.get(), nullptr);
    // The key taken from the bundle belongs to its certificate.
    EXPECT_EQ(X509_check_private_key(dep->client_cert.get(), dep->client_key.get()), 1);
    EXPECT_EQ(X509_cmp(dep->ca_cert.get(), test::certs().ca.cert()), 0);
    EXPECT_EQ(X509_cmp(dep->client_cert.get(), test::certs().client.cert.get()), 0);
    EXPECT_NE(dep->route_table, nullptr);
    EXPECT_NE(dep->dns_rewrite, nullptr);
    EXPECT_EQ(dep->verify_firewall, 1);
    EXPECT_EQ(dep->verify_routes, 1);
    EXPECT_EQ(dep->block_local_dns, 0);

    ASSERT_EQ(dep->sites.size(), 2u);
    site* s1 = dep->sites[0];
    site* s2 = dep->sites[1];
    EXPECT_EQ(s1->id, "s1");
    EXPECT_EQ(s1->ip4, "10.9.0.2");
    // Without host IPv6 the site's IPv6 address is left empty.
    EXPECT_EQ(s1->ip6, v6 ? "fd00:9::2" : "");
    EXPECT_EQ(s1->deployment, dep.get());
    EXPECT_EQ(s1->status, SITE_STATUS_IDLE);
    EXPECT_EQ(s1->gateway, nullptr);
    EXPECT_TRUE(s1->spa_mode.empty());
    // Routing ids are non-zero and are handed out in site order, one after the other.
    EXPECT_NE(s1->routing_id, 0u);
    EXPECT_EQ(s2->routing_id, s1->routing_id + 1);
    EXPECT_EQ(dep->sites_by_id.size(), 2u);
    EXPECT_EQ(dep->sites_by_id.at(s1->routing_id), s1);
    EXPECT_EQ(dep->sites_by_id.at(s2->routing_id), s2);

    ASSERT_EQ(s1->gateways.size(), 3u);
    const gateway* g1 = s1->gateways[0];
    const gateway* g2 = s1->gateways[1];
    const gateway* g3 = s1->gateways[2];
    EXPECT_EQ(g1->id, "g1");
    EXPECT_EQ(g1->host, "gw1.test");
    // An address without a port gets port 443.
    EXPECT_EQ(g1->port, 443);
    EXPECT_EQ(g1->protocol, GATEWAY_PROTO_TLS);
    // A weight of 1.7 becomes 1, so fractions are cut off, not rounded.
    EXPECT_EQ(g1->weight, 1u);
    EXPECT_EQ(g1->site, s1);
    // The family is 0 because gateway names are not resolved at build time.
    EXPECT_EQ(g1->addr.ss_family, 0);
    EXPECT_EQ(g2->host, "fd00::1");
    EXPECT_EQ(g2->port, 8443);
    EXPECT_EQ(g2->protocol, GATEWAY_PROTO_TLS | GATEWAY_PROTO_DTLS);
    EXPECT_EQ(g3->host, "10.0.0.1");
    EXPECT_EQ(g3->port, 444);
    EXPECT_EQ(g3->protocol, GATEWAY_PROTO_DTLS);
    // 5000000000 does not fit and is clamped to 2147483647.
    EXPECT_EQ(g3->weight, 2147483647u);
    // A single weight below 1000 (here 1.7, 0) keeps the site ungrouped, whatever the other
    // weights are.
    EXPECT_EQ(s1->grouped, 0);
    EXPECT_EQ(g3->group, 0u);

    // Weights of 1000 and more throughout: groups by thousands.
    EXPECT_EQ(s2->grouped, 1);
    ASSERT_EQ(s2->gateways.size(), 2u);
    // Grouping divides by 1000. A weight of 1000 becomes group 1 with weight 0, and 2500 becomes
    // group 2 with weight 500.
    EXPECT_EQ(s2->gateways[0]->port, 1);
    EXPECT_EQ(s2->gateways[0]->group, 1u);
    EXPECT_EQ(s2->gateways[0]->weight, 0u);
    EXPECT_EQ(s2->gateways[1]->group, 2u);
    EXPECT_EQ(s2->gateways[1]->weight, 500u);

    // Default routes are split whatever their spelling; excluded ones are dropped.
    std::vector<std::string> s1_routes = {"0.0.0.0/1", "10.1.0.0/16", "128.0.0.0/1"};
    if (v6)
        s1_routes.insert(s1_routes.end(), {"8000::/1", "::/1", "fd00::/8"});
    std::sort(s1_routes.begin(), s1_routes.end());
    EXPECT_EQ(route_list(s1->routes), s1_routes);
    std::vector<std::string> s1_excl = {"10.1.2.0/24"};
    if (v6)
        s1_excl.push_back("fd00:1::/32");
    // Excluded default routes are dropped in both spellings; the narrower ones stay.
    EXPECT_EQ(route_list(s1->excluded_routes), s1_excl);
    // s2 has no IPv6 address: its IPv6 routes are skipped.
    EXPECT_EQ(route_list(s2->routes), std::vector<std::string>{"192.168.0.0/16"});
    // s2's excluded fd00:1::/32 goes along with its IPv6 routes.
    EXPECT_TRUE(s2->excluded_routes.empty());

    // One host per rule, longest prefix first, block before allow at equal prefix.
    std::vector<std::string> rules;
    for (const firewall_rule* r : dep->fw_rules)
        rules.push_back(rule_text(r));
    // Read against the input: allow is 1 and block 0; tcp 1, udp 2 and icmpv6 4; out is 1 and in
    // is 0. The first rule's two hosts become separate entries. The /64 rule comes first and the
    // /0 rule last. At /8 the block entry comes before the allow entry. The IPv6 rule stays
    // whether or not the host has IPv6.
    std::vector<std::string> expected_rules = {
        "1 4 0 1 fd00::/64 0-255 8-8", "1 1 1 0 192.168.1.1/32 80-80 443-445",
        "0 0 0 0 10.0.0.0/8",          "1 1 1 0 10.0.0.0/8 80-80 443-445",
        "1 2 1 0 0.0.0.0/0",
    };
    EXPECT_EQ(rules, expected_rules);

    // Without host IPv6 the first entry, fd00::53, is dropped.
    std::vector<std::string> servers = {"fd00::53", "10.0.0.53", "10.0.0.54"};
    if (!v6)
        servers.erase(servers.begin());
    EXPECT_EQ(dep->dns_servers, servers);
    std::vector<std::string> domains = {"corp.local", "dns.server.10.0.0.53.corp.local",
                                        "dns.server.10.0.0.53.default"};
    if (v6)
        domains.push_back("dns.server.fd00::53.corp.local");
    EXPECT_EQ(dep->dns_domains, domains);
    EXPECT_EQ(dep->controllers, (std::vector<std::string>{"ctrl1", "x://ctrl1:8443/admin",
                                                          "[fd00::1]:443", "fd00::1"}));
}

// Optional members are set one by one on the base request to see which flags they raise.
TEST(DeploymentBuild, OptionalMembersAndFlags) {
    test::json_ptr params = test::base_deploy_params();
    json_patch(params.get(), "verify-firewall", "true");
    // "1" is not JSON true, so verify_routes stays 0.
    json_patch(params.get(), "verify-routes", "1");
    json_patch(params.get(), "sites/0/routes", "[]");
    json_patch(params.get(), "sites/0/entitlement-based-routing", "true");
    // Mode "none" leaves spa_mode empty, just as a missing spa does.
    json_patch(params.get(), "sites/0/spa", R"({"mode": "none"})");
    build_env env;
    dep_ptr dep(env.build(params.get()));
    ASSERT_TRUE(dep) << env.take_output();
    // Without rules there is nothing to verify; only JSON true counts as set.
    EXPECT_EQ(dep->verify_firewall, 0);
    EXPECT_EQ(dep->verify_routes, 0);
    EXPECT_TRUE(dep->fw_rules.empty());
    EXPECT_TRUE(dep->dns_servers.empty());
    site* s = dep->sites.at(0);
    EXPECT_EQ(s->entitlement_based_routing, 1);
    EXPECT_TRUE(s->routes.empty());
    EXPECT_TRUE(s->spa_mode.empty());
    EXPECT_EQ(s->grouped, 0);
}

// A 64-character key is accepted. The refusal test below shows that 63 characters make the SPA
// set-up fail.
TEST(DeploymentBuild, SpaSettingsAreKeptAfterTheTrialSetUp) {
    test::json_ptr params = test::base_deploy_params();
    std::string key(64, 'a');
    json_patch(params.get(), "sites/0/spa",
               (R"({"mode": "udp-tcp", "name": "psk1", "key": ")" + key + "\"}").c_str());
    build_env env;
    dep_ptr dep(env.build(params.get()));
    ASSERT_TRUE(dep) << env.take_output();
    site* s = dep->sites.at(0);
    EXPECT_EQ(s->spa_mode, "udp-tcp");
    EXPECT_EQ(s->spa_name, "psk1");
    EXPECT_EQ(s->spa_key, key);
}

// All builds on one connection draw routing ids from the same counter.
TEST(DeploymentBuild, RoutingIdsComeFromOneCounter) {
    build_env env;
    test::json_ptr params = test::base_deploy_params();
    dep_ptr first(env.build(params.get()));
    ASSERT_TRUE(first);
    uint32_t id = first->sites.at(0)->routing_id;
    // A site refused after its id was taken still used it up.
    test::json_ptr bad = test::base_deploy_params();
    // A weight of -1 is refused, but only after this site has taken its id, so the next build gets
    // id + 2.
    json_patch(bad.get(), "sites/0/gateways/0/weight", "-1");
    EXPECT_EQ(env.build(bad.get()), nullptr);
    // The refusal reply is thrown away so it cannot mix with later output.
    env.take_output();
    dep_ptr second(env.build(params.get()));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->sites.at(0)->routing_id, id + 2);
}

// Clients send null for a member they leave out, and a string member that holds another JSON
// type counts as missing: such requests build as if the member were not there.
TEST(DeploymentBuild, NullAndOtherTypesCountAsMissing) {
    // Each patch is built on its own fresh request and environment. The site must then come out
    // the same as with the member absent.
    const std::pair<const char*, const char*> patches[] = {
        {"sites/0/ip6", "null"},   {"sites/0/ip6", "[]"},
        {"sites/0/spa", "null"},   {"sites/0/excluded-routes", "null"},
        {"dns-servers", "null"},   {"dns-search-domains", "null"},
        {"controllers", "null"},   {"ringfence-rules", "null"},
        {"verify-routes", "null"},
    };
    for (const auto& [path, value] : patches) {
        SCOPED_TRACE(std::string(path) + ": " + value);
        test::json_ptr params = test::base_deploy_params();
        json_patch(params.get(), path, value);
        build_env env;
        dep_ptr dep(env.build(params.get()));
        ASSERT_TRUE(dep) << env.take_output();
        EXPECT_EQ(dep->sites.at(0)->ip4, "10.9.0.2");
        EXPECT_TRUE(dep->sites.at(0)->ip6.empty());
        EXPECT_TRUE(dep->sites.at(0)->spa_mode.empty());
    }
    // A rule whose protocol is null or no text covers every protocol, and null ports every port.
    test::json_ptr params = test::base_deploy_params();
    // The numeric protocol 17 is not text, so it counts as missing and covers every protocol, just
    // like null.
    json_patch(params.get(), "ringfence-rules", R"([
        {"action": "allow", "protocol": null, "direction": "out", "hosts": ["10.0.0.1"]},
        {"action": "block", "protocol": 17, "direction": "in", "hosts": ["10.0.0.2"],
         "ports": null}])");
    build_env env;
    dep_ptr dep(env.build(params.get()));
    ASSERT_TRUE(dep) << env.take_output();
    ASSERT_EQ(dep->fw_rules.size(), 2u);
    for (const firewall_rule* rule : dep->fw_rules) {
        EXPECT_EQ(rule->protocol, FW_PROTO_ANY);
        EXPECT_TRUE(rule->ports.empty());
    }
}

// With the express-connector flag, a site with several gateways becomes a parent with no gateways
// plus one member site per gateway.
TEST(DeploymentBuild, ExpressConnectorMakesOneMemberPerGateway) {
    test::json_ptr params = test::base_deploy_params();
    json_patch(params.get(), "sites/0/id", R"("siteA")");
    json_patch(params.get(), "sites/0/gateways", R"([
        {"id": "g0", "address": "gw0.test", "protocol": "tls", "weight": 1500},
        {"id": "g1", "address": "gw1.test:8443", "protocol": "dtls", "weight": 2250},
        {"id": "g2", "address": "10.0.0.2", "protocol": "tls+dtls", "weight": 1000}])");
    json_patch(params.get(), "sites/0/excluded-routes", R"(["10.1.5.0/24"])");
    json_patch(
        params.get(), "sites/0/spa",
        (R"({"mode": "tcp", "name": "psk", "key": ")" + std::string(64, 'a') + "\"}").c_str());
    json_patch(params.get(), "sites/1", R"({"id": "single", "ip4": "10.9.1.2",
        "gateways": [{"id": "g9", "address": "gw9.test", "protocol": "tls", "weight": 1}],
        "routes": ["10.2.0.0/16"]})");
    build_env env(LOOP_FLAG_DUMMY | LOOP_FLAG_CONNECTOR | LOOP_FLAG_EXPRESS_CONNECTOR);
    dep_ptr dep(env.build(params.get()));
    ASSERT_TRUE(dep) << env.take_output();

    std::vector<std::string> ids;
    for (const site* s : dep->sites)
        ids.push_back(s->id);
    // Members follow their parent and are named after it with a count from 0, in gateway order.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"siteA", "siteA (0)", "siteA (1)", "siteA (2)", "single"}));
    site* parent = dep->sites[0];
    EXPECT_TRUE(parent->gateways.empty());
    EXPECT_EQ(parent->parent, nullptr);
    // The parent keeps the id of its first gateway.
    EXPECT_EQ(parent->master_gw_id, "g0");
    EXPECT_EQ(route_list(parent->routes), std::vector<std::string>{"10.1.0.0/16"});
    const char* gw_ids[] = {"g0", "g1", "g2"};
    const char* hosts[] = {"gw0.test", "gw1.test", "10.0.0.2"};
    // Ports and groups follow the same rules as for plain sites: 1500 gives group 1 with weight
    // 500, 2250 gives group 2 with weight 250, and 1000 gives group 1 with weight 0.
    const uint16_t ports[] = {443, 8443, 443};
    const uint32_t groups[] = {1, 2, 1};
    const uint32_t weights[] = {500, 250, 0};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        site* m = dep->sites[i + 1];
        EXPECT_EQ(m->parent, parent);
        EXPECT_EQ(m->deployment, dep.get());
        EXPECT_EQ(route_list(m->routes), route_list(parent->routes));
        EXPECT_EQ(route_list(m->excluded_routes), std::vector<std::string>{"10.1.5.0/24"});
        EXPECT_EQ(m->ip4, parent->ip4);
        EXPECT_EQ(m->spa_mode, "tcp");
        EXPECT_EQ(m->spa_name, "psk");
        EXPECT_EQ(m->spa_key, parent->spa_key);
        EXPECT_EQ(m->grouped, 1);
        EXPECT_EQ(m->status, SITE_STATUS_IDLE);
        ASSERT_EQ(m->gateways.size(), 1u);
        const gateway* gw = m->gateways[0];
        EXPECT_EQ(gw->id, gw_ids[i]);
        EXPECT_EQ(gw->host, hosts[i]);
        EXPECT_EQ(gw->port, ports[i]);
        EXPECT_EQ(gw->group, groups[i]);
        EXPECT_EQ(gw->weight, weights[i]);
        EXPECT_EQ(gw->site, m);
    }
    // A site with a single gateway is not split.
    EXPECT_EQ(dep->sites[4]->gateways.size(), 1u) << "one gateway: no members";
    EXPECT_EQ(dep->sites[4]->parent, nullptr);
    // Every site, members included, has an id of its own in the map.
    EXPECT_EQ(dep->sites_by_id.size(), 5u);
    for (site* s : dep->sites)
        EXPECT_EQ(dep->sites_by_id.at(s->routing_id), s);
}

// Twelve gateways give one parent and twelve members, thirteen sites in total. The count runs past
// ten ("s1 (11)"), and it happens even though every weight is 1.
TEST(DeploymentBuild, ExpressConnectorMemberNamesCountOnPastTen) {
    std::string gws;
    for (int i = 0; i < 12; ++i)
        gws += std::string(i ? "," : "") + R"({"id": "g)" + std::to_string(i) +
               R"(", "address": "gw.test", "protocol": "tls", "weight": 1})";
    test::json_ptr params = test::base_deploy_params();
    json_patch(params.get(), "sites/0/gateways", ("[" + gws + "]").c_str());
    // The express-connector flag alone is enough to split sites; LOOP_FLAG_CONNECTOR is not set
    // here.
    build_env env(LOOP_FLAG_DUMMY | LOOP_FLAG_EXPRESS_CONNECTOR);
    dep_ptr dep(env.build(params.get()));
    ASSERT_TRUE(dep);
    ASSERT_EQ(dep->sites.size(), 13u);
    EXPECT_EQ(dep->sites.back()->id, "s1 (11)");
    EXPECT_EQ(dep->sites.back()->gateways.at(0)->id, "g11");
}

// Bundles made with RC2 and 3DES open as well as current ones.
TEST(DeploymentBuild, LegacyBundleOpens) {
    test::json_ptr params = test::base_deploy_params();
    json_patch(params.get(), "clientp12",
               test::json_string(test::certs().client_legacy_p12_b64).c_str());
    build_env env;
    dep_ptr dep(env.build(params.get()));
    ASSERT_TRUE(dep) << env.take_output();
    EXPECT_EQ(X509_cmp(dep->client_cert.get(), test::certs().client.cert.get()), 0);
}

// A legacy bundle is opened in a library context of its own: the process's context, from
// which other threads fetch algorithms meanwhile, never gets the legacy provider.
TEST(DeploymentBuild, LegacyBundleLeavesTheProcessContextAlone) {
    test::json_ptr params = test::base_deploy_params();
    json_patch(params.get(), "clientp12",
               test::json_string(test::certs().client_legacy_p12_b64).c_str());
    // Precondition: the default context starts without the legacy provider, so any later sighting
    // comes from the builds.
    ASSERT_FALSE(OSSL_PROVIDER_available(nullptr, "legacy"));
    std::atomic<bool> stop{false};
    std::atomic<bool> seen{false};
    // Polls the default context without pause for as long as the builds run.
    std::thread watcher([&] {
        while (!stop.load())
            if (OSSL_PROVIDER_available(nullptr, "legacy"))
                seen = true;
    });
    // Five builds in a row give the watcher more chances to catch a provider that is only briefly
    // loaded.
    for (int i = 0; i < 5; ++i) {
        build_env env;
        dep_ptr dep(env.build(params.get()));
        ASSERT_TRUE(dep) << env.take_output();
    }
    stop = true;
    watcher.join();
    EXPECT_FALSE(seen.load());
}

// The key and certificate of a bundle serve in the process's own context, where the tunnels'
// TLS runs: they sign, and they go together in a TLS context.
TEST(DeploymentBuild, BundleKeyServesInTheProcessContext) {
    for (const std::string* bundle :
         {&test::certs().client_p12_b64, &test::certs().client_legacy_p12_b64}) {
        test::json_ptr params = test::base_deploy_params();
        json_patch(params.get(), "clientp12", test::json_string(*bundle).c_str());
        build_env env;
        dep_ptr dep(env.build(params.get()));
        ASSERT_TRUE(dep) << env.take_output();
        // The signature uses the default library context, the same one TLS uses, with SHA-256.
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        unsigned char sig[512];
        size_t sig_len = sizeof sig;
        const unsigned char data[] = "to be signed";
        EXPECT_EQ(EVP_DigestSignInit_ex(md, nullptr, "SHA256", nullptr, nullptr,
                                        dep->client_key.get(), nullptr),
                  1);
        EXPECT_EQ(EVP_DigestSign(md, sig, &sig_len, data, sizeof data), 1);
        EVP_MD_CTX_free(md);
        SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
        EXPECT_EQ(SSL_CTX_use_certificate(tls, dep->client_cert.get()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(tls, dep->client_key.get()), 1);
        EXPECT_EQ(SSL_CTX_check_private_key(tls), 1);
        SSL_CTX_free(tls);
        // Nothing must be left on the error queue for later TLS calls to pick up.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// The reason given for a failed signature check is that check's own, not an error that was
// still queued from earlier work; and no error is left queued for later TLS calls.
TEST(DeploymentBuild, ValidationReasonComesFromTheCheckItself) {
    test::json_ptr params = test::base_deploy_params();
    json_patch(params.get(), "clientp12",
               test::json_string(test::certs().other_ca_p12_b64).c_str());
    build_env env;
    deployment_request req{};
    deploy_refusal why{};
    // The parameters pass their checks, so the refusal can only come from the build.
    ASSERT_TRUE(deployment_check_params(params.get(), &req, why));
    // An unrelated error is queued first. The refusal message must not contain that error's reason
    // string.
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    std::string stale = ERR_reason_error_string(ERR_peek_error());
    EXPECT_EQ(deployment_build(env.conn(), req, why), nullptr);
    EXPECT_EQ(why.code, ERROR_CODE_CLIENT_CERT);
    EXPECT_TRUE(why.message.starts_with("Certificate validation failure - ")) << why.message;
    EXPECT_EQ(why.message.find(stale), std::string::npos) << why.message;
    // The build also leaves the error queue empty.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// "hosts" of n addresses 10.0.x.y, as JSON.
std::string host_list(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i)
        out += (i ? ", \"10.0." : "\"10.0.") + std::to_string(i / 250) + "." +
               std::to_string(i % 250 + 1) + "\"";
    return out + "]";
}

// A rule set may give at most FW_MAX_RULE_LINES lines in the rules file; beyond that it is
// refused before it is split per host, which would copy every port list for every host.
TEST(DeploymentBuild, RuleSetsAreBoundedByTheLinesTheyGive) {
    struct bound_case {
        std::string rules;
        bool taken;
    };
    // 255 ICMP types per host: 39 hosts give 9945 lines, 40 give 10200.
    auto icmp = [](int hosts) {
        return R"([{"action": "block", "protocol": "icmp", "direction": "in", "hosts": )" +
               host_list(hosts) + R"(, "ports": ["0-254"]}])";
    };
    std::string ports = "[";
    for (int i = 1; i <= 3000; ++i)
        ports += (i > 1 ? ", \"" : "\"") + std::to_string(i) + "\"";
    ports += "]";
    // In the two-rule case the tcp rule gives 3000 lines and the udp rule 3 × 3000 = 9000; the sum
    // of 12000 is refused, though neither rule is over the limit alone.
    const bound_case cases[] = {
        {icmp(39), true},
        {icmp(40), false},
        // Split over two rules, the count is the sum.
        {R"([{"action": "allow", "protocol": "tcp", "direction": "out", "hosts": ["10.1.0.1"],
              "ports": )" +
             ports + R"(}, {"action": "allow", "protocol": "udp", "direction": "out",
              "hosts": )" +
             host_list(3) + R"(, "ports": )" + ports + "}]",
         false},
        // Three thousand hosts times three thousand ports would be nine million rules' worth.
        {R"([{"action": "allow", "protocol": "tcp", "direction": "out", "hosts": )" +
             host_list(3000) + R"(, "ports": )" + ports + "}]",
         false},
    };
    for (const bound_case& c : cases) {
        test::json_ptr params = test::base_deploy_params();
        json_patch(params.get(), "ringfence-rules", c.rules.c_str());
        build_env env;
        deployment_request req{};
        deploy_refusal why{};
        ASSERT_TRUE(deployment_check_params(params.get(), &req, why));
        dep_ptr dep(deployment_build(env.conn(), req, why));
        EXPECT_EQ(dep != nullptr, c.taken) << why.message;
        if (c.taken) {
            // The accepted case has one rule per host: 39.
            EXPECT_EQ(dep->fw_rules.size(), 39u);
        } else {
            EXPECT_EQ(why.code, 1);
            EXPECT_EQ(why.message, "FW rules expand to more than 10000 lines");
        }
    }
}

// Refusals at every stage of the build: the refusal given back, one error reply on the request
// path, nothing returned, and nothing left allocated (the sanitizer build checks that at exit).
TEST(DeploymentBuild, RefusalAtEachStageSendsOneReply) {
    // A member to patch and the value to patch it with, and the refusal code and message that
    // result.
    struct stage {
        const char* path;
        const char* value;
        int code;
        const char* message; // null: only the code is known in advance
    };
    // A bundle signed by a different CA is refused with code 7. Its message depends on the
    // validation, so only the code is checked.
    std::string other = test::json_string(test::certs().other_ca_p12_b64);
    std::string key(64, 'b');
    // One character short of the 64-character key that is accepted.
    std::string spa_bad = R"({"mode": "tcp", "name": "n", "key": ")" + key.substr(1) + "\"}";
    const stage stages[] = {
        {"sites", "{}", 1, "Missing 'sites' in request"},
        {"ringfence-rules",
         R"([{"action": "allow", "direction": "out", "hosts": ["10.0.0.1"]},
             {"action": "allow", "direction": "out", "hosts": ["10.0.0.2", "gw"]}])",
         1, "Illegal host value in FW rule: 'gw'"},
        {"cacert", R"("AAAA")", 8, "Failed to decode CA certificate"},
        {"clientp12", other.c_str(), 7, nullptr},
        {"dns-servers", R"(["10.0.0.1", "x"])", 1, "Illegal IP address 'x' in DNS servers"},
        {"dns-search-domains", R"(["a.b", "dns.server.10.0.0.1"])", 1, "Illegal DNS domain"},
        {"controllers", R"(["c1", "c2:0"])", 1, "Illegal host+port 'c2:0'"},
        {"sites/1",
         R"({"id": "s2", "ip4": "10.0.0.2", "gateways": [{"id": "g"}], "routes": ["10.2.0.0/16"]})",
         1, "Invalid address in gateway"},
        {"sites/0/excluded-routes", R"(["10.1.0.0/16", "127.0.0.0/8"])", 1,
         "Illegal excluded route in site 's1': 127.0.0.0/8"},
        {"sites/0/spa", spa_bad.c_str(), 1, "SPA setup failed"},
    };
    for (const stage& st : stages) {
        SCOPED_TRACE(st.path);
        test::json_ptr params = test::base_deploy_params();
        // Every stage starts from a request that also has a block rule with one IPv4 and one IPv6
        // host.
        json_patch(
            params.get(), "ringfence-rules",
            R"([{"action": "block", "direction": "in", "hosts": ["10.0.0.0/8", "fd00::1"]}])");
        json_patch(params.get(), st.path, st.value);
        build_env env;
        // The builder itself only gives the refusal back...
        deployment_request req{};
        deploy_refusal why{};
        // Some stages are already refused by the parameter check, and then the build is not
        // called. Either way the refusal ends up in why.
        if (deployment_check_params(params.get(), &req, why)) {
            EXPECT_EQ(deployment_build(env.conn(), req, why), nullptr);
        }
        EXPECT_EQ(why.code, st.code);
        if (st.message != nullptr) {
            EXPECT_EQ(why.message, st.message);
        }
        // The check and the build only fill in why; neither queues a reply.
        EXPECT_EQ(env.take_output(), "");
        // ...and the request path sends it once.
        EXPECT_EQ(env.build(params.get(), "42"), nullptr);
        std::string out = env.take_output();
        std::string head =
            "{ \"jsonrpc\": \"2.0\", \"error\": { \"code\": " + std::to_string(st.code) +
            ", \"message\": \"";
        if (st.message != nullptr)
            EXPECT_EQ(out, head + st.message + "\" }, \"id\": 42}\n");
        else
            EXPECT_TRUE(out.starts_with(head) && out.ends_with("\" }, \"id\": 42}\n")) << out;
        // One newline means exactly one reply line.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    // An express-connector site is checked whole before members are made of it.
    test::json_ptr params = test::base_deploy_params();
    // A second gateway makes s1 an express-connector site. Its bad SPA key must be refused before
    // any members are made from it.
    json_patch(params.get(), "sites/0/gateways/1",
               R"({"id": "g2", "address": "gw2.test", "protocol": "tls", "weight": 1})");
    json_patch(params.get(), "sites/0/spa", spa_bad.c_str());
    build_env env(LOOP_FLAG_DUMMY | LOOP_FLAG_EXPRESS_CONNECTOR);
    EXPECT_EQ(env.build(params.get()), nullptr);
    EXPECT_EQ(env.take_output(),
              "{ \"jsonrpc\": \"2.0\", \"error\": { \"code\": 1, \"message\": \"SPA setup "
              "failed\" }, \"id\": 1}\n");
}

} // namespace

namespace {

// The host's DNS settings count servers and domains in 16 bits: longer lists are refused before
// they could wrap; 65535 entries still build.
TEST(DeploymentBuild, DnsListsBeyondSixteenBitsAreRefused) {
    // Builds a JSON array of n copies of the text.
    auto list_of = [](const char* text, int n) {
        std::string out = "[";
        for (int i = 0; i < n; ++i)
            out += (i ? ",\"" : "\"") + std::string(text) + "\"";
        return out + "]";
    };
    for (const char* name : {"dns-servers", "dns-search-domains"}) {
        const char* entry = std::string_view(name) == "dns-servers" ? "10.0.0.53" : "corp.example";
        SCOPED_TRACE(name);
        test::json_ptr params = test::base_deploy_params();
        // 65536 entries, one more than 16 bits can count, are refused by the parameter check with
        // ERROR_CODE_REQUEST.
        json_patch(params.get(), name, list_of(entry, 65536).c_str());
        deployment_request req{};
        deploy_refusal why{};
        EXPECT_FALSE(deployment_check_params(params.get(), &req, why));
        EXPECT_EQ(why.code, ERROR_CODE_REQUEST);
        EXPECT_EQ(why.message, std::string("Too many entries in '") + name + "'");

        // 65535 entries still fit, and the full build accepts them.
        json_patch(params.get(), name, list_of(entry, 65535).c_str());
        build_env env;
        dep_ptr dep(env.build(params.get()));
        EXPECT_NE(dep, nullptr) << env.take_output();
    }
}

} // namespace
