// Tunnels of the real daemon (do-nothing back end, progress events) to the test gateway, both
// real processes on loopback: bring-up over TLS and DTLS, the version extension, the gateway's
// certificate, every way a gateway ends a connection, time-outs, the heart-beat, control
// messages, the stored gateway state, the health switch and the express connector's election.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"
#include "gateway_runner.h"
#include "netbed.h"
#include "process_cpu.h"
#include "process_memory.h"

namespace {

using namespace std::chrono_literals;
using test::gateway_config;
using test::gateway_process;

constexpr const char* spa_key_hex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class GatewayTunnel : public ::testing::Test {
protected:
    std::unique_ptr<gateway_process> gw;
    std::unique_ptr<test::daemon_process> d;
    test::control_client c;

    void start_gateway(gateway_config cfg = {}) {
        gw = std::make_unique<gateway_process>(std::move(cfg));
        ASSERT_TRUE(gw->started()) << gw->output();
    }
    void start_daemon(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
        test::daemon_options o;
        o.args = {"-d", "-n", "-T", "-t"};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        o.env = std::move(env);
        d = std::make_unique<test::daemon_process>(o);
        ASSERT_TRUE(c.connect_unix(d->socket_path()));
        ASSERT_TRUE(logged("Got control connection"));
    }
    void TearDown() override {
        // Under the sanitizers a leak or a fault at exit shows in the exit status.
        if (d && d->running()) {
            EXPECT_EQ(d->stop(), 0) << d->output();
        }
        if (gw)
            gw->stop();
    }
    // Waits with room for a loaded machine.
    std::optional<test::gw_event> event(const std::string& name,
                                        const std::map<std::string, std::string>& match = {},
                                        size_t skip = 0) {
        return gw->wait_event(name, match, 20s, skip);
    }
    bool logged(const std::string& text) { return d->wait_for(text, 20s); }
    // The deploy request's parameters for one site whose gateways are the listeners given.
    test::json_ptr params(const std::vector<std::string>& addresses, const char* protocol = "tls") {
        test::json_ptr p = test::base_deploy_params();
        for (size_t i = 0; i < addresses.size(); ++i) {
            std::string gwj = R"({"id": "g)" + std::to_string(i + 1) + R"(", "address": ")" +
                              addresses[i] + R"(", "protocol": ")" + protocol +
                              R"(", "weight": 1})";
            test::json_patch(p.get(), "sites/0/gateways/" + std::to_string(i), gwj.c_str());
        }
        return p;
    }
    std::string at(uint16_t port, const char* host = "127.0.0.1") {
        return std::string(host) + ":" + std::to_string(port);
    }
    // The gateway's one listener on loopback for the protocol ("tls" or "dtls"), and its port.
    static gateway_config listening_for(const std::string& protocol) {
        gateway_config cfg;
        if (protocol == "dtls") {
            cfg.tls.clear();
            cfg.dtls = {"127.0.0.1:0"};
        }
        return cfg;
    }
    uint16_t port_for(const std::string& protocol) const {
        return protocol == "dtls" ? gw->dtls_port() : gw->tls_port();
    }
    void deploy(const test::json_ptr& p) {
        c.request("deploy", test::print_json(p.get()), "1");
        auto reply = c.read_until("\"id\": 1}", 60s);
        ASSERT_TRUE(reply) << d->output();
        ASSERT_NE(reply->find("\"result\": true"), std::string::npos) << *reply;
    }
    // The next line from the daemon that holds the text (others skipped).
    std::string expect_status(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        auto line = c.read_until(text, timeout);
        EXPECT_TRUE(line) << "no line with " << text << "\n" << d->output();
        return line ? *line : "";
    }
    // A deployment of one site through one gateway that has come up.
    void up(const char* protocol = "tls", gateway_config cfg = {}) {
        if (std::string(protocol) == "dtls") {
            cfg.tls.clear();
            cfg.dtls = {"127.0.0.1:0"};
        }
        start_gateway(std::move(cfg));
        start_daemon();
        uint16_t port = std::string(protocol) == "dtls" ? gw->dtls_port() : gw->tls_port();
        deploy(params({at(port)}, protocol));
        expect_status("\"status\": \"up\"");
        expect_status("\"method\": \"got-rules\"");
    }
    static std::string error_status(const std::string& reason, int code) {
        return "\"error\": \"" + reason + "\", \"code\": " + std::to_string(code) + "}";
    }

    // The client asks "version" every interval while it reads what the daemon sends, pausing
    // after each line it reads (a slow reader) when pause is not zero, until done() holds and
    // every question was answered; false when an answer did not come within the time-out. The
    // lines of the other messages are counted, and so are the bytes the client read between
    // each question and its answer: what the daemon had queued ahead of the answer, whatever
    // the speed of the machine. The slowest answer is kept to be reported.
    struct asking {
        std::chrono::milliseconds interval;
        std::chrono::milliseconds pause{0};
        std::chrono::milliseconds slowest{0};
        size_t most_ahead = 0; // bytes read between a question and its answer, at the most
        size_t read = 0;       // bytes read in all
        size_t asked = 0, answered = 0;
        std::map<std::string, size_t> lines; // by the text they hold, of those looked for
    };
    bool ask_versions(asking& a, const std::function<bool()>& done,
                      const std::vector<std::string>& counted = {},
                      std::chrono::seconds timeout = 60s) {
        using clock = std::chrono::steady_clock;
        struct question {
            clock::time_point sent;
            size_t read_before = 0;
        };
        std::map<std::string, question> pending;
        auto next = clock::now();
        const auto deadline = clock::now() + timeout;
        bool finished = false;
        while (clock::now() < deadline) {
            if (!finished && clock::now() >= next) {
                std::string id = std::to_string(1000 + a.asked++);
                if (!c.request("version", "", id))
                    return false;
                pending[id] = question{clock::now(), a.read};
                next += a.interval;
            }
            auto line = c.read_line(20ms);
            if (line) {
                a.read += line->size() + 1;
                size_t at = line->find("\"result\": [ 3, ");
                size_t id_at = line->rfind("\"id\": ");
                if (at != std::string::npos && id_at != std::string::npos) {
                    std::string id = line->substr(id_at + 6, line->size() - id_at - 7);
                    auto it = pending.find(id);
                    if (it != pending.end()) {
                        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            clock::now() - it->second.sent);
                        a.slowest = std::max(a.slowest, took);
                        a.most_ahead = std::max(a.most_ahead, a.read - it->second.read_before);
                        ++a.answered;
                        pending.erase(it);
                    }
                }
                for (const std::string& text : counted)
                    if (line->find(text) != std::string::npos)
                        ++a.lines[text];
                if (a.pause.count() > 0)
                    std::this_thread::sleep_for(a.pause);
            }
            finished = finished || done();
            if (finished && pending.empty())
                return true;
        }
        return false;
    }
};

