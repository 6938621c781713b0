// The control channel against the real daemon: framing, request checks, admission, background
// clients, the liveness probe, masking in the log and who may connect.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "control_client.h"
#include "daemon.h"
#include "service_test.h"

using namespace std::chrono_literals;

namespace {

// The version the service must report, taken from the build's CORVALE_VERSION definition;
// version_reply puts it into every expected answer.
const std::string VERSION = CORVALE_VERSION;

// Builds the exact text of an error reply, spacing included, because tests compare whole lines.
// The message is pasted in unescaped, so callers pass plain text without quotes or backslashes.
// The id is pasted in as JSON text and defaults to null. For example, error_reply(3, "Invalid
// request") gives { "jsonrpc": "2.0", "error": { "code": 3, "message": "Invalid request" }, "id":
// null}.
std::string error_reply(int code, const std::string& message, const std::string& id = "null") {
    return "{ \"jsonrpc\": \"2.0\", \"error\": { \"code\": " + std::to_string(code) +
           ", \"message\": \"" + message + "\" }, \"id\": " + id + "}";
}

// A version answer is an array of 3 and the version text. The id is inserted as written, so
// version_reply("7") expects a bare number 7 and not a string.
std::string version_reply(const std::string& id) {
    return "{ \"jsonrpc\": \"2.0\", \"result\": [ 3, \"" + VERSION + "\" ], \"id\": " + id + "}";
}

// Tests using this fixture rely on what service_test provides, as their uses show: a running
// daemon d, a connected client c, and the expect_line and expect_quiet checks.
class Channel : public test::service_test {};

// A request sent byte for byte as written, with the one line the service must answer.
struct raw_case {
    std::string request;
    std::string reply;
};

// Lets gtest show a failing case by its request text instead of a byte dump of the struct.
void PrintTo(const raw_case& c, std::ostream* os) {
    *os << c.request;
}

class Requests : public Channel, public ::testing::WithParamInterface<raw_case> {};

TEST_P(Requests, AreAnsweredExactly) {
    // The newline ends the request. The first line read back must match the expected reply
    // exactly.
    c.send_raw(GetParam().request + "\n");
    expect_line(GetParam().reply);
}

// Each request breaks one rule: an id given as a string, a jsonrpc version other than "2.0" or
// given as a number, a missing or non-string method, a boolean id, or an array at the top. All of
// these get code 3. An unknown method gets code 4, even when it only differs in case. Every reply
// here carries id null, even where the request's id was readable.
INSTANTIATE_TEST_SUITE_P(
    FormCheck, Requests,
    ::testing::Values(raw_case{R"({"jsonrpc": "2.0", "method": "version", "id": "7"})",
                               error_reply(3, "Invalid request")},
                      raw_case{R"({"jsonrpc": "1.0", "method": "ping", "id": 1})",
                               error_reply(3, "Invalid request")},
                      raw_case{R"({"method": "ping", "id": 1})", error_reply(3, "Invalid request")},
                      raw_case{R"({"jsonrpc": 2.0, "method": "version", "id": 1})",
                               error_reply(3, "Invalid request")},
                      raw_case{R"({"jsonrpc": "2.0", "id": 1})", error_reply(3, "Invalid request")},
                      raw_case{R"({"jsonrpc": "2.0", "method": 5, "id": 1})",
                               error_reply(3, "Invalid request")},
                      raw_case{R"({"jsonrpc": "2.0", "method": "version", "id": true})",
                               error_reply(3, "Invalid request")},
                      raw_case{R"([1, 2])", error_reply(3, "Invalid request")},
                      raw_case{R"({"jsonrpc": "2.0", "method": "frobnicate", "id": 9})",
                               error_reply(4, "No such method")},
                      raw_case{R"({"jsonrpc": "2.0", "method": "Version", "id": 9})",
                               error_reply(4, "No such method")},
                      // The parser would read these texts shorter than they are written.
                      raw_case{R"({"jsonrpc": "2.0", "method": "version\u0000junk", "id": 1})",
                               error_reply(3, "Invalid request")},
                      raw_case{R"({"jsonrpc": "2.0", "method": "version", "id\u0000": 1})",
                               error_reply(3, "Invalid request")},
                      raw_case{R"({"jsonrpc": "2.0", "method": "deploy", "id": 2, )"
                               R"("params": {"clientp12\u0000": "QUJD"}})",
                               error_reply(3, "Invalid request")}));

INSTANTIATE_TEST_SUITE_P(
    Ids, Requests,
    ::testing::Values(
        raw_case{R"({"jsonrpc": "2.0", "method": "version", "id": 7})", version_reply("7")},
        raw_case{R"({"jsonrpc": "2.0", "method": "version", "id": 7.9})", version_reply("7")},
        raw_case{R"({"jsonrpc": "2.0", "method": "version", "id": -3.7})", version_reply("-3")},
        raw_case{R"({"jsonrpc": "2.0", "method": "version", "id": 4294967296})",
                 version_reply("2147483647")},
        raw_case{R"({"jsonrpc": "2.0", "method": "version", "id": -1e12})",
                 version_reply("-2147483648")}));

TEST_F(Channel, RequestsWithoutReplyStayQuiet) {
    c.request("version");            // no id: not answered
    c.request("version", "[]", "5"); // with params: not answered
    c.request("hello");              // hello answers nothing
    // Only this request gets an answer. If any of the three before it had been answered,
    // expect_line would meet that reply first and fail.
    c.request("version", "", "6");
    expect_line(version_reply("6"));
}

TEST_F(Channel, TwoRequestsInOneWriteAndOneInThree) {
    // Two objects back to back in one write, with no newline between them, must still give two
    // replies, in order.
    c.send_raw(
        R"({"jsonrpc":"2.0","method":"version","id":1}{"jsonrpc":"2.0","method":"version","id":2})");
    expect_line(version_reply("1"));
    expect_line(version_reply("2"));
    std::string r = R"(  {"jsonrpc": "2.0", "method": "version", "id": 3}  )";
    // The same request, padded with spaces on both sides, is cut mid-word into three writes. The
    // 50 ms pauses make the pieces likely to arrive in separate reads, so the service must join
    // partial input before parsing.
    c.send_raw(r.substr(0, 7));
    std::this_thread::sleep_for(50ms);
    c.send_raw(r.substr(7, 20));
    std::this_thread::sleep_for(50ms);
    c.send_raw(r.substr(27));
    expect_line(version_reply("3"));
}

TEST_F(Channel, MalformedJsonIsRefusedAndTheConnectionGoesOn) {
    c.send_raw("{\"jsonrpc\": x, \"method\": \"version\"}\n");
    // Unreadable JSON is refused with code 3 and id null, and the connection stays open.
    expect_line(error_reply(3, "Invalid request"));
    // The rest of a broken line is dropped with it, even when it arrives later.
    c.send_raw("{\"broken\": \"");
    std::this_thread::sleep_for(50ms);
    c.send_raw("ab}, nonsense\n{\"jsonrpc\": \"2.0\", \"method\": \"version\", \"id\": 4}\n");
    auto line = c.read_line();
    ASSERT_TRUE(line);
    // The broken remainder may or may not draw an error reply of its own, so one is allowed before
    // the version reply.
    if (*line == error_reply(3, "Invalid request"))
        line = c.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, version_reply("4"));
    // The dropped text must not be logged at all.
    EXPECT_EQ(d->output().find("nonsense"), std::string::npos);
}

