// The set_fw and reset_fw helper scripts on nftables, run for real inside namespaces the tests
// make: a ringfence blocks traffic outside the tunnel (real connections, and tcpdump on the uplink
// sees none of it) while allowed hosts and the tunnel pass; verification notices a rule deleted
// by hand; reset removes only what is ours; a bad rules file changes nothing; forwarded traffic
// meets the ringfence too.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon.h"
#include "fw_bed.h"
#include "private_host.h"

namespace {

using test::capture;
using test::fw_bed;
using test::tcp_attempt;
using test::tcp_connects;
using test::udp_sends;

constexpr int PORT = 8080;
constexpr int MARKER_PORT = 9999;

std::string script(const char* name) {
    return test::build_dir() + "/osx/" + name;
}

// set_fw and reset_fw in a directory of their own, with the files they source and run, beside a
// get_dns that reports these servers as the host's own.
bool scripts_with_dns_servers(const test::temp_dir& osx, const std::vector<std::string>& servers) {
    if (test::run("cp -rpT '" + test::build_dir() + "/osx' '" + osx.path() + "'") != 0)
        return false;
    std::string get_dns = "#!/bin/sh\n";
    for (const std::string& server : servers)
        get_dns += "echo \"DNS: " + server + "\"\n";
    test::write_file(osx.file("get_dns"), get_dns, 0755);
    return !test::read_file(osx.file("set_fw")).empty();
}

using side = test::netbed::side;
constexpr side client = side::client;

class FirewallScripts : public ::testing::Test {
protected:
    fw_bed bed;
    // The client namespace, for sockets made there.
    std::string cns() const { return bed.ns_path(client); }
    test::temp_dir dir;
    std::string rules = dir.file("rules");