TEST_F(GatewayTunnel, BringUpOverTls) {
    start_gateway();
    start_daemon();
    deploy(params({at(gw->tls_port())}));
    std::string connected = expect_status("\"status\": \"connected\"");
    EXPECT_NE(connected.find(R"("ip4": "10.9.0.2")"), std::string::npos) << connected;
    EXPECT_NE(connected.find(R"("s1": {"gw-id": "g1", "host": "127.0.0.1", "ip": "127.0.0.1", )"
                             R"("protocol-version": 4, "status": "connected"})"),
              std::string::npos)
        << connected;
    expect_status("\"status\": \"up\"");
    expect_status("\"method\": \"got-rules\"");

    auto hello = event("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->get("ext66"), "0100010000000000000001");
    EXPECT_EQ(hello->get("client_version"), "1:1.0.0-1");
    EXPECT_EQ(hello->get("ext67"), "absent");
    EXPECT_EQ(hello->get("sni"), ""); // an address literal: no name to send
    auto hs = event("handshake");
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->get("version"), "TLSv1.2");
    EXPECT_EQ(hs->get("cipher"), "ECDHE-RSA-AES256-GCM-SHA384");
    EXPECT_EQ(hs->num("verify"), 0u);
    // The first RULES_IN_PLACE hands back an empty state.
    auto states = event("ctrl", {{"type", "IP_STATES"}});
    ASSERT_TRUE(states);
    EXPECT_EQ(states->num("len"), 4u);
    EXPECT_TRUE(logged("[s1] [g1] Connected, server version: 5.1.0-7, client version: "
                       "1.0.0-1-release"));

    // Undeploying closes gracefully: the gateway gets a close_notify.
    c.request("undeploy", R"({"id": "dep1"})");
    expect_status("\"error\": \"Undeployed\"");
    EXPECT_TRUE(event("close-notify"));
}

