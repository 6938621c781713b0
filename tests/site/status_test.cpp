// The "status" notification, built from records made by hand.
#include <string>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "control.h"
#include "record_builder.h"
#include "records.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace {

// Builds sites, gateways and tunnels by hand on one deployment and checks the exact text
// control_send_status writes to the connection's output buffer. Helpers give a gateway an IPv4
// address and make it the site's current gateway, give a tunnel a protocol version, and set the
// loop's device address. take() reads and empties the buffer, so each call is checked alone. The
// cases cover the full and brief forms, how tunnel flags become status words, suppression of
// repeats, the multi-user and express connector views, and escaping.
class Status : public ::testing::Test {
protected:
    struct loop* lp = test::make_loop();
    control_conn* conn = test::add_conn(lp);
    deployment* dep = test::add_deployment(conn, "dep1");

    void TearDown() override {
        // Some tunnels are made closing: none is closed through the tunnel's own path.
        for (vpn* v : lp->vpns)
            util_secure_free(v);
        lp->vpns.clear();
        test::free_loop(lp);
    }

    site* add_site(const char* id) { return test::add_site(dep, id); }
    gateway* add_gateway(site* s, const char* id, const char* host, const char* ip) {
        gateway* g = test::add_gateway(s, id, host);
        // The address storage is filled as sockaddr_in; this is the value the status shows under
        // "ip".
        auto* sin = reinterpret_cast<sockaddr_in*>(&g->addr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &sin->sin_addr);
        // Making it the site's gateway is what puts its id, host and address into the site's
        // entry.
        s->gateway = g;
        return g;
    }
    vpn* add_vpn(site* s, uint32_t flags, uint8_t protocol = 0) {
        vpn* v = test::add_vpn(s, flags);
        // A protocol of 0 leaves "protocol-version" out of the entry, as the connected case shows.
        v->server_version.protocol = protocol;
        return v;
    }
    void device_ip4(const char* ip) {
        lp->has_ip4 = 1;
        inet_pton(AF_INET, ip, &lp->ip4);
    }
    // Returns everything queued so far and empties the buffer, so an empty result means nothing
    // was written.
    std::string take() {
        std::string out(conn->out_buf.begin(), conn->out_buf.end());
        conn->out_buf.clear();
        return out;
    }
};

// The opening that every message shares; each expectation appends the method and params.
const std::string FRAME = "{ \"jsonrpc\": \"2.0\", ";

// A connected and ready tunnel gives "up" with gateway, host, address and protocol. A site without
// a tunnel is "down" with only gw-id, followed by its reason and code.
TEST_F(Status, FullFormWithOneSiteUpAndOneDown) {
    device_ip4("10.0.0.2");
    site* s1 = add_site("s1");
    add_gateway(s1, "g1", "gw1.example", "198.51.100.7");
    add_vpn(s1, VPN_FLAG_CONNECTED | VPN_FLAG_READY, 4);
    site* s2 = add_site("s2");
    add_gateway(s2, "g7", "gw7.example", "198.51.100.9");
    s2->reason = "IP address change";
    s2->code = 9;
    control_send_status(dep, nullptr, false);
    EXPECT_EQ(take(), FRAME + "\"method\": \"status\", \"params\": { \"id\": \"dep1\", \"ip4\": "
                              "\"10.0.0.2\", \"sites\": { \"s1\": {\"gw-id\": \"g1\", \"host\": "
                              "\"gw1.example\", \"ip\": \"198.51.100.7\", \"protocol-version\": 4, "
                              "\"status\": \"up\"}, \"s2\": {\"gw-id\": \"g7\", \"status\": "
                              "\"down\", \"error\": \"IP address change\", \"code\": 9}} }}\n");
}

// The brief form with an error drops the device address and every site, leaving an empty sites
// object.
TEST_F(Status, BriefFormCarriesOnlyIdAndError) {
    device_ip4("10.0.0.2");
    site* s1 = add_site("s1");
    add_gateway(s1, "g1", "gw1.example", "198.51.100.7");
    control_send_status(dep, "Undeployed", true);
    EXPECT_EQ(take(), FRAME + "\"method\": \"status\", \"params\": { \"id\": \"dep1\", \"error\": "
                              "\"Undeployed\", \"sites\": {} }}\n");
}

