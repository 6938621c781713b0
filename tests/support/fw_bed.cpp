#include "fw_bed.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

namespace {

sockaddr_storage address_of(const char* text, int port, socklen_t* len) {
    sockaddr_storage ss{};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *in;
    } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *in6;
    } else {
        throw std::runtime_error(std::string("bad address ") + text);
    }
    return ss;
}

} // namespace

fw_bed::fw_bed() {
    std::string out;
    std::string link = std::string("ip link add ") + tunnel + " type veth peer name tv0 netns " +
                       ns(side::gateway) + " && ip addr add " + tunnel_ip + "/24 dev " + tunnel +
                       " && ip link set " + tunnel + " up";
    if (exec(side::client, link, &out) != 0 ||
        exec(side::gateway,
             // The link stands for a point-to-point tunnel: its far end answers for every
             // address behind it.
             std::string("ip addr add ") + tunnel_peer_ip +
                 "/24 dev tv0 && sysctl -qw net.ipv4.conf.tv0.proxy_arp=1 && ip link set tv0 up",
             &out) != 0)
        throw std::runtime_error("cannot add the tunnel link: " + out);
}

int socket_in(const std::string& ns_path, int domain, int type) {
    int fd = -1;
    std::thread t([&] {
        try {
            netns_scope in(ns_path);
            fd = socket(domain, type | SOCK_CLOEXEC, 0);
        } catch (const std::exception&) {
        }
    });
    t.join();
    return fd;
}

bool tcp_connects(const std::string& ns_path, const char* address, int port) {
    socklen_t len = 0;
    sockaddr_storage ss = address_of(address, port, &len);
    int fd = socket_in(ns_path, ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd < 0)
        return false;
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        // A safety net only: the peer is a local namespace and answers at once.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 20000) == 1) {
            int err = 0;
            socklen_t elen = sizeof err;
            ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
        }
    }
    close(fd);
    return ok;
}

int tcp_attempt(const std::string& ns_path, const char* address, int port) {
    socklen_t len = 0;
    sockaddr_storage ss = address_of(address, port, &len);
    int fd = socket_in(ns_path, ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd >= 0)
        (void)connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    return fd;
}

bool udp_sends(const std::string& ns_path, const char* address, int port) {
    socklen_t len = 0;
    sockaddr_storage ss = address_of(address, port, &len);
    int fd = socket_in(ns_path, ss.ss_family, SOCK_DGRAM);
    if (fd < 0)
        return false;
    const char probe[] = "probe";
    bool ok = sendto(fd, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&ss), len) ==
              static_cast<ssize_t>(sizeof probe);
    close(fd);
    return ok;
}

bool ping_sends(const std::string& ns_path, const char* address) {
    socklen_t len = 0;
    sockaddr_storage ss = address_of(address, 0, &len);
    int fd = -1;
    std::thread t([&] {
        try {
            netns_scope in(ns_path);
            fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        } catch (const std::exception&) {
        }
    });
    t.join();
    if (fd < 0)
        return false;
    icmphdr echo{};
    echo.type = ICMP_ECHO;
    echo.un.echo.id = htons(static_cast<uint16_t>(getpid()));
    echo.un.echo.sequence = htons(1);
    // The Internet checksum of the 8-byte header alone.
    uint16_t words[4];
    std::memcpy(words, &echo, sizeof words);
    uint32_t sum = 0;
    for (uint16_t w : words)
        sum += w;
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    echo.checksum = static_cast<uint16_t>(~sum);
    bool ok = sendto(fd, &echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&ss), len) ==
              static_cast<ssize_t>(sizeof echo);
    close(fd);
    return ok;
}

listeners::listeners(const std::string& ns_path, int port) {
    const int families[2] = {AF_INET, AF_INET6};
    for (int i = 0; i < 4; ++i) {
        int family = families[i / 2];
        int type = i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM;
        int fd = socket_in(ns_path, family, type);
        if (fd < 0)
            throw std::runtime_error("no socket in " + ns_path);
        fds_[i] = fd;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        socklen_t len = 0;
        sockaddr_storage ss = address_of(family == AF_INET ? "0.0.0.0" : "::", port, &len);
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            (type == SOCK_STREAM && listen(fd, 64) != 0))
            throw std::runtime_error("cannot listen in " + ns_path + ": " + std::strerror(errno));
    }
}

listeners::~listeners() {
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
}

std::string listeners::udp_source() {
    pollfd p{fds_[1], POLLIN, 0};
    // A safety net only: the datagram is due at once.
    if (poll(&p, 1, 20000) != 1)
        return "";
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (recvfrom(fds_[1], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
        return "";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return text;
}

} // namespace test
