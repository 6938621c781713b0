// The ifconfig and route programs in "osx" on a real host (a private network namespace): each
// text the service emits becomes the iproute2 change it stands for, and every other text is
// refused without changing anything.
#include <gtest/gtest.h>

#include "command.h"
#include "defs.h"
#include "device-tun.h"
#include "native.h"
#include "private_host.h"
#include "util.h"

namespace {

// Each test gets a private host with the tunnel opened as utun0 and a veth pair h0/h1 that carries
// the host's own addresses and routes. It runs the helper programs from the osx directory and
// reads the results back with ip.
class Shims : public ::testing::Test {
protected:
    test::private_host host;
    tun_device dev;
    // Takes over the descriptor that tun_open put in dev, for the life of the fixture.
    unique_fd fd;
    // Directory of the helper programs. It ends in a slash so shim can append a bare program name.
    std::string osx;

    void SetUp() override {
        ASSERT_TRUE(host.ok()) << host.error();
        // native_init runs before native_script_dir is read, and the helper path below is built
        // from that directory.
        ASSERT_TRUE(native_init(LOOP_FLAG_TEST_MODE));
        osx = native_script_dir() + "/osx/";
        ASSERT_TRUE(tun_open(&dev, 0));
        fd.reset(dev.fd);
        // Every text in these tests names utun0, so the first tunnel opened must get that name.
        ASSERT_STREQ(dev.name, "utun0");
        // The host's own uplink, with routes of its own that the service must never remove.
        for (const char* cmd : {
                 "ip link add h0 type veth peer name h1",
                 "ip link set h0 up",
                 "ip link set h1 up",
                 "ip addr add 192.0.2.1/24 dev h0",
                 "ip -6 addr add 2001:db8:1::1/64 dev h0 nodad",
                 "ip route add default via 192.0.2.254",
                 "ip route add 10.2.0.0/16 via 192.0.2.254 proto static",
                 "ip route add 203.0.113.7 via 192.0.2.254 proto static",
                 "ip -6 route add 2001:db8:7::/48 via 2001:db8:1::fe proto static",
             })
            ASSERT_EQ(test::run(cmd), 0) << cmd;
    }
    // Runs one helper by its full path with the given arguments through the spawning runner and
    // returns its exit status. The tests below expect 0 for an accepted text and 64 for a refused
    // one.
    int shim(const std::string& name, std::vector<std::string> args) {
        host_command cmd;
        cmd.argv = {osx + name};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        // The logged text is derived from the finished argv, so it names the same program and
        // words that run.
        cmd.text = command_text_of(cmd.argv);
        return command_runner_spawning().run(cmd).status;
    }
    // Snapshot of every route table in both families plus all addresses and links. Comparing the
    // snapshots taken before and after shows whether a helper changed any of them.
    static std::string state() {
        std::string out, all;
        for (const char* cmd : {"ip -4 route show table all", "ip -6 route show table all",
                                "ip addr show", "ip link show"}) {
            test::run(cmd, &out);
            all += out;
        }
        return all;
    }
    // Returns a command's output and ignores its status, so a listing with no match comes back as
    // an empty string.
    static std::string sh(const std::string& cmd) {
        std::string out;
        test::run(cmd, &out);
        return out;
    }
};

using args = std::vector<std::string>;

TEST_F(Shims, IfconfigTextsSetTheTunnelAddresses) {
    ASSERT_EQ(
        shim("ifconfig", {"utun0", "10.9.0.1", "10.9.0.1", "netmask", "255.255.255.255", "up"}), 0);
    ASSERT_EQ(shim("ifconfig", {"utun0", "inet6", "fd00:9::1/128", "-nud", "-dad", "up"}), 0);
    // The same address again is no error.
    ASSERT_EQ(
        shim("ifconfig", {"utun0", "10.9.0.1", "10.9.0.1", "netmask", "255.255.255.255", "up"}), 0);
    std::string addrs = sh("ip -o addr show dev utun0");
    EXPECT_NE(addrs.find("inet 10.9.0.1/32"), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("inet6 fd00:9::1/128"), std::string::npos) << addrs;
    // An address still under duplicate detection is listed as tentative, so its absence shows that
    // -dad took effect.
    EXPECT_EQ(addrs.find("tentative"), std::string::npos) << "duplicate detection must be off";
    EXPECT_TRUE(tun_is_up("utun0"));

    ASSERT_EQ(shim("ifconfig", {"utun0", "0.0.0.0", "0.0.0.1", "down"}), 0);
    EXPECT_FALSE(tun_is_up("utun0"));
    addrs = sh("ip -o addr show dev utun0");
    EXPECT_EQ(addrs.find("inet"), std::string::npos) << addrs;
}

TEST_F(Shims, RouteTextsAddAndDeleteTaggedRoutes) {
    // Routes through utun0 are added with the link up.
    ASSERT_EQ(test::run("ip link set utun0 up"), 0);
    // Cases run in order and share host state: each delete undoes an add made earlier in the
    // table. Every accepted add is expected to show proto 147, the tag that reset_routes later
    // removes by.
    struct {
        args a;
        const char* show;
        const char* want; // empty: the listing must be empty
    } cases[] = {
        {{"-n", "add", "-net", "10.1.0.0/16", "-interface", "utun0"},
         "ip route show 10.1.0.0/16",
         "10.1.0.0/16 dev utun0 proto 147"},
        {{"-n", "add", "-host", "10.3.0.9", "-interface", "utun0"},
         "ip route show 10.3.0.9",
         "10.3.0.9 dev utun0 proto 147"},
        {{"-n", "add", "-inet6", "-net", "fd00:5::/64", "-interface", "utun0"},
         "ip -6 route show fd00:5::/64",
         "fd00:5::/64 dev utun0 proto 147"},
        {{"-n", "add", "-inet6", "-host", "fd00:6::1", "-interface", "utun0"},
         "ip -6 route show fd00:6::1",
         "fd00:6::1 dev utun0 proto 147"},
        {{"-n", "delete", "-net", "10.1.0.0/16", "-interface", "utun0"},
         "ip route show 10.1.0.0/16",
         ""},
        {{"-n", "delete", "-inet6", "-host", "fd00:6::1", "-interface", "utun0"},
         "ip -6 route show fd00:6::1",
         ""},
        // Explicit routes outside the tunnel.
        {{"-n", "add", "-host", "198.51.100.7", "192.0.2.254"},
         "ip route show 198.51.100.7",
         "198.51.100.7 via 192.0.2.254 dev h0 proto 147"},
        {{"-n", "add", "-net", "198.18.0.0/15", "-interface", "h0"},
         "ip route show 198.18.0.0/15",
         "198.18.0.0/15 dev h0 proto 147"},
        {{"-n", "add", "-inet6", "-host", "2001:db8:9::1", "fe80::1%h0"},
         "ip -6 route show 2001:db8:9::1",
         "2001:db8:9::1 via fe80::1 dev h0 proto 147"},
        {{"-n", "add", "-inet6", "-net", "2001:db8:a::/48", "2001:db8:1::fe"},
         "ip -6 route show 2001:db8:a::/48",
         "2001:db8:a::/48 via 2001:db8:1::fe dev h0 proto 147"},
        {{"-n", "add", "-inet6", "default", "-interface", "utun0"},
         "ip -6 route show default",
         "default dev utun0 proto 147"},
        {{"-n", "delete", "-host", "198.51.100.7"}, "ip route show 198.51.100.7", ""},
        {{"-n", "delete", "-net", "198.18.0.0/15"}, "ip route show 198.18.0.0/15", ""},
        {{"-n", "delete", "-inet6", "-host", "2001:db8:9::1"},
         "ip -6 route show 2001:db8:9::1",
         ""},
        {{"-n", "delete", "-inet6", "default"}, "ip -6 route show default proto 147", ""},
    };
    // joined rebuilds the case's arguments only to name a failing case.
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& s : c.a)
            joined += s + " ";
        ASSERT_EQ(shim("route", c.a), 0) << joined;
        std::string got = sh(c.show);
        // An empty want demands no output at all. Otherwise rfind at position 0 is a prefix test,
        // so fields that ip lists after want don't matter.
        if (std::string(c.want).empty())
            EXPECT_EQ(got, "") << joined;
        else
            EXPECT_EQ(got.rfind(c.want, 0), 0u) << joined << "\n" << got;
    }
    // The host's own default route stayed through all of it.
    EXPECT_EQ(sh("ip route show default"), "default via 192.0.2.254 dev h0 \n");
}

