// Firewall rules of a deployment and the rules file handed to the set_fw helper script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : uint8_t { FW_ACTION_BLOCK = 0, FW_ACTION_ALLOW = 1 };
enum : uint8_t {
    FW_PROTO_ANY = 0,
    FW_PROTO_TCP = 1,
    FW_PROTO_UDP = 2,
    FW_PROTO_ICMP = 3,
    FW_PROTO_ICMPV6 = 4,
};
enum : uint8_t { FW_DIR_IN = 0, FW_DIR_OUT = 1 };

struct firewall_host {
    uint8_t prefix; // 32 or 128 for one address
    std::string address;
};

struct port_range {
    uint16_t low;
    uint16_t high;
};

struct firewall_rule {
    uint8_t action;
    uint8_t protocol;
    uint8_t direction;
    uint8_t flag; // 1 for the ICMP protocols
    std::vector<firewall_host> hosts;
    std::vector<port_range> ports; // empty: every port (or ICMP type)
};

// Releases a rule with its hosts and port ranges; the record is overwritten with zeros. Null is
// ignored.
void firewall_rule_free(firewall_rule* rule);

// Priority order of rules with at least one host each, compared by their first host: negative
// when a comes first (longer prefix; with equal prefixes a block rule before an allow rule),
// positive when b does, zero when they are equal in priority.
[[nodiscard]] int firewall_rule_prio_cmp(const firewall_rule* a, const firewall_rule* b);