TEST_F(GatewayTunnel, HostNameGatewaySendsItsNameAndIsCheckedAgainstIt) {
    start_gateway();
    start_daemon();
    deploy(params({at(gw->tls_port(), "localhost")}));
    expect_status("\"status\": \"up\"");
    auto hello = event("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->get("sni"), "localhost");
}

TEST_F(GatewayTunnel, BringUpOverDtlsWithFullRecords) {
    up("dtls");
    auto hello = event("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->get("ext67"), "absent");
    auto hs = event("handshake");
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->get("version"), "DTLSv1.2");
    // A JSONRPC message filling a whole 16384-byte record.
    ASSERT_TRUE(gw->command("jsonrpc pad=16379 x"));
    std::string line = expect_status("\"method\": \"send-to\"");
    EXPECT_GT(line.size(), 16379u);
}

// Whether this host can bind the IPv6 loopback address.
bool has_ipv6_loopback() {
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

struct bring_up_case {
    const char* name;
    const char* protocol;
    const char* ip;
    const char* version; // of the handshake the gateway saw
};

class BringUp : public GatewayTunnel, public ::testing::WithParamInterface<bring_up_case> {};

// The status goes from connected (handshake checked) to up (READY); datagrams come only from the
// gateway's own address and port, for either family.
TEST_P(BringUp, StatusGoesConnectedThenUp) {
    const bring_up_case& p = GetParam();
    bool v6 = std::string(p.ip).find(':') != std::string::npos;
    if (v6 && !has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback address here";
    std::string host = v6 ? "[" + std::string(p.ip) + "]" : std::string(p.ip);
    bool dtls = std::string(p.protocol) == "dtls";
    gateway_config cfg;
    cfg.tls.clear();
    (dtls ? cfg.dtls : cfg.tls).push_back(host + ":0");
    start_gateway(std::move(cfg));
    start_daemon();
    uint16_t port = dtls ? gw->dtls_port() : gw->tls_port();
    deploy(params({host + ":" + std::to_string(port)}, p.protocol));
    std::string connected = expect_status("\"status\": \"connected\"");
    EXPECT_NE(connected.find("\"ip\": \"" + std::string(p.ip) + "\""), std::string::npos)
        << connected;
    expect_status("\"status\": \"up\"");
    expect_status("\"method\": \"got-rules\"");
    auto hs = event("handshake");
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->get("version"), p.version);
    ASSERT_TRUE(gw->command("ping 4142"));
    EXPECT_TRUE(event("ctrl", {{"type", "PONG"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BringUp,
    ::testing::Values(bring_up_case{"TlsIpv6", "tls", "::1", "TLSv1.2"},
                      bring_up_case{"DtlsIpv4", "dtls", "127.0.0.1", "DTLSv1.2"},
                      bring_up_case{"DtlsIpv6", "dtls", "::1", "DTLSv1.2"}),
    [](const ::testing::TestParamInfo<bring_up_case>& info) { return info.param.name; });

struct version_case {
    const char* mode;
    const char* status; // what the daemon reports
};

class Version : public GatewayTunnel, public ::testing::WithParamInterface<version_case> {};

TEST_P(Version, Extension66Answers) {
    start_gateway({.args = {"--ext66", GetParam().mode}});
    start_daemon();
    deploy(params({at(gw->tls_port())}));
    expect_status(GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Version,
    ::testing::Values(version_case{"absent",
                                   R"("error": "Not a VPN connection end-point", "code": 0})"},
                      version_case{"empty", R"("error": "TLS protocol error", "code": 0})"},
                      version_case{"short", R"("protocol-version": 4, "status": "connected"})"}));

struct cert_case {
    const char* name;
    const char* cert; // the gateway's certificate fixture
    const char* host;
    const char* status;
};

class GatewayCert : public GatewayTunnel, public ::testing::WithParamInterface<cert_case> {};

TEST_P(GatewayCert, IsCheckedAfterTheHandshake) {
    const cert_case& p = GetParam();
    start_gateway({.cert = p.cert});
    start_daemon();
    deploy(params({at(gw->tls_port(), p.host)}));
    expect_status(p.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayCert,
    ::testing::Values(
        cert_case{"WrongCa", "server-wrong-ca", "127.0.0.1",
                  R"("error": "Certificate error: server sent no valid certificate - unable to )"
                  R"(verify the first certificate", "code": 8})"},
        cert_case{"Expired", "server-expired", "127.0.0.1",
                  R"("error": "Certificate error: server sent no valid certificate - )"
                  R"(certificate has expired", "code": 8})"},
        cert_case{"HostNameMismatch", "server-other-name", "localhost",
                  R"("error": "Certificate error: server sent no valid certificate - hostname )"
                  R"(mismatch", "code": 8})"},
        // A loopback literal is checked against the chain only.
        cert_case{"LoopbackLiteralNeedsNoAddressInTheCertificate", "server-dns-only", "127.0.0.1",
                  R"("status": "up")"}),
    [](const ::testing::TestParamInfo<cert_case>& info) { return info.param.name; });

struct close_case {
    const char* name;
    const char* command;
    const char* reason;
    int code;
};

class GatewayClose : public GatewayTunnel, public ::testing::WithParamInterface<close_case> {};

TEST_P(GatewayClose, GivesItsReasonAndCode) {
    const close_case& p = GetParam();
    up();
    ASSERT_TRUE(gw->command(p.command));
    expect_status(error_status(p.reason, p.code));
    EXPECT_TRUE(logged("[s1] Connection closed: "));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayClose,
    ::testing::Values(
        close_case{"CloseNotify", "close notify", "Disconnected by gateway", 13},
        close_case{"Fin", "close fin", "Disconnected by gateway", 13},
        close_case{"Reset", "close reset", "Disconnected by gateway", 13},
        close_case{"AlertExpired", "close alert expired",
                   "Disconnected by gateway - Certificate error: client sent expired certificate",
                   5},
        close_case{"AlertRevoked", "close alert revoked",
                   "Disconnected by gateway - Certificate error: client sent revoked certificate",
                   6},
        close_case{"AlertBad", "close alert bad",
                   "Disconnected by gateway - Certificate error: client sent bad certificate", 7},
        close_case{"AlertUnknownCa", "close alert unknown-ca",
                   "Disconnected by gateway - Certificate error: client sent unknown CA", 7},
        close_case{"Garbage", "close garbage", "Disconnected by gateway - bad record mac", 13}),
    [](const ::testing::TestParamInfo<close_case>& info) { return info.param.name; });

struct refusal_case {
    const char* name;
    const char* protocol;
    const char* refusal; // the test gateway's refuse-cert argument
    long verify;         // the verification error it fails the certificate with
    const char* reason;
    int code;
    // The hello-alert argument: a plaintext alert forged ahead of the gateway's answer to the
    // ClientHello (null: none).
    const char* forged = nullptr;
};

class HandshakeRefusal : public GatewayTunnel,
                         public ::testing::WithParamInterface<refusal_case> {};

// A gateway that refuses the client certificate inside the handshake gives the same reason and
// code as one that refuses it afterwards. Over DTLS the refusal is a plaintext alert after the
// client's certificate, which one forged before it does not stand in for.
TEST_P(HandshakeRefusal, GivesTheAlertsReasonAndCode) {
    const refusal_case& p = GetParam();
    start_gateway(listening_for(p.protocol));
    ASSERT_TRUE(gw->command(std::string("refuse-cert ") + p.refusal));
    if (p.forged != nullptr) {
        ASSERT_TRUE(gw->command(std::string("hello-alert ") + p.forged));
    }
    start_daemon();
    deploy(params({at(port_for(p.protocol))}, p.protocol));
    if (p.forged != nullptr) {
        EXPECT_TRUE(event("hello-alert-sent"));
    }
    expect_status(error_status(p.reason, p.code));
    auto failed = event("handshake-failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->num("verify"), static_cast<uint64_t>(p.verify));
    EXPECT_TRUE(logged("[s1] Connection closed: certificate refused in the handshake [fatal] "));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeRefusal,
    ::testing::Values(
        refusal_case{"Bad", "tls", "bad", X509_V_ERR_CERT_REJECTED,
                     "Disconnected by gateway - Certificate error: client sent bad certificate", 7},
        refusal_case{"Revoked", "tls", "revoked", X509_V_ERR_CERT_REVOKED,
                     "Disconnected by gateway - Certificate error: client sent revoked certificate",
                     6},
        refusal_case{"Expired", "tls", "expired", X509_V_ERR_CERT_HAS_EXPIRED,
                     "Disconnected by gateway - Certificate error: client sent expired certificate",
                     5},
        refusal_case{"UnknownCa", "tls", "unknown-ca", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                     "Disconnected by gateway - Certificate error: client sent unknown CA", 7},
        refusal_case{"DtlsRevoked", "dtls", "revoked", X509_V_ERR_CERT_REVOKED,
                     "Disconnected by gateway - Certificate error: client sent revoked certificate",
                     6},
        refusal_case{"DtlsRevokedAfterAForgedExpired", "dtls", "revoked", X509_V_ERR_CERT_REVOKED,
                     "Disconnected by gateway - Certificate error: client sent revoked certificate",
                     6, "expired"}),
    [](const ::testing::TestParamInfo<refusal_case>& info) { return info.param.name; });

// Before the gateway's Finished has been verified a record from the socket may be anyone's. A
// refusal that each fresh handshake brings again is the gateway's: the attempt ends on the third
// handshake with its reason and code, and the gateway counts as dead.
TEST_F(GatewayTunnel, RefusalOnEveryHandshakeEndsTheAttemptOnTheThird) {
    start_gateway(listening_for("dtls"));
    ASSERT_TRUE(gw->command("refuse-cert bad"));
    start_daemon({"-v"}); // the dead marks are logged at debug level
    deploy(params({at(port_for("dtls"))}, "dtls"));
    const std::string closing =
        "[s1] [g1] Closing (Disconnected by gateway - Certificate error: client sent bad "
        "certificate)";
    expect_status(error_status(
        "Disconnected by gateway - Certificate error: client sent bad certificate", 7));
    ASSERT_TRUE(logged(closing));
    ASSERT_TRUE(logged("[s1] gw g1 marked dead"));
    std::string out = d->output();
    std::string before = out.substr(0, out.find(closing));
    size_t fresh = 0;
    for (size_t at = before.find("Handshake failed before the gateway was authenticated");
         at != std::string::npos;
         at = before.find("Handshake failed before the gateway was authenticated", at + 1))
        ++fresh;
    EXPECT_EQ(fresh, 2u) << out;
    EXPECT_NE(before.find("starting a fresh one (3 of 3)"), std::string::npos) << out;
    EXPECT_EQ(before.find("marked dead"), std::string::npos) << out;
}

struct forger_case {
    const char* name;
    const char* protocol;
    const char* command; // the test gateway's forger, for the first two handshakes
    const char* sent;    // its event
    const char* failure; // what the forged record made of the handshake
};

class ForgedBeforeFinished : public GatewayTunnel,
                             public ::testing::WithParamInterface<forger_case> {};

// Records forged from the gateway's address and port ahead of its Finished, on two handshakes in
// a row: fatal alerts right after the client's certificate (the gateway's ChangeCipherSpec is
// still a round trip away), or ServerHello records of an unsupported version right after the
// ClientHello. Each costs one handshake; the next starts afresh with the same gateway, and the
// site comes up once the forger stops, with no error or code reported and no dead mark.
TEST_P(ForgedBeforeFinished, CostsAHandshakeAndNothingElse) {
    const forger_case& p = GetParam();
    start_gateway(listening_for(p.protocol));
    ASSERT_TRUE(gw->command(p.command));
    start_daemon({"-v"}); // the dead marks are logged at debug level
    deploy(params({at(port_for(p.protocol))}, p.protocol));
    for (;;) {
        std::optional<std::string> line = c.read_line(30s);
        ASSERT_TRUE(line) << d->output();
        EXPECT_EQ(line->find("\"error\""), std::string::npos) << *line;
        EXPECT_EQ(line->find("\"code\""), std::string::npos) << *line;
        if (line->find("\"status\": \"up\"") != std::string::npos)
            break;
    }
    expect_status("\"method\": \"got-rules\"");
    EXPECT_EQ(gw->events(p.sent).size(), 2u);
    EXPECT_EQ(gw->events("hello").size(), 3u);
    ASSERT_TRUE(logged("starting a fresh one (3 of 3)"));
    std::string out = d->output();
    EXPECT_NE(out.find(std::string("Handshake failed before the gateway was authenticated (") +
                       p.failure + "): starting a fresh one (2 of 3)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("marked dead"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedBeforeFinished,
    ::testing::Values(
        forger_case{"DtlsAlertAfterTheCertificate", "dtls", "cert-alert 2 bad", "cert-alert-sent",
                    "Disconnected by gateway - Certificate error: client sent bad certificate"},
        forger_case{"DtlsServerHelloAfterTheClientHello", "dtls", "hello-forge 2", "hello-forged",
                    "TLS protocol error"},
        forger_case{"TlsAlertAfterTheCertificate", "tls", "cert-alert 2 bad", "cert-alert-sent",
                    "Disconnected by gateway - Certificate error: client sent bad certificate"},
        forger_case{"TlsServerHelloAfterTheClientHello", "tls", "hello-forge 2", "hello-forged",
                    "TLS protocol error"}),
    [](const ::testing::TestParamInfo<forger_case>& info) { return info.param.name; });

struct early_alert_case {
    const char* name;
    const char* protocol;
    const char* alert;  // the hello-alert argument
    const char* close;  // how the gateway ends the tunnel once it is up, without an alert of note
    const char* logged; // what the daemon logs of the alert (null: nothing to look for)
};

class AlertBeforeTheAnswer : public GatewayTunnel,
                             public ::testing::WithParamInterface<early_alert_case> {};

// An alert ahead of the gateway's answer to the ClientHello is no verdict on the client
// certificate, which has not gone out yet: a forged fatal one over DTLS is dropped, a warning
// over TLS is let be. Either way the tunnel comes up, and its later close reports no
// certificate fault.
TEST_P(AlertBeforeTheAnswer, LeavesTheHandshakeAndTheLaterCloseAlone) {
    const early_alert_case& p = GetParam();
    start_gateway(listening_for(p.protocol));
    ASSERT_TRUE(gw->command(std::string("hello-alert ") + p.alert));
    start_daemon();
    deploy(params({at(port_for(p.protocol))}, p.protocol));
    EXPECT_TRUE(event("hello-alert-sent"));
    if (p.logged != nullptr) {
        EXPECT_TRUE(logged(p.logged));
    }
    expect_status("\"status\": \"up\"");
    expect_status("\"method\": \"got-rules\"");
    ASSERT_TRUE(gw->command(p.close));
    expect_status(error_status("Disconnected by gateway", 13));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlertBeforeTheAnswer,
    ::testing::Values(early_alert_case{"DtlsForgedFatal", "dtls", "revoked", "close notify",
                                       "[s1] Dropped a plaintext alert before the client "
                                       "certificate"},
                      early_alert_case{"TlsWarning", "tls", "warning revoked", "close fin",
                                       nullptr}),
    [](const ::testing::TestParamInfo<early_alert_case>& info) { return info.param.name; });

// A gateway asking for a new handshake is refused: no second ClientHello reaches it. The tunnel
// itself goes on; this gateway's TLS library ends the connection on the refusal, which the
// daemon reports as the gateway's close.
TEST_F(GatewayTunnel, RenegotiationIsRefused) {
    up();
    ASSERT_TRUE(gw->command("renegotiate"));
    EXPECT_TRUE(logged("[s1] Refused a renegotiation asked for by the gateway"));
    auto refused = event("tls-error");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->get("error").find("no renegotiation"), std::string::npos)
        << refused->get("error");
    expect_status(error_status("Disconnected by gateway - handshake failure", 13));
    EXPECT_EQ(gw->events("hello").size(), 1u);
    EXPECT_EQ(gw->events("handshake").size(), 1u);
}

// TLS debugging records the alerts too, so the close codes stay what they are without it.
TEST_F(GatewayTunnel, DebugModeKeepsTheCloseCodes) {
    start_gateway();
    start_daemon({"-x"});
    deploy(params({at(gw->tls_port())}));
    expect_status("\"method\": \"got-rules\"");
    ASSERT_TRUE(gw->command("close alert expired"));
    expect_status(error_status(
        "Disconnected by gateway - Certificate error: client sent expired certificate", 5));
}

// A port nobody listens on (bound, so that nobody else takes it while the test runs).
TEST_F(GatewayTunnel, RefusedConnectClosesWithCode12) {
    struct socket_fd {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~socket_fd() {
            if (fd >= 0)
                ::close(fd);
        }
    } sock;
    int fd = sock.fd;
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    start_daemon();
    deploy(params({at(ntohs(a.sin_port))}));
    expect_status(error_status("Failed to initiate TCP connection: connection refused", 12));
    EXPECT_TRUE(logged("[s1] Failed to connect: connection refused"));
}

TEST_F(GatewayTunnel, SilentGatewayTimesOutTheHandshake) {
    start_gateway({.args = {"--silent"}});
    start_daemon();
    deploy(params({at(gw->tls_port())}));
    expect_status(error_status("Timeout - TLS handshake failed", 12), 30s);
}

TEST_F(GatewayTunnel, GatewayWithoutReadyTimesOut) {
    start_gateway({.args = {"--hold", "ready"}});
    start_daemon();
    deploy(params({at(gw->tls_port())}));
    expect_status("\"status\": \"connected\"");
    expect_status(error_status("Timeout - server didn't send READY", 12), 30s);
}

// A hostile gateway's ROUTES: above the site's cap it is refused and the tunnel stays; at the
// cap it costs a bounded memory, and requests are answered while the routes are taken in and
// applied, and while they go with the undeploy.
TEST_F(GatewayTunnel, RoutesAboveTheCapAreRefusedAndAtTheCapCostABoundedMemory) {
    start_gateway();
    start_daemon();
    test::json_ptr p = params({at(gw->tls_port())});
    test::json_patch(p.get(), "sites/0/entitlement-based-routing", "true");
    deploy(p);
    expect_status("\"method\": \"got-rules\"");
    ASSERT_TRUE(gw->command("routes-gen zlib 100001"));
    EXPECT_TRUE(logged("[s1] Refused IP routes message: more than 100000 routes"));
    ASSERT_TRUE(gw->command("ping 41"));
    ASSERT_TRUE(event("ctrl", {{"type", "PONG"}}));

    auto applied = [&] {
        std::string out = d->output();
        size_t n = 0;
        for (size_t pos = out.find("All routes applied."); pos != std::string::npos;
             pos = out.find("All routes applied.", pos + 1))
            ++n;
        return n;
    };
    size_t applied_before = applied();
    size_t before = test::resident_kib(d->pid());
    ASSERT_TRUE(gw->command("routes-gen zlib 100000"));
    // Requests are answered throughout; the longest wait is reported, not judged.
    auto longest = 0ms;
    int n = 0;
    auto version = [&] {
        std::string id = std::to_string(100 + n++);
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.request("version", "", id));
        ASSERT_TRUE(c.read_until("\"id\": " + id + "}", 60s)) << "no answer in 60 s";
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - sent));
    };
    while (applied() == applied_before) {
        version();
        ASSERT_LT(n, 100000) << d->output();
    }
    size_t after = test::resident_kib(d->pid());
    std::printf("ROUTES of 100000: %zu KiB more resident, longest answer %lld ms\n", after - before,
                static_cast<long long>(longest.count()));
    // A route costs its entries, not the working memory of its intake and minimisation. The
    // sanitizers' allocator pads every block, and keeps freed ones for a while.
    const size_t bytes_per_route = test::kSanitized ? 2048 : 200;
    EXPECT_LT(after - before, 100000u * bytes_per_route / 1024)
        << "more than " << bytes_per_route << " bytes a route";
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep1"})"));
    ASSERT_TRUE(c.request("version", "", "4"));
    EXPECT_TRUE(c.read_until("\"id\": 4}", 60s));
    std::printf("undeploy: answered after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - sent)
                                           .count()));
}