// A connected tunnel that is not ready shows "connected" and wipes the stored reason and code. A
// site without a gateway shows only its status.
TEST_F(Status, ConnectedTunnelClearsTheLastCloseReason) {
    site* s = add_site("s1");
    add_gateway(s, "g1", "gw1", "192.0.2.1");
    s->reason = "Timeout";
    s->code = 12;
    add_vpn(s, VPN_FLAG_CONNECTED);
    add_site("bare");
    control_send_status(dep, nullptr, false);
    EXPECT_EQ(take(), FRAME + "\"method\": \"status\", \"params\": { \"id\": \"dep1\", \"sites\": "
                              "{ \"s1\": {\"gw-id\": \"g1\", \"host\": \"gw1\", \"ip\": "
                              "\"192.0.2.1\", \"status\": \"connected\"}, \"bare\": { \"status\": "
                              "\"down\"}} }}\n");
    EXPECT_TRUE(s->reason.empty());
    EXPECT_EQ(s->code, 0);
}

// The closing flag outweighs connected and ready, and the entry shrinks to gw-id.
TEST_F(Status, ClosingTunnelCountsAsDown) {
    site* s = add_site("s1");
    add_gateway(s, "g1", "gw1", "192.0.2.1");
    add_vpn(s, VPN_FLAG_CONNECTED | VPN_FLAG_READY | VPN_FLAG_CLOSING);
    control_send_status(dep, nullptr, false);
    EXPECT_NE(take().find("{\"gw-id\": \"g1\", \"status\": \"down\"}"), std::string::npos);
}

// A second identical status writes nothing; a different one, here the brief form, is written.
TEST_F(Status, UnchangedStatusIsSentOnce) {
    add_site("s1");
    control_send_status(dep, nullptr, false);
    EXPECT_FALSE(take().empty());
    control_send_status(dep, nullptr, false);
    EXPECT_TRUE(take().empty());
    control_send_status(dep, "Undeployed", true);
    EXPECT_FALSE(take().empty());
}

TEST_F(Status, MultiUserShowsTheClientsAddress) {
    lp->flags |= LOOP_FLAG_MULTI_USER;
    device_ip4("10.0.0.2");
    inet_pton(AF_INET, "10.0.0.77", &conn->client_ip4);
    lp->has_ip6 = 1;
    inet_pton(AF_INET6, "fd00::77", conn->client_ip6);
    control_send_status(dep, nullptr, false);
    EXPECT_NE(take().find("\"ip4\": \"10.0.0.77\", \"ip6\": \"fd00::77\""), std::string::npos);
}

// Members get no entries of their own. The parent appears under its own id, showing its master's
// gw-id, host, address and protocol.
TEST_F(Status, ExpressConnectorShowsParentsThroughTheirMaster) {
    lp->flags |= LOOP_FLAG_EXPRESS_CONNECTOR;
    site* parent = add_site("siteA");
    site* m0 = add_site("siteA (0)");
    site* m1 = add_site("siteA (1)");
    m0->parent = m1->parent = parent;
    add_gateway(m0, "g0", "gw0", "192.0.2.10");
    add_gateway(m1, "g1", "gw1", "192.0.2.11");
    add_vpn(m1, VPN_FLAG_CONNECTED | VPN_FLAG_READY, 3);
    parent->master = m1;
    parent->master_gw_id = "g1";
    control_send_status(dep, nullptr, false);
    EXPECT_EQ(take(), FRAME + "\"method\": \"status\", \"params\": { \"id\": \"dep1\", \"sites\": "
                              "{ \"siteA\": {\"gw-id\": \"g1\", \"host\": \"gw1\", \"ip\": "
                              "\"192.0.2.11\", \"protocol-version\": 3, \"status\": \"up\"}} }}\n");
}

TEST_F(Status, TextsFromRequestsStayValidJson) {
    // Quotes, a backslash, a newline and a byte that is not UTF-8 must still give output that
    // cJSON parses, and the id must come back unchanged.
    dep->id = "a\"b\\c\n";
    site* s = add_site("s\"1");
    s->reason = "bad \xff byte";
    s->code = 13;
    add_gateway(s, "g\"", "h", "192.0.2.1");
    control_send_status(dep, nullptr, false);
    std::string out = take();
    cJSON* j = cJSON_Parse(out.c_str());
    ASSERT_NE(j, nullptr) << out;
    cJSON* params = cJSON_GetObjectItem(j, "params");
    EXPECT_STREQ(cJSON_GetObjectItem(params, "id")->valuestring, "a\"b\\c\n");
    cJSON_Delete(j);
}

} // namespace
