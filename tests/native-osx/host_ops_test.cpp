// The host back end's operations with a recording runner: which commands they run, with which
// texts and argument vectors, and what they make of the results.
#include <cstring>
#include <fstream>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "defs.h"
#include "device-tun.h"
#include "device_part.h"
#include "log.h"
#include "loop-device.h"
#include "loop-packets.h"
#include "native.h"
#include "private_host.h"
#include "record_builder.h"
#include "recording_runner.h"
#include "records.h"
#include "util.h"

namespace {

using texts = std::vector<std::string>;

class HostOps : public ::testing::Test {
protected:
    // Declared first so that it is built before the device, descriptor and loop below and
    // destroyed after them, since members are built in declaration order and destroyed in reverse.
    test::private_host host;
    tun_device dev;
    // Takes over dev.fd in SetUp, which ties the descriptor of the fixture's device to the
    // fixture's life.
    unique_fd fd;
    const native_api* api = native_get_api();
    // Made when the fixture is built and freed in TearDown; conn is added to this loop, so
    // operations given conn act on lp's interface.
    struct loop* lp = test::make_loop();
    control_conn* conn = test::add_conn(lp);
    test::recording_runner rec;
    // Directory prefix of the helper scripts; expected argv[0] values and quoted command texts are
    // built from it, as in osx + "route".
    std::string osx;

    void SetUp() override {
        ASSERT_TRUE(host.ok()) << host.error();
        // Test mode: the start runs no reset, so only the operations below run commands.
        ASSERT_TRUE(native_init(LOOP_FLAG_TEST_MODE));
        // Every helper path the tests expect starts with this prefix, for example osx +
        // "ifconfig".
        osx = native_script_dir() + "/osx/";
        ASSERT_TRUE(tun_open(&dev, 0));
        fd.reset(dev.fd);
        // The link is brought up outside the recording runner, so this command is never recorded.
        // SiteRouteWhileTheDeviceIsDown shows that a down device makes modify_route refuse an add.
        ASSERT_EQ(test::run(std::string("ip link set up dev ") + dev.name), 0);
        // Operations that take conn or lp act on this name. The expected texts say utun0, so the
        // fixture's device must get that name.
        util_copy_text(lp->ifname, dev.name);
        // Drops anything recorded during setup, so each test's expectations start from an empty
        // record.
        rec.clear();
    }
    void TearDown() override { test::free_loop(lp); }
    // Fails the commands whose text contains the given piece.
    void fail_when(std::string piece) {
        // Replaces any earlier responder for all later commands. Exit status 1 means failure; a
        // text without the piece gets 0.
        rec.respond([piece](const host_command& c) {
            return test::result(c.text.find(piece) != std::string::npos ? 1 : 0);
        });
    }
};

// Returns the address in network byte order. Callers pass 0 in its place to mean that no IPv4
// address is given.
uint32_t ip4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A second device made while the fixture holds utun0 gets the next name, utun1, with the service
// MTU. It starts down, and making it runs no command through the runner.
TEST_F(HostOps, DeviceInitStoresTheDevice) {
    struct loop* other = test::make_loop();
    ASSERT_TRUE(api->device_init(other));
    EXPECT_STREQ(other->ifname, "utun1");
    EXPECT_GE(test::device_fd(other), 0);
    EXPECT_EQ(test::device_mtu(other), TUN_SERVICE_MTU);
    EXPECT_EQ(tun_mtu(other->ifname), TUN_SERVICE_MTU);
    EXPECT_TRUE(api->device_is_up(dev.name));
    EXPECT_FALSE(api->device_is_up(other->ifname)) << "a new device is down";
    close(test::device_fd(other));
    test::free_loop(other);
    EXPECT_TRUE(rec.texts().empty());
}

// Each case sets which addresses are passed, which text fails, the expected result and the texts
// run. An IPv6 failure is forgiven only when an IPv4 address was also set; an IPv4 failure fails
// the call even though the IPv6 command still runs; no addresses means true with nothing run.
TEST_F(HostOps, DeviceUpTextsAndWhichFailuresCount) {
    uint8_t v6[16];
    inet_pton(AF_INET6, "fd00::1", v6);
    // The recorded texts end in 2>&1, while the argument vectors checked below carry no redirect.
    const std::string t4 = "ifconfig utun0 10.9.0.1 10.9.0.1 netmask 255.255.255.255 up 2>&1";
    const std::string t6 = "ifconfig utun0 inet6 fd00::1/128 -nud -dad up 2>&1";
    struct {
        bool with4, with6;
        const char* failing;
        bool result;
        texts ran;
    } cases[] = {
        {true, true, nullptr, true, {t4, t6}},
        {true, true, "inet6", true, {t4, t6}}, // IPv6 may fail beside IPv4
        {false, true, "inet6", false, {t6}},   // but not alone
        {true, true, "netmask", false, {t4, t6}},
        {true, false, nullptr, true, {t4}},
        {false, false, nullptr, true, {}},
    };
    for (const auto& c : cases) {
        rec.clear();
        // A piece the command texts are expected not to contain, so every command succeeds. A
        // fresh responder replaces the one left by the previous case.
        fail_when(c.failing ? c.failing : "\x01");
        EXPECT_EQ(api->device_up(conn, c.with4 ? ip4("10.9.0.1") : 0, c.with6 ? v6 : nullptr),
                  c.result)
            << (c.failing ? c.failing : "-");
        EXPECT_EQ(rec.texts(), c.ran);
    }
    rec.clear();
    fail_when("\x01");
    ASSERT_TRUE(api->device_up(conn, ip4("10.9.0.1"), v6));
    // With both addresses set, the IPv4 command comes first. Its argv[0] is the full helper path,
    // and the text's words are split one per element.
    std::vector<host_command> cmds = rec.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].argv, (texts{osx + "ifconfig", "utun0", "10.9.0.1", "10.9.0.1", "netmask",
                                   "255.255.255.255", "up"}));
    EXPECT_EQ(cmds[1].argv,
              (texts{osx + "ifconfig", "utun0", "inet6", "fd00::1/128", "-nud", "-dad", "up"}));
}

