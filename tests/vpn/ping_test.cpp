// "ping" requests against the test gateway: the echo requests the service builds (checked byte
// for byte as the gateway received them), their answers with the round-trip time, time-outs,
// refusals, pings pending when their tunnel closes, and the source address in multi-user mode.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel_bed.h"

namespace {

using std::chrono::seconds;
using test::from_hex;
using test::gw_event;
using test::json_ptr;

constexpr const char* ping_dst4 = "10.91.2.2";
constexpr const char* ping_dst6 = "fd00:91:2::2";

// RFC 1071 over the data as it stands: 0xFFFF when the checksum in it is right.
uint32_t ones_sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

uint16_t be16(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

std::string ping_params(const std::string& ip, int length, const std::string& dep = "dep1",
                        const std::string& site = "s1") {
    return R"({"id": )" + test::json_string(dep) + R"(, "site-id": )" + test::json_string(site) +
           R"(, "ip": ")" + ip + R"(", "length": )" + std::to_string(length) + "}";
}

// The answer's "result" members; fails the test when the reply is an error.
struct ping_answer {
    std::string dep, site;
    double time = -2;
};
ping_answer answer_of(const json_ptr& reply) {
    ping_answer a;
    EXPECT_NE(reply, nullptr);
    if (reply == nullptr)
        return a;
    const cJSON* r = cJSON_GetObjectItemCaseSensitive(reply.get(), "result");
    EXPECT_TRUE(cJSON_IsObject(r)) << cJSON_PrintUnformatted(reply.get());
    if (!cJSON_IsObject(r))
        return a;
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(r, "id");
    const cJSON* site = cJSON_GetObjectItemCaseSensitive(r, "site-id");
    const cJSON* time = cJSON_GetObjectItemCaseSensitive(r, "time");
    if (cJSON_IsString(id))
        a.dep = id->valuestring;
    if (cJSON_IsString(site))
        a.site = site->valuestring;
    if (cJSON_IsNumber(time))
        a.time = time->valuedouble;
    return a;
}

// The error of a reply as "code: message", or "" when it is none.
std::string error_of(const json_ptr& reply) {
    const cJSON* e = reply ? cJSON_GetObjectItemCaseSensitive(reply.get(), "error") : nullptr;
    if (e == nullptr)
        return "";
    return std::to_string(cJSON_GetObjectItemCaseSensitive(e, "code")->valueint) + ": " +
           cJSON_GetObjectItemCaseSensitive(e, "message")->valuestring;
}

class Ping : public test::tunnel_bed {
protected:
    // The echo requests that reached the gateway, in order.
    std::vector<std::vector<uint8_t>> echo_requests() const {
        std::vector<std::vector<uint8_t>> out;
        for (const gw_event& e : gw->events("packet"))
            if (e.get("icmp") == "8" || e.get("icmp") == "128")
                out.push_back(from_hex(e.get("data")));
        return out;
    }
    std::vector<uint8_t> wait_echo_request(size_t skip) const {
        auto deadline = std::chrono::steady_clock::now() + seconds(30);
        do {
            auto got = echo_requests();
            if (got.size() > skip)
                return got[skip];
            (void)gw->wait_event("packet", {}, std::chrono::milliseconds(500),
                                 gw->events("packet").size());
        } while (std::chrono::steady_clock::now() < deadline);
        return {};
    }
};

// The first ping of a tunnel carries identifier 1; the next the identifier 2 and the same random
// sequence value; both are answered with a round-trip time. The packets are exactly the echo
// requests the service promises: header fields, addresses, checksums, zero payload.
TEST_F(Ping, EchoRequestsAreBuiltExactlyAndAnsweredWithTheRoundTripTime) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(deploy_and_wait(client, {.ip6 = "fd00:9::2"}));

    ASSERT_TRUE(client.request("ping", ping_params(ping_dst4, 0), "7"));
    ping_answer a = answer_of(reply_to(client, 7));
    EXPECT_EQ(a.dep, "dep1");
    EXPECT_EQ(a.site, "s1");
    EXPECT_GE(a.time, 0) << logs();
    std::vector<uint8_t> p4 = wait_echo_request(0);
    ASSERT_EQ(p4.size(), 28u) << logs();
    EXPECT_EQ(std::vector<uint8_t>(p4.begin(), p4.begin() + 10),
              (std::vector<uint8_t>{0x45, 0, 0, 28, 0, 0, 0x40, 0, 64, 1}));
    EXPECT_EQ(std::vector<uint8_t>(p4.begin() + 12, p4.begin() + 20),
              (std::vector<uint8_t>{10, 9, 0, 2, 10, 91, 2, 2}));
    EXPECT_EQ(ones_sum(p4.data(), 20), 0xffffu);
    EXPECT_EQ(p4[20], 8);
    EXPECT_EQ(p4[21], 0);
    EXPECT_EQ(ones_sum(p4.data() + 20, 8), 0xffffu);
    EXPECT_EQ(be16(p4, 24), 1);
    uint16_t random = be16(p4, 26);

    // Brackets around an IPv6 address are taken off by the request handler.
    ASSERT_TRUE(client.request("ping", ping_params(std::string("[") + ping_dst6 + "]", 100), "8"));
    a = answer_of(reply_to(client, 8));
    EXPECT_GE(a.time, 0) << logs();
    std::vector<uint8_t> p6 = wait_echo_request(1);
    ASSERT_EQ(p6.size(), 148u) << logs();
    EXPECT_EQ(std::vector<uint8_t>(p6.begin(), p6.begin() + 8),
              (std::vector<uint8_t>{0x60, 0, 0, 0, 0, 108, 58, 64}));
    EXPECT_EQ(p6[8], 0xfd);
    EXPECT_EQ(p6[23], 2); // fd00:9::2
    EXPECT_EQ(p6[24], 0xfd);
    EXPECT_EQ(p6[39], 2); // fd00:91:2::2
    EXPECT_EQ(p6[40], 128);
    // ICMPv6 checksum: pseudo-header (addresses, upper-layer length, next header) and message.
    uint32_t pseudo = ones_sum(p6.data() + 8, 32);
    pseudo += 108 + 58;
    EXPECT_EQ(ones_sum(p6.data() + 40, 108, pseudo), 0xffffu);
    EXPECT_EQ(be16(p6, 44), 2);
    EXPECT_EQ(be16(p6, 46), random);
    EXPECT_TRUE(std::all_of(p6.begin() + 48, p6.end(), [](uint8_t b) { return b == 0; }));
}

// A payload that makes the packet exactly 65535 bytes long is sent (a TLS tunnel carries it in
// several records, which the gateway takes for a bad packet of that declared length, so no reply
// comes); one byte more is refused at once, without a packet.
TEST_F(Ping, PacketsUpTo65535BytesAreSent) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(deploy_and_wait(client, {.ip6 = "fd00:9::2"}));
    struct length_case {
        const char* ip;
        int length;
        bool sent;
    };
    const length_case cases[] = {
        {ping_dst4, 65535 - 28 + 1, false},
        {ping_dst4, 65535 - 28, true},
        {ping_dst6, 65535 - 48 + 1, false},
        {ping_dst6, 65535 - 48, true},
    };
    int id = 20;
    size_t sent = 0;
    for (const length_case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + std::to_string(c.length));
        ASSERT_TRUE(client.request("ping", ping_params(c.ip, c.length), std::to_string(++id)));
        json_ptr reply = reply_to(client, id);
        if (!c.sent) {
            EXPECT_EQ(error_of(reply), "1: Failed to send ping");
            EXPECT_TRUE(daemon->wait_for("does not fit one packet"));
            continue;
        }
        EXPECT_EQ(answer_of(reply).time, -1) << logs();
        auto bad = gw->wait_event("bad-packet", {{"pos", "0"}, {"declared", "65535"}}, seconds(30),
                                  sent++);
        EXPECT_TRUE(bad) << logs();
    }
}

