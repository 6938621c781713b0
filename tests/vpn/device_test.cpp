// A tunnel's records reach the real utun device: the daemon with the host back end in the client
// namespace of the test bed, the test gateway in the gateway namespace. Packets the gateway sends
// are delivered by the client's own network stack to sockets bound to the site's addresses.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_bed.h"
#include "deploy_params.h"
#include "packets.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* site_ip4 = "10.200.0.2";
constexpr const char* site_ip6 = "fd00:200::2";
constexpr const char* server_ip4 = "10.92.0.5";
constexpr const char* server_ip6 = "fd00:92::5";

// A UDP socket of the client namespace bound to one of the site's addresses.
class udp_socket {
public:
    udp_socket(const std::string& ns_path, int family, const char* address) {
        test::netns_scope in(ns_path);
        fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, address, &a->sin_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &a->sin6_addr);
            len = sizeof *a;
        }
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            return;
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    ~udp_socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;

    [[nodiscard]] uint16_t port() const { return port_; }
    // The next datagram's payload, or nothing within the time given.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = 20s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        char buf[2048];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, buf + n));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

std::string hex(const test::bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

test::bytes text_bytes(const char* text) {
    return test::bytes(text, text + std::char_traits<char>::length(text));
}

class TunnelDevice : public test::daemon_bed<> {
protected:
    // The gateway in the bed and the daemon; a deployment of one site through the gateway at
    // this address.
    void start(const char* address, bool with_gateway = true) {
        // Packets from servers behind the gateway arrive on the device while the way back to
        // them is the bed's default route: the client takes them all the same.
        in_client("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0");
        if (with_gateway) {
            ASSERT_NO_FATAL_FAILURE(
                start_gateway({std::string(test::netbed::gateway_ip) + ":443"}));
        }
        // The host back end, without the start-up resets.
        ASSERT_NO_FATAL_FAILURE(start_daemon({"-d", "-T", "-t", "-v"}));
        test::json_ptr p = test::base_deploy_params();
        test::json_patch(p.get(), "sites/0/gateways/0/address",
                         ("\"" + std::string(address) + "\"").c_str());
        test::json_patch(p.get(), "sites/0/ip4", ("\"" + std::string(site_ip4) + "\"").c_str());
        test::json_patch(p.get(), "sites/0/ip6", ("\"" + std::string(site_ip6) + "\"").c_str());
        c.request("deploy", test::print_json(p.get()), "1");
    }
    // Up and open for data, with the site's addresses on the device.
    void up() {
        ASSERT_NO_FATAL_FAILURE(start("10.91.1.1:443"));
        ASSERT_TRUE(c.read_until("\"method\": \"got-rules\"", 30s)) << d->output();
        std::string addrs;
        for (auto end = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
            addrs = in_client("ip -o addr show dev utun0");
            if (addrs.find(site_ip4) != std::string::npos &&
                addrs.find(site_ip6) != std::string::npos)
                return;
        }
        FAIL() << "the device lacks the site's addresses: " << addrs << d->output();
    }
    void TearDown() override {
        if (d && d->running()) {
            EXPECT_EQ(d->stop(), 0) << d->output();
        }
    }
};

// One record holding an IPv4 and an IPv6 packet, then a control message: both packets reach the
// device in order with their family headers, and the message is still handled. A record whose
// second packet claims more than the record holds delivers its first packet only.
TEST_F(TunnelDevice, GatewayPacketsReachTheDevice) {
    ASSERT_NO_FATAL_FAILURE(up());
    std::string ns = bed.ns_path(test::netbed::side::client);
    udp_socket s4(ns, AF_INET, site_ip4);
    udp_socket s6(ns, AF_INET6, site_ip6);
    ASSERT_NE(s4.port(), 0);
    ASSERT_NE(s6.port(), 0);

    test::bytes p4 = test::udp4(server_ip4, site_ip4, 5000, s4.port(), text_bytes("four"));
    test::bytes p6 = test::udp6(server_ip6, site_ip6, 5000, s6.port(), text_bytes("six"));
    ASSERT_TRUE(gw->command("packet " + hex(p4) + " " + hex(p6))) << gw->output();
    ASSERT_TRUE(gw->command("ping 4142"));
    EXPECT_EQ(s4.receive(), "four") << d->output();
    EXPECT_EQ(s6.receive(), "six") << d->output();
    EXPECT_TRUE(gw->wait_event("ctrl", {{"type", "PONG"}}, 20s)) << gw->output();

    // The second packet's total length runs past the end of the record.
    test::bytes first = test::udp4(server_ip4, site_ip4, 5000, s4.port(), text_bytes("first"));
    test::bytes cut = test::udp4(server_ip4, site_ip4, 5000, s4.port(), text_bytes("cut short"));
    cut.resize(cut.size() - 4);
    ASSERT_TRUE(gw->command("packet " + hex(first) + " " + hex(cut)));
    EXPECT_EQ(s4.receive(), "first");
    EXPECT_TRUE(d->wait_for("ssl_flush: bad packet@" + std::to_string(first.size()) + "/" +
                                std::to_string(first.size() + cut.size()) +
                                ", pktlen=" + std::to_string(cut.size() + 4),
                            20s))
        << d->output();
    // The stream goes on with the next record.
    test::bytes after = test::udp4(server_ip4, site_ip4, 5000, s4.port(), text_bytes("after"));
    ASSERT_TRUE(gw->command("packet " + hex(after)));
    EXPECT_EQ(s4.receive(), "after");
    EXPECT_EQ(d->output().find("Closing ("), std::string::npos) << d->output();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A gateway name with two addresses: every SYN to the first is lost (nothing answers for it on
// the client's link), the second refuses (no gateway listens yet). The lost SYN's time-out marks
// only its queue entry, the refusal every entry of its address, so the next attempt goes to the
// first address again, with the queue's next, longer time-out and without a new look-up.
TEST_F(TunnelDevice, LostSynMarksItsEntryARefusalItsAddress) {
    ASSERT_TRUE(host.ok()) << host.error();
    // 10.91.1.3 shares a longer prefix with the client's 10.91.1.2 than 10.91.1.1 does, so the
    // resolver's ordering keeps it first.
    std::string hosts = copy.dir() + "/hosts";
    {
        std::ofstream f(hosts);
        f << "127.0.0.1 localhost\n10.91.1.3 gateway.test\n10.91.1.1 gateway.test\n";
    }
    ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(start("gateway.test:443", false));
    const std::string lost_addr = "[s1] Connecting to TLS://10.91.1.3:443";
    std::string log;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         count(log, lost_addr) < 2 && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
        log = d->output();
    ASSERT_EQ(count(log, lost_addr), 2u) << log;
    size_t first = log.find(lost_addr);
    size_t lost = log.find("Closing (TCP connect timeout)", first);
    size_t other = log.find("[s1] Connecting to TLS://10.91.1.1:443", lost);
    size_t refused =
        log.find("Closing (Failed to initiate TCP connection: connection refused)", other);
    size_t again = log.find(lost_addr, first + 1);
    ASSERT_NE(refused, std::string::npos) << log;
    EXPECT_LT(refused, again) << log;
    EXPECT_EQ(count(log.substr(0, again), "DNS lookup ok"), 1u) << log;
    EXPECT_TRUE(c.read_until(R"("error": "TCP connect timeout", "code": 0})", 10s));
    EXPECT_TRUE(c.read_until(
        R"("error": "Failed to initiate TCP connection: connection refused", "code": 12})", 10s));
}

} // namespace
