// A network test bed: three network namespaces, "client", "gateway" and "server", joined by veth
// pairs with private addresses, so that a daemon, the test gateway and a server can exchange
// real traffic without touching the machine's own interfaces, routes or firewall.
//
//   client ns                gateway ns                     server ns
//   uplink (default "en0") == gw0         gw1           ==  sv0
//   10.91.1.2/24              10.91.1.1/24 10.91.2.1/24      10.91.2.2/24
//   fd00:91:1::2/64           fd00:91:1::1/64 fd00:91:2::1/64 fd00:91:2::2/64
//
// The client's default routes go to the gateway namespace, the server's too; the gateway
// namespace forwards between its links. Addresses are the same in every bed: they only exist
// inside its namespaces. Namespace names carry the process id and a counter, and a new bed first
// removes the beds of processes that no longer run, so that a crashed test leaves nothing behind
// for long.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace test {

struct netbed_options {
    // Name of the client's uplink, the way a host interface is named.
    std::string uplink = "en0";
    // Also IPv6 addresses and routes (with duplicate address detection off, so they are usable
    // at once).
    bool ipv6 = true;
    // Write a resolv.conf for the client namespace in /etc/netns/<name>/, which "ip netns exec"
    // binds over /etc/resolv.conf in a mount namespace of its own. Empty: none.
    std::string client_resolv_conf;
};

class netbed {
public:
    enum class side { client, gateway, server };

    // Throws std::runtime_error when the bed cannot be built; whatever was made is removed.
    explicit netbed(netbed_options opts = {});
    ~netbed();
    netbed(const netbed&) = delete;
    netbed& operator=(const netbed&) = delete;

    // The ip-netns name of a side's namespace.
    [[nodiscard]] const std::string& ns(side s) const;
    // Path of the namespace file, for setns().
    [[nodiscard]] std::string ns_path(side s) const;

    [[nodiscard]] const std::string& uplink() const { return opts_.uplink; }

    // The fixed addresses of the bed.
    static constexpr const char* client_ip = "10.91.1.2";
    static constexpr const char* gateway_ip = "10.91.1.1";
    static constexpr const char* gateway_inner_ip = "10.91.2.1";
    static constexpr const char* server_ip = "10.91.2.2";
    static constexpr const char* client_ip6 = "fd00:91:1::2";
    static constexpr const char* gateway_ip6 = "fd00:91:1::1";
    static constexpr const char* gateway_inner_ip6 = "fd00:91:2::1";
    static constexpr const char* server_ip6 = "fd00:91:2::2";

    // Runs a shell command inside a side's namespace ("ip netns exec"); its exit status, output
    // captured into *out when given.
    int exec(side s, const std::string& command, std::string* out = nullptr) const;

    // Removes the namespaces of every bed whose process no longer runs. Called by the
    // constructor; usable on its own (for example by a benchmark script's clean-up).
    static void remove_stale();

private:
    void build();
    void destroy() noexcept;

    netbed_options opts_;
    std::string names_[3];
    bool made_[3] = {false, false, false};
};

// Enters a network namespace on the calling thread for the lifetime of the object: sockets made
// meanwhile belong to that namespace and keep it afterwards. Throws std::runtime_error when the
// namespace cannot be entered.
class netns_scope {
public:
    explicit netns_scope(const std::string& ns_path);
    ~netns_scope();
    netns_scope(const netns_scope&) = delete;
    netns_scope& operator=(const netns_scope&) = delete;

private:
    int original_ = -1;
};

} // namespace test
