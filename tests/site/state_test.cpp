// Site state: connected, up and down, the tunnel device for the first site, dead gateway
// marks, and the express connector's election of a master member.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "device_part.h"
#include "fake_native.h"
#include "loop-device.h"
#include "loop-packets.h"
#include "tunnel_test.h"
#include "util.h"

namespace {

using test::clock_now;

// Drives site state changes through the site_bed fixture and checks what they do to the device, to
// the fake back end's recorded calls, to the log and to the client's notification lines. State
// gives a site one gateway at an address literal and returns whatever tunnel site_check leaves in
// s->vpn. real_device swaps the loop's dummy device for the recording back end. Election adds a
// parent with three members under the express connector and connector flags, and checks which
// member site_set_status makes master. MasterElected uses the tunnel fixture to check the login
// and master-elected frames the peer receives.
class State : public test::site_bed {
protected:
    // A site with one gateway at an address literal and its (socketless) tunnel.
    vpn* tunnel_of(site* s, const char* address = "192.0.2.1") {
        // A gateway is added only when the site has none, so a second call on the same site reuses
        // the first gateway.
        if (s->gateways.empty())
            add_gateway(s, (s->id + "-gw").c_str(), address);
        site_check(s);
        return s->vpn;
    }
    bool called(const std::string& call) {
        auto calls = test::fake().calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // The device through the recording back end, on an eventfd that never becomes readable.
    void real_device() {
        // Without the dummy flag the device code goes through the fake back end. The eventfd
        // starts at zero, so reading can start on a real descriptor that never signals.
        lp->flags &= ~LOOP_FLAG_DUMMY;
        test::fake().device_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Drops calls made while setting up, so the checks see only the calls the device caused.
        test::fake().clear_calls();
    }
    // Closes any open device and resets both fake results to success before the base tear-down, so
    // a failure case does not leave false results behind.
    void TearDown() override {
        if (loop_device_is_open(lp))
            loop_device_down(lp);
        test::fake().device_up_result = true;
        test::fake().device_init_result = true;
        test::site_bed::TearDown();
    }
};

// The first connected site opens the device with its own addresses, starts reading, stamps
// activity at the test clock and reports both addresses to the client. A second site connecting
// makes no back-end call but still sends a client line.
TEST_F(State, FirstConnectedSiteBringsTheDeviceUp) {
    real_device();
    site* s1 = add_site("s1", "10.9.0.2");
    site* s2 = add_site("s2", "10.9.0.3");
    s1->ip6 = "fd00::2";
    site_mark_connected(s1, tunnel_of(s1));
    EXPECT_TRUE(loop_device_is_open(lp));
    EXPECT_TRUE(test::device_reading(lp));
    // The call carries the IPv4 address and then the IPv6 one; a site without IPv6 shows "-", as
    // in the multi-user case.
    EXPECT_TRUE(called("device_up 10.9.0.2 fd00::2"));
    EXPECT_TRUE(lp->has_ip4);
    EXPECT_TRUE(lp->has_ip6);
    EXPECT_EQ(loop_device_last_activity(lp), clock_now());
    auto lines = client_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(R"("ip4": "10.9.0.2", "ip6": "fd00::2")"), std::string::npos);
    test::fake().clear_calls();
    site_mark_connected(s2, tunnel_of(s2));
    EXPECT_TRUE(test::fake().calls().empty());
    EXPECT_FALSE(client_lines().empty());
}

// In multi-user mode every connection addresses the device, so both sites call device_up. The
// connection's client address follows the latest site, while the loop's address stays at the first
// one.
TEST_F(State, MultiUserModeAddressesTheDeviceForEveryConnection) {
    real_device();
    lp->flags |= LOOP_FLAG_MULTI_USER;
    site* s1 = add_site("s1", "10.9.0.2");
    site* s2 = add_site("s2", "10.9.0.3");
    site_mark_connected(s1, tunnel_of(s1));
    site_mark_connected(s2, tunnel_of(s2));
    EXPECT_TRUE(called("device_up 10.9.0.2 -"));
    EXPECT_TRUE(called("device_up 10.9.0.3 -"));
    // Sixteen bytes hold the longest dotted IPv4 text: 15 characters plus the terminator.
    char text[16];
    inet_ntop(AF_INET, &conn->client_ip4, text, sizeof text);
    EXPECT_STREQ(text, "10.9.0.3");
    inet_ntop(AF_INET, &lp->ip4, text, sizeof text);
    EXPECT_STREQ(text, "10.9.0.2"); // the service keeps the first
}

// Each case fails one device step, either init or up, and expects its own log line. Both end the
// same way: the tunnel is set closing with a general error, and the gateway keeps its single
// queued attempt instead of being marked dead.
TEST_F(State, DeviceFailureClosesTheTunnelNotDeadWithCode13) {
    struct failure_case {
        bool init_ok, up_ok;
        const char* line;
    };
    for (const failure_case& c : {failure_case{false, true, "Failed to initiate tun device"},
                                  failure_case{true, false, "device_up failed"}}) {
        real_device();
        test::fake().device_init_result = c.init_ok;
        test::fake().device_up_result = c.up_ok;
        site* s = add_site("s1");
        vpn* v = tunnel_of(s);
        gateway* gw = s->gateway;
        site_mark_connected(s, v);
        EXPECT_NE(log_text().find(c.line), std::string::npos) << c.line;
        EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
        EXPECT_EQ(s->reason, "Failed to assign IP to tun device");
        EXPECT_EQ(s->code, ERROR_CODE_GENERAL);
        // Not dead: the same address is tried again.
        ASSERT_EQ(gw->queue.size(), 1u);
        // The retried attempt carries a TCP timeout of 10.
        EXPECT_EQ(gw->queue.front().tcp_timeout_s, 10);
        EXPECT_FALSE(lp->has_ip4);
        // After turn(), any open device is closed and the site is unlisted before it is freed, so
        // the second case can add a fresh "s1".
        turn();
        if (loop_device_is_open(lp))
            loop_device_down(lp);
        dep->sites.clear();
        site_free(s);
    }
}

// A dead close with dead_mark::address and no queued attempt still stamps last_tried at the test
// clock and logs the gateway dead. The site goes down with the given reason, and no client line is
// written.
TEST_F(State, DeadCloseWithAnEmptyQueueStillMarksTheGateway) {
    site* s = add_site("s1");
    gateway* gw = add_gateway(s, "g1", "gw.test");
    s->gateway = gw;
    s->status = SITE_STATUS_CONNECTING;
    site_mark_down(s, "Dead connection detected", dead_mark::address, false);
    EXPECT_EQ(gw->last_tried, clock_now());
    EXPECT_NE(log_text().find("[s1] gw g1 marked dead"), std::string::npos);
    EXPECT_EQ(s->status, SITE_STATUS_DOWN);
    EXPECT_EQ(s->reason, "Dead connection detected");
    EXPECT_TRUE(client_lines().empty());
}

TEST_F(State, UpClearsHealthStartsTheOtherSitesAndNotifies) {
    site* s1 = add_site("s1");
    site* s2 = add_site("s2");
    vpn* v = tunnel_of(s1);
    add_gateway(s2, "g2", "gw2.test");
    s1->gateway->apps_total = 4;
    s1->gateway->apps_unhealthy = 2;
    s1->gateway->apphealth_time = clock_now();
    v->flags |= VPN_FLAG_CONNECTED | VPN_FLAG_READY;
    (void)client_lines();
    // s1's tunnel is connected and ready. Marking it up clears its gateway's unhealthy count and
    // health time, and starts the look-up for idle s2's gateway.
    site_mark_up(s1);
    EXPECT_EQ(s1->status, SITE_STATUS_UP);
    EXPECT_EQ(s1->gateway->apps_unhealthy, 0u);
    EXPECT_EQ(s1->gateway->apphealth_time, 0u);
    ASSERT_EQ(lookups.size(), 1u); // the idle site started its gateway's look-up
    EXPECT_EQ(lookups[0].host, "gw2.test");
    auto lines = client_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("s1": {"gw-id": "s1-gw", "host": "192.0.2.1", "ip": "192.0.2.1", )"
                            R"("status": "up"})"),
              std::string::npos)
        << lines[0];
    // A null site must be accepted.
    site_mark_up(nullptr);
}

