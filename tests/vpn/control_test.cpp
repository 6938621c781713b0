// Control messages from the gateway, in-process against a TLS peer: dispatch and length checks,
// READY, PING, RULES_IN_PLACE with the stored states, ROUTES, IP_STATES, JSONRPC, FRAGMENT and
// APPHEALTH.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte-cursor.h"
#include "control-send.h"
#include "log.h"
#include "tunnel_test.h"

namespace {

using test::clock_advance;
using test::clock_now;
using test::ctrl_msg;
using bytes = std::vector<uint8_t>;
using records = std::vector<bytes>;

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts)
        std::copy(p.begin(), p.end(), std::back_inserter(out));
    return out;
}

bytes text_bytes(const std::string& t) {
    return bytes(t.begin(), t.end());
}

// n characters of hexadecimal digits, each drawn at random and repeated run times: longer runs
// compress more (a run of 32 about 22 times).
std::string runs_text(size_t n, size_t run, uint32_t seed = 7) {
    std::string t;
    t.reserve(n);
    while (t.size() < n) {
        seed = seed * 1103515245u + 12345u;
        t.append(std::min(run, n - t.size()), "0123456789abcdef"[(seed >> 16) & 15]);
    }
    return t;
}

bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// A FRAGMENT piece: subtype and compression of the whole message, the bytes still to come.
bytes piece(uint8_t subtype, uint8_t compression, uint32_t remaining, const bytes& data) {
    return ctrl_msg(VPN_SUBTYPE_FRAGMENT, cat({{subtype, compression}, be32(remaining), data}));
}

