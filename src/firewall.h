// Firewall rules of a deployment and the rules file handed to the set_fw helper script.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// A word of a rule field, as the deploy request names it and the rules file writes it, with the
// value it stands for. Each word is written once, in the tables below.
struct firewall_word {
    const char* text;
    uint8_t value;
};

inline constexpr firewall_word FW_ACTION_WORDS[] = {
    {"block", FW_ACTION_BLOCK},
    {"allow", FW_ACTION_ALLOW},
};
// "any" is the request's word for every protocol; the rules file leaves that field empty.
inline constexpr firewall_word FW_PROTO_WORDS[] = {
    {"any", FW_PROTO_ANY},   {"tcp", FW_PROTO_TCP},       {"udp", FW_PROTO_UDP},
    {"icmp", FW_PROTO_ICMP}, {"icmpv6", FW_PROTO_ICMPV6},
};
inline constexpr firewall_word FW_DIR_WORDS[] = {
    {"in", FW_DIR_IN},
    {"out", FW_DIR_OUT},
};

// The value that the table gives a word; false (value untouched) for a word it does not hold.
[[nodiscard]] bool firewall_word_value(std::span<const firewall_word> words, std::string_view text,
                                       uint8_t* value);
// The word that the table gives a value; an empty text for a value it does not hold.
[[nodiscard]] const char* firewall_word_text(std::span<const firewall_word> words, uint8_t value);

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

// The most lines a deployment's own rules may give in the rules file. ICMP type ranges times
// hosts could otherwise ask for about 10^9 lines from one request; set_fw and its verification
// take seconds for a few thousand.
inline constexpr uint64_t FW_MAX_RULE_LINES = 10000;

// Releases a rule with its hosts and port ranges; the record is overwritten with zeros. Null is
// ignored.
void firewall_rule_free(firewall_rule* rule);

// A new rule with the same fields and its own copies of the host and port lists.
[[nodiscard]] firewall_rule* firewall_rule_copy(const firewall_rule* rule);

// Releases every rule of the list and empties it.
void firewall_rules_free(std::vector<firewall_rule*>& rules);

// A list of rules that owns them: they are released with the list.
struct firewall_rule_list {
    std::vector<firewall_rule*> rules;

    firewall_rule_list() = default;
    firewall_rule_list(const firewall_rule_list&) = delete;
    firewall_rule_list& operator=(const firewall_rule_list&) = delete;
    firewall_rule_list(firewall_rule_list&& o) noexcept : rules(std::move(o.rules)) {
        o.rules.clear();
    }
    firewall_rule_list& operator=(firewall_rule_list&& o) noexcept {
        if (this != &o) {
            firewall_rules_free(rules);
            rules = std::move(o.rules);
            o.rules.clear();
        }
        return *this;
    }
    ~firewall_rule_list() { firewall_rules_free(rules); }
};

// Priority order of rules with at least one host each, compared by their first host: negative
// when a comes first (longer prefix; with equal prefixes a block rule before an allow rule),
// positive when b does, zero when they are equal in priority.
[[nodiscard]] int firewall_rule_prio_cmp(const firewall_rule* a, const firewall_rule* b);

// The lines of the rules file, in file order, handed one at a time to sink (without the newline);
// a false from sink stops the walk, and then the result is false. Hosts of the other family than
// an ICMP protocol's, IPv6 hosts on a host without IPv6 and addresses that do not parse give no
// line.
bool firewall_for_each_set_fw_line(const std::vector<firewall_rule*>& rules,
                                   const std::function<bool(std::string_view line)>& sink);

// Every line of the rules file in file order.
[[nodiscard]] std::vector<std::string>
generate_set_fw_rules(const std::vector<firewall_rule*>& rules);

// The number of lines one rule gives at most, counted without making them: its hosts times the
// lines of its port ranges (ICMP types expanded). Every rule and port range counts at least once,
// so the count also bounds the rules and ranges that splitting the rule per host makes.
[[nodiscard]] uint64_t firewall_rule_line_count(const firewall_rule* rule);

// Writes the rules file at path: the lines are streamed into a new file of an exclusive temporary
// name beside it (mode 0600, no link followed), which is then renamed over path. On false nothing
// is left behind and *error holds the system's text for the cause.
[[nodiscard]] bool write_set_fw_rules(const std::string& path,
                                      const std::vector<firewall_rule*>& rules, std::string* error);
