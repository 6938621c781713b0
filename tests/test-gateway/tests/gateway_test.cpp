// The test gateway as a real process in the network test bed, driven by a tiny OpenSSL client:
// what it answers, what it logs, and every way it ends a connection.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include "certs.h"
#include "gateway_runner.h"
#include "netbed.h"
#include "spa.h"
#include "tls_client.h"
#include "util.h"
#include "wire.h"

namespace {

using test::byte_vec;
using test::gateway_config;
using test::gateway_process;
using test::netbed;
using test::tls_client;
using test::tls_client_options;
using side = netbed::side;

constexpr const char* spa_key_hex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A bed and a gateway listening on the gateway's address in it; clients connect from the
// client namespace.
class GatewayBed : public ::testing::Test {
protected:
    void start(std::vector<std::string> args = {}, bool dtls = false, std::string cert = "server") {
        gw.reset(); // the port is the same for every gateway of the bed
        gateway_config cfg;
        cfg.netns = bed.ns(side::gateway);
        cfg.tls = {std::string(netbed::gateway_ip) + ":443"};
        if (dtls)
            cfg.dtls = {std::string(netbed::gateway_ip) + ":443"};
        cfg.cert = std::move(cert);
        cfg.args = std::move(args);
        gw = std::make_unique<gateway_process>(cfg);
        ASSERT_TRUE(gw->started()) << gw->output();
    }
    tls_client_options client_options(bool dtls = false, const std::string& cert = "client") {
        tls_client_options o;
        o.address = netbed::gateway_ip;
        o.port = 443;
        o.dtls = dtls;
        o.cert_file = gw->pem(cert);
        o.key_file = gw->key(cert);
        o.ca_file = gw->pem("ca");
        o.netns_path = bed.ns_path(side::client);
        return o;
    }
    // A connected client that has seen READY and RULES_IN_PLACE.
    std::unique_ptr<tls_client> ready_client(bool dtls = false) {
        auto c = std::make_unique<tls_client>(client_options(dtls));
        std::string err;
        EXPECT_TRUE(c->connect(&err)) << err << "\n" << gw->output();
        EXPECT_TRUE(c->read_control(gw::st_ready).has_value()) << gw->output();
        EXPECT_TRUE(c->read_control(gw::st_rules_in_place).has_value()) << gw->output();
        return c;
    }

    netbed bed;
    std::unique_ptr<gateway_process> gw;
};

// The client's view and the gateway's log of one whole exchange: the handshake with the
// fixtures, extension 66 both ways, READY then RULES_IN_PLACE, a PING answered.
TEST_F(GatewayBed, HandshakeReadyRulesAndPing) {
    start();
    auto c = std::make_unique<tls_client>(client_options());
    std::string err;
    ASSERT_TRUE(c->connect(&err)) << err << "\n" << gw->output();
    EXPECT_EQ(std::string(SSL_get_cipher_name(c->ssl())), "ECDHE-RSA-AES256-GCM-SHA384");
    EXPECT_EQ(std::string(SSL_get_version(c->ssl())), "TLSv1.2");
    ASSERT_TRUE(c->server_ext66_seen());
    EXPECT_EQ(c->server_ext66(), (byte_vec{4, 0, 5, 0, 1, 0, 0, 0, 0, 0, 7}));

    std::optional<byte_vec> ready = c->read();
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, (byte_vec{0xFA, 0, 0, 0}));
    std::optional<byte_vec> rules = c->read();
    ASSERT_TRUE(rules);
    EXPECT_EQ(*rules, (byte_vec{0xFA, 4, 0, 0}));

    ASSERT_TRUE(c->write({0xFA, 2, 0, 3, 0x41, 0x42, 0x43}));
    std::optional<byte_vec> pong = c->read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, (byte_vec{0xFA, 3, 0, 3, 0x41, 0x42, 0x43}));

    auto hello = gw->wait_event("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->get("sni"), "gateway.test");
    EXPECT_EQ(hello->get("ext66"), "0100010000000000000001");
    EXPECT_EQ(hello->get("client_version"), "1:1.0.0-1");
    EXPECT_EQ(hello->get("ext67"), "absent");
    auto hs = gw->wait_event("handshake");
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->get("subject"), "CN=client.test");
    EXPECT_EQ(hs->get("issuer"), "CN=Corvale Test CA");
    EXPECT_EQ(hs->get("verify"), "0");
    auto ping = gw->wait_event("ctrl", {{"type", "PING"}});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->get("data"), "414243");
    EXPECT_EQ(ping->get("length_ok"), "1");
    EXPECT_TRUE(gw->wait_event("sent", {{"msg", "PONG"}}));
}

