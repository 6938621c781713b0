/*
 * Starts the service as a child process through the test::daemon_process helpers and judges its
 * lifecycle by its exit status, its output lines and replies on its control socket. The suites
 * cover several areas: stopping on signals, refusing a second service on an endpoint already in
 * use, replacing a stale socket file, and rejecting bad ports. Others cover sleep and wake notices
 * written to a FIFO that the CORVALE_POWER_NOTICES environment variable names, and interface
 * address changes inside a private network namespace. Many checks depend on log lines appearing in
 * a set order, which expect_in_order checks.
 */
#include <chrono>
#include <csignal>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control_client.h"
#include "daemon.h"

using namespace std::chrono_literals;

namespace {

// Texts must appear in this order in the output.
void expect_in_order(const std::string& out, std::initializer_list<const char*> texts) {
    // Each search starts where the previous text was found, not after it. So a text that begins
    // with the previous one, such as "Closing VPNs" followed by "Closing VPNs: Resumed", can match
    // at the same place.
    size_t pos = 0;
    for (const char* t : texts) {
        size_t p = out.find(t, pos);
        // An ASSERT failure here returns only from this helper; the calling test goes on with its
        // later checks.
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << t << "\n" << out;
        pos = p;
    }
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, StopsCleanlyWithStatusZero) {
    test::daemon_process d;
    d.signal(GetParam());
    // Each signal must end the service with status 0 within five seconds, after it has stopped the
    // tunnel, closed the VPNs, left the event loop and destroyed it, in that order.
    EXPECT_EQ(d.wait_exit(5s), 0);
    expect_in_order(d.output(), {"Starting event loop", "tun_stop", "Closing VPNs: Service stopped",
                                 "Exiting event loop", "loop_destroy"});
    struct stat st {};
    // If lstat fails, the socket file was removed on the way out.
    EXPECT_NE(lstat(d.socket_path().c_str(), &st), 0) << "socket file left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT));

TEST(ServiceLifecycle, RepeatedSignalsStopOnce) {
    test::daemon_process d;
    for (int i = 0; i < 5; ++i)
        d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(5s), 0);
    EXPECT_EQ(d.count("tun_stop"), 1u);
}

TEST(ServiceLifecycle, StopRequestedDuringStartUpIsHonoured) {
    test::daemon_options o;
    // With wait_ready off, the test does not wait for the service to be ready. It sends SIGTERM as
    // soon as "Dir: " appears, while start-up is still going on.
    o.wait_ready = false;
    test::daemon_process d(o);
    ASSERT_TRUE(d.wait_for("Dir: ", 5s)) << d.output();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(5s), 0) << d.output();
    EXPECT_NE(d.output().find("tun_stop"), std::string::npos);
}

TEST(ServiceLifecycle, SecondServiceOnTheSameSocketIsRefused) {
    test::daemon_process first;
    test::daemon_options o;
    // The second service is given the first service's socket path.
    o.args = {"-d", "-n", "-T", "-p", first.socket_path()};
    o.add_socket = false;
    o.wait_ready = false;
    test::daemon_process second(o);
    // The refused service exits with 1, reports the path that is in use and the failed tun device,
    // and never starts a control channel.
    EXPECT_EQ(second.wait_exit(5s), 1);
    std::string out = second.output();
    EXPECT_NE(out.find("Another service is already running on " + first.socket_path()),
              std::string::npos);
    EXPECT_NE(out.find("Failed to create tun device.\n"), std::string::npos);
    EXPECT_EQ(out.find("Starting client control channel"), std::string::npos);

    // The first one still owns its socket and answers.
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(first.socket_path()));
    // A "version" request with id "1" must get a reply whose result array begins with 3. The first
    // service's output must then show id 1 and exactly one control connection.
    c.request("version", "", "1");
    auto line = c.read_line();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\"result\": [ 3,"), std::string::npos);
    ASSERT_TRUE(first.wait_for("\"id\": 1}>"));
    EXPECT_EQ(first.count("Got control connection"), 1u);
}