class VpnControl : public test::tunnel_test {
protected:
    void SetUp() override {
        test::tunnel_test::SetUp();
        lp->flags |= LOOP_FLAG_PROGRESS_EVENTS;
    }
    // Lines of the client that contain the text.
    size_t lines_with(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    // The notification a JSONRPC message text gives.
    static std::string send_to(const std::string& text, const char* site = "s1") {
        return "{ \"jsonrpc\": \"2.0\", \"method\": \"send-to\", \"params\": { \"id\": \"dep1\", "
               "\"site-id\": \"" +
               std::string(site) + "\", \"message\": " + text + " }}";
    }
    static bytes jsonrpc(const std::string& text) {
        return ctrl_msg(VPN_SUBTYPE_JSONRPC, cat({{0}, text_bytes(text)}));
    }
    // A gateway's repeated lines are logged once in 10 s: a case that looks for its own line
    // starts a window of its own.
    void fresh_window() { log_repeats_forget(v); }
    // A new tunnel of the site, connected but not ready yet.
    void reconnect() {
        vpn_close(v, "test", false, false, true);
        peer.reset();
        turn();
        connect();
        ASSERT_TRUE(v->flags & VPN_FLAG_CONNECTED);
    }
};

TEST_F(VpnControl, ReadyIsActedOnOnce) {
    connect();
    (void)client_lines();
    deliver(ctrl_msg(VPN_SUBTYPE_READY, {}));
    deliver(ctrl_msg(VPN_SUBTYPE_READY, {}));
    EXPECT_EQ(s->status, SITE_STATUS_UP);
    EXPECT_EQ(lines_with(client_lines(), "\"status\": \"up\""), 1u);
    EXPECT_NE(log_text().find("[s1] Tunnel ready ("), std::string::npos);
    EXPECT_EQ(log_count("[s1] Got more than one READY message, ignoring this one"), 1u);
}

TEST_F(VpnControl, ConnectorGatewaysNewerThan500GetTheStateRequest) {
    const bytes request = {0xFA, 0x0A, 0x00, 0x18, 0x01, 0x00, 0x09, 0x01, 0x00, 0x00,
                           0x40, 0x00, 0x00, 0x00, 0x40, 0x00, 0x01, 0x00, 0x09, 0x02,
                           0x00, 0x00, 0x1C, 0x20, 0x00, 0x00, 0x1C, 0x20};
    struct version_case {
        uint8_t major, minor, patch;
        bool asked;
    };
    for (const version_case& c :
         {version_case{5, 0, 0, false}, version_case{5, 0, 1, true}, version_case{5, 1, 0, true},
          version_case{6, 0, 0, true}, version_case{4, 9, 9, false}}) {
        lp->flags |= LOOP_FLAG_CONNECTOR;
        test::peer_options o;
        o.ext66[2] = c.major;
        o.ext66[4] = c.minor;
        o.ext66[6] = c.patch;
        o.ext66[10] = 99; // the build number plays no part
        connect(o);
        (void)peer->received();
        deliver(ctrl_msg(VPN_SUBTYPE_READY, {}));
        records got = peer->received();
        EXPECT_EQ(got, c.asked ? records{request} : records{})
            << int(c.major) << "." << int(c.minor) << "." << int(c.patch);
        vpn_close(v, "test", false, false, true);
        peer.reset();
        turn();
        s->status = SITE_STATUS_DOWN;
    }
    lp->flags &= ~LOOP_FLAG_CONNECTOR;
    connect();
    deliver(ctrl_msg(VPN_SUBTYPE_READY, {}));
    EXPECT_TRUE(peer->received().empty());
}

TEST_F(VpnControl, PingIsAnsweredWithPong) {
    connect_ready();
    deliver({0xFA, 0x02, 0x00, 0x03, 0x41, 0x42, 0x43});
    EXPECT_EQ(peer->received(), (records{{0xFA, 0x03, 0x00, 0x03, 0x41, 0x42, 0x43}}));
}

TEST_F(VpnControl, MalformedMessagesAreDroppedAndTheTunnelStaysUp) {
    struct bad_case {
        bytes record;
        const char* line;
    };
    const bad_case cases[] = {
        {{0xFA, 0x02, 0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8},
         "[s1] Control message 0x02 with bad length, 12 / 10"},
        {{0xFA, 0x0A, 0x00, 0x00}, "[s1] Unknown control message: 0x0a"},
        {{0xFA, 0xFF, 0x00, 0x01, 0x00}, "[s1] Unknown control message: 0xff"},
        {{0xFA, 0x07, 0x00, 0x01, 0x00}, "[s1] Too short JSON RPC message 5"},
        {{0xFA, 0x09, 0x00, 0x01, 0x00}, "[s1] Bad apphealth message"},
    };
    connect_ready();
    for (const bad_case& c : cases) {
        fresh_window();
        deliver(c.record);
        EXPECT_NE(log_text().find(c.line), std::string::npos) << c.line;
    }
    deliver({0xFA, 0x02, 0x00}); // shorter than a header: dropped
    EXPECT_TRUE(peer->received().empty());
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_TRUE(client_lines().empty());
}

TEST_F(VpnControl, RulesInPlaceHandsBackNothingStoredAsAnEmptyState) {
    connect();
    deliver(ctrl_msg(VPN_SUBTYPE_READY, {}));
    (void)client_lines();
    deliver(ctrl_msg(VPN_SUBTYPE_RULES_IN_PLACE, {}));
    EXPECT_EQ(peer->received(), (records{{0xFA, 0x06, 0x00, 0x00}}));
    deliver(ctrl_msg(VPN_SUBTYPE_RULES_IN_PLACE, {}));
    EXPECT_TRUE(peer->received().empty());
    EXPECT_EQ(log_count("[s1] New rules in place"), 2u);
    EXPECT_EQ(client_lines(),
              (std::vector<std::string>(2, "{ \"jsonrpc\": \"2.0\", \"method\": \"got-rules\"}")));
}

bytes route(uint8_t family, uint8_t prefix, const bytes& addr) {
    return cat({{family, prefix}, addr});
}

TEST_F(VpnControl, RoutesTakeValidEntriesOfEntitledSites) {
    const bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    connect_ready();
    // Not an entitlement-based site: ignored.
    deliver(ctrl_msg(VPN_SUBTYPE_ROUTES, cat({{0}, route(4, 24, {10, 1, 2, 0})})));
    EXPECT_NE(log_text().find("Got dynamic IP routes for site that doesn't support them"),
              std::string::npos);
    EXPECT_TRUE(client_lines().empty());

    s->entitlement_based_routing = 1;
    deliver(ctrl_msg(VPN_SUBTYPE_ROUTES, cat({{0},
                                              route(4, 24, {10, 1, 2, 0}),
                                              route(4, 0, {0, 0, 0, 0}),
                                              route(4, 33, {10, 0, 0, 0}),
                                              route(6, 64, v6),
                                              route(4, 24, {10, 1, 2, 1}),
                                              route(4, 24, {10, 1, 2, 0})})));
    EXPECT_EQ(log_count("[s1] Got dynamic IP route: "), 1u);
    EXPECT_EQ(log_count("[s1] Got dynamic IP route: 10.1.2.0/24"), 1u);
    EXPECT_EQ(log_count("[s1] Illegal cidr: 33 in IP route. Ignoring"), 1u);
    EXPECT_EQ(log_count("[s1] Skipping dynamic IP route 2001:db8::/64 (site has no IPv6 address)"),
              1u);
    EXPECT_EQ(log_count("[s1] Illegal dynamic IP route: 10.1.2.1/24. Ignoring"), 1u);
    // The routes are applied at once (the do-nothing back end counts as a device).
    EXPECT_EQ(client_lines(), (std::vector<std::string>{
                                  "{ \"jsonrpc\": \"2.0\", \"method\": \"got-routes\"}",
                                  "{ \"jsonrpc\": \"2.0\", \"method\": \"applied-routes\"}"}));

    // Compressed, and with IPv6 on the site.
    s->ip6 = "fd00::2";
    bytes entries = cat({route(6, 64, v6), route(4, 8, {10, 0, 0, 0})});
    deliver(ctrl_msg(VPN_SUBTYPE_ROUTES, cat({{2}, test::zlib_compress(entries)})));
    EXPECT_EQ(log_count("[s1] Got dynamic IP route: 2001:db8::/64"), 1u);
    EXPECT_EQ(log_count("[s1] Got dynamic IP route: 10.0.0.0/8"), 1u);
    // The dropped route's deletion waits for the next batch, which applies the new ones too.
    EXPECT_EQ(client_lines().size(), 1u);
}

TEST_F(VpnControl, RoutesRejectedWhole) {
    struct reject_case {
        bytes msg;
        const char* line;
    };
    const reject_case cases[] = {
        {ctrl_msg(VPN_SUBTYPE_ROUTES, cat({{0}, route(4, 24, {10, 1, 2, 0}), {5, 24, 1, 2, 3, 4}})),
         "[s1] Illegal address family in IP route: 5 (at offset 6)"},
        {ctrl_msg(VPN_SUBTYPE_ROUTES, cat({{0}, route(4, 24, {10, 1, 2, 0}), {6, 64, 0x20, 1}})),
         "[s1] IP routes message have been truncated"},
        {ctrl_msg(VPN_SUBTYPE_ROUTES, {0, 4, 24, 10, 1}), "[s1] Too short IP routes message"},
        {ctrl_msg(VPN_SUBTYPE_ROUTES, {0}), "[s1] Too short IP routes message"},
        {ctrl_msg(VPN_SUBTYPE_ROUTES, cat({{2}, route(4, 24, {10, 1, 2, 0})})),
         "[s1] Failed to decompress IP route data"},
        {ctrl_msg(VPN_SUBTYPE_ROUTES, cat({{1}, route(4, 24, {10, 1, 2, 0})})),
         "Unsupported compression type: 1"},
    };
    connect_ready();
    s->entitlement_based_routing = 1;
    for (const reject_case& c : cases) {
        deliver(c.msg);
        EXPECT_NE(log_text().find(c.line), std::string::npos) << c.line;
    }
    EXPECT_TRUE(client_lines().empty()); // nothing was handed over
    // No payload at all: every dynamic route goes, without a notification.
    deliver(ctrl_msg(VPN_SUBTYPE_ROUTES, {}));
    EXPECT_TRUE(client_lines().empty());
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

bytes ip_states(const bytes& head, uint8_t tag) {
    return ctrl_msg(VPN_SUBTYPE_IP_STATES, cat({{0}, head, {tag, tag}}));
}

TEST_F(VpnControl, IpStatesAreStoredByTheirHeadWordAndHandedBackByteForByte) {
    connect();
    deliver(ip_states({1, 0, 0, 0}, 0x11)); // before READY: ignored
    EXPECT_NE(log_text().find("[s1] Got IP states before tunnel was ready"), std::string::npos);
    EXPECT_TRUE(conn->states.empty());
    deliver(ctrl_msg(VPN_SUBTYPE_READY, {}));
    (void)client_lines();

    const bytes a = ip_states({1, 0, 0, 0}, 0xA1);
    const bytes b = ip_states({0, 0, 1, 0}, 0xB1);
    const bytes b2 = ip_states({0, 0, 2, 0}, 0xB2);
    const bytes c =
        ctrl_msg(VPN_SUBTYPE_IP_STATES, cat({{2}, test::zlib_compress({0, 0, 3, 0, 9})}));
    peer->send_records({a, b, b2, c});
    peer->pump();
    ASSERT_EQ(conn->states.count("s1"), 1u);
    const ip_state* st = conn->states["s1"];
    EXPECT_EQ(st->slot1.msg, a);
    EXPECT_EQ(st->slot2.msg, c); // a compressed copy as it came
    EXPECT_EQ(client_lines(),
              (std::vector<std::string>(4, "{ \"jsonrpc\": \"2.0\", \"method\": \"got-state\"}")));

    // The next tunnel's first RULES_IN_PLACE hands both back, and the entry is gone.
    reconnect();
    deliver(ctrl_msg(VPN_SUBTYPE_READY, {}));
    (void)peer->received();
    deliver(ctrl_msg(VPN_SUBTYPE_RULES_IN_PLACE, {}));
    EXPECT_EQ(peer->received(), (records{a, c}));
    EXPECT_TRUE(conn->states.empty());
}

TEST_F(VpnControl, IpStatesSlotRules) {
    connect_ready();
    const bytes a = ip_states({1, 0, 0, 0}, 1);
    const bytes b = ip_states({0, 0, 1, 0}, 2);
    const bytes a2 = ip_states({2, 0, 0, 0}, 3);
    deliver(a);
    deliver(b);
    deliver(a2); // a new first half replaces slot 1 and empties slot 2
    ip_state* st = conn->states["s1"];
    EXPECT_EQ(st->slot1.msg, a2);
    EXPECT_TRUE(st->slot2.msg.empty());
    const bytes b3 = ip_states({0, 0, 7, 0}, 4);
    deliver(b3); // slot 1's second half is 0: slot 2
    EXPECT_EQ(st->slot2.msg, b3);
    const bytes b4 = ip_states({0, 0, 8, 0}, 5);
    deliver(ip_states({0, 5, 0, 0}, 6)); // first half nonzero: slot 1 again
    deliver(b4);
    EXPECT_EQ(conn->states["s1"]->slot2.msg, b4);
    deliver(ip_states({0, 0, 0, 0}, 7)); // all zero: removed
    EXPECT_TRUE(conn->states.empty());
    deliver(a);
    deliver(ctrl_msg(VPN_SUBTYPE_IP_STATES, {})); // no payload: removed
    EXPECT_TRUE(conn->states.empty());
    EXPECT_EQ(client_lines().size(), 9u);
}

TEST_F(VpnControl, BadIpStatesChangeNothing) {
    struct bad_case {
        bytes msg;
        const char* line;
    };
    const bad_case cases[] = {
        {ctrl_msg(VPN_SUBTYPE_IP_STATES, {0, 1, 0, 0}), "Too short IP states messages"},
        {ctrl_msg(VPN_SUBTYPE_IP_STATES, {2, 1, 2, 3, 4}), "Failed to decompress IP states data"},
        {ctrl_msg(VPN_SUBTYPE_IP_STATES, cat({{2}, test::zlib_compress({1, 2})})),
         "Too short decompressed IP states messages"},
    };
    connect_ready();
    for (const bad_case& c : cases) {
        fresh_window();
        deliver(c.msg);
        EXPECT_NE(log_text().find(c.line), std::string::npos) << c.line;
    }
    EXPECT_EQ(log_count("[s1] Got bad IP states message (len="), 3u);
    EXPECT_TRUE(conn->states.empty());
    EXPECT_TRUE(client_lines().empty());
}

// A compressed state is stored as it came, however far it would inflate: only its head word is
// read from it, and the whole message goes back on the next tunnel.
TEST_F(VpnControl, CompressedStatesAreReadByTheirHeadAndGoBackWhole) {
    connect_ready();
    // 8 MiB of state in a few kilobytes, past any bound of what a payload may inflate to.
    bytes state(8u << 20, 0);
    state[1] = 0x23;
    state[2] = 0x45;
    const bytes z = test::zlib_compress(state);
    ASSERT_LT(z.size(), 65000u);
    const bytes msg = ctrl_msg(VPN_SUBTYPE_IP_STATES, cat({{2}, z}));
    deliver(msg);
    ASSERT_EQ(conn->states.count("s1"), 1u) << log_text();
    EXPECT_EQ(conn->states["s1"]->slot1.head, 0x00234500u);
    EXPECT_TRUE(conn->states["s1"]->slot2.msg.empty());
    reconnect();
    deliver(ctrl_msg(VPN_SUBTYPE_READY, {}));
    (void)peer->received();
    deliver(ctrl_msg(VPN_SUBTYPE_RULES_IN_PLACE, {}));
    records got = peer->received();
    bytes whole;
    for (const bytes& r : got)
        whole.insert(whole.end(), r.begin(), r.end());
    EXPECT_TRUE(whole == msg);
    EXPECT_TRUE(conn->states.empty());
}

// A state rebuilt from FRAGMENT pieces goes back with correct lengths: as pieces when it is
// larger than one message.
TEST_F(VpnControl, LargeStoredStateGoesBackAsPieces) {
    connect_ready();
    bytes data(70000, 0x5A);
    data[0] = 1; // head word 01 5A 5A 5A
    deliver(
        piece(VPN_SUBTYPE_IP_STATES, 0, 70000 - 40000, bytes(data.begin(), data.begin() + 40000)));
    deliver(piece(VPN_SUBTYPE_IP_STATES, 0, 0, bytes(data.begin() + 40000, data.end())));
    ASSERT_EQ(conn->states.count("s1"), 1u);
    reconnect();
    deliver(ctrl_msg(VPN_SUBTYPE_READY, {}));
    (void)peer->received();
    deliver(ctrl_msg(VPN_SUBTYPE_RULES_IN_PLACE, {}));
    records got = peer->received();
    // One piece per record group of at most 65529 data bytes; put back together they are the
    // state's data.
    bytes rebuilt;
    size_t pieces = 0;
    for (size_t i = 0; i < got.size();) {
        bytes whole = got[i++];
        size_t declared = static_cast<size_t>(whole[2] << 8 | whole[3]) + 4;
        while (whole.size() < declared && i < got.size())
            whole = cat({whole, got[i++]});
        ASSERT_EQ(whole.size(), declared);
        ASSERT_EQ(whole[1], VPN_SUBTYPE_FRAGMENT);
        EXPECT_EQ(whole[4], VPN_SUBTYPE_IP_STATES);
        rebuilt.insert(rebuilt.end(), whole.begin() + 10, whole.end());
        ++pieces;
    }
    EXPECT_EQ(pieces, 2u);
    EXPECT_EQ(rebuilt, data);
}

// Stored states near their cap go back whole: what the service hands back itself counts toward
// no bound of what the gateway leaves unread, neither for the second slot nor for the output
// that follows while the states still wait.
TEST_F(VpnControl, StoredStatesNearTheirCapGoBackWhole) {
    connect_ready();
    // Slot 1: a message of 4,150,000 bytes, collected from pieces; slot 2: one of 10,000.
    bytes big(4150000 - 5, 0x11);
    big[0] = 1;
    big[1] = big[2] = big[3] = 0;
    for (size_t at = 0; at < big.size(); at += 65529) {
        size_t n = std::min<size_t>(65529, big.size() - at);
        bytes part(big.begin() + static_cast<long>(at), big.begin() + static_cast<long>(at + n));
        deliver(piece(VPN_SUBTYPE_IP_STATES, 0, static_cast<uint32_t>(big.size() - at - n), part));
    }
    bytes small(10000 - 5, 0x22);
    small[0] = small[1] = small[3] = 0;
    small[2] = 1;
    deliver(ctrl_msg(VPN_SUBTYPE_IP_STATES, cat({{0}, small})));
    ASSERT_EQ(conn->states.count("s1"), 1u);
    ASSERT_EQ(conn->states["s1"]->slot1.msg.size(), 4150000u);
    ASSERT_EQ(conn->states["s1"]->slot2.msg.size(), 10000u);
    reconnect();
    deliver(ctrl_msg(VPN_SUBTYPE_READY, {}));
    (void)peer->received();
    // RULES_IN_PLACE, with nothing of the hand-back read yet; a packet follows at once.
    peer->send_record(ctrl_msg(VPN_SUBTYPE_RULES_IN_PLACE, {}));
    std::vector<uint8_t> buf(65536);
    int n;
    while ((n = BIO_read(SSL_get_wbio(peer->ssl()), buf.data(), 65536)) > 0)
        ssl_read_callback(v, n, buf.data());
    ASSERT_TRUE(v->flags & VPN_FLAG_RULES_IN_PLACE);
    const bytes packet = test::ipv4_packet(1000);
    vpn_send_packet(v, packet.data(), 1000);
    ASSERT_FALSE(v->flags & VPN_FLAG_CLOSING) << s->reason;
    peer->pump();
    records got = peer->received();
    // Both states reach the gateway, the first as pieces, then the packet.
    bytes rebuilt;
    std::vector<bytes> whole_messages;
    for (size_t i = 0; i < got.size();) {
        bytes whole = got[i++];
        if (whole[0] != 0xFA) {
            whole_messages.push_back(whole);
            continue;
        }
        size_t declared = static_cast<size_t>(whole[2] << 8 | whole[3]) + 4;
        while (whole.size() < declared && i < got.size())
            whole = cat({whole, got[i++]});
        ASSERT_EQ(whole.size(), declared);
        if (whole[1] == VPN_SUBTYPE_FRAGMENT) {
            EXPECT_EQ(whole[4], VPN_SUBTYPE_IP_STATES);
            rebuilt.insert(rebuilt.end(), whole.begin() + 10, whole.end());
        } else {
            whole_messages.push_back(whole);
        }
    }
    EXPECT_EQ(rebuilt, big);
    ASSERT_EQ(whole_messages.size(), 2u);
    EXPECT_EQ(whole_messages[0], ctrl_msg(VPN_SUBTYPE_IP_STATES, cat({{0}, small})));
    EXPECT_EQ(whole_messages[1], packet);
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_TRUE(conn->states.empty());
}

TEST_F(VpnControl, StoredStateTooLargeForDtlsIsDropped) {
    connect_ready();
    bytes big = ctrl_msg(VPN_SUBTYPE_IP_STATES, cat({{0}, bytes(20000, 1)}));
    peer->send_records(
        {bytes(big.begin(), big.begin() + 16384), bytes(big.begin() + 16384, big.end())});
    peer->pump();
    ASSERT_EQ(conn->states.count("s1"), 1u);
    reconnect();
    v->is_tcp = 0; // as a DTLS tunnel would be
    deliver(ctrl_msg(VPN_SUBTYPE_READY, {}));
    (void)peer->received();
    deliver(ctrl_msg(VPN_SUBTYPE_RULES_IN_PLACE, {}));
    EXPECT_TRUE(peer->received().empty());
    EXPECT_NE(log_text().find("[s1] Stored IP states of 20005 bytes do not fit a DTLS record"),
              std::string::npos);
    v->is_tcp = 1;
}

TEST_F(VpnControl, JsonRpcIsForwardedVerbatim) {
    connect_ready();
    const std::string texts[] = {
        R"({"jsonrpc":"2.0","method":"notice","params":{"n":12345678901234567890,"s":"\u00e9"}})",
        R"("just a string")",
        "[1, 2,\t3]",
    };
    for (const std::string& t : texts) {
        deliver(jsonrpc(t));
        EXPECT_EQ(client_lines(), (std::vector<std::string>{send_to(t)}));
    }
    // Compressed.
    std::string t = R"({"id":1,"method":"m","params":[)" + std::string(300, '1') + "]}";
    deliver(ctrl_msg(VPN_SUBTYPE_JSONRPC, cat({{2}, test::zlib_compress(text_bytes(t))})));
    EXPECT_EQ(client_lines(), (std::vector<std::string>{send_to(t)}));
    // Line ends between tokens become blanks: the notification stays one line.
    deliver(jsonrpc("{\"a\":\r\n1}"));
    EXPECT_EQ(client_lines(), (std::vector<std::string>{send_to("{\"a\":  1}")}));
}

TEST_F(VpnControl, JsonRpcThatIsNotOneValueIsDropped) {
    connect_ready();
    const std::string bad[] = {"{\"a\":1", "{\"a\":1} {}", "nonsense",
                               std::string("{\"a\":\"x\0\"}", 11), std::string("{\"a\":1}\0", 8)};
    for (const std::string& t : bad) {
        deliver(jsonrpc(t));
        EXPECT_TRUE(client_lines().empty()) << t;
    }
    // One tunnel's repeated line is logged once in its window.
    EXPECT_EQ(log_count("Dropped a JSON RPC message that is not one JSON value"), 1u);
    deliver(ctrl_msg(VPN_SUBTYPE_JSONRPC, cat({{1}, text_bytes("{}")})));
    EXPECT_NE(log_text().find("Unsupported compression type: 1"), std::string::npos);
    EXPECT_NE(log_text().find("[s1] Failed to decompress JSON RPC message"), std::string::npos);
}

TEST_F(VpnControl, ExpressConnectorDropsRepeatedIds) {
    lp->flags |= LOOP_FLAG_EXPRESS_CONNECTOR;
    connect_ready();
    struct msg_case {
        std::string text;
        bool forwarded;
    };
    const msg_case cases[] = {
        {R"({"id":7,"m":1})", true},     {R"({"id":7,"m":2})", false}, // seen
        {R"({"id":"7","m":3})", true},                                 // a string id is another id
        {R"({"id":4242424242})", false}, // our own master-elected message
        {R"({"ID":7})", true},           // not the member "id"
        {R"({"m":"no id"})", true},      {R"({"m":"no id"})", true},
    };
    for (const msg_case& c : cases) {
        deliver(jsonrpc(c.text));
        EXPECT_EQ(client_lines().size(), c.forwarded ? 1u : 0u) << c.text;
    }
    // Only the ten newest ids are remembered.
    for (int id = 100; id < 111; ++id)
        deliver(jsonrpc("{\"id\":" + std::to_string(id) + "}"));
    (void)client_lines();
    deliver(jsonrpc(R"({"id":7})"));
    EXPECT_EQ(client_lines().size(), 1u);
    deliver(jsonrpc(R"({"id":110})"));
    EXPECT_TRUE(client_lines().empty());
    EXPECT_LE(s->recent_ids.size(), 11u);
}

TEST_F(VpnControl, MemberMessagesAreNamedAfterTheParent) {
    lp->flags |= LOOP_FLAG_EXPRESS_CONNECTOR;
    site* parent = add_site("p1");
    s->parent = parent;
    connect_ready();
    deliver(jsonrpc(R"({"id":1})"));
    deliver(jsonrpc(R"({"id":1})"));
    EXPECT_EQ(client_lines(), (std::vector<std::string>{send_to(R"({"id":1})", "p1")}));
    EXPECT_EQ(parent->recent_ids.size(), 1u);
    EXPECT_TRUE(s->recent_ids.empty());
}

TEST_F(VpnControl, FragmentsRebuildAMessage) {
    connect_ready();
    const std::string text = R"({"k":"abc"})"; // 11 bytes
    bytes data = text_bytes(text);
    deliver(piece(VPN_SUBTYPE_JSONRPC, 0, 5, bytes(data.begin(), data.begin() + 6)));
    EXPECT_TRUE(client_lines().empty());
    deliver(piece(VPN_SUBTYPE_JSONRPC, 0, 0, bytes(data.begin() + 6, data.end())));
    EXPECT_EQ(client_lines(), (std::vector<std::string>{send_to(text)}));
    EXPECT_EQ(v->frag.filled, 0u);
    // Compressed as a whole, in pieces.
    std::string big = "[\"" + runs_text(5000, 4) + "\"]";
    bytes z = test::zlib_compress(text_bytes(big));
    size_t half = z.size() / 2;
    deliver(piece(VPN_SUBTYPE_JSONRPC, 2, static_cast<uint32_t>(z.size() - half),
                  bytes(z.begin(), z.begin() + static_cast<long>(half))));
    deliver(piece(VPN_SUBTYPE_JSONRPC, 2, 0, bytes(z.begin() + static_cast<long>(half), z.end())));
    EXPECT_EQ(client_lines(), (std::vector<std::string>{send_to(big)}));
}

TEST_F(VpnControl, FragmentsThatDoNotFitAreDiscarded) {
    connect_ready();
    const bytes five = {'1', '2', '3', '4', '5'};
    struct bad_case {
        records pieces;
        const char* line;
    };
    const bad_case cases[] = {
        // another subtype in the middle
        {{piece(VPN_SUBTYPE_JSONRPC, 0, 5, five), piece(VPN_SUBTYPE_ROUTES, 0, 0, five)},
         "Fragment does not continue the message collected"},
        // another compression in the middle
        {{piece(VPN_SUBTYPE_JSONRPC, 0, 5, five), piece(VPN_SUBTYPE_JSONRPC, 2, 0, five)},
         "Fragment does not continue the message collected"},
        // a remaining count that makes 32-bit arithmetic wrap: 6 bytes past the room left
        {{piece(VPN_SUBTYPE_JSONRPC, 0, 5, five),
          piece(VPN_SUBTYPE_JSONRPC, 0, 0xFFFFFFFAu, bytes(11, '1'))},
         "Fragment does not continue the message collected"},
        // larger than the message announced
        {{piece(VPN_SUBTYPE_JSONRPC, 0, 5, five), piece(VPN_SUBTYPE_JSONRPC, 0, 0, bytes(6, '1'))},
         "Fragment does not continue the message collected"},
        // a total above the cap
        {{piece(VPN_SUBTYPE_JSONRPC, 0, 40u << 20, five)},
         "[s1] Fragmented message of 41943045 bytes is too large, discarded"},
        // only messages that can be long are carried
        {{piece(VPN_SUBTYPE_READY, 0, 0, five)},
         "[s1] Fragment of a message of subtype 0, discarded"},
        {{piece(VPN_SUBTYPE_FRAGMENT, 0, 0, five)},
         "[s1] Fragment of a message of subtype 8, discarded"},
        // a piece with fewer than 5 data bytes
        {{ctrl_msg(VPN_SUBTYPE_FRAGMENT, {VPN_SUBTYPE_JSONRPC, 0, 0, 0, 0, 0, '1', '2', '3', '4'})},
         "[s1] Too short fragment message"},
    };
    for (const bad_case& c : cases) {
        fresh_window();
        peer->send_records(c.pieces);
        peer->pump();
        EXPECT_NE(log_text().find(c.line), std::string::npos) << c.line;
        EXPECT_EQ(v->frag.filled, 0u) << c.line;
        EXPECT_TRUE(client_lines().empty()) << c.line;
    }
    // The next piece with a remaining count starts afresh.
    const std::string text = R"({"k":"ab"})";
    deliver(piece(VPN_SUBTYPE_JSONRPC, 0, 0, text_bytes(text)));
    EXPECT_EQ(client_lines(), (std::vector<std::string>{send_to(text)}));
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// Each subtype collects up to what its handler can take in: stored gateway states 4 MiB (kept
// whole), ROUTES the entries of its cap (100,000 IPv6 routes of 18 bytes), JSONRPC the longest
// text that the client can be sent (4,194,211 bytes: its notification and frame fill the 4 MiB
// of gateway messages a client may have waiting); compressed a little more, for data that does
// not compress. A larger total is refused at its first piece.
TEST_F(VpnControl, FragmentsAreBoundedBySubtype) {
    connect_ready();
    const bytes five = {'1', '2', '3', '4', '5'};
    struct bound_case {
        uint8_t subtype;
        uint8_t compression;
        uint32_t total; // data bytes of the whole message
        bool taken;
    };
    const bound_case cases[] = {
        {VPN_SUBTYPE_IP_STATES, 0, 4194304, true},  {VPN_SUBTYPE_IP_STATES, 0, 4194305, false},
        {VPN_SUBTYPE_IP_STATES, 2, 4194305, false}, {VPN_SUBTYPE_ROUTES, 0, 1800000, true},
        {VPN_SUBTYPE_ROUTES, 0, 1800001, false},    {VPN_SUBTYPE_ROUTES, 2, 1800001, true},
        {VPN_SUBTYPE_ROUTES, 2, 1900000, false},    {VPN_SUBTYPE_JSONRPC, 0, 4194211, true},
        {VPN_SUBTYPE_JSONRPC, 0, 4194212, false},   {VPN_SUBTYPE_JSONRPC, 2, 4195497, true},
        {VPN_SUBTYPE_JSONRPC, 2, 4195498, false},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.subtype) + "/" + std::to_string(c.compression) + "/" +
                     std::to_string(c.total));
        deliver(piece(c.subtype, c.compression, c.total - 5, five));
        EXPECT_EQ(v->frag.filled != 0, c.taken);
        destroy_fragments_info(v->frag);
    }
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// A JSONRPC text is collected and inflated only as far as the client could be sent it: the
// longest one whose notification fills the client's budget for gateway messages goes through, a
// compressed one a byte longer stops inflating there.
TEST_F(VpnControl, JsonRpcIsTakenInOnlyAsFarAsTheClientCanBeSentIt) {
    connect_ready();
    auto in_pieces = [](uint8_t compression, const bytes& data) {
        records pieces;
        for (size_t off = 0; off < data.size(); off += 60000) {
            size_t n = std::min<size_t>(60000, data.size() - off);
            pieces.push_back(piece(VPN_SUBTYPE_JSONRPC, compression,
                                   static_cast<uint32_t>(data.size() - off - n),
                                   bytes(data.begin() + static_cast<long>(off),
                                         data.begin() + static_cast<long>(off + n))));
        }
        return pieces;
    };
    // The notification's frame and text without the message, the ids "dep1" and "s1".
    const size_t room = CONTROL_GATEWAY_MAX - send_to("").size() - 1;
    const std::string longest = "\"" + runs_text(room - 2, 32) + "\"";
    peer->send_records(in_pieces(0, text_bytes(longest)));
    peer->pump();
    std::vector<std::string> lines = client_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size() + 1, CONTROL_GATEWAY_MAX);
    EXPECT_TRUE(lines[0] == send_to(longest));
    // Past the longest text with empty ids: the inflation stops at that bound.
    const std::string over = "\"" + runs_text(room + 6 - 1, 32) + "\"";
    peer->send_records(in_pieces(2, test::zlib_compress(text_bytes(over))));
    peer->pump();
    EXPECT_EQ(log_count("[s1] Failed to decompress JSON RPC message"), 1u);
    EXPECT_EQ(log_count("Dropped a gateway message"), 0u);
    EXPECT_TRUE(client_lines().empty());
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// Host routes 10.0.0.0/32 upward, as ROUTES entries.
bytes host_routes(size_t count) {
    bytes out;
    out.reserve(count * 6);
    for (size_t i = 0; i < count; ++i) {
        bytes e = {4,
                   32,
                   10,
                   static_cast<uint8_t>(i >> 16),
                   static_cast<uint8_t>(i >> 8),
                   static_cast<uint8_t>(i)};
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// The whole message as FRAGMENT pieces of at most 60000 data bytes.
records routes_in_pieces(const bytes& z) {
    records pieces;
    for (size_t off = 0; off < z.size(); off += 60000) {
        size_t n = std::min<size_t>(60000, z.size() - off);
        pieces.push_back(piece(
            VPN_SUBTYPE_ROUTES, 2, static_cast<uint32_t>(z.size() - off - n),
            bytes(z.begin() + static_cast<long>(off), z.begin() + static_cast<long>(off + n))));
    }
    return pieces;
}

TEST_F(VpnControl, RoutesAboveTheCapOfASiteAreRefusedWhole) {
    connect_ready();
    s->entitlement_based_routing = 1;
    peer->send_records(routes_in_pieces(test::zlib_compress(host_routes(100001))));
    peer->pump();
    EXPECT_EQ(log_count("[s1] Refused IP routes message: more than 100000 routes"), 1u);
    EXPECT_TRUE(client_lines().empty());
    EXPECT_TRUE(s->dynamic_routes.empty());
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    // Exactly the cap is taken.
    peer->send_records(routes_in_pieces(test::zlib_compress(host_routes(100000))));
    peer->pump();
    EXPECT_EQ(s->dynamic_routes.size(), 100000u);
    std::vector<std::string> lines = client_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "{ \"jsonrpc\": \"2.0\", \"method\": \"got-routes\"}");
}

TEST_F(VpnControl, CompressedJsonRpcInflatesToABoundOfItsSize) {
    connect_ready();
    // 30 MiB of valid JSON in about 30 KB: far past 64 times its size.
    std::string bomb =
        R"({"jsonrpc":"2.0","method":"m","params":")" + std::string(30u << 20, 'x') + "\"}";
    bytes z = test::zlib_compress(text_bytes(bomb));
    ASSERT_LT(z.size(), 65000u);
    deliver(ctrl_msg(VPN_SUBTYPE_JSONRPC, cat({{2}, z})));
    EXPECT_EQ(log_count("[s1] Failed to decompress JSON RPC message"), 1u);
    EXPECT_TRUE(client_lines().empty());
    // A megabyte that compresses about 22 times is taken.
    std::string large = R"({"p":")" + runs_text(1000000, 32) + "\"}";
    bytes lz = test::zlib_compress(text_bytes(large));
    ASSERT_LT(lz.size(), 65000u);
    deliver(ctrl_msg(VPN_SUBTYPE_JSONRPC, cat({{2}, lz})));
    std::vector<std::string> lines = client_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], send_to(large));
    // The log line of a long notification is cut, not formatted whole.
    EXPECT_EQ(log_text().find(large.substr(0, 20000)), std::string::npos);
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// A gateway's reply of 3,000 equal rule objects, as a real gateway sends it: it compresses far
// more than route lists or ordinary texts, and is forwarded whole.
TEST_F(VpnControl, ARepetitiveReplyIsForwardedWhole) {
    connect_ready();
    std::string rules;
    for (int i = 0; i < 3000; ++i)
        rules += std::string(i == 0 ? "" : ",") +
                 R"({"action":"allow","direction":"out","protocol":"tcp","ports":"443-443",)"
                 R"("hosts":["10.20.0.0/16"],"name":"web"})";
    const std::string text = R"({"jsonrpc":"2.0","id":5,"result":{"rules":[)" + rules + "]}}";
    bytes z = test::zlib_compress(text_bytes(text));
    ASSERT_GT(text.size(), 250 * z.size());
    deliver(ctrl_msg(VPN_SUBTYPE_JSONRPC, cat({{2}, z})));
    EXPECT_EQ(client_lines(), (std::vector<std::string>{send_to(text)}));
    EXPECT_EQ(log_count("Failed to decompress JSON RPC message"), 0u);
}