TEST_F(Channel, EveryReplyEndsWithNewlineAndIsLogged) {
    c.request("version", "", "11");
    expect_line(version_reply("11"));
    // The reply is logged exactly as sent, between angle brackets. The request is logged in the
    // same way.
    EXPECT_TRUE(d->wait_for("Sending reply to client <" + version_reply("11") + ">"));
    EXPECT_TRUE(d->wait_for(
        "Got request from client <{\"jsonrpc\": \"2.0\", \"method\": \"version\", \"id\": 11}>"));
}

TEST_F(Channel, UnknownMethodStillStartsTheTlsLibrary) {
    c.request("frobnicate", "", "9");
    expect_line(error_reply(4, "No such method"));
    // Even a request for a method that does not exist starts the TLS library, which logs its FIPS
    // state once.
    EXPECT_TRUE(d->wait_for("FIPS enabled: no"));
    EXPECT_NE(d->output().find("No such method <frobnicate>"), std::string::npos);
}

// Whether this host has a FIPS provider that the service could switch to.
bool host_has_fips_provider() {
    // Using a fresh library context keeps the probe from loading a provider into the default
    // context the test process itself uses.
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* fips = OSSL_PROVIDER_try_load(ctx, "fips", 0);
    bool found = fips != nullptr;
    if (fips != nullptr)
        OSSL_PROVIDER_unload(fips);
    OSSL_LIB_CTX_free(ctx);
    // A failed load leaves entries on the thread's error queue. Clearing them keeps them from
    // showing up in later OpenSSL calls made by this process.
    ERR_clear_error();
    return found;
}

