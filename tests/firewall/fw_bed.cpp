/*
 * Builds two Linux network namespaces joined by two veth pairs, by running ip and sysctl through a
 * shell, and deletes them again on destruction. Helpers run shell commands inside a namespace.
 * They make sockets that belong to a namespace by creating them on a short-lived thread that has
 * entered it, and they probe TCP and UDP reachability from there. in_netns moves the calling
 * thread into a namespace for its lifetime and then back. listeners binds TCP and UDP sockets of
 * both families in a namespace. Namespace names carry the pid and a per-process counter, so a
 * later construction can find and delete the beds of dead processes.
 */
#include "fw_bed.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

namespace {

// popen runs the command through /bin/sh with standard error merged into the pipe. All output is
// read before pclose, so the child never blocks on a full pipe. Returns the exit status, or -1
// when popen fails or the child did not exit normally (for instance, when it was killed by a
// signal).
int run_shell(const std::string& command, std::string* out) {
    std::string text = command + " 2>&1";
    FILE* p = popen(text.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    std::string got;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        got.append(buf, n);
    int rc = pclose(p);
    if (out != nullptr)
        *out = got;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Beds of processes that died without their destructor.
void remove_stale_beds() {
    // ip netns add places namespace handles here; when the directory is absent there is nothing to
    // remove.
    DIR* d = opendir("/run/netns");
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d)) {
        int pid = 0, n = 0;
        char side = 0;
        // A name such as "fwc1234n0" parses to side 'c', pid 1234 and n 0; every entry not of this
        // shape is skipped.
        if (std::sscanf(e->d_name, "fw%c%dn%d", &side, &pid, &n) != 3 ||
            (side != 'c' && side != 's'))
            continue;
        // Signal 0 only probes. The bed is kept when the process exists or when the probe fails
        // for another reason such as EPERM, so only a pid with no process (ESRCH) counts as dead.
        if (kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        run_shell(std::string("ip netns del ") + e->d_name, nullptr);
    }
    closedir(d);
}

// Tries IPv4 first, then IPv6, and sets *len to the size of the concrete structure that connect,
// bind and sendto need; text that neither parses throws. The cast keeps only the low 16 bits of
// port.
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
    // Shared by every bed in the process and atomic, so beds made on different threads still get
    // distinct numbers.
    static std::atomic<int> counter{0};
    remove_stale_beds();
    int n = counter++;
    // For example, pid 4242 and the second bed give fwc4242n1 and fws4242n1, the shape
    // remove_stale_beds parses.
    client_ = "fwc" + std::to_string(getpid()) + "n" + std::to_string(n);
    server_ = "fws" + std::to_string(getpid()) + "n" + std::to_string(n);
    const std::string c = client_, s = server_;
    // With set -e the script stops at the first failing command. DAD is turned off and addresses
    // get nodad, so IPv6 addresses are usable at once instead of tentative. Each veth peer is
    // created straight into the server namespace.
    const std::string script =
        "set -e; ip netns add " + c + "; ip netns add " + s + "; ip -n " + c +
        " link set lo up; ip -n " + s + " link set lo up" + "; ip netns exec " + c +
        " sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0" +
        "; ip netns exec " + s +
        " sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0" +
        "; ip -n " + c + " link add en0 type veth peer name sv0 netns " + s + "; ip -n " + c +
        " link add utun7 type veth peer name tv0 netns " + s + "; ip -n " + c +
        " addr add 10.94.1.2/24 dev en0" + "; ip -n " + c +
        " addr add fd00:94:1::2/64 dev en0 nodad" + "; ip -n " + c +
        " addr add 10.94.2.2/24 dev utun7" + "; ip -n " + s +
        " addr add 10.94.1.1/24 dev sv0; ip -n " + s + " addr add 10.94.1.3/24 dev sv0" +
        "; ip -n " + s + " addr add fd00:94:1::1/64 dev sv0 nodad; ip -n " + s +
        " addr add fd00:94:1::3/64 dev sv0 nodad" + "; ip -n " + s +
        " addr add 10.94.2.1/24 dev tv0" + "; ip -n " + c + " link set en0 up; ip -n " + c +
        " link set utun7 up" + "; ip -n " + s + " link set sv0 up; ip -n " + s + " link set tv0 up";
    std::string out;
    // On failure both deletes run whichever namespace exists, their errors ignored, and the
    // script's output goes into the exception.
    if (run_shell(script, &out) != 0) {
        run_shell("ip netns del " + c + "; ip netns del " + s, nullptr);
        throw std::runtime_error("cannot make the test namespaces: " + out);
    }
}

fw_bed::~fw_bed() {
    run_shell("ip netns del " + client_ + "; ip netns del " + server_, nullptr);
}

int fw_bed::exec(const std::string& ns, const std::string& command, std::string* out) const {
    // Wraps the command in single quotes for sh -c and turns each ' into '\'' (close, escaped
    // quote, reopen). For example, echo 'a' becomes 'echo '\''a'\''' and reaches the inner shell
    // unchanged.
    std::string quoted = "'";
    for (char ch : command)
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted += "'";
    return run_shell("ip netns exec " + ns + " sh -c " + quoted, out);
}

int fw_bed::socket_in(const std::string& ns, int domain, int type) {
    int fd = -1;
    // setns with CLONE_NEWNET moves only the calling thread, so the switch happens on a throwaway
    // thread. The socket keeps the namespace it was made in after that thread ends. fd stays -1 if
    // open, setns or socket fails, and it is read only after join.
    std::thread t([&] {
        int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0)
            return;
        if (setns(nsfd, CLONE_NEWNET) == 0)
            fd = socket(domain, type | SOCK_CLOEXEC, 0);
        close(nsfd);
    });
    t.join();
    return fd;
}

