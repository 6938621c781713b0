// The control methods that need no deployment, against the real daemon.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control_client.h"
#include "daemon.h"
#include "service_test.h"

using namespace std::chrono_literals;

namespace {

// The code, message and id are spliced in unescaped and unquoted, so id is passed as raw JSON text
// such as "5" or "null".
std::string error_reply(int code, const std::string& message, const std::string& id) {
    return "{ \"jsonrpc\": \"2.0\", \"error\": { \"code\": " + std::to_string(code) +
           ", \"message\": \"" + message + "\" }, \"id\": " + id + "}";
}

// The daemon's success reply to setloglevel for a request with id 1.
const std::string RESULT_0 = "{ \"jsonrpc\": \"2.0\", \"result\": 0, \"id\": 1}";

class Methods : public test::service_test {};

// An empty reply means the case expects no line at all, checked with expect_quiet.
struct reply_case {
    std::string method;
    std::string params;
    std::string id;
    std::string reply; // empty: no reply
};

void PrintTo(const reply_case& c, std::ostream* os) {
    *os << c.method << " " << c.params;
}

class Replies : public Methods, public ::testing::WithParamInterface<reply_case> {};

// Each row sends one request; a non-empty reply must equal the next line the client reads exactly.
TEST_P(Replies, AreExact) {
    const reply_case& r = GetParam();
    c.request(r.method, r.params, r.id);
    if (r.reply.empty())
        expect_quiet();
    else
        expect_line(r.reply);
}

// setloglevel accepts only an array of exactly one string naming a level. "debug" and "DBG1" are
// taken, while "Debug1" gives Illegal loglevel. Any other shape gives Illegal parameter, and
// without a request id the error is still sent with id null.
INSTANTIATE_TEST_SUITE_P(
    SetLogLevel, Replies,
    ::testing::Values(
        reply_case{"setloglevel", R"(["debug"])", "1", RESULT_0},
        reply_case{"setloglevel", R"(["DBG1"])", "1", RESULT_0},
        reply_case{"setloglevel", R"(["Debug1"])", "1", error_reply(1, "Illegal loglevel", "1")},
        reply_case{"setloglevel", R"([])", "1", error_reply(1, "Illegal parameter", "1")},
        reply_case{"setloglevel", R"(["Info", "Warn"])", "1",
                   error_reply(1, "Illegal parameter", "1")},
        reply_case{"setloglevel", R"([3])", "1", error_reply(1, "Illegal parameter", "1")},
        reply_case{"setloglevel", R"("Info")", "1", error_reply(1, "Illegal parameter", "1")},
        reply_case{"setloglevel", R"(["Info"])", "", error_reply(1, "Illegal parameter", "null")}));

// Each row breaks one field or none: an empty id counts as missing, a length outside 0..65535 or
// no length at all is illegal, and a bracketed IPv6 address is accepted. Well-formed pings fail
// with code 2, since no deployment exists.
INSTANTIATE_TEST_SUITE_P(
    Ping, Replies,
    ::testing::Values(
        reply_case{"ping", R"({"site-id": "s", "ip": "10.0.0.1", "length": 8})", "5",
                   error_reply(1, "Missing 'id' in request", "5")},
        reply_case{"ping", R"({"id": "", "site-id": "s"})", "5",
                   error_reply(1, "Missing 'id' in request", "5")},
        reply_case{"ping", R"({"id": "d", "site-id": "s", "ip": "10.0.0.1", "length": 8})", "",
                   error_reply(1, "Missing json 'id' in request", "null")},
        reply_case{"ping", R"({"id": "d", "ip": "10.0.0.1", "length": 8})", "5",
                   error_reply(1, "Missing 'site-id' in request", "5")},
        reply_case{"ping", R"({"id": "d", "site-id": "s", "length": 8})", "5",
                   error_reply(1, "Illegal IP address in request", "5")},
        reply_case{"ping", R"({"id": "d", "site-id": "s", "ip": "host.example", "length": 8})", "5",
                   error_reply(1, "Illegal IP address in request", "5")},
        reply_case{"ping", R"({"id": "d", "site-id": "s", "ip": "10.0.0.1", "length": 65536})", "5",
                   error_reply(1, "Illegal 'length' in request", "5")},
        reply_case{"ping", R"({"id": "d", "site-id": "s", "ip": "10.0.0.1", "length": -1})", "5",
                   error_reply(1, "Illegal 'length' in request", "5")},
        reply_case{"ping", R"({"id": "d", "site-id": "s", "ip": "10.0.0.1"})", "5",
                   error_reply(1, "Illegal 'length' in request", "5")},
        reply_case{"ping", R"({"id": "d", "site-id": "s", "ip": "[fd00::1]", "length": 0})", "5",
                   error_reply(2, "No such VPN name found", "5")},
        reply_case{"ping", R"({"id": "d", "site-id": "s", "ip": "10.0.0.1", "length": 65535})", "5",
                   error_reply(2, "No such VPN name found", "5")}));

// disconnect errors carry id null even though the request had id 3, and a well-formed disconnect
// for an unknown deployment gets no reply.
INSTANTIATE_TEST_SUITE_P(
    Disconnect, Replies,
    ::testing::Values(reply_case{"disconnect", R"({"site-id": "s"})", "3",
                                 error_reply(1, "Missing 'id' in request", "null")},
                      reply_case{"disconnect", R"({"id": "d"})", "3",
                                 error_reply(1, "Missing 'site-id' in request", "null")},
                      reply_case{"disconnect", R"({"id": "d", "site-id": ""})", "3",
                                 error_reply(1, "Missing 'site-id' in request", "null")},
                      reply_case{"disconnect", R"({"id": "d", "site-id": "s"})", "3", ""}));

// None of these gets a reply line: undeploy with no, unknown or non-string id, togglestats, the
// unknown method hello, a test-mode value other than on/off, and version with params.
INSTANTIATE_TEST_SUITE_P(Quiet, Replies,
                         ::testing::Values(reply_case{"undeploy", "", "1", ""},
                                           reply_case{"undeploy", R"({"id": "nope"})", "1", ""},
                                           reply_case{"undeploy", R"({"id": 5})", "1", ""},
                                           reply_case{"togglestats", "[1, 5]", "1", ""},
                                           reply_case{"hello", "", "1", ""},
                                           reply_case{"test-mode", R"({"multi": "maybe"})", "1",
                                                      ""},
                                           reply_case{"version", "{}", "1", ""}));

TEST_F(Methods, SetLogLevelChangesTheLevelOnceFromInfo) {
    c.request("setloglevel", R"(["debug"])", "1");
    expect_line(RESULT_0);
    EXPECT_TRUE(d->wait_for("Setting loglevel to DBG0"));
    c.request("version", "", "2");
    ASSERT_TRUE(c.read_line());
    // "Command took" is logged only at debug level, so finding it shows that the first request
    // changed the level.
    EXPECT_TRUE(d->wait_for("Command took "));
    // From any other level than Info, the level stays.
    c.request("setloglevel", R"(["error"])", "1");
    // The reply is 0 even though, per the comment above, the level stays at Debug.
    expect_line(RESULT_0);
    EXPECT_TRUE(d->wait_for("Setting loglevel to ERR"));
    c.request("version", "", "3");
    ASSERT_TRUE(c.read_line());
    expect_quiet();
    // Still at Debug: both setloglevel requests, both versions and the marker.
    EXPECT_EQ(d->count("Command took "), 5u);
}

// Restarts the daemon with --background; the second client is sent one line on connect. With it
// connected, setloglevel still answers 0 but logs no change.
TEST_F(Methods, SetLogLevelWithTwoClientsChangesNothing) {
    d.reset();
    start({"-d", "-n", "-T", "--background"});
    test::control_client second;
    ASSERT_TRUE(second.connect_unix(d->socket_path()));
    ASSERT_TRUE(second.read_line()); // paused
    c.request("setloglevel", R"(["debug"])", "1");
    expect_line(RESULT_0);
    expect_quiet();
    EXPECT_EQ(d->count("Setting loglevel"), 0u);
}

// Of these six, only [0, 3] and [1, 5] are logged, as one disable and one enable. Waiting for the
// enable line, from the last request, first makes sure all six were handled before counting.
TEST_F(Methods, TogglestatsLogsOnlyWellFormedRequests) {
    for (const char* p : {"[1, 0]", "[2, 5]", "[1]", "{}", "[0, 3]", "[1, 5]"})
        c.request("togglestats", p);
    expect_quiet();
    EXPECT_TRUE(d->wait_for("Enabling periodic stats every 5s"));
    EXPECT_EQ(d->count("Enabling periodic stats"), 1u);
    EXPECT_EQ(d->count("Disabling periodic stats"), 1u);
}

// Each request lacks one field and gets no reply, only an error and a failure line in the log. The
// wait on the last one's line comes first so the counts cover all three.
TEST_F(Methods, SendToRefusalsAreOnlyLogged) {
    c.request("send-to", R"({"site-id": "s", "message": {}})", "1");
    c.request("send-to", R"({"id": "d", "message": {}})", "1");
    c.request("send-to", R"({"id": "d", "site-id": "s"})", "1");
    expect_quiet();
    EXPECT_TRUE(d->wait_for("Error when handling request: Missing 'message' in request (1)"));
    EXPECT_EQ(d->count("Error when handling request: Missing 'id' in request (1)"), 1u);
    EXPECT_EQ(d->count("Error when handling request: Missing 'site-id' in request (1)"), 1u);
    EXPECT_EQ(d->count("Command failed <"), 3u);
}

// An unknown site is reported as a send-to-error notification without an id, echoing the id with
// its quote escaped.
TEST_F(Methods, SendToAnUnknownSiteIsReported) {
    c.request("send-to", R"({"id": "d\"x", "site-id": "s1", "message": {"method": "login"}})", "1");
    expect_line(
        R"({ "jsonrpc": "2.0", "method": "send-to-error", "params": { "id": "d\"x", "site-id": "s1" }})");
}

