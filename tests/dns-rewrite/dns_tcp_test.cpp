// DNS over TCP through the filter: the client's handshake answered by the filter, the
// connection made to the server of the first question's domain, and every later segment shifted
// into the other end's numbers, both ways. Every segment the filter makes or changes has its
// checksums checked by the tests' own routine.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "dns-rewrite.h"
#include "dns-tcp.h"
#include "packets.h"

namespace {

using test::be16;
using test::be32;
using test::bytes;
using test::tcp_segment;

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;
constexpr uint16_t PORT = 40001;
constexpr uint32_t CLIENT_ISN = 0xFFFFFF00; // the client's numbers wrap during the exchange
constexpr uint32_t SERVER_ISN = 0x10203040;
const bytes MSS_1360 = {2, 4, 0x05, 0x50};
// What a resolver's SYN offers besides: window scaling, SACK and timestamps.
const bytes SYN_OPTIONS = {2, 4, 0x05, 0x50, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};

struct family_case {
    const char* what;
    const char* client;
    const char* asked; // one of the deployment's servers
    const char* split; // the server of example.com
};

const family_case FAMILIES[] = {
    {"IPv4", "100.64.0.2", "10.0.0.53", "10.1.1.1"},
    {"IPv6", "fd10::2", "fd00::53", "fd01::1"},
};

size_t ip_header(const bytes& p) {
    return (p[0] >> 4) == 4 ? 20 : 40;
}
bytes src_of(const bytes& p) {
    size_t at = (p[0] >> 4) == 4 ? 12 : 8, n = (p[0] >> 4) == 4 ? 4 : 16;
    return bytes(p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + n));
}
bytes dst_of(const bytes& p) {
    size_t at = (p[0] >> 4) == 4 ? 16 : 24, n = (p[0] >> 4) == 4 ? 4 : 16;
    return bytes(p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + n));
}
bytes addr(const char* text) {
    return std::string(text).find(':') != std::string::npos ? test::addr6(text) : test::addr4(text);
}
uint32_t seq_of(const bytes& p) {
    return be32(p, ip_header(p) + 4);
}
uint32_t ack_of(const bytes& p) {
    return be32(p, ip_header(p) + 8);
}
uint8_t flags_of(const bytes& p) {
    return p[ip_header(p) + 13];
}
bytes payload_of(const bytes& p) {
    size_t at = ip_header(p) + size_t{static_cast<uint8_t>(p[ip_header(p) + 12] >> 4)} * 4;
    return bytes(p.begin() + static_cast<long>(at), p.end());
}

bytes question(const char* name, uint16_t id = 0x7171) {
    test::dns_message m;
    m.id = id;
    m.names = {name};
    return test::with_length(test::dns(m));
}

class DnsTcp : public ::testing::TestWithParam<family_case> {
protected:
    uint64_t now = 1000;
    dns_rewrite* filter = nullptr;
    const family_case& fc = GetParam();

    void SetUp() override {
        make("dns.server.10.1.1.1.example.com,dns.server.fd01::1.example.com");
    }
    void TearDown() override { dns_rewrite_destroy(filter); }
    void make(const char* domains) {
        dns_rewrite_destroy(filter);
        filter = dns_rewrite_create("10.0.0.53,fd00::53", domains, "");
        ASSERT_NE(filter, nullptr);
        dns_rewrite_set_clock(
            filter, [](void* self) { return static_cast<DnsTcp*>(self)->now; }, this);
    }

    int request(bytes& p) {
        return dns_rewrite_request(filter, p.data(), static_cast<uint16_t>(p.size()));
    }
    int reply(bytes& p) {
        return dns_rewrite_reply(filter, p.data(), static_cast<uint16_t>(p.size()));
    }
    bytes take_device() {
        const uint8_t* d = nullptr;
        uint16_t n = 0;
        dns_rewrite_get_reply_packet(filter, &d, &n);
        return d == nullptr ? bytes{} : bytes(d, d + n);
    }
    bytes take_tunnel() {
        const uint8_t* d = nullptr;
        uint16_t n = 0;
        dns_rewrite_get_tunnel_packet(filter, &d, &n);
        return d == nullptr ? bytes{} : bytes(d, d + n);
    }
    bytes from_client(uint32_t seq, uint32_t ack, uint8_t flags, const bytes& payload = {},
                      const bytes& options = {}) {
        return test::tcp(fc.client, fc.asked, PORT, 53,
                         tcp_segment{seq, ack, flags, 64240, options, payload});
    }
    bytes from(const char* server, uint32_t seq, uint32_t ack, uint8_t flags,
               const bytes& payload = {}, const bytes& options = {}) {
        return test::tcp(server, fc.client, 53, PORT,
                         tcp_segment{seq, ack, flags, 65160, options, payload});
    }