// The version answer: the configured block, none, an empty one or a 5-byte one.
TEST_F(GatewayBed, Extension66Knobs) {
    struct row {
        std::vector<std::string> args;
        bool seen;
        byte_vec block;
    };
    const row rows[] = {
        {{"--version", "3:6.2.1-99"}, true, {3, 0, 6, 0, 2, 0, 1, 0, 0, 0, 99}},
        {{"--ext66", "absent"}, false, {}},
        {{"--ext66", "empty"}, true, {}},
        {{"--ext66", "short"}, true, {4, 0, 5, 0, 1}},
    };
    for (const row& r : rows) {
        start(r.args);
        tls_client c(client_options());
        std::string err;
        ASSERT_TRUE(c.connect(&err)) << err;
        EXPECT_EQ(c.server_ext66_seen(), r.seen) << r.args[1];
        EXPECT_EQ(c.server_ext66(), r.block) << r.args[1];
        gw.reset();
    }
}

byte_vec hexb(const std::string& h) {
    return gw::unhex(h).value();
}

// The IP packets of a data record, each cut by its own length: a forwarding gateway packs what
// one read of its device gave into one record. Empty when the record is not packets end to end.
std::vector<byte_vec> packets_of(const byte_vec& record) {
    std::vector<byte_vec> out;
    for (size_t at = 0; at < record.size();) {
        size_t len = gw::ip_packet_length(gw::byte_view(record).subspan(at));
        if (len == 0)
            return {};
        out.emplace_back(record.begin() + static_cast<long>(at),
                         record.begin() + static_cast<long>(at + len));
        at += len;
    }
    return out;
}

// Client certificates the gateway must refuse during the handshake, each with the library's
// verification result in the log.
TEST_F(GatewayBed, RefusesBadClientCertificates) {
    start();
    struct row {
        std::string cert; // fixture name, empty: none
        long verify;
    };
    const row rows[] = {
        {"other-client", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"client-expired", X509_V_ERR_CERT_HAS_EXPIRED},
        {"", X509_V_OK},
    };
    size_t failures = 0;
    for (const row& r : rows) {
        tls_client_options o = client_options();
        if (r.cert.empty()) {
            o.cert_file.clear();
            o.key_file.clear();
        } else {
            o.cert_file = gw->pem(r.cert);
            o.key_file = gw->key(r.cert);
        }
        tls_client c(o);
        std::string err;
        EXPECT_FALSE(c.connect(&err)) << r.cert;
        auto failed = gw->wait_event("handshake-failed", {}, std::chrono::seconds(5), failures++);
        ASSERT_TRUE(failed) << r.cert << "\n" << gw->output();
        EXPECT_EQ(failed->get("verify"), std::to_string(r.verify)) << r.cert;
    }
    EXPECT_TRUE(gw->events("handshake").empty());
}

