// The tunnel record's life: closing and freeing, the connection and READY deadlines, the
// heart-beat and the application-health switch, in-process against a TLS peer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock.h"
#include "tunnel_test.h"
#include "util.h"

namespace {

using test::clock_advance;
using test::clock_now;

// Adds nothing to test::tunnel_test; each test uses its helpers such as connect(),
// connect_ready(), deliver(), log_text(), log_count() and client_lines().
class VpnLifecycle : public test::tunnel_test {};

TEST_F(VpnLifecycle, HandshakeConnectsAndTellsTheClient) {
    connect();
    ASSERT_TRUE(v->flags & VPN_FLAG_CONNECTED);
    EXPECT_EQ(v->server_version.protocol, 4);
    EXPECT_EQ(v->server_version.major, 5);
    EXPECT_EQ(v->server_version.minor, 1);
    EXPECT_EQ(v->server_version.build, 7u);
    // Our own block, field by field: protocol 1 and the build's 1.0.0-1.
    EXPECT_EQ(peer->client_ext66, (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(peer->client_ext67.empty());
    EXPECT_STREQ(SSL_get_cipher_name(peer->ssl()), "ECDHE-RSA-AES256-GCM-SHA384");
    EXPECT_EQ(SSL_version(peer->ssl()), TLS1_2_VERSION);
    // One signature algorithm offered: RSA with SHA-512.
    int sign = 0, hash = 0;
    EXPECT_EQ(SSL_get_sigalgs(peer->ssl(), 0, &sign, &hash, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(sign, NID_rsaEncryption);
    EXPECT_EQ(hash, NID_sha512);
    // The handshake is expected to carry no host name for the server-name extension.
    EXPECT_EQ(SSL_get_servername(peer->ssl(), TLSEXT_NAMETYPE_host_name), nullptr);
    EXPECT_NE(log_text().find("[s1] [g1] Connected, server version: 5.1.0-7, client version: "
                              "1.0.0-1-release ("),
              std::string::npos);
    auto lines = client_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(R"("s1": {"gw-id": "g1", "host": "127.0.0.1", "ip": "127.0.0.1", )"
                                R"("protocol-version": 4, "status": "connected"})"),
              std::string::npos)
        << lines.back();
    // The client line already says "connected", yet after connect() alone the site status is still
    // SITE_STATUS_CONNECTING.
    EXPECT_EQ(s->status, SITE_STATUS_CONNECTING);
}

TEST_F(VpnLifecycle, SecondCloseOnlyLogs) {
    connect();
    (void)client_lines();
    vpn_close(v, "Closed by client", false, true, true);
    EXPECT_EQ(s->reason, "Closed by client");
    EXPECT_EQ(s->status, SITE_STATUS_DOWN);
    EXPECT_EQ(s->vpn, nullptr);
    auto first = client_lines();
    EXPECT_EQ(first.size(), 1u);
    // A close on a tunnel that is already closed keeps the first reason and sends no status line;
    // it only logs another "Closing (" line.
    vpn_close(v, "Dead connection detected", false, true, true);
    EXPECT_EQ(log_count("Closing ("), 2u);
    EXPECT_EQ(s->reason, "Closed by client");
    EXPECT_TRUE(client_lines().empty());
}

TEST_F(VpnLifecycle, CloseWithoutNotifySendsNoStatus) {
    connect();
    (void)client_lines();
    // With the last two flags false, where the previous test passes true, no status line reaches
    // the client, but the reason is still recorded.
    vpn_close(v, "Suspended", false, false, false);
    EXPECT_TRUE(client_lines().empty());
    EXPECT_EQ(s->reason, "Suspended");
}

// A close raised inside a callback of the loop's iteration must not free the record before
// its handles have closed: AddressSanitizer sees the use after free otherwise.
TEST_F(VpnLifecycle, FreedOnlyOnceItsHandlesHaveClosed) {
    connect();
    vpn_close(v, "test", false, false, false);
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSED);
    // vpn_close_maybe refuses while the handles are still closing. One NOWAIT pass of the loop
    // runs their close callbacks, and after that the record is freed and removed from the list.
    EXPECT_FALSE(vpn_close_maybe(v));
    uv_run(lp->uv, UV_RUN_NOWAIT);
    EXPECT_TRUE(vpn_close_maybe(v));
    EXPECT_TRUE(lp->vpns.empty());
    peer.reset();
}

TEST_F(VpnLifecycle, NotClosedTunnelIsNotFreed) {
    connect();
    // A tunnel without VPN_FLAG_CLOSED is kept and stays in the list.
    EXPECT_FALSE(vpn_close_maybe(v));
    EXPECT_EQ(lp->vpns.size(), 1u);
}

// One row per deadline: the flags the tunnel has when the time runs out, the seconds to wait, and
// the reason expected.
struct deadline_case {
    const char* name;
    uint32_t flags; // the tunnel's state when its deadline passes
    uint64_t after; // seconds after the start
    const char* reason;
};

class Deadline : public test::tunnel_test, public ::testing::WithParamInterface<deadline_case> {};

TEST_P(Deadline, ClosesWithItsReasonAndCode12) {
    const deadline_case& c = GetParam();
    site_check(s);
    v = s->vpn;
    ASSERT_NE(v, nullptr);
    // Only the READY case needs a finished handshake; the other cases stay before the connection.
    if (c.flags & VPN_FLAG_CONNECTED) {
        peer = std::make_unique<test::tls_peer>(v);
        peer->pump();
        ASSERT_TRUE(v->flags & VPN_FLAG_CONNECTED);
    }
    // Takes only the STARTED bit from the case and keeps the CONNECTED bit the handshake set.
    // ConnectNotDone clears STARTED, so the connection deadline applies.
    v->flags = (v->flags & ~VPN_FLAG_STARTED) | (c.flags & VPN_FLAG_STARTED);
    // Checks the exact boundary: at 9 seconds (after is 10 in every case) nothing closes, and the
    // next second closes the tunnel with the case's reason.
    clock_advance(c.after - 1);
    vpn_check_for_timeout(v);
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    clock_advance(1);
    vpn_check_for_timeout(v);
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_EQ(s->reason, c.reason);
    EXPECT_EQ(s->code, ERROR_CODE_TIMEOUT);
}

// The lambda names each instance after its row, for example
// Cases/Deadline.ClosesWithItsReasonAndCode12/NoReady.
INSTANTIATE_TEST_SUITE_P(
    Cases, Deadline,
    ::testing::Values(deadline_case{"ConnectNotDone", 0, 10, "Timeout - connection establishment"},
                      deadline_case{"HandshakeNotDone", VPN_FLAG_STARTED, 10,
                                    "Timeout - TLS handshake failed"},
                      deadline_case{"NoReady", VPN_FLAG_STARTED | VPN_FLAG_CONNECTED, 10,
                                    "Timeout - server didn't send READY"}),
    [](const ::testing::TestParamInfo<deadline_case>& info) { return info.param.name; });

TEST_F(VpnLifecycle, ZeroTimeoutsMeanNoDeadline) {
    sockaddr_storage addr{};
    addr.ss_family = AF_INET;
    // With zeros in the last two arguments, the tunnel comes out with no connection deadline, no
    // login timeout and the default ping interval of 3.
    vpn* t = vpn_create(lp, "t", "", addr, true, nullptr, nullptr, nullptr, nullptr, 1, 0, 0);
    lp->vpns.push_front(t);
    EXPECT_EQ(t->conn_deadline, 0u);
    EXPECT_EQ(t->login_timeout, 0u);
    EXPECT_EQ(t->ping_interval, 3);
    t->flags = VPN_FLAG_STARTED | VPN_FLAG_CONNECTED;
    // Even 100000 seconds later a STARTED and CONNECTED tunnel does not close, so a zero deadline
    // is never treated as passed.
    clock_advance(100000);
    vpn_check_for_timeout(t);
    EXPECT_FALSE(t->flags & VPN_FLAG_CLOSING);
}

TEST_F(VpnLifecycle, SlowHandshakeExtendsTheReadyTimeoutAndHeartBeat) {
    site_check(s);
    v = s->vpn;
    peer = std::make_unique<test::tls_peer>(v);
    // Two seconds between start and handshake count as slow. The READY wait becomes 30 s from the
    // end of the handshake, and the ping interval becomes 10 s.
    clock_advance(2); // the handshake took 2000 ms
    peer->pump();
    ASSERT_TRUE(v->flags & VPN_FLAG_CONNECTED);
    EXPECT_NE(log_text().find("[s1] Slow connection detected, extending login timeout to 30s"),
              std::string::npos);
    EXPECT_EQ(v->ping_interval, 10);
    EXPECT_EQ(v->login_timeout, clock_now() + 30);
}

TEST_F(VpnLifecycle, HeartBeatPingsTwiceThenDeclaresTheLinkDead) {
    connect_ready();
    // Timeline from here: at 2 s idle nothing is sent; at 3 s and 6 s one ping each raises unacked
    // to 1 and then 2; at 9 s, with two unanswered, the tunnel closes as dead.
    v->last_activity = clock_now();
    clock_advance(2);
    vpn_check_status(v);
    peer->pump();
    EXPECT_TRUE(peer->received().empty());
    for (uint16_t n = 1; n <= 2; ++n) {
        clock_advance(1);
        vpn_check_status(v);
        EXPECT_EQ(v->unacked, n);
        peer->pump();
        // Each round the peer gets exactly one message, the same both times.
        EXPECT_EQ(peer->received(), (std::vector<std::vector<uint8_t>>{{0xFA, 2, 0, 0}}));
        clock_advance(2);
    }
    // Bytes that are not yet a whole record are no sign of life.
    const uint8_t partial[3] = {0x17, 0x03, 0x03};
    // Three bytes of a record header leave unacked at 2 and do not refresh activity, so the next
    // tick closes.
    ssl_read_callback(v, 3, partial);
    EXPECT_EQ(v->unacked, 2);
    clock_advance(1);
    vpn_check_status(v);
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_EQ(s->reason, "Dead connection detected");
}

TEST_F(VpnLifecycle, AnyRecordRestartsTheHeartBeatCount) {
    connect_ready();
    // Three idle seconds equal the default interval, which sends the first ping.
    clock_advance(3);
    vpn_check_status(v);
    EXPECT_EQ(v->unacked, 1);
    // Any whole record, here a PONG, clears the counter and sets last_activity to the current
    // time.
    deliver(test::ctrl_msg(VPN_SUBTYPE_PONG, {}));
    EXPECT_EQ(v->unacked, 0);
    EXPECT_EQ(v->last_activity, clock_now());
}

TEST_F(VpnLifecycle, TunnelNotUpSendsNoHeartBeat) {
    connect();
    // Before READY, even 100 idle seconds bring no ping and no close.
    clock_advance(100);
    vpn_check_status(v);
    peer->pump();
    EXPECT_TRUE(peer->received().empty());
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

TEST_F(VpnLifecycle, OtherGatewaysApphealthIsForgottenAfterTenMinutes) {
    gateway* g2 = add_gateway(s, "g2", "g2.test");
    gateway* g3 = add_gateway(s, "g3", "g3.test");
    connect_ready();
    for (gateway* g : {g2, g3}) {
        g->apps_total = 5;
        g->apps_unhealthy = 2;
    }
    // The cut-off is strict. g2, at 601 s old, has its report time and unhealthy count reset to 0,
    // while g3, at exactly 600 s, keeps its count.
    clock_advance(1000);
    g2->apphealth_time = clock_now() - 601;
    g3->apphealth_time = clock_now() - 600;
    v->last_activity = 0;
    vpn_check_status(v);
    EXPECT_EQ(g2->apphealth_time, 0u);
    EXPECT_EQ(g2->apps_unhealthy, 0u);
    EXPECT_EQ(g3->apps_unhealthy, 2u);
    EXPECT_EQ(log_count("[s1] [g2] Resetting apphealth"), 1u);
    // The bare count proves that no other gateway, the current one included, was reset.
    EXPECT_EQ(log_count("Resetting apphealth"), 1u);
}

TEST_F(VpnLifecycle, ApphealthSwitchNeedsAHealthierRestedGateway) {
    gateway* g2 = add_gateway(s, "g2", "g2.test");
    connect_ready();
    // Four steps: a healthy current gateway stays; an equal count stays; a healthier g2 tried 120
    // s ago stays; 121 s ago it switches, so the rest must exceed 120 s.
    gw->apps_unhealthy = 0;
    clock_advance(200);
    vpn_check_apphealth(v); // the current gateway is healthy
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    gw->apps_unhealthy = 2;
    g2->apps_unhealthy = 2;
    vpn_check_apphealth(v); // not healthier
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    g2->apps_unhealthy = 1;
    g2->last_tried = clock_now() - 120;
    vpn_check_apphealth(v); // tried too recently
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    g2->last_tried = clock_now() - 121;
    vpn_check_apphealth(v);
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_EQ(s->reason, "Unhealthy gateway detected");
}

// A tick that closes the tunnel as dead and forgets another gateway's old report does not
// then switch away from the closed tunnel: one close, and the dead mark's tried time stays.
TEST_F(VpnLifecycle, DeadCloseIsNotFollowedByAHealthSwitchOnTheSameTick) {
    gateway* g2 = add_gateway(s, "g2", "g2.test");
    connect_ready();
    gw->apps_unhealthy = 3;
    clock_advance(1000);
    g2->apps_unhealthy = 1;
    g2->apphealth_time = clock_now() - 601;
    // Sets up one tick that meets both conditions: 100 s idle with two pings unanswered, and a
    // current gateway less healthy than g2.
    v->last_activity = clock_now() - 100;
    v->unacked = 2;
    vpn_check_status(v);
    EXPECT_EQ(g2->apphealth_time, 0u);
    EXPECT_EQ(s->reason, "Dead connection detected");
    EXPECT_EQ(log_count("Closing ("), 1u);
    // The current gateway's tried time is the dead close's own stamp. Together with the single
    // "Closing (" line, this shows no health switch followed.
    EXPECT_EQ(gw->last_tried, clock_now());
}

TEST_F(VpnLifecycle, SingleGatewayNeverSwitchesForHealth) {
    connect_ready();
    gw->apps_unhealthy = 9;
    clock_advance(1000);
    // With no second gateway there is none healthier, even at 9 unhealthy apps.
    vpn_check_apphealth(v);
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// Late reports of a closing tunnel change nothing of the site's next attempt.
TEST_F(VpnLifecycle, LateReportsLeaveTheNextAttemptAlone) {
    connect();
    vpn* old = v;
    vpn_close(old, "Closed by client", true, true, true);
    // vpn_report_site returns the site only while it is down and has no newer tunnel. It returns
    // nullptr once the status is IDLE or a new tunnel has started.
    EXPECT_EQ(vpn_report_site(old), s); // still down, no newer tunnel
    s->status = SITE_STATUS_IDLE;
    EXPECT_EQ(vpn_report_site(old), nullptr);
    s->status = SITE_STATUS_DOWN;
    // Sixty seconds on, site_check starts a fresh tunnel for the down site.
    clock_advance(60);
    site_check(s);
    ASSERT_NE(s->vpn, nullptr);
    ASSERT_NE(s->vpn, old);
    EXPECT_EQ(vpn_report_site(old), nullptr);
    s->code = 0;
    // A code from the superseded tunnel is dropped, and the site's code stays 0.
    vpn_set_site_code(old, ERROR_CODE_TIMEOUT);
    EXPECT_EQ(s->code, 0);
}

// The service's clock is far from 0, which stands for "never" in tried times and deadlines, also
// in the first minutes after boot.
TEST(Clock, RealTimesAreFarFromNever) {
    // A null source makes the clock read real time.
    clock_set_source(nullptr);
    // 315360000 seconds, so real times stay well clear of the 0 that means never.
    constexpr uint64_t ten_years_s = 10ull * 365 * 24 * 3600;
    EXPECT_GT(clock_now_seconds(), ten_years_s);
}

} // namespace