// Parent "p" with members X, Y and Z. Both express connector and connector flags are set, because
// the election needs the express flag.
class Election : public test::site_bed {
protected:
    site* parent = nullptr;
    std::vector<site*> members;

    void SetUp() override {
        test::site_bed::SetUp();
        lp->flags |= LOOP_FLAG_EXPRESS_CONNECTOR | LOOP_FLAG_CONNECTOR;
        parent = add_site("p");
        for (const char* id : {"X", "Y", "Z"}) {
            site* m = add_site(id);
            m->parent = parent;
            members.push_back(m);
        }
    }
    // A hand-made tunnel: the election only looks whether a member has one.
    void give_tunnel(site* m) { (void)test::add_vpn(m, VPN_FLAG_STARTED | VPN_FLAG_CLOSED); }
    void TearDown() override {
        for (site* m : members)
            m->vpn = nullptr;
        test::site_bed::TearDown();
    }
};

// Z going down elects nobody useful, Y connecting becomes master, X coming up takes over, and X
// going down hands the mastership back to Y with the parent connecting.
TEST_F(Election, MasterGoesDownAndTheBestMemberTakesOver) {
    site *x = members[0], *y = members[1], *z = members[2];
    site_set_status(z, SITE_STATUS_DOWN);
    site_set_status(y, SITE_STATUS_CONNECTING);
    EXPECT_EQ(parent->master, y);
    site_set_status(x, SITE_STATUS_CONNECTING);
    site_set_status(x, SITE_STATUS_UP);
    // An up member replaces a connecting master, and the parent's status follows the master's.
    EXPECT_EQ(parent->master, x);
    EXPECT_EQ(parent->status, SITE_STATUS_UP);
    parent->recent_ids = {"1", "2"};

    site_set_status(x, SITE_STATUS_DOWN);
    EXPECT_EQ(parent->master, y);
    EXPECT_EQ(parent->status, SITE_STATUS_CONNECTING);
    // A handover between members keeps the parent's recent ids; only losing every member clears
    // them.
    EXPECT_EQ(parent->recent_ids.size(), 2u);

    // Y coming up later keeps the mastership it has: nothing is sent.
    give_tunnel(y);
    // Y has a tunnel and has sent its login, but coming up while already master sends nothing; the
    // message waits for site_send_master_elect_maybe.
    y->login_sent = 1;
    site_set_status(y, SITE_STATUS_UP);
    EXPECT_EQ(parent->master, y);
    EXPECT_FALSE(y->master_elected_sent);
    // The next "send-to" tells its gateway.
    site_send_master_elect_maybe(y);
    EXPECT_TRUE(y->master_elected_sent);
    site_send_master_elect_maybe(y); // once per mastership
    EXPECT_TRUE(y->master_elected_sent);

    // A member coming up beside an up master does not take over.
    site_set_status(x, SITE_STATUS_UP);
    EXPECT_EQ(parent->master, y);

    // Every member down: no master, and the recent ids go.
    for (site* m : members)
        site_set_status(m, SITE_STATUS_DOWN);
    // With no member left the parent has no master and is down, and the former master's login and
    // elected flags are reset.
    EXPECT_EQ(parent->master, nullptr);
    EXPECT_EQ(parent->status, SITE_STATUS_DOWN);
    EXPECT_TRUE(parent->recent_ids.empty());
    EXPECT_FALSE(y->login_sent);
    EXPECT_FALSE(y->master_elected_sent);
}