// The gateway certificate fixtures as a client that verifies them sees them.
TEST_F(GatewayBed, GatewayCertificateFixtures) {
    struct row {
        std::string cert;
        long verify; // the client's verification result
    };
    const row rows[] = {
        {"server", X509_V_OK},
        {"server-expired", X509_V_ERR_CERT_HAS_EXPIRED},
        {"server-wrong-ca", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const row& r : rows) {
        start({}, false, r.cert);
        tls_client c(client_options());
        std::string err;
        EXPECT_EQ(c.connect(&err), r.verify == X509_V_OK) << r.cert << ": " << err;
        EXPECT_EQ(SSL_get_verify_result(c.ssl()), r.verify) << r.cert;
        gw.reset();
    }
    // The certificates are RSA, signed with SHA-512.
    const test::cert_fixtures& f = test::certs();
    EXPECT_EQ(X509_get_signature_nid(f.server.cert.get()), NID_sha512WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_get_base_id(f.server.key.get()), EVP_PKEY_RSA);
}

// Held back: nothing comes until the commands send READY and RULES_IN_PLACE; a delay lets
// RULES_IN_PLACE (not delayed) come first.
TEST_F(GatewayBed, HoldAndDelay) {
    start({"--hold", "ready", "--hold", "rules"});
    tls_client c(client_options());
    std::string err;
    ASSERT_TRUE(c.connect(&err)) << err;
    ASSERT_TRUE(c.write({0xFA, 2, 0, 0}));
    ASSERT_TRUE(c.read_control(gw::st_pong));
    EXPECT_TRUE(c.skipped().empty()) << "something came before the PONG";
    ASSERT_TRUE(gw->command("ready"));
    EXPECT_EQ(c.read(), (byte_vec{0xFA, 0, 0, 0}));
    ASSERT_TRUE(gw->command("rules"));
    EXPECT_EQ(c.read(), (byte_vec{0xFA, 4, 0, 0}));

    start({"--delay-ready", "300"});
    tls_client d(client_options());
    ASSERT_TRUE(d.connect(&err)) << err;
    EXPECT_EQ(d.read(), (byte_vec{0xFA, 4, 0, 0}));
    EXPECT_EQ(d.read(), (byte_vec{0xFA, 0, 0, 0}));
}

// Each command and the records the client receives for it, byte for byte.
TEST_F(GatewayBed, CommandsSendTheirMessages) {
    start();
    auto c = ready_client();
    struct row {
        std::string command;
        std::vector<std::string> records; // hexadecimal
    };
    const row rows[] = {
        {"ping 414243", {"fa0200034142 43"}},
        {"pong", {"fa030000"}},
        {"jsonrpc {\"a\":1}", {"fa070008007b2261223a317d"}},
        {"routes", {"fa050000"}},
        {"routes 4/24/10.1.2.0 6/64/2001:db8::",
         {"fa0500190004180a010200064020010db8000000000000000000000000"}},
        {"ipstates", {"fa060000"}},
        {"ipstates 01000000aabb", {"fa0600070001000000aabb"}},
        {"apphealth 3 5", {"fa0900090000000003 00000005"}},
        {"fragments piece=6 {\"ab\":1234}",
         {"fa08000c 07 00 00000005 7b226162223a", "fa08000b 07 00 00000000 313233347d"}},
        {"message fa0a0000", {"fa0a0000"}},
        {"raw 0102", {"0102"}},
        {"packet 4500001400000000400100000a5c00020a5b0202",
         {"4500001400000000400100000a5c00020a5b0202"}},
    };
    for (const row& r : rows) {
        ASSERT_TRUE(gw->command(r.command)) << r.command << "\n" << gw->output();
        for (std::string want : r.records) {
            std::erase(want, ' ');
            std::optional<byte_vec> got = c->read();
            ASSERT_TRUE(got) << r.command;
            EXPECT_EQ(gw::hex(*got), want) << r.command;
        }
    }
    EXPECT_FALSE(gw->command("jsonrpc pad=70000")); // too long for one message
    EXPECT_FALSE(gw->command("close alert nonsense"));
    EXPECT_FALSE(gw->command("@99 ready"));
}

// Every verb reaches its own command: what it refuses, and the verb and error text of its result
// line, before a session exists and with one. The stop command ends the gateway.
TEST_F(GatewayBed, CommandsReportWhatTheyRefuse) {
    start();
    struct row {
        std::string command;
        std::string verb;
        std::string error; // empty: ok=1
    };
    auto check = [&](const row& r) {
        bool ok = gw->command(r.command);
        std::vector<test::gw_event> results = gw->events("command");
        ASSERT_FALSE(results.empty()) << r.command;
        const test::gw_event& e = results.back();
        EXPECT_EQ(ok, r.error.empty()) << r.command;
        EXPECT_EQ(e.get("verb"), r.verb) << r.command;
        EXPECT_EQ(e.get("error"), r.error) << r.command;
    };
    const row before_session[] = {
        {"ready", "ready", "no such session"},
        {"nonsense", "nonsense", "no such session"},
        {"@x ready", "@x", "bad session number"},
        {"refuse-cert sometimes", "refuse-cert",
         "usage: refuse-cert off|bad|revoked|expired|unknown-ca"},
        {"refuse-cert off", "refuse-cert", ""},
    };
    for (const row& r : before_session)
        check(r);

    auto c = ready_client();
    const row with_session[] = {
        {"nonsense", "nonsense", "unknown command"},
        {"@99 ready", "ready", "no such session"},
        {"@1 nonsense", "nonsense", "unknown command"},
        {"ready", "ready", ""},
        {"rules", "rules", ""},
        {"ping zz", "ping", "bad payload"},
        {"pong zz", "pong", "bad payload"},
        {"stats nonsense", "stats", "bad field nonsense"},
        {"jsonrpc pad=3", "jsonrpc", "pad too small"},
        {"jsonrpc pad=70000", "jsonrpc", "too long for one message: use fragments"},
        {"fragments pad=3", "fragments", "pad too small"},
        {"routes 9/x", "routes", "bad route 9/x"},
        {"routes-gen 0", "routes-gen", "usage: routes-gen [zlib] [piece=N] COUNT"},
        {"jsonrpc-flood", "jsonrpc-flood",
         "usage: jsonrpc-flood [zlib] [pad=N] [every=MS] COUNT [TEXT]"},
        {"jsonrpc-flood every=5 pad=3 1", "jsonrpc-flood", "pad too small"},
        {"flood 0 aa", "flood", "usage: flood COUNT HEX"},
        {"ipstates zz", "ipstates", "bad data"},
        {"apphealth 1", "apphealth", "usage: apphealth TOTAL UNHEALTHY"},
        {"apphealth 1 4294967296", "apphealth", "usage: apphealth TOTAL UNHEALTHY"},
        {"message", "message", "bad bytes"},
        {"raw zz", "raw", "bad bytes"},
        {"packet", "packet", "bad bytes"},
        {"echo-request 10.0.0.1 10.0.0.2 65536 1 0", "echo-request",
         "usage: echo-request SRC DST [ID SEQ LEN]"},
        {"echo-request nonsense 10.0.0.2", "echo-request", "bad addresses or length"},
        {"ping-flood 1", "ping-flood", "usage: ping-flood COUNT LEN"},
        {"read-rate fast", "read-rate", "usage: read-rate BYTES_PER_SECOND"},
        {"close", "close", "usage: close notify|fin|reset|garbage|alert NAME"},
        {"close alert nonsense", "close", "bad alert"},
        {"  @1   ready  ", "ready", ""},
    };
    for (const row& r : with_session)
        check(r);
    check({"stop", "stop", ""});
    EXPECT_TRUE(gw->wait_event("stopping"));
}

// Messages that need more than their own bytes to check: statistics fields at their offsets,
// zlib payloads, and control messages over several records.
TEST_F(GatewayBed, StatisticsCompressionAndLongMessages) {
    start();
    auto c = ready_client();
    ASSERT_TRUE(gw->command("stats max_rtt=2500000 min_rtt=1000 ssl-bytes-read=1,2,3 "
                            "acl-rules=5 tpf-ipv6-connection-states-size=9 entitlement2=web:7:1"));
    std::optional<byte_vec> st = c->read();
    ASSERT_TRUE(st);
    ASSERT_EQ(st->size(), gw::statistics_size);
    EXPECT_EQ(gw::hex(byte_vec(st->begin(), st->begin() + 4)), "fa0103d6");
    auto u64 = [&](size_t at) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i)
            v = v << 8 | (*st)[at + i];
        return v;
    };
    auto u32 = [&](size_t at) { return static_cast<uint32_t>(u64(at) >> 32); };
    EXPECT_EQ(u64(5), 2500000u);
    EXPECT_EQ(u64(13), 1000u);
    EXPECT_EQ(u64(29 + 16), 3u);
    EXPECT_EQ(u32(213), 5u);
    EXPECT_EQ(u32(257), 9u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&(*st)[261 + 2 * 145])), "web");
    EXPECT_EQ(u64(261 + 2 * 145 + 129), 7u);
    EXPECT_EQ(u64(261 + 2 * 145 + 137), 1u);
    ASSERT_TRUE(gw->command("stats length=981"));
    st = c->read();
    ASSERT_TRUE(st);
    EXPECT_EQ(gw::hex(byte_vec(st->begin(), st->begin() + 4)), "fa0103d5");

    std::string text =
        R"({"jsonrpc":"2.0","method":"x","params":{"s":")" + std::string(200, 'y') + R"("}})";
    ASSERT_TRUE(gw->command("jsonrpc zlib " + text));
    std::optional<byte_vec> z = c->read();
    ASSERT_TRUE(z);
    EXPECT_EQ((*z)[1], gw::st_jsonrpc);
    EXPECT_EQ((*z)[4], 2);
    EXPECT_EQ(static_cast<size_t>((*z)[2] << 8 | (*z)[3]) + 4, z->size());
    std::optional<gw::bytes> plain = gw::zlib_inflate(gw::byte_view(*z).subspan(5), 1 << 20);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), text);

    // 20005 bytes: a full record and the rest; 32768 bytes: two full records.
    struct row {
        size_t pad;
        std::vector<size_t> records;
    };
    for (const row& r :
         {row{20000, {16384, 3621}}, row{32763, {16384, 16384}}, row{16379, {16384}}}) {
        ASSERT_TRUE(gw->command("jsonrpc pad=" + std::to_string(r.pad)));
        size_t total = 0;
        for (size_t want : r.records) {
            std::optional<byte_vec> got = c->read();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size(), want) << r.pad;
            if (total == 0) {
                EXPECT_EQ(static_cast<size_t>((*got)[2] << 8 | (*got)[3]), r.pad + 1);
            }
            total += got->size();
        }
        EXPECT_EQ(total, r.pad + 5);
    }
}