// A JSONRPC text of 30 MiB in about 30 KB is refused once its inflation passes the longest text
// a client can be sent, and the next message goes through.
TEST_F(GatewayTunnel, AJsonRpcBombIsRefusedEarly) {
    up();
    ASSERT_TRUE(gw->command("jsonrpc zlib pad=31457280 x"));
    EXPECT_TRUE(logged("[s1] Failed to decompress JSON RPC message"));
    ASSERT_TRUE(gw->command(R"(jsonrpc {"id":2,"method":"b"})"));
    std::string line = expect_status("\"method\": \"send-to\"");
    EXPECT_NE(line.find(R"("message": {"id":2,"method":"b"})"), std::string::npos) << line;
}

// A flood of bad pieces logs its line once and then counts it.
TEST_F(GatewayTunnel, AFloodOfBadPiecesLogsABoundedNumberOfLines) {
    up();
    ASSERT_TRUE(gw->command("flood 20000 FA08000A07000000000041414141"));
    ASSERT_TRUE(gw->command("ping 42"));
    ASSERT_TRUE(event("ctrl", {{"type", "PONG"}}));
    ASSERT_TRUE(gw->command("close fin"));
    EXPECT_TRUE(logged("Suppressed 19999 more like: [s1] Too short fragment message"));
    std::string out = d->output();
    size_t lines = 0;
    for (size_t pos = out.find("Too short fragment message"); pos != std::string::npos;
         pos = out.find("Too short fragment message", pos + 1))
        ++lines;
    EXPECT_EQ(lines, 2u);
}

