// The firewall tests' network: the shared test bed with one more link in the client namespace,
// named like the tunnel device, so that "outside the tunnel" and "through the tunnel" are two
// real paths. Everything the tests do to the firewall happens inside the client namespace; the
// machine's own firewall is never touched.
//
//   client                      gateway                  server
//   en0    10.91.1.2      ==    gw0 10.91.1.1  (allowed)  sv0 10.91.2.2 (blocked)
//          fd00:91:1::2             fd00:91:1::1              fd00:91:2::2
//   utun7  10.91.3.2/24   ==    tv0 10.91.3.1  (the tunnel's other end)
#pragma once

#include <string>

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

    // Throws std::runtime_error when the bed cannot be built.
    fw_bed();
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