// What the client sends is logged: control messages (a long one over two records, FRAGMENT
// pieces rebuilt), packets, and echo requests answered.
TEST_F(GatewayBed, LogsWhatTheClientSends) {
    start();
    auto c = ready_client();
    std::string text =
        R"({"jsonrpc":"2.0","method":"login","params":{"t":")" + std::string(19950, 'k') + R"("}})";
    gw::bytes msg = gw::control_message(
        gw::st_jsonrpc,
        gw::compressed_payload(
            gw::byte_view(reinterpret_cast<const uint8_t*>(text.data()), text.size()), false));
    for (gw::byte_view piece : gw::record_pieces(msg))
        ASSERT_TRUE(c->write(byte_vec(piece.begin(), piece.end())));
    auto j = gw->wait_event("jsonrpc");
    ASSERT_TRUE(j) << gw->output();
    EXPECT_EQ(j->get("text"), text);

    for (const gw::bytes& p : gw::fragment_series(
             gw::st_jsonrpc, 0, gw::byte_view(reinterpret_cast<const uint8_t*>("{\"id\":777}"), 10),
             5))
        ASSERT_TRUE(c->write(p));
    auto rebuilt = gw->wait_event("jsonrpc", {{"rebuilt", "1"}});
    ASSERT_TRUE(rebuilt) << gw->output();
    EXPECT_EQ(rebuilt->get("text"), "{\"id\":777}");

    ASSERT_TRUE(c->write(hexb("fa0600050001000000")));
    auto states = gw->wait_event("ctrl", {{"type", "IP_STATES"}});
    ASSERT_TRUE(states);
    EXPECT_EQ(states->get("data"), "0001000000");

    std::optional<gw::bytes> echo = gw::echo_request("10.92.0.2", "10.91.2.2", 1, 0x1234, 8);
    ASSERT_TRUE(echo);
    ASSERT_TRUE(c->write(*echo));
    std::optional<byte_vec> reply = c->read();
    ASSERT_TRUE(reply);
    std::optional<gw::packet_info> info = gw::describe_packet(*reply);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->src, "10.91.2.2");
    EXPECT_EQ(info->dst, "10.92.0.2");
    EXPECT_EQ(info->icmp_type, 0);
    auto pkt = gw->wait_event("packet");
    ASSERT_TRUE(pkt);
    EXPECT_EQ(pkt->get("src"), "10.92.0.2");
    EXPECT_EQ(pkt->get("icmp"), "8");

    // Two packets back to back, then one whose length runs past the record.
    gw::bytes two = *echo;
    two.insert(two.end(), echo->begin(), echo->end());
    two.insert(two.end(), {0x45, 0, 0x10, 0, 0, 0, 0, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
    ASSERT_TRUE(c->write(two));
    auto bad = gw->wait_event("bad-packet");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->get("pos"), "72");
    EXPECT_EQ(bad->get("declared"), "4096");
    EXPECT_EQ(gw->events("packet").size(), 3u);

    // A length field that does not match the record is logged as such.
    ASSERT_TRUE(c->write(hexb("fa02000a41")));
    EXPECT_TRUE(gw->wait_event("ctrl", {{"type", "PING"}, {"length_ok", "0"}}));
}