    void write_rules(const std::vector<std::string>& lines) {
        std::ofstream f(rules, std::ios::trunc);
        for (const std::string& l : lines)
            f << l << "\n";
    }
    int set_fw(const std::string& args, std::string* out = nullptr) {
        return bed.exec(client, "\"" + script("set_fw") + "\" " + args, out);
    }
    int apply(const std::string& mode = "no") {
        return set_fw(std::string(fw_bed::tunnel) + " " + mode + " " + rules);
    }
    int verify(const std::string& mode = "no") {
        return set_fw(std::string("-verify ") + fw_bed::tunnel + " " + mode + " " + rules);
    }
    int reset() { return bed.exec(client, "\"" + script("reset_fw") + "\""); }
    std::string ruleset() {
        std::string out;
        bed.exec(client, "nft list ruleset", &out);
        return out;
    }
    std::string policy_routes() {
        std::string out, routes;
        bed.exec(client, "ip -4 rule; ip -6 rule", &out);
        bed.exec(
            client,
            "ip -4 route show table 17238 2>/dev/null; ip -6 route show table 17238 2>/dev/null",
            &routes);
        return out + routes;
    }
};

const std::vector<std::string> ringfence = {
    "allow;out;false;10.91.1.1;tcp;8080;8080",
    "allow;out;false;10.91.1.1;udp;9999;9999",
    "block;out;false;0.0.0.0/0;;;",
    "block;out;false;::/0;;;",
};

TEST_F(FirewallScripts, RingfenceBlocksEverythingOutsideTheTunnelButAllowedHosts) {
    test::listeners allowed(bed.ns_path(side::gateway), PORT);
    test::listeners blocked(bed.ns_path(side::server), PORT);
    test::listeners marker(bed.ns_path(side::gateway), MARKER_PORT);
    capture cap(bed.ns(client), "en0",
                "(ip and dst host 10.91.2.2) or (ip6 and dst host fd00:91:2::2) or "
                "(udp and dst port 9999)");
    // Without our rules the probe does reach the uplink: the capture sees what it must see.
    ASSERT_TRUE(udp_sends(cns(), fw_bed::blocked_ip, PORT));
    ASSERT_TRUE(cap.wait_for("> 10.91.2.2"));
    size_t before = cap.count("> 10.91.2.2");
    ASSERT_GE(before, 1u);

    write_rules(ringfence);
    ASSERT_EQ(apply(), 0);
    EXPECT_TRUE(tcp_connects(cns(), fw_bed::allowed_ip, PORT));
    EXPECT_TRUE(tcp_connects(cns(), fw_bed::tunnel_peer_ip, PORT));
    EXPECT_TRUE(udp_sends(cns(), fw_bed::tunnel_peer_ip, 53));
    EXPECT_FALSE(udp_sends(cns(), fw_bed::allowed_ip, PORT));
    // Connection attempts are not waited for: whatever of them reached the link, tcpdump shows.
    std::vector<int> attempts;
    for (int i = 0; i < 100; ++i) {
        attempts.push_back(tcp_attempt(cns(), fw_bed::blocked_ip, PORT));
        attempts.push_back(tcp_attempt(cns(), fw_bed::blocked_ip6, PORT));
        EXPECT_FALSE(udp_sends(cns(), fw_bed::blocked_ip, 1000 + i));
        EXPECT_FALSE(udp_sends(cns(), fw_bed::blocked_ip6, 1000 + i));
        EXPECT_FALSE(udp_sends(cns(), fw_bed::allowed_ip6, PORT));
    }
    // The marker passes the ringfence; once tcpdump shows it, it has shown every probe before.
    ASSERT_TRUE(udp_sends(cns(), fw_bed::allowed_ip, MARKER_PORT));
    ASSERT_TRUE(cap.wait_for("10.91.1.1.9999"));
    EXPECT_EQ(cap.count("> 10.91.2.2"), before) << cap.seen();
    EXPECT_EQ(cap.count("> fd00:91:2::2"), 0u) << cap.seen();
    for (int fd : attempts)
        close(fd);

    ASSERT_EQ(reset(), 0);
    EXPECT_TRUE(tcp_connects(cns(), fw_bed::blocked_ip, PORT));
}

// A connection to a blocked host that was open before the rules went in (an ssh session, say)
// is cut: not one more of its packets leaves the uplink. One to an allowed host goes on.
TEST_F(FirewallScripts, RingfenceCutsConnectionsOpenedBeforeIt) {
    test::listeners allowed(bed.ns_path(side::gateway), PORT);
    test::listeners blocked(bed.ns_path(side::server), PORT);
    capture cap(bed.ns(client), "en0", "tcp and dst port 8080");
    // Connections are tracked from the start, as on a host where any firewall looks at them.
    ASSERT_EQ(bed.exec(client, "nft add table inet theirs && nft add chain inet theirs out "
                               "'{ type filter hook output priority 10; }' && "
                               "nft add rule inet theirs out ct state new counter"),
              0);
    auto open_to = [&](const char* address) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(PORT);
        inet_pton(AF_INET, address, &sa.sin_addr);
        int fd = test::socket_in(cns(), AF_INET, SOCK_STREAM);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << address;
        return fd;
    };
    int old_blocked = open_to(fw_bed::blocked_ip);
    int old_allowed = open_to(fw_bed::allowed_ip);
    ASSERT_EQ(send(old_blocked, "a", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(cap.wait_for("> 10.91.2.2.8080: Flags [P.]")) << cap.seen();
    size_t before = cap.count("> 10.91.2.2.8080");

    write_rules(ringfence);
    ASSERT_EQ(apply(), 0);
    for (int i = 0; i < 20; ++i)
        (void)send(old_blocked, "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Sent after the blocked ones: once tcpdump shows it, it has shown them.
    ASSERT_EQ(send(old_allowed, "c", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(cap.wait_for("> 10.91.1.1.8080: Flags [P.]")) << cap.seen();
    EXPECT_EQ(cap.count("> 10.91.2.2.8080"), before) << cap.seen();
    close(old_blocked);
    close(old_allowed);
    ASSERT_EQ(reset(), 0);
}

TEST_F(FirewallScripts, BlockingEverythingKeepsNeighbourDiscoveryAndDhcp) {
    test::listeners allowed(bed.ns_path(side::gateway), PORT);
    write_rules({"allow;out;false;fd00:91:1::1;tcp;8080;8080", "block;out;false;0.0.0.0/0;;;",
                 "block;out;false;::/0;;;", "block;in;false;0.0.0.0/0;;;",
                 "block;in;false;::/0;;;"});
    ASSERT_EQ(apply(), 0);
    // The neighbour is unknown: the connection needs neighbour solicitation and advertisement.
    ASSERT_EQ(bed.exec(client, "ip -6 neigh flush dev en0"), 0);
    EXPECT_TRUE(tcp_connects(cns(), fw_bed::allowed_ip6, PORT));
    std::string table = ruleset();
    EXPECT_NE(table.find("udp sport 68 udp dport 67 accept"), std::string::npos) << table;
    EXPECT_NE(table.find("udp sport 546 udp dport 547 accept"), std::string::npos) << table;
    EXPECT_NE(table.find("udp sport 67 udp dport 68 accept"), std::string::npos) << table;
}

// A UDP socket in the namespace on the port, bound to the link as a DHCP client or server is;
// -1 on error.
int dhcp_socket(const std::string& ns_path, int family, int port, const char* link) {
    int fd = test::socket_in(ns_path, family, SOCK_DGRAM);
    if (fd < 0)
        return -1;
    int one = 1;
    socklen_t len = 0;
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *in;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *in6;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, link, static_cast<socklen_t>(strlen(link))) !=
            0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

sockaddr_storage udp_address(int family, const char* text, int port, socklen_t* len) {
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, &in->sin_addr);
        *len = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text, &in6->sin6_addr);
        *len = sizeof *in6;
    }
    return ss;
}

// A datagram on the socket: its sender, or false when none comes.
bool datagram_from(int fd, sockaddr_storage* from, socklen_t* len) {
    pollfd p{fd, POLLIN, 0};
    // A safety net only: the datagram is due at once.
    if (poll(&p, 1, 20000) != 1)
        return false;
    char buf[64];
    *len = sizeof *from;
    return recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), len) > 0;
}

// What a process of the user sends from the DHCP client port, in a child that enters the
// namespace and becomes the user first.
enum class user_send { sent, refused, no_port, failed };

user_send send_as(const passwd& user, const std::string& ns_path, int family, int port,
                  const char* to, int to_port) {
    int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return user_send::failed;
    socklen_t len = 0;
    sockaddr_storage dest = udp_address(family, to, to_port, &len);
    socklen_t from_len = 0;
    sockaddr_storage from =
        udp_address(family, family == AF_INET ? "0.0.0.0" : "::", port, &from_len);
    pid_t pid = fork();
    if (pid == 0) {
        if (setns(ns, CLONE_NEWNET) != 0 || setgroups(0, nullptr) != 0 ||
            setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0)
            _exit(3);
        int fd = socket(family, SOCK_DGRAM, 0);
        if (fd < 0)
            _exit(3);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0)
            _exit(2);
        const char probe[] = "probe";
        if (sendto(fd, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&dest), len) ==
            static_cast<ssize_t>(sizeof probe))
            _exit(0);
        // The firewall's drop on the way out fails the send at once.
        _exit(errno == EPERM ? 1 : 3);
    }
    close(ns);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return user_send::failed;
    const user_send results[] = {user_send::sent, user_send::refused, user_send::no_port,
                                 user_send::failed};
    return results[WEXITSTATUS(status) <= 3 ? WEXITSTATUS(status) : 3];
}

