// The gateway's STATISTICS messages as the client program hears them ("server-stats"), against
// the test gateway; and the decoding and the byte-count texts on their own, for what the gateway
// cannot send (names that fill their field, messages cut short).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel_bed.h"
#include "tunnel_test.h"
#include "vpn-statistics.h"

namespace {

using std::chrono::seconds;

class Statistics : public test::tunnel_bed {};

// Every field lands under its own key in the order of the notification; the byte counts become
// texts in binary units (whole multiples without a decimal, others rounded in single precision);
// the round-trip values are shown in thousandths; the entitlement shown is the last one with
// hits. Ids and names are escaped. Messages with another length field are ignored, and the next
// good one, with all entitlements at 0, shows an empty object.
TEST_F(Statistics, TheGatewaysFiguresReachTheClientAsServerStats) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(deploy_and_wait(client, {.site = "s\"1"}));

    ASSERT_TRUE(gw->command(
        "stats max_rtt=2500000 min_rtt=1000 avg_rtt=15000000 ssl-bytes-read=0,512,1024 "
        "ssl-bytes-written=1536,1048575,1048576 tun-bytes-read=1500000,3221225473 "
        "tun-bytes-written=18446744073709551615,1152921504606846976 ssl-packet-read=1,2,3 "
        "ssl-packet-written=4,5,6 tun-packets-read=7,8 tun-packets-written=9,10 "
        "ctrl-msgs-read=11 ctrl-msgs-written=12 approx-mem-usage=13 acl-rules=21 "
        "acl-rules-monitor=22 acl-rules-url-access=23 tpf-ipv4-rules=24 tpf-ipv6-rules=25 "
        "tpf-ipv4-connection-states=26 tpf-ipv6-connection-states=27 acl-rules-size=28 "
        "tpf-ipv4-rules-size=29 tpf-ipv6-rules-size=30 tpf-ipv4-connection-states-size=31 "
        "tpf-ipv6-connection-states-size=4294967295 entitlement0=alpha:5:1 "
        "entitlement1=beta:0:9 entitlement2=ga\"mma:7:2 entitlement3=delta:0:3"))
        << logs();
    auto line = notification_line(client, "server-stats");
    ASSERT_TRUE(line) << logs();
    EXPECT_EQ(
        *line,
        R"({ "jsonrpc": "2.0", "method": "server-stats","params": {"site-id": "s\"1",)"
        R"("stats": {"max_rtt": 2.500,"min_rtt": 0.001,"avg_rtt": 1.500,)"
        R"("ssl-bytes-read": ["0", "512 B", "1 KiB"],)"
        R"("ssl-bytes-written": ["1.5 KiB", "1024.0 KiB", "1 MiB"],)"
        R"("tun-bytes-read": ["1.4 MiB", "3.0 GiB"],)"
        R"("tun-bytes-written": ["16.0 EiB", "1 EiB"],)"
        R"("ssl-packet-read": [1, 2, 3],"ssl-packet-written": [4, 5, 6],)"
        R"("tun-packets-read": [7, 8],"tun-packets-written": [9, 10],)"
        R"("ctrl-msgs-read": 11,"ctrl-msgs-written": 12,"approx-mem-usage": 13,)"
        R"("acl-rules": 21,"acl-rules-monitor": 22,"acl-rules-url-access": 23,)"
        R"("tpf-ipv4-rules": 24,"tpf-ipv6-rules": 25,)"
        R"("tpf-ipv4-connection-states": 26,"tpf-ipv6-connection-states": 27,)"
        R"("acl-rules-size": 28,"tpf-ipv4-rules-size": 29,"tpf-ipv6-rules-size": 30,)"
        R"("tpf-ipv4-connection-states-size": 31,)"
        R"("tpf-ipv6-connection-states-size": 4294967295,)"
        R"("most-used-entitlements": { "name": "ga\"mma","total_hits": 7,"new_hits": 2 }}}})");
    // The client can read it.
    EXPECT_NE(test::parse_json(*line), nullptr);

    // A length field that does not match the message's size fails the check every control
    // message gets; statistics never come in FRAGMENT pieces.
    for (const char* bad : {"981", "983", "0"}) {
        ASSERT_TRUE(gw->command(std::string("stats acl-rules=1 length=") + bad)) << logs();
        EXPECT_TRUE(daemon->wait_for(std::string("[s\"1] Control message 0x01 with bad length, "
                                                 "986 / ") +
                                     bad))
            << daemon->output();
    }
    // One piece carrying a whole STATISTICS payload: subtype 1, no compression, nothing after it.
    std::string piece = "fa0803db010000000000" + std::string(981 * 2, '0');
    ASSERT_TRUE(gw->command("message " + piece)) << logs();
    EXPECT_TRUE(daemon->wait_for("[s\"1] Fragment of a message of subtype 1, discarded"))
        << daemon->output();

    ASSERT_TRUE(gw->command("stats acl-rules=2")) << logs();
    line = notification_line(client, "server-stats");
    ASSERT_TRUE(line) << logs();
    EXPECT_NE(line->find(R"("acl-rules": 2,)"), std::string::npos) << *line;
    EXPECT_NE(line->find(R"("most-used-entitlements": {  }}}})"), std::string::npos) << *line;
}

