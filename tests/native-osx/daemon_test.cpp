// The daemon with the host back end, in a private network and mount namespace: hung helpers,
// helpers it must not trust, and what the next start does after a kill.
#include <chrono>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control_client.h"
#include "daemon.h"
#include "private_host.h"

using namespace std::chrono_literals;

namespace {

// The host's resolv.conf before the daemon runs; clean() compares the file byte for byte with it.
const char* const kOriginal = "nameserver 192.0.2.53\nsearch lan.example\n";

class HostDaemon : public ::testing::Test {
protected:
    test::private_host host{kOriginal};
    test::installed_copy copy;
    // Lives in the copy's directory, whose permissions the helper test changes; it is removed
    // between cases.
    std::string marks = copy.dir() + "/marks";

    void SetUp() override { ASSERT_TRUE(host.ok()) << host.error(); }

    // Sets only the arguments and program; callers adjust the rest, such as wait_ready.
    test::daemon_options options(std::vector<std::string> args) {
        test::daemon_options o;
        o.args = std::move(args);
        o.program = copy.program();
        return o;
    }
    // Helpers that only note that they ran.
    void marking_helpers() {
        // Each replaced helper appends its own name, so ran() lists the resets in the order they
        // ran.
        for (const char* name : {"reset_fw", "reset_dns", "reset_routes"})
            copy.replace_helper(name, std::string("echo ") + name + " >> '" + marks + "'");
    }
    // Every line is followed by a space, so an empty file gives "" and one line gives "again ".
    std::string ran() {
        std::string all, line;
        std::ifstream in(marks);
        while (std::getline(in, line))
            all += line + " ";
        return all;
    }
    static std::string sh(const std::string& cmd) {
        std::string out;
        test::run(cmd, &out);
        return out;
    }
};

// wait_ready is off because the hung helper holds up the start; the service must kill it at its
// ten-second time-out and still answer requests.
TEST_F(HostDaemon, AHungHelperIsKilledAtItsTimeOutAndTheServiceRunsOn) {
    std::string pidfile = copy.dir() + "/sleeper";
    // The background sleeper's pid is written to a file so the test can check that the helper's
    // own child was killed too.
    copy.replace_helper("reset_dns", "sleep 600 & echo $! > '" + pidfile + "'; sleep 600");
    test::daemon_options o = options({"-d"});
    o.wait_ready = false;
    test::daemon_process d(o);
    ASSERT_TRUE(d.wait_for("timed out after 10 s and was killed", 30s)) << d.output();
    ASSERT_TRUE(d.wait_for("Starting event loop", 10s)) << d.output();
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d.socket_path()));
    ASSERT_TRUE(c.request("version", "", "1"));
    std::optional<std::string> reply = c.read_until("result");
    ASSERT_TRUE(reply.has_value()) << d.output();
    pid_t sleeper = static_cast<pid_t>(std::stol(test::read_file(pidfile)));
    // A process that is gone or only a zombie both count as killed.
    EXPECT_TRUE(kill(sleeper, 0) != 0 || sh("ps -o stat= -p " + std::to_string(sleeper))[0] == 'Z')
        << "the helper's own child survived";

    // The failed reset is tried again at the stop.
    copy.replace_helper("reset_dns", "echo again >> '" + marks + "'");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(ran(), "again ");
}

// Each case makes one change to the copy: a helper named in refused must be reported as not
// executable, and ran lists the resets that still ran; a writable osx directory or copy directory
// stops every reset.
TEST_F(HostDaemon, HelpersThatOthersCouldChangeAreNotRun) {
    struct {
        const char* change;
        const char* refused;
        const char* ran;
    } cases[] = {
        {"", nullptr, "reset_fw reset_dns reset_routes "},
        {"chmod g+w osx/reset_dns", "reset_dns", "reset_fw reset_routes "},
        {"chmod o+w osx/reset_fw", "reset_fw", "reset_dns reset_routes "},
        {"chown 1000 osx/reset_routes", "reset_routes", "reset_fw reset_dns "},
        {"chmod u-x osx/reset_fw", "reset_fw", "reset_dns reset_routes "},
        {"chmod o+w osx", "reset_fw", ""},
        {"chmod g+w .", "reset_fw", ""},
        {"mv osx/reset_dns osx/real && ln -s /tmp/nonexistent-helper osx/reset_dns", "reset_dns",
         "reset_fw reset_routes "},
    };
    for (const auto& c : cases) {
        marking_helpers();
        (void)test::run("cd '" + copy.dir() + "' && chmod 0700 . && chmod 0755 osx && rm -f marks");
        if (c.change[0] != '\0') {
            ASSERT_EQ(test::run("cd '" + copy.dir() + "' && " + c.change), 0) << c.change;
        }
        {
            // Scoped so the process object is gone before the marks are read.
            test::daemon_process d(options({"-d"}));
            EXPECT_EQ(d.stop(), 0);
            if (c.refused != nullptr) {
                EXPECT_NE(d.output().find(std::string("osx/") + c.refused + " is not executable"),
                          std::string::npos)
                    << c.change << "\n"
                    << d.output();
            }
        }
        // Afterwards ownership, modes and the moved helper are restored, so each case starts from
        // the same copy.
        EXPECT_EQ(ran(), c.ran) << c.change;
        (void)test::run("cd '" + copy.dir() +
                        "' && chown 0 osx/* && chmod 0755 osx/* && "
                        "{ [ ! -e osx/real ] || mv -f osx/real osx/reset_dns; }");
    }
}