// Unlike Y in the previous test, a member that is already up, with a tunnel and its login sent, is
// told at the moment it inherits the mastership.
TEST_F(Election, AnUpLoggedInMemberThatBecomesMasterIsToldAtOnce) {
    site *x = members[0], *y = members[1];
    site_set_status(x, SITE_STATUS_UP);
    give_tunnel(y);
    y->login_sent = 1;
    site_set_status(y, SITE_STATUS_UP);
    EXPECT_EQ(parent->master, x);
    EXPECT_FALSE(y->master_elected_sent);
    site_set_status(x, SITE_STATUS_DOWN);
    EXPECT_EQ(parent->master, y);
    EXPECT_TRUE(y->master_elected_sent);
}

// Without the express flag no member is elected. With it, a status change of the parent itself,
// which has no parent, elects nothing either.
TEST_F(Election, NotAMemberOrNotExpressModeHoldsNoElection) {
    site* x = members[0];
    lp->flags &= ~LOOP_FLAG_EXPRESS_CONNECTOR;
    site_set_status(x, SITE_STATUS_UP);
    EXPECT_EQ(parent->master, nullptr);
    lp->flags |= LOOP_FLAG_EXPRESS_CONNECTOR;
    site_set_status(parent, SITE_STATUS_CONNECTING);
    EXPECT_EQ(parent->master, nullptr);
}