// What compressed payloads cost the loop follows the bytes the gateway sends: a tunnel may
// inflate a burst of two of the largest texts, and 64 bytes for every byte of control messages
// since. A flood of zlib bombs (each about a thousand times its size, well within the largest
// text) is taken while the burst lasts and then only as far as its own bytes pay for it, however
// fast the client reads.
TEST_F(VpnControl, ZlibBombsCostTheLoopInProportionToTheirBytes) {
    connect_ready();
    const std::string bomb =
        R"({"jsonrpc":"2.0","method":"m","params":")" + std::string(1u << 20, 'x') + "\"}";
    const bytes msg =
        ctrl_msg(VPN_SUBTYPE_JSONRPC, cat({{2}, test::zlib_compress(text_bytes(bomb))}));
    ASSERT_LT(msg.size(), 1100u);
    const size_t burst = 2 * CONTROL_GATEWAY_MAX;
    size_t wire = 0, forwarded = 0;
    for (int i = 0; i < 100; ++i) {
        fresh_window();
        deliver(msg);
        wire += msg.size();
        forwarded += lines_with(client_lines(), send_to(bomb));
    }
    // The burst, then what the bombs' own bytes paid for: about 8 + 6 of the 100.
    EXPECT_GE(forwarded, burst / bomb.size() - 1);
    EXPECT_LE(forwarded * bomb.size(), burst + 64 * wire);
    // Each of the others stopped inflating where the allowance ended, not at the largest size.
    EXPECT_EQ(log_count("[s1] Failed to decompress JSON RPC message"), 100 - forwarded);
    EXPECT_EQ(log_count("[s1] Compressed message inflates past what the gateway's traffic "
                        "allows"),
              100 - forwarded);
    // The inflation of each refused bomb stopped where the allowance ended: all that the tunnel
    // inflated is within the burst and what the bombs paid.
    EXPECT_LE(v->inflate_debt, burst);
    // Plain messages are taken all the while, and their bytes pay for compressed ones again.
    const std::string plain = R"({"p":")" + runs_text(60000, 32) + "\"}";
    for (int i = 0; i < 3; ++i)
        deliver(jsonrpc(plain));
    EXPECT_EQ(lines_with(client_lines(), send_to(plain)), 3u);
    deliver(msg);
    EXPECT_EQ(lines_with(client_lines(), send_to(bomb)), 1u);
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// One allowance for every compressed payload that is inflated, whatever carries it: ROUTES,
// JSONRPC, whole or in pieces. Within it, payloads that compress a thousand times are taken as
// well as real ones; once a flood has spent it, real payloads (which compress less than 64
// times) are still taken, paid for by their own bytes, while the others are refused with their
// subtype's line and nothing of them is taken in. (A stored state is read only as far as its
// head word.)
TEST_F(VpnControl, EveryCompressedPayloadInflatesWithinTheTunnelsAllowance) {
    connect_ready();
    s->entitlement_based_routing = 1;
    bytes routes, one_route_repeated;
    for (uint32_t i = 0; i < 3000; ++i) {
        bytes r = route(4, 32, {10, 2, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
        routes.insert(routes.end(), r.begin(), r.end());
    }
    const bytes repeated = route(4, 24, {10, 1, 2, 0});
    for (int i = 0; i < 100000; ++i)
        one_route_repeated.insert(one_route_repeated.end(), repeated.begin(), repeated.end());
    bytes state = {1, 0, 0, 0};
    std::string noise = runs_text(20000, 1);
    state.insert(state.end(), noise.begin(), noise.end());
    const std::string text = R"({"p":")" + runs_text(300000, 32) + "\"}";
    const std::string bomb = R"({"p":")" + std::string(300000, 'x') + "\"}";
    auto compressed = [](uint8_t subtype, const bytes& data) {
        return ctrl_msg(subtype, cat({{2}, test::zlib_compress(data)}));
    };
    // A compressed JSONRPC message as FRAGMENT pieces of at most 4000 data bytes.
    auto in_pieces = [](const std::string& t) {
        bytes z = test::zlib_compress(text_bytes(t));
        records pieces;
        for (size_t off = 0; off < z.size(); off += 4000) {
            size_t n = std::min<size_t>(4000, z.size() - off);
            pieces.push_back(piece(
                VPN_SUBTYPE_JSONRPC, 2, static_cast<uint32_t>(z.size() - off - n),
                bytes(z.begin() + static_cast<long>(off), z.begin() + static_cast<long>(off + n))));
        }
        return pieces;
    };
    struct inflate_case {
        const char* name;
        records msgs;
        const char* taken;   // the notification of a payload taken
        const char* refused; // the line of its refusal once the allowance is spent
        bool real;           // compresses less than 64 times: taken all the same
    };
    const char* const json_refused = "[s1] Failed to decompress JSON RPC message";
    const char* const routes_refused = "[s1] Failed to decompress IP route data";
    const inflate_case cases[] = {
        {"one route repeated",
         {compressed(VPN_SUBTYPE_ROUTES, one_route_repeated)},
         "got-routes",
         routes_refused,
         false},
        {"routes", {compressed(VPN_SUBTYPE_ROUTES, routes)}, "got-routes", routes_refused, true},
        {"json",
         {compressed(VPN_SUBTYPE_JSONRPC, text_bytes(text))},
         "send-to",
         json_refused,
         true},
        {"json bomb",
         {compressed(VPN_SUBTYPE_JSONRPC, text_bytes(bomb))},
         "send-to",
         json_refused,
         false},
        {"json in pieces", in_pieces(text), "send-to", json_refused, true},
        {"json bomb in pieces", in_pieces(bomb), "send-to", json_refused, false},
    };
    // A flood of bombs spends the allowance: the first that is refused takes what was left.
    const bytes flood = compressed(VPN_SUBTYPE_JSONRPC,
                                   text_bytes(R"({"p":")" + std::string(1u << 20, 'x') + "\"}"));
    auto spend = [&] {
        for (int i = 0; i < 40 && v->inflate_debt < 2 * CONTROL_GATEWAY_MAX; ++i) {
            deliver(flood);
            (void)client_lines();
        }
        ASSERT_GE(v->inflate_debt, 2 * CONTROL_GATEWAY_MAX - (1u << 20));
    };
    auto run = [&](const inflate_case& c, bool spent) {
        SCOPED_TRACE(std::string(c.name) + (spent ? ", allowance spent" : ""));
        if (spent) {
            ASSERT_NO_FATAL_FAILURE(spend());
        }
        fresh_window();
        (void)client_lines();
        size_t refusals = log_count(c.refused);
        peer->send_records(c.msgs);
        peer->pump();
        std::vector<std::string> lines = client_lines();
        if (spent && !c.real) {
            EXPECT_EQ(log_count(c.refused), refusals + 1);
            // (The routes taken before may still be applied meanwhile.)
            for (const std::string& l : lines)
                EXPECT_EQ(l.find("\"method\": \"applied-routes\""), 22u) << l.substr(0, 100);
        } else {
            EXPECT_EQ(log_count(c.refused), refusals);
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines[0].find(std::string("\"method\": \"") + c.taken + "\""),
                      std::string::npos)
                << lines[0].substr(0, 100);
        }
    };
    for (const inflate_case& c : cases)
        run(c, false);
    EXPECT_EQ(s->dynamic_routes.size(), 3000u);
    deliver(compressed(VPN_SUBTYPE_IP_STATES, state));
    ASSERT_EQ(conn->states.count("s1"), 1u);
    for (const inflate_case& c : cases)
        run(c, true);
    // What was refused changed nothing: the routes and the state taken are still the site's, and
    // a state's head word is still read.
    EXPECT_EQ(s->dynamic_routes.size(), 3000u);
    ASSERT_NO_FATAL_FAILURE(spend());
    bytes state2 = {2, 0, 0, 0};
    state2.insert(state2.end(), noise.begin(), noise.end());
    deliver(compressed(VPN_SUBTYPE_IP_STATES, state2));
    ASSERT_EQ(conn->states.count("s1"), 1u);
    EXPECT_EQ(conn->states["s1"]->slot1.head, 0x02000000u);
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// Inflation stops at the bound while it runs, and accepts a stream that ends exactly there.
TEST(Decompress, TheBoundIsCheckedWhileInflating) {
    struct inflate_case {
        size_t plain;
        size_t max;
        bool ok;
    };
    const inflate_case cases[] = {
        {0, 1, true},
        {1, 1, true},
        {65536, 65536, true},
        {65537, 65536, false},
        {300000, 300000, true},
        {300001, 300000, false},
        {8u << 20, 1u << 20, false},
    };
    for (const inflate_case& c : cases) {
        bytes plain(c.plain, 'a');
        for (size_t i = 0; i < plain.size(); i += 7)
            plain[i] = static_cast<uint8_t>(i);
        bytes z = test::zlib_compress(plain);
        byte_buf out;
        size_t out_len = 0;
        EXPECT_EQ(decompress_data(2, z.data(), z.size(), out, out_len, c.max), c.ok)
            << c.plain << " / " << c.max;
        if (c.ok) {
            ASSERT_EQ(out_len, c.plain);
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.get()));
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    // A stream cut short is no stream.
    bytes z = test::zlib_compress(bytes(100000, 'b'));
    byte_buf out;
    size_t out_len = 0;
    EXPECT_FALSE(decompress_data(2, z.data(), z.size() - 4, out, out_len, 1u << 20));
}