// Every way the gateway ends a connection, as the client sees it.
TEST_F(GatewayBed, CloseVariants) {
    start();
    struct row {
        std::string command;
        tls_client::end end;
        int alert; // level << 8 | description, 0: none
    };
    const row rows[] = {
        {"close notify", tls_client::end::close_notify, 0x100},
        {"close fin", tls_client::end::eof, 0},
        {"close reset", tls_client::end::error, 0},
        {"close garbage", tls_client::end::error, 0},
        {"close alert expired", tls_client::end::error, 0x22D},
        {"close alert revoked", tls_client::end::error, 0x22C},
        {"close alert bad", tls_client::end::error, 0x22A},
    };
    for (const row& r : rows) {
        auto c = ready_client();
        ASSERT_TRUE(gw->command(r.command)) << r.command << "\n" << gw->output();
        EXPECT_FALSE(c->read()) << r.command;
        EXPECT_EQ(c->state(), r.end) << r.command << ": " << c->error_text();
        EXPECT_EQ(c->alert_received(), r.alert) << r.command;
        if (r.command == "close garbage") {
            EXPECT_NE(c->error_text().find("bad record mac"), std::string::npos) << c->error_text();
        }
    }
}

// Accepting and saying nothing: the ClientHello arrives and no byte comes back.
TEST_F(GatewayBed, Silent) {
    start({"--silent"});
    tls_client_options o = client_options();
    o.timeout = std::chrono::milliseconds(200);
    tls_client c(o);
    std::string err;
    EXPECT_FALSE(c.connect(&err));
    EXPECT_TRUE(gw->wait_event("silent-data"));
    EXPECT_TRUE(gw->events("hello").empty());
    EXPECT_EQ(c.peek_socket(), 0);
}

