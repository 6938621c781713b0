// The "ringfence-rules" of a deploy request: each rule read and checked, split into one rule per
// host and put in priority order.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>

#include "defs.h"
#include "deploy.h"
#include "firewall.h"
#include "ip.h"
#include "json-value.h"
#include "log.h"
#include "records.h"
#include "util.h"

namespace {

// Ownership of a rule while it is built: if any field check refuses, the partly filled rule is
// released through firewall_rule_free, and parse_fw_rule gives the pointer up only after every
// check passed.
struct rule_deleter {
    void operator()(firewall_rule* r) const noexcept { firewall_rule_free(r); }
};
using rule_ptr = std::unique_ptr<firewall_rule, rule_deleter>;

// ICMP and ICMPv6 rules get their own port rules in parse_fw_port (0 allowed, at most 255) and set
// the rule's flag to 1.
bool is_icmp(uint8_t protocol) {
    return protocol == FW_PROTO_ICMP || protocol == FW_PROTO_ICMPV6;
}

// Tried in a fixed order: a hostname is refused, a bare address becomes a single-host entry, an
// address with "/prefix" keeps its prefix; a non-string item or anything else is refused, quoting
// the item's JSON text.
bool parse_fw_host(const cJSON* item, firewall_host* out, deploy_refusal& why) {
    const char* text = cJSON_IsString(item) ? item->valuestring : nullptr;
    if (text != nullptr && net_is_hostname(text)) {
        log_logf(LOG_LEVEL_WARN, "Hostnames in FW rules are currently not supported.");
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal host value in FW rule: '%s'", text);
        return false;
    }
    if (text != nullptr && ip_is_literal(text)) {
        out->address = text;
        out->prefix = std::strchr(text, ':') != nullptr ? 128 : 32;
        return true;
    }
    if (text != nullptr && is_valid_route(text)) {
        const char* slash = std::strchr(text, '/');
        uint32_t prefix = 0;
        (void)ip_parse_decimal(slash + 1, 128, &prefix); // checked by the route test above
        out->address.assign(text, slash);
        out->prefix = static_cast<uint8_t>(prefix);
        return true;
    }
    why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal host value in FW rule: '%s'",
                             json_text_or_empty(item));
    return false;
}

// One port or a "low-high" range, both ends 0 to 65535. With no dash, substr(0, npos) takes the
// whole text and high copies low: "80" gives 80..80, "1000-2000" gives 1000..2000, "2000-1000" is
// refused; "0" is refused unless ICMP, and ICMP "0-300" is refused since 300 exceeds 255.
bool parse_fw_port(const char* text, uint8_t protocol, port_range* out) {
    std::string_view t(text);
    size_t dash = t.find('-');
    uint32_t low = 0, high = 0;
    if (!ip_parse_decimal(t.substr(0, dash), 65535, &low))
        return false;
    high = low;
    if (dash != std::string_view::npos && !ip_parse_decimal(t.substr(dash + 1), 65535, &high))
        return false;
    if (high < low)
        return false;
    bool icmp = is_icmp(protocol);
    if (icmp && high > 255)
        return false;
    if (!icmp && low == 0)
        return false;
    out->low = static_cast<uint16_t>(low);
    out->high = static_cast<uint16_t>(high);
    return true;
}

bool parse_fw_action(const cJSON* obj, firewall_rule* rule, deploy_refusal& why) {
    const char* word = json_string_member(obj, "action");
    if (word == nullptr) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing action field in FW rule");
        return false;
    }
    if (!firewall_word_value(FW_ACTION_WORDS, word, &rule->action)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Unknown action in FW rule: '%s'", word);
        return false;
    }
    return true;
}

bool parse_fw_protocol(const cJSON* obj, firewall_rule* rule, deploy_refusal& why) {
    const char* word = json_string_member(obj, "protocol");
    // A protocol that is missing or no text means every protocol.
    rule->protocol = FW_PROTO_ANY;
    // A protocol word that is present but not in the table is refused rather than read as every
    // protocol.
    if (word != nullptr && !firewall_word_value(FW_PROTO_WORDS, word, &rule->protocol)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Unknown protocol in FW rule: '%s'", word);
        return false;
    }
    rule->flag = is_icmp(rule->protocol) ? 1 : 0;
    return true;
}

bool parse_fw_direction(const cJSON* obj, firewall_rule* rule, deploy_refusal& why) {
    const char* word = json_string_member(obj, "direction");
    if (word == nullptr) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing direction field in FW rule");
        return false;
    }
    if (!firewall_word_value(FW_DIR_WORDS, word, &rule->direction)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Unknown direction in FW rule: '%s'", word);
        return false;
    }
    return true;
}

bool parse_fw_hosts(const cJSON* obj, firewall_rule* rule, deploy_refusal& why) {
    const cJSON* hosts = json_member(obj, "hosts");
    // Needs a non-empty array; the first bad host refuses the whole rule, and the hosts already
    // read go with the rule when it is freed.
    if (!cJSON_IsArray(hosts) || cJSON_GetArraySize(hosts) == 0) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Missing/empty hosts field in FW rule");
        return false;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, hosts) {
        firewall_host host{};
        if (!parse_fw_host(item, &host, why))
            return false;
        rule->hosts.push_back(std::move(host));
    }
    return true;
}

