// The "deploy" request over the control channel of the running daemon (-d -n -T): every refusal
// with its exact reply, the order in which the checks run, and valid deployments answered and
// reported. The daemon must end cleanly afterwards (the sanitizer build fails it on leaks).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certs.h"
#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"
#include "hostname_bounds.h"

namespace {

using test::json_string;

// One change to the base parameters: a slash path, and the JSON text to put there.
struct patch {
    std::string path;
    std::optional<std::string> value; // none: remove the member
};

// A request built from the patches, with the exact error code and message it must draw.
struct refusal {
    std::vector<patch> patches;
    int code;
    std::string message;
};

// Spells the reply exactly as the daemon writes it, spacing included, because lines are compared
// whole. The id goes in raw, so "null" gives a JSON null.
std::string error_line(int code, const std::string& message, const std::string& id) {
    return "{ \"jsonrpc\": \"2.0\", \"error\": { \"code\": " + std::to_string(code) +
           ", \"message\": \"" + message + "\" }, \"id\": " + id + "}";
}

// Patches apply in order, so a later patch can change what an earlier one added. A value of none
// passes nullptr, which removes the member.
std::string params_with(const std::vector<patch>& patches) {
    test::json_ptr params = test::base_deploy_params();
    for (const patch& p : patches)
        test::json_patch(params.get(), p.path, p.value ? p.value->c_str() : nullptr);
    return test::print_json(params.get());
}

// A "ringfence-rules" value of one rule made of the given member texts.
std::string rule_of(std::initializer_list<std::string> members) {
    std::string r;
    for (const std::string& m : members)
        r += (r.empty() ? "" : ", ") + m;
    return "[{" + r + "}]";
}

// The member texts of one complete rule, apart from its ports, combined through rule_of and ports.
const std::string A = R"("action": "allow")";
const std::string P = R"("protocol": "tcp")";
const std::string D = R"("direction": "out")";
const std::string H = R"("hosts": ["10.0.0.1"])";

// A rule that is complete except for the given ports value, so only the ports check can refuse it.
std::string ports(const std::string& value) {
    return rule_of({A, P, D, H, "\"ports\": " + value});
}

// Builds a gateway object from JSON member texts and leaves out any member given as empty.
std::string gateway(const std::string& id, const std::string& address, const std::string& protocol,
                    const std::string& weight) {
    std::string g = "{";
    auto add = [&g](const char* name, const std::string& value) {
        if (value.empty())
            return;
        // g starts as "{", so a comma goes only before the second and later members.
        if (g.size() > 1)
            g += ", ";
        g += std::string("\"") + name + "\": " + value;
    };
    add("id", id);
    add("address", address);
    add("protocol", protocol);
    add("weight", weight);
    // For example, gateway("\"g2\"", "\"-gw\"", "\"tls\"", "1") yields {"id": "g2", "address":
    // "-gw", "protocol": "tls", "weight": 1}.
    return g + "}";
}

// Returns every refusal case, and each one runs as a separate request against the same daemon.
std::vector<refusal> refusal_table() {
    const test::cert_fixtures& c = test::certs();
    // A 64-character key passes the SPA field checks, while the key one character shorter makes
    // SPA setup fail.
    const std::string key64(64, 'a');
    // gw patches a member of the first site's first gateway, and gone removes the member at a
    // path.
    auto gw = [](const std::string& path, const std::string& value) {
        return patch{"sites/0/gateways/0/" + path, value};
    };
    auto gone = [](const std::string& path) { return patch{path, std::nullopt}; };
    // Longer than DNS carries, which set_dns would refuse at every attempt: a 260-character
    // name of four 63-character labels, and a 64-character label.
    const std::string name260 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(63, 'd') + ".corp";
    // A 64-character label inside an otherwise short name.
    const std::string label64 = std::string(64, 'e') + ".corp";
    // The daemon cuts the message, inserted text included, to 255 bytes. With name260 the message
    // runs past that length, so its closing quote is lost.
    auto too_long = [](const char* why, const std::string& entry) {
        return (std::string("Illegal DNS domain: ") + why + ": '" + entry + "'").substr(0, 255);
    };
    // Code 8 marks a CA certificate that does not decode, and code 7 a client bundle that does not
    // decode, decrypt, or hold a key and certificate; all other cases use code 1. The last group
    // puts two faults in one request and expects the one checked first: member types, then rule
    // contents, CA, bundle, DNS servers, domains and controllers, then per site the id, addresses,
    // spa fields, gateways, routes and excluded routes, with the first site's SPA setup checked
    // before the second site.
    return {
        // The request's own members, in their order.
        {{{"id", R"("")"}}, 1, "Missing 'id' in request"},
        {{{"id", "5"}}, 1, "Missing 'id' in request"},
        {{gone("id")}, 1, "Missing 'id' in request"},
        {{gone("cacert")}, 1, "Missing 'cacert' in request"},
        {{{"cacert", R"("")"}}, 1, "Missing 'cacert' in request"},
        {{{"cacert", R"("abcde")"}}, 1, "Illegal base64-encoding of 'cacert'"},
        {{{"cacert", json_string(c.ca_b64.substr(0, 64) + "\n" + c.ca_b64.substr(64, 63))}},
         1,
         "Illegal base64-encoding of 'cacert'"},
        {{gone("clientp12")}, 1, "Missing 'clientp12' in request"},
        {{{"clientp12", R"("ab!d")"}}, 1, "Illegal base64-encoding of 'clientp12'"},
        {{gone("sites")}, 1, "Missing 'sites' in request"},
        {{{"sites", "[]"}}, 1, "Missing 'sites' in request"},
        {{{"sites", R"({"s1": {}})"}}, 1, "Missing 'sites' in request"},
        {{{"dns-servers", R"(["10.0.0.53", ""])"}}, 1, "Illegal value for 'dns-servers'"},
        {{{"dns-servers", R"([53])"}}, 1, "Illegal value for 'dns-servers'"},
        {{{"dns-servers", R"("10.0.0.53")"}}, 1, "Illegal value for 'dns-servers'"},
        {{{"dns-search-domains", R"([""])"}}, 1, "Illegal value for 'dns-search-domains'"},
        {{{"controllers", R"({"c": "ctrl1"})"}}, 1, "Illegal value for 'controllers'"},

        // Firewall rules.
        {{{"ringfence-rules", R"("allow all")"}}, 1, "Illegal value for 'ringfence-rules'"},
        {{{"ringfence-rules", rule_of({P, D, H})}}, 1, "Missing action field in FW rule"},
        {{{"ringfence-rules", R"([{"action": "deny"}])"}}, 1, "Unknown action in FW rule: 'deny'"},
        {{{"ringfence-rules", R"([{"action": "allow", "protocol": "sctp"}])"}},
         1,
         "Unknown protocol in FW rule: 'sctp'"},
        // A protocol that is no text counts as missing: every protocol.
        {{{"ringfence-rules", R"([{"action": "allow", "protocol": 6}])"}},
         1,
         "Missing direction field in FW rule"},
        {{{"ringfence-rules", rule_of({A, P, H})}}, 1, "Missing direction field in FW rule"},
        {{{"ringfence-rules", R"([{"action": "allow", "direction": "both"}])"}},
         1,
         "Unknown direction in FW rule: 'both'"},
        {{{"ringfence-rules", rule_of({A, P, D})}}, 1, "Missing/empty hosts field in FW rule"},
        {{{"ringfence-rules", rule_of({A, P, D, R"("hosts": [])"})}},
         1,
         "Missing/empty hosts field in FW rule"},
        {{{"ringfence-rules", rule_of({A, P, D, R"("hosts": "10.0.0.1")"})}},
         1,
         "Missing/empty hosts field in FW rule"},
        {{{"ringfence-rules", rule_of({A, P, D, R"("hosts": ["10.0.0.1", "gateway1"])"})}},
         1,
         "Illegal host value in FW rule: 'gateway1'"},
        {{{"ringfence-rules", rule_of({A, P, D, R"("hosts": ["10.0.0.1/8"])"})}},
         1,
         "Illegal host value in FW rule: '10.0.0.1/8'"},
        {{{"ringfence-rules", rule_of({A, P, D, R"("hosts": [167772161])"})}},
         1,
         "Illegal host value in FW rule: ''"},
        {{{"ringfence-rules", ports(R"("22")")}}, 1, "Illegal port value in FW rule: '22'"},
        {{{"ringfence-rules", ports(R"([22])")}}, 1, "Illegal port value in FW rule: ''"},
        {{{"ringfence-rules", ports(R"(["0"])")}}, 1, "Illegal port value in FW rule: '0'"},
        {{{"ringfence-rules", ports(R"(["8-7"])")}}, 1, "Illegal port value in FW rule: '8-7'"},
        {{{"ringfence-rules", ports(R"(["65536"])")}}, 1, "Illegal port value in FW rule: '65536'"},
        {{{"ringfence-rules", ports(R"(["80x"])")}}, 1, "Illegal port value in FW rule: '80x'"},
        {{{"ringfence-rules", ports(R"(["-80"])")}}, 1, "Illegal port value in FW rule: '-80'"},
        {{{"ringfence-rules", ports(R"(["1-2-3"])")}}, 1, "Illegal port value in FW rule: '1-2-3'"},
        {{{"ringfence-rules", R"([{"action": "allow", "protocol": "icmp", "direction": "in",
                                   "hosts": ["10.0.0.1"], "ports": ["0-255", "0-256"]}])"}},
         1,
         "Illegal port value in FW rule: '0-256'"},
        {{{"ringfence-rules", R"([{"action": "allow", "protocol": "any", "direction": "in",
                                   "hosts": ["10.0.0.1"], "ports": ["53"]}])"}},
         1,
         "Ports can not be used together with 'any' protocol"},
        {{{"ringfence-rules", R"([{"action": "allow", "direction": "in",
                                   "hosts": ["10.0.0.1"], "ports": ["53"]}])"}},
         1,
         "Ports can not be used together with 'any' protocol"},
        {{{"ringfence-rules",
           R"([{"action": "allow", "protocol": "icmp", "direction": "in", "ports": ["1-250"],
                "hosts": ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6",
                          "10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10", "10.0.0.11",
                          "10.0.0.12", "10.0.0.13", "10.0.0.14", "10.0.0.15", "10.0.0.16",
                          "10.0.0.17", "10.0.0.18", "10.0.0.19", "10.0.0.20", "10.0.0.21",
                          "10.0.0.22", "10.0.0.23", "10.0.0.24", "10.0.0.25", "10.0.0.26",
                          "10.0.0.27", "10.0.0.28", "10.0.0.29", "10.0.0.30", "10.0.0.31",
                          "10.0.0.32", "10.0.0.33", "10.0.0.34", "10.0.0.35", "10.0.0.36",
                          "10.0.0.37", "10.0.0.38", "10.0.0.39", "10.0.0.40", "10.0.0.41"]}])"}},
         1,
         "FW rules expand to more than 10000 lines"},

        // Certificate and bundle.
        {{{"cacert", R"("AAAA")"}}, 8, "Failed to decode CA certificate"},
        {{{"cacert", json_string(c.client_p12_b64)}}, 8, "Failed to decode CA certificate"},
        {{{"clientp12", R"("AAAA")"}}, 7, "Failed to decode PKCS12"},
        {{{"clientp12", R"("AA==AAAA")"}}, 7, "Failed to decode PKCS12"},
        {{{"clientp12", json_string(c.ca_b64)}}, 7, "Failed to decode PKCS12"},
        {{{"clientp12", json_string(c.password_p12_b64)}}, 7, "Failed to decrypt PKCS12"},
        {{{"clientp12", json_string(c.no_key_p12_b64)}}, 7, "No client key found in PKCS12"},
        {{{"clientp12", json_string(c.no_cert_p12_b64)}},
         7,
         "No client certificate found in PKCS12"},

        // DNS servers and domains, controllers.
        {{{"dns-servers", R"(["10.0.0.53:53"])"}},
         1,
         "Illegal IP address '10.0.0.53:53' in DNS servers"},
        {{{"dns-servers", R"(["[10.0.0.53"])"}},
         1,
         "Illegal IP address '[10.0.0.53' in DNS servers"},
        {{{"dns-servers", R"(["dns1.corp"])"}}, 1, "Illegal IP address 'dns1.corp' in DNS servers"},
        {{{"dns-search-domains", R"(["-bad.local"])"}}, 1, "Illegal DNS domain"},
        {{{"dns-search-domains", R"(["a..b"])"}}, 1, "Illegal DNS domain"},
        {{{"dns-search-domains", R"(["corp.local", "dns.server.10.0.0.53"])"}},
         1,
         "Illegal DNS domain"},
        {{{"dns-search-domains", R"x(["dns.server.10.0.0.53.$(reboot)"])x"}},
         1,
         "Illegal DNS domain"},
        {{{"dns-search-domains", R"(["dns.server.dns1.corp.local"])"}}, 1, "Illegal DNS domain"},
        {{{"dns-search-domains", R"(["dns.server.10.0.0.300.corp"])"}}, 1, "Illegal DNS domain"},
        {{{"dns-search-domains", R"(["dns.server.fd00::1"])"}}, 1, "Illegal DNS domain"},
        {{{"dns-search-domains", R"(["dns.server.fd00::1x.corp"])"}}, 1, "Illegal DNS domain"},
        {{{"dns-search-domains", "[\"" + name260 + "\"]"}},
         1,
         too_long("name longer than 253 characters", name260)},
        {{{"dns-search-domains", "[\"" + label64 + "\"]"}},
         1,
         too_long("label longer than 63 characters", label64)},
        {{{"dns-search-domains", "[\"dns.server.10.0.0.53." + label64 + "\"]"}},
         1,
         too_long("label longer than 63 characters", "dns.server.10.0.0.53." + label64)},
        {{{"controllers", R"(["ctrl1", "ctrl1:0"])"}}, 1, "Illegal host+port 'ctrl1:0'"},
        {{{"controllers", R"(["ctrl1:65536"])"}}, 1, "Illegal host+port 'ctrl1:65536'"},
        {{{"controllers", R"(["ctrl1:84a"])"}}, 1, "Illegal host+port 'ctrl1:84a'"},
        {{{"controllers", R"(["[fd00::1]x"])"}}, 1, "Illegal host+port '[fd00::1]x'"},
        {{{"controllers", R"(["[fd00::1"])"}}, 1, "Illegal host+port '[fd00::1'"},
        {{{"controllers", R"(["["])"}}, 1, "Illegal host+port '['"},
        {{{"controllers", R"(["x://"])"}}, 1, "Illegal host+port 'x://'"},
        {{{"controllers", R"([":443"])"}}, 1, "Illegal host+port ':443'"},
        {{{"controllers", R"(["[]:443"])"}}, 1, "Illegal host+port '[]:443'"},
        {{{"controllers", R"(["https://:8443/admin"])"}},
         1,
         "Illegal host+port 'https://:8443/admin'"},
        {{{"controllers", R"(["ctrl1:8443/a/b"])"}}, 1, "Illegal host+port 'ctrl1:8443/a/b'"},

        // Site objects, in the order of their checks.
        {{{"sites/0", "5"}}, 1, "Missing 'id' in site"},
        {{{"sites/0/id", R"("")"}}, 1, "Missing 'id' in site"},
        {{{"sites/0/id", "1"}}, 1, "Missing 'id' in site"},
        {{gone("sites/0/ip4")}, 1, "No IP address for site"},
        {{{"sites/0/ip4", R"("10.9.0.300")"}}, 1, "Illegal IPv4 address in site"},
        {{{"sites/0/ip4", R"("fd00::2")"}}, 1, "Illegal IPv4 address in site"},
        {{{"sites/0/ip4", "167837954"}}, 1, "No IP address for site"},
        {{{"sites/0/ip4", "null"}}, 1, "No IP address for site"},
        {{{"sites/0/ip6", R"("10.1.2.3")"}}, 1, "Illegal IPv6 address in site"},
        {{{"sites/0/ip6", R"("[fe80::1%eth0]")"}}, 1, "Illegal IPv6 address in site"},
        {{gone("sites/0/gateways")}, 1, "Missing gateways in site"},
        {{{"sites/0/gateways", "[]"}}, 1, "Missing gateways in site"},
        {{{"sites/0/gateways", R"({"g1": {}})"}}, 1, "Missing gateways in site"},
        {{gone("sites/0/routes")}, 1, "Missing routes in site"},
        {{{"sites/0/routes", "[]"}}, 1, "Missing routes in site"},
        {{{"sites/0/routes", R"("10.1.0.0/16")"}}, 1, "Illegal route in site 's1': 10.1.0.0/16"},
        {{{"sites/0/routes", R"({"r": "10.1.0.0/16"})"}}, 1, "Illegal route in site 's1': "},
        {{{"sites/0/spa", "{}"}}, 1, "Missing mode in spa"},
        {{{"sites/0/spa", R"("tcp")"}}, 1, "Missing mode in spa"},
        {{{"sites/0/spa", R"({"mode": "tcp", "key": ")" + key64 + "\"}"}},
         1,
         "Missing name in spa"},
        {{{"sites/0/spa", R"({"mode": "tcp", "name": "n"})"}}, 1, "Missing key in spa"},

        // Gateways.
        {{{"sites/0/gateways/0", gateway("", R"("gw1")", R"("tls")", "1")}},
         1,
         "Missing 'id' in gateway"},
        {{gw("id", R"("")")}, 1, "Missing 'id' in gateway"},
        {{gw("address", R"("gw1:0")")}, 1, "Invalid address in gateway"},
        {{gw("address", R"("[10.0.0.1]")")}, 1, "Invalid address in gateway"},
        {{gw("address", R"("gw_1")")}, 1, "Invalid address in gateway"},
        {{gw("address", R"("gw1:")")}, 1, "Invalid address in gateway"},
        {{gw("address", "5")}, 1, "Invalid address in gateway"},
        {{gone("sites/0/gateways/0/address")}, 1, "Invalid address in gateway"},
        {{gone("sites/0/gateways/0/protocol")}, 1, "Illegal protocol in gateway"},
        {{gw("protocol", R"("udp")")}, 1, "Illegal protocol in gateway"},
        {{gw("protocol", "1")}, 1, "Illegal protocol in gateway"},
        {{gone("sites/0/gateways/0/weight")}, 1, "Illegal weight in gateway"},
        {{gw("weight", "-1")}, 1, "Illegal weight in gateway"},
        {{gw("weight", R"("5")")}, 1, "Illegal weight in gateway"},
        {{{"sites/0/gateways/1", gateway(R"("g2")", R"("-gw")", R"("tls")", "1")}},
         1,
         "Invalid address in gateway"},
        // Ids that repeat: a gateway's within its site, a site's within the request. The same
        // gateway id in two sites is no repeat.
        {{{"sites/0/gateways/1", gateway(R"("g1")", R"("gw2")", R"("tls")", "1")}},
         1,
         "Duplicate gateway id 'g1' in site 's1'"},
        {{{"sites/0/gateways/1", gateway(R"("g1")", R"("-gw")", R"("tls")", "1")}},
         1,
         "Invalid address in gateway"},
        {{{"sites/1", R"({"id": "s1", "ip4": "10.9.0.3", "routes": ["10.2.0.0/16"],
                         "gateways": [{"id": "g1", "address": "gw2", "protocol": "tls",
                                       "weight": 1}]})"}},
         1,
         "Duplicate site id 's1'"},
        {{{"sites/1", R"({"id": "s2", "ip4": "10.9.0.3", "routes": ["10.2.0.0/16"],
                         "gateways": [{"id": "g1", "address": "gw2", "protocol": "tls",
                                       "weight": 1}]})"},
          {"sites/2", R"({"id": "s2", "ip4": "10.9.0.4"})"}},
         1,
         "Missing gateways in site"},

        // Routes and excluded routes.
        {{{"sites/0/routes", R"(["10.1.0.0/16", "10.1.2.3/16"])"}},
         1,
         "Illegal route in site 's1': 10.1.2.3/16"},
        {{{"sites/0/routes", R"(["127.0.0.0/8"])"}}, 1, "Illegal route in site 's1': 127.0.0.0/8"},
        {{{"sites/0/routes", R"(["10.1.0.0"])"}}, 1, "Illegal route in site 's1': 10.1.0.0"},
        {{{"sites/0/routes", R"([167837696])"}}, 1, "Illegal route in site 's1': "},
        {{{"sites/0/excluded-routes", R"(["fe80::/10"])"}},
         1,
         "Illegal excluded route in site 's1': fe80::/10"},
        {{{"sites/0/excluded-routes", R"("10.2.0.0/16")"}},
         1,
         "Illegal excluded route in site 's1': 10.2.0.0/16"},
        {{{"sites/0/excluded-routes", R"([null])"}}, 1, "Illegal excluded route in site 's1': "},

        // SPA settings that the SPA library does not take.
        {{{"sites/0/spa", R"({"mode": "udp", "name": "n", "key": ")" + key64 + "\"}"}},
         1,
         "SPA setup failed"},
        {{{"sites/0/spa", R"({"mode": "tcp", "name": "n", "key": ")" + key64.substr(1) + "\"}"}},
         1,
         "SPA setup failed"},
        {{{"sites/0/spa", R"({"mode": "tcp", "name": "", "key": ")" + key64 + "\"}"}},
         1,
         "SPA setup failed"},

        // The order of the checks across the request, its rules, certificates, lists and sites.
        {{{"cacert", R"("AAAA")"}, {"sites", "[]"}}, 1, "Missing 'sites' in request"},
        {{{"ringfence-rules", R"([{}])"}, {"controllers", "[1]"}},
         1,
         "Illegal value for 'controllers'"},
        {{{"ringfence-rules", R"([{}])"}, {"cacert", R"("AAAA")"}},
         1,
         "Missing action field in FW rule"},
        {{{"cacert", R"("AAAA")"}, {"clientp12", R"("AAAA")"}},
         8,
         "Failed to decode CA certificate"},
        {{{"clientp12", R"("AAAA")"}, {"dns-servers", R"(["x"])"}}, 7, "Failed to decode PKCS12"},
        {{{"dns-servers", R"(["x"])"}, {"dns-search-domains", R"(["-x"])"}},
         1,
         "Illegal IP address 'x' in DNS servers"},
        {{{"dns-search-domains", R"(["-x"])"}, {"controllers", R"([":1"])"}},
         1,
         "Illegal DNS domain"},
        {{{"controllers", R"([":1"])"}, {"sites/0/id", R"("")"}}, 1, "Illegal host+port ':1'"},
        {{{"sites/0/ip4", R"("x")"}, {"sites/0/ip6", R"("y")"}}, 1, "Illegal IPv4 address in site"},
        {{{"sites/0/spa", "{}"}, {"sites/0/gateways/0/weight", "-1"}}, 1, "Missing mode in spa"},
        {{{"sites/0/gateways/0/weight", "-1"}, {"sites/0/routes", R"(["x"])"}},
         1,
         "Illegal weight in gateway"},
        {{{"sites/0/routes", R"(["x"])"}, {"sites/0/excluded-routes", R"(["y"])"}},
         1,
         "Illegal route in site 's1': x"},
        {{{"sites/0/excluded-routes", R"(["y"])"},
          {"sites/0/spa", R"({"mode": "x", "name": "", "key": ""})"}},
         1,
         "Illegal excluded route in site 's1': y"},
        {{{"sites/1", R"({"id": "s2"})"},
          {"sites/0/spa", R"({"mode": "x", "name": "", "key": ""})"}},
         1,
         "SPA setup failed"},
    };
}

// Each test starts its own daemon and connects over its Unix socket. TearDown stops the daemon,
// expects exit status 0, and prints the daemon's output otherwise.
class DeployRequest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)test::certs(); // made before the daemon starts its clock on anything
        d = std::make_unique<test::daemon_process>();
        ASSERT_TRUE(client.connect_unix(d->socket_path()));
    }
    void TearDown() override {
        client.close();
        EXPECT_EQ(d->stop(), 0) << d->output();
    }

    std::unique_ptr<test::daemon_process> d;
    test::control_client client;
};

