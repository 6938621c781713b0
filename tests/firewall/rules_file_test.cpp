// The rules file: the lines of rule lists (format, canonical addresses, ICMP expansion, family
// mismatches), the count that bounds a deployment's rules, and the safe writing of the file.
#include <string>
#include <vector>

#include <cstddef>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "daemon.h"
#include "deploy.h"
#include "firewall.h"
#include "os-ipv6.h"
#include "private_host.h"
#include "util.h"

namespace {

struct rule_spec {
    uint8_t action = FW_ACTION_ALLOW;
    uint8_t protocol = FW_PROTO_ANY;
    uint8_t direction = FW_DIR_OUT;
    uint8_t flag = 0;
    std::vector<firewall_host> hosts;
    std::vector<port_range> ports;
};

// Copies the spec into a record from util_record_new; the caller puts it into a
// firewall_rule_list.
firewall_rule* make_rule(const rule_spec& rule) {
    firewall_rule* r = util_record_new<firewall_rule>();
    r->action = rule.action;
    r->protocol = rule.protocol;
    r->direction = rule.direction;
    r->flag = rule.flag;
    r->hosts = rule.hosts;
    r->ports = rule.ports;
    return r;
}

// The list exists only for this call; the lines are the result of generate_set_fw_rules on its
// rules.
std::vector<std::string> lines_of(const std::vector<rule_spec>& specs) {
    firewall_rule_list list;
    for (const rule_spec& s : specs)
        list.rules.push_back(make_rule(s));
    return generate_set_fw_rules(list.rules);
}

// Skips "." and ".."; a directory that cannot be opened gives an empty result.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

struct line_case {
    const char* name;
    std::vector<rule_spec> rules;
    std::vector<std::string> lines;
};

// Each line_case runs as its own test, named by line_case::name through the lambda at the
// instantiation.
class Lines : public ::testing::TestWithParam<line_case> {};

TEST_P(Lines, AreExactlyTheseInOrder) {
    // On a host without IPv6, the generator drops IPv6 hosts, so a case with any address
    // containing ':' is skipped rather than failed.
    if (!os_has_ipv6()) {
        for (const rule_spec& s : GetParam().rules)
            for (const firewall_host& h : s.hosts)
                if (h.address.find(':') != std::string::npos)
                    GTEST_SKIP() << "this host has no IPv6";
    }
    EXPECT_EQ(lines_of(GetParam().rules), GetParam().lines);
}

std::vector<std::string> icmp_types(unsigned low, unsigned high) {
    std::vector<std::string> out;
    for (unsigned t = low; t <= high; ++t)
        out.push_back("block;in;true;10.0.0.1;icmp;" + std::to_string(t) + ";" + std::to_string(t));
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    RulesFile, Lines,
    ::testing::Values(
        line_case{"TcpNetworkWithPort",
                  {{FW_ACTION_ALLOW, FW_PROTO_TCP, FW_DIR_OUT, 0, {{8, "10.0.0.0"}}, {{443, 443}}}},
                  {"allow;out;false;10.0.0.0/8;tcp;443;443"}},
        line_case{"AnyProtocolWithoutPorts",
                  {{FW_ACTION_ALLOW, FW_PROTO_ANY, FW_DIR_OUT, 0, {{24, "192.0.2.0"}}, {}}},
                  {"allow;out;false;192.0.2.0/24;;;"}},
        line_case{"FullWidthHostsHaveNoSuffixAndCanonicalText",
                  {{FW_ACTION_BLOCK,
                    FW_PROTO_UDP,
                    FW_DIR_IN,
                    0,
                    {{32, "192.0.2.1"}, {128, "2001:DB8:0:0:0:0:0:1"}},
                    {{1000, 2000}, {53, 53}}}},
                  {"block;in;false;192.0.2.1;udp;1000;2000", "block;in;false;192.0.2.1;udp;53;53",
                   "block;in;false;2001:db8::1;udp;1000;2000",
                   "block;in;false;2001:db8::1;udp;53;53"}},
        line_case{"IcmpRangeGivesOneLinePerType",
                  {{FW_ACTION_BLOCK, FW_PROTO_ICMP, FW_DIR_IN, 1, {{32, "10.0.0.1"}}, {{3, 4}}}},
                  icmp_types(3, 4)},
        line_case{"IcmpWholeRangeIsOneLine",
                  {{FW_ACTION_BLOCK, FW_PROTO_ICMP, FW_DIR_IN, 1, {{32, "10.0.0.1"}}, {{0, 255}}}},
                  {"block;in;true;10.0.0.1;icmp;0;255"}},
        line_case{"IcmpAllButOneTypeIsExpanded",
                  {{FW_ACTION_BLOCK, FW_PROTO_ICMP, FW_DIR_IN, 1, {{32, "10.0.0.1"}}, {{0, 254}}}},
                  icmp_types(0, 254)},
        line_case{
            "IcmpOfTheOtherFamilyGivesNoLine",
            {{FW_ACTION_ALLOW, FW_PROTO_ICMP, FW_DIR_OUT, 1, {{128, "fd00::1"}}, {}},
             {FW_ACTION_ALLOW, FW_PROTO_ICMPV6, FW_DIR_OUT, 1, {{32, "10.0.0.1"}}, {}},
             {FW_ACTION_ALLOW, FW_PROTO_ICMPV6, FW_DIR_OUT, 1, {{64, "fd00::"}}, {{128, 129}}}},
            {"allow;out;true;fd00::/64;icmpv6;128;128", "allow;out;true;fd00::/64;icmpv6;129;129"}},
        line_case{"AddressThatDoesNotParseGivesNoLine",
                  {{FW_ACTION_ALLOW,
                    FW_PROTO_ANY,
                    FW_DIR_OUT,
                    0,
                    {{32, "10.0.0.256"}, {32, "10.0.0.9"}},
                    {}}},
                  {"allow;out;false;10.0.0.9;;;"}},
        line_case{"NoRulesNoLines", {}, {}}),
    [](const ::testing::TestParamInfo<line_case>& info) { return info.param.name; });

// From now on this process fails to make IPv6 sockets as a kernel without IPv6 does.
bool deny_ipv6_sockets() {
    // Loads the syscall number; anything but socket jumps three ahead to ALLOW. For socket it
    // loads the first argument, the domain, and returns EAFNOSUPPORT for AF_INET6, otherwise
    // allows.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // no_new_privs lets an unprivileged process install the filter. The filter cannot be removed,
    // which is why it runs only in a death-test child.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Exit status 0 when a host without IPv6 gets exactly the IPv4 lines.
[[noreturn]] void check_lines_without_ipv6() {
    // Exit code 2 tells an uninstallable filter apart from wrong lines, which give 1.
    if (!deny_ipv6_sockets())
        std::_Exit(2);
    std::vector<rule_spec> rules = {
        {FW_ACTION_ALLOW,
         FW_PROTO_TCP,
         FW_DIR_OUT,
         0,
         {{128, "fd00::1"}, {32, "10.0.0.1"}},
         {{443, 443}}},
        {FW_ACTION_BLOCK, FW_PROTO_ANY, FW_DIR_OUT, 0, {{0, "::"}, {0, "0.0.0.0"}}, {}},
    };
    std::vector<std::string> want = {"allow;out;false;10.0.0.1;tcp;443;443",
                                     "block;out;false;0.0.0.0/0;;;"};
    // _Exit skips the child's destructors and atexit handlers, so the status alone carries the
    // result.
    std::_Exit(lines_of(rules) == want ? 0 : 1);
}

TEST(RulesFile, HostWithoutIpv6GetsNoIpv6Lines) {
    // EXPECT_EXIT runs the function in a child process, keeping the seccomp filter out of the test
    // runner; the empty pattern accepts any standard error.
    EXPECT_EXIT(check_lines_without_ipv6(), ::testing::ExitedWithCode(0), "");
}

// The count is an upper bound, and the generator may give fewer. For example, ICMP with {0,255}
// and {3,4} counts 1 + 2 = 3. {0,254} on two hosts counts 255 × 2 = 510. ICMPv6 on an IPv4 host
// counts 2 but yields no line.
TEST(RulesFile, LineCountBoundsTheLinesAndTheSplit) {
    struct count_case {
        rule_spec rule;
        uint64_t count;
    };
    const std::vector<count_case> cases = {
        {{FW_ACTION_ALLOW, FW_PROTO_ANY, FW_DIR_OUT, 0, {{32, "10.0.0.1"}, {32, "10.0.0.2"}}, {}},
         2},
        {{FW_ACTION_ALLOW, FW_PROTO_TCP, FW_DIR_OUT, 0, {{32, "10.0.0.1"}}, {{1, 65535}, {80, 80}}},
         2},
        {{FW_ACTION_ALLOW, FW_PROTO_ICMP, FW_DIR_OUT, 1, {{32, "10.0.0.1"}}, {{0, 255}, {3, 4}}},
         3},
        {{FW_ACTION_ALLOW,
          FW_PROTO_ICMP,
          FW_DIR_OUT,
          1,
          {{32, "10.0.0.1"}, {32, "10.0.0.2"}},
          {{0, 254}}},
         510},
        // A host of the other family still counts: splitting makes its rule all the same.
        {{FW_ACTION_ALLOW, FW_PROTO_ICMPV6, FW_DIR_OUT, 1, {{32, "10.0.0.1"}}, {{1, 2}}}, 2},
    };
    // A fresh list per case, so rules[0] is this case's rule.
    for (const count_case& c : cases) {
        firewall_rule_list list;
        list.rules.push_back(make_rule(c.rule));
        EXPECT_EQ(firewall_rule_line_count(list.rules[0]), c.count);
        EXPECT_LE(generate_set_fw_rules(list.rules).size(), c.count);
    }
}

// Each test gets its own temporary directory; SetUp fills the list with two rules whose lines
// ReplacesTheFileWithMode0600 expects.
class RulesFileWrite : public ::testing::Test {
protected:
    test::temp_dir dir;
    std::string path = dir.file("rules");
    firewall_rule_list list;

    void SetUp() override {
        list.rules.push_back(make_rule(
            {FW_ACTION_ALLOW, FW_PROTO_TCP, FW_DIR_OUT, 0, {{32, "192.0.2.1"}}, {{443, 443}}}));
        list.rules.push_back(
            make_rule({FW_ACTION_BLOCK, FW_PROTO_ANY, FW_DIR_OUT, 0, {{0, "0.0.0.0"}}, {}}));
    }
    // Names in the directory besides the rules file itself.
    std::vector<std::string> others() const {
        std::vector<std::string> out;
        // Any other name left beside the rules file, such as a temporary file of the write, makes
        // tests expecting none fail.
        for (const std::string& name : names_in(dir.path()))
            if (name != "rules")
                out.push_back(name);
        return out;
    }
};

// Stale content must be gone entirely. Masking with 07777 compares permission bits only, and
// others() being empty shows nothing was left beside.
TEST_F(RulesFileWrite, ReplacesTheFileWithMode0600) {
    test::write_file(path, "stale line\n");
    std::string error;
    ASSERT_TRUE(write_set_fw_rules(path, list.rules, &error)) << error;
    EXPECT_EQ(test::read_file(path),
              "allow;out;false;192.0.2.1;tcp;443;443\nblock;out;false;0.0.0.0/0;;;\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(others().empty());
}

// Even with no rules, the file must exist and be empty.
TEST_F(RulesFileWrite, EmptyListGivesAnEmptyFile) {
    std::string error;
    ASSERT_TRUE(write_set_fw_rules(path, {}, &error)) << error;
    ASSERT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(test::read_file(path), "");
}

// The rules path is a link to another file. The target must keep its content, and lstat, which
// does not follow links, must find a regular file at the path.
TEST_F(RulesFileWrite, PlantedLinkIsReplacedNotFollowed) {
    std::string target = dir.file("target");
    test::write_file(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    std::string error;
    ASSERT_TRUE(write_set_fw_rules(path, list.rules, &error)) << error;
    EXPECT_EQ(test::read_file(target), "precious\n");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(RulesFileWrite, FailureLeavesNothingAndSaysWhy) {
    // A directory where the file should go: the rename over it fails.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    std::string error;
    // A failure returns false, gives a reason, and leaves no file beside the rules path.
    EXPECT_FALSE(write_set_fw_rules(path, list.rules, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(others().empty());
    // Removed so the second case starts from an empty directory.
    rmdir(path.c_str());
    // A directory that does not exist.
    EXPECT_FALSE(write_set_fw_rules(dir.file("none/rules"), list.rules, &error));
    // The reason is the plain system error text for the missing directory.
    EXPECT_EQ(error, "No such file or directory");
}

} // namespace