// DHCP on the link passes a ringfence that blocks everything, both ways: broadcast, to the
// DHCPv6 servers' group, and a renewal unicast to the server with its answer. The client ports
// are no way through it though: where unprivileged ports start low, any user can take them, and
// what the user sends from them anywhere but to the link is dropped.
TEST_F(FirewallScripts, DhcpPassesOnTheLinkOnlyThroughABlockAllRingfence) {
    const passwd* found = getpwnam("nobody");
    if (found == nullptr)
        GTEST_SKIP() << "no user 'nobody' on this host";
    const passwd nobody = *found;
    constexpr const char* far_ip = "203.0.113.9";
    constexpr const char* far_ip6 = "2001:db8::9";
    // The far hosts are the gateway's own, with a DHCP server port open there.
    ASSERT_EQ(bed.exec(side::gateway, std::string("ip addr add ") + far_ip + "/32 dev lo && " +
                                          "ip addr add " + far_ip6 + "/128 dev lo"),
              0);
    ASSERT_EQ(bed.exec(client, "sysctl -qw net.ipv4.ip_unprivileged_port_start=0"), 0);
    // A DHCPv6 server is on the link by its link-local address, which the gateway's end of the
    // link may not have been given yet: taken down and up, it gets one (its other IPv6 address
    // goes with the link, so it is put back).
    ASSERT_EQ(bed.exec(side::gateway, "ip link set gw0 down && ip link set gw0 up && "
                                      "ip -6 addr add fd00:91:1::1/64 dev gw0 nodad"),
              0);
    const std::string gns = bed.ns_path(side::gateway);
    int far = test::socket_in(gns, AF_INET, SOCK_DGRAM);
    ASSERT_GE(far, 0);
    // Beside the server on the link's port 67 of every address.
    int one = 1;
    setsockopt(far, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t far_len = 0;
    sockaddr_storage far_at = udp_address(AF_INET, far_ip, 67, &far_len);
    ASSERT_EQ(bind(far, reinterpret_cast<sockaddr*>(&far_at), far_len), 0);

    write_rules({"block;out;false;0.0.0.0/0;;;", "block;out;false;::/0;;;",
                 "block;in;false;0.0.0.0/0;;;", "block;in;false;::/0;;;"});
    ASSERT_EQ(apply(), 0);

    struct leak_case {
        int family;
        int port;
        const char* to;
        int to_port;
    } leaks[] = {
        {AF_INET, 68, far_ip, 67},
        {AF_INET, 68, fw_bed::blocked_ip, 67},
        {AF_INET6, 546, far_ip6, 547},
        {AF_INET6, 546, fw_bed::blocked_ip6, 547},
    };
    for (const leak_case& c : leaks)
        EXPECT_EQ(send_as(nobody, cns(), c.family, c.port, c.to, c.to_port), user_send::refused)
            << "from port " << c.port << " to " << c.to;

    struct exchange_case {
        const char* name;
        int family;
        int client_port;
        int server_port;
        const char* to;       // where the client sends
        const char* reply_to; // where the server answers; null: to the client's address
    } exchanges[] = {
        {"DHCPv4, broadcast both ways", AF_INET, 68, 67, "255.255.255.255", "255.255.255.255"},
        {"DHCPv4 renewal, unicast to the server", AF_INET, 68, 67, fw_bed::allowed_ip, nullptr},
        {"DHCPv6, to the servers' group", AF_INET6, 546, 547, "ff02::1:2", nullptr},
        {"DHCPv6 renewal, unicast to the server", AF_INET6, 546, 547, fw_bed::allowed_ip6, nullptr},
    };
    for (const exchange_case& c : exchanges) {
        int cl = dhcp_socket(cns(), c.family, c.client_port, "en0");
        int sv = dhcp_socket(gns, c.family, c.server_port, "gw0");
        ASSERT_GE(cl, 0) << c.name;
        ASSERT_GE(sv, 0) << c.name;
        if (c.family == AF_INET6) {
            ifreq ifr{};
            std::strncpy(ifr.ifr_name, "gw0", sizeof ifr.ifr_name - 1);
            ASSERT_EQ(ioctl(sv, SIOCGIFINDEX, &ifr), 0);
            ipv6_mreq group{};
            inet_pton(AF_INET6, "ff02::1:2", &group.ipv6mr_multiaddr);
            group.ipv6mr_interface = static_cast<unsigned>(ifr.ifr_ifindex);
            ASSERT_EQ(setsockopt(sv, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group), 0);
        }
        socklen_t len = 0;
        sockaddr_storage to = udp_address(c.family, c.to, c.server_port, &len);
        EXPECT_EQ(sendto(cl, "ask", 3, 0, reinterpret_cast<sockaddr*>(&to), len), 3)
            << c.name << ": " << std::strerror(errno);
        sockaddr_storage from{};
        socklen_t from_len = 0;
        EXPECT_TRUE(datagram_from(sv, &from, &from_len)) << c.name;
        if (c.reply_to != nullptr)
            from = udp_address(c.family, c.reply_to, c.client_port, &from_len);
        EXPECT_EQ(sendto(sv, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), from_len), 6)
            << c.name << ": " << std::strerror(errno);
        sockaddr_storage answered_by{};
        EXPECT_TRUE(datagram_from(cl, &answered_by, &len)) << c.name;
        close(cl);
        close(sv);
    }
    // Whatever of the user's went out would have reached the far host before the exchanges.
    char buf[64];
    EXPECT_LT(recv(far, buf, sizeof buf, MSG_DONTWAIT), 0);
    close(far);
    ASSERT_EQ(reset(), 0);
}