// The refusal table in shards of its own, which CTest runs side by side: every case decodes the
// bundle, which takes its time under the sanitizers.
constexpr size_t kRefusalShards = 6;

// Each instance takes one shard of the table, chosen by its index.
class DeployRefusals : public DeployRequest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DeployRefusals, AreAnsweredWithTheirCodeAndMessage) {
    std::vector<refusal> table;
    std::vector<refusal> all = refusal_table();
    // Shard i takes entries i, i + 6, i + 12 and so on; shard 2 takes entries 2, 8 and 14.
    for (size_t i = GetParam(); i < all.size(); i += kRefusalShards)
        table.push_back(all[i]);
    // Ids count up from 100, so each reply line can be matched to its request.
    int id = 100;
    for (const refusal& r : table) {
        // The trace names the expected message and the start of the params, cut to 300 characters.
        std::string params = params_with(r.patches);
        SCOPED_TRACE(r.message + " <- " + params.substr(0, 300));
        // Each reply is read before the next request goes out.
        ASSERT_TRUE(client.request("deploy", params, std::to_string(id)));
        std::optional<std::string> line = client.read_line();
        ASSERT_TRUE(line) << d->output();
        EXPECT_EQ(*line, error_line(r.code, r.message, std::to_string(id)));
        ++id;
    }
    // Exactly one reply each: the next message is the answer to the next request.
    ASSERT_TRUE(client.request("version", "", "1"));
    std::optional<std::string> line = client.read_line();
    ASSERT_TRUE(line);
    // A stray second reply to a deploy would be read here in place of the version result.
    EXPECT_NE(line->find("\"result\": [ 3,"), std::string::npos) << *line;

