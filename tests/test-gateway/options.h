// Command line of the test gateway.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire.h"

namespace gw {

struct endpoint {
    std::string address; // literal, without brackets
    uint16_t port = 0;   // 0: any free port (the log tells which)
};
// "ADDR:PORT" or "[ADDR6]:PORT".
[[nodiscard]] std::optional<endpoint> parse_endpoint(const std::string& text);

enum class ext66_mode { block, absent, empty, short5 };

struct options {
    std::vector<endpoint> tls;  // TLS 1.2 over TCP listeners
    std::vector<endpoint> dtls; // DTLS 1.2 over UDP listeners
    std::string cert_file, key_file, ca_file;
    ext66_mode ext66 = ext66_mode::block;
    version_block version;
    bool hold_ready = false, hold_rules = false;
    unsigned delay_ready_ms = 0, delay_rules_ms = 0;
    // Accept connections and never answer (no TLS at all).
    bool silent = false;
    // Decrypt extension 67 and the knocks with this key.
    std::optional<std::array<uint8_t, 32>> spa_key;
    // Close a TLS connection, without a word, whose ClientHello has no valid extension 67.
    bool spa_required = false;
    // Knock listeners on UDP ports 53 and 443 of these addresses.
    std::vector<std::string> knock;
    // Forwarding mode: a tun device of this name, and the routes to it.
    std::string tun;
    std::vector<std::string> tun_routes;
    // Log every IP packet (default: only when not forwarding).
    std::optional<bool> log_packets;
    // Answer ICMP echo requests itself (default: only when not forwarding).
    std::optional<bool> echo;
    // Pack nothing, as a gateway is free to: one packet per record (and per DTLS datagram), and
    // a tun device without offloads (one packet per read and per write).
    bool plain = false;
};

// Parses argv; nullopt after printing the reason and the usage to standard error.
[[nodiscard]] std::optional<options> parse_options(int argc, char** argv);

} // namespace gw