TEST_F(FirewallScripts, VerifyPassesExactlyWhileTheRulesAreInForce) {
    write_rules(ringfence);
    EXPECT_NE(verify(), 0); // nothing applied yet
    ASSERT_EQ(apply(), 0);
    EXPECT_EQ(verify(), 0);
    EXPECT_NE(verify("yes"), 0); // another local-DNS mode is another set
    // Verification changes nothing.
    std::string before = ruleset();
    EXPECT_EQ(verify(), 0);
    EXPECT_EQ(ruleset(), before);

    // A rule deleted by hand.
    std::string listing;
    ASSERT_EQ(bed.exec(client, "nft -a list chain inet corvale output", &listing), 0);
    size_t at = listing.find("ip daddr 10.91.1.1 tcp dport 8080 accept # handle ");
    ASSERT_NE(at, std::string::npos) << listing;
    std::string handle = listing.substr(listing.find("handle ", at) + 7);
    handle = handle.substr(0, handle.find('\n'));
    ASSERT_EQ(bed.exec(client, "nft delete rule inet corvale output handle " + handle), 0);
    EXPECT_NE(verify(), 0);

    // Applied again, then another file.
    ASSERT_EQ(apply(), 0);
    EXPECT_EQ(verify(), 0);
    write_rules({"allow;out;false;10.91.1.1;tcp;8080;8080"});
    EXPECT_NE(verify(), 0);
}

TEST_F(FirewallScripts, ResetRemovesOnlyWhatIsOurs) {
    ASSERT_EQ(bed.exec(client, "nft add table inet theirs && nft add chain inet theirs out "
                               "'{ type filter hook output priority 10; }' && "
                               "nft add rule inet theirs out tcp dport 1 drop"),
              0);
    std::string theirs;
    bed.exec(client, "nft list table inet theirs", &theirs);
    // Someone else's rule and route under our numbers, with another selector and protocol.
    ASSERT_EQ(bed.exec(client, "ip -4 rule add pref 17238 from 10.77.0.0/16 lookup 17238 && "
                               "ip -6 rule add pref 17238 fwmark 0x1 lookup 17238 && "
                               "ip -4 route add 10.77.0.0/16 dev en0 table 17238 && "
                               "ip -6 route add fd00:77::/64 dev en0 table 17238"),
              0);
    std::string routes_before = policy_routes();
    test::temp_dir osx;
    ASSERT_TRUE(scripts_with_dns_servers(osx, {fw_bed::blocked_ip}));
    write_rules(ringfence);
    ASSERT_EQ(bed.exec(client, osx.file("set_fw") + " utun7 redirect " + rules), 0);
    EXPECT_NE(policy_routes(), routes_before);

    EXPECT_EQ(reset(), 0);
    std::string after;
    bed.exec(client, "nft list tables", &after);
    EXPECT_EQ(after.find("corvale"), std::string::npos) << after;
    std::string theirs_after;
    bed.exec(client, "nft list table inet theirs", &theirs_after);
    EXPECT_EQ(theirs_after, theirs);
    EXPECT_EQ(policy_routes(), routes_before);
    // Nothing left to remove is no failure.
    EXPECT_EQ(reset(), 0);
    // Applying without the redirect, and verifying, leave theirs alone too.
    write_rules(ringfence);
    ASSERT_EQ(apply(), 0);
    EXPECT_EQ(verify(), 0);
    EXPECT_EQ(policy_routes(), routes_before);
}

TEST_F(FirewallScripts, LocalDnsBlockedOutsideTheTunnelButForTheServicesOwnAllowances) {
    write_rules({"allow;out;true;10.91.1.1;udp;53;53", "allow;out;false;10.91.2.2;udp;53;53"});
    ASSERT_EQ(apply("yes"), 0);
    EXPECT_EQ(verify("yes"), 0);
    EXPECT_TRUE(udp_sends(cns(), fw_bed::allowed_ip, 53));
    EXPECT_FALSE(udp_sends(cns(), fw_bed::blocked_ip, 53));
    EXPECT_TRUE(udp_sends(cns(), fw_bed::tunnel_peer_ip, 53));
    EXPECT_TRUE(udp_sends(cns(), fw_bed::blocked_ip, 54));
}

TEST_F(FirewallScripts, RedirectSendsDnsForTheHostsServersIntoTheTunnel) {
    test::listeners dns(bed.ns_path(side::server), 53);
    test::listeners other_dns(bed.ns_path(side::gateway), 53);
    test::temp_dir osx;
    ASSERT_TRUE(scripts_with_dns_servers(osx, {fw_bed::blocked_ip}));
    write_rules({});
    ASSERT_EQ(bed.exec(client, osx.file("set_fw") + " utun7 redirect " + rules), 0);
    EXPECT_EQ(bed.exec(client, osx.file("set_fw") + " -verify utun7 redirect " + rules), 0);
    // Given servers stand in for get_dns's: a check against others fails, and a bad one changes
    // nothing.
    const std::string given = osx.file("set_fw") + " -verify -dns ";
    EXPECT_EQ(bed.exec(client, given + fw_bed::blocked_ip + " utun7 redirect " + rules), 0);
    EXPECT_NE(bed.exec(client, given + "192.0.2.54 utun7 redirect " + rules), 0);
    EXPECT_NE(bed.exec(client, osx.file("set_fw") + " -dns 192.0.2.999 utun7 redirect " + rules),
              0);
    EXPECT_EQ(bed.exec(client, given + fw_bed::blocked_ip + " utun7 redirect " + rules), 0);
    // The query leaves through the tunnel link, with the tunnel's address as its source.
    ASSERT_TRUE(udp_sends(cns(), fw_bed::blocked_ip, 53));
    EXPECT_EQ(dns.udp_source(), fw_bed::tunnel_ip);
    // Other servers are left alone.
    ASSERT_TRUE(udp_sends(cns(), fw_bed::allowed_ip, 53));
    EXPECT_EQ(other_dns.udp_source(), fw_bed::client_ip);
    // Our policy route deleted by hand is noticed; reset removes it.
    ASSERT_EQ(bed.exec(client, "ip rule del pref 17238"), 0);
    EXPECT_NE(bed.exec(client, osx.file("set_fw") + " -verify utun7 redirect " + rules), 0);
    EXPECT_EQ(reset(), 0);
    EXPECT_EQ(policy_routes().find("17238"), std::string::npos);
}