TEST_F(GatewayBed, Dtls) {
    start({}, true);
    auto c = ready_client(true);
    ASSERT_TRUE(c->write({0xFA, 2, 0, 1, 0x55}));
    EXPECT_EQ(c->read_control(gw::st_pong), (byte_vec{0xFA, 3, 0, 1, 0x55}));
    EXPECT_TRUE(gw->wait_event("handshake", {{"proto", "dtls"}, {"subject", "CN=client.test"}}));
    ASSERT_TRUE(gw->command("jsonrpc pad=1000"));
    std::optional<byte_vec> j = c->read();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->size(), 1005u);
    ASSERT_TRUE(gw->command("close alert expired"));
    EXPECT_FALSE(c->read());
    EXPECT_EQ(c->alert_received(), 0x22D);

    auto d = ready_client(true);
    ASSERT_TRUE(gw->command("close notify"));
    EXPECT_FALSE(d->read());
    EXPECT_EQ(d->state(), tls_client::end::close_notify);
}

// Records a client sends in one segmented send reach the gateway in one buffer (it takes
// coalesced datagrams) larger than a record: each is taken apart, and every one is answered. The
// plain mode takes them one by one from the kernel.
TEST_F(GatewayBed, DtlsRecordsSentInOneSegmentedSendAreEachTaken) {
    constexpr int RECORDS = 20;
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "packing");
        start(plain ? std::vector<std::string>{"--plain"} : std::vector<std::string>{}, true);
        auto c = ready_client(true);
        std::vector<byte_vec> records;
        for (int i = 0; i < RECORDS; ++i) {
            std::optional<gw::bytes> echo =
                gw::echo_request("10.92.0.2", netbed::server_ip, 9, static_cast<uint16_t>(i), 1300);
            ASSERT_TRUE(echo);
            records.push_back(*echo);
        }
        ASSERT_TRUE(c->write_segmented(records));
        int replies = 0;
        while (replies < RECORDS) {
            std::optional<byte_vec> r = c->read(std::chrono::seconds(10));
            ASSERT_TRUE(r) << replies << " replies\n" << gw->output();
            std::optional<gw::packet_info> info = gw::describe_packet(*r);
            if (info && info->icmp_type == 0)
                ++replies;
        }
        EXPECT_EQ(gw->events("echo-reply").size(), static_cast<size_t>(RECORDS));
    }
}