// Without an answer the client hears "time" -1; a second ping while one is pending is refused
// and sends nothing; after the time-out the next ping goes out with the next identifier.
TEST_F(Ping, PendingPingRefusesASecondAndTimesOut) {
    ASSERT_NO_FATAL_FAILURE(start({.gateway_args = {"--echo", "0"}}));
    ASSERT_NO_FATAL_FAILURE(deploy_and_wait(client));

    ASSERT_TRUE(client.send_raw(R"({"jsonrpc": "2.0", "method": "ping", "id": 1, "params": )" +
                                ping_params(ping_dst4, 8) + "}\n" +
                                R"({"jsonrpc": "2.0", "method": "ping", "id": 2, "params": )" +
                                ping_params(ping_dst4, 8) + "}\n"));
    EXPECT_EQ(error_of(reply_to(client, 2)), "1: Failed to send ping");
    EXPECT_EQ(answer_of(reply_to(client, 1)).time, -1) << logs();

    ASSERT_TRUE(client.request("ping", ping_params(ping_dst4, 8), "3"));
    EXPECT_EQ(answer_of(reply_to(client, 3)).time, -1) << logs();
    std::vector<uint8_t> second = wait_echo_request(1);
    auto all = echo_requests();
    ASSERT_EQ(all.size(), 2u) << logs();
    EXPECT_EQ(be16(all[0], 24), 1);
    EXPECT_EQ(be16(second, 24), 2);
    EXPECT_EQ(be16(second, 26), be16(all[0], 26));
}

