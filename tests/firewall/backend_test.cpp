// The host back end's apply_firewall and reset_firewall: the rules file it writes, the set_fw
// and reset_fw calls, the reset mark, and a real run of the scripts in a test namespace. The
// scripts lie in "osx" beside this test program.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "defs.h"
#include "firewall.h"
#include "fw_bed.h"
#include "log.h"
#include "native.h"
#include "private_host.h"
#include "recording_runner.h"
#include "util.h"

namespace {

std::string apply_path() {
    return "/var/run/.corvale-driver-rules0." + std::to_string(getpid());
}

firewall_rule* rule(uint8_t action, uint8_t protocol, const char* address, uint8_t prefix,
                    std::vector<port_range> ports = {}) {
    firewall_rule* r = util_record_new<firewall_rule>();
    r->action = action;
    r->protocol = protocol;
    r->direction = FW_DIR_OUT;
    r->hosts.push_back({prefix, address});
    r->ports = std::move(ports);
    return r;
}

class HostFirewall : public ::testing::Test {
protected:
    // The rules files go to a /run of the test's own.
    test::private_host host{"nameserver 192.0.2.53\n", false};
    const native_api* api = nullptr;
    firewall_rule_list rules;
    std::string dir;

    void SetUp() override {
        ASSERT_TRUE(host.ok()) << host.error();
        // Test mode: nothing is reset at start, and the firewall counts as reset.
        ASSERT_TRUE(native_init(LOOP_FLAG_TEST_MODE));
        api = native_get_api();
        dir = native_script_dir() + "/osx/";
        rules.rules.push_back(rule(FW_ACTION_ALLOW, FW_PROTO_TCP, "10.94.1.1", 32, {{8080, 8080}}));
        rules.rules.push_back(rule(FW_ACTION_BLOCK, FW_PROTO_ANY, "0.0.0.0", 0));
    }
    void TearDown() override {
        unlink(apply_path().c_str());
        rmdir(apply_path().c_str());
    }
    // Leaves the firewall in its reset state again, whatever the test did.
    void settle() {
        test::recording_runner rec;
        api->reset_firewall();
    }
};

TEST_F(HostFirewall, ApplyWritesTheRulesFileThenRunsSetFw) {
    test::recording_runner rec;
    ASSERT_TRUE(api->apply_firewall("utun7", rules.rules, 0));
    std::vector<host_command> cmds = rec.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].argv,
              (std::vector<std::string>{dir + "set_fw", "utun7", "no", apply_path()}));
    EXPECT_EQ(cmds[0].text, "\"" + dir + "set_fw\" utun7 no " + apply_path());
    EXPECT_EQ(test::read_file(apply_path()),
              "allow;out;false;10.94.1.1;tcp;8080;8080\nblock;out;false;0.0.0.0/0;;;\n");
    struct stat st {};
    ASSERT_EQ(stat(apply_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The flag word picks the local-DNS mode; the redirect asks get_dns for its servers first.
    rec.clear();
    ASSERT_TRUE(api->apply_firewall("utun7", {}, FW_FLAG_REDIRECT_DNS));
    ASSERT_TRUE(api->apply_firewall("utun7", {}, FW_FLAG_BLOCK_LOCAL_DNS));
    ASSERT_EQ(rec.commands().size(), 3u);
    EXPECT_EQ(rec.commands()[0].argv, (std::vector<std::string>{dir + "get_dns"}));
    EXPECT_EQ(rec.commands()[1].argv[1], "-dns");
    EXPECT_EQ(rec.commands()[1].argv[4], "redirect");
    EXPECT_EQ(rec.commands()[2].argv[2], "yes");
    EXPECT_EQ(test::read_file(apply_path()), "");
    settle();
}

// A verification of the redirect names the servers it was applied with, not those the host
// names by then (a DHCP renew between the two is no change of the rules).
TEST_F(HostFirewall, VerifyOfTheRedirectNamesTheServersItWasAppliedWith) {
    test::recording_runner rec;
    std::string servers = "DNS: 192.0.2.53\nDNS: 2001:db8::53\n";
    rec.respond([&](const host_command& cmd) {
        return test::result(0, cmd.argv[0] == dir + "get_dns" ? servers : "");
    });
    ASSERT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_REDIRECT_DNS));
    servers = "DNS: 192.0.2.54\n";
    ASSERT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_VERIFY | FW_FLAG_REDIRECT_DNS));
    std::vector<host_command> cmds = rec.commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[1].argv,
              (std::vector<std::string>{dir + "set_fw", "-dns", "192.0.2.53,2001:db8::53", "utun7",
                                        "redirect", apply_path()}));
    EXPECT_EQ(cmds[2].argv[1], "-verify");
    EXPECT_EQ(std::vector<std::string>(cmds[2].argv.begin() + 2, cmds[2].argv.begin() + 6),
              (std::vector<std::string>{"-dns", "192.0.2.53,2001:db8::53", "utun7", "redirect"}));

    // A failed application leaves the rules before in force, and with them their servers.
    rec.clear();
    rec.respond([&](const host_command& cmd) {
        if (cmd.argv[0] == dir + "get_dns")
            return test::result(0, servers);
        return test::result(cmd.argv[1] == "-verify" ? 0 : 1);
    });
    EXPECT_FALSE(api->apply_firewall("utun7", rules.rules, FW_FLAG_REDIRECT_DNS));
    ASSERT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_VERIFY | FW_FLAG_REDIRECT_DNS));
    cmds = rec.commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[1].argv[2], "192.0.2.54");
    EXPECT_EQ(cmds[2].argv[3], "192.0.2.53,2001:db8::53");
    settle();
}