TEST_F(HostOps, DeviceDownResetsDnsUntilAResetSucceeds) {
    // With no DNS settings recorded, a release runs only the ifconfig down command and no reset.
    EXPECT_TRUE(api->device_down(conn));
    EXPECT_EQ(rec.texts(), (texts{"ifconfig utun0 0.0.0.0 0.0.0.1 down"}));

    // DNS settings in force: every release tries the reset until one succeeded.
    const char* servers[] = {"10.0.0.53"};
    ASSERT_TRUE(api->set_dns(lp->ifname, servers, 1, nullptr, 0));
    // Only the reset fails; the ifconfig down command still succeeds.
    fail_when("reset_dns");
    rec.clear();
    // The release still reports success, although its DNS reset failed and is left pending.
    EXPECT_TRUE(api->device_down(conn));
    EXPECT_FALSE(api->reset_dns(nullptr));
    fail_when("\x01");
    EXPECT_TRUE(api->reset_dns(nullptr));
    // The reset at the previous line succeeded, so this call runs no command and returns true.
    EXPECT_TRUE(api->reset_dns(nullptr));
    std::string reset = "\"" + osx + "reset_dns\"";
    EXPECT_EQ(rec.texts(), (texts{reset, "ifconfig utun0 0.0.0.0 0.0.0.1 down", reset, reset}));

    // With no interface name, the release has nothing to take down: it returns true and runs
    // nothing.
    lp->ifname[0] = '\0';
    rec.clear();
    EXPECT_TRUE(api->device_down(conn));
    EXPECT_TRUE(rec.texts().empty());
}

route_entry entry(int family, const char* addr, uint8_t prefix) {
    route_entry r{};
    r.family = family;
    inet_pton(family, addr, r.addr6);
    r.prefix = prefix;
    r.label = "site1";
    r.key = std::string(addr) + "/" + std::to_string(prefix);
    return r;
}