// The running service is found by the socket file it is bound to, not by the text of its path:
// reached through a symbolic link, the same socket is still in use.
TEST(ServiceLifecycle, SecondServiceThroughALinkedDirectoryIsRefused) {
    // The directory "link" is a symbolic link to "real", so both paths name the same socket file.
    test::temp_dir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "-p", dir.file("real/s.sock")};
    o.add_socket = false;
    test::daemon_process first(o);
    o.args = {"-d", "-n", "-T", "-p", dir.file("link/s.sock")};
    o.wait_ready = false;
    test::daemon_process second(o);
    EXPECT_EQ(second.wait_exit(5s), 1);
    // The refusal names the path in the form it was given, through the link.
    EXPECT_NE(
        second.output().find("Another service is already running on " + dir.file("link/s.sock")),
        std::string::npos)
        << second.output();
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(dir.file("real/s.sock")));
    c.request("version", "", "1");
    auto line = c.read_line();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("\"result\": [ 3,"), std::string::npos);
    EXPECT_TRUE(first.running());
}

TEST(ServiceLifecycle, SecondServiceOnTheSameTcpPortIsRefused) {
    std::string port = std::to_string(test::free_tcp_port());
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "-p", port};
    o.add_socket = false;
    test::daemon_process first(o);
    o.wait_ready = false;
    test::daemon_process second(o);
    EXPECT_EQ(second.wait_exit(5s), 1);
    EXPECT_NE(second.output().find("Another service is already running on " + port),
              std::string::npos);
    EXPECT_TRUE(first.running());
}

TEST(ServiceLifecycle, StaleSocketFileIsReplacedButOtherFilesAreNot) {
    test::temp_dir dir;
    std::string stale = dir.file("stale.sock");
    {
        test::daemon_options o;
        o.args = {"-d", "-n", "-T", "-p", stale};
        o.add_socket = false;
        test::daemon_process d(o);
        // SIGKILL gives the service no chance to clean up, so its socket file is left behind; the
        // lstat below confirms this.
        d.signal(SIGKILL);
        d.wait_exit();
    }
    struct stat st {};
    ASSERT_EQ(lstat(stale.c_str(), &st), 0);
    {
        test::daemon_options o;
        o.args = {"-d", "-n", "-T", "-p", stale};
        o.add_socket = false;
        test::daemon_process d(o);
        // A new service on the stale path must bind, run and stop with status 0, so it replaces
        // the leftover socket file.
        EXPECT_EQ(d.stop(), 0);
    }
    std::string plain = dir.file("plain");
    // A regular file at the socket path is not replaced. The bind fails, the service exits with 1,
    // and the file keeps its contents.
    std::ofstream(plain) << "keep me";
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "-p", plain};
    o.add_socket = false;
    o.wait_ready = false;
    test::daemon_process d(o);
    EXPECT_EQ(d.wait_exit(5s), 1);
    EXPECT_NE(d.output().find("Failed to bind pipe: "), std::string::npos);
    std::ifstream in(plain);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

TEST(ServiceLifecycle, SocketPathTooLongForASocketAddressIsRefused) {
    test::temp_dir dir;
    // The path is the directory plus 121 more characters, which is longer than the sun_path field
    // of a Unix socket address (108 bytes on Linux).
    std::string path = dir.path() + "/" + std::string(120, 's');
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "-p", path};
    o.add_socket = false;
    o.wait_ready = false;
    test::daemon_process d(o);
    EXPECT_EQ(d.wait_exit(5s), 1);
    EXPECT_NE(d.output().find("Failed to bind pipe: name too long"), std::string::npos)
        << d.output();
}

// One endpoint given to -p, and whether the service is expected to listen on it.
struct endpoint_case {
    std::string endpoint;
    bool listens;
};

// gtest uses this to print the endpoint in test names and failure messages.
void PrintTo(const endpoint_case& c, std::ostream* os) {
    *os << c.endpoint;
}

class Endpoint : public ::testing::TestWithParam<endpoint_case> {};

