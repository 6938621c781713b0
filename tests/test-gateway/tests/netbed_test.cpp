// The network test bed: its links carry traffic between the namespaces both ways over IPv4 and
// IPv6, the uplink takes the name asked for, and a bed whose process died is removed by the
// next one.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon.h"
#include "netbed.h"

namespace {

using test::netbed;
using side = netbed::side;

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A UDP datagram from the client namespace to the server's address arrives there, routed
// through the gateway namespace, and the answer finds its way back.
TEST(Netbed, ClientReachesServerThroughGateway) {
    netbed bed;
    for (bool v6 : {false, true}) {
        int family = v6 ? AF_INET6 : AF_INET;
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(7000);
            inet_pton(AF_INET6, netbed::server_ip6, &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_port = htons(7000);
            inet_pton(AF_INET, netbed::server_ip, &a->sin_addr);
            len = sizeof *a;
        }
        int server = -1, client = -1;
        {
            test::netns_scope in(bed.ns_path(side::server));
            server = socket(family, SOCK_DGRAM, 0);
        }
        {
            test::netns_scope in(bed.ns_path(side::client));
            client = socket(family, SOCK_DGRAM, 0);
        }
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), len), 0) << strerror(errno);
        timeval tv{5, 0};
        setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(sendto(client, "hi", 2, 0, reinterpret_cast<sockaddr*>(&addr), len), 2);
        char buf[16];
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ASSERT_EQ(
            recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 2)
            << (v6 ? "IPv6" : "IPv4");
        char text[INET6_ADDRSTRLEN];
        inet_ntop(family,
                  v6 ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr)
                     : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr),
                  text, sizeof text);
        EXPECT_EQ(std::string(text), v6 ? netbed::client_ip6 : netbed::client_ip);
        ASSERT_EQ(sendto(server, "ok", 2, 0, reinterpret_cast<sockaddr*>(&from), from_len), 2);
        EXPECT_EQ(recv(client, buf, sizeof buf, 0), 2);
        close(server);
        close(client);
    }
}

TEST(Netbed, UplinkNameAndResolvConf) {
    test::netbed_options o;
    o.uplink = "en7";
    o.client_resolv_conf = "nameserver 10.91.2.2\n";
    netbed bed(o);
    std::string out;
    EXPECT_EQ(bed.exec(side::client, "ip -o link show en7", &out), 0) << out;
    EXPECT_NE(bed.exec(side::client, "ip -o link show en0", &out), 0);
    // "ip netns exec" binds the namespace's resolv.conf over the host's in a mount namespace
    // of its own.
    EXPECT_EQ(bed.exec(side::client, "cat /etc/resolv.conf", &out), 0);
    EXPECT_EQ(out, "nameserver 10.91.2.2\n");
    std::string path = "/etc/netns/" + bed.ns(side::client);
    EXPECT_TRUE(exists(path + "/resolv.conf"));
    {
        netbed other; // the host's own file is not touched
    }
}

// A process that dies without cleaning up leaves its bed; the next bed removes it.
TEST(Netbed, StaleBedOfADeadProcessIsRemoved) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        auto* bed = new netbed(); // never destroyed: the process dies below
        std::string names = bed->ns(side::client) + " " + bed->ns(side::server) + "\n";
        (void)!write(fds[1], names.data(), names.size());
        raise(SIGKILL);
    }
    close(fds[1]);
    char buf[256] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_GT(n, 0);
    std::string names(buf, static_cast<size_t>(n));
    std::string client = names.substr(0, names.find(' '));
    std::string server = names.substr(names.find(' ') + 1);
    server.pop_back();
    ASSERT_TRUE(exists("/var/run/netns/" + client));
    netbed fresh;
    EXPECT_FALSE(exists("/var/run/netns/" + client));
    EXPECT_FALSE(exists("/var/run/netns/" + server));
}

} // namespace