in_netns::in_netns(const std::string& ns) {
    // Saves the calling thread's own namespace, not the process's, so the destructor can move this
    // thread back.
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // On any failure both descriptors are closed before throwing, and the thread stays where it
    // was.
    if (original_ < 0 || nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
        if (nsfd >= 0)
            close(nsfd);
        if (original_ >= 0)
            close(original_);
        throw std::runtime_error("cannot enter network namespace " + ns);
    }
    close(nsfd);
}

in_netns::~in_netns() {
    if (setns(original_, CLONE_NEWNET) != 0)
        std::abort(); // the rest of the process must never run in a test namespace
    close(original_);
}

bool tcp_connects(const std::string& ns, const char* address, int port) {
    socklen_t len = 0;
    sockaddr_storage ss = address_of(address, port, &len);
    // Non-blocking, so connect reports EINPROGRESS instead of waiting.
    int fd = fw_bed::socket_in(ns, ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd < 0)
        return false;
    bool ok = false;
    // Any errno other than EINPROGRESS, such as EPERM from a drop on the way out, leaves ok false.
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        // A safety net only: the peer is a local namespace and answers at once.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 20000) == 1) {
            int err = 0;
            socklen_t elen = sizeof err;
            // Once the socket is writable, SO_ERROR holds the outcome; a refused connection leaves
            // err nonzero.
            ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
        }
    }
    close(fd);
    return ok;
}

int tcp_attempt(const std::string& ns, const char* address, int port) {
    socklen_t len = 0;
    sockaddr_storage ss = address_of(address, port, &len);
    int fd = fw_bed::socket_in(ns, ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd >= 0)
        (void)connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    return fd;
}

bool udp_sends(const std::string& ns, const char* address, int port) {
    socklen_t len = 0;
    sockaddr_storage ss = address_of(address, port, &len);
    int fd = fw_bed::socket_in(ns, ss.ss_family, SOCK_DGRAM);
    if (fd < 0)
        return false;
    const char probe[] = "probe";
    // True means the kernel took the whole datagram for sending, not that it arrived.
    bool ok = sendto(fd, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&ss), len) ==
              static_cast<ssize_t>(sizeof probe);
    close(fd);
    return ok;
}

listeners::listeners(const std::string& ns, int port) {
    const int families[2] = {AF_INET, AF_INET6};
    // i/2 picks the family and i%2 the type, so fds_ holds IPv4 TCP, IPv4 UDP, IPv6 TCP and IPv6
    // UDP in that order; udp_source reads fds_[1].
    for (int i = 0; i < 4; ++i) {
        int family = families[i / 2];
        int type = i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM;
        int fd = fw_bed::socket_in(ns, family, type);
        if (fd < 0)
            throw std::runtime_error("no socket in " + ns);
        fds_[i] = fd;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Keeps the IPv6 wildcard socket from also claiming IPv4 on the same port, where the IPv4
        // socket is already bound.
        if (family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        socklen_t len = 0;
        sockaddr_storage ss = address_of(family == AF_INET ? "0.0.0.0" : "::", port, &len);
        // Datagram sockets are only bound; stream sockets also listen, with a backlog of 64.
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            (type == SOCK_STREAM && listen(fd, 64) != 0))
            throw std::runtime_error("cannot listen in " + ns + ": " + std::strerror(errno));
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
    // The payload is cut to 64 bytes, since only the sender matters.
    if (recvfrom(fds_[1], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
        return "";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return text;
}

} // namespace test
