/*
 * Builds on the network test bed for firewall tests. The constructor adds a veth pair that stands
 * for the tunnel between the client and gateway namespaces, and `add_forwarded_host` can add a
 * third namespace routed through the client. `capture` runs tcpdump in a namespace and waits for
 * its output. The probe helpers make sockets inside a namespace by path, then connect or send from
 * the calling thread. `listeners` binds TCP and UDP on both families to one port, to receive what
 * gets through.
 */
#include "fw_bed.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

namespace {

// IPv4 is tried first, then IPv6; `*len` is set to the size of the matching address struct. Text
// that is neither throws.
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

// Runs a shell command in the test's own namespace; its exit status, output into *out.
int run_shell(const std::string& command, std::string* out) {
    // Standard error is merged into the output. The result is -1 when popen fails or the shell did
    // not exit normally.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// The tunnel end stays in the client namespace and its peer tv0 is created straight in the gateway
// namespace. Any failing step throws with the combined output of both commands.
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

// Only the forwarded namespace is removed here, and only once it was made.
fw_bed::~fw_bed() {
    if (forwarded_made_) {
        std::string out;
        (void)run_shell("ip netns del " + forwarded_, &out);
    }
}

void fw_bed::add_forwarded_host() {
    const std::string& c = ns(side::client);
    // The forwarded namespace is named after the client's with its last character replaced by "f".
    // `forwarded_made_` is set right after creation, so a later failing step still has it removed.
    forwarded_ = c.substr(0, c.size() - 1) + "f";
    std::string out;
    if (run_shell("ip netns add " + forwarded_, &out) != 0)
        throw std::runtime_error("cannot add the forwarded host: " + out);
    forwarded_made_ = true;
    const std::string f = "ip netns exec " + forwarded_ + " ";
    if (run_shell("ip link add fw0 netns " + c + " type veth peer name eth0 netns " + forwarded_,
                  &out) != 0 ||
        exec(side::client,
             "ip addr add 10.91.4.1/24 dev fw0 && ip link set fw0 up && "
             "sysctl -qw net.ipv4.ip_forward=1",
             &out) != 0 ||
        run_shell(f + "ip link set lo up && " + f + "ip addr add " + forwarded_ip +
                      "/24 dev eth0 && " + f + "ip link set eth0 up && " + f +
                      "ip route add default via 10.91.4.1",
                  &out) != 0 ||
        exec(side::gateway, "ip route add 10.91.4.0/24 via 10.91.3.2 dev tv0", &out) != 0)
        throw std::runtime_error("cannot build the forwarded host: " + out);
}

std::string fw_bed::forwarded_ns_path() const {
    return "/var/run/netns/" + forwarded_;
}

capture::capture(const std::string& ns, const std::string& link, const std::string& filter) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // tcpdump runs with `-l` and `-U`, so output is not held back. Its "listening on" notice
        // on standard error marks the moment capture has started.
        execlp("ip", "ip", "netns", "exec", ns.c_str(), "tcpdump", "-i", link.c_str(), "-n", "-l",
               "-U", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    std::string text;
    if (!read_until(err_, "listening on", text)) {
        stop();
        throw std::runtime_error("tcpdump did not start: " + text);
    }
}

capture::~capture() {
    stop();
}

// Idempotent: the pid and both descriptors are set to -1, so the destructor after an explicit stop
// does nothing more.
void capture::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (out_ >= 0)
        close(out_);
    if (err_ >= 0)
        close(err_);
    out_ = err_ = -1;
}

// Occurrences may overlap because each search resumes one past the last match: "aa" in "aaa"
// counts 2.
size_t capture::count(const std::string& text) const {
    size_t n = 0;
    for (size_t pos = seen_.find(text); pos != std::string::npos; pos = seen_.find(text, pos + 1))
        ++n;
    return n;
}

// Output accumulates in `into` across reads. Time-out, end of file or a read error returns false
// with what came so far.
bool capture::read_until(int fd, const std::string& text, std::string& into) {
    while (into.find(text) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // A safety net only: the line is due as soon as the packet is on the link.
        if (poll(&p, 1, 30000) != 1)
            return false;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        into.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The namespace is entered on a short-lived thread, so the caller's thread never changes
// namespace. A socket keeps the namespace it was made in, so the descriptor works from here. A
// failure to enter or create leaves -1.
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

// Success means the connection completed, either at once or within the poll, with `SO_ERROR`
// clear. Refusal, time-out or a setup error gives false.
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

// The non-blocking connect is only started and its result ignored. The caller owns the returned
// descriptor and closes it.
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

// A raw ICMP socket, IPv4 only, so the address must be IPv4. The echo id is the process id.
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
    // Folding adds the carries back into the low 16 bits: 0x1fffe becomes 0xfffe + 1 = 0xffff. The
    // second fold takes any carry the first one made.
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    echo.checksum = static_cast<uint16_t>(~sum);
    bool ok = sendto(fd, &echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&ss), len) ==
              static_cast<ssize_t>(sizeof echo);
    close(fd);
    return ok;
}

// Slot i holds family i/2 and TCP for even i. So `fds_` is {TCP4, UDP4, TCP6, UDP6}.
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
        // `IPV6_V6ONLY` keeps the IPv6 sockets off IPv4, so both families can bind the same port.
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

// Waits on the IPv4 UDP socket only. Returns the sender's address as text, or empty on time-out or
// a receive error.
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