// Extension 67 decrypted with the key, and a gateway that requires it.
TEST_F(GatewayBed, Extension67) {
    start({"--spa-key", spa_key_hex});
    spa_ctx* spa = spa_setup(true, nullptr, nullptr, "t", 2, "tcp", "psk-one", spa_key_hex);
    ASSERT_NE(spa, nullptr);
    const uint8_t* m = spa_psk_message(spa, 2);
    ASSERT_NE(m, nullptr);
    tls_client_options o = client_options();
    o.ext67 = byte_vec(m, m + SPA_MESSAGE_SIZE);
    spa_destroy_ctx(spa);
    tls_client c(o);
    std::string err;
    ASSERT_TRUE(c.connect(&err)) << err;
    auto e = gw->wait_event("spa", {{"kind", "tls"}});
    ASSERT_TRUE(e) << gw->output();
    EXPECT_EQ(e->get("valid"), "1");
    EXPECT_EQ(e->get("psk"), "psk-one");
    EXPECT_EQ(e->get("access"), "2");
    auto hello = gw->wait_event("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->get("ext67"), "94");

    start({"--spa-key", spa_key_hex, "--spa-required"});
    tls_client plain(client_options());
    EXPECT_FALSE(plain.connect(&err));
    EXPECT_TRUE(gw->wait_event("refused", {{"why", "spa"}}));
    EXPECT_TRUE(gw->events("handshake").empty());
}

// Knocks of a hybrid SPA context: DNS queries on port 53 and DTLS ClientHellos on 443, the
// latter taken apart from DTLS tunnels when the gateway's DTLS listener is on that port too.
TEST_F(GatewayBed, Knocks) {
    for (bool dtls_listener : {false, true}) {
        start({"--spa-key", spa_key_hex, "--knock", netbed::gateway_ip}, dtls_listener);
        spa_ctx* spa = spa_setup(true, nullptr, nullptr, "t", 3, "udp-tcp", "psk-two", spa_key_hex);
        ASSERT_NE(spa, nullptr);
        {
            test::netns_scope in(bed.ns_path(side::client));
            ASSERT_TRUE(spa_udp_start(spa, netbed::gateway_ip, false));
        }
        auto dns = gw->wait_event("spa", {{"kind", "dns"}});
        auto dtls = gw->wait_event("spa", {{"kind", "dtls"}});
        spa_udp_stop(spa);
        spa_destroy_ctx(spa);
        ASSERT_TRUE(dns) << gw->output();
        ASSERT_TRUE(dtls) << gw->output();
        for (const auto& e : {*dns, *dtls}) {
            EXPECT_EQ(e.get("valid"), "1") << e.name;
            EXPECT_EQ(e.get("psk"), "psk-two");
            EXPECT_EQ(e.get("access"), "3");
        }
        EXPECT_TRUE(gw->events("accept").empty()) << "a knock started a DTLS session";
        auto knock = gw->wait_event("knock", {{"kind", "dtls"}});
        ASSERT_TRUE(knock);
        EXPECT_EQ(knock->get("len"), "278");
    }
}

// Listeners on the gateway's IPv6 address, both transports.
TEST_F(GatewayBed, Ipv6Listeners) {
    gateway_config cfg;
    cfg.netns = bed.ns(side::gateway);
    cfg.tls = {std::string("[") + netbed::gateway_ip6 + "]:443"};
    cfg.dtls = cfg.tls;
    gw = std::make_unique<gateway_process>(cfg);
    ASSERT_TRUE(gw->started()) << gw->output();
    for (bool dtls : {false, true}) {
        tls_client_options o = client_options(dtls);
        o.address = netbed::gateway_ip6;
        tls_client c(o);
        std::string err;
        ASSERT_TRUE(c.connect(&err)) << err << "\n" << gw->output();
        EXPECT_TRUE(c.read_control(gw::st_rules_in_place));
    }
    EXPECT_EQ(gw->events("handshake").size(), 2u);
    EXPECT_EQ(
        gw->events("accept", {{"proto", "dtls"}}).at(0).get("peer").rfind("[fd00:91:1::2]:", 0),
        0u);
}

// Forwarding: an echo request through the tunnel reaches the server namespace through the
// gateway's tun device, and the server's reply comes back through the tunnel.
TEST_F(GatewayBed, ForwardsThroughItsTunDevice) {
    std::string tun = "gwt" + std::to_string(getpid() % 100000);
    start({"--tun", tun, "--tun-route", "10.92.0.0/16", "--log-packets", "1"});
    auto c = ready_client();
    std::optional<gw::bytes> echo = gw::echo_request("10.92.0.2", netbed::server_ip, 7, 1, 32);
    ASSERT_TRUE(echo);
    ASSERT_TRUE(c->write(*echo));
    // The tun device also carries the kernel's own IPv6 traffic (MLD reports from its link-local
    // address to ff02::16), which can share the answer's record when the device had both at one
    // read: the answer is the first IPv4 packet that comes back, wherever it is in its record.
    std::optional<gw::packet_info> info;
    std::string seen; // the records before it, by their packets' versions
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(info && info->version == 4)) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        ASSERT_GT(left.count(), 0) << "records before: " << seen << "\n" << gw->output();
        std::optional<byte_vec> record = c->read(left);
        ASSERT_TRUE(record) << "records before: " << seen << "\n" << gw->output();
        std::vector<byte_vec> packets = packets_of(*record);
        ASSERT_FALSE(packets.empty()) << "not a run of packets: " << gw::hex(*record);
        seen += "[";
        for (const byte_vec& p : packets) {
            info = gw::describe_packet(p);
            seen += info ? " v" + std::to_string(info->version) : " ?";
            if (info && info->version == 4)
                break;
        }
        seen += " ]";
    }
    EXPECT_EQ(info->src, netbed::server_ip);
    EXPECT_EQ(info->dst, "10.92.0.2");
    EXPECT_EQ(info->icmp_type, 0);
    EXPECT_TRUE(gw->wait_event("tun", {{"name", tun}}));
}