// A get_dns that fails knows nothing of the host's servers: a redirect made from what it printed
// would redirect nothing. The run fails and changes nothing, a check of the redirect as well.
TEST_F(FirewallScripts, RedirectFailsWhenGetDnsFails) {
    test::temp_dir osx;
    ASSERT_TRUE(scripts_with_dns_servers(osx, {}));
    test::write_file(osx.file("get_dns"),
                     std::string("#!/bin/sh\necho 'DNS: ") + fw_bed::blocked_ip + "'\nexit 1\n",
                     0755);
    write_rules({});
    std::string out;
    EXPECT_EQ(bed.exec(client, osx.file("set_fw") + " utun7 redirect " + rules + " 2>&1", &out), 1);
    EXPECT_NE(out.find("set_fw: get_dns failed"), std::string::npos) << out;
    EXPECT_EQ(ruleset().find("corvale"), std::string::npos) << ruleset();
    EXPECT_EQ(policy_routes().find("17238"), std::string::npos) << policy_routes();
    EXPECT_NE(bed.exec(client, osx.file("set_fw") + " -verify utun7 redirect " + rules), 0);
}

// A run that fails leaves what was in force before as it was, table and policy routes: here the
// redirect's policy route cannot be set, since a route of someone else's holds its place in our
// route table. The ringfence in force before still blocks.
TEST_F(FirewallScripts, AFailedApplicationLeavesWhatWasInForce) {
    struct failure_case {
        const char* name;
        std::vector<std::string> servers_before; // empty: no redirect before
        const char* taken;                       // what takes the policy route's place
        std::vector<std::string> servers;
    } cases[] = {
        {"the IPv4 route, after a plain ringfence",
         {},
         "ip -4 route add blackhole default table 17238",
         {fw_bed::blocked_ip}},
        {"the IPv6 route, after a redirect of IPv4 only",
         {fw_bed::blocked_ip},
         "ip -6 route add blackhole default table 17238",
         {fw_bed::blocked_ip, fw_bed::blocked_ip6}},
    };
    // The tunnel carries IPv6, so that IPv6 servers are redirected too.
    ASSERT_EQ(bed.exec(client, "ip -6 addr add fd00:91:3::2/64 dev utun7 nodad"), 0);
    write_rules(ringfence);
    for (const failure_case& c : cases) {
        test::temp_dir before, after;
        ASSERT_TRUE(scripts_with_dns_servers(before, c.servers_before));
        ASSERT_TRUE(scripts_with_dns_servers(after, c.servers));
        const std::string mode_before =
            c.servers_before.empty() ? " utun7 no " : " utun7 redirect ";
        ASSERT_EQ(bed.exec(client, before.file("set_fw") + mode_before + rules), 0) << c.name;
        ASSERT_EQ(bed.exec(client, c.taken), 0) << c.name;
        const std::string table = ruleset();
        const std::string routes = policy_routes();

        std::string out;
        EXPECT_NE(bed.exec(client, after.file("set_fw") + " utun7 redirect " + rules, &out), 0)
            << c.name;
        EXPECT_NE(out.find("cannot set the DNS policy route"), std::string::npos) << out;
        EXPECT_EQ(ruleset(), table) << c.name;
        EXPECT_EQ(policy_routes(), routes) << c.name;
        EXPECT_EQ(bed.exec(client, before.file("set_fw") + " -verify" + mode_before + rules), 0)
            << c.name;
        EXPECT_FALSE(test::ping_sends(cns(), fw_bed::blocked_ip)) << c.name;
        EXPECT_FALSE(udp_sends(cns(), fw_bed::blocked_ip, PORT)) << c.name;

        ASSERT_EQ(reset(), 0);
        (void)bed.exec(client, "ip -4 route flush table 17238; ip -6 route flush table 17238");
    }
}