    // The client's handshake with the filter; the first sequence number the filter gave it.
    uint32_t handshake() {
        bytes syn = from_client(CLIENT_ISN, 0, SYN, {}, SYN_OPTIONS);
        EXPECT_EQ(request(syn), 1);
        bytes synack = take_device();
        EXPECT_FALSE(synack.empty());
        if (synack.empty())
            return 0;
        uint32_t ours = seq_of(synack);
        bytes ack = from_client(CLIENT_ISN + 1, ours + 1, ACK);
        EXPECT_EQ(request(ack), 1);
        EXPECT_TRUE(take_device().empty());
        EXPECT_TRUE(take_tunnel().empty());
        return ours;
    }

    // Handshake, first question, the server's SYN-ACK: the connection as spliced.
    uint32_t splice(const char* name, const char* server) {
        uint32_t ours = handshake();
        bytes q = from_client(CLIENT_ISN + 1, ours + 1, ACK | PSH, question(name));
        EXPECT_EQ(request(q), 1);
        bytes syn = take_tunnel();
        EXPECT_FALSE(syn.empty());
        bytes synack = from(server, SERVER_ISN, CLIENT_ISN + 1, SYN | ACK, {}, MSS_1360);
        EXPECT_EQ(reply(synack), 1);
        EXPECT_FALSE(take_tunnel().empty());
        return ours;
    }
};