TEST_F(HostOps, SiteRouteTexts) {
    struct {
        route_entry route;
        bool add;
        const char* text;
        texts args;
    } cases[] = {
        {entry(AF_INET, "10.1.2.3", 32),
         true,
         "route -n add -host 10.1.2.3 -interface utun0",
         {"-n", "add", "-host", "10.1.2.3", "-interface", "utun0"}},
        {entry(AF_INET, "10.1.0.0", 16),
         true,
         "route -n add -net 10.1.0.0/16 -interface utun0",
         {"-n", "add", "-net", "10.1.0.0/16", "-interface", "utun0"}},
        {entry(AF_INET, "0.0.0.0", 0),
         false,
         "route -n delete -net 0.0.0.0/0 -interface utun0",
         {"-n", "delete", "-net", "0.0.0.0/0", "-interface", "utun0"}},
        {entry(AF_INET6, "fd00::5", 128),
         true,
         "route -n add -inet6 -host fd00::5 -interface utun0",
         {"-n", "add", "-inet6", "-host", "fd00::5", "-interface", "utun0"}},
        {entry(AF_INET6, "2001:db8::", 32),
         false,
         "route -n delete -inet6 -net 2001:db8::/32 -interface utun0",
         {"-n", "delete", "-inet6", "-net", "2001:db8::/32", "-interface", "utun0"}},
    };
    for (const auto& c : cases) {
        rec.clear();
        EXPECT_TRUE(api->modify_route(conn, lp->ifname, &c.route, c.add));
        ASSERT_EQ(rec.commands().size(), 1u) << c.text;
        EXPECT_EQ(rec.commands()[0].text, c.text);
        texts argv = {osx + "route"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(rec.commands()[0].argv, argv);
    }
    // A failed command is a failed route.
    fail_when("route");
    route_entry r = entry(AF_INET, "10.1.0.0", 16);
    EXPECT_FALSE(api->modify_route(conn, lp->ifname, &r, true));
}

TEST_F(HostOps, SiteRouteWhileTheDeviceIsDown) {
    // The link is taken down outside the runner. An add is then refused and a delete reports
    // success, and neither runs a command.
    ASSERT_EQ(test::run("ip link set down dev utun0"), 0);
    route_entry r = entry(AF_INET, "10.1.0.0", 16);
    EXPECT_FALSE(api->modify_route(conn, lp->ifname, &r, true));
    EXPECT_TRUE(api->modify_route(conn, lp->ifname, &r, false));
    EXPECT_TRUE(rec.texts().empty());
}

// A gateway gives the gateway word after the destination; without one, -interface name is used. A
// /0 becomes default instead of -net. A link-local IPv6 gateway gets %ifname added. A delete
// ignores both gateway and interface, and an empty or null interface adds no -interface words to
// argv.
TEST_F(HostOps, ExplicitRouteTexts) {
    struct {
        const char* address;
        uint8_t prefix;
        const char* gateway;
        const char* ifname;
        bool add;
        const char* text;
        texts args;
    } cases[] = {
        {"203.0.113.5",
         32,
         "192.0.2.1",
         "eth0",
         true,
         "route -n add -host 203.0.113.5 192.0.2.1",
         {"-host", "203.0.113.5", "192.0.2.1"}},
        {"10.0.0.0",
         8,
         nullptr,
         "eth0",
         true,
         "route -n add -net 10.0.0.0/8  -interface eth0",
         {"-net", "10.0.0.0/8", "-interface", "eth0"}},
        {"::",
         0,
         "fe80::1",
         "eth0",
         true,
         "route -n add -inet6 default fe80::1%eth0",
         {"default", "fe80::1%eth0"}},
        {"0.0.0.0",
         0,
         nullptr,
         "eth0",
         true,
         "route -n add default -interface eth0",
         {"default", "-interface", "eth0"}},
        {"2001:db8::",
         48,
         "2001:db8:1::1",
         nullptr,
         true,
         "route -n add -inet6 -net 2001:db8::/48 2001:db8:1::1",
         {"-net", "2001:db8::/48", "2001:db8:1::1"}},
        {"203.0.113.5",
         32,
         nullptr,
         "",
         true,
         "route -n add -host 203.0.113.5 ",
         {"-host", "203.0.113.5"}},
        {"10.0.0.0",
         8,
         "192.0.2.1",
         "eth0",
         false,
         "route -n delete -net 10.0.0.0/8",
         {"-net", "10.0.0.0/8"}},
        {"192.0.2.1",
         32,
         nullptr,
         nullptr,
         false,
         "route -n delete -host 192.0.2.1",
         {"-host", "192.0.2.1"}},
        {"::", 0, nullptr, nullptr, false, "route -n delete -inet6 default", {"default"}},
    };
    for (const auto& c : cases) {
        rec.clear();
        // conn is passed as nullptr here, so this call must work without a connection.
        EXPECT_TRUE(api->modify_route_gw(nullptr, c.address, c.prefix, c.gateway, c.ifname, c.add));
        ASSERT_EQ(rec.commands().size(), 1u) << c.text;
        EXPECT_EQ(rec.commands()[0].text, c.text);
        // The expected argv gets -inet6 when the address contains a colon, matching the texts
        // above.
        bool v6 = std::strchr(c.address, ':') != nullptr;
        texts argv = {osx + "route", "-n", c.add ? "add" : "delete"};
        if (v6)
            argv.push_back("-inet6");
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(rec.commands()[0].argv, argv) << c.text;
    }
}

// Each server and domain becomes a single argv element, taken verbatim. In the text, words with
// spaces or shell characters are put in single quotes, plain words stay bare, and the helper path
// is put in double quotes.
TEST_F(HostOps, DnsSettingsReachTheScriptAsArgumentsOfTheirOwn) {
    const char* servers[] = {"10.0.0.53", "fd00::53"};
    const char* domains[] = {"corp.example", "dns.server.10.1.1.1.corp.example",
                             "x.example; touch /tmp/pwned", "$(reboot)"};
    EXPECT_TRUE(api->set_dns(lp->ifname, servers, 2, domains, 4));
    ASSERT_EQ(rec.commands().size(), 1u);
    EXPECT_EQ(rec.commands()[0].argv,
              (texts{osx + "set_dns", "--interface", "utun0", "--servers", "10.0.0.53", "fd00::53",
                     "--domains", "corp.example", "dns.server.10.1.1.1.corp.example",
                     "x.example; touch /tmp/pwned", "$(reboot)"}));
    EXPECT_EQ(rec.commands()[0].text,
              "\"" + osx +
                  "set_dns\" --interface utun0 --servers 10.0.0.53 fd00::53 --domains "
                  "corp.example dns.server.10.1.1.1.corp.example 'x.example; touch /tmp/pwned' "
                  "'$(reboot)'");
    // The keywords stay when a list is empty.
    rec.clear();
    // Only the first server is used because the count is 1. With no domains, --domains still ends
    // the argv.
    EXPECT_TRUE(api->set_dns(lp->ifname, servers, 1, nullptr, 0));
    EXPECT_EQ(rec.commands()[0].argv, (texts{osx + "set_dns", "--interface", "utun0", "--servers",
                                             "10.0.0.53", "--domains"}));
    fail_when("set_dns");
    EXPECT_FALSE(api->set_dns(lp->ifname, servers, 1, nullptr, 0));
}

// What set_dns put in force is in force until the host's resolv.conf changes: a rewrite by
// another program after set_dns, or while it ran (the text then names neither what was there
// before nor the servers), is noticed; a reset forgets the record.
TEST_F(HostOps, DnsInForceUntilResolvConfIsRewritten) {
    struct rewrite_case {
        const char* name;
        // What set_dns leaves in the file; a rewrite after it, when not empty.
        std::string during;
        std::string after;
        bool in_force;
    };
    // In force at the end of set_dns when the file either still holds what was there before, or
    // names every server passed. A file naming one of the two servers counts as neither.
    const std::string ours = "# ours\nnameserver 10.0.0.53\nnameserver fd00::53\n";
    const std::string theirs = "nameserver 192.0.2.99\n";
    const rewrite_case cases[] = {
        {"ours, untouched", ours, "", true},
        {"ours, then rewritten", ours, theirs, false},
        {"left alone (systemd-resolved), untouched", "nameserver 192.0.2.53\n", "", true},
        {"left alone, then rewritten", "nameserver 192.0.2.53\n", theirs, false},
        {"rewritten while set_dns ran", theirs, "", false},
        {"ours but one server, while set_dns ran", "# ours\nnameserver 10.0.0.53\n", "", false},
    };
    const char* servers[] = {"10.0.0.53", "fd00::53"};
    for (const rewrite_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's record; with nothing recorded, DNS counts as in force.
        ASSERT_TRUE(api->reset_dns(nullptr));
        EXPECT_TRUE(api->dns_in_force());
        {
            // The content before set_dns. The "left alone" cases compare against this text.
            std::ofstream f("/etc/resolv.conf", std::ios::trunc);
            f << "nameserver 192.0.2.53\n";
        }
        rec.respond([&](const host_command&) {
            std::ofstream f("/etc/resolv.conf", std::ios::trunc);
            f << c.during;
            return test::result(0);
        });
        ASSERT_TRUE(api->set_dns(lp->ifname, servers, 2, nullptr, 0));
        rec.respond([](const host_command&) { return test::result(0); });
        if (!c.after.empty()) {
            // Still true before the rewrite, so the check reads the file at call time rather than
            // once.
            EXPECT_TRUE(api->dns_in_force());
            std::ofstream f("/etc/resolv.conf", std::ios::trunc);
            f << c.after;
        }
        EXPECT_EQ(api->dns_in_force(), c.in_force);
    }
    // Leaves no DNS record behind for later tests.
    ASSERT_TRUE(api->reset_dns(nullptr));
    EXPECT_TRUE(api->dns_in_force());
}

// set_dns runs on the loop thread and is tried again while it fails: a short time-out, and the
// lines of a failure that repeats the last one are logged once, when it first happens.
TEST_F(HostOps, AFailingSetDnsIsLoggedOnceWithAShortTimeOut) {
    test::temp_dir logs;
    log_init(LOG_LEVEL_INFO, logs.file("log").c_str(), 0);
    // Every run fails with status 64 and the same stderr line.
    rec.respond([](const host_command&) {
        command_result r = test::result(64);
        r.err = "set_dns: refusing domain 'x'\n";
        return r;
    });
    const char* servers[] = {"10.0.0.53"};
    // Five identical failures, then one success: six commands in all.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(api->set_dns(lp->ifname, servers, 1, nullptr, 0));
    rec.respond([](const host_command&) { return test::result(0); });
    EXPECT_TRUE(api->set_dns(lp->ifname, servers, 1, nullptr, 0));
    // The log is flushed before the file is read and closed only after it.
    log_flush();
    std::string log = test::read_file(logs.file("log"));
    log_destroy();
    ASSERT_EQ(rec.commands().size(), 6u);
    // Runs on the loop thread, so the time-out must stay at five seconds or less.
    EXPECT_LE(rec.commands()[0].timeout_s, 5);
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
            ++n;
        return n;
    };
    // The logged stderr line carries the helper's name in front of it. Across five identical
    // failures it appears once.
    EXPECT_EQ(count("set_dns: set_dns: refusing domain 'x'"), 1u) << log;
    // The running line appears once across all six runs.
    EXPECT_EQ(count("Running '\"" + osx + "set_dns\""), 1u) << log;
}

