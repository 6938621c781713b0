// The packet path end to end in the test bed: the daemon with the host back end in the client
// namespace deploys against the test gateway, which forwards what the tunnel carries through a
// tun device of its own to the server namespace. Pings, a TCP transfer both ways and a DNS query
// for a split domain travel from the client's utun device through the tunnel and back, over TLS
// and over DTLS.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../dns-rewrite/packets.h"
#include "child_process.h"
#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"
#include "gateway_runner.h"
#include "netbed.h"
#include "private_host.h"
#include "util.h"

using namespace std::chrono_literals;

namespace {

using test::netbed;
using side = netbed::side;

// The client's tunnel addresses, routed back into the gateway's tun device.
constexpr const char* TUNNEL_IP = "10.92.0.2";
constexpr const char* TUNNEL_IP6 = "fd00:92::2";
// The DNS server the client asks (behind the tunnel), and the server of the split domain that
// the DNS filter sends the query to instead.
constexpr const char* DNS_SERVER = "10.91.3.53";
constexpr const char* SPLIT_DOMAIN = "corp.example";
constexpr const char* ANSWER = "10.91.2.99";

constexpr size_t TRANSFER = 4 << 20;

uint8_t pattern(size_t i, uint8_t seed) {
    return static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
}

sockaddr_in ipv4(const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

void set_timeouts(int fd, std::chrono::seconds t) {
    timeval tv{static_cast<time_t>(t.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends the pattern of seed over fd; true when all of it went.
bool send_pattern(int fd, size_t n, uint8_t seed) {
    std::vector<uint8_t> buf(64 << 10);
    for (size_t done = 0; done < n;) {
        size_t chunk = std::min(buf.size(), n - done);
        for (size_t i = 0; i < chunk; ++i)
            buf[i] = pattern(done + i, seed);
        ssize_t w = ::send(fd, buf.data(), chunk, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Reads until the end of the stream; the number of bytes read, or -1 at the first byte that is
// not the pattern of seed (or a read error).
long receive_pattern(int fd, uint8_t seed) {
    std::vector<uint8_t> buf(64 << 10);
    size_t done = 0;
    for (;;) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r == 0)
            return static_cast<long>(done);
        if (r < 0)
            return -1;
        for (ssize_t i = 0; i < r; ++i)
            if (buf[static_cast<size_t>(i)] != pattern(done + static_cast<size_t>(i), seed))
                return -1;
        done += static_cast<size_t>(r);
    }
}

// The daemon joins the client namespace's network only, so its DNS settings would reach the
// machine's own resolv.conf: the test process (and with it the daemon) gets a mount namespace of
// its own with a temporary resolv.conf, once, before any thread starts.
const test::private_host& private_mounts() {
    static test::private_host host{"nameserver 10.91.2.53\n", /*own_network=*/false};
    return host;
}

// A DNS answer to a query (one question): the question, then one A record with ANSWER.
test::bytes dns_answer(const test::bytes& query) {
    test::bytes r = query;
    test::put16(r, 2, 0x8180);
    test::put16(r, 6, 1);
    test::put16(r, 8, 0);
    test::put16(r, 10, 0);
    test::bytes a = test::answer(1, test::addr4(ANSWER));
    r.insert(r.end(), a.begin(), a.end());
    return r;
}

class TunnelBed : public ::testing::Test {
protected:
    const test::private_host& host = private_mounts();
    netbed bed;
    test::installed_copy copy;
    std::unique_ptr<test::gateway_process> gw;
    std::unique_ptr<test::daemon_process> d;
    test::control_client c;

    int in(side s, const std::string& cmd, std::string* out = nullptr) {
        return bed.exec(s, cmd, out);
    }
    // An IPv4 socket of the given side's namespace (a socket keeps the namespace it was made in).
    unique_fd socket_in(side s, int type) {
        test::netns_scope scope(bed.ns_path(s));
        return unique_fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    }
    // Waits until the client sends to dest through the tunnel device.
    bool routed_through_tunnel(const std::string& dest) {
        for (auto end = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
            std::string out;
            if (in(side::client, "ip route get " + dest, &out) == 0 &&
                out.find(" dev utun") != std::string::npos)
                return true;
        }
        return false;
    }

    // The gateway forwarding through its own tun device, the daemon in the client namespace,
    // and a deployment whose site reaches the server's networks and the DNS server's.
    void bring_up(const char* protocol, std::vector<std::string> gateway_args = {},
                  std::vector<std::string> daemon_env = {}) {
        ASSERT_TRUE(host.ok()) << host.error();
        test::gateway_config cfg;
        cfg.netns = bed.ns(side::gateway);
        cfg.tls = {std::string(netbed::gateway_ip) + ":443"};
        cfg.dtls = {std::string(netbed::gateway_ip) + ":443"};
        cfg.args = {"--tun", "gtun0", "--tun-route", "10.92.0.0/16", "--tun-route", "fd00:92::/64"};
        cfg.args.insert(cfg.args.end(), gateway_args.begin(), gateway_args.end());
        gw = std::make_unique<test::gateway_process>(cfg);
        ASSERT_TRUE(gw->started()) << gw->output();
        test::daemon_options o;
        o.args = {"-d", "-T"}; // the host back end, without the start-up resets
        o.program = copy.program();
        o.netns = bed.ns(side::client);
        o.env = std::move(daemon_env);
        d = std::make_unique<test::daemon_process>(o);
        ASSERT_TRUE(c.connect_unix(d->socket_path()));
        test::json_ptr p = test::base_deploy_params();
        test::json_patch(p.get(), "sites/0/gateways/0/address",
                         test::json_string(std::string(netbed::gateway_ip) + ":443").c_str());
        test::json_patch(p.get(), "sites/0/gateways/0/protocol",
                         test::json_string(protocol).c_str());
        test::json_patch(p.get(), "sites/0/ip4", test::json_string(TUNNEL_IP).c_str());
        test::json_patch(p.get(), "sites/0/ip6", test::json_string(TUNNEL_IP6).c_str());
        test::json_patch(p.get(), "sites/0/routes",
                         R"(["10.91.2.0/24", "10.91.3.0/24", "fd00:91:2::/64"])");
        test::json_patch(p.get(), "dns-servers",
                         ("[" + test::json_string(DNS_SERVER) + "]").c_str());
        std::string split = std::string("dns.server.") + netbed::server_ip + "." + SPLIT_DOMAIN;
        test::json_patch(
            p.get(), "dns-search-domains",
            ("[" + test::json_string(split) + ", " + test::json_string(SPLIT_DOMAIN) + "]")
                .c_str());
        ASSERT_TRUE(c.request("deploy", test::print_json(p.get()), "1"));
        ASSERT_TRUE(gw->wait_event("sent", {{"msg", "RULES_IN_PLACE"}}, 30s))
            << gw->output() << d->output();
        ASSERT_TRUE(routed_through_tunnel(netbed::server_ip)) << d->output();
        ASSERT_TRUE(routed_through_tunnel(netbed::server_ip6)) << d->output();
    }

    // TRANSFER bytes each way over one TCP connection from the client's tunnel address.
    void transfer_both_ways() {
        unique_fd listener = socket_in(side::server, SOCK_STREAM);
        ASSERT_TRUE(listener);
        sockaddr_in at = ipv4(netbed::server_ip, 0);
        ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        socklen_t at_len = sizeof at;
        ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &at_len), 0);
        ASSERT_EQ(listen(listener.get(), 1), 0);

        std::atomic<long> server_got{-2};
        std::string peer;
        std::thread server([&] {
            pollfd p{listener.get(), POLLIN, 0};
            if (poll(&p, 1, 60000) != 1)
                return;
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            unique_fd s(accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &from_len,
                                SOCK_CLOEXEC));
            if (!s)
                return;
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            peer = text;
            set_timeouts(s.get(), 60s);
            server_got = receive_pattern(s.get(), 1);
            (void)send_pattern(s.get(), TRANSFER, 2);
        });
        scope_guard join([&] { server.join(); });

        unique_fd client = socket_in(side::client, SOCK_STREAM);
        ASSERT_TRUE(client);
        set_timeouts(client.get(), 60s);
        ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0)
            << std::strerror(errno);
        ASSERT_TRUE(send_pattern(client.get(), TRANSFER, 1));
        ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
        EXPECT_EQ(receive_pattern(client.get(), 2), static_cast<long>(TRANSFER));
        join.dismiss();
        server.join();
        EXPECT_EQ(server_got.load(), static_cast<long>(TRANSFER));
        EXPECT_EQ(peer, TUNNEL_IP);
    }

    void TearDown() override {
        if (d) {
            EXPECT_EQ(d->stop(), 0);
            EXPECT_EQ(d->output().find("is not executable"), std::string::npos) << d->output();
        }
    }
};

class TunnelEndToEnd : public TunnelBed, public ::testing::WithParamInterface<const char*> {};

TEST_P(TunnelEndToEnd, PingsReachTheServerAndComeBack) {
    ASSERT_NO_FATAL_FAILURE(bring_up(GetParam(), {"--log-packets", "1"}));
    std::string out;
    EXPECT_EQ(in(side::client, std::string("ping -c 3 -i 0.2 -W 10 ") + netbed::server_ip, &out), 0)
        << out << gw->output() << d->output();
    EXPECT_EQ(
        in(side::client, std::string("ping -6 -c 3 -i 0.2 -W 10 ") + netbed::server_ip6, &out), 0)
        << out << gw->output() << d->output();
    // The echoes went through the gateway's tunnel end, not the bed's plain path.
    EXPECT_TRUE(gw->wait_event("packet", {{"src", TUNNEL_IP}, {"icmp", "8"}})) << gw->output();
    EXPECT_TRUE(gw->wait_event("packet", {{"src", TUNNEL_IP6}, {"icmp", "128"}})) << gw->output();
}

// Megabytes each way over one TCP connection from the client's tunnel address: many full
// packets, batched reads, both directions of the record stream.
TEST_P(TunnelEndToEnd, ATcpTransferGoesBothWaysIntact) {
    ASSERT_NO_FATAL_FAILURE(bring_up(GetParam()));
    ASSERT_NO_FATAL_FAILURE(transfer_both_ways());
}

// A resolver's query for a split domain, sent to the deployment's DNS server, reaches the
// domain's own server through the tunnel, and the answer comes back from the address the query
// was sent to.
TEST_P(TunnelEndToEnd, ADnsQueryForASplitDomainIsAnsweredByItsServer) {
    ASSERT_NO_FATAL_FAILURE(bring_up(GetParam()));
    unique_fd responder = socket_in(side::server, SOCK_DGRAM);
    ASSERT_TRUE(responder);
    sockaddr_in at = ipv4(netbed::server_ip, 53);
    ASSERT_EQ(bind(responder.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    std::string asked_from;
    std::thread server([&] {
        pollfd p{responder.get(), POLLIN, 0};
        if (poll(&p, 1, 60000) != 1)
            return;
        test::bytes q(1500);
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(responder.get(), q.data(), q.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0)
            return;
        q.resize(static_cast<size_t>(n));
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        asked_from = text;
        test::bytes r = dns_answer(q);
        (void)sendto(responder.get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     from_len);
    });
    scope_guard join([&] { server.join(); });

    unique_fd resolver = socket_in(side::client, SOCK_DGRAM);
    ASSERT_TRUE(resolver);
    test::dns_message m;
    m.id = 0x5151;
    m.names = {std::string("intranet.") + SPLIT_DOMAIN};
    test::bytes query = test::dns(m);
    sockaddr_in server_addr = ipv4(DNS_SERVER, 53);
    ASSERT_EQ(sendto(resolver.get(), query.data(), query.size(), 0,
                     reinterpret_cast<sockaddr*>(&server_addr), sizeof server_addr),
              static_cast<ssize_t>(query.size()));
    pollfd p{resolver.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1) << "no answer\n" << gw->output() << d->output();
    test::bytes reply(1500);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(resolver.get(), reply.data(), reply.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
    ASSERT_GT(n, 12);
    reply.resize(static_cast<size_t>(n));
    join.dismiss();
    server.join();
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, DNS_SERVER);
    EXPECT_EQ(ntohs(from.sin_port), 53);
    EXPECT_EQ(asked_from, TUNNEL_IP);
    EXPECT_EQ(reply, dns_answer(query));
}

// --- The device with offloads ---------------------------------------------------------------

sockaddr_storage address_of(const char* text, uint16_t port) {
    sockaddr_storage ss{};
    if (std::strchr(text, ':') != nullptr) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a->sin6_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, text, &a->sin_addr);
    }
    return ss;
}

socklen_t length_of(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A counter of the TCP or UDP line of /proc/net/snmp (or the IPv6 one of /proc/net/snmp6) of the
// calling thread's network namespace.
long snmp_counter(const std::string& line, const std::string& name) {
    std::ifstream in("/proc/self/net/snmp");
    std::string head, values;
    while (std::getline(in, head) && std::getline(in, values)) {
        if (head.rfind(line + ":", 0) != 0)
            continue;
        std::istringstream h(head), v(values);
        std::string key, value;
        while (h >> key && v >> value)
            if (key == name)
                return std::stol(value);
    }
    return -1;
}

// The checksum errors the kernel counted for TCP and UDP in one namespace.
long csum_errors(const std::string& ns_path) {
    test::netns_scope scope(ns_path);
    return snmp_counter("Tcp", "InCsumErrors") + snmp_counter("Udp", "InCsumErrors");
}

struct offload_case {
    const char* name;
    const char* protocol;
    bool v6;
    const char* refused;  // REFUSE_TUN_OFFLOADS for the daemon; null: the kernel takes them all
    const char* offloads; // the daemon's "Device offloads" line
};
void PrintTo(const offload_case& c, std::ostream* os) {
    *os << c.name;
}

class Offloads : public TunnelBed {
protected:
    const offload_case& c() const { return param; }
    offload_case param{};

    void up(const offload_case& p) {
        param = p;
        std::vector<std::string> env;
        if (p.refused != nullptr) {
            env.push_back(std::string("LD_PRELOAD=") + REFUSE_OFFLOADS_LIBRARY);
            env.push_back(std::string("REFUSE_TUN_OFFLOADS=") + p.refused);
            env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        }
        ASSERT_NO_FATAL_FAILURE(bring_up(p.protocol, {}, env));
        EXPECT_TRUE(d->wait_for(std::string("Device offloads: ") + p.offloads + "\n"))
            << d->output();
    }
    unique_fd socket_of(side s, int family, int type) {
        test::netns_scope scope(bed.ns_path(s));
        return unique_fd(socket(family, type | SOCK_CLOEXEC, 0));
    }
    const char* server() const { return param.v6 ? netbed::server_ip6 : netbed::server_ip; }
    int family() const { return param.v6 ? AF_INET6 : AF_INET; }
    // A listening TCP socket on the server; its address.
    unique_fd listen_on_server(sockaddr_storage* at) {
        unique_fd l = socket_of(side::server, family(), SOCK_STREAM);
        *at = address_of(server(), 0);
        if (!l || bind(l.get(), reinterpret_cast<sockaddr*>(at), length_of(*at)) != 0 ||
            listen(l.get(), 4) != 0)
            return unique_fd();
        socklen_t n = sizeof *at;
        getsockname(l.get(), reinterpret_cast<sockaddr*>(at), &n);
        return l;
    }
    unique_fd connect_from_client(const sockaddr_storage& at) {
        unique_fd s = socket_of(side::client, family(), SOCK_STREAM);
        if (!s)
            return s;
        set_timeouts(s.get(), 60s);
        if (connect(s.get(), reinterpret_cast<const sockaddr*>(&at), length_of(at)) != 0)
            return unique_fd();
        return s;
    }
};

class OffloadTransfer : public Offloads, public ::testing::WithParamInterface<offload_case> {};

// One write of 64 KiB (a single super-packet on the device), then 32 MiB each way over one
// connection: every byte arrives in order, and neither end's kernel counts a checksum error
// (the pieces cut from super-packets, and the super-packets merged for the device, carry right
// checksums).
TEST_P(OffloadTransfer, A64KiBWriteAnd32MiBEachWayArriveIntact) {
    constexpr size_t BIG = 32u << 20, FIRST = 64u << 10;
    ASSERT_NO_FATAL_FAILURE(up(GetParam()));
    long client_errors = csum_errors(bed.ns_path(side::client));
    long server_errors = csum_errors(bed.ns_path(side::server));
    sockaddr_storage at{};
    unique_fd listener = listen_on_server(&at);
    ASSERT_TRUE(listener);
    std::atomic<long> server_got{-2};
    std::thread server([&] {
        pollfd p{listener.get(), POLLIN, 0};
        if (poll(&p, 1, 60000) != 1)
            return;
        unique_fd s(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!s)
            return;
        set_timeouts(s.get(), 60s);
        server_got = receive_pattern(s.get(), 3);
        (void)send_pattern(s.get(), BIG, 4);
    });
    scope_guard join([&] { server.join(); });
    unique_fd client = connect_from_client(at);
    ASSERT_TRUE(client) << std::strerror(errno);
    std::vector<uint8_t> first(FIRST);
    for (size_t i = 0; i < FIRST; ++i)
        first[i] = pattern(i, 3);
    ASSERT_EQ(::send(client.get(), first.data(), first.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(FIRST));
    // The rest of the pattern after the first write.
    std::vector<uint8_t> buf(64 << 10);
    for (size_t done = FIRST; done < FIRST + BIG;) {
        size_t chunk = std::min(buf.size(), FIRST + BIG - done);
        for (size_t i = 0; i < chunk; ++i)
            buf[i] = pattern(done + i, 3);
        ssize_t w = ::send(client.get(), buf.data(), chunk, MSG_NOSIGNAL);
        ASSERT_GT(w, 0) << std::strerror(errno);
        done += static_cast<size_t>(w);
    }
    ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
    EXPECT_EQ(receive_pattern(client.get(), 4), static_cast<long>(BIG));
    join.dismiss();
    server.join();
    EXPECT_EQ(server_got.load(), static_cast<long>(FIRST + BIG));
    EXPECT_EQ(csum_errors(bed.ns_path(side::client)), client_errors);
    EXPECT_EQ(csum_errors(bed.ns_path(side::server)), server_errors);
}

const offload_case transfer_cases[] = {
    {"TlsIpv4", "tls", false, nullptr, "0x67"},
    {"TlsIpv6", "tls", true, nullptr, "0x67"},
    {"DtlsIpv4", "dtls", false, nullptr, "0x67"},
    {"DtlsIpv6", "dtls", true, nullptr, "0x67"},
    // The kernel takes checksums but no segmentation: every read is one packet.
    {"TlsChecksumsOnly", "tls", false, "66", "0x1"},
    // The kernel takes none: the plain device of old.
    {"TlsRefused", "tls", false, "7f", "0x0"},
    {"DtlsRefused", "dtls", true, "7f", "0x0"},
};

INSTANTIATE_TEST_SUITE_P(Tunnel, OffloadTransfer, ::testing::ValuesIn(transfer_cases),
                         [](const ::testing::TestParamInfo<offload_case>& i) {
                             return std::string(i.param.name);
                         });

class OffloadMix : public Offloads, public ::testing::WithParamInterface<offload_case> {};

// Two TCP flows and a UDP flow at once: the segments of the flows alternate on the device and in
// the records, and still every stream arrives whole and every datagram that arrives is as it
// was sent.
TEST_P(OffloadMix, TwoTcpFlowsAndAUdpFlowInterleavedArriveIntact) {
    constexpr size_t EACH = 8u << 20;
    constexpr int DATAGRAMS = 400;
    constexpr size_t DATAGRAM = 1200;
    ASSERT_NO_FATAL_FAILURE(up(GetParam()));
    sockaddr_storage at{};
    unique_fd listener = listen_on_server(&at);
    ASSERT_TRUE(listener);
    unique_fd udp_server = socket_of(side::server, family(), SOCK_DGRAM);
    sockaddr_storage udp_at = address_of(server(), 0);
    ASSERT_EQ(bind(udp_server.get(), reinterpret_cast<sockaddr*>(&udp_at), length_of(udp_at)), 0);
    socklen_t n = sizeof udp_at;
    getsockname(udp_server.get(), reinterpret_cast<sockaddr*>(&udp_at), &n);
    int rcv = 8 << 20;
    setsockopt(udp_server.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv);

    std::atomic<long> got[2] = {-2, -2};
    std::thread server([&] {
        std::vector<std::thread> readers;
        for (int k = 0; k < 2; ++k) {
            pollfd p{listener.get(), POLLIN, 0};
            if (poll(&p, 1, 60000) != 1)
                break;
            int s = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0)
                break;
            readers.emplace_back([s, &got] {
                unique_fd fd(s);
                set_timeouts(fd.get(), 60s);
                uint8_t seed = 0;
                if (::recv(fd.get(), &seed, 1, MSG_WAITALL) != 1 || seed > 1)
                    return;
                got[seed] = receive_pattern(fd.get(), static_cast<uint8_t>(10 + seed));
            });
        }
        for (std::thread& t : readers)
            t.join();
    });
    scope_guard join([&] { server.join(); });
    std::atomic<int> datagrams_ok{0}, datagrams_bad{0};
    std::thread udp_reader([&] {
        std::vector<uint8_t> b(2048);
        for (int i = 0; i < DATAGRAMS; ++i) {
            pollfd p{udp_server.get(), POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return;
            ssize_t r = ::recv(udp_server.get(), b.data(), b.size(), 0);
            bool ok = r == static_cast<ssize_t>(DATAGRAM);
            for (size_t j = 0; ok && j < DATAGRAM; ++j)
                ok = b[j] == pattern(j, b[0]);
            ++(ok ? datagrams_ok : datagrams_bad);
        }
    });
    std::vector<std::thread> senders;
    std::atomic<bool> sent_ok[2] = {false, false};
    for (uint8_t k = 0; k < 2; ++k)
        senders.emplace_back([&, k] {
            unique_fd c = connect_from_client(at);
            if (!c || ::send(c.get(), &k, 1, MSG_NOSIGNAL) != 1)
                return;
            sent_ok[k] = send_pattern(c.get(), EACH, static_cast<uint8_t>(10 + k));
            shutdown(c.get(), SHUT_WR);
            char x;
            (void)::recv(c.get(), &x, 1, 0); // the server's close
        });
    unique_fd udp_client = socket_of(side::client, family(), SOCK_DGRAM);
    std::vector<uint8_t> d(DATAGRAM);
    for (int i = 0; i < DATAGRAMS; ++i) {
        // The pattern's first byte is its seed: the receiver knows what the rest must be.
        auto seed = static_cast<uint8_t>(i);
        for (size_t j = 0; j < DATAGRAM; ++j)
            d[j] = pattern(j, seed);
        ASSERT_EQ(sendto(udp_client.get(), d.data(), d.size(), 0,
                         reinterpret_cast<const sockaddr*>(&udp_at), length_of(udp_at)),
                  static_cast<ssize_t>(DATAGRAM));
        std::this_thread::sleep_for(1ms); // pacing, so that the datagrams mix with the streams
    }
    for (std::thread& t : senders)
        t.join();
    udp_reader.join();
    join.dismiss();
    server.join();
    EXPECT_TRUE(sent_ok[0] && sent_ok[1]);
    EXPECT_EQ(got[0].load(), static_cast<long>(EACH));
    EXPECT_EQ(got[1].load(), static_cast<long>(EACH));
    // Datagrams may be lost where the streams fill a queue, as on any path; none is damaged.
    EXPECT_EQ(datagrams_bad.load(), 0);
    EXPECT_GE(datagrams_ok.load(), DATAGRAMS * 9 / 10);
}

const offload_case mix_cases[] = {
    {"TlsIpv4", "tls", false, nullptr, "0x67"},
    {"DtlsIpv6", "dtls", true, nullptr, "0x67"},
    {"DtlsRefused", "dtls", false, "7f", "0x0"},
};

INSTANTIATE_TEST_SUITE_P(Tunnel, OffloadMix, ::testing::ValuesIn(mix_cases),
                         [](const ::testing::TestParamInfo<offload_case>& i) {
                             return std::string(i.param.name);
                         });

// --- The DTLS socket on a system that limits its sockets ------------------------------------

struct socket_case {
    const char* name;
    std::vector<std::string> env; // for the preloaded limits
    const char* logged;           // the daemon's line on what the socket got
    const char* rcvbuf;           // the receive buffer the kernel reports for the socket (ss)
};
void PrintTo(const socket_case& c, std::ostream* os) {
    *os << c.name;
}

class SocketLimits : public TunnelBed, public ::testing::WithParamInterface<socket_case> {};

// The receive buffer is what the daemon asked for, past the system's cap on SO_RCVBUF, or, where
// it may not pass the cap, what the cap left, said in the log; either way the tunnel carries a
// transfer both ways.
TEST_P(SocketLimits, TheReceiveBufferIsWhatTheLogSaysAndTheTunnelCarries) {
    const socket_case& c = GetParam();
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + SOCKET_LIMITS_LIBRARY,
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    ASSERT_NO_FATAL_FAILURE(bring_up("dtls", {}, env));
    EXPECT_TRUE(d->wait_for(c.logged)) << d->output();
    std::string sockets;
    ASSERT_EQ(in(side::client, "ss -u -a -n -m", &sockets), 0);
    EXPECT_NE(sockets.find(std::string(",rb") + c.rcvbuf + ","), std::string::npos) << sockets;
    ASSERT_NO_FATAL_FAILURE(transfer_both_ways());
}

const socket_case socket_cases[] = {
    {"ForcedPastTheCap",
     {"CAP_RCVBUF=212992"},
     "DTLS receive buffer: 4194304 bytes (asked for 4194304)",
     "8388608"},
    {"CappedWhereItMayNotPass",
     {"CAP_RCVBUF=212992", "REFUSE_RCVBUFFORCE=1"},
     "DTLS receive buffer: 212992 bytes (asked for 4194304)",
     "425984"},
    // A kernel without the receive offload: datagrams come one by one.
    {"WithoutReceiveOffload",
     {"REFUSE_UDP_GRO=1"},
     "DTLS receive buffer: 4194304 bytes (asked for 4194304)",
     "8388608"},
};

INSTANTIATE_TEST_SUITE_P(Tunnel, SocketLimits, ::testing::ValuesIn(socket_cases),
                         [](const ::testing::TestParamInfo<socket_case>& i) {
                             return std::string(i.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Tunnel, TunnelEndToEnd, ::testing::Values("tls", "dtls"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param);
                         });

// --- Split DNS against real DNS servers -----------------------------------------------------

// Two dnsmasq servers in the server namespace, bound to bed addresses only and asking no one:
// the deployment's server (DNS_SERVER, which knows other.example) and the split domain's own
// (the server's address, which knows SPLIT_DOMAIN, with a name of 40 addresses whose answer
// does not fit 512 bytes).
constexpr const char* DNSMASQ = "/usr/sbin/dnsmasq";
constexpr int BIG_COUNT = 40;

void put_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

std::string big_address(int i) {
    return "10.93.0." + std::to_string(i + 1);
}

// The A records of a DNS answer (after one question), as address texts; its flags in *flags.
std::vector<std::string> a_records(const test::bytes& m, uint16_t* flags) {
    std::vector<std::string> out;
    if (m.size() < 12)
        return out;
    *flags = test::be16(m, 2);
    size_t p = 12;
    auto skip_name = [&] {
        while (p < m.size()) {
            if ((m[p] & 0xC0) == 0xC0) {
                p += 2;
                return;
            }
            if (m[p] == 0) {
                ++p;
                return;
            }
            p += 1 + m[p];
        }
    };
    for (uint16_t q = test::be16(m, 4); q > 0; --q) {
        skip_name();
        p += 4;
    }
    for (uint16_t a = test::be16(m, 6); a > 0 && p < m.size(); --a) {
        skip_name();
        if (p + 10 > m.size())
            break;
        uint16_t type = test::be16(m, p);
        uint16_t len = test::be16(m, p + 8);
        p += 10;
        if (p + len > m.size())
            break;
        if (type == 1 && len == 4) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &m[p], text, sizeof text);
            out.emplace_back(text);
        }
        p += len;
    }
    return out;
}

struct split_case {
    const char* name;
    const char* protocol;
    const char* refused; // REFUSE_TUN_OFFLOADS for the daemon; null: the device with offloads
    // The host's resolver is systemd-resolved (in the client namespace, on a bus of its own),
    // not a plain resolv.conf.
    bool resolved = false;
};
void PrintTo(const split_case& c, std::ostream* os) {
    *os << c.name;
}

class SplitDns : public TunnelBed, public ::testing::WithParamInterface<split_case> {
protected:
    test::temp_dir dir;
    std::unique_ptr<test::child_process> deployment_dns;
    std::unique_ptr<test::child_process> split_dns;

    std::unique_ptr<test::child_process> bus;
    std::unique_ptr<test::child_process> resolved;

    void SetUp() override {
        ASSERT_EQ(access(DNSMASQ, X_OK), 0) << "dnsmasq is needed (scripts/deps.sh)";
        if (GetParam().resolved) {
            ASSERT_NO_FATAL_FAILURE(start_resolved());
        }
        // The deployment's server lives beside the split one, reached through the gateway.
        ASSERT_EQ(in(side::server, std::string("ip addr add ") + DNS_SERVER + "/32 dev lo"), 0);
        ASSERT_EQ(in(side::gateway,
                     std::string("ip route add ") + DNS_SERVER + "/32 via " + netbed::server_ip),
                  0);
        std::string split_hosts = dir.path() + "/split.hosts";
        {
            std::ofstream h(split_hosts);
            h << "10.93.1.1 www." << SPLIT_DOMAIN << "\n";
            for (int i = 0; i < BIG_COUNT; ++i)
                h << big_address(i) << " big." << SPLIT_DOMAIN << "\n";
        }
        std::string other_hosts = dir.path() + "/other.hosts";
        std::ofstream(other_hosts) << "10.93.2.1 www.other.example\n";
        // Under systemd-resolved, which asks with EDNS, the large answer is truncated all the
        // same, so that resolved's own retry over TCP is what brings it.
        split_dns = start_dnsmasq(netbed::server_ip, split_hosts, "split",
                                  GetParam().resolved ? "--edns-packet-max=512" : "");
        deployment_dns = start_dnsmasq(DNS_SERVER, other_hosts, "deployment");
        ASSERT_TRUE(listening(netbed::server_ip)) << split_dns->output();
        ASSERT_TRUE(listening(DNS_SERVER)) << deployment_dns->output();
        const split_case& c = GetParam();
        std::vector<std::string> env;
        if (c.refused != nullptr) {
            env.push_back(std::string("LD_PRELOAD=") + REFUSE_OFFLOADS_LIBRARY);
            env.push_back(std::string("REFUSE_TUN_OFFLOADS=") + c.refused);
            env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        }
        ASSERT_NO_FATAL_FAILURE(bring_up(c.protocol, {}, env));
        ASSERT_TRUE(routed_through_tunnel(DNS_SERVER)) << d->output();
    }

    std::unique_ptr<test::child_process> start_dnsmasq(const char* address,
                                                       const std::string& hosts,
                                                       const std::string& name,
                                                       const std::string& extra = "") {
        test::child_options o;
        o.argv = {DNSMASQ,
                  "--keep-in-foreground",
                  "--conf-file=/dev/null",
                  "--no-resolv",
                  "--no-hosts",
                  "--no-poll",
                  "--bind-interfaces",
                  std::string("--listen-address=") + address,
                  "--port=53",
                  "--pid-file=",
                  "--user=root",
                  "--group=root",
                  "--log-queries",
                  "--log-facility=-",
                  "--addn-hosts=" + hosts};
        if (!extra.empty())
            o.argv.push_back(extra);
        o.netns = bed.ns(side::server);
        o.output = dir.path() + "/" + name + ".log";
        return std::make_unique<test::child_process>(o);
    }

    // systemd-resolved as the client's resolver: its files from Debian's package (never
    // installed), run in the client namespace with a bus of its own. The test process's mount
    // namespace is its own already; in it /run becomes a tmpfs (the beds' namespace files
    // carried over), so that the bus, resolved's runtime files and the service's record of its
    // links stay in here, and resolvectl joins /usr/bin through an overlay.
    void start_resolved() {
        std::string out;
        ASSERT_EQ(
            test::run(std::string("'") + CORVALE_SOURCE_DIR + "/scripts/resolved-files.sh'", &out),
            0)
            << "no systemd-resolved files:\n"
            << out;
        std::string files = out.substr(0, out.find_last_not_of('\n') + 1);
        files = files.substr(files.rfind('\n') + 1);
        // The beds' namespace files are a mount tree of their own under /run/netns: moved aside
        // and back onto the tmpfs whole. The place aside is no directory that is ever removed
        // with its contents: while it holds the tree, its files are the host's.
        char hold[] = "/tmp/corvale-netns.XXXXXX";
        ASSERT_NE(mkdtemp(hold), nullptr);
        scope_guard drop_hold([&] {
            (void)umount2(hold, MNT_DETACH);
            (void)rmdir(hold);
        });
        ASSERT_EQ(mount("/run/netns", hold, nullptr, MS_BIND | MS_REC, nullptr), 0)
            << std::strerror(errno);
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        ASSERT_EQ(mkdir("/run/netns", 0755), 0);
        ASSERT_EQ(mount(hold, "/run/netns", nullptr, MS_MOVE, nullptr), 0) << std::strerror(errno);
        std::string lower = "lowerdir=" + files + "/usr/bin:/usr/bin";
        ASSERT_EQ(mount("overlay", "/usr/bin", "overlay", MS_RDONLY, lower.c_str()), 0)
            << std::strerror(errno);
        // resolved drops to a user of its own.
        uid_t uid = 990;
        while (getpwuid(uid) != nullptr || getgrgid(uid) != nullptr)
            --uid;
        std::string id = std::to_string(uid);
        for (std::string db : {"passwd", "group"}) {
            std::string copy = dir.file(db);
            std::string line =
                db == "passwd" ? "systemd-resolve:x:" + id + ":" + id + "::/:/usr/sbin/nologin\n"
                               : "systemd-resolve:x:" + id + ":\n";
            put_file(copy, test::read_file("/etc/" + db) + line);
            ASSERT_EQ(mount(copy.c_str(), ("/etc/" + db).c_str(), nullptr, MS_BIND, nullptr), 0);
        }
        ASSERT_EQ(test::run("mkdir -p /run/dbus /run/systemd/resolve /run/systemd/resolved.conf.d"
                            " && chown " +
                            id + ":" + id + " /run/systemd/resolve"),
                  0);
        // Nothing but the bed's servers: no fallback servers, no multicast name resolution.
        put_file("/run/systemd/resolved.conf.d/bed.conf",
                 "[Resolve]\nFallbackDNS=\nLLMNR=no\nMulticastDNS=no\n");
        // The host's resolv.conf names resolved's stub (written in place: it is bound).
        std::ofstream(host.resolv_conf(), std::ios::trunc) << "nameserver 127.0.0.53\n";
        std::string bus_conf = dir.file("bus.conf");
        put_file(
            bus_conf,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>system</type>"
            "<listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
            "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>"
            "<allow send_type=\"method_return\"/><allow send_type=\"error\"/>"
            "<allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
            "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/>"
            "</policy></busconfig>\n");
        test::child_options b;
        b.argv = {"/usr/bin/dbus-daemon", "--config-file=" + bus_conf, "--nofork", "--nopidfile"};
        b.output = dir.file("bus.log");
        bus = std::make_unique<test::child_process>(b);
        for (auto end = std::chrono::steady_clock::now() + 30s;
             access("/run/dbus/system_bus_socket", F_OK) != 0 &&
             std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms)) {
        }
        test::child_options r;
        r.argv = {files + "/lib/systemd/systemd-resolved"};
        r.netns = bed.ns(side::client);
        r.output = dir.file("resolved.log");
        resolved = std::make_unique<test::child_process>(r);
        bool ready = false;
        for (auto end = std::chrono::steady_clock::now() + 30s;
             !ready && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
            ready = in(side::client, "resolvectl status >/dev/null 2>&1") == 0;
        ASSERT_TRUE(ready) << bus->output() << resolved->output();
    }

    // Waits until a server answers on TCP port 53 of address (dnsmasq binds when it is ready).
    bool listening(const char* address) {
        for (auto end = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
            std::string out;
            if (in(side::server, "ss -Htln 'sport = :53'", &out) == 0 &&
                out.find(std::string(address) + ":53") != std::string::npos)
                return true;
        }
        return false;
    }

    // One question over UDP from the client namespace, without EDNS; the answer.
    test::bytes ask_udp(const std::string& name, uint16_t id) {
        unique_fd s = socket_in(side::client, SOCK_DGRAM);
        test::dns_message m;
        m.id = id;
        m.names = {name};
        test::bytes q = test::dns(m);
        sockaddr_in to = ipv4(DNS_SERVER, 53);
        if (!s || sendto(s.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to) != static_cast<ssize_t>(q.size()))
            return {};
        pollfd p{s.get(), POLLIN, 0};
        if (poll(&p, 1, 30000) != 1)
            return {};
        test::bytes r(4096);
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n =
            recvfrom(s.get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0 || from.sin_addr.s_addr != to.sin_addr.s_addr)
            return {};
        r.resize(static_cast<size_t>(n));
        return r;
    }

    // One question over TCP to the deployment's server from the client namespace; the answer
    // (its length taken off), and the address the connection was made with in *peer.
    test::bytes ask_tcp(const std::string& name, uint16_t id, std::string* peer) {
        unique_fd s = socket_in(side::client, SOCK_STREAM);
        if (!s)
            return {};
        set_timeouts(s.get(), 30s);
        sockaddr_in to = ipv4(DNS_SERVER, 53);
        if (connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            return {};
        sockaddr_in got{};
        socklen_t got_len = sizeof got;
        getpeername(s.get(), reinterpret_cast<sockaddr*>(&got), &got_len);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &got.sin_addr, text, sizeof text);
        *peer = text;
        test::dns_message m;
        m.id = id;
        m.names = {name};
        test::bytes q = test::with_length(test::dns(m));
        if (::send(s.get(), q.data(), q.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(q.size()))
            return {};
        test::bytes r;
        uint8_t buf[4096];
        for (;;) {
            ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
            if (n <= 0)
                return {};
            r.insert(r.end(), buf, buf + n);
            if (r.size() >= 2 && r.size() >= 2u + test::be16(r, 0))
                break;
        }
        return test::bytes(r.begin() + 2, r.begin() + 2 + test::be16(r, 0));
    }

    // TCP connections the server namespace has taken so far.
    long tcp_opened_on_server() {
        test::netns_scope scope(bed.ns_path(side::server));
        return snmp_counter("Tcp", "PassiveOpens");
    }

    void TearDown() override {
        TunnelBed::TearDown();
        if (HasFailure() && resolved)
            ADD_FAILURE() << "resolved:\n" << resolved->output();
        if (HasFailure()) {
            ADD_FAILURE() << "split server:\n"
                          << (split_dns ? split_dns->output() : "") << "deployment server:\n"
                          << (deployment_dns ? deployment_dns->output() : "");
        }
    }
};

// Over UDP, as before: the split name's question goes to its own server.
TEST_P(SplitDns, AQuestionOverUdpIsAnsweredByTheSplitServer) {
    uint16_t flags = 0;
    std::vector<std::string> a =
        a_records(ask_udp(std::string("www.") + SPLIT_DOMAIN, 0x1111), &flags);
    EXPECT_EQ(a, std::vector<std::string>{"10.93.1.1"}) << d->output();
    a = a_records(ask_udp("www.other.example", 0x1112), &flags);
    EXPECT_EQ(a, std::vector<std::string>{"10.93.2.1"});
}

// Over TCP from the start: the connection to the deployment's server reaches the split server
// for a split name, and the deployment's server for any other.
TEST_P(SplitDns, AQuestionOverTcpIsAnsweredByTheServerOfItsDomain) {
    std::string peer;
    uint16_t flags = 0;
    std::vector<std::string> a =
        a_records(ask_tcp(std::string("www.") + SPLIT_DOMAIN, 0x2221, &peer), &flags);
    EXPECT_EQ(a, std::vector<std::string>{"10.93.1.1"}) << d->output();
    EXPECT_EQ(peer, DNS_SERVER);
    a = a_records(ask_tcp("www.other.example", 0x2222, &peer), &flags);
    EXPECT_EQ(a, std::vector<std::string>{"10.93.2.1"});
    // Both servers heard the connection from the client's tunnel address.
    EXPECT_NE(split_dns->output().find(std::string("from ") + TUNNEL_IP), std::string::npos)
        << split_dns->output();
    EXPECT_NE(deployment_dns->output().find(std::string("from ") + TUNNEL_IP), std::string::npos)
        << deployment_dns->output();
}

// A split answer too large for UDP comes truncated; its retry over TCP gets all of it from the
// split server.
TEST_P(SplitDns, ATruncatedSplitAnswerIsRetriedOverTcpWithTheSplitServer) {
    uint16_t flags = 0;
    std::string big = std::string("big.") + SPLIT_DOMAIN;
    test::bytes udp = ask_udp(big, 0x3331);
    ASSERT_FALSE(udp.empty()) << d->output();
    (void)a_records(udp, &flags);
    EXPECT_NE(flags & 0x0200, 0) << "not truncated: " << test::hex(udp);
    std::string peer;
    test::bytes tcp = ask_tcp(big, 0x3331, &peer);
    EXPECT_GT(tcp.size(), 512u);
    std::vector<std::string> a = a_records(tcp, &flags);
    EXPECT_EQ(flags & 0x020F, 0); // whole, no error
    std::sort(a.begin(), a.end());
    std::vector<std::string> want;
    for (int i = 0; i < BIG_COUNT; ++i)
        want.push_back(big_address(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(a, want) << d->output();
}

// The system resolver asks without EDNS and retries over TCP on truncation: it finds every
// address of the large split answer, and the small ones as before.
TEST_P(SplitDns, TheSystemResolverFindsEveryAddressOfALargeSplitAnswer) {
    // The deployment's DNS settings follow its site's READY: in resolv.conf, or on the tunnel's
    // link of resolved.
    std::string conf;
    const char* command = GetParam().resolved ? "resolvectl dns utun0" : "cat /etc/resolv.conf";
    std::string want = GetParam().resolved ? std::string(": ") + DNS_SERVER
                                           : std::string("nameserver ") + DNS_SERVER;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end && conf.find(want) == std::string::npos;
         std::this_thread::sleep_for(50ms))
        (void)in(side::client, command, &conf);
    ASSERT_NE(conf.find(want), std::string::npos) << conf << d->output();
    long opened = tcp_opened_on_server();
    std::string out;
    ASSERT_EQ(in(side::client, std::string("getent ahostsv4 big.") + SPLIT_DOMAIN, &out), 0)
        << out << d->output();
    for (int i = 0; i < BIG_COUNT; ++i)
        EXPECT_NE(out.find(big_address(i) + " "), std::string::npos) << big_address(i) << "\n"
                                                                     << out;
    // The whole answer came over TCP: the resolver's retry after the truncated one.
    EXPECT_GT(tcp_opened_on_server(), opened);
    ASSERT_EQ(in(side::client, std::string("getent ahostsv4 www.") + SPLIT_DOMAIN, &out), 0) << out;
    EXPECT_NE(out.find("10.93.1.1 "), std::string::npos) << out;
}

const split_case split_cases[] = {
    {"Tls", "tls", nullptr},
    {"Dtls", "dtls", nullptr},
    // The plain device: packets from the gateway are written one by one, never merged.
    {"TlsPlainDevice", "tls", "7f"},
    {"DtlsPlainDevice", "dtls", "7f"},
    {"TlsResolved", "tls", nullptr, true},
    {"DtlsResolved", "dtls", nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Tunnel, SplitDns, ::testing::ValuesIn(split_cases),
                         [](const ::testing::TestParamInfo<split_case>& i) {
                             return std::string(i.param.name);
                         });

} // namespace
