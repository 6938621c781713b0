// Two network namespaces for the firewall tests: "client" holds the uplink en0 and a link named
// like the tunnel device; "server" is the other end of both. Everything the tests do to the
// firewall happens inside the client namespace; the machine's own firewall is never touched.
//
//   client                      server
//   en0    10.94.1.2/24    ==   sv0  10.94.1.1/24, 10.94.1.3/24
//          fd00:94:1::2/64           fd00:94:1::1/64, fd00:94:1::3/64
//   utun7  10.94.2.2/24    ==   tv0  10.94.2.1/24
#pragma once

#include <string>

#include <sys/socket.h>

namespace test {

class fw_bed {
public:
    static constexpr const char* tunnel = "utun7";
    static constexpr const char* allowed_ip = "10.94.1.1";
    static constexpr const char* blocked_ip = "10.94.1.3";
    static constexpr const char* tunnel_peer_ip = "10.94.2.1";
    static constexpr const char* tunnel_ip = "10.94.2.2";
    static constexpr const char* allowed_ip6 = "fd00:94:1::1";
    static constexpr const char* blocked_ip6 = "fd00:94:1::3";

    // Throws std::runtime_error when the namespaces cannot be made (whatever was made goes).
    fw_bed();
    ~fw_bed();
    fw_bed(const fw_bed&) = delete;
    fw_bed& operator=(const fw_bed&) = delete;

    [[nodiscard]] const std::string& client() const { return client_; }
    [[nodiscard]] const std::string& server() const { return server_; }

    // Runs a shell command in a namespace; its exit status, standard output into *out if given.
    int exec(const std::string& ns, const std::string& command, std::string* out = nullptr) const;

    // A socket made inside the namespace (it stays there whichever thread uses it); -1 on error.
    [[nodiscard]] static int socket_in(const std::string& ns, int domain, int type);

private:
    std::string client_;
    std::string server_;
};

// Puts the calling thread into a network namespace while it lives: the commands it starts
// meanwhile run there.
class in_netns {
public:
    explicit in_netns(const std::string& ns);
    ~in_netns();
    in_netns(const in_netns&) = delete;
    in_netns& operator=(const in_netns&) = delete;

private:
    int original_ = -1;
};

// A TCP connection attempt from the client namespace: true when it is established. A packet
// that the firewall drops on its way out fails the attempt at once (EPERM).
[[nodiscard]] bool tcp_connects(const std::string& ns, const char* address, int port);

// A TCP connection attempt that is not waited for: the socket (close it), or -1.
[[nodiscard]] int tcp_attempt(const std::string& ns, const char* address, int port);

// A UDP datagram sent from the namespace: true when the host let it out.
[[nodiscard]] bool udp_sends(const std::string& ns, const char* address, int port);

// A TCP listener and a UDP socket on the port, for IPv4 and IPv6, in the namespace.
class listeners {
public:
    listeners(const std::string& ns, int port);
    ~listeners();
    listeners(const listeners&) = delete;
    listeners& operator=(const listeners&) = delete;
    // The source address of the next datagram to the UDP socket (IPv4); empty when none comes.
    [[nodiscard]] std::string udp_source();

private:
    int fds_[4] = {-1, -1, -1, -1};
};

} // namespace test