TEST_F(HostOps, HostDnsServersFromTheListing) {
    // Only DNS: lines are taken, in order and of both families; the nameserver line is skipped.
    rec.respond([](const host_command&) {
        return test::result(0, "DNS: 192.0.2.53\nnameserver 192.0.2.54\nDNS: fd00::53\n");
    });
    EXPECT_EQ(api->get_dns_servers(lp->ifname), (texts{"192.0.2.53", "fd00::53"}));
    EXPECT_EQ(rec.texts(), (texts{"\"" + osx + "get_dns\""}));
}

std::string route_text(const os_route& r) {
    char d[INET6_ADDRSTRLEN], g[INET6_ADDRSTRLEN];
    inet_ntop(r.family, r.dest, d, sizeof d);
    inet_ntop(r.family, r.gateway, g, sizeof g);
    return std::string(d) + "/" + std::to_string(r.prefix) + " " + g + " " + r.ifname;
}

TEST_F(HostOps, HostRoutesFromTheListing) {
    // A NUL ends the line's text: this one has no interface field.
    static const char nul_text[] = "10.3.0.0/16 192.0.2.1 UG \0eth9\n";
    // sizeof - 1 drops only the array's final NUL, so the embedded NUL and the eth9 after it stay
    // in the output.
    static const std::string nul_line(nul_text, sizeof nul_text - 1);
    rec.respond([](const host_command& c) {
        // The listing's family comes as the last argument, so this branch serves the IPv4 call.
        if (c.argv.back() == "inet")
            return test::result(0, std::string("default 192.0.2.1 UG eth0\n"
                                               "10.1 link U eth1\n"
                                               "127.0.0.0/8 link U lo\n"
                                               "Destination Gateway Flags Netif\n"
                                               "10.2.0.0/16 192.0.2.9\n"
                                               "192.0.2.7   192.0.2.1  UGH   eth0  extra\n") +
                                       nul_line);
        return test::result(0, "default fe80::1%eth0 UG eth0\n"
                               "fe80::/64 fe80::%utun2 U utun2\n"
                               "2001:db8::/32 link#4 U eth0\n");
    });
    std::vector<std::string> v4, v6;
    std::vector<os_route> listed4 = api->get_os_routes(AF_INET).value();
    std::vector<os_route> listed6 = api->get_os_routes(AF_INET6).value();
    for (const os_route& r : listed4)
        v4.push_back(route_text(r));
    for (const os_route& r : listed6)
        v6.push_back(route_text(r));
    EXPECT_EQ(v4, (texts{"0.0.0.0/0 192.0.2.1 eth0", "10.1.0.0/16 0.0.0.0 eth1",
                         "192.0.2.7/32 192.0.2.1 eth0"}));
    // The %eth0 scope is dropped from the gateway, and link#4 becomes ::. The fe80::/64 line is
    // not listed.
    EXPECT_EQ(v6, (texts{"::/0 fe80::1 eth0", "2001:db8::/32 :: eth0"}));
    // Each family is one command whose single argument is inet or inet6, with the helper path
    // quoted.
    EXPECT_EQ(rec.texts(),
              (texts{"\"" + osx + "get_routes\" inet", "\"" + osx + "get_routes\" inet6"}));
}