TEST_F(Channel, EnableFipsMustComeFirst) {
    const bool fips = host_has_fips_provider();
    // A version request leaves the TLS library unstarted, so the enable-fips that follows still
    // counts as the first command.
    c.request("version", "", "1"); // does not start the TLS library
    expect_line(version_reply("1"));
    c.request("enable-fips");
    ASSERT_TRUE(d->wait_for("FIPS enabled: "));
    // The switch was tried: its outcome is the host's, and it is told.
    EXPECT_TRUE(
        d->wait_for(fips ? "FIPS mode enabled, self test passed" : "Failed to enable FIPS mode"));
    EXPECT_TRUE(d->wait_for(fips ? "FIPS enabled: yes" : "FIPS enabled: no"));
    // The repeat is not answered. Whether it warns depends on the host, as the next check shows.
    c.request("enable-fips");
    expect_quiet();
    // A later one only warns, and only while FIPS mode is off.
    EXPECT_EQ(d->count("enable-fips must be first command sent"), fips ? 0u : 1u);
    // The library is started once, so its FIPS state is logged once.
    EXPECT_EQ(d->count("FIPS enabled: "), 1u);
}

TEST_F(Channel, LaterEnableFipsOnlyWarns) {
    c.request("undeploy", "", "1"); // starts the TLS library without FIPS
    c.request("enable-fips");
    EXPECT_TRUE(d->wait_for("enable-fips must be first command sent"));
    c.request("version", "", "2");
    ASSERT_TRUE(c.read_line());
    // Requests are handled in order. Waiting for the log of id 2 makes sure the enable-fips was
    // processed before the count is taken.
    ASSERT_TRUE(d->wait_for("\"id\": 2}>"));
    EXPECT_EQ(d->count("FIPS enabled: "), 1u);
}

TEST_F(Channel, SecondClientIsClosedAtOnce) {
    test::control_client other;
    // The service accepts the connection and then closes it straight away, since one client is
    // already held.
    ASSERT_TRUE(other.connect_unix(d->socket_path()));
    EXPECT_TRUE(other.wait_closed());
    c.request("version", "", "1");
    expect_line(version_reply("1"));
    // Once id 1 is logged, the second connection has certainly been handled, so the count below is
    // final. It shows that only the held client logged "Got control connection".
    ASSERT_TRUE(d->wait_for("\"id\": 1}>"));
    EXPECT_EQ(d->count("Got control connection"), 1u);
}

TEST_F(Channel, ClosedClientMakesRoomForTheNext) {
    c.close();
    // The next connection is made only after the service has seen the close. Otherwise it could
    // still be taken for a second client and closed.
    ASSERT_TRUE(d->wait_for("Client closed control connection"));
    test::control_client next;
    ASSERT_TRUE(next.connect_unix(d->socket_path()));
    next.request("version", "", "1");
    auto line = next.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, version_reply("1"));
}