// A gateway that sends messages for the client far faster than the client reads them (about
// 65 MB/s against 6 MB/s): past a few MiB waiting for the client they are dropped, so every
// "version" is answered, none behind more than 12 MiB (at most 4 MiB of gateway messages, the
// socket's buffer, and what the client read before the daemon took the question in; a queue
// without the bound held 32 MiB ahead), a status notification gets through as well, and the
// daemon's memory grows by less than 32 MiB (the client's queue alone could have taken 64).
// Bytes are counted rather than time: a loaded machine slows the client's reading too.
TEST_F(GatewayTunnel, AGatewayFloodingTheClientDelaysNoReplyBeyondItsBound) {
    start_gateway();
    std::vector<std::string> env;
    // The sanitizer's allocator would hold every freed block aside, and the memory with them.
    if (test::kSanitized) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                      ":quarantine_size_mb=16");
    }
    start_daemon({}, env);
    deploy(params({at(gw->tls_port())}));
    expect_status("\"method\": \"got-rules\"");
    size_t before = test::peak_resident_kib(d->pid());
    ASSERT_GT(before, 0u);
    ASSERT_TRUE(gw->command("jsonrpc-flood pad=65000 every=1 1000000 x"));
    ASSERT_TRUE(event("flood-start"));
    asking a{500ms, 10ms};
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(ask_versions(a, [&] { return std::chrono::steady_clock::now() - started > 10s; },
                             {"\"method\": \"send-to\""}))
        << a.answered << " of " << a.asked << " answered";
    EXPECT_EQ(a.answered, a.asked);
    constexpr size_t most_ahead = 12u << 20;
    EXPECT_LT(a.most_ahead, most_ahead) << a.most_ahead << " bytes ahead of an answer";
    EXPECT_GT(a.lines["\"method\": \"send-to\""], 0u);
    EXPECT_TRUE(logged("[s1] Dropped a gateway message of "));
    // The gateway's close, while its flood still fills the client's queue.
    ASSERT_TRUE(gw->command("close fin"));
    auto closed = std::chrono::steady_clock::now();
    asking b{500ms, 10ms};
    bool seen = false;
    const std::string status = error_status("Disconnected by gateway", 13);
    EXPECT_TRUE(ask_versions(b, [&] { return seen || (seen = b.lines[status] > 0); }, {status}));
    EXPECT_EQ(b.lines[status], 1u);
    auto status_after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - closed);
    EXPECT_LT(b.read, most_ahead) << b.read << " bytes ahead of the status";
    size_t grown = test::peak_resident_kib(d->pid()) - before;
    EXPECT_LT(grown, (test::kSanitized ? 64u : 32u) * 1024) << grown << " KiB";
    std::printf("slowest answer %lld ms behind %zu bytes, status after %lld ms behind %zu bytes, "
                "%zu messages forwarded, peak RSS grew by %zu KiB\n",
                static_cast<long long>(a.slowest.count()), a.most_ahead,
                static_cast<long long>(status_after.count()), b.read,
                a.lines["\"method\": \"send-to\""], grown);
}