// Host DNS servers of IPv6 are redirected only while the tunnel interface has an IPv6 address:
// with IPv6 off on it there is nothing there to answer them, and the IPv4 redirect still goes in.
TEST_F(FirewallScripts, RedirectLeavesIPv6ServersAloneWhileTheTunnelHasNoIPv6) {
    test::temp_dir osx;
    ASSERT_TRUE(scripts_with_dns_servers(osx, {fw_bed::blocked_ip, fw_bed::blocked_ip6}));
    write_rules(ringfence);
    const std::string set_fw = osx.file("set_fw");
    auto v6_rule = [&] {
        std::string out;
        bed.exec(client, "ip -6 rule show pref 17238", &out);
        return out.find("fwmark 0x4356") != std::string::npos;
    };
    ASSERT_EQ(bed.exec(client, "sysctl -qw net.ipv6.conf.utun7.disable_ipv6=1"), 0);
    std::string out;
    ASSERT_EQ(bed.exec(client, set_fw + " utun7 redirect " + rules, &out), 0) << out;
    EXPECT_EQ(bed.exec(client, set_fw + " -verify utun7 redirect " + rules), 0);
    EXPECT_FALSE(v6_rule()) << policy_routes();
    EXPECT_EQ(ruleset().find("ip6 daddr fd00:91:2::2 meta l4proto"), std::string::npos)
        << ruleset();
    EXPECT_NE(ruleset().find("ip daddr 10.91.2.2 meta l4proto"), std::string::npos) << ruleset();

    // IPv6 on, with an address of the tunnel's own: the IPv6 servers go into the tunnel too.
    ASSERT_EQ(bed.exec(client, "sysctl -qw net.ipv6.conf.utun7.disable_ipv6=0 && "
                               "ip -6 addr add fd00:91:3::2/64 dev utun7 nodad"),
              0);
    EXPECT_NE(bed.exec(client, set_fw + " -verify utun7 redirect " + rules), 0)
        << "the set in force is not the one with the IPv6 redirect";
    ASSERT_EQ(bed.exec(client, set_fw + " utun7 redirect " + rules, &out), 0) << out;
    EXPECT_EQ(bed.exec(client, set_fw + " -verify utun7 redirect " + rules), 0);
    EXPECT_TRUE(v6_rule()) << policy_routes();
    EXPECT_NE(ruleset().find("ip6 daddr fd00:91:2::2 meta l4proto"), std::string::npos)
        << ruleset();
    EXPECT_EQ(reset(), 0);
}

// nft as on a kernel without NAT: a transaction that needs it (the masquerade of the DNS
// redirect) is refused, everything else goes to the real nft. It is bound over the nft that the
// helpers find, in a mount namespace of the command's own.
class nft_without_nat {
public:
    nft_without_nat() {
        std::string real;
        if (test::run("PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v nft", &real) != 0)
            throw std::runtime_error("no nft");
        nft_ = real.substr(0, real.find('\n'));
        if (test::run("cp '" + nft_ + "' '" + dir_.file("real-nft") + "'") != 0)
            throw std::runtime_error("cannot copy nft");
        const std::string real_nft = "'" + dir_.file("real-nft") + "'";
        const std::string wrapper = "#!/bin/sh\n"
                                    "if [ \"$*\" = \"-f -\" ]; then\n"
                                    "    input=$(cat)\n"
                                    "    case $input in *nat*)\n"
                                    "        echo '/dev/stdin:9:5-40: Error: Could not process "
                                    "rule: No such file or directory' >&2\n"
                                    "        exit 1 ;;\n"
                                    "    esac\n"
                                    "    printf '%s\\n' \"$input\" | exec " +
                                    real_nft + " \"$@\"\nfi\nexec " + real_nft + " \"$@\"\n";
        test::write_file(dir_.file("nft"), wrapper, 0755);
    }
    // The command to run instead of the given one in a namespace, for bed.exec.
    [[nodiscard]] std::string around(const std::string& command) const {
        std::string quoted;
        for (char ch : command)
            quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return "unshare --mount --propagation private sh -c 'mount --bind " + dir_.file("nft") +
               " " + nft_ + " && " + quoted + "'";
    }

private:
    test::temp_dir dir_;
    std::string nft_;
};

// A kernel without NAT cannot take the DNS redirect: the ringfence goes in all the same, without
// the redirect and its policy routes, and set_fw says why (exit 3). Verification there expects
// just that; where NAT works, the whole set is owed, and it goes in.
TEST_F(FirewallScripts, RedirectTheKernelRefusesLeavesTheRingfenceInForce) {
    test::listeners allowed(bed.ns_path(side::gateway), PORT);
    test::listeners blocked(bed.ns_path(side::server), PORT);
    nft_without_nat no_nat;
    test::temp_dir osx;
    ASSERT_TRUE(scripts_with_dns_servers(osx, {fw_bed::blocked_ip}));
    write_rules(ringfence);
    const std::string set_fw = osx.file("set_fw");
    const std::string args = " utun7 redirect " + rules;
    auto ringfence_alone = [&](const char* when) {
        EXPECT_FALSE(udp_sends(cns(), fw_bed::blocked_ip, PORT)) << when;
        EXPECT_FALSE(udp_sends(cns(), fw_bed::blocked_ip, 53)) << when;
        EXPECT_TRUE(tcp_connects(cns(), fw_bed::allowed_ip, PORT)) << when;
        EXPECT_NE(ruleset().find("ip daddr 10.91.1.1 tcp dport 8080 accept"), std::string::npos)
            << when;
        EXPECT_EQ(ruleset().find("dns_redirect"), std::string::npos) << when << ruleset();
        EXPECT_EQ(policy_routes().find("17238"), std::string::npos) << when << policy_routes();
    };

    std::string out;
    EXPECT_EQ(bed.exec(client, no_nat.around(set_fw + args), &out), 3) << out;
    EXPECT_NE(out.find("set_fw: the DNS redirect is not in force, nft refused it: Could not "
                       "process rule: No such file or directory"),
              std::string::npos)
        << out;
    ringfence_alone("after a first application");
    EXPECT_EQ(bed.exec(client, no_nat.around(set_fw + " -verify" + args), &out), 0) << out;
    EXPECT_NE(bed.exec(client, set_fw + " -verify" + args), 0)
        << "where NAT works, the set in force lacks the redirect";

    // With NAT the whole set goes in; without, the redirect in force is taken out again.
    ASSERT_EQ(bed.exec(client, set_fw + args, &out), 0) << out;
    EXPECT_EQ(bed.exec(client, set_fw + " -verify" + args), 0);
    EXPECT_NE(policy_routes().find("17238"), std::string::npos) << policy_routes();
    EXPECT_NE(bed.exec(client, no_nat.around(set_fw + " -verify" + args)), 0);
    EXPECT_EQ(bed.exec(client, no_nat.around(set_fw + args), &out), 3) << out;
    ringfence_alone("after the redirect was in force");
    EXPECT_EQ(bed.exec(client, no_nat.around(set_fw + " -verify" + args)), 0);

    // Without a redirect asked for, nothing of it is refused.
    EXPECT_EQ(bed.exec(client, no_nat.around(set_fw + " utun7 yes " + rules), &out), 0) << out;
    EXPECT_EQ(reset(), 0);
}