// Read after the protocol, which decides what a port range may be.
bool parse_fw_ports(const cJSON* obj, firewall_rule* rule, deploy_refusal& why) {
    const cJSON* ports = json_member(obj, "ports");
    // "ports" of another JSON type is refused: read as an empty list it would mean every port.
    if (ports != nullptr && !cJSON_IsArray(ports)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal port value in FW rule: '%s'",
                                 json_text_or_empty(ports));
        return false;
    }
    // A missing "ports" reads as an empty list here and in the loop below, so an 'any' rule passes
    // only with no ports at all.
    if (rule->protocol == FW_PROTO_ANY && cJSON_GetArraySize(ports) > 0) {
        why = deployment_refusal(ERROR_CODE_REQUEST,
                                 "Ports can not be used together with 'any' protocol");
        return false;
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, ports) {
        port_range range{};
        if (!cJSON_IsString(item) || !parse_fw_port(item->valuestring, rule->protocol, &range)) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal port value in FW rule: '%s'",
                                     json_text_or_empty(item));
            return false;
        }
        rule->ports.push_back(range);
    }
    return true;
}

// One rule of the request, its fields checked in this order; null after a refusal.
firewall_rule* parse_fw_rule(const cJSON* obj, deploy_refusal& why) {
    rule_ptr rule(util_record_new<firewall_rule>());
    // Short-circuits at the first refusal, so the refusal text names the first failing field;
    // protocol must come before ports.
    if (!parse_fw_action(obj, rule.get(), why) || !parse_fw_protocol(obj, rule.get(), why) ||
        !parse_fw_direction(obj, rule.get(), why) || !parse_fw_hosts(obj, rule.get(), why) ||
        !parse_fw_ports(obj, rule.get(), why))
        return nullptr;
    return rule.release();
}

// One host per rule, then the priority order.
void split_and_sort_rules(std::vector<firewall_rule*>& rules) {
    std::vector<firewall_rule*> split;
    split.reserve(rules.size());
    // The reference lets each entry be nulled once its rule has moved into split or been freed, so
    // no rule is owned twice.
    for (firewall_rule*& rule : rules) {
        // A single-host rule is moved over as it is, with no copy.
        if (rule->hosts.size() == 1) {
            split.push_back(rule);
            rule = nullptr;
            continue;
        }
        // A rule with several hosts becomes one rule per host, each with the same action,
        // protocol, direction, flag and full port list: 3 hosts and 2 port ranges give 3 rules of
        // 2 ranges each.
        for (const firewall_host& host : rule->hosts) {
            firewall_rule* one = util_record_new<firewall_rule>();
            one->action = rule->action;
            one->protocol = rule->protocol;
            one->direction = rule->direction;
            one->flag = rule->flag;
            one->hosts.push_back(host);
            one->ports = rule->ports;
            split.push_back(one);
        }
        firewall_rule_free(rule);
        rule = nullptr;
    }
    // Stable, so rules of equal priority keep the order of the request.
    std::stable_sort(split.begin(), split.end(),
                     [](const firewall_rule* a, const firewall_rule* b) {
                         return firewall_rule_prio_cmp(a, b) < 0;
                     });
    // Every entry of the old vector was nulled above, so replacing it drops no rule.
    rules = std::move(split);
}

} // namespace

bool deployment_parse_fw_rules(deployment* dep, const cJSON* rules, deploy_refusal& why) {
    // A request with no "ringfence-rules" has no rules and is not refused.
    if (rules == nullptr)
        return true;
    if (!cJSON_IsArray(rules)) {
        why = deployment_refusal(ERROR_CODE_REQUEST, "Illegal value for 'ringfence-rules'");
        return false;
    }
    const cJSON* item = nullptr;
    // 64 bits so the running sum cannot wrap before it is compared with the limit.
    uint64_t lines = 0;
    cJSON_ArrayForEach(item, rules) {
        firewall_rule* rule = parse_fw_rule(item, why);
        if (rule == nullptr)
            return false;
        // Pushed before the line check, so a rule that crosses the limit is still owned by the
        // deployment.
        dep->fw_rules.push_back(rule);
        // Checked before the rules are split per host, which would copy every port list.
        lines += firewall_rule_line_count(rule);
        if (lines > FW_MAX_RULE_LINES) {
            why = deployment_refusal(ERROR_CODE_REQUEST, "FW rules expand to more than %llu lines",
                                     static_cast<unsigned long long>(FW_MAX_RULE_LINES));
            return false;
        }
    }
    // Runs only after every rule parsed and the line total stayed within the limit; on a refusal
    // the rules read so far stay in dep->fw_rules unsplit.
    split_and_sort_rules(dep->fw_rules);
    return true;
}