// get_dns fails once: without the host's servers the redirect would redirect nothing, so the
// application fails (the service owes it) and set_fw does not run; the next one takes the
// servers, and its verification names them.
TEST_F(HostFirewall, AFailedGetDnsFailsTheRedirectsApplication) {
    test::recording_runner rec;
    int get_dns_status = 1;
    rec.respond([&](const host_command& cmd) {
        if (cmd.argv[0] == dir + "get_dns")
            return test::result(get_dns_status, "DNS: 192.0.2.53\n");
        return test::result(0);
    });
    EXPECT_FALSE(api->apply_firewall("utun7", rules.rules, FW_FLAG_REDIRECT_DNS));
    ASSERT_EQ(rec.commands().size(), 1u);
    EXPECT_EQ(rec.commands()[0].argv[0], dir + "get_dns");
    // Nothing went in: nothing to check, nothing to reset.
    EXPECT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_VERIFY | FW_FLAG_REDIRECT_DNS));
    EXPECT_EQ(rec.commands().size(), 1u);

    get_dns_status = 0;
    ASSERT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_REDIRECT_DNS));
    ASSERT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_VERIFY | FW_FLAG_REDIRECT_DNS));
    std::vector<host_command> cmds = rec.commands();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(cmds[2].argv.begin() + 1, cmds[2].argv.begin() + 3),
              (std::vector<std::string>{"-dns", "192.0.2.53"}));
    EXPECT_EQ(std::vector<std::string>(cmds[3].argv.begin() + 1, cmds[3].argv.begin() + 4),
              (std::vector<std::string>{"-verify", "-dns", "192.0.2.53"}));

    // Once a set is in force, a failed get_dns leaves it, and its servers, as they were.
    get_dns_status = 1;
    rec.clear();
    EXPECT_FALSE(api->apply_firewall("utun7", rules.rules, FW_FLAG_REDIRECT_DNS));
    ASSERT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_VERIFY | FW_FLAG_REDIRECT_DNS));
    cmds = rec.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[1].argv[3], "192.0.2.53");
    settle();
}