// Every line a gateway can repeat is logged once in 10 s per tunnel, then counted.
TEST_F(VpnControl, RepeatedBadMessagesLogOnceAndAreCounted) {
    connect_ready();
    const bytes bad[] = {
        ctrl_msg(VPN_SUBTYPE_FRAGMENT, {VPN_SUBTYPE_JSONRPC, 0, 0, 0, 0, 0, '1', '2', '3', '4'}),
        ctrl_msg(VPN_SUBTYPE_FRAGMENT,
                 cat({{VPN_SUBTYPE_JSONRPC, 0}, be32(40u << 20), {1, 2, 3, 4, 5}})),
        {0xFA, 0x0B, 0, 0},
        {0xFA, 0x02, 0, 9, 1},
        ctrl_msg(VPN_SUBTYPE_ROUTES, {0}),
        {0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    const char* const lines[] = {
        "[s1] Too short fragment message",
        "[s1] Fragmented message of 41943045 bytes is too large, discarded",
        "[s1] Unknown control message: 0x0b",
        "[s1] Control message 0x02 with bad length",
        "[s1] Got dynamic IP routes for site that doesn't support them",
        "ssl_flush: bad packet@0/20, pktlen=0",
    };
    records flood;
    for (int i = 0; i < 500; ++i)
        for (const bytes& b : bad)
            flood.push_back(b);
    peer->send_records(flood);
    peer->pump();
    for (const char* line : lines)
        EXPECT_EQ(log_count(line), 1u) << line;
    EXPECT_EQ(log_count("Suppressed "), 0u);
    // The tunnel's end logs what it held back, one line per kind.
    vpn_close(v, "test", false, false, true);
    peer.reset();
    turn();
    EXPECT_EQ(log_count("Suppressed 499 more like: "), std::size(lines));
    EXPECT_EQ(log_count("Suppressed 499 more like: [s1] Unknown control message: 0x0b"), 1u);
}

bytes apphealth(uint32_t total, uint32_t unhealthy) {
    return ctrl_msg(VPN_SUBTYPE_APPHEALTH, cat({{0}, be32(total), be32(unhealthy)}));
}

TEST_F(VpnControl, ApphealthIsKeptForTheCurrentGatewayOfAMultiGatewaySite) {
    connect_ready();
    deliver(apphealth(5, 2)); // one gateway: ignored
    EXPECT_EQ(gw->apps_total, 0u);
    gateway* g2 = add_gateway(s, "g2", "g2.test");
    g2->last_tried = clock_now(); // not a candidate for the switch
    deliver(apphealth(5, 2));
    EXPECT_EQ(gw->apps_total, 5u);
    EXPECT_EQ(gw->apps_unhealthy, 2u);
    EXPECT_EQ(gw->apphealth_time, clock_now());
    EXPECT_NE(log_text().find("[s1] [g1] Reported apphealth - unhealthy: 2 total: 5"),
              std::string::npos);
    deliver(apphealth(3, 5));
    EXPECT_NE(log_text().find("[s1] [g1] Bad apphealth message, unhealthy (5) > total (3)"),
              std::string::npos);
    EXPECT_EQ(gw->apps_total, 0u);
    EXPECT_EQ(gw->apps_unhealthy, 0u);
    EXPECT_EQ(gw->apphealth_time, 0u);
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// A new unhealthy count is compared with the one before it, so a rise triggers the switch.
TEST_F(VpnControl, ApphealthRiseSwitchesToTheHealthierGateway) {
    add_gateway(s, "g2", "g2.test");
    connect_ready();
    clock_advance(200);
    deliver(apphealth(5, 0));
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    deliver(apphealth(5, 1));
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_EQ(s->reason, "Unhealthy gateway detected");
}

// Gateway messages take at most CONTROL_GATEWAY_MAX of a client's output: past it they are
// dropped (the line once, then counted), and a single message above it is never forwarded,
// while replies and status notifications are queued whatever the gateways sent. What the
// client reads makes room again.
TEST_F(VpnControl, GatewayMessagesHaveABoundOfTheirOwnInTheClientsOutput) {
    connect_ready();
    const std::string text = R"({"p":")" + std::string(60000, 'q') + "\"}";
    peer->send_records(records(100, jsonrpc(text)));
    peer->pump();
    const size_t one = send_to(text).size() + 1;
    EXPECT_LE(conn->out_buf.size(), CONTROL_GATEWAY_MAX);
    EXPECT_GT(conn->out_buf.size(), CONTROL_GATEWAY_MAX - one);
    EXPECT_EQ(log_count("Warn : [s1] Dropped a gateway message of "), 1u);
    control_send(conn, "\"result\": true, \"id\": 7");
    conn->last_status.clear();
    control_send_status(dep, nullptr, false);
    std::vector<std::string> lines = client_lines();
    ASSERT_EQ(lines.size(), CONTROL_GATEWAY_MAX / one + 2);
    EXPECT_EQ(lines[lines.size() - 2], "{ \"jsonrpc\": \"2.0\", \"result\": true, \"id\": 7}");
    EXPECT_NE(lines.back().find("\"method\": \"status\""), std::string::npos);
    // A message larger than the bound by itself, here in pieces: refused at its first piece.
    fresh_window();
    const std::string huge = R"({"p":")" + std::string(CONTROL_GATEWAY_MAX, 'h') + "\"}";
    records pieces;
    for (size_t off = 0; off < huge.size(); off += 60000) {
        size_t n = std::min<size_t>(60000, huge.size() - off);
        pieces.push_back(piece(VPN_SUBTYPE_JSONRPC, 0, static_cast<uint32_t>(huge.size() - off - n),
                               text_bytes(huge.substr(off, n))));
    }
    peer->send_records(pieces);
    peer->pump();
    EXPECT_TRUE(client_lines().empty());
    EXPECT_EQ(log_count("Warn : [s1] Fragmented message of " + std::to_string(huge.size()) +
                        " bytes is too large, discarded"),
              1u);
    deliver(jsonrpc(text));
    EXPECT_EQ(client_lines(), (std::vector<std::string>{send_to(text)}));
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// Past the shared bound, each site still has a share of the client's output of its own: one
// site's gateway flooding the client takes no other site's small messages (a login reply). The
// share is the site's, not its tunnel's: a tunnel that went with its messages still queued
// leaves its site's next only what the client has read since.
TEST_F(VpnControl, AGatewayFloodingTheClientLeavesEveryOtherTunnelItsShare) {
    connect_ready();
    site* s2 = add_site("s2", "10.9.0.3");
    (void)add_gateway(s2, "g2", "127.0.0.1");
    std::unique_ptr<test::tls_peer> peer2;
    auto connect_s2 = [&] {
        site_check(s2);
        ASSERT_NE(s2->vpn, nullptr);
        peer2 = std::make_unique<test::tls_peer>(s2->vpn);
        ASSERT_TRUE(peer2->pump());
        peer2->send_records(
            {ctrl_msg(VPN_SUBTYPE_READY, {}), ctrl_msg(VPN_SUBTYPE_RULES_IN_PLACE, {})});
        peer2->pump();
        ASSERT_TRUE(s2->vpn->flags & VPN_FLAG_RULES_IN_PLACE);
    };
    ASSERT_NO_FATAL_FAILURE(connect_s2());
    (void)client_lines();
    const std::string big = R"({"p":")" + std::string(60000, 'q') + "\"}";
    peer->send_records(records(100, jsonrpc(big)));
    peer->pump();
    ASSERT_EQ(log_count("Warn : [s1] Dropped a gateway message of "), 1u);
    // Replies of about 250 bytes, as many as the second tunnel's share holds.
    const std::string small = R"({"id":1,"result":")" + std::string(200, 'r') + "\"}";
    const size_t fits = CONTROL_GATEWAY_TUNNEL_MIN / (send_to(small, "s2").size() + 1);
    peer2->send_records(records(fits, jsonrpc(small)));
    peer2->pump();
    EXPECT_EQ(log_count("] Dropped a gateway message of "), 1u);
    // The first tunnel's flood goes on, and is dropped still.
    peer->send_record(jsonrpc(big));
    peer->pump();
    // The second tunnel goes, its messages still queued; the site's next finds the share taken.
    vpn_close(s2->vpn, "test", false, false, true);
    peer2.reset();
    for (int i = 0; i < 100 && lp->vpns.size() > 1; ++i)
        turn();
    ASSERT_EQ(lp->vpns.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(connect_s2());
    peer2->send_record(jsonrpc(small));
    peer2->pump();
    EXPECT_EQ(log_count("Warn : [s2] Dropped a gateway message of "), 1u);
    std::vector<std::string> lines = client_lines();
    EXPECT_EQ(lines_with(lines, send_to(small, "s2")), fits);
    EXPECT_EQ(lines_with(lines, send_to(big)), CONTROL_GATEWAY_MAX / (send_to(big).size() + 1));
    // What the client read makes room for both again.
    peer2->send_records(records(fits, jsonrpc(small)));
    peer2->pump();
    deliver(jsonrpc(big));
    lines = client_lines();
    EXPECT_EQ(lines_with(lines, send_to(small, "s2")), fits);
    EXPECT_EQ(lines_with(lines, send_to(big)), 1u);
}

// A gateway that floods the client and reconnects over and over gets its site's share once, not
// once per tunnel: while the client does not read, the gateway messages waiting for it stay
// within the shared bound and one share for each site, and every reply and status notification
// meanwhile is queued and reaches the client once it reads.
TEST_F(VpnControl, AReconnectingFlooderTakesItsSitesShareOnce) {
    connect_ready();
    const std::string big = R"({"p":")" + std::string(60000, 'q') + "\"}";
    const size_t bound = CONTROL_GATEWAY_MAX + CONTROL_GATEWAY_TUNNEL_MIN;
    constexpr int rounds = 30;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        peer->send_records(records(80, jsonrpc(big)));
        peer->pump();
        EXPECT_LE(conn->gateway_queued.total, bound);
        control_send(conn, "\"result\": true, \"id\": %d", round);
        ASSERT_NO_FATAL_FAILURE(reconnect());
    }
    EXPECT_LE(conn->gateway_queued.total, bound);
    const size_t one = send_to(big).size() + 1;
    EXPECT_GT(conn->gateway_queued.total, CONTROL_GATEWAY_MAX - one);
    std::vector<std::string> lines = client_lines();
    EXPECT_LE(lines_with(lines, send_to(big)) * one, bound);
    for (int round = 0; round < rounds; ++round)
        EXPECT_EQ(lines_with(lines, "\"result\": true, \"id\": " + std::to_string(round) + "}"), 1u)
            << round;
    // Each close and each connection was told.
    EXPECT_GE(lines_with(lines, "\"method\": \"status\""), 2u * rounds);
}