// A listing that did not run to its end is no listing, whatever lines it gave so far: a helper
// that prints half its table and hangs, one that fails, one cut at the output bound, one whose
// last line has no end.
TEST_F(HostOps, AnIncompleteRouteListingIsNoListing) {
    // Two complete lines, each of which would parse on its own.
    const std::string half = "default 192.0.2.1 UG eth0\n10.1.0.0/16 192.0.2.1 UG eth0\n";
    rec.respond([&](const host_command& c) {
        host_command hang = c;
        // A real shell prints the half table and then sleeps. The one-second time-out stops it
        // partway through, so whatever it printed must not become a listing.
        hang.argv = {"/bin/sh", "-c", "printf '" + half + "'; exec sleep 60"};
        hang.timeout_s = 1;
        return command_runner_spawning().run(hang);
    });
    EXPECT_FALSE(api->get_os_routes(AF_INET).has_value());
    // Success status and whole lines, but out_cut marks output cut at the bound.
    command_result cut = test::result(0, half);
    cut.out_cut = true;
    struct incomplete_case {
        const char* name;
        command_result r;
    };
    const incomplete_case cases[] = {
        {"failed", test::result(1, half)},
        {"not started", test::result(-1)},
        {"cut at the bound", cut},
        {"last line without its end", test::result(0, half + "10.2.0.0/16 192.0.2.1 UG")},
    };
    for (const incomplete_case& c : cases) {
        rec.respond([&](const host_command&) { return c.r; });
        EXPECT_FALSE(api->get_os_routes(AF_INET).has_value()) << c.name;
    }
    // An empty table listed in full is a listing.
    rec.respond([](const host_command&) { return test::result(0); });
    ASSERT_TRUE(api->get_os_routes(AF_INET6).has_value());
    EXPECT_TRUE(api->get_os_routes(AF_INET6)->empty());
}