// Site 1's gateway floods the client as above while site 2's sends 200 small messages of its
// own (a login reply is about as long): past the bound that site 1's flood fills, site 2's
// messages have room of their own, and every one of them reaches the client.
TEST_F(GatewayTunnel, AGatewayFloodingTheClientDropsNoMessageOfAnotherSite) {
    start_gateway();
    auto gw2 = std::make_unique<gateway_process>();
    ASSERT_TRUE(gw2->started()) << gw2->output();
    start_daemon();
    test::json_ptr p = params({at(gw->tls_port())});
    const std::string site2 = R"({"id": "s2", "ip4": "10.9.0.3", "routes": ["10.2.0.0/16"], )"
                              R"("gateways": [{"id": "g2", "address": ")" +
                              at(gw2->tls_port()) + R"(", "protocol": "tls", "weight": 1}]})";
    test::json_patch(p.get(), "sites/1", site2.c_str());
    deploy(p);
    // Both tunnels carry data once their gateway has the stored state handed back.
    ASSERT_TRUE(event("ctrl", {{"type", "IP_STATES"}})) << d->output();
    ASSERT_TRUE(gw2->wait_event("ctrl", {{"type", "IP_STATES"}}, 20s)) << d->output();
    ASSERT_TRUE(gw->command("jsonrpc-flood pad=65000 every=1 1000000 x"));
    ASSERT_TRUE(event("flood-start"));
    ASSERT_TRUE(logged("[s1] Dropped a gateway message of "));
    ASSERT_TRUE(gw2->command("jsonrpc-flood pad=250 every=5 200 x"));
    const std::string from_s2 = "\"site-id\": \"s2\", \"message\": {\"jsonrpc\":\"2.0\"";
    const std::string from_s1 = "\"site-id\": \"s1\", \"message\": {\"jsonrpc\":\"2.0\"";
    const std::string dropped = "[s2] Dropped a gateway message of ";
    // A slow reader: site 1's flood keeps the bound filled. Reading ends early once one of site
    // 2's messages was dropped.
    asking a{500ms, 10ms};
    EXPECT_TRUE(ask_versions(
        a,
        [&] { return a.lines[from_s2] >= 200 || d->output().find(dropped) != std::string::npos; },
        {from_s1, from_s2}));
    EXPECT_EQ(a.lines[from_s2], 200u);
    EXPECT_EQ(a.answered, a.asked);
    EXPECT_EQ(d->output().find(dropped), std::string::npos);
    EXPECT_GT(a.lines[from_s1], 0u);
    ASSERT_TRUE(gw->command("close fin"));
}

// Small JSONRPC bombs (1 MiB of text in about a kilobyte) at a steady 100 a second: the first
// few are taken while the tunnel's burst of inflation lasts; after it each is refused once its
// inflation passes what its own bytes pay for (64 times them), so the daemon answers every
// "version" (asked every 100 ms; the slowest took 11 ms here, 10 s leaves room for a loaded
// machine and the sanitizers), and they cost its loop no more than 8 times what as many plain
// messages of their size cost at the same pace (about 2 times; taking each bomb in and
// forwarding it cost about 70 times).
TEST_F(GatewayTunnel, ASteadyStreamOfSmallBombsCostsTheLoopByItsWireBytes) {
    up();
    // The burst: about 8 of 20 bombs are taken (the client reads them), then they are refused.
    // The answers to the questions asked until the first refusal come after every bomb taken.
    ASSERT_TRUE(gw->command("jsonrpc-flood zlib pad=1048576 every=10 20 x"));
    ASSERT_TRUE(event("flood-start"));
    asking burst{100ms};
    EXPECT_TRUE(ask_versions(burst, [&] {
        return !gw->events("flood-done").empty() &&
               d->output().find("[s1] Compressed message inflates past what the gateway's "
                                "traffic allows") != std::string::npos;
    }));
    EXPECT_EQ(burst.answered, burst.asked);
    // A bomb taken after the last answer is read with one more.
    ASSERT_TRUE(c.request("version", "", "77"));
    ASSERT_TRUE(c.read_until("\"id\": 77}", 60s));
    struct stream {
        uint64_t cpu_ms = 0, wire = 0;
        asking a{100ms};
    };
    // The stream is over once the gateway has sent it all and the client has read every
    // message it expects: the last answer can come before the last message.
    auto run = [&](const std::string& command, size_t nth, stream& st, size_t forwarded) {
        uint64_t before = test::cpu_time_ms(d->pid());
        ASSERT_TRUE(gw->command(command));
        auto start = event("flood-start", {}, nth);
        ASSERT_TRUE(start);
        EXPECT_TRUE(ask_versions(st.a,
                                 [&] {
                                     return gw->events("flood-done").size() > nth &&
                                            st.a.lines["\"method\": \"send-to\""] >= forwarded;
                                 },
                                 {"\"method\": \"send-to\""}));
        st.cpu_ms = test::cpu_time_ms(d->pid()) - before;
        st.wire = start->num("len") * start->num("count");
        EXPECT_EQ(st.a.answered, st.a.asked);
        EXPECT_LT(st.a.slowest, 10s) << st.a.slowest.count() << " ms";
    };
    stream bombs, plain;
    run("jsonrpc-flood zlib pad=1048576 every=10 500 x", 1, bombs, 0);
    EXPECT_EQ(bombs.a.lines["\"method\": \"send-to\""], 0u);
    EXPECT_TRUE(logged("[s1] Failed to decompress JSON RPC message"));
    // The same wire bytes as plain messages (header and compression byte aside).
    run("jsonrpc-flood pad=" + std::to_string(bombs.wire / 500 - 5) + " every=10 500 x", 2, plain,
        500);
    EXPECT_EQ(plain.wire, bombs.wire);
    EXPECT_EQ(plain.a.lines["\"method\": \"send-to\""], 500u);
    // The clock ticks of the processor times (10 ms) get a little room.
    EXPECT_LE(bombs.cpu_ms, 8 * plain.cpu_ms + 20)
        << bombs.cpu_ms << " ms against " << plain.cpu_ms << " ms";
    std::printf("%llu bytes a stream: bombs %llu ms of processor time, plain messages %llu ms; "
                "slowest answers %lld and %lld ms\n",
                static_cast<unsigned long long>(bombs.wire),
                static_cast<unsigned long long>(bombs.cpu_ms),
                static_cast<unsigned long long>(plain.cpu_ms),
                static_cast<long long>(bombs.a.slowest.count()),
                static_cast<long long>(plain.a.slowest.count()));
}

TEST_F(GatewayTunnel, HeartBeatKeepsAnAnsweringLinkAndDetectsADeadOne) {
    up();
    // An idle link gets PINGs, which the gateway answers.
    ASSERT_TRUE(event("ctrl", {{"type", "PING"}}));
    ASSERT_TRUE(event("sent", {{"msg", "PONG"}}));
    EXPECT_FALSE(d->output().find("Dead connection detected") != std::string::npos);
    // A gateway that stops answering: dead after two unanswered PINGs.
    ::kill(gw->pid(), SIGSTOP);
    expect_status(error_status("Dead connection detected", 0), 40s);
    ::kill(gw->pid(), SIGCONT);
}

// A gateway that stops reading its socket and floods PINGs (192 MB of them) makes the daemon
// answer into a growing output until the output's bound: then the tunnel is closed, and the
// daemon's memory has grown by little more than that bound.
TEST_F(GatewayTunnel, GatewayThatStopsReadingWhileFloodingPingsIsClosed) {
    up();
    size_t before = test::peak_resident_kib(d->pid());
    ASSERT_GT(before, 0u);
    ASSERT_TRUE(gw->command("ping-flood 12000 16000"));
    expect_status(error_status("Gateway stopped reading", 0), 120s);
    EXPECT_TRUE(logged("bytes of output wait for the gateway"));
    size_t grown = test::peak_resident_kib(d->pid()) - before;
    // The sanitizer's allocator keeps freed blocks aside for a while.
    EXPECT_LT(grown, test::kSanitized ? 96u * 1024 : 32u * 1024) << grown << " KiB";
    RecordProperty("rss_growth_kib", std::to_string(grown));
    std::printf("daemon peak RSS grew by %zu KiB\n", grown);
}