// What a killed service leaves on the host: its DNS settings, routes and firewall table, applied
// through the same helpers the service uses.
class AfterAKill : public HostDaemon {
protected:
    // A veth pair with a default route gives the helpers' routes a router; clean() expects this
    // exact default route to survive.
    void SetUp() override {
        HostDaemon::SetUp();
        for (const char* cmd : {
                 "ip link add h0 type veth peer name h1",
                 "ip link set h0 up",
                 "ip link set h1 up",
                 "ip addr add 192.0.2.1/24 dev h0",
                 "ip -6 addr add 2001:db8:1::1/64 dev h0",
                 "ip route add default via 192.0.2.254",
             })
            ASSERT_EQ(test::run(cmd), 0) << cmd;
    }
    // Leaves what a killed service would: DNS settings, an IPv4 and an IPv6 host route, and a
    // firewall table from a one-line rule file, all through the installed helpers.
    void leave_settings() {
        std::string rules = copy.dir() + "/rules";
        test::write_file(rules, "block;out;false;198.51.100.0/24;;;\n", 0600);
        for (const std::string& cmd : std::vector<std::string>{
                 "set_dns --servers 10.0.0.53 --domains corp.example",
                 "route -n add -host 198.51.100.7 192.0.2.254",
                 "route -n add -inet6 -host 2001:db8:9::1 2001:db8:1::fe",
                 "set_fw utun0 no " + rules,
             })
            ASSERT_EQ(test::run(copy.helper(cmd)), 0) << cmd;
        ASSERT_TRUE(left_behind());
    }
    bool firewall_table() {
        return sh("nft list tables").find("table inet corvale") != std::string::npos;
    }
    // All four traces must be present; clean() needs all of them gone and the default route
    // unchanged.
    bool left_behind() {
        return test::read_file("/etc/resolv.conf") != kOriginal &&
               !sh("ip route show proto 147").empty() &&
               !sh("ip -6 route show proto 147").empty() && firewall_table();
    }
    bool clean() {
        return test::read_file("/etc/resolv.conf") == kOriginal &&
               sh("ip route show proto 147").empty() && sh("ip -6 route show proto 147").empty() &&
               sh("ip route show default") == "default via 192.0.2.254 dev h0 \n" &&
               !firewall_table();
    }
};

TEST_F(AfterAKill, TheNextStartResetsWhatTheServiceLeft) {
    {
        test::daemon_process d(options({"-d"}));
        leave_settings();
        d.signal(SIGKILL);
        // A process killed by a signal reports 128 plus the signal number.
        EXPECT_EQ(d.wait_exit(), 128 + SIGKILL);
    }
    EXPECT_TRUE(left_behind()) << "a kill gives the service no chance to clean up";
    // Test and do-nothing runs leave the host alone.
    for (const char* mode : {"-T", "-n"}) {
        test::daemon_process d(options({"-d", mode}));
        EXPECT_EQ(d.stop(), 0);
        EXPECT_TRUE(left_behind()) << mode;
    }
    // Checked while the daemon still runs, so the reset comes from the start and not from the
    // stop.
    test::daemon_process d(options({"-d"}));
    EXPECT_TRUE(clean()) << test::read_file("/etc/resolv.conf") << sh("ip route; ip -6 route")
                         << sh("nft list tables");
    EXPECT_EQ(d.stop(), 0);
}

// The start's resets fail once each: they are owed, and the once-a-second check puts the host
// back to its own settings.
TEST_F(AfterAKill, StartResetsThatFailAreTriedAgain) {
    leave_settings();
    // The first call of each helper is made to fail.
    copy.fail_helper_calls("reset_fw", {1});
    copy.fail_helper_calls("reset_dns", {1});
    test::daemon_process d(options({"-d"}));
    ASSERT_TRUE(d.wait_for("reset_fw: made to fail at call 1", 30s)) << d.output();
    ASSERT_TRUE(d.wait_for("reset_dns: made to fail at call 1", 30s)) << d.output();
    EXPECT_TRUE(test::wait_until([&] { return clean(); }))
        << test::read_file("/etc/resolv.conf") << sh("nft list tables") << d.output();
    EXPECT_EQ(d.stop(), 0);
    // Once more each: nothing is asked again once a reset went through.
    EXPECT_EQ(d.count("osx/reset_fw\"'\n"), 2u) << d.output();
    EXPECT_EQ(d.count("osx/reset_dns\"'\n"), 2u) << d.output();
}

TEST_F(AfterAKill, TheUnitsStopCommandsResetItAsWell) {
    std::vector<std::string> stop_commands =
        copy.unit_stop_commands(std::string(CORVALE_SOURCE_DIR) + "/systemd/corvaledriver.service");
    // The stop commands are read from the systemd unit; this test relies on there being three.
    ASSERT_EQ(stop_commands.size(), 3u);
    leave_settings();
    for (const std::string& cmd : stop_commands)
        EXPECT_EQ(test::run(cmd), 0) << cmd;
    EXPECT_TRUE(clean()) << test::read_file("/etc/resolv.conf") << sh("ip route; ip -6 route")
                         << sh("nft list tables");
    // Nothing left to reset is no failure either.
    for (const std::string& cmd : stop_commands)
        EXPECT_EQ(test::run(cmd), 0) << cmd;
}

} // namespace