// The service's own replies and notifications are held to the cap of a client's output without
// the gateway messages among them: with the queue full of both, a reply is still queued.
TEST_F(VpnControl, GatewayMessagesTakeNoRoomOfTheServicesOwn) {
    connect_ready();
    const std::string own(1u << 20, 'o');
    for (int i = 0; i < 31; ++i)
        control_send(conn, "\"result\": \"%s\", \"id\": %d", own.c_str(), i);
    const std::string big = R"({"p":")" + std::string(60000, 'q') + "\"}";
    peer->send_records(records(40, jsonrpc(big)));
    peer->pump();
    // Gateway messages are held to the whole cap.
    EXPECT_LE(conn->out_buf.size(), CONTROL_BUF_MAX);
    EXPECT_GT(conn->out_buf.size(), CONTROL_BUF_MAX - send_to(big).size() - 1);
    const std::string reply(100000, 'r');
    control_send(conn, "\"result\": \"%s\", \"id\": 99", reply.c_str());
    conn->last_status.clear();
    control_send_status(dep, nullptr, false);
    std::vector<std::string> lines = client_lines();
    EXPECT_EQ(lines_with(lines, "\"id\": 99}"), 1u);
    EXPECT_NE(lines.back().find("\"method\": \"status\""), std::string::npos);
}

