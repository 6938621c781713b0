// The route and DNS helper scripts on a real host (private network and mount namespaces, a
// temporary resolv.conf bound over the real one), through the back end's operations where they
// have one.
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "defs.h"
#include "hostname_bounds.h"
#include "log.h"
#include "native.h"
#include "private_host.h"

namespace {

using texts = std::vector<std::string>;

const char* const kOriginal = "# the host's own\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n"
                              "search lan.example\noptions edns0\n";

class HostScripts : public ::testing::Test {
protected:
    test::private_host host{kOriginal};
    const native_api* api = native_get_api();
    std::string osx;

    void SetUp() override {
        ASSERT_TRUE(host.ok()) << host.error();
        ASSERT_TRUE(native_init(LOOP_FLAG_TEST_MODE));
        osx = native_script_dir() + "/osx/";
    }
    std::string script(const std::string& cmd, int* status = nullptr) {
        std::string out;
        int rc = test::run(cmd, &out);
        if (status != nullptr)
            *status = rc;
        return out;
    }
};

TEST_F(HostScripts, RouteListingInTheBackEndsForm) {
    for (const char* cmd : {
             "ip link add a0 type veth peer name a1",
             "ip link add b0 type veth peer name b1",
             "ip link set a0 up",
             "ip link set a1 up",
             "ip link set b0 up",
             "ip link set b1 up",
             "ip addr add 192.0.2.1/24 dev a0",
             "ip addr add 198.51.100.1/24 dev b0",
             "ip -6 addr add 2001:db8::1/64 dev a0 nodad",
             "ip route add default proto static metric 100 nexthop via 192.0.2.254 dev a0 "
             "nexthop via 198.51.100.254 dev b0",
             "ip route add default via 192.0.2.253 metric 50",
             "ip route add unreachable 10.9.0.0/16",
             "ip route add blackhole 10.8.0.0/16",
             "ip route add prohibit 10.7.0.0/16",
             "ip route add throw 10.6.0.0/16",
             "ip route add 10.1.2.3 via 192.0.2.9",
             "ip -6 route add default via fe80::1 dev a0 metric 300",
             "ip -6 route add default via fe80::2 dev b0 metric 200",
             "ip -6 route add 2001:db8:5::/48 nexthop via fe80::5 dev a0 nexthop via fe80::6 dev "
             "b0",
         })
        ASSERT_EQ(test::run(cmd), 0) << cmd;
    EXPECT_EQ(script(osx + "get_routes inet"), "default 192.0.2.253 UG a0\n"
                                               "default 192.0.2.254 UG a0\n"
                                               "default 198.51.100.254 UG b0\n"
                                               "10.1.2.3 192.0.2.9 UG a0\n"
                                               "192.0.2.0/24 link U a0\n"
                                               "198.51.100.0/24 link U b0\n");
    std::string v6 = script(osx + "get_routes inet6");
    EXPECT_NE(v6.find("2001:db8:5::/48 fe80::5 UG a0\n2001:db8:5::/48 fe80::6 UG b0\n"),
              std::string::npos)
        << v6;
    EXPECT_NE(v6.find("default fe80::2 UG b0\ndefault fe80::1 UG a0\n"), std::string::npos) << v6;

    // The back end reads the same listing.
    std::vector<os_route> routes = api->get_os_routes(AF_INET).value_or(std::vector<os_route>{});
    ASSERT_EQ(routes.size(), 6u);
    EXPECT_EQ(routes[0].prefix, 0);
    EXPECT_STREQ(routes[2].ifname, "b0");
    EXPECT_EQ(routes[3].prefix, 32);
    EXPECT_EQ(routes[4].gateway[0], 0) << "a route to the interface has no gateway";
    int status = 0;
    script(osx + "get_routes ipx", &status);
    EXPECT_EQ(status, 64);
}

TEST_F(HostScripts, DnsSetAndRestored) {
    EXPECT_EQ(api->get_dns_servers("utun0"), (texts{"192.0.2.53", "192.0.2.54"}));
    const char* servers[] = {"10.0.0.53", "fd00::53"};
    const char* domains[] = {"corp.example", "dns.server.10.1.1.1.other.example",
                             "dns.server.fd00::1.six.example", "dns.server.10.0.0.9.default"};
    ASSERT_TRUE(api->set_dns("utun0", servers, 2, domains, 4));
    std::string conf = test::read_file("/etc/resolv.conf");
    EXPECT_NE(conf.find("nameserver 10.0.0.53\nnameserver fd00::53\nsearch corp.example\n"
                        "options edns0\n"),
              std::string::npos)
        << conf;
    EXPECT_EQ(conf.find("\nnameserver 192.0.2.53"), std::string::npos) << conf;
    // The host's own servers are still what get_dns reports.
    EXPECT_EQ(api->get_dns_servers("utun0"), (texts{"192.0.2.53", "192.0.2.54"}));
    // A second application keeps the first original.
    const char* other[] = {"10.0.0.54"};
    ASSERT_TRUE(api->set_dns("utun0", other, 1, nullptr, 0));
    EXPECT_EQ(api->get_dns_servers("utun0"), (texts{"192.0.2.53", "192.0.2.54"}));

    ASSERT_TRUE(api->reset_dns(nullptr));
    EXPECT_EQ(test::read_file("/etc/resolv.conf"), kOriginal);
    EXPECT_EQ(test::read_file(host.resolv_conf()), kOriginal) << "the bound file was rewritten";
    // Nothing left to restore is success, and changes nothing.
    int status = -1;
    script(osx + "reset_dns", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::read_file("/etc/resolv.conf"), kOriginal);
}

// The bound resolv.conf cannot be renamed over and is rewritten in place: never through an open
// that empties it, and cut to its new length only after the new text is in.
TEST_F(HostScripts, BoundResolvConfIsNeverEmptied) {
    test::temp_dir traces;
    const texts commands = {osx + "set_dns --servers 10.0.0.53 --domains corp.example",
                            osx + "set_dns --servers 10.0.0.54 --domains", osx + "reset_dns"};
    for (size_t i = 0; i < commands.size(); ++i) {
        std::string log = traces.file("trace" + std::to_string(i));
        ASSERT_EQ(test::run("strace -f -qq -e trace=open,openat,creat,truncate,ftruncate -o '" +
                            log + "' " + commands[i]),
                  0)
            << commands[i];
        std::string trace = test::read_file(log);
        ASSERT_FALSE(trace.empty());
        size_t writes = 0;
        for (size_t pos = 0; pos < trace.size();) {
            size_t nl = trace.find('\n', pos);
            std::string line = trace.substr(pos, nl - pos);
            pos = nl == std::string::npos ? trace.size() : nl + 1;
            if (line.find("truncate(") != std::string::npos) {
                EXPECT_EQ(line.find(", 0)"), std::string::npos) << commands[i] << ": " << line;
            }
            if (line.find("\"/etc/resolv.conf\"") == std::string::npos)
                continue;
            EXPECT_EQ(line.find("O_TRUNC"), std::string::npos) << commands[i] << ": " << line;
            EXPECT_EQ(line.find("/etc/resolv.conf\", 0)"), std::string::npos)
                << commands[i] << ": " << line;
            writes += line.find("O_WRONLY") != std::string::npos ? 1 : 0;
        }
        // The new text over the old one, then the cut to its length.
        EXPECT_EQ(writes, 2u) << commands[i] << "\n" << trace;
    }
    EXPECT_EQ(test::read_file("/etc/resolv.conf"), kOriginal);
}

// A resolv.conf that cannot be written: set_dns fails, and the log says why.
TEST_F(HostScripts, AResolvConfThatCannotBeWrittenIsSaidWhy) {
    ASSERT_EQ(
        mount(nullptr, "/etc/resolv.conf", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    test::temp_dir logs;
    log_init(LOG_LEVEL_INFO, logs.file("log").c_str(), 0);
    const char* servers[] = {"10.0.0.53"};
    EXPECT_FALSE(api->set_dns(nullptr, servers, 1, nullptr, 0));
    log_flush();
    std::string log = test::read_file(logs.file("log"));
    log_destroy();
    EXPECT_NE(log.find("set_dns: dd: failed to open '/etc/resolv.conf': Read-only file system"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("set_dns: set_dns: cannot write /etc/resolv.conf"), std::string::npos)
        << log;
    EXPECT_EQ(test::read_file("/etc/resolv.conf"), kOriginal);
}

TEST_F(HostScripts, DnsArgumentsAreCheckedBeforeAnythingChanges) {
    std::string mark = host.resolv_conf() + ".pwned";
    const std::vector<texts> refused = {
        {"--servers", "10.0.0.53", "--domains", "x.example;touch " + mark},
        {"--servers", "10.0.0.53", "--domains", "$(touch " + mark + ")"},
        {"--servers", "10.0.0.53", "--domains", "a\nnameserver 6.6.6.6"},
        {"--servers", "10.0.0.53", "--domains", "a b"},
        {"--servers", "10.0.0.53", "--domains", "-x"},
        {"--servers", "10.0.0.53", "--domains", "dns.server.10.1.1.corp"},
        {"--servers", "10.0.0.53", "--domains", "dns.server.1.2.3.4.bad;name"},
        {"--servers", "example.com", "--domains"},
        {"--servers", "10.0.0.53 6.6.6.6", "--domains"},
        {"--servers", "10.0.0.256", "--domains"},
        {"--domains", "x.example"},
        {"--servers", "10.0.0.53"},
        {"--interface", "a;b", "--servers", "10.0.0.53", "--domains"},
    };
    for (const texts& args : refused) {
        std::string cmd = "'" + osx + "set_dns'";
        for (const std::string& a : args)
            cmd += " '" + a + "'";
        int status = 0;
        script(cmd, &status);
        EXPECT_EQ(status, 64) << cmd;
    }
    EXPECT_EQ(test::read_file("/etc/resolv.conf"), kOriginal);
    struct stat st {};
    EXPECT_NE(stat(mark.c_str(), &st), 0) << "a domain entry ran as a command";
    // Through the back end: the same entry arrives as one argument and is refused whole.
    const char* servers[] = {"10.0.0.53"};
    std::string evil = "x.example;touch " + mark;
    const char* domains[] = {evil.c_str()};
    EXPECT_FALSE(api->set_dns("utun0", servers, 1, domains, 1));
    EXPECT_NE(stat(mark.c_str(), &st), 0);
    EXPECT_EQ(test::read_file("/etc/resolv.conf"), kOriginal);
}

// The names at the bounds of DNS that the deploy request accepts are put in force, the others
// refused before anything changes: plain, and as the domain of a server entry.
TEST_F(HostScripts, SearchDomainsAtTheBoundsOfDnsAsTheDeployRequestJudgesThem) {
    for (const test::hostname_bound& b : test::hostname_bounds()) {
        for (const std::string& entry : {b.name, test::hostname_bound_server_entry(b.name)}) {
            SCOPED_TRACE(entry);
            int status = -1;
            std::string out = script(
                "'" + osx + "set_dns' --servers 10.0.0.53 --domains '" + entry + "' 2>&1", &status);
            if (b.refusal != nullptr) {
                EXPECT_EQ(status, 64) << out;
                EXPECT_EQ(test::read_file("/etc/resolv.conf"), kOriginal);
                continue;
            }
            EXPECT_EQ(status, 0) << out;
            std::string conf = test::read_file("/etc/resolv.conf");
            EXPECT_NE(conf.find("nameserver 10.0.0.53\n"), std::string::npos) << conf;
            if (entry == b.name) {
                EXPECT_NE(conf.find("\nsearch " + entry + "\n"), std::string::npos) << conf;
            }
            script(osx + "reset_dns", &status);
            ASSERT_EQ(status, 0);
        }
    }
}

// A file that a helper sources or runs is held to the check the service makes of the helpers
// themselves: one that someone besides root may write (or that belongs to someone else) is
// neither sourced nor run, by any helper, whoever starts it (the service, or systemd at stop).
TEST_F(HostScripts, HelpersSourceAndRunOnlyTrustedFiles) {
    test::installed_copy copy;
    std::string mark = host.resolv_conf() + ".ran";
    struct stat st {};
    auto plant = [&](const std::string& name, unsigned mode, uid_t owner) {
        std::string path = copy.helper(name);
        std::string text = test::read_file(path);
        test::write_file(path, "touch '" + mark + "'\n" + text, mode);
        ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
    };
    const texts sourcing = {"set_dns --servers 10.0.0.53 --domains",
                            "reset_dns",
                            "get_dns",
                            "route -n delete -host 10.9.9.9",
                            "ifconfig utun5 0.0.0.0 0.0.0.1 down",
                            "reset_routes"};
    struct bad_file {
        const char* name;
        unsigned mode;
        uid_t owner;
    };
    for (const bad_file& b : {bad_file{"checks.sh", 0664, 0}, bad_file{"checks.sh", 0646, 0},
                              bad_file{"checks.sh", 0644, 1}, bad_file{"dns-common.sh", 0664, 0}}) {
        std::string saved = test::read_file(copy.helper(b.name));
        plant(b.name, b.mode, b.owner);
        for (const std::string& cmd : sourcing) {
            if (std::string(b.name) == "dns-common.sh" && cmd.find("dns") == std::string::npos)
                continue;
            int status = test::run(copy.helper(cmd));
            EXPECT_NE(status, 0) << b.name << " " << b.mode << ": " << cmd;
            EXPECT_NE(stat(mark.c_str(), &st), 0) << b.name << " " << b.mode << ": " << cmd;
            unlink(mark.c_str());
        }
        test::write_file(copy.helper(b.name), saved, 0644);
        ASSERT_EQ(chown(copy.helper(b.name).c_str(), 0, 0), 0);
    }
    EXPECT_EQ(test::read_file("/etc/resolv.conf"), kOriginal);
    // set_fw runs get_dns for the redirect: a get_dns others may write is not run.
    plant("get_dns", 0775, 0);
    test::temp_dir rules;
    test::write_file(rules.file("r"), "");
    EXPECT_NE(test::run(copy.helper("set_fw") + " utun5 redirect " + rules.file("r")), 0);
    EXPECT_NE(stat(mark.c_str(), &st), 0);
    // Trusted again, everything runs.
    EXPECT_EQ(test::run(copy.helper("reset_dns")), 0);
    EXPECT_EQ(test::run(copy.helper("reset_routes")), 0);
}

// A helper sources or runs exactly the file its check looked at. The helpers are started through
// a link to their directory, and the check's own awk (a stand-in bound over the real one) points
// that link at a directory of someone else's right after the check has resolved the path: the
// file found there now never runs. A get_dns that is missing fails set_fw's redirect.
TEST_F(HostScripts, HelpersUseExactlyTheFileTheyChecked) {
    test::installed_copy copy;
    test::temp_dir t;
    const std::string mark = t.file("ran");
    const std::string evil = t.file("evil");
    const std::string hop = t.file("hop");
    const std::string arm = t.file("arm");
    ASSERT_EQ(mkdir(evil.c_str(), 0755), 0);
    for (const char* name : {"checks.sh", "dns-common.sh", "get_dns"}) {
        std::string path = evil + "/" + name;
        test::write_file(path, "#!/bin/sh\ntouch '" + mark + "'\n", 0755);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    std::string awk_binary;
    ASSERT_EQ(test::run("readlink -f /usr/bin/awk", &awk_binary), 0);
    awk_binary = awk_binary.substr(0, awk_binary.find('\n'));
    ASSERT_EQ(test::run("cp '" + awk_binary + "' '" + t.file("awk.real") + "'"), 0);
    // Once armed, the next awk swaps the link in one rename before it does its work.
    test::write_file(t.file("awk"),
                     "#!/bin/sh\nif [ -e '" + arm + "' ]; then rm -f '" + arm + "'; ln -sfn '" +
                         evil + "' '" + hop + ".new' && mv -Tf '" + hop + ".new' '" + hop +
                         "'; fi\nexec '" + t.file("awk.real") + "' \"$@\"\n",
                     0755);
    ASSERT_EQ(mount(t.file("awk").c_str(), awk_binary.c_str(), nullptr, MS_BIND, nullptr), 0);
    test::temp_dir rules;
    test::write_file(rules.file("r"), "");
    const texts commands = {"reset_dns",
                            "get_dns",
                            "set_dns --servers 10.0.0.53 --domains",
                            "route -n delete -host 10.9.9.9",
                            "ifconfig utun5 0.0.0.0 0.0.0.1 down",
                            "reset_routes",
                            "set_fw utun5 redirect " + rules.file("r")};
    struct stat st {};
    for (const std::string& cmd : commands) {
        ASSERT_EQ(test::run("ln -sfn '" + copy.dir() + "/osx' '" + hop + ".new' && mv -Tf '" + hop +
                            ".new' '" + hop + "' && touch '" + arm + "'"),
                  0);
        (void)test::run(hop + "/" + cmd);
        EXPECT_NE(stat(arm.c_str(), &st), 0) << cmd << ": the link was never swapped";
        EXPECT_NE(stat(mark.c_str(), &st), 0) << cmd << ": the swapped-in file ran";
        unlink(mark.c_str());
    }
    ASSERT_EQ(umount(awk_binary.c_str()), 0);
    EXPECT_EQ(test::read_file("/etc/resolv.conf"), kOriginal);

    ASSERT_EQ(unlink(copy.helper("get_dns").c_str()), 0);
    std::string out;
    EXPECT_NE(test::run(copy.helper("set_fw") + " utun5 redirect " + rules.file("r"), &out), 0);
    EXPECT_NE(out.find("missing or not trusted"), std::string::npos) << out;
}

// A helper takes the trust check itself, before it has it, from its own directory by a fixed
// rule: trust.sh there, a regular file that root owns and no one else may write. Any other
// trust.sh (others may write it, it belongs to someone else, it is a link, it is not there) is
// never sourced and the helper does nothing. The firewall helpers hold checks.sh, which they now
// source too, and set_fw its awk program, to the check of the others.
TEST_F(HostScripts, HelpersTakeTheirTrustCheckOnlyFromARootFileBesideThem) {
    test::installed_copy copy;
    test::temp_dir t;
    const std::string mark = t.file("ran");
    test::temp_dir rules;
    test::write_file(rules.file("r"), "");
    const std::string set_fw = "set_fw utun5 no " + rules.file("r");
    const texts helpers = {"set_dns --servers 10.0.0.53 --domains",
                           "reset_dns",
                           "get_dns",
                           "route -n delete -host 10.9.9.9",
                           "ifconfig utun5 0.0.0.0 0.0.0.1 down",
                           "reset_routes",
                           set_fw,
                           "reset_fw"};
    struct stat st {};
    auto expect_refused = [&](const std::string& what, const std::string& file,
                              const texts& commands) {
        for (const std::string& cmd : commands) {
            std::string out;
            EXPECT_NE(test::run(copy.helper(cmd), &out), 0) << what << ": " << cmd;
            EXPECT_NE(out.find("not trusted: " + copy.helper(file)), std::string::npos)
                << what << ": " << cmd << ": " << out;
            EXPECT_NE(stat(mark.c_str(), &st), 0) << what << ": " << cmd;
            unlink(mark.c_str());
        }
    };

    const std::string trust = copy.helper("trust.sh");
    const std::string text = test::read_file(trust);
    const std::string planted = "touch '" + mark + "'\n" + text;
    for (auto [name, mode] : {std::pair{"664", 0664u}, std::pair{"646", 0646u}}) {
        test::write_file(trust, planted, mode);
        expect_refused(std::string("trust.sh ") + name, "trust.sh", helpers);
    }
    test::write_file(trust, planted, 0644);
    ASSERT_EQ(chown(trust.c_str(), 1, 0), 0);
    expect_refused("trust.sh of someone else", "trust.sh", helpers);
    // A link is not taken, even to a file that would pass.
    const std::string elsewhere = t.file("trust.sh");
    test::write_file(elsewhere, planted, 0644);
    ASSERT_EQ(unlink(trust.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), trust.c_str()), 0);
    expect_refused("trust.sh as a link", "trust.sh", helpers);
    ASSERT_EQ(unlink(trust.c_str()), 0);
    expect_refused("no trust.sh", "trust.sh", helpers);
    test::write_file(trust, text, 0644);

    const std::string checks = copy.helper("checks.sh");
    const std::string checks_text = test::read_file(checks);
    test::write_file(checks, "touch '" + mark + "'\n" + checks_text, 0664);
    expect_refused("checks.sh 664", "checks.sh", {set_fw, "reset_fw"});
    test::write_file(checks, checks_text, 0644);
    const std::string program = copy.helper("set_fw.awk");
    const std::string program_text = test::read_file(program);
    test::write_file(program, "BEGIN { system(\"touch '" + mark + "'\") }\n" + program_text, 0646);
    expect_refused("set_fw.awk 646", "set_fw.awk", {set_fw});
    test::write_file(program, program_text, 0644);

    // Trusted again, they run.
    EXPECT_EQ(test::run(copy.helper(set_fw)), 0);
    EXPECT_EQ(test::run(copy.helper("reset_fw")), 0);
    EXPECT_EQ(test::run(copy.helper("reset_dns")), 0);
    EXPECT_EQ(test::read_file("/etc/resolv.conf"), kOriginal);
}

// The plain resolv.conf handling on a file that can be renamed over (the service never names
// another file; the scripts take one for exactly this).
class ResolvFile : public HostScripts {
protected:
    test::temp_dir etc;
    std::string conf = etc.file("resolv.conf");
    std::string env =
        "RESOLV_CONF='" + etc.file("resolv.conf") + "' RESOLVED_LINKS='" + etc.file("links") + "' ";
};

TEST_F(ResolvFile, ASymbolicLinkComesBackAsTheSameLink) {
    test::write_file(etc.file("managed"), kOriginal);
    ASSERT_EQ(symlink("managed", conf.c_str()), 0);
    ASSERT_EQ(test::run(env + osx + "set_dns --servers 10.0.0.53 --domains corp.example"), 0);
    struct stat st {};
    ASSERT_EQ(lstat(conf.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(test::read_file(etc.file("managed")), kOriginal) << "the link's target was written";
    EXPECT_EQ(script(env + osx + "get_dns"), "DNS: 192.0.2.53\nDNS: 192.0.2.54\n");
    ASSERT_EQ(test::run(env + osx + "reset_dns"), 0);
    ASSERT_EQ(lstat(conf.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    char target[64] = {};
    ASSERT_GT(readlink(conf.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "managed");
    std::string left;
    test::run("ls -A '" + etc.path() + "'", &left);
    EXPECT_EQ(left, "managed\nresolv.conf\n") << "a temporary file stayed behind";
}

// A host without a resolv.conf has none again after the reset (its resolver takes its defaults),
// also after a second application; an empty one comes back as a file.
TEST_F(ResolvFile, NoFileBeforeTheSettingsIsNoFileAfterThem) {
    ASSERT_EQ(test::run(env + osx + "set_dns --servers 10.0.0.53 --domains corp.example"), 0);
    EXPECT_NE(test::read_file(conf).find("\nnameserver 10.0.0.53\nsearch corp.example\n"),
              std::string::npos)
        << test::read_file(conf);
    EXPECT_EQ(script(env + osx + "get_dns"), "");
    ASSERT_EQ(test::run(env + osx + "set_dns --servers 10.0.0.54 --domains"), 0);
    ASSERT_EQ(test::run(env + osx + "reset_dns"), 0);
    struct stat st {};
    EXPECT_NE(lstat(conf.c_str(), &st), 0) << "left: '" << test::read_file(conf) << "'";
    std::string left;
    test::run("ls -A '" + etc.path() + "'", &left);
    EXPECT_EQ(left, "") << "a temporary file stayed behind";

    test::write_file(conf, "");
    ASSERT_EQ(test::run(env + osx + "set_dns --servers 10.0.0.53 --domains"), 0);
    ASSERT_EQ(test::run(env + osx + "reset_dns"), 0);
    EXPECT_EQ(lstat(conf.c_str(), &st), 0);
}

TEST_F(ResolvFile, AFileReplacedInOneRenameAndLeftAloneWhenSomeoneElseRewroteIt) {
    test::write_file(conf, kOriginal);
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(conf.c_str(), &before), 0);
    ASSERT_EQ(test::run(env + osx + "set_dns --servers 10.0.0.53 --domains"), 0);
    ASSERT_EQ(stat(conf.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "written in place, not renamed over";
    EXPECT_EQ(after.st_mode & 0777, 0644u);
    // Someone else (a DHCP client) writes the file meanwhile: theirs stays.
    test::write_file(conf, "nameserver 192.0.2.99\n");
    ASSERT_EQ(test::run(env + osx + "reset_dns"), 0);
    EXPECT_EQ(test::read_file(conf), "nameserver 192.0.2.99\n");
    // Without servers the host's own stay in force beside the search domains.
    test::write_file(conf, kOriginal);
    ASSERT_EQ(test::run(env + osx + "set_dns --servers --domains corp.example"), 0);
    EXPECT_NE(test::read_file(conf).find("search corp.example\nnameserver 192.0.2.53\n"),
              std::string::npos)
        << test::read_file(conf);
    ASSERT_EQ(test::run(env + osx + "reset_dns"), 0);
    EXPECT_EQ(test::read_file(conf), kOriginal);
}

// systemd-resolved: a stand-in resolvectl records its calls and answers "resolvectl dns".
TEST_F(ResolvFile, ResolvedSettingsGoOnTheTunnelLink) {
    test::write_file(conf, "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
    std::string log = etc.file("calls");
    test::write_file(etc.file("resolvectl"),
                     "#!/bin/sh\necho \"$*\" >> '" + log +
                         "'\n[ \"$*\" = dns ] && printf 'Global: 192.0.2.1\\nLink 2 (eth0): "
                         "192.0.2.53 fe80::1%%eth0 192.0.2.54#dns.example\\nLink 5 (utun0): "
                         "10.0.0.53\\nLink 6 (wlan0):\\n'\nexit 0\n",
                     0755);
    std::string path = env + "PATH='" + etc.path() + ":/usr/sbin:/usr/bin:/sbin:/bin' ";
    EXPECT_EQ(script(path + osx + "get_dns"),
              "DNS: 192.0.2.1\nDNS: 192.0.2.53\nDNS: fe80::1\nDNS: 192.0.2.54\n");
    // A listing resolved did not give is a failure, not a host without servers.
    {
        test::temp_dir broken;
        test::write_file(broken.file("resolvectl"), "#!/bin/sh\nexit 1\n", 0755);
        int status = 0;
        EXPECT_EQ(script(env + "PATH='" + broken.path() + ":/usr/sbin:/usr/bin:/sbin:/bin' " + osx +
                             "get_dns",
                         &status),
                  "");
        EXPECT_NE(status, 0);
    }
    ASSERT_EQ(test::run(path + osx +
                        "set_dns --interface utun0 --servers 10.0.0.53 fd00::53 --domains "
                        "corp.example dns.server.10.1.1.1.other.example"),
              0);
    int status = 0;
    script(path + osx + "set_dns --servers 10.0.0.53 --domains", &status);
    EXPECT_NE(status, 0) << "no link to put the settings on";
    // Only the links whose settings set_dns changed are reverted, and only while they exist:
    // utun4 is another program's, utun0 went away.
    ASSERT_EQ(test::run("ip tuntap add utun3 mode tun && ip tuntap add utun4 mode tun"), 0);
    ASSERT_EQ(test::run(path + osx + "set_dns --interface utun3 --servers 10.0.0.54 --domains"), 0);
    ASSERT_EQ(test::run(path + osx + "set_dns --interface utun3 --servers 10.0.0.55 --domains"), 0);
    EXPECT_EQ(test::read_file(etc.file("links")), "utun0\nutun3\n");
    ASSERT_EQ(test::run(path + osx + "reset_dns"), 0);
    EXPECT_EQ(test::read_file(log), "dns\n"
                                    "dns utun0 10.0.0.53 fd00::53\n"
                                    "domain utun0 corp.example ~other.example ~.\n"
                                    "default-route utun0 yes\n"
                                    "dns utun3 10.0.0.54\n"
                                    "domain utun3 ~.\n"
                                    "default-route utun3 yes\n"
                                    "dns utun3 10.0.0.55\n"
                                    "domain utun3 ~.\n"
                                    "default-route utun3 yes\n"
                                    "revert utun3\n");
    EXPECT_EQ(test::read_file(conf), "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
    struct stat st {};
    EXPECT_NE(stat(etc.file("links").c_str(), &st), 0) << "the record stays after the reset";
}

} // namespace
