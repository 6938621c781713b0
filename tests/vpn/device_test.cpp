// A tunnel's records reach the real utun device: the daemon with the host back end in the client
// namespace of the test bed, the test gateway in the gateway namespace. Packets the gateway sends
// are delivered by the client's own network stack to sockets bound to the site's addresses.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"
#include "gateway_runner.h"
#include "netbed.h"
#include "packets.h"
#include "private_host.h"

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

class TunnelDevice : public ::testing::Test {
protected:
    // The daemon's DNS settings land on a resolv.conf of the test's own.
    test::private_host host{"nameserver 192.0.2.53\n", false};
    test::netbed bed;
    test::installed_copy copy;
    std::optional<test::gateway_process> gw;
    std::optional<test::daemon_process> d;
    test::control_client c;

    std::string in_client(const std::string& cmd) {
        std::string out;
        bed.exec(test::netbed::side::client, cmd, &out);
        return out;
    }
    // A deployment of one site through the gateway in the bed, up and open for data.
    void up() {
        ASSERT_TRUE(host.ok()) << host.error();
        // Packets from servers behind the gateway arrive on the device while the way back to
        // them is the bed's default route: the client takes them all the same.
        in_client("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0");
        gw.emplace(test::gateway_config{.netns = bed.ns(test::netbed::side::gateway),
                                        .tls = {std::string(test::netbed::gateway_ip) + ":443"}});
        ASSERT_TRUE(gw->started()) << gw->output();
        test::daemon_options o;
        o.args = {"-d", "-T", "-t"}; // the host back end, without the start-up resets
        o.program = copy.program();
        o.netns = bed.ns(test::netbed::side::client);
        d.emplace(o);
        ASSERT_TRUE(c.connect_unix(d->socket_path()));
        test::json_ptr p = test::base_deploy_params();
        test::json_patch(p.get(), "sites/0/gateways/0/address", "\"10.91.1.1:443\"");
        test::json_patch(p.get(), "sites/0/ip4", ("\"" + std::string(site_ip4) + "\"").c_str());
        test::json_patch(p.get(), "sites/0/ip6", ("\"" + std::string(site_ip6) + "\"").c_str());
        c.request("deploy", test::print_json(p.get()), "1");
        ASSERT_TRUE(c.read_until("\"method\": \"got-rules\"", 30s)) << d->output();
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

} // namespace