TEST_F(GatewayTunnel, JsonRpcPlainCompressedLargeAndFragmented) {
    up();
    ASSERT_TRUE(gw->command(R"(jsonrpc {"id":1,"method":"a"})"));
    EXPECT_NE(expect_status("\"method\": \"send-to\"").find(R"("message": {"id":1,"method":"a"})"),
              std::string::npos);
    // pad=N sends a JSON text of N bytes of its own.
    const std::string padded = R"("message": {"jsonrpc":"2.0","method":"pad")";
    ASSERT_TRUE(gw->command("jsonrpc zlib pad=500 x"));
    EXPECT_NE(expect_status("\"method\": \"send-to\"").find(padded), std::string::npos);
    // Over several records.
    ASSERT_TRUE(gw->command("jsonrpc pad=40000 x"));
    std::string big = expect_status("\"method\": \"send-to\"");
    EXPECT_NE(big.find(padded), std::string::npos);
    EXPECT_GT(big.size(), 40000u);
    // As FRAGMENT pieces, compressed as a whole.
    ASSERT_TRUE(gw->command("fragments zlib piece=100 pad=3000 x"));
    EXPECT_NE(expect_status("\"method\": \"send-to\"").find(padded), std::string::npos);
    ASSERT_TRUE(gw->command("fragments piece=30000 pad=70000 x"));
    std::string pieces = expect_status("\"method\": \"send-to\"");
    EXPECT_GT(pieces.size(), 70000u);
    // Bad messages leave the tunnel up.
    ASSERT_TRUE(gw->command("message FA0200FF41"));
    ASSERT_TRUE(gw->command("message FA0B0000"));
    ASSERT_TRUE(gw->command("ping 41"));
    ASSERT_TRUE(event("ctrl", {{"type", "PONG"}}));
    EXPECT_TRUE(logged("Control message 0x02 with bad length"));
    EXPECT_TRUE(logged("Unknown control message: 0x0b"));
    EXPECT_EQ(d->output().find("Closing ("), std::string::npos);
}

// FRAGMENT pieces whose counts do not fit are refused, the collection they would join with
// them; the tunnel stays up and the next fragmented message is rebuilt.
TEST_F(GatewayTunnel, FragmentPiecesThatDoNotFitAreRefused) {
    up();
    struct piece_case {
        std::string pieces; // "message" commands, one piece each
        const char* logged;
    };
    const std::string twenty_bytes(40, 'B'); // in hex
    const piece_case cases[] = {
        // 5 data bytes of 15, then 20 bytes announced as 2^32 - 10 still to come: the count
        // wraps to the 10 bytes missing in 32 bits, but the piece does not fit them.
        {"FA08000B0700"
         "0000000A"
         "4141414141|FA08001A0700"
         "FFFFFFF6" +
             twenty_bytes,
         "[s1] Fragment does not continue the message collected, discarded"},
        // Totals above the longest text the client can be sent, by one byte and by the whole
        // 32-bit range.
        {"FA08000B0700"
         "003FFF9F"
         "4141414141",
         "Fragmented message of 4194212 bytes is too large"},
        {"FA08000B0700"
         "FFFFFFFF"
         "4141414141",
         "Fragmented message of 4294967300 bytes is too large"},
        // Only ROUTES, IP_STATES and JSONRPC come in pieces.
        {"FA08000B0000"
         "00000000"
         "4141414141",
         "Fragment of a message of subtype 0, discarded"},
    };
    for (const piece_case& pc : cases) {
        size_t start = 0;
        while (start <= pc.pieces.size()) {
            size_t bar = pc.pieces.find('|', start);
            std::string hex = pc.pieces.substr(start, bar - start);
            ASSERT_TRUE(gw->command("message " + hex)) << hex;
            if (bar == std::string::npos)
                break;
            start = bar + 1;
        }
        EXPECT_TRUE(logged(pc.logged)) << pc.logged;
    }
    ASSERT_TRUE(gw->command("fragments piece=100 pad=300 x"));
    EXPECT_NE(expect_status("\"method\": \"send-to\"").find(R"("method":"pad")"),
              std::string::npos);
    EXPECT_EQ(d->output().find("Closing ("), std::string::npos);
}

TEST_F(GatewayTunnel, RoutesOnlyForEntitlementBasedSites) {
    up();
    ASSERT_TRUE(gw->command("routes 4/24/10.1.2.0"));
    EXPECT_TRUE(logged("Got dynamic IP routes for site that doesn't support them"));
    d.reset();
    c.close();
    gw.reset();

    start_gateway();
    start_daemon();
    test::json_ptr p = params({at(gw->tls_port())});
    test::json_patch(p.get(), "sites/0/entitlement-based-routing", "true");
    test::json_patch(p.get(), "sites/0/routes", "[]");
    deploy(p);
    expect_status("\"method\": \"got-rules\"");
    ASSERT_TRUE(gw->command("routes zlib 4/24/10.1.2.0 4/16/10.9.0.0"));
    expect_status("\"method\": \"got-routes\"");
}

// A state the gateway stored goes back to it, byte for byte, on the site's next tunnel.
TEST_F(GatewayTunnel, StoredStateComesBackOnTheNextTunnel) {
    up();
    ASSERT_TRUE(gw->command("ipstates 0100000011223344"));
    expect_status("\"method\": \"got-state\"");
    ASSERT_TRUE(gw->command("close fin"));
    expect_status(error_status("Disconnected by gateway", 13));
    // The reconnect, seconds later, hands the state back at its RULES_IN_PLACE.
    auto again = event("ctrl", {{"type", "IP_STATES"}, {"len", "13"}});
    ASSERT_TRUE(again) << gw->output();
    EXPECT_EQ(again->get("data"), "000100000011223344");
    EXPECT_EQ(again->num("length_ok"), 1u);
}

TEST_F(GatewayTunnel, UnhealthyGatewayIsLeftForTheHealthierOne) {
    start_gateway({.tls = {"127.0.0.1:0", "127.0.0.1:0"}});
    start_daemon();
    deploy(params({at(gw->tls_port(0)), at(gw->tls_port(1))}));
    std::string first = expect_status("\"status\": \"up\"");
    bool on_g1 = first.find("\"gw-id\": \"g1\"") != std::string::npos;
    ASSERT_TRUE(gw->command("apphealth 5 2"));
    expect_status("\"error\": \"Unhealthy gateway detected\"");
    std::string second = expect_status("\"status\": \"up\"");
    EXPECT_NE(second.find(on_g1 ? "\"gw-id\": \"g2\"" : "\"gw-id\": \"g1\""), std::string::npos)
        << first << "\n"
        << second;
}

