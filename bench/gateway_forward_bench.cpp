// Throughput of the test gateway's forwarding mode in the network test bed, both ways, over TLS
// and DTLS: a client in the client namespace (this process) and UDP traffic to and from the
// server namespace through the gateway's tun device. Reports what arrived and how much of one
// core the gateway used for it, so that a tunnel benchmark can tell whether the gateway is what
// limits it. Usage: gateway_forward_bench [seconds per run (default 3)]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway_runner.h"
#include "netbed.h"
#include "tls_client.h"
#include "wire.h"

namespace {

using clock_type = std::chrono::steady_clock;
using test::netbed;
using side = netbed::side;

constexpr const char* client_tunnel_ip = "10.92.0.2";
constexpr uint16_t port = 9000;
constexpr size_t payload = 1400;

// CPU seconds the process has used so far (user time alone with user_only).
double cpu_seconds(pid_t pid, bool user_only = false) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    if (p == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    size_t i = p + 2;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        fields.push_back(s.substr(i, j - i));
        if (j == std::string::npos)
            break;
        i = j + 1;
    }
    // Fields 14 and 15 of the file (utime, stime), counted from the state field as 3.
    double ticks = std::stod(fields.at(11)) + (user_only ? 0.0 : std::stod(fields.at(12)));
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// An IPv4 UDP packet from the client's tunnel address to the server, checksum 0 (none).
gw::bytes udp_packet() {
    gw::bytes p(20 + 8 + payload, 0x5a);
    size_t total = p.size();
    std::memset(p.data(), 0, 28);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 17;
    inet_pton(AF_INET, client_tunnel_ip, &p[12]);
    inet_pton(AF_INET, netbed::server_ip, &p[16]);
    uint16_t h = gw::checksum_fold(gw::checksum_add(gw::byte_view(p).first(20)));
    p[10] = static_cast<uint8_t>(h >> 8);
    p[11] = static_cast<uint8_t>(h);
    p[20] = static_cast<uint8_t>(port >> 8);
    p[21] = static_cast<uint8_t>(port);
    p[22] = static_cast<uint8_t>(port >> 8);
    p[23] = static_cast<uint8_t>(port);
    p[24] = static_cast<uint8_t>((8 + payload) >> 8);
    p[25] = static_cast<uint8_t>(8 + payload);
    return p;
}

int udp_socket(const std::string& ns_path, const char* bind_ip) {
    test::netns_scope in(ns_path);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, bind_ip, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The gateway's CPU use over a run: all of it, and its user part (the rest is the kernel's
// work on its system calls: tun device, sockets, and the forwarding they start).
struct cpu_meter {
    pid_t pid;
    double all0 = cpu_seconds(pid), user0 = cpu_seconds(pid, true);
    [[nodiscard]] double all() const { return cpu_seconds(pid) - all0; }
    [[nodiscard]] double user() const { return cpu_seconds(pid, true) - user0; }
};

void report(const char* what, uint64_t bytes, double seconds, const cpu_meter& m) {
    double gbit = static_cast<double>(bytes) * 8 / seconds / 1e9;
    double cpu = m.all(), user = m.user();
    auto per_core = [&](double c) {
        return c > 0 ? static_cast<double>(bytes) * 8 / c / 1e9 : 0.0;
    };
    std::printf("%-26s %6.2f Gbit/s delivered; gateway CPU %5.1f%% of a core, user %5.1f%%; "
                "Gbit/s per gateway core %6.2f, per core of user time %6.2f\n",
                what, gbit, 100 * cpu / seconds, 100 * user / seconds, per_core(cpu),
                per_core(user));
}

void run(bool dtls, double seconds, netbed& bed, test::gateway_process& gw) {
    test::tls_client_options o;
    o.address = netbed::gateway_ip;
    o.port = 443;
    o.dtls = dtls;
    o.cert_file = gw.pem("client");
    o.key_file = gw.key("client");
    o.ca_file = gw.pem("ca");
    o.netns_path = bed.ns_path(side::client);
    test::tls_client c(o);
    std::string err;
    if (!c.connect(&err) || !c.read_control(gw::st_rules_in_place)) {
        std::fprintf(stderr, "connect: %s\n", err.c_str());
        std::exit(1);
    }
    const gw::bytes packet = udp_packet();
    const char* name = dtls ? "DTLS" : "TLS";

    // Client to server: records of packets back to back (one packet per record over DTLS).
    int server = udp_socket(bed.ns_path(side::server), netbed::server_ip);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> done{false};
    std::thread counter([&] {
        std::vector<char> buf(65536);
        while (!done) {
            ssize_t n = recv(server, buf.data(), buf.size(), 0);
            if (n > 0)
                received += static_cast<uint64_t>(n) + 28;
        }
    });
    gw::bytes record;
    size_t per_record = dtls ? 1 : gw::record_max / packet.size();
    for (size_t i = 0; i < per_record; ++i)
        record.insert(record.end(), packet.begin(), packet.end());
    cpu_meter m1{gw.pid()};
    auto t0 = clock_type::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    while (clock_type::now() < end)
        for (int i = 0; i < 64; ++i)
            c.write(record);
    uint64_t before_drain = received;
    for (int i = 0; i < 50; ++i) { // until the counts settle
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (received == before_drain)
            break;
        before_drain = received;
    }
    double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
    report((std::string(name) + ", client to server").c_str(), received, elapsed, m1);
    done = true;
    counter.join();
    close(server);

    // Server to client: a UDP flood to the client's tunnel address.
    int sender = udp_socket(bed.ns_path(side::server), netbed::server_ip);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, client_tunnel_ip, &to.sin_addr);
    std::atomic<bool> sending{true};
    std::thread flood([&] {
        std::vector<char> data(payload, 0x33);
        mmsghdr msgs[64];
        iovec iov[64];
        for (int i = 0; i < 64; ++i) {
            iov[i] = {data.data(), data.size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof to;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        while (sending)
            sendmmsg(sender, msgs, 64, 0);
    });
    uint64_t got = 0;
    cpu_meter m2{gw.pid()};
    t0 = clock_type::now();
    end = t0 + std::chrono::duration<double>(seconds);
    while (clock_type::now() < end) {
        std::optional<test::byte_vec> r = c.read(std::chrono::milliseconds(500));
        if (r && !r->empty() && (*r)[0] != 0xFA)
            got += r->size();
    }
    elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
    report((std::string(name) + ", server to client").c_str(), got, elapsed, m2);
    sending = false;
    flood.join();
    close(sender);
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    netbed bed;
    test::gateway_config cfg;
    cfg.netns = bed.ns(side::gateway);
    cfg.tls = {std::string(netbed::gateway_ip) + ":443"};
    cfg.dtls = {std::string(netbed::gateway_ip) + ":443"};
    std::string tun = "gwb" + std::to_string(getpid() % 100000);
    cfg.args = {"--tun", tun, "--tun-route", "10.92.0.0/16"};
    test::gateway_process gw(cfg);
    if (!gw.started()) {
        std::fprintf(stderr, "%s", gw.output().c_str());
        return 1;
    }
    std::printf("packets of %zu bytes (IPv4/UDP), AES-256-GCM, %.1f s per run\n", payload + 28,
                seconds);
    run(false, seconds, bed, gw);
    run(true, seconds, bed, gw);
    return 0;
}