TEST_F(Channel, SilentClientAfterHelloIsProbedThenClosed) {
    using clock = std::chrono::steady_clock;
    auto sent = clock::now();
    c.request("hello");
    // The 14 s limit leaves room above the 10 s of silence the service waits before probing.
    auto probe = c.read_line(14s);
    ASSERT_TRUE(probe);
    auto probed = clock::now();
    EXPECT_EQ(*probe, "{ \"jsonrpc\": \"2.0\", \"method\": \"hello\"}");
    // Not early: more than 10 whole seconds of silence before the probe, as many after it.
    EXPECT_GE(probed - sent, 10s);
    EXPECT_TRUE(c.wait_closed(14s));
    // 9.5 s and not 10 s, because probed is taken after read_line returns. That can be a little
    // after the probe was sent, which shortens the measured span.
    EXPECT_GE(clock::now() - probed, 9500ms);
    EXPECT_TRUE(d->wait_for("Client did not respond, closing control connection"));
    EXPECT_TRUE(d->running());
}

TEST_F(Channel, AnsweringTheProbeKeepsTheClient) {
    c.request("hello");
    auto probe = c.read_line(14s);
    ASSERT_TRUE(probe);
    // Answering with hello counts as a response. Waiting 12 s covers more than the 10 s after
    // which an unanswered probe closes the client.
    c.request("hello");
    EXPECT_FALSE(c.wait_closed(12s));
}

TEST(ChannelQuit, ClientExitEndsTheService) {
    test::daemon_options o;
    // With -q the service ends when its client leaves.
    o.args = {"-d", "-n", "-T", "-q"};
    test::daemon_process d(o);
    {
        // Leaving this scope destroys the client and so closes the connection.
        test::control_client c;
        ASSERT_TRUE(c.connect_unix(d.socket_path()));
        ASSERT_TRUE(d.wait_for("Got control connection"));
    }
    EXPECT_EQ(d.wait_exit(5s), 0);
    struct stat st {};
    // lstat failing means the socket file was removed on the way out.
    EXPECT_NE(lstat(d.socket_path().c_str(), &st), 0) << "socket file left behind";
    // The ordinary stop and clean-up ran: nothing ended the process from inside a callback.
    EXPECT_NE(d.output().find("Exiting event loop"), std::string::npos) << d.output();
    EXPECT_NE(d.output().find("loop_destroy"), std::string::npos);
}

// Every way a client's stream can end ends a -q service through the ordinary stop, also while
// the power-event thread runs (it is joined before the exit).
enum class client_end { close, reset, overflow };

// name labels the test, how selects the way the client ends, and logged is the line that must come
// before every stop step.
struct quit_case {
    const char* name;
    client_end how;
    const char* logged;
};

void PrintTo(const quit_case& c, std::ostream* os) {
    *os << c.name;
}

class QuitOnClientExit : public ::testing::TestWithParam<quit_case> {};

TEST_P(QuitOnClientExit, EndsTheServiceThroughItsOrdinaryStop) {
    const quit_case& q = GetParam();
    test::temp_dir dir;
    std::string fifo = dir.file("power");
    // A FIFO named through CORVALE_POWER_NOTICES gives the service a source of power events. The
    // wait below makes sure that source is in its run loop before the client goes away.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    uint16_t port = test::free_tcp_port();
    test::daemon_options o;
    o.args = {"-d", "-n", "-q", "-p", std::to_string(port)};
    // No Unix socket is added, so the client reaches the service over TCP on the free port.
    o.add_socket = false;
    o.env = {"CORVALE_POWER_NOTICES=" + fifo};
    test::daemon_process d(o);
    ASSERT_TRUE(d.wait_for("Adding power event notification port to run loop")) << d.output();
    test::control_client c;
    ASSERT_TRUE(c.connect_tcp(port));
    ASSERT_TRUE(d.wait_for("Got control connection"));
    switch (q.how) {
    case client_end::close:
        c.close();
        break;
    case client_end::reset:
        c.reset();
        break;
    case client_end::overflow:
        // An unfinished value of 32 MiB: the input buffer cannot take it.
        c.send_raw("\"" + std::string(33554432, 'a'));
        break;
    }
    EXPECT_EQ(d.wait_exit(20s), 0) << d.output();
    std::string out = d.output();
    // Each step is searched for from where the one before it was found, so the check also enforces
    // the order: the logged line, then tun_stop, then "Exiting event loop", then loop_destroy.
    size_t at = out.find(q.logged);
    ASSERT_NE(at, std::string::npos) << out;
    for (const char* step : {"tun_stop", "Exiting event loop", "loop_destroy"}) {
        at = out.find(step, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << step << "\n" << out;
    }
}

// The logged text for close ends in a newline. This keeps it from matching the longer reset line,
// which goes on with " - connection reset by peer".
INSTANTIATE_TEST_SUITE_P(
    Ends, QuitOnClientExit,
    ::testing::Values(quit_case{"close", client_end::close, "Client closed control connection\n"},
                      quit_case{"reset", client_end::reset,
                                "Client closed control connection - connection reset by peer"},
                      quit_case{"overflow", client_end::overflow,
                                "control_read: buffer overflow, closing control connection"}),
    [](const ::testing::TestParamInfo<quit_case>& info) { return std::string(info.param.name); });

// A client closed by the service for not answering the liveness probe does not end it.
TEST(ChannelQuit, ProbeTimeOutDoesNotEndTheService) {
    // The same -q setup as ClientExitEndsTheService. Here the service itself drops the client, and
    // that must not stop it.
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "-q"};
    test::daemon_process d(o);
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d.socket_path()));
    c.request("hello");
    ASSERT_TRUE(c.read_line(14s)); // the probe, left unanswered
    EXPECT_TRUE(c.wait_closed(14s));
    ASSERT_TRUE(d.wait_for("Client did not respond, closing control connection"));
    test::control_client next;
    ASSERT_TRUE(next.connect_unix(d.socket_path()));
    next.request("version", "", "1");
    auto line = next.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, version_reply("1"));
    EXPECT_TRUE(d.running());
}