TEST_F(HostFirewall, VerifyUsesAFileOfItsOwnAndRemovesIt) {
    test::recording_runner rec;
    // Nothing of ours is in force: nothing to check.
    EXPECT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_VERIFY));
    EXPECT_TRUE(rec.commands().empty());

    ASSERT_TRUE(api->apply_firewall("utun7", rules.rules, 0));
    std::string verify_file;
    std::string verify_text;
    rec.respond([&](const host_command& cmd) {
        verify_file = cmd.argv.back();
        verify_text = test::read_file(verify_file);
        return test::result(1);
    });
    EXPECT_FALSE(api->apply_firewall("utun7", rules.rules, FW_FLAG_VERIFY | FW_FLAG_REDIRECT_DNS));
    std::vector<host_command> cmds = rec.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[1].argv, (std::vector<std::string>{dir + "set_fw", "-verify", "utun7",
                                                      "redirect", verify_file}));
    EXPECT_EQ(cmds[1].text, "\"" + dir + "set_fw\" -verify utun7 redirect " + verify_file);
    EXPECT_NE(verify_file, apply_path());
    EXPECT_EQ(
        verify_file.rfind("/var/run/.corvale-driver-rules1." + std::to_string(getpid()) + ".", 0),
        0u);
    EXPECT_EQ(verify_text, test::read_file(apply_path()));
    EXPECT_NE(access(verify_file.c_str(), F_OK), 0);
    settle();
}

// A run of set_fw that failed may have left rules in force: the next reset must run.
// The pid of a process that ran and was reaped: nothing runs under it now.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    return pid;
}

TEST_F(HostFirewall, StartRemovesTheRulesFilesOfStoppedServicesOnly) {
    pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(live, 0);
    pid_t dead = dead_pid();
    std::string base = "/var/run/.corvale-driver-rules";
    struct file_case {
        std::string path;
        bool stays;
    };
    const std::vector<file_case> cases = {
        {base + "0." + std::to_string(dead), false},
        {base + "1." + std::to_string(dead) + ".17", false},
        {base + "0." + std::to_string(live), true},
        {base + "1." + std::to_string(live) + ".17", true},
        {base + "1." + std::to_string(getpid()) + ".3", true},
        // The temporary files they are written to first, which a kill before the rename leaves.
        {base + "0." + std::to_string(dead) + ".a1B2c3", false},
        {base + "1." + std::to_string(dead) + ".17.Zz09yY", false},
        {base + "0." + std::to_string(live) + ".a1B2c3", true},
        {base + "1." + std::to_string(live) + ".17.Zz09yY", true},
        // Not a name of ours: whatever it is, it stays.
        {base + "0." + std::to_string(dead) + "x", true},
        {base + "0." + std::to_string(dead) + ".5", true},
        {base + "0." + std::to_string(dead) + ".a1B2c", true},
        {base + "0." + std::to_string(dead) + ".a1B2c3d", true},
        {base + "0." + std::to_string(dead) + ".a1-2c3", true},
        {base + "1." + std::to_string(dead) + ".Zz09yY", true},
        {base + "1." + std::to_string(dead) + ".17.Zz09yY.1", true},
    };
    for (const file_case& c : cases)
        test::write_file(c.path, "block;out;false;0.0.0.0/0;;;\n", 0600);
    ASSERT_TRUE(native_init(LOOP_FLAG_TEST_MODE));
    kill(live, SIGKILL);
    (void)waitpid(live, nullptr, 0);
    for (const file_case& c : cases) {
        struct stat st {};
        EXPECT_EQ(stat(c.path.c_str(), &st) == 0, c.stays) << c.path;
        unlink(c.path.c_str());
    }
}

TEST_F(HostFirewall, FailedApplicationStillGetsReset) {
    test::recording_runner rec;
    rec.respond([](const host_command&) { return test::result(1); });
    EXPECT_FALSE(api->apply_firewall("utun7", rules.rules, 0));
    rec.respond([](const host_command&) { return test::result(0); });
    rec.clear();
    api->reset_firewall();
    ASSERT_EQ(rec.texts(), std::vector<std::string>{"\"" + dir + "reset_fw\""});
    // Reset once: a second reset runs nothing.
    api->reset_firewall();
    EXPECT_EQ(rec.commands().size(), 1u);
}