TEST_F(Methods, TestModeSwitchesFlags) {
    c.request("test-mode", R"({"multi": "on", "background": "on", "express-connector": "on"})");
    c.request("test-mode", R"({"multi": "off", "background": "off", "express-connector": "off"})");
    expect_quiet();
    // Waits for the last of the six lines so the output read next already holds all of them.
    ASSERT_TRUE(d->wait_for("Express connector mode disabled"));
    std::string out = d->output();
    for (const char* line : {"Multi-user mode enabled", "Background mode enabled",
                             "Express connector mode enabled", "Multi-user mode disabled",
                             "Background mode disabled", "Express connector mode disabled"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
}

// Without -T the daemon refuses test-mode in its log and the flag does not change.
TEST(MethodsWithoutTestMode, TestModeIsRefused) {
    test::daemon_process d(test::daemon_options{.args = {"-d", "-n"}});
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d.socket_path()));
    c.request("test-mode", R"({"multi": "on"})");
    EXPECT_TRUE(d.wait_for("Not running in test mode"));
    EXPECT_EQ(d.count("Multi-user mode enabled"), 0u);
}

// The result is an array of 3 and CORVALE_VERSION, with the request's id echoed unquoted.
TEST_F(Methods, VersionAnswersOnlyWithIdAndWithoutParams) {
    c.request("version", "", "7");
    expect_line("{ \"jsonrpc\": \"2.0\", \"result\": [ 3, \"" + std::string(CORVALE_VERSION) +
                "\" ], \"id\": 7}");
}

} // namespace