TEST(NumberText, ByteCountsInBinaryUnits) {
    struct number_case {
        uint64_t count;
        const char* text;
    };
    const number_case cases[] = {
        {0, "0"},
        {1, "1 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1 MiB"},
        {1500000, "1.4 MiB"},
        {(uint64_t{3} << 30) + 1, "3.0 GiB"},
        {uint64_t{5} << 40, "5 TiB"},
        {uint64_t{1} << 50, "1 PiB"},
        {(uint64_t{1} << 60) - 1, "1024.0 PiB"},
        {uint64_t{1} << 60, "1 EiB"},
        {uint64_t{15} << 60, "15 EiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const number_case& c : cases)
        EXPECT_EQ(get_num_str(c.count), c.text) << c.count;
}

std::vector<uint8_t> statistics_message() {
    std::vector<uint8_t> m(STATISTICS_SIZE, 0);
    m[0] = 0xFA;
    m[1] = 1;
    m[2] = STATISTICS_PAYLOAD >> 8;
    m[3] = STATISTICS_PAYLOAD & 0xff;
    return m;
}

// An entitlement name that fills its 129-byte field without a NUL is cut to 128 characters; a
// message whose length field is not 982, or that is shorter than its fixed size whatever its
// field says, is refused and leaves the stored figures as they were.
TEST(StatisticsDecode, NamesAreBoundedAndShortMessagesRefused) {
    std::vector<uint8_t> m = statistics_message();
    const size_t first_entitlement = 261;
    for (size_t i = 0; i < 129; ++i)
        m[first_entitlement + i] = 'n';
    m[first_entitlement + 129 + 7] = 9; // total_hits
    gateway_stats st{};
    ASSERT_TRUE(statistics_decode(m.data(), m.size(), st));
    EXPECT_EQ(st.entitlements[0].name, std::string(128, 'n'));
    EXPECT_EQ(st.entitlements[0].total_hits, 9u);
    EXPECT_NE(statistics_body("s", st).find("\"name\": \"" + std::string(128, 'n') + "\","),
              std::string::npos);

    gateway_stats untouched{};
    untouched.acl_rules = 77;
    EXPECT_FALSE(statistics_decode(m.data(), m.size() - 1, untouched));
    EXPECT_EQ(untouched.acl_rules, 77u);
    EXPECT_FALSE(statistics_decode(m.data(), 4, untouched));
    for (uint16_t field : {0, 981, 983, 0xffff}) {
        std::vector<uint8_t> bad = m;
        bad[2] = static_cast<uint8_t>(field >> 8);
        bad[3] = static_cast<uint8_t>(field);
        EXPECT_FALSE(statistics_decode(bad.data(), bad.size(), untouched)) << field;
    }
    EXPECT_EQ(untouched.acl_rules, 77u);
}

// A member of an express connector reports its statistics under its own id, not its parent's
// (unlike the messages it passes on for the client).
class MemberStatistics : public test::tunnel_test {};

TEST_F(MemberStatistics, AreReportedUnderTheMembersOwnId) {
    lp->flags |= LOOP_FLAG_EXPRESS_CONNECTOR;
    s->parent = add_site("p1");
    connect_ready();
    std::vector<uint8_t> m = statistics_message();
    m[216] = 3; // acl-rules
    deliver(m);
    std::vector<std::string> lines = client_lines();
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_NE(lines[0].find(R"("method": "server-stats","params": {"site-id": "s1",)"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(R"("acl-rules": 3,)"), std::string::npos) << lines[0];
}

} // namespace