    // Each refusal is also logged with its message and its code.
    std::string out = d->output();
    for (const refusal& r : table)
        EXPECT_NE(out.find("Error when handling request: " + r.message + " (" +
                           std::to_string(r.code) + ")"),
                  std::string::npos)
            << r.message;
}

// Six instances, shards 0 to 5, together cover the whole table.
INSTANTIATE_TEST_SUITE_P(Shards, DeployRefusals, ::testing::Range<size_t>(0, kRefusalShards));

TEST_F(DeployRequest, HostNameInARuleIsWarnedAbout) {
    ASSERT_TRUE(client.request(
        "deploy",
        params_with({{"ringfence-rules", rule_of({A, P, D, R"("hosts": ["gateway1"])"})}}), "1"));
    // The host name is refused with code 1 and also draws a warning in the daemon's output.
    EXPECT_EQ(client.read_line(), error_line(1, "Illegal host value in FW rule: 'gateway1'", "1"));
    EXPECT_TRUE(d->wait_for("Hostnames in FW rules are currently not supported."));
}

TEST_F(DeployRequest, RefusalsWithoutParamsOrIdAndFromAnotherCa) {
    // With no params, the id check comes first, and the reply carries the request id 3.
    ASSERT_TRUE(client.request("deploy", "", "3"));
    EXPECT_EQ(client.read_line(), error_line(1, "Missing 'id' in request", "3"));
    // An empty request id is answered with a JSON null id.
    ASSERT_TRUE(client.request("deploy", "[]", ""));
    EXPECT_EQ(client.read_line(), error_line(1, "Missing 'id' in request", "null"));

    // The reason comes from the TLS library; only the start of the message is fixed.
    std::string params = params_with({{"clientp12", json_string(test::certs().other_ca_p12_b64)}});
    ASSERT_TRUE(client.request("deploy", params, "4"));
    // read_json parses the reply, so the message can be checked by its prefix instead of as a
    // whole line.
    test::json_ptr reply = client.read_json();
    ASSERT_TRUE(reply);
    const cJSON* error = cJSON_GetObjectItem(reply.get(), "error");
    EXPECT_EQ(cJSON_GetObjectItem(error, "code")->valueint, 7);
    std::string message = cJSON_GetObjectItem(error, "message")->valuestring;
    EXPECT_TRUE(message.starts_with("Certificate validation failure - ")) << message;
    // Some reason text must follow the fixed prefix.
    EXPECT_GT(message.size(), std::string("Certificate validation failure - ").size());
    EXPECT_TRUE(d->wait_for("Certificate validation failure - "));
}