// The plain mode packs nothing: a burst of datagrams of many sizes from the server reaches the
// client as records of exactly one packet each, over DTLS each record in a datagram of its own,
// and the gateway's tun device has no offloads.
TEST_F(GatewayBed, PlainModeSendsOnePacketPerRecordAndDatagram) {
    constexpr int BURST = 40;
    // DTLS 1.2 with AES-256-GCM: a 13-byte record header, an 8-byte explicit nonce, a 16-byte tag.
    constexpr size_t DTLS_RECORD_OVERHEAD = 37;
    for (bool dtls : {false, true}) {
        SCOPED_TRACE(dtls ? "dtls" : "tls");
        std::string tun = "gwp" + std::to_string(getpid() % 100000);
        start({"--tun", tun, "--tun-route", "10.92.0.0/16", "--plain"}, true);
        EXPECT_TRUE(gw->wait_event("tun", {{"name", tun}, {"offloads", "0"}, {"plain", "1"}}))
            << gw->output();
        auto c = ready_client(dtls);
        // The client's address, learned from a packet it sends.
        std::optional<gw::bytes> echo = gw::echo_request("10.92.0.2", netbed::server_ip, 7, 1, 32);
        ASSERT_TRUE(echo);
        ASSERT_TRUE(c->write(*echo));

        unique_fd udp;
        {
            test::netns_scope in(bed.ns_path(side::server));
            udp.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        }
        ASSERT_TRUE(udp);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, "10.92.0.2", &to.sin_addr);
        std::vector<uint8_t> payload(1400);
        for (int i = 0; i < BURST; ++i) {
            size_t size = 50 + static_cast<size_t>(i) * 31;
            ASSERT_EQ(sendto(udp.get(), payload.data(), size, 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof to),
                      static_cast<ssize_t>(size));
        }
        // Every record (the echo reply and the kernel's own IPv6 traffic too) is one packet; the
        // burst's datagrams all arrive, each in its own record.
        int burst_seen = 0;
        for (int records = 0; burst_seen < BURST && records < 4 * BURST; ++records) {
            long datagram = 0;
            if (dtls) {
                pollfd p{c->fd(), POLLIN, 0};
                ASSERT_EQ(poll(&p, 1, 10000), 1) << "after " << burst_seen << "\n" << gw->output();
                uint8_t b;
                datagram = recv(c->fd(), &b, 1, MSG_PEEK | MSG_TRUNC);
            }
            std::optional<byte_vec> r = c->read(std::chrono::seconds(10));
            ASSERT_TRUE(r) << "after " << burst_seen << "\n" << gw->output();
            std::optional<gw::packet_info> info = gw::describe_packet(*r);
            ASSERT_TRUE(info) << "not a packet: " << r->size() << " bytes";
            size_t ip_length = info->version == 4 ? (size_t{(*r)[2]} << 8 | (*r)[3])
                                                  : (size_t{(*r)[4]} << 8 | (*r)[5]) + 40;
            EXPECT_EQ(ip_length, r->size()) << "a record of more than one packet";
            if (dtls) {
                EXPECT_EQ(static_cast<size_t>(datagram), r->size() + DTLS_RECORD_OVERHEAD)
                    << "a datagram of more than one record";
                EXPECT_EQ(SSL_pending(c->ssl()), 0);
            }
            if (info->version == 4 && info->protocol == IPPROTO_UDP)
                ++burst_seen;
        }
        EXPECT_EQ(burst_seen, BURST);
    }
}

} // namespace