// Lines that a gateway's ordinary messages make each time (a rule change, a health report, the
// forwarding of a message) are written as they come up to a rate no real gateway reaches; past
// it they are counted, and the counts come when the tunnel goes. Nothing else is held back.
TEST_F(VpnControl, LinesOfAFloodOfOrdinaryMessagesAreCountedPastARealGatewaysRate) {
    add_gateway(s, "g2", "g2.test");
    connect_ready();
    fresh_window();
    const size_t replies = log_count("Sending reply to client <");
    const size_t rules = log_count("[s1] New rules in place");
    records flood;
    for (int i = 0; i < 500; ++i) {
        flood.push_back(ctrl_msg(VPN_SUBTYPE_RULES_IN_PLACE, {}));
        flood.push_back(apphealth(5, 0));
        flood.push_back(jsonrpc(R"({"n":1})"));
    }
    peer->send_records(flood);
    peer->pump();
    std::vector<std::string> lines = client_lines();
    EXPECT_EQ(lines_with(lines, "\"method\": \"send-to\""), 500u);
    EXPECT_EQ(lines_with(lines, "\"method\": \"got-rules\""), 500u);
    EXPECT_EQ(log_count("[s1] New rules in place") - rules, LOG_GATEWAY_BURST);
    EXPECT_EQ(log_count("] Reported apphealth - unhealthy: 0 total: 5"), LOG_GATEWAY_BURST);
    EXPECT_EQ(log_count("Sending reply to client <") - replies, LOG_GATEWAY_BURST);
    // The client's own replies are not among them.
    control_send(conn, "\"result\": true, \"id\": 7");
    EXPECT_EQ(log_count("Sending reply to client <{ \"jsonrpc\": \"2.0\", \"result\": true"), 1u);
    vpn_close(v, "test", false, false, true);
    peer.reset();
    turn();
    const std::string held =
        "Suppressed " + std::to_string(500 - LOG_GATEWAY_BURST) + " more like: ";
    EXPECT_EQ(log_count(held + "[s1] New rules in place"), 1u);
    EXPECT_EQ(log_count(held + "[s1] [g"), 1u);
    EXPECT_EQ(log_count("Suppressed " + std::to_string(1000 - LOG_GATEWAY_BURST) +
                        " more like: Sending reply to client <"),
              1u);
}