// Inserted request text is cut to 255 bytes, never inside a UTF-8 sequence, and the
// reply stays valid JSON even for texts with quotes and control characters.
TEST_F(DeployRequest, LongAndOddTextsInMessages) {
    std::string u = "\xc3\xbc"; // two bytes
    std::string route;
    for (int i = 0; i < 200; ++i)
        route += u;
    // One route made of 200 two-byte sequences, 400 bytes in all, which the route check refuses
    // and echoes.
    std::string params = params_with({{"sites/0/routes", "[" + json_string(route) + "]"}});
    ASSERT_TRUE(client.request("deploy", params, "5"));
    test::json_ptr reply = client.read_json();
    ASSERT_TRUE(reply);
    std::string message =
        cJSON_GetObjectItem(cJSON_GetObjectItem(reply.get(), "error"), "message")->valuestring;
    std::string head = "Illegal route in site 's1': ";
    // 255 - 28 = 227 bytes are left: 113 whole characters.
    std::string expected = head;
    // 113 sequences take 226 bytes. The 114th would need bytes 227 and 228, one past the limit, so
    // it is dropped whole and the message is 254 bytes long.
    for (int i = 0; i < 113; ++i)
        expected += u;
    EXPECT_EQ(message, expected);

    // The literal is split because a hex escape takes every hex digit that follows it: written as
    // one piece, \x01d would be a single escape.
    std::string odd = "a\"b\\c\x01"
                      "d:0";
    // The odd text ends in :0, so the controller check refuses it and echoes it in the message.
    params = params_with({{"controllers", "[\"ctrl1\", " + json_string(odd) + "]"}});
    ASSERT_TRUE(client.request("deploy", params, "6"));
    std::optional<std::string> line = client.read_line();
    ASSERT_TRUE(line);
    // Parsing the whole line shows that the quote, backslash and control byte were escaped, and
    // the message decodes back to the exact text.
    reply = test::parse_json(*line);
    ASSERT_TRUE(reply) << *line;
    message =
        cJSON_GetObjectItem(cJSON_GetObjectItem(reply.get(), "error"), "message")->valuestring;
    EXPECT_EQ(message, "Illegal host+port '" + odd + "'");
}