// Input beyond 32 MiB closes that client; the service and its next client go on.
TEST(ChannelInput, OverflowClosesTheClientAndTheServiceGoesOn) {
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "-v", "-v", "-v", "-v"}; // dump level: every read is logged
    test::daemon_process d(o);
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d.socket_path()));
    ASSERT_TRUE(d.wait_for("Got control connection"));
    // One byte short of the limit is kept, waiting for the rest of the value.
    const size_t kept = 33554431;
    ASSERT_TRUE(c.send_raw("\"" + std::string(kept - 1, 'a')));
    // Waits until the service has reported taking in all kept bytes, which relies on the dump
    // level set above. Only then does the zero count of overflows say anything.
    ASSERT_TRUE(test::wait_bytes_read(d, kept));
    EXPECT_EQ(d.count("buffer overflow"), 0u);
    // This byte brings the unfinished input to 32 MiB, one past what the buffer keeps.
    c.send_raw("a");
    EXPECT_TRUE(c.wait_closed(10s));
    EXPECT_TRUE(d.wait_for("control_read: buffer overflow, closing control connection"));
    test::control_client next;
    ASSERT_TRUE(next.connect_unix(d.socket_path()));
    next.request("version", "", "1");
    auto line = next.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, version_reply("1"));
}

TEST(ChannelTcp, ListensOnLoopbackOnly) {
    uint16_t port = test::free_tcp_port();
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "-p", std::to_string(port)};
    o.add_socket = false;
    test::daemon_process d(o);
    // The log names the loopback address as the listening endpoint.
    EXPECT_TRUE(d.wait_for("Starting client control channel on 127.0.0.1:" + std::to_string(port)));
    test::control_client c;
    ASSERT_TRUE(c.connect_tcp(port));
    c.request("version", "", "1");
    auto line = c.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, version_reply("1"));
    std::string out;
    test::run("ss -Hltn 'sport = :" + std::to_string(port) + "'", &out);
    EXPECT_NE(out.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << out;
}