// Refusals that send nothing: a site the connection does not have, and a family the device has
// no address for.
TEST_F(Ping, RefusalsSendNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(deploy_and_wait(client));
    struct refusal_case {
        std::string params;
        std::string error;
        std::string log;
    };
    const refusal_case cases[] = {
        {ping_params(ping_dst4, 0, "dep1", "other"), "2: No such VPN name found", ""},
        {ping_params(ping_dst4, 0, "other", "s1"), "2: No such VPN name found", ""},
        {ping_params(ping_dst6, 0), "1: Failed to send ping",
         "[s1] Tried to send ICMPv6 but interface has no IPv6 address"},
    };
    int id = 40;
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.params);
        ASSERT_TRUE(client.request("ping", c.params, std::to_string(++id)));
        EXPECT_EQ(error_of(reply_to(client, id)), c.error);
        if (!c.log.empty()) {
            EXPECT_TRUE(daemon->wait_for(c.log));
        }
    }
    // The tunnel still pings, and it is its first echo request.
    ASSERT_TRUE(client.request("ping", ping_params(ping_dst4, 0), "50"));
    EXPECT_GE(answer_of(reply_to(client, 50)).time, 0);
    ASSERT_EQ(echo_requests().size(), 1u);
    EXPECT_EQ(be16(echo_requests()[0], 24), 1);
}

// A ping still waiting for its reply when its tunnel closes is answered with "time" -1 at the
// close. Each closing request comes in the same write as the ping, so the close is taken up
// before the ping's time-out could be.
TEST_F(Ping, PendingPingIsAnsweredWhenItsTunnelCloses) {
    ASSERT_NO_FATAL_FAILURE(start({.gateway_args = {"--echo", "0"}}));
    // Ids with characters that JSON strings must escape reach the answer escaped.
    const test::site_spec ids{.deployment = "dep\"1", .site = "s\\1"};
    ASSERT_NO_FATAL_FAILURE(deploy_and_wait(client, ids));
    struct close_case {
        const char* method;
        int ping_id;
    };
    const close_case cases[] = {{"disconnect", 61}, {"undeploy", 62}};
    size_t tunnels = 1;
    for (const close_case& c : cases) {
        SCOPED_TRACE(c.method);
        std::string params = R"({"id": )" + test::json_string(ids.deployment) + R"(, "site-id": )" +
                             test::json_string(ids.site) + "}";
        ASSERT_TRUE(client.send_raw(
            R"({"jsonrpc": "2.0", "method": "ping", "id": )" + std::to_string(c.ping_id) +
            R"(, "params": )" + ping_params(ping_dst4, 0, ids.deployment, ids.site) + "}\n" +
            R"({"jsonrpc": "2.0", "method": ")" + c.method + R"(", "params": )" + params + "}\n"));
        ping_answer a = answer_of(reply_to(client, c.ping_id));
        EXPECT_EQ(a.time, -1) << logs();
        EXPECT_EQ(a.dep, ids.deployment);
        EXPECT_EQ(a.site, ids.site);
        // The disconnected site connects again.
        if (std::string(c.method) == "disconnect") {
            ASSERT_NO_FATAL_FAILURE(wait_data_flows(tunnels++));
        }
    }
}