TEST_P(Endpoint, IllegalPortsDoNotStart) {
    const endpoint_case& c = GetParam();
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "-p", c.endpoint};
    o.add_socket = false;
    o.wait_ready = false;
    test::daemon_process d(o);
    if (c.listens) {
        ASSERT_TRUE(d.wait_for("Starting client control channel on 127.0.0.1:" + c.endpoint));
        EXPECT_EQ(d.stop(), 0);
    } else {
        EXPECT_EQ(d.wait_exit(5s), 1);
        EXPECT_NE(d.output().find("Illegal port: " + c.endpoint), std::string::npos);
        EXPECT_NE(d.output().find("Failed to create tun device."), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Endpoint,
                         ::testing::Values(endpoint_case{"0", false}, endpoint_case{"65536", false},
                                           endpoint_case{"80x", false},
                                           endpoint_case{"4294967297", false},
                                           endpoint_case{"65535", true}));

// Power notices through the test seam: a FIFO that the power-event thread reads.
class Power : public ::testing::Test {
protected:
    // Members are initialised in declaration order, and fifo is built from dir, so dir must stay
    // declared first.
    test::temp_dir dir;
    std::string fifo = dir.file("power");
    std::unique_ptr<test::daemon_process> d;

    void SetUp() override {
        // The FIFO must exist before the service starts, because the service is told its path
        // through the environment. SetUp waits until the service logs that the power port is in
        // its run loop.
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        test::daemon_options o;
        o.args = {"-d", "-n", "-v"};
        o.env = {"CORVALE_POWER_NOTICES=" + fifo};
        d = std::make_unique<test::daemon_process>(o);
        ASSERT_TRUE(d->wait_for("Adding power event notification port to run loop")) << d->output();
    }
    // Opening a FIFO for writing blocks until the service has it open for reading. Each notice
    // opens it, writes one line and closes it.
    void notice(const std::string& word) { std::ofstream(fifo) << word << "\n"; }
    // Notices are taken in order: once a sleep notice sent now has closed every tunnel, the loop
    // has acted on every request made before it.
    void settle() {
        size_t before = d->count("Closing VPNs: Suspended");
        notice("willsleep");
        // The loop polls every 10 ms, up to 3000 times, so it waits at most about 30 seconds for
        // the extra suspend.
        for (int i = 0; i < 3000 && d->count("Closing VPNs: Suspended") == before; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(d->count("Closing VPNs: Suspended"), before + 1) << d->output();
    }
};

TEST_F(Power, SleepSuspendsAndWakeResumes) {
    notice("willsleep");
    ASSERT_TRUE(d->wait_for("Closing VPNs: Suspended")) << d->output();
    // Each notice is logged first as a hex code, then by name, and only after that does the loop
    // close the VPNs.
    expect_in_order(d->output(), {"power_callback: e0000280", "power_callback: willsleep",
                                  "Closing VPNs: Suspended"});
    notice("poweredon");
    ASSERT_TRUE(d->wait_for("Closing VPNs: Resumed")) << d->output();
    expect_in_order(d->output(), {"power_callback: e0000300", "power_callback: powered on",
                                  "Closing VPNs: Resumed"});

    // A second power-on without a sleep in between changes nothing. The sleep notice after it
    // shows when the loop has taken up whatever the power thread asked for before it.
    notice("poweredon");
    settle();
    // The repeated power-on adds no resume. The second suspend comes from settle's own sleep
    // notice.
    EXPECT_EQ(d->count("Closing VPNs: Resumed"), 1u);
    EXPECT_EQ(d->count("Closing VPNs: Suspended"), 2u);

    notice("cansleep");
    // A can-sleep notice is only logged; the service still stops with status 0 afterwards.
    EXPECT_TRUE(d->wait_for("power_callback: cansleep"));
    EXPECT_EQ(d->stop(), 0);
}

TEST_F(Power, PowerOnWithoutSleepDoesNothing) {
    notice("poweredon");
    settle();
    EXPECT_EQ(d->count("Closing VPNs: Resumed"), 0u);
    // The count of the prefix "Closing VPNs" includes every suspend and resume. Exactly one means
    // only settle's sleep notice closed anything.
    EXPECT_EQ(d->count("Closing VPNs"), 1u); // the marker's suspend
    EXPECT_EQ(d->stop(), 0);
}

// A stop signal while suspended must still stop the tunnel and end the service with status 0.
TEST_F(Power, StopWhileSuspendedIsCarriedOut) {
    notice("willsleep");
    ASSERT_TRUE(d->wait_for("Closing VPNs: Suspended"));
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait_exit(5s), 0);
    EXPECT_NE(d->output().find("tun_stop"), std::string::npos);
}

TEST(ServiceLifecycle, TestModeMakesNoPowerRegistration) {
    // With default options no FIFO is named, and the output must never mention an attempt to
    // register for power events.
    test::daemon_process d;
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.output().find("Trying to register for power events"), std::string::npos);
}