// What the host forwards for a host behind it (a container, a virtual machine) is the user's
// traffic too: outside the tunnel it meets the same lines as the host's own, while through the
// tunnel, and to allowed hosts, it passes.
TEST_F(FirewallScripts, ForwardedTrafficOutsideTheTunnelMeetsTheRingfence) {
    bed.add_forwarded_host();
    const std::string fns = bed.forwarded_ns_path();
    test::listeners allowed(bed.ns_path(side::gateway), PORT);
    test::listeners blocked(bed.ns_path(side::server), PORT);
    test::listeners marker(bed.ns_path(side::gateway), MARKER_PORT);
    // Without our rules it is forwarded: the bed works.
    ASSERT_TRUE(tcp_connects(fns, fw_bed::blocked_ip, PORT));

    write_rules(ringfence);
    ASSERT_EQ(apply(), 0);
    EXPECT_EQ(verify(), 0);
    capture cap(bed.ns(client), "en0", std::string("ip and src host ") + fw_bed::forwarded_ip);
    std::vector<int> attempts;
    for (int i = 0; i < 20; ++i) {
        attempts.push_back(tcp_attempt(fns, fw_bed::blocked_ip, PORT));
        // Sent by the host behind: the drop is on the client, where the send cannot see it.
        (void)udp_sends(fns, fw_bed::blocked_ip, 1000 + i);
    }
    // The marker passes the ringfence; once tcpdump shows it, it has shown every probe before.
    ASSERT_TRUE(udp_sends(fns, fw_bed::allowed_ip, MARKER_PORT));
    ASSERT_TRUE(cap.wait_for("10.91.1.1.9999"));
    EXPECT_EQ(cap.count("> 10.91.2.2"), 0u) << cap.seen();
    for (int fd : attempts)
        close(fd);
    EXPECT_TRUE(tcp_connects(fns, fw_bed::allowed_ip, PORT));
    EXPECT_TRUE(tcp_connects(fns, fw_bed::tunnel_peer_ip, PORT));

    ASSERT_EQ(reset(), 0);
    EXPECT_TRUE(tcp_connects(fns, fw_bed::blocked_ip, PORT));
}

struct bad_case {
    const char* name;
    std::string text; // the rules file
};

// Every field of every line, and every argument, is checked before anything changes.
TEST_F(FirewallScripts, BadRulesFileChangesNothing) {
    write_rules(ringfence);
    ASSERT_EQ(apply(), 0);
    const std::string good = "allow;out;false;10.0.0.1;tcp;80;80\n";
    const std::vector<bad_case> files = {
        {"six fields", "allow;out;false;10.0.0.1;tcp;80\n"},
        {"eight fields", "allow;out;false;10.0.0.1;tcp;80;80;\n"},
        {"action", "accept;out;false;10.0.0.1;tcp;80;80\n"},
        {"direction", "allow;both;false;10.0.0.1;tcp;80;80\n"},
        {"flag", "allow;out;1;10.0.0.1;tcp;80;80\n"},
        {"IPv4 octet", "allow;out;false;10.0.0.256;tcp;80;80\n"},
        {"IPv4 short", "allow;out;false;10.0.1;tcp;80;80\n"},
        {"IPv6 groups", "allow;out;false;1:2:3:4:5:6:7:8:9;tcp;80;80\n"},
        {"IPv6 two gaps", "allow;out;false;fd00::1::2;tcp;80;80\n"},
        {"IPv4 prefix", "allow;out;false;10.0.0.0/33;;;\n"},
        {"IPv6 prefix", "allow;out;false;fd00::/129;;;\n"},
        {"empty prefix", "allow;out;false;10.0.0.0/;;;\n"},
        {"protocol", "allow;out;false;10.0.0.1;sctp;80;80\n"},
        {"ports without protocol", "allow;out;false;10.0.0.1;;80;80\n"},
        {"one port", "allow;out;false;10.0.0.1;tcp;80;\n"},
        {"port 0", "allow;out;false;10.0.0.1;tcp;0;80\n"},
        {"port too big", "allow;out;false;10.0.0.1;udp;1;65536\n"},
        {"range reversed", "allow;out;false;10.0.0.1;tcp;81;80\n"},
        {"ICMP type", "allow;out;true;10.0.0.1;icmp;0;256\n"},
        {"ICMP of IPv6", "allow;out;true;fd00::1;icmp;3;3\n"},
        {"ICMPv6 of IPv4", "allow;out;true;10.0.0.1;icmpv6;3;3\n"},
        {"words in a field", "allow;out;false;10.0.0.1 accept;tcp;80;80\n"},
        {"statement after an address", "allow;out;false;10.0.0.1};tcp;80;80\n"},
        {"empty line", good + "\n" + good},
        {"carriage return", "allow;out;false;10.0.0.1;tcp;80;80\r\n"},
        {"long line", "allow;out;false;10.0.0.1;tcp;80;80" + std::string(230, '0') + "\n"},
        {"bad line after good ones", good + good + "allow;out;false;10.0.0.1;tcp;80;x\n"},
    };
    // One shell in the namespace runs every case and reports those that were taken or changed
    // something.
    std::string run = "before=$(nft list ruleset)\n"
                      "check() { name=$1; shift; if \"" +
                      script("set_fw") +
                      "\" \"$@\" 2>/dev/null; "
                      "then echo \"accepted: $name\"; fi; "
                      "[ \"$(nft list ruleset)\" = \"$before\" ] || echo \"changed: $name\"; }\n";
    for (size_t i = 0; i < files.size(); ++i) {
        std::string path = dir.file("bad" + std::to_string(i));
        std::ofstream(path) << files[i].text;
        run += std::string("check '") + files[i].name + "' utun7 no " + path + "\n";
    }
    std::ofstream(rules, std::ios::trunc) << good;
    ASSERT_EQ(symlink(rules.c_str(), dir.file("link").c_str()), 0);
    run += "check 'mode' utun7 maybe " + rules + "\n" +
           "check 'interface with a semicolon' 'utun7;x' no " + rules + "\n" +
           "check 'interface too long' utun7utun7utun7x no " + rules + "\n" +
           "check 'empty interface' '' no " + rules + "\n" + "check 'missing file' utun7 no " +
           dir.file("missing") + "\n" + "check 'linked file' utun7 no " + dir.file("link") + "\n" +
           "check 'no file' utun7 no\n" + "check 'verify alone' -verify\n" +
           // The harness itself: a good file is taken and changes the rules.
           "check 'good' utun7 no " + rules + "\n";
    std::string out;
    EXPECT_EQ(bed.exec(client, run, &out), 0);
    EXPECT_EQ(out, "accepted: good\nchanged: good\n");
}