// The same when a re-sent deploy closes the tunnel: its site's gateway is replaced, or the site is
// gone while another stays. The answer is sent before the tunnel leaves its site.
TEST_F(Ping, PendingPingIsAnsweredWhenAnUpdateClosesItsTunnel) {
    ASSERT_NO_FATAL_FAILURE(start({.gateway_args = {"--echo", "0"}}));
    ASSERT_NO_FATAL_FAILURE(deploy_and_wait(client));
    const std::string gateway = R"({"id": "g1", "address": ")" +
                                std::string(test::netbed::gateway_ip) +
                                R"(:443", "protocol": "tls", "weight": 1})";
    const std::string other_site = R"({"id": "s3", "ip4": "10.9.0.3", "gateways": [)" + gateway +
                                   R"(], "routes": ["10.3.0.0/16"]})";
    struct update_case {
        std::vector<std::pair<std::string, std::string>> patches; // of the first deploy's sites
        const char* reason;                                       // the close it causes
        int ping_id;
    };
    const update_case cases[] = {{{{"sites/0/gateways/0/id", R"("g2")"}, {"sites/1", other_site}},
                                  "Site needs reconnect due to update",
                                  81},
                                 {{{"sites/0", other_site}}, "Site no longer exists", 82}};
    for (const update_case& c : cases) {
        SCOPED_TRACE(c.reason);
        json_ptr params = test::base_deploy_params();
        test::json_patch(params.get(), "sites/0/gateways/0", gateway.c_str());
        for (const auto& [path, value] : c.patches)
            test::json_patch(params.get(), path, value.c_str());
        char* text = cJSON_PrintUnformatted(params.get());
        std::string deploy = text;
        cJSON_free(text);
        ASSERT_TRUE(client.send_raw(
            R"({"jsonrpc": "2.0", "method": "ping", "id": )" + std::to_string(c.ping_id) +
            R"(, "params": )" + ping_params(ping_dst4, 0) + "}\n" +
            R"({"jsonrpc": "2.0", "method": "deploy", "id": 90, "params": )" + deploy + "}\n"));
        ping_answer a = answer_of(reply_to(client, c.ping_id));
        EXPECT_EQ(a.time, -1) << logs();
        EXPECT_EQ(a.dep, "dep1");
        EXPECT_EQ(a.site, "s1");
        EXPECT_TRUE(daemon->wait_for(std::string("Closing (") + c.reason + ")")) << logs();
        // The changed site connects again through its new gateway, and the added one with it.
        if (c.ping_id == 81) {
            ASSERT_NO_FATAL_FAILURE(wait_data_flows(2));
        }
    }
}

// In multi-user mode the clients share the device, which carries one shared address: each
// client's echo requests carry that client's own tunnel address, so replies find their way back.
TEST_F(Ping, MultiUserEchoCarriesTheRequestingClientsAddress) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.request("test-mode", R"({"multi": "on"})"));
    ASSERT_TRUE(daemon->wait_for("Multi-user mode enabled", seconds(30)));
    test::control_client other;
    ASSERT_TRUE(other.connect_unix(daemon->socket_path()));
    ASSERT_NO_FATAL_FAILURE(deploy_and_wait(client, {.deployment = "a", .ip4 = "10.9.0.2"}));
    ASSERT_NO_FATAL_FAILURE(deploy_and_wait(other, {.deployment = "b", .ip4 = "10.9.0.3"}, 1));

    ASSERT_TRUE(other.request("ping", ping_params(ping_dst4, 0, "b"), "71"));
    ping_answer b = answer_of(reply_to(other, 71));
    EXPECT_EQ(b.dep, "b");
    EXPECT_GE(b.time, 0) << logs();
    ASSERT_TRUE(client.request("ping", ping_params(ping_dst4, 0, "a"), "72"));
    EXPECT_GE(answer_of(reply_to(client, 72)).time, 0) << logs();

    std::vector<uint8_t> from_b = wait_echo_request(0);
    std::vector<uint8_t> from_a = wait_echo_request(1);
    ASSERT_EQ(from_b.size(), 28u);
    ASSERT_EQ(from_a.size(), 28u);
    EXPECT_EQ(std::vector<uint8_t>(from_b.begin() + 12, from_b.begin() + 16),
              (std::vector<uint8_t>{10, 9, 0, 3}));
    EXPECT_EQ(std::vector<uint8_t>(from_a.begin() + 12, from_a.begin() + 16),
              (std::vector<uint8_t>{10, 9, 0, 2}));
    EXPECT_EQ(ones_sum(from_b.data(), 20), 0xffffu);
}

} // namespace