TEST_F(GatewayTunnel, ExpressConnectorElectsAMasterAndTellsItsGateway) {
    start_gateway({.tls = {"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0"}});
    start_daemon();
    c.request("test-mode", R"({"express-connector": "on"})");
    ASSERT_TRUE(logged("Express connector mode enabled"));
    deploy(params({at(gw->tls_port(0)), at(gw->tls_port(1)), at(gw->tls_port(2))}));
    for (size_t i = 0; i < 3; ++i)
        ASSERT_TRUE(event("ctrl", {{"type", "IP_STATES"}}, i)) << gw->output();
    expect_status("\"status\": \"up\"");
    // The client's login goes to every member; the master's gateway is then told.
    c.request("send-to", R"({"id": "dep1", "site-id": "s1",
                             "message": {"jsonrpc": "2.0", "method": "login", "params": {}}})");
    ASSERT_TRUE(event("jsonrpc", {}, 3)) << gw->output();
    auto master_elected = [&](const std::string& not_conn) -> std::optional<test::gw_event> {
        for (const auto& e : gw->events("jsonrpc"))
            if (e.get("text").find("\"method\":\"master-elected\"") != std::string::npos &&
                e.get("conn") != not_conn)
                return e;
        return std::nullopt;
    };
    auto elected = master_elected("");
    ASSERT_TRUE(elected) << gw->output();
    EXPECT_EQ(gw->events("jsonrpc").size(), 4u); // three logins, one master-elected
    // The master's gateway goes: another member that is up and logged in is elected and told.
    ASSERT_TRUE(gw->command("@" + elected->get("conn") + " close fin"));
    std::optional<test::gw_event> next;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !next && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms))
        next = master_elected(elected->get("conn"));
    ASSERT_TRUE(next) << gw->output();
}

TEST_F(GatewayTunnel, SpaSiteCarriesAValidSpaMessage) {
    start_gateway({.args = {"--spa-key", spa_key_hex, "--spa-required"}});
    start_daemon();
    test::json_ptr p = params({at(gw->tls_port())});
    std::string spa =
        R"({"mode": "tcp", "name": "psk1", "key": ")" + std::string(spa_key_hex) + "\"}";
    test::json_patch(p.get(), "sites/0/spa", spa.c_str());
    deploy(p);
    expect_status("\"status\": \"up\"");
    auto ev = event("spa", {{"kind", "tls"}});
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->num("valid"), 1u);
    EXPECT_EQ(ev->get("psk"), "psk1");
}

// In the network test bed, where the knocks' fixed ports 53 and 443 belong to the bed alone: a
// site in the hybrid SPA mode knocks while its tunnel connects.
class BedTunnel : public GatewayTunnel {
protected:
    test::netbed bed;

    void start_in_bed(std::vector<std::string> gw_args, bool dtls) {
        gateway_config cfg;
        cfg.netns = bed.ns(test::netbed::side::gateway);
        std::string listener = std::string(test::netbed::gateway_ip) + ":443";
        cfg.tls = {};
        cfg.dtls = {};
        (dtls ? cfg.dtls : cfg.tls).push_back(listener);
        cfg.args = std::move(gw_args);
        start_gateway(std::move(cfg));
        test::daemon_options o;
        o.args = {"-d", "-n", "-T", "-t", "-v"};
        o.netns = bed.ns(test::netbed::side::client);
        d = std::make_unique<test::daemon_process>(o);
        ASSERT_TRUE(c.connect_unix(d->socket_path()));
        ASSERT_TRUE(logged("Got control connection"));
    }
    test::json_ptr hybrid_params(const char* protocol) {
        test::json_ptr p = params({std::string(test::netbed::gateway_ip) + ":443"}, protocol);
        std::string spa =
            R"({"mode": "udp-tcp", "name": "psk1", "key": ")" + std::string(spa_key_hex) + "\"}";
        test::json_patch(p.get(), "sites/0/spa", spa.c_str());
        return p;
    }
    // Waits for the tunnel to come up with knocks of these kinds seen by the gateway. The
    // knocking is cut short by the connection it precedes, which on a loaded machine may come
    // before the first knock: then the gateway ends the tunnel and the next attempt knocks again.
    bool up_with_knocks(const std::vector<std::string>& kinds) {
        for (int attempt = 0; attempt < 6; ++attempt) {
            if (attempt > 0 && !gw->command("close fin"))
                return false;
            if (!c.read_until("\"status\": \"up\"", 30s))
                return false;
            bool all = true;
            for (const std::string& k : kinds)
                all = all && !gw->events("spa", {{"kind", k}}).empty();
            if (all)
                return true;
        }
        return false;
    }
};

// The gateway's side of the bed drops the first datagram that comes to its DTLS port: the
// tunnel's handshake engine sends its first flight again once its own timer runs out, which the
// service's loop gives it the chance to do, and the tunnel comes up.
TEST_F(BedTunnel, LostDtlsFlightIsSentAgain) {
    start_in_bed({}, true);
    std::string out;
    ASSERT_EQ(bed.exec(test::netbed::side::gateway,
                       "nft add table inet lossy && nft add chain inet lossy in "
                       "\"{ type filter hook input priority 0; }\" && nft add rule inet lossy in "
                       "udp dport 443 quota until 1 bytes drop",
                       &out),
              0)
        << out;
    deploy(params({std::string(test::netbed::gateway_ip) + ":443"}, "dtls"));
    expect_status("\"status\": \"up\"");
    ASSERT_EQ(bed.exec(test::netbed::side::gateway, "nft list table inet lossy", &out), 0);
    EXPECT_EQ(out.find("used 0 bytes"), std::string::npos) << out; // one datagram was dropped
    EXPECT_NE(out.find("used "), std::string::npos) << out;
}

TEST_F(BedTunnel, HybridTlsTunnelKnocksWhileItConnects) {
    start_in_bed({"--spa-key", spa_key_hex, "--knock", test::netbed::gateway_ip}, false);
    deploy(hybrid_params("tls"));
    ASSERT_TRUE(up_with_knocks({"dns", "dtls"})) << gw->output();
    auto tls = event("spa", {{"kind", "tls"}});
    ASSERT_TRUE(tls) << gw->output();
    for (const char* kind : {"dns", "dtls", "tls"}) {
        for (const auto& e : gw->events("spa", {{"kind", kind}})) {
            EXPECT_EQ(e.get("valid"), "1") << kind;
            EXPECT_EQ(e.get("psk"), "psk1");
            EXPECT_EQ(e.get("access"), "2");
        }
    }
    // The knocking ends with the connect.
    EXPECT_TRUE(d->wait_for("[s1] Stopped sending SPA-DNS/DTLS packets", 20s));
}

TEST_F(BedTunnel, HybridDtlsTunnelKnocksWithDnsOnly) {
    start_in_bed({"--spa-key", spa_key_hex, "--knock", test::netbed::gateway_ip}, true);
    deploy(hybrid_params("dtls"));
    ASSERT_TRUE(up_with_knocks({"dns"})) << gw->output();
    auto hello = event("hello", {});
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->get("ext67"), "absent");
    // The first datagram of the gateway ends the knocking.
    EXPECT_TRUE(d->wait_for("[s1] Stopped sending SPA-DNS/DTLS packets", 20s));
    EXPECT_TRUE(gw->events("spa", {{"kind", "dtls"}}).empty()) << gw->output();
}

} // namespace