TEST_F(HostFirewall, FailedResetIsTriedAgain) {
    test::recording_runner rec;
    ASSERT_TRUE(api->apply_firewall("utun7", rules.rules, 0));
    rec.respond([](const host_command&) { return test::result(3); });
    api->reset_firewall();
    api->reset_firewall();
    rec.respond([](const host_command&) { return test::result(0); });
    api->reset_firewall();
    api->reset_firewall();
    EXPECT_EQ(rec.commands().size(), 4u); // apply, two failed resets, the one that worked
    // The rules file goes with the rules.
    EXPECT_NE(access(apply_path().c_str(), F_OK), 0);
}

// set_fw's exit 3: the rules are in force without the DNS redirect, which the kernel refused. That
// is an application that went in (trying again would meet the same refusal), and the reason is
// logged once, not at every application; a refusal after a run with the redirect is logged again.
TEST_F(HostFirewall, RefusedRedirectCountsAsAppliedAndIsLoggedOnce) {
    test::temp_dir logs;
    log_init(LOG_LEVEL_INFO, logs.file("log").c_str(), 0);
    test::recording_runner rec;
    int status = 3;
    rec.respond([&](const host_command& cmd) {
        if (cmd.argv[0] == dir + "get_dns")
            return test::result(0, "DNS: 192.0.2.53\n");
        command_result r = test::result(status);
        if (status == 3)
            r.err = "set_fw: the DNS redirect is not in force, nft refused it: no NAT\n";
        return r;
    });
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_REDIRECT_DNS)) << i;
    status = 0;
    EXPECT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_REDIRECT_DNS));
    status = 3;
    EXPECT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_REDIRECT_DNS));
    // A verification never counts it as in force, nor does any other failure.
    EXPECT_FALSE(api->apply_firewall("utun7", rules.rules, FW_FLAG_REDIRECT_DNS | FW_FLAG_VERIFY));
    status = 1;
    EXPECT_FALSE(api->apply_firewall("utun7", rules.rules, FW_FLAG_REDIRECT_DNS));
    log_flush();
    std::string log = test::read_file(logs.file("log"));
    log_destroy();
    size_t n = 0;
    for (size_t at = log.find("nft refused it: no NAT"); at != std::string::npos;
         at = log.find("nft refused it: no NAT", at + 1))
        ++n;
    EXPECT_EQ(n, 3u) << log; // the first, the one after the success, the verification's
    // One set_fw a call (each application of the redirect asks get_dns for the servers first).
    size_t set_fw_runs = 0;
    for (const host_command& cmd : rec.commands())
        if (cmd.argv[0].ends_with("/set_fw"))
            ++set_fw_runs;
    EXPECT_EQ(set_fw_runs, 7u);
    settle();
}

// After a refused redirect the rules are in force without its chains: a verification checks them
// against the servers that application was made with, as set_fw expects where the kernel
// refuses the redirect, not against those the host names by then.
TEST_F(HostFirewall, ARefusedRedirectsServersAreThoseItsVerificationNames) {
    test::recording_runner rec;
    std::string servers = "DNS: 192.0.2.53\n";
    rec.respond([&](const host_command& cmd) {
        if (cmd.argv[0] == dir + "get_dns")
            return test::result(0, servers);
        return test::result(cmd.argv[1] == "-verify" ? 0 : 3);
    });
    ASSERT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_REDIRECT_DNS));
    servers = "DNS: 192.0.2.54\n";
    ASSERT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_VERIFY | FW_FLAG_REDIRECT_DNS));
    std::vector<host_command> cmds = rec.commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(cmds[2].argv.begin() + 1, cmds[2].argv.begin() + 4),
              (std::vector<std::string>{"-verify", "-dns", "192.0.2.53"}));
    settle();
}