TEST(ServiceLifecycle, UnreachablePowerServiceOnlyWarns) {
    test::daemon_options o;
    o.args = {"-d", "-n"};
    // A FIFO path that does not exist only makes the power registration fail with a warning; the
    // service still runs and stops with status 0.
    o.env = {"CORVALE_POWER_NOTICES=/nonexistent/fifo"};
    test::daemon_process d(o);
    ASSERT_TRUE(d.wait_for("Failed to register for power event"));
    EXPECT_EQ(d.stop(), 0);
}

// A network namespace of the test's own, with a veth interface whose addresses change.
class NetworkChange : public ::testing::Test {
protected:
    // Putting the process id in the name keeps separate test runs on the same host from sharing a
    // namespace.
    std::string ns = "cvtest" + std::to_string(getpid());
    void SetUp() override {
        ASSERT_EQ(test::run("ip netns add " + ns), 0);
        ASSERT_EQ(test::run("ip -n " + ns + " link set lo up"), 0);
    }
    // Deleting the namespace also removes the veth pairs created in it. The result is ignored
    // because there is nothing left to do on failure.
    void TearDown() override { (void)test::run("ip netns del " + ns); }
    int in_ns(const std::string& cmd) { return test::run("ip netns exec " + ns + " " + cmd); }
};

TEST_F(NetworkChange, AddressChangesAreNoticedAndScanned) {
    test::daemon_options o;
    o.args = {"-d", "-T", "-v"}; // the host back end: it hears address notices
    o.netns = ns;
    test::daemon_process d(o);
    ASSERT_EQ(in_ns("ip link add d0 type veth peer name d1"), 0);
    ASSERT_EQ(in_ns("ip link set d0 up"), 0);
    ASSERT_EQ(in_ns("ip link set d1 up"), 0);
    ASSERT_EQ(in_ns("ip addr add 10.99.0.1/24 dev d0"), 0);
    // Each address the service finds is logged with a growing index. The first one must follow a
    // logged network change.
    ASSERT_TRUE(d.wait_for("NIC[0]: d0=10.99.0.1", 10s)) << d.output();
    expect_in_order(d.output(), {"Network change detected", "NIC[0]: d0=10.99.0.1"});

    // Loopback and the service's own tunnel devices are not the host's addresses.
    ASSERT_EQ(in_ns("ip link add utun7 type veth peer name utun8"), 0);
    ASSERT_EQ(in_ns("ip link set utun7 up"), 0);
    ASSERT_EQ(in_ns("ip link set utun8 up"), 0);
    ASSERT_EQ(in_ns("ip addr add 10.98.0.1/24 dev utun7"), 0);
    ASSERT_EQ(in_ns("ip addr add 10.99.0.2/24 dev d0"), 0);
    // A second address on d0 must show up as the next index.
    ASSERT_TRUE(d.wait_for("NIC[1]: d0=10.99.0.2", 10s)) << d.output();
    EXPECT_EQ(d.output().find("utun7="), std::string::npos);
    EXPECT_EQ(d.output().find("=127.0.0.1"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
