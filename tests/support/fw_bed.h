// The firewall tests' network: the shared test bed with one more link in the client namespace,
// named like the tunnel device, so that "outside the tunnel" and "through the tunnel" are two
// real paths. Everything the tests do to the firewall happens inside the client namespace; the
// machine's own firewall is never touched.
//
//   client                      gateway                  server
//   en0    10.91.1.2      ==    gw0 10.91.1.1  (allowed)  sv0 10.91.2.2 (blocked)
//          fd00:91:1::2             fd00:91:1::1              fd00:91:2::2
//   utun7  10.91.3.2/24   ==    tv0 10.91.3.1  (the tunnel's other end)
//
// On request, a host behind the client that the client forwards for (a container, a virtual
// machine): its own namespace, 10.91.4.2 on a link to fw0 10.91.4.1 in the client; the gateway
// namespace sends what goes back to it through the tunnel link.
#pragma once

#include <string>
#include <sys/types.h>

#include "netbed.h"

namespace test {

class fw_bed : public netbed {
public:
    static constexpr const char* tunnel = "utun7";
    static constexpr const char* allowed_ip = gateway_ip;
    static constexpr const char* blocked_ip = server_ip;
    static constexpr const char* allowed_ip6 = gateway_ip6;
    static constexpr const char* blocked_ip6 = server_ip6;
    static constexpr const char* tunnel_ip = "10.91.3.2";
    static constexpr const char* tunnel_peer_ip = "10.91.3.1";

    static constexpr const char* forwarded_ip = "10.91.4.2";

    // Throws std::runtime_error when the bed cannot be built.
    fw_bed();
    ~fw_bed();
    fw_bed(const fw_bed&) = delete;
    fw_bed& operator=(const fw_bed&) = delete;

    // Adds the host behind the client and lets the client forward for it. Throws
    // std::runtime_error when it cannot be built.
    void add_forwarded_host();
    // Path of the forwarded host's namespace file, for setns().
    [[nodiscard]] std::string forwarded_ns_path() const;

private:
    // "nb<pid>-<n>-f": named like the bed's own namespaces, so that a stale one goes with them.
    std::string forwarded_;
    bool forwarded_made_ = false;
};

// tcpdump on a link of a namespace: the packets its filter matches, one line each.
class capture {
public:
    // Throws std::runtime_error when tcpdump does not start.
    capture(const std::string& ns, const std::string& link, const std::string& filter);
    ~capture();
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    // Reads packet lines until one holds the text; every line read so far is kept.
    bool wait_for(const std::string& text) { return read_until(out_, text, seen_); }
    [[nodiscard]] size_t count(const std::string& text) const;
    [[nodiscard]] const std::string& seen() const { return seen_; }

private:
    static bool read_until(int fd, const std::string& text, std::string& into);
    void stop();

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string seen_;
};

// A socket made inside the namespace (it stays there whichever thread uses it); -1 on error.
[[nodiscard]] int socket_in(const std::string& ns_path, int domain, int type);

// A TCP connection from the namespace: true when it is established.
[[nodiscard]] bool tcp_connects(const std::string& ns_path, const char* address, int port);

// A TCP connection attempt that is not waited for: the socket (close it), or -1.
[[nodiscard]] int tcp_attempt(const std::string& ns_path, const char* address, int port);

// A UDP datagram sent from the namespace: true when the host let it out (a packet that the
// firewall drops on its way out fails the send at once).
[[nodiscard]] bool udp_sends(const std::string& ns_path, const char* address, int port);

// An ICMP echo request (a ping) sent from the namespace to an IPv4 address: true when the host
// let it out, as for udp_sends.
[[nodiscard]] bool ping_sends(const std::string& ns_path, const char* address);

// A TCP listener and a UDP socket on the port, for IPv4 and IPv6, in the namespace.
class listeners {
public:
    listeners(const std::string& ns_path, int port);
    ~listeners();
    listeners(const listeners&) = delete;
    listeners& operator=(const listeners&) = delete;
    // The source address of the next datagram to the IPv4 UDP socket; empty when none comes.
    [[nodiscard]] std::string udp_source();

private:
    int fds_[4] = {-1, -1, -1, -1};
};

} // namespace test