// A search domain at the bounds of DNS, plain and as a server entry's domain, is accepted or
// refused as the set_dns helper judges it (host-osx tests run the same names through it).
TEST_F(DeployRequest, SearchDomainsAtTheBoundsOfDns) {
    int id = 200;
    for (const test::hostname_bound& b : test::hostname_bounds()) {
        // Each bound is tried both as a plain name and as a DNS server entry built around it.
        for (const std::string& entry : {b.name, test::hostname_bound_server_entry(b.name)}) {
            SCOPED_TRACE(entry);
            std::string params = params_with({{"dns-search-domains", "[\"" + entry + "\"]"}});
            // Each request gets its own id, counting up from 200, and its reply line is found by
            // that id.
            std::string req = std::to_string(id++);
            ASSERT_TRUE(client.request("deploy", params, req));
            // Accepted deployments are also reported: the reply is the line with the request's id.
            std::optional<std::string> line;
            // Accepted requests are followed by status notifications, so lines are skipped until
            // one ends with this request's id.
            while ((line = client.read_line()) && !line->ends_with("\"id\": " + req + "}"))
                ;
            ASSERT_TRUE(line) << d->output();
            if (b.refusal == nullptr) {
                // An accepted domain gets the result true.
                EXPECT_EQ(*line, "{ \"jsonrpc\": \"2.0\", \"result\": true, \"id\": " + req + "}");
            } else {
                std::string message =
                    "Illegal DNS domain: " + std::string(b.refusal) + ": '" + entry + "'";
                // A refusal carries the reason the bound names, cut to 255 bytes like every
                // message.
                EXPECT_EQ(*line, error_line(1, message.substr(0, 255), req));
            }
        }
    }
}