// Releasing a member or its parent leaves no link naming it.
TEST_F(Election, ReleasedMembersLeaveNoLinks) {
    site *x = members[0], *y = members[1];
    site_set_status(x, SITE_STATUS_UP);
    ASSERT_EQ(parent->master, x);
    // Each site is unlisted from the deployment before site_free. Freeing the master clears
    // parent->master, and freeing the parent clears the remaining members' parent links.
    dep->sites.erase(std::find(dep->sites.begin(), dep->sites.end(), x));
    // Also dropped from members, because TearDown writes to every member.
    members.erase(members.begin());
    site_free(x);
    EXPECT_EQ(parent->master, nullptr);
    dep->sites.erase(std::find(dep->sites.begin(), dep->sites.end(), parent));
    site_free(parent);
    EXPECT_EQ(y->parent, nullptr);
}

class MasterElected : public test::tunnel_test {};

// The message on the wire, and the login a member gets when it connects.
TEST_F(MasterElected, LoginOnConnectAndTheMasterElectedMessage) {
    // The fixture's site s gets a parent whose login message s sends as soon as it connects.
    lp->flags |= LOOP_FLAG_EXPRESS_CONNECTOR | LOOP_FLAG_CONNECTOR;
    site* parent = add_site("p");
    s->parent = parent;
    parent->login_msg = R"({"jsonrpc":"2.0","method":"login","params":{}})";
    connect();
    ASSERT_TRUE(v->flags & VPN_FLAG_CONNECTED);
    EXPECT_TRUE(s->login_sent);
    std::string login = parent->login_msg;
    // A five-byte header precedes the JSON, and its length byte holds the text size plus one.
    std::vector<uint8_t> expected_login = {0xFA, 7, 0, static_cast<uint8_t>(login.size() + 1), 0};
    expected_login.insert(expected_login.end(), login.begin(), login.end());
    EXPECT_EQ(peer->received(), (std::vector<std::vector<uint8_t>>{expected_login}));
    // READY from the gateway brings s up, and that makes it master.
    deliver(test::ctrl_msg(VPN_SUBTYPE_READY, {}));
    EXPECT_EQ(parent->master, s);
    site_send_master_elect_maybe(s);
    peer->pump();
    const std::string elected =
        R"({"jsonrpc":"2.0","method":"master-elected","params":{},"id":4242424242})";
    // Checks the size so that the header's length byte, 71 plus one, stays right if the text is
    // edited.
    ASSERT_EQ(elected.size(), 71u);
    std::vector<uint8_t> msg = {0xFA, 7, 0, 72, 0};
    msg.insert(msg.end(), elected.begin(), elected.end());
    auto got = peer->received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), msg);
    EXPECT_TRUE(s->master_elected_sent);
    s->parent = nullptr;
}

} // namespace