TEST_F(FirewallScripts, EmptyRulesFileStillPutsTheTableInForce) {
    write_rules({});
    ASSERT_EQ(apply(), 0);
    EXPECT_EQ(verify(), 0);
    EXPECT_NE(ruleset().find("table inet corvale"), std::string::npos);
}

} // namespace

namespace {

// The fence: only the outbound allowances, the tunnel and what the host needs of its link pass
// outside the tunnel; the DNS redirect's policy route goes; anything but an outbound allowance
// in its file, or a local-DNS mode other than "no", changes nothing.
TEST_F(FirewallScripts, TheFenceLetsOnlyItsAllowancesAndTheTunnelOut) {
    test::listeners allowed(bed.ns_path(side::gateway), PORT);
    test::listeners blocked(bed.ns_path(side::server), PORT);
    test::listeners marker(bed.ns_path(side::gateway), MARKER_PORT);
    capture cap(bed.ns(client), "en0",
                "(ip and dst host 10.91.2.2) or (ip6 and dst host fd00:91:2::2) or "
                "(udp and dst port 9999)");
    ASSERT_EQ(bed.exec(client, "ip route add default dev utun7 table 17238 proto 147 && "
                               "ip rule add pref 17238 fwmark 0x4356 lookup 17238"),
              0);
    write_rules(
        {"allow;out;false;10.91.1.1;tcp;8080;8080", "allow;out;false;10.91.1.1;udp;9999;9999"});
    ASSERT_EQ(set_fw(std::string("-fence ") + fw_bed::tunnel + " no " + rules), 0) << ruleset();
    EXPECT_TRUE(tcp_connects(cns(), fw_bed::allowed_ip, PORT));
    EXPECT_TRUE(tcp_connects(cns(), fw_bed::tunnel_peer_ip, PORT));
    EXPECT_FALSE(udp_sends(cns(), fw_bed::allowed_ip, PORT));
    std::vector<int> attempts;
    for (int i = 0; i < 20; ++i) {
        attempts.push_back(tcp_attempt(cns(), fw_bed::blocked_ip, PORT));
        attempts.push_back(tcp_attempt(cns(), fw_bed::blocked_ip6, PORT));
        EXPECT_FALSE(udp_sends(cns(), fw_bed::blocked_ip, 53));
        EXPECT_FALSE(udp_sends(cns(), fw_bed::blocked_ip6, 1000 + i));
    }
    ASSERT_TRUE(udp_sends(cns(), fw_bed::allowed_ip, MARKER_PORT));
    ASSERT_TRUE(cap.wait_for("10.91.1.1.9999"));
    EXPECT_EQ(cap.count("> 10.91.2.2"), 0u) << cap.seen();
    EXPECT_EQ(cap.count("> fd00:91:2::2"), 0u) << cap.seen();
    for (int fd : attempts)
        close(fd);
    EXPECT_EQ(policy_routes().find("17238"), std::string::npos) << policy_routes();

    const std::string fence = ruleset();
    struct refused_case {
        const char* line;
        const char* mode;
    };
    const refused_case refused[] = {
        {"block;out;false;0.0.0.0/0;;;", "no"},
        {"allow;in;false;10.91.1.1;tcp;22;22", "no"},
        {"allow;out;false;10.91.2.2;tcp;8080;8080", "redirect"},
        {"allow;out;false;10.91.2.2;tcp;8080;8080", "yes"},
    };
    for (const refused_case& c : refused) {
        write_rules({c.line});
        EXPECT_NE(set_fw(std::string("-fence ") + fw_bed::tunnel + " " + c.mode + " " + rules), 0)
            << c.line << " " << c.mode;
        EXPECT_EQ(ruleset(), fence) << c.line << " " << c.mode;
    }

    // The full rules replace it.
    write_rules(ringfence);
    ASSERT_EQ(apply(), 0);
    EXPECT_TRUE(udp_sends(cns(), fw_bed::allowed_ip, MARKER_PORT));
    EXPECT_NE(ruleset(), fence);
    ASSERT_EQ(reset(), 0);
}

} // namespace