// A gateway's message can carry tokens (the answer to a login): the client gets it as it came,
// the log only its masked copy, by the rules of the request masker. That holds for a line held
// back and shown when the tunnel goes, and for the prefix of a long message, where a token cut
// by the end of the line is masked all the same.
TEST_F(VpnControl, GatewayMessagesAreLoggedMasked) {
    connect_ready();
    fresh_window();
    const std::string text =
        R"({"jsonrpc":"2.0","id":3,"result":{"entitlementToken":"TokenMarker-1",)"
        R"("claimsToken":"TokenMarker-2","untrustedClaimsToken":"TokenMarker-3","n":1}})";
    peer->send_records(records(LOG_GATEWAY_BURST + 5, jsonrpc(text)));
    peer->pump();
    // Long enough that the token's value begins inside the line and runs past the portion of
    // the text that is shown.
    const std::string pad(LOG_LINE_MAX - 40 - (send_to(R"({"p":"","claimsToken":")").size() - 3),
                          'p');
    const std::string long_text =
        R"({"p":")" + pad + R"(","claimsToken":"TokenMarker-4)" + std::string(100, 't') + "\"}";
    fresh_window();
    deliver(jsonrpc(long_text));
    std::vector<std::string> lines = client_lines();
    EXPECT_EQ(lines_with(lines, send_to(text)), LOG_GATEWAY_BURST + 5);
    EXPECT_EQ(lines_with(lines, send_to(long_text)), 1u);
    vpn_close(v, "test", false, false, true);
    peer.reset();
    turn();
    EXPECT_EQ(log_count("Suppressed 5 more like: Sending reply to client <"), 1u);
    EXPECT_EQ(log_count(R"("entitlementToken":"*","claimsToken":"*","untrustedClaimsToken":"*")"),
              LOG_GATEWAY_BURST + 1);
    EXPECT_EQ(log_count(R"(,"claimsToken":"*)"), LOG_GATEWAY_BURST + 2);
    EXPECT_EQ(log_count("TokenMarker"), 0u);
}

// The reader of the handlers above: fields in order, and a short read fails the cursor without
// consuming, so that every later read fails too.
TEST(ByteCursor, ReadsInOrderAndFailsOnTheFirstShortRead) {
    const bytes wire = {0x05, 0x01, 0x02, 0xDE, 0xAD, 0xBE, 0xEF, 0x0A, 0x0B};
    byte_cursor in(wire.data(), wire.size());
    EXPECT_EQ(in.get_u8(), 0x05);
    EXPECT_EQ(in.get_u16be(), 0x0102);
    EXPECT_EQ(in.get_u32be(), 0xDEADBEEFu);
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(in.offset(), 7u);
    EXPECT_EQ(in.left(), 2u);
    EXPECT_TRUE(in.get_bytes(3).empty());
    EXPECT_TRUE(in.failed());
    EXPECT_EQ(in.offset(), 7u);
    EXPECT_EQ(in.get_u8(), 0); // the two bytes left are not read once the cursor has failed
    EXPECT_EQ(in.offset(), 7u);

    byte_cursor whole(wire.data(), wire.size());
    std::span<const uint8_t> all = whole.get_bytes(wire.size());
    EXPECT_EQ(bytes(all.begin(), all.end()), wire);
    EXPECT_TRUE(whole.at_end());
    EXPECT_FALSE(whole.failed());
    EXPECT_EQ(whole.get_u16be(), 0);
    EXPECT_TRUE(whole.failed());

    // 64 bits: most significant byte first; seven bytes are a short read that consumes nothing.
    byte_cursor wide(wire.data(), wire.size());
    EXPECT_EQ(wide.get_u64be(), 0x050102DEADBEEF0Aull);
    EXPECT_EQ(wide.offset(), 8u);
    byte_cursor short_one(wire.data() + 2, 7);
    EXPECT_EQ(short_one.get_u64be(), 0u);
    EXPECT_TRUE(short_one.failed());
    EXPECT_EQ(short_one.offset(), 0u);
}

} // namespace