// The fence: set_fw's fence mode with local-DNS mode "no" and no DNS servers asked for, whatever
// the flag word says of DNS. An application failing for the same reason again and again (the
// back-off runs it) is warned about once; the fence in between does not count as a success.
TEST_F(HostFirewall, TheFenceRunsSetFwInItsModeAndARepeatedFailureIsWarnedOnce) {
    test::temp_dir logs;
    log_init(LOG_LEVEL_INFO, logs.file("log").c_str(), 0);
    test::recording_runner rec;
    rec.respond([&](const host_command& cmd) {
        if (cmd.argv[0] == dir + "get_dns")
            return test::result(0, "DNS: 192.0.2.53\n");
        if (cmd.argv.size() > 1 && cmd.argv[1] == "-fence")
            return test::result(0);
        command_result r = test::result(1);
        r.err = "set_fw: cannot set the DNS policy route\n";
        return r;
    });
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(api->apply_firewall("utun7", rules.rules, FW_FLAG_REDIRECT_DNS)) << i;
        EXPECT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_FENCE | FW_FLAG_REDIRECT_DNS))
            << i;
    }
    std::vector<host_command> fences;
    for (const host_command& cmd : rec.commands())
        if (cmd.argv.size() > 1 && cmd.argv[1] == "-fence")
            fences.push_back(cmd);
    ASSERT_EQ(fences.size(), 3u);
    EXPECT_EQ(fences[0].argv,
              (std::vector<std::string>{dir + "set_fw", "-fence", "utun7", "no", apply_path()}));
    EXPECT_EQ(fences[0].text, "\"" + dir + "set_fw\" -fence utun7 no " + apply_path());
    EXPECT_EQ(rec.commands().size(), 9u) << "get_dns for each full set only";
    log_flush();
    std::string log = test::read_file(logs.file("log"));
    log_destroy();
    size_t n = 0;
    for (size_t at = log.find("cannot set the DNS policy route"); at != std::string::npos;
         at = log.find("cannot set the DNS policy route", at + 1))
        ++n;
    EXPECT_EQ(n, 1u) << log;
    settle();
}

TEST_F(HostFirewall, UnwritableRulesFileRunsNothing) {
    test::recording_runner rec;
    ASSERT_EQ(mkdir(apply_path().c_str(), 0700), 0); // the file cannot replace a directory
    EXPECT_FALSE(api->apply_firewall("utun7", rules.rules, 0));
    EXPECT_TRUE(rec.commands().empty());
    // Nothing was applied, so nothing needs a reset.
    api->reset_firewall();
    EXPECT_TRUE(rec.commands().empty());
}

// The real scripts, through the back end, inside the test namespace.
TEST_F(HostFirewall, RealRunAppliesVerifiesAndResets) {
    test::fw_bed bed;
    std::string tables;
    {
        test::netns_scope in(bed.ns_path(test::netbed::side::client));
        ASSERT_TRUE(api->apply_firewall("utun7", rules.rules, 0));
        EXPECT_TRUE(api->apply_firewall("utun7", rules.rules, FW_FLAG_VERIFY));
        // Another set is not what is in force.
        firewall_rule_list other;
        other.rules.push_back(rule(FW_ACTION_BLOCK, FW_PROTO_ANY, "0.0.0.0", 0));
        EXPECT_FALSE(api->apply_firewall("utun7", other.rules, FW_FLAG_VERIFY));
    }
    EXPECT_FALSE(
        test::udp_sends(bed.ns_path(test::netbed::side::client), test::fw_bed::blocked_ip, 1));
    ASSERT_EQ(bed.exec(test::netbed::side::client, "nft flush chain inet corvale output"), 0);
    {
        test::netns_scope in(bed.ns_path(test::netbed::side::client));
        EXPECT_FALSE(api->apply_firewall("utun7", rules.rules, FW_FLAG_VERIFY));
        api->reset_firewall();
    }
    bed.exec(test::netbed::side::client, "nft list tables", &tables);
    EXPECT_EQ(tables, "");
}

} // namespace