TEST(ChannelBackground, SecondClientIsPausedUntilTheFirstLeaves) {
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "--background"};
    test::daemon_process d(o);
    test::control_client fg, bg;
    ASSERT_TRUE(fg.connect_unix(d.socket_path()));
    ASSERT_TRUE(d.wait_for("Got control connection"));
    ASSERT_TRUE(bg.connect_unix(d.socket_path()));
    // With --background a second connection is not closed. It is told to pause instead.
    auto pause = bg.read_line();
    ASSERT_TRUE(pause);
    EXPECT_EQ(*pause, "{ \"jsonrpc\": \"2.0\", \"method\": \"pause\"}");
    EXPECT_TRUE(d.wait_for("Pausing background client..."));
    // A paused client is neither answered nor logged.
    bg.request("version", "", "77");
    fg.request("version", "", "1");
    auto fg_reply = fg.read_line();
    ASSERT_TRUE(fg_reply);
    EXPECT_EQ(*fg_reply, version_reply("1"));
    // 300 ms of silence is taken as no answer to the paused client's id 77.
    EXPECT_FALSE(bg.read_line(300ms));
    EXPECT_EQ(d.output().find("\"id\": 77"), std::string::npos);

    fg.close();
    // Once the foreground client leaves, the paused one is told to resume and is served again.
    auto resume = bg.read_line();
    ASSERT_TRUE(resume);
    EXPECT_EQ(*resume, "{ \"jsonrpc\": \"2.0\", \"method\": \"resume\"}");
    bg.request("version", "", "2");
    auto bg_reply = bg.read_line();
    ASSERT_TRUE(bg_reply);
    EXPECT_EQ(*bg_reply, version_reply("2"));

    // A newcomer while the background client is alone becomes the foreground client.
    test::control_client newcomer;
    ASSERT_TRUE(newcomer.connect_unix(d.socket_path()));
    // The newcomer takes the foreground, so the former background client is paused again.
    auto again = bg.read_line();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "{ \"jsonrpc\": \"2.0\", \"method\": \"pause\"}");
    newcomer.request("version", "", "3");
    auto nc_reply = newcomer.read_line();
    ASSERT_TRUE(nc_reply);
    EXPECT_EQ(*nc_reply, version_reply("3"));
}

// Requests with secrets in every spelling; none of the secret texts may reach the log.
TEST_F(Channel, SecretsNeverReachTheLog) {
    // Plain spellings: cacert, clientp12 and each site's spa key, across two sites.
    c.send_raw(R"({"jsonrpc": "2.0", "method": "deploy", "id": 1, "params": {"id": "d", )"
               R"("cacert": "SECRET-CA-1", "clientp12": "SECRET-P12-1", "sites": [)"
               R"({"id": "a", "spa": {"mode": "tcp", "name": "n", "key": "SECRET-KEY-1"}},)"
               R"({"id": "b", "spa": {"mode": "tcp", "name": "n", "key": "SECRET-KEY-2"}}]}})"
               "\n");
    c.send_raw(R"({"jsonrpc": "2.0", "method": "deploy", "id": 2, "params": {"id": "d", )"
               R"("cacer\u0074": "SECRET-CA-2", "client\u0070\u0031\u0032": "SECRET\"P12-2", )"
               R"("sites": [{"sp\u0061": {"k\u0065y": "SECRET-KEY-3"}}]}})"
               "\n");
    // An empty clientp12 next to a real cacert.
    c.send_raw(R"({"jsonrpc": "2.0", "method": "deploy", "id": 3, "params": {"clientp12": "", )"
               R"("cacert": "SECRET-CA-3"}})"
               "\n");
    // The three tokens inside a login message sent through send-to.
    c.send_raw(R"({"jsonrpc": "2.0", "method": "send-to", "id": 4, "params": {"id": "d", )"
               R"("site-id": "s", "message": {"method": "login", "params": {)"
               R"("entitlementToken": "SECRET-TOK-1", "claimsToken": "SECRET-TOK-2", )"
               R"("untrustedClaimsToken": "SECRET-TOK-3"}}}})"
               "\n");
    // A request that is refused as invalid is still masked in the log.
    c.send_raw(R"({"jsonrpc": "1.0", "method": "Deploy", "params": {"cacert": "SECRET-CA-4"}})"
               "\n");
    // Names the parser reads up to an escaped NUL, and "spa" in other shapes.
    c.send_raw(
        R"({"jsonrpc": "2.0", "method": "deploy", "id": 5, "params": {"id": "d", )"
        R"("clientp12\u0000": "SECRET-P12-5", "cacert\u0000": "SECRET-CA-5", "sites": [)"
        R"({"id": "a", "spa\u0000": {"mode": "tcp", "name": "n", "key\u0000": "SECRET-KEY-5"}}]}})"
        "\n");
    c.send_raw(
        R"({"jsonrpc": "2.0", "method": "deploy", "id": 6, "params": {"id": "d", )"
        R"("sites": [{"id": "a", "spa": [{"key": "SECRET-KEY-6"}, {"x": {"key": "SECRET-KEY-7"}}]}]}})"
        "\n");
    c.send_raw(R"({"jsonrpc": "2.0", "method": "send-to", "id": 7, "params": {"id": "d", )"
               R"("site-id": "s", "message": {"params": {"claimsToken\u0000": "SECRET-TOK-4"}}}})"
               "\n");
    // Requests are handled in order, so the reply to id 99 means every secret-bearing line above
    // was processed.
    c.request("version", "", "99");
    ASSERT_TRUE(c.read_until("\"id\": 99"));
    // Stopping the service and waiting for it to exit makes the log complete before it is
    // searched.
    d->signal(SIGTERM);
    d->wait_exit();
    std::string out = d->output();
    // A masked value is logged as "*", which shows the masking ran and did not just drop the line.
    EXPECT_NE(out.find("\"cacert\": \"*\""), std::string::npos);
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
}