TEST_F(DeployRequest, ValidDeployIsAnsweredThenReported) {
    // A deployment using most options: default routes both as routes and among the excluded
    // routes, an IPv6 address, a dtls-only second site, a rule with a network and a host, a DNS
    // server with its default entry, and a controller URL with a path.
    std::string params = params_with({
        {"sites/0/excluded-routes", R"(["::0/0", "0.0.0.0/00", "10.1.2.0/24"])"},
        {"sites/0/routes", R"(["0::/0", "0.0.0.0/0"])"},
        {"sites/0/ip6", R"("fd00:9::2")"},
        {"sites/1", R"({"id": "s2", "ip4": "10.9.1.2", "routes": ["10.2.0.0/16"],
                        "gateways": [{"id": "g2", "address": "127.0.0.1:1", "protocol": "dtls",
                                      "weight": 1}]})"},
        {"ringfence-rules",
         R"([{"action": "allow", "protocol": "tcp", "direction": "out",
                                 "hosts": ["10.1.0.0/16", "10.2.0.1"], "ports": ["443"]}])"},
        {"dns-servers", R"(["10.0.0.53"])"},
        {"dns-search-domains", R"(["corp.local", "dns.server.10.0.0.53.default"])"},
        {"controllers", R"(["https://ctrl.test:8443/api"])"},
    });
    ASSERT_TRUE(client.request("deploy", params, "7"));
    // The reply comes first, then the status notification for the new deployment.
    EXPECT_EQ(client.read_line(), "{ \"jsonrpc\": \"2.0\", \"result\": true, \"id\": 7}");
    test::json_ptr status = client.read_json();
    ASSERT_TRUE(status);
    // The notification carries the deployment id and one entry under sites for each site id.
    EXPECT_STREQ(cJSON_GetObjectItem(status.get(), "method")->valuestring, "status");
    const cJSON* p = cJSON_GetObjectItem(status.get(), "params");
    EXPECT_STREQ(cJSON_GetObjectItem(p, "id")->valuestring, "dep1");
    const cJSON* sites = cJSON_GetObjectItem(p, "sites");
    EXPECT_NE(cJSON_GetObjectItem(sites, "s1"), nullptr);
    EXPECT_NE(cJSON_GetObjectItem(sites, "s2"), nullptr);
    // Default routes, however written, are never excluded.
    EXPECT_TRUE(d->wait_for("Cannot exclude default route: 0.0.0.0/00"));
    // Leaving out the IPv6 default route may be logged with either of two lines.
    EXPECT_TRUE(d->wait_for("Cannot exclude default route: ::0/0") ||
                d->wait_for("Skipping excluded route ::0/0"));

    // Without a JSON-RPC id: no reply, only the notification. The bundle uses older
    // algorithms.
    params = params_with(
        {{"id", R"("dep2")"}, {"clientp12", json_string(test::certs().client_legacy_p12_b64)}});
    // The empty id argument sends the request without a JSON-RPC id.
    ASSERT_TRUE(client.request("deploy", params, ""));
    // Lines are read until dep2's status arrives; a result or error along the way would mean the
    // id-less request was answered.
    for (;;) {
        std::optional<std::string> line = client.read_line();
        ASSERT_TRUE(line) << d->output();
        EXPECT_EQ(line->find("\"result\""), std::string::npos) << *line;
        EXPECT_EQ(line->find("\"error\": {"), std::string::npos) << *line;
        if (line->find("\"method\": \"status\", \"params\": { \"id\": \"dep2\"") !=
            std::string::npos)
            break;
    }
}

} // namespace