// The host routes from SetUp are proto static, or untagged for the default. Deleting each by
// destination alone must fail and leave every table, address and link as it was.
TEST_F(Shims, DeletionsNeverTouchTheHostsOwnRoutes) {
    std::string before = state();
    for (const args& a : std::vector<args>{
             {"-n", "delete", "-net", "10.2.0.0/16"},
             {"-n", "delete", "-host", "203.0.113.7"},
             {"-n", "delete", "default"},
             {"-n", "delete", "-inet6", "-net", "2001:db8:7::/48"},
         })
        EXPECT_NE(shim("route", a), 0) << a[3];
    EXPECT_EQ(state(), before);
}

// A text that differs in any way from an accepted form is refused. The cases cover another device,
// a peer unequal to the local address, a wider netmask, leading zeros and a trailing word. They
// also cover a non-/128 IPv6 prefix, a missing flag, a leading dash, a missing -n, a prefix beyond
// the family's width and a family mismatch. The rest are a scoped IPv4 gateway, a gateway or
// interface on a delete, and shell characters inside a word.
TEST_F(Shims, EveryOtherTextIsRefusedAndChangesNothing) {
    ASSERT_EQ(test::run("ip link set utun0 up"), 0);
    std::string before = state();
    struct {
        const char* tool;
        args a;
    } cases[] = {
        {"ifconfig", {}},
        {"ifconfig", {"h0", "10.9.0.1", "10.9.0.1", "netmask", "255.255.255.255", "up"}},
        {"ifconfig", {"utun0", "10.9.0.1", "10.9.0.2", "netmask", "255.255.255.255", "up"}},
        {"ifconfig", {"utun0", "10.9.0.1", "10.9.0.1", "netmask", "255.255.255.0", "up"}},
        {"ifconfig", {"utun0", "010.9.0.1", "010.9.0.1", "netmask", "255.255.255.255", "up"}},
        {"ifconfig", {"utun0", "10.9.0.1", "10.9.0.1", "netmask", "255.255.255.255", "up", "x"}},
        {"ifconfig", {"utun0", "inet6", "fd00::1/64", "-nud", "-dad", "up"}},
        {"ifconfig", {"utun0", "inet6", "fd00::1/128", "-nud", "up"}},
        {"ifconfig", {"utun0", "inet6", "-fd00::1/128", "-nud", "-dad", "up"}},
        {"ifconfig", {"utun0", "down"}},
        {"ifconfig", {"utun0x", "0.0.0.0", "0.0.0.1", "down"}},
        {"ifconfig", {"utun0;reboot", "0.0.0.0", "0.0.0.1", "down"}},
        {"route", {}},
        {"route", {"add", "-net", "10.1.0.0/16", "-interface", "utun0"}},
        {"route", {"-n", "flush"}},
        {"route", {"-n", "add", "-net", "10.1.0.0/16", "-interface", "utun0", "extra"}},
        {"route", {"-n", "add", "-net", "10.1.0.0", "-interface", "utun0"}},
        {"route", {"-n", "add", "-net", "10.1.0.0/33", "-interface", "utun0"}},
        {"route", {"-n", "add", "-net", "10.1.0.0/-1", "-interface", "utun0"}},
        {"route", {"-n", "add", "-host", "fd00::1", "-interface", "utun0"}},
        {"route", {"-n", "add", "-inet6", "-host", "10.0.0.1", "-interface", "utun0"}},
        {"route", {"-n", "add", "-host", "10.0.0.1", "-interface", "-utun0"}},
        {"route", {"-n", "add", "-host", "10.0.0.1", "-interface", "h0 h1"}},
        {"route", {"-n", "add", "-host", "10.0.0.1"}},
        {"route", {"-n", "add", "-host", "10.0.0.1", "192.0.2.1%h0"}},
        {"route", {"-n", "add", "-host", "10.0.0.1", "-192.0.2.1"}},
        {"route", {"-n", "add", "-host", "10.0.0.1", "table"}},
        {"route", {"-n", "delete", "-host", "203.0.113.7", "-interface", "h0"}},
        {"route", {"-n", "delete", "-host", "10.0.0.1", "192.0.2.254"}},
        {"route", {"-n", "delete", "default", "-interface", "utun0"}},
        {"route", {"-n", "add", "-net", "10.1.0.0/16;reboot", "-interface", "utun0"}},
    };
    for (const auto& c : cases) {
        std::string joined = c.tool;
        for (const std::string& s : c.a)
            joined += " " + s;
        // Refusal must be exactly status 64, unlike the deletion test, which accepts any nonzero
        // status.
        EXPECT_EQ(shim(c.tool, c.a), 64) << joined;
    }
    EXPECT_EQ(state(), before);
}

TEST_F(Shims, ResetRoutesRemovesOnlyTaggedRoutes) {
    ASSERT_EQ(test::run("ip link set utun0 up"), 0);
    ASSERT_EQ(shim("route", {"-n", "add", "-host", "198.51.100.7", "192.0.2.254"}), 0);
    ASSERT_EQ(shim("route", {"-n", "add", "-inet6", "-host", "2001:db8:9::1", "fe80::1%h0"}), 0);
    ASSERT_EQ(shim("route", {"-n", "add", "-net", "10.1.0.0/16", "-interface", "utun0"}), 0);
    ASSERT_EQ(shim("reset_routes", {}), 0);
    EXPECT_EQ(sh("ip route show proto 147") + sh("ip -6 route show proto 147"), "");
    EXPECT_NE(sh("ip route show 10.2.0.0/16"), "");
    EXPECT_NE(sh("ip route show default"), "");
    EXPECT_EQ(shim("reset_routes", {}), 0) << "nothing left to remove is no failure";
}

} // namespace