// Asks for "version" as another user, from a child process: 0 when the service answered, 1 when
// the connection could not be made, 2 when it was closed unanswered.
int version_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
               const std::function<bool(test::control_client&)>& connect) {
    // The child drops to another user and talks to the service. Its exit status carries the result
    // back to the parent.
    pid_t pid = fork();
    if (pid == 0) {
        // Groups and gid are set before uid, because once the uid is dropped the child may no
        // longer change them. Without the privilege to change ids the child exits with 9, apart
        // from the 0, 1 and 2 it otherwise reports.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(9);
        test::control_client c;
        if (!connect(c))
            _exit(1);
        c.request("version", "", "1");
        auto line = c.read_line(3s);
        _exit(line && line->find("\"result\"") != std::string::npos ? 0 : 2);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // -1 when the child did not exit normally, for example when it was killed.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Who may connect: root, or members of the control group; others are refused at once.
class ChannelAccess : public ::testing::Test {
protected:
    // Numeric ids for the control group and for a user outside it. The daemon is given the group
    // by number.
    static constexpr gid_t CONTROL_GID = 47011;
    static constexpr uid_t OUTSIDER = 47012;
    test::daemon_process d{[] {
        test::daemon_options o;
        o.env = {"CORVALE_CONTROL_GROUP=" + std::to_string(CONTROL_GID)};
        return o;
    }()};

    int connect_as(uid_t uid, std::vector<gid_t> groups) {
        // The socket's directory must be searchable by the other user, or the connect fails before
        // the service ever sees it.
        chmod(d.dir().path().c_str(), 0755); // let the other user reach the socket file
        // The user's own uid is used as its gid as well.
        return version_as(uid, uid, groups,
                          [&](test::control_client& c) { return c.connect_unix(d.socket_path()); });
    }
};

TEST_F(ChannelAccess, SocketIsOpenToTheGroupOnly) {
    struct stat st {};
    ASSERT_EQ(stat(d.socket_path().c_str(), &st), 0);
    // The socket is readable and writable only by its owner and the control group, and it belongs
    // to that group.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, CONTROL_GID);
    // With no groups the filesystem refuses the connect (1). With the control group as a
    // supplementary group the client is answered (0).
    EXPECT_EQ(connect_as(OUTSIDER, {}), 1);
    EXPECT_EQ(connect_as(OUTSIDER, {CONTROL_GID}), 0);
}

// A peer refused again and again is logged once, with a count of the refusals held back.
TEST_F(ChannelAccess, RepeatedRefusalsAreLoggedOnceWithACount) {
    // Opening the file to everyone lets the connect succeed. The service then judges the peer and
    // closes it unanswered (2).
    ASSERT_EQ(chmod(d.socket_path().c_str(), 0666), 0);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(connect_as(OUTSIDER, {}), 2);
    // Twenty refusals leave at most two log lines. The rest are summed up when the service stops.
    EXPECT_LE(d.count("Refused control connection from uid"), 2u);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    // The summary is looked for only after the exit, which is where it appears.
    EXPECT_NE(d.output().find("Suppressed "), std::string::npos) << d.output();
    EXPECT_NE(d.output().find(" more like: Refused control connection from uid"),
              std::string::npos);
}

TEST(ChannelGroup, UnknownGroupIsWarnedAboutOnceWithACount) {
    test::daemon_options o;
    // The pid makes a group name that is almost surely unknown.
    o.env = {"CORVALE_CONTROL_GROUP=no-such-group-" + std::to_string(getpid())};
    test::daemon_process d(o);
    for (int i = 1; i <= 20; ++i) {
        test::control_client c;
        ASSERT_TRUE(c.connect_unix(d.socket_path()));
        c.request("version", "", std::to_string(i));
        ASSERT_TRUE(c.read_line());
        c.close();
        // Waits up to 5 s, 500 times 10 ms, for this client's close to be logged. Connecting again
        // earlier could find the slot still held and be closed as a second client.
        for (int k = 0; k < 500 && d.count("Client closed control connection") < size_t(i); ++k)
            std::this_thread::sleep_for(10ms);
    }
    // The warning comes on every connection but is logged at most twice. The rest are counted in
    // the summary at exit.
    EXPECT_LE(d.count("Warn : Unknown control group"), 2u);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_NE(d.output().find(" more like: Unknown control group 'no-such-group-"),
              std::string::npos)
        << d.output();
}

// The TCP endpoint on 127.0.0.1 is open to every local user: its peers are judged by the owner
// of their socket and that user's groups, as the user database has them.
class ChannelTcpAccess : public ::testing::Test {
protected:
    static constexpr uid_t OUTSIDER = 47013;
    // An entry from the user database that supplies both a uid and a primary group for the
    // admitted case.
    const passwd* nobody = getpwnam("nobody");
    uint16_t port = test::free_tcp_port();
    // Held by pointer so that no daemon is started when the test is skipped.
    std::unique_ptr<test::daemon_process> d;

    void SetUp() override {
        if (nobody == nullptr)
            GTEST_SKIP() << "no user 'nobody' on this host";
        test::daemon_options o;
        o.args = {"-d", "-n", "-T", "-p", std::to_string(port)};
        o.add_socket = false;
        // The group of "nobody", as the user database has it.
        o.env = {"CORVALE_CONTROL_GROUP=" + std::to_string(nobody->pw_gid)};
        d = std::make_unique<test::daemon_process>(o);
    }

    int connect_as(uid_t uid, gid_t gid) {
        // No supplementary groups are given, so admission rests on the user database's view of the
        // peer's user.
        return version_as(uid, gid, {},
                          [&](test::control_client& c) { return c.connect_tcp(port); });
    }
};

TEST_F(ChannelTcpAccess, UsersOutsideTheGroupAreRefused) {
    // The TCP connect succeeds, so a refusal shows as a close without an answer (2). The
    // outsider's own gid does not match the control group.
    EXPECT_EQ(connect_as(OUTSIDER, OUTSIDER), 2);
    EXPECT_TRUE(d->wait_for("Refused control connection from uid " + std::to_string(OUTSIDER) +
                            ": neither root nor in the control group"));
    EXPECT_EQ(d->count("Got control connection"), 0u);
}

TEST_F(ChannelTcpAccess, MembersOfTheGroupAreAdmitted) {
    // The admitted peer's only group is its primary one, as the user database has it.
    EXPECT_EQ(connect_as(nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_TRUE(d->wait_for("Got control connection"));
    EXPECT_EQ(d->count("Refused control connection"), 0u);
}

TEST_F(ChannelAccess, PeerOutsideTheGroupIsRefusedEvenWhenTheFileIsOpen) {
    ASSERT_EQ(chmod(d.socket_path().c_str(), 0666), 0);
    EXPECT_EQ(connect_as(OUTSIDER, {}), 2);
    EXPECT_TRUE(d.wait_for("Refused control connection from uid " + std::to_string(OUTSIDER)));
    // The refused peer took no client slot.
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d.socket_path()));
    c.request("version", "", "1");
    auto line = c.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, version_reply("1"));
}

} // namespace