// An absolute path gives its directory, with "/" for a file at the root. Relative, empty or null
// paths give "".
TEST(ExeDirectory, OnlyAnAbsolutePathGivesADirectory) {
    struct {
        const char* path;
        const char* dir;
    } cases[] = {
        {"/usr/sbin/corvaledriver", "/usr/sbin"},
        {"/corvaledriver", "/"},
        {"corvaledriver", ""},
        {"./corvaledriver", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(native_exe_directory(c.path), c.dir) << (c.path ? c.path : "(null)");
}

} // namespace

namespace {

// A tun device the system will not make: the log says which step it refused and why, beside
// the line that the device was not allocated. The device node is replaced in a mount namespace
// of the test's own.
struct unmade_device {
    // Suffix of the generated test name; see the lambda at the end of the instantiation.
    const char* name;
    const char* replace; // what stands in for /dev/net/tun
    const char* reason;
};

// Each parameter sets up its own refusal inside its own private host.
class HostDeviceRefused : public ::testing::TestWithParam<unmade_device> {};

TEST_P(HostDeviceRefused, LogsWhatTheSystemRefused) {
    test::private_host host;
    ASSERT_TRUE(host.ok()) << host.error();
    // Runs the parameter's replace command inside the private host.
    ASSERT_EQ(test::run(GetParam().replace), 0);
    test::temp_dir logs;
    log_init(LOG_LEVEL_INFO, logs.file("log").c_str(), 0);
    ASSERT_TRUE(native_init(LOOP_FLAG_TEST_MODE));
    struct loop* lp = test::make_loop({.api = native_get_api()});
    EXPECT_FALSE(loop_device_init(lp));
    EXPECT_FALSE(loop_device_is_open(lp));
    log_flush();
    std::string log = test::read_file(logs.file("log"));
    log_destroy();
    size_t reason = log.find(GetParam().reason);
    EXPECT_NE(reason, std::string::npos) << log;
    // The search starts at the reason, so the allocation warning must come after it in the log.
    EXPECT_NE(log.find("Warn : Failed to allocate device", reason), std::string::npos) << log;
    test::free_loop(lp);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, HostDeviceRefused,
    ::testing::Values(
        unmade_device{"Missing", "mount -t tmpfs none /dev/net",
                      "Warn : Cannot make the tun device: open of /dev/net/tun failed: No such "
                      "file or directory (2)"},
        unmade_device{"NotATunDevice", "mount --bind /dev/null /dev/net/tun",
                      "Warn : Cannot make the tun device: TUNSETIFF of /dev/net/tun failed: "
                      "Inappropriate ioctl for device (25)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The service record with the host back end and the real helpers: the device is opened,
// addressed and released as a site's handshake and the last client's departure would do it.
TEST(HostDevice, OpenedAddressedAndReleasedWithTheServiceRecord) {
    // No recording runner here, so the real helpers run and their effects are read back with ip.
    test::private_host host;
    ASSERT_TRUE(host.ok()) << host.error();
    ASSERT_TRUE(native_init(LOOP_FLAG_TEST_MODE));
    struct loop* lp = test::make_loop({.api = native_get_api()});
    control_conn* conn = test::add_conn(lp);

    ASSERT_TRUE(loop_device_init(lp));
    EXPECT_TRUE(loop_device_is_open(lp));
    EXPECT_STREQ(lp->ifname, "utun0");
    EXPECT_EQ(test::device_mtu(lp), TUN_SERVICE_MTU);
    uint8_t v6[16];
    inet_pton(AF_INET6, "fd00:9::1", v6);
    // Addresses show up as /32 and /128 on the interface.
    ASSERT_TRUE(lp->api->device_up(conn, ip4("10.9.0.1"), v6));
    EXPECT_TRUE(lp->api->device_is_up("utun0"));
    std::string addrs;
    test::run("ip -o addr show dev utun0", &addrs);
    EXPECT_NE(addrs.find("10.9.0.1/32"), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("fd00:9::1/128"), std::string::npos) << addrs;
    route_entry r = entry(AF_INET, "10.1.0.0", 16);
    ASSERT_TRUE(lp->api->modify_route(conn, lp->ifname, &r, true));

    // With no clients left, loop_device_down acts as the last client's departure would.
    lp->clients.clear();
    loop_device_down(lp);
    // Gives the release one non-blocking turn of the libuv loop before its effects are checked.
    uv_run(lp->uv, UV_RUN_NOWAIT);
    EXPECT_FALSE(loop_device_is_open(lp));
    EXPECT_EQ(test::device_fd(lp), -1);
    EXPECT_STREQ(lp->ifname, "");
    // The interface went with its descriptor, and with it the route through it.
    EXPECT_FALSE(tun_is_up("utun0"));
    std::string routes;
    // The listing, filtered by this proto, must be empty once the interface is gone.
    test::run("ip route show proto 147", &routes);
    EXPECT_EQ(routes, "");
    // libuv closes the loop only when no handles remain, so the release must have closed every
    // handle it owned.
    EXPECT_EQ(uv_loop_close(lp->uv), 0);
    util_secure_free(conn); // off the list since its departure
    test::free_loop(lp);
}

} // namespace
