// The gateway's statistics of a tunnel: the STATISTICS control message decoded, and the
// "server-stats" notification that passes it on to the client program, with byte counts as
// short human-readable texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Length of a STATISTICS message, header included, and the payload length its header carries.
inline constexpr size_t STATISTICS_SIZE = 986;
inline constexpr size_t STATISTICS_PAYLOAD = 982;
inline constexpr size_t STATISTICS_ENTITLEMENTS = 5;
// Characters of an entitlement name taken at most (its field holds 129 bytes).
inline constexpr size_t ENTITLEMENT_NAME_MAX = 128;

struct entitlement_stats {
    std::string name;
    uint64_t total_hits;
    uint64_t new_hits;
};

// Every field of one STATISTICS message, in wire order; the arrays keep the gateway's order.
struct gateway_stats {
    uint64_t max_rtt;
    uint64_t min_rtt;
    uint64_t avg_rtt;
    uint64_t ssl_bytes_read[3];
    uint64_t ssl_bytes_written[3];
    uint64_t tun_bytes_read[2];
    uint64_t tun_bytes_written[2];
    uint64_t ssl_packet_read[3];
    uint64_t ssl_packet_written[3];
    uint64_t tun_packets_read[2];
    uint64_t tun_packets_written[2];
    uint64_t ctrl_msgs_read;
    uint64_t ctrl_msgs_written;
    uint64_t approx_mem_usage;
    uint32_t acl_rules;
    uint32_t acl_rules_monitor;
    uint32_t acl_rules_url_access;
    uint32_t tpf_ipv4_rules;
    uint32_t tpf_ipv6_rules;
    uint32_t tpf_ipv4_connection_states;
    uint32_t tpf_ipv6_connection_states;
    uint32_t acl_rules_size;
    uint32_t tpf_ipv4_rules_size;
    uint32_t tpf_ipv6_rules_size;
    uint32_t tpf_ipv4_connection_states_size;
    uint32_t tpf_ipv6_connection_states_size;
    entitlement_stats entitlements[STATISTICS_ENTITLEMENTS];
};

// Decodes a STATISTICS message (msg at the 0xFA byte, len bytes). False, with out unchanged,
// when its header does not carry the payload length 982 or fewer than 986 bytes are present.
[[nodiscard]] bool statistics_decode(const uint8_t* msg, size_t len, gateway_stats& out);

// The body of the "server-stats" notification for a site (the id is escaped here, as are the
// entitlement names).
[[nodiscard]] std::string statistics_body(const char* site_id, const gateway_stats& st);

// A byte count in binary units: "0", "512 B", "1 KiB", "1.5 KiB", "16.0 EiB".
[[nodiscard]] std::string get_num_str(uint64_t count);