INSTANTIATE_TEST_SUITE_P(Families, DnsTcp, ::testing::ValuesIn(FAMILIES),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_P(DnsTcp, TheFilterAnswersTheHandshakeAsTheServerAsked) {
    bytes syn = from_client(CLIENT_ISN, 0, SYN, {}, SYN_OPTIONS);
    bytes sent = syn;
    ASSERT_EQ(request(syn), 1);
    EXPECT_EQ(syn, sent);
    EXPECT_TRUE(take_tunnel().empty()); // nothing goes out before a question names a server
    bytes synack = take_device();
    ASSERT_FALSE(synack.empty());
    EXPECT_TRUE(test::tcp_checksums_hold(synack)) << test::hex(synack);
    EXPECT_EQ(src_of(synack), addr(fc.asked));
    EXPECT_EQ(dst_of(synack), addr(fc.client));
    EXPECT_EQ(be16(synack, ip_header(synack)), 53);
    EXPECT_EQ(be16(synack, ip_header(synack) + 2), PORT);
    EXPECT_EQ(flags_of(synack), SYN | ACK);
    EXPECT_EQ(ack_of(synack), CLIENT_ISN + 1);
    // Only the segment size is offered back: the server's own options are not known yet.
    size_t options = size_t{static_cast<uint8_t>(synack[ip_header(synack) + 12] >> 4)} * 4 - 20;
    ASSERT_EQ(options, 4u);
    EXPECT_EQ(bytes(synack.begin() + static_cast<long>(ip_header(synack) + 20),
                    synack.begin() + static_cast<long>(ip_header(synack) + 24)),
              MSS_1360);

    // The SYN again gets the same answer; a SYN with new numbers is a new connection.
    bytes again = from_client(CLIENT_ISN, 0, SYN, {}, SYN_OPTIONS);
    ASSERT_EQ(request(again), 1);
    EXPECT_EQ(take_device(), synack);
    bytes other = from_client(CLIENT_ISN + 5000, 0, SYN, {}, SYN_OPTIONS);
    ASSERT_EQ(request(other), 1);
    EXPECT_EQ(ack_of(take_device()), CLIENT_ISN + 5001);
}

TEST_P(DnsTcp, ASplitQuestionConnectsToItsServerAndTheAnswerComesFromTheServerAsked) {
    uint32_t ours = handshake();
    bytes q = question("www.example.com");
    bytes first = from_client(CLIENT_ISN + 1, ours + 1, ACK | PSH, q);
    ASSERT_EQ(request(first), 1);
    EXPECT_TRUE(take_device().empty());
    bytes syn = take_tunnel();
    ASSERT_FALSE(syn.empty());
    EXPECT_TRUE(test::tcp_checksums_hold(syn)) << test::hex(syn);
    EXPECT_EQ(src_of(syn), addr(fc.client));
    EXPECT_EQ(dst_of(syn), addr(fc.split));
    EXPECT_EQ(be16(syn, ip_header(syn)), PORT);
    EXPECT_EQ(flags_of(syn), SYN);
    EXPECT_EQ(seq_of(syn), CLIENT_ISN);

    // The server's answer to the SYN is the filter's; the question follows it to the server.
    bytes synack = from(fc.split, SERVER_ISN, CLIENT_ISN + 1, SYN | ACK, {}, MSS_1360);
    ASSERT_EQ(reply(synack), 1);
    bytes data = take_tunnel();
    ASSERT_FALSE(data.empty());
    EXPECT_TRUE(test::tcp_checksums_hold(data)) << test::hex(data);
    EXPECT_EQ(dst_of(data), addr(fc.split));
    EXPECT_EQ(seq_of(data), CLIENT_ISN + 1);
    EXPECT_EQ(ack_of(data), SERVER_ISN + 1);
    EXPECT_EQ(flags_of(data), ACK | PSH);
    EXPECT_EQ(payload_of(data), q);

    // The answer: from the server asked, in the numbers the client was given.
    bytes a = test::with_length(bytes(600, 0x5A));
    bytes answer =
        from(fc.split, SERVER_ISN + 1, CLIENT_ISN + 1 + uint32_t(q.size()), ACK | PSH, a);
    ASSERT_EQ(reply(answer), 0);
    EXPECT_TRUE(test::tcp_checksums_hold(answer)) << test::hex(answer);
    EXPECT_EQ(src_of(answer), addr(fc.asked));
    EXPECT_EQ(seq_of(answer), ours + 1);
    EXPECT_EQ(ack_of(answer), CLIENT_ISN + 1 + q.size());
    EXPECT_EQ(payload_of(answer), a);

    // The client's acknowledgement and close reach the server in its numbers, and its close too.
    uint32_t after = ours + 1 + uint32_t(a.size());
    bytes fin = from_client(CLIENT_ISN + 1 + uint32_t(q.size()), after, ACK | FIN);
    ASSERT_EQ(request(fin), 0);
    EXPECT_TRUE(test::tcp_checksums_hold(fin)) << test::hex(fin);
    EXPECT_EQ(dst_of(fin), addr(fc.split));
    EXPECT_EQ(ack_of(fin), SERVER_ISN + 1 + a.size());
    bytes server_fin = from(fc.split, SERVER_ISN + 1 + uint32_t(a.size()),
                            CLIENT_ISN + 2 + uint32_t(q.size()), ACK | FIN);
    ASSERT_EQ(reply(server_fin), 0);
    EXPECT_EQ(src_of(server_fin), addr(fc.asked));
    EXPECT_EQ(seq_of(server_fin), after);
    bytes last = from_client(CLIENT_ISN + 2 + uint32_t(q.size()), after + 1, ACK);
    ASSERT_EQ(request(last), 0);
    EXPECT_EQ(ack_of(last), SERVER_ISN + 2 + a.size());
    EXPECT_TRUE(test::tcp_checksums_hold(last));
}

// Which server a connection goes to: the first question's, by the rules of a UDP query.
TEST_P(DnsTcp, TheFirstQuestionChoosesTheServer) {
    struct row {
        const char* what;
        bytes payload;
        bool split;
    };
    bytes two_pieces = question("www.example.com");
    two_pieces.resize(2); // the length alone: no question to read
    test::dns_message notify;
    notify.names = {"www.example.com"};
    notify.flags = 0x2000; // operation code 4: not a standard query
    const row rows[] = {
        {"a name in the split domain", question("a.b.example.com"), true},
        {"the split domain itself", question("example.com"), true},
        {"a name outside it", question("other.example"), false},
        {"a name that only ends like it", question("badexample.com"), false},
        {"only the length", two_pieces, false},
        {"not a standard query", test::with_length(test::dns(notify)), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        make("dns.server.10.1.1.1.example.com,dns.server.fd01::1.example.com");
        uint32_t ours = handshake();
        bytes first = from_client(CLIENT_ISN + 1, ours + 1, ACK | PSH, r.payload);
        ASSERT_EQ(request(first), 1);
        bytes syn = take_tunnel();
        ASSERT_FALSE(syn.empty());
        EXPECT_EQ(dst_of(syn), addr(r.split ? fc.split : fc.asked));
    }
}

// Segments the filter has no business with pass as they are.
TEST_P(DnsTcp, OtherSegmentsPassUnchanged) {
    struct row {
        const char* what;
        const char* domains;
        bytes packet;
    };
    bytes syn_opts = SYN_OPTIONS;
    const row rows[] = {
        {"no domain has a server of its own", "corp.example",
         test::tcp(fc.client, fc.asked, PORT, 53,
                   tcp_segment{CLIENT_ISN, 0, SYN, 64240, syn_opts, {}})},
        {"a server that is not the deployment's", nullptr,
         test::tcp(fc.client, fc.split, PORT, 53,
                   tcp_segment{CLIENT_ISN, 0, SYN, 64240, syn_opts, {}})},
        {"another port", nullptr,
         test::tcp(fc.client, fc.asked, PORT, 853,
                   tcp_segment{CLIENT_ISN, 0, SYN, 64240, syn_opts, {}})},
        {"a segment of no connection the filter made", nullptr,
         test::tcp(fc.client, fc.asked, PORT, 53,
                   tcp_segment{CLIENT_ISN + 1, 77, ACK, 64240, {}, {1, 2}})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        make(r.domains != nullptr
                 ? r.domains
                 : "dns.server.10.1.1.1.example.com,dns.server.fd01::1.example.com");
        bytes p = r.packet;
        EXPECT_EQ(request(p), 0);
        EXPECT_EQ(p, r.packet);
        EXPECT_TRUE(take_device().empty());
        EXPECT_TRUE(take_tunnel().empty());
    }
    // From a server, without a connection of the filter's: as it came.
    bytes back = from(fc.split, SERVER_ISN, CLIENT_ISN + 1, SYN | ACK);
    bytes sent = back;
    EXPECT_FALSE(dns_rewrite_takes_tcp(filter, back.data(), static_cast<uint16_t>(back.size())));
    EXPECT_EQ(reply(back), 0);
    EXPECT_EQ(back, sent);
}

TEST_P(DnsTcp, AServerThatRefusesResetsTheClientsConnection) {
    uint32_t ours = handshake();
    bytes first = from_client(CLIENT_ISN + 1, ours + 1, ACK | PSH, question("www.example.com"));
    ASSERT_EQ(request(first), 1);
    ASSERT_FALSE(take_tunnel().empty());
    bytes refused = from(fc.split, 0, CLIENT_ISN + 1, RST | ACK);
    EXPECT_TRUE(
        dns_rewrite_takes_tcp(filter, refused.data(), static_cast<uint16_t>(refused.size())));
    ASSERT_EQ(reply(refused), 0);
    EXPECT_TRUE(test::tcp_checksums_hold(refused)) << test::hex(refused);
    EXPECT_EQ(src_of(refused), addr(fc.asked));
    EXPECT_EQ(flags_of(refused), RST);
    EXPECT_EQ(seq_of(refused), ours + 1);
    // The connection is gone: the next segment is no longer the filter's.
    bytes late = from(fc.split, SERVER_ISN, CLIENT_ISN + 1, SYN | ACK);
    EXPECT_EQ(reply(late), 0);
}

// Losses are made good by the ends' own repeats: the client's data again brings the SYN again,
// the server's SYN-ACK again is left to the client's next repeat, which now passes spliced.
TEST_P(DnsTcp, RepeatsMakeGoodWhatWasLost) {
    uint32_t ours = handshake();
    bytes q = question("www.example.com");
    bytes first = from_client(CLIENT_ISN + 1, ours + 1, ACK | PSH, q);
    ASSERT_EQ(request(first), 1);
    bytes syn = take_tunnel();
    bytes repeat = from_client(CLIENT_ISN + 1, ours + 1, ACK | PSH, q);
    ASSERT_EQ(request(repeat), 1);
    EXPECT_EQ(take_tunnel(), syn);

    bytes synack = from(fc.split, SERVER_ISN, CLIENT_ISN + 1, SYN | ACK);
    ASSERT_EQ(reply(synack), 1);
    ASSERT_FALSE(take_tunnel().empty());
    bytes synack_again = from(fc.split, SERVER_ISN, CLIENT_ISN + 1, SYN | ACK);
    ASSERT_EQ(reply(synack_again), 1);
    EXPECT_TRUE(take_tunnel().empty());
    bytes third = from_client(CLIENT_ISN + 1, ours + 1, ACK | PSH, q);
    ASSERT_EQ(request(third), 0);
    EXPECT_EQ(dst_of(third), addr(fc.split));
    EXPECT_EQ(ack_of(third), SERVER_ISN + 1);
    EXPECT_TRUE(test::tcp_checksums_hold(third));
}

TEST_P(DnsTcp, ClosedConnectionsAreDroppedAfterSomeSecondsIdleOnesAfterMinutes) {
    splice("www.example.com", fc.split);
    bytes data = from(fc.split, SERVER_ISN + 1, CLIENT_ISN + 1, ACK, {1});
    EXPECT_TRUE(dns_rewrite_takes_tcp(filter, data.data(), static_cast<uint16_t>(data.size())));
    now += 119;
    bytes p = data;
    ASSERT_EQ(reply(p), 0);
    EXPECT_NE(p, data); // still spliced: seen 119 s after the last segment
    now += 121;
    p = data;
    ASSERT_EQ(reply(p), 0);
    EXPECT_EQ(p, data); // idle for 121 s: gone
    EXPECT_FALSE(dns_rewrite_takes_tcp(filter, data.data(), static_cast<uint16_t>(data.size())));

    splice("www.example.com", fc.split);
    bytes rst = from(fc.split, SERVER_ISN + 1, CLIENT_ISN + 1, RST);
    ASSERT_EQ(reply(rst), 0);
    now += 6;
    p = data;
    ASSERT_EQ(reply(p), 0);
    EXPECT_EQ(p, data);
}

// The table of connections is bounded: the one idle longest makes room for a new one.
TEST(DnsTcpFlows, AtMostSixtyFourConnectionsTheOldestMakesRoom) {
    dns_tcp_flows flows;
    auto route = [](const void*, int, const uint8_t*, const uint8_t*, size_t, uint8_t*) {};
    uint8_t out[2048];
    uint16_t out_len = 0;
    for (uint16_t i = 0; i < dns_tcp_flows::MAX_FLOWS + 8; ++i) {
        bytes syn = test::tcp("100.64.0.2", "10.0.0.53", static_cast<uint16_t>(20000 + i), 53,
                              tcp_segment{1000u + i, 0, SYN, 64240, {}, {}});
        ASSERT_EQ(flows.from_client(syn.data(), syn.size(), 100 + i, route, nullptr, out,
                                    sizeof out, &out_len),
                  dns_tcp_flows::verdict::taken);
        EXPECT_EQ(out_len, 44); // a SYN-ACK with the segment-size option
        EXPECT_LE(flows.size(), dns_tcp_flows::MAX_FLOWS);
    }
    EXPECT_EQ(flows.size(), dns_tcp_flows::MAX_FLOWS);
    // The first eight went; a segment of the first is no longer taken, one of the last is.
    bytes old_ack = test::tcp("100.64.0.2", "10.0.0.53", 20000, 53, tcp_segment{1001, 1, ACK});
    EXPECT_EQ(flows.from_client(old_ack.data(), old_ack.size(), 200, route, nullptr, out,
                                sizeof out, &out_len),
              dns_tcp_flows::verdict::pass);
    bytes new_ack = test::tcp("100.64.0.2", "10.0.0.53", 20000 + 70, 53, tcp_segment{1071, 1, ACK});
    EXPECT_EQ(flows.from_client(new_ack.data(), new_ack.size(), 200, route, nullptr, out,
                                sizeof out, &out_len),
              dns_tcp_flows::verdict::taken);
}

} // namespace
