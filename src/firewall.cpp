// Firewall rules and the rules file: one line per rule, host and port range (one per ICMP type),
// seven fields separated by ";", read by the set_fw helper script.
#include "firewall.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net-text.h"
#include "os-ipv6.h"
#include "util.h"

namespace {

bool is_icmp(uint8_t protocol) {
    return protocol == FW_PROTO_ICMP || protocol == FW_PROTO_ICMPV6;
}

// ICMP lines go only to hosts of the protocol's own family.
bool family_fits(const firewall_rule* rule, bool v6) {
    return !(v6 && rule->protocol == FW_PROTO_ICMP) && !(!v6 && rule->protocol == FW_PROTO_ICMPV6);
}

// Lines of one ICMP type range: the whole range 0..255 is one line, else one per type.
uint64_t icmp_range_lines(const port_range& r) {
    // A range of 0..255 or wider makes one line; 3..5 makes three (high - low + 1).
    if ((r.low == 0 && r.high >= 255) || r.high < r.low)
        return 1;
    return static_cast<uint64_t>(r.high - r.low) + 1;
}

} // namespace

// The first word that matches wins; on false, *value is left untouched.
bool firewall_word_value(std::span<const firewall_word> words, std::string_view text,
                         uint8_t* value) {
    for (const firewall_word& w : words)
        if (text == w.text) {
            *value = w.value;
            return true;
        }
    return false;
}

// An unknown value gives an empty text, so the field in the line is empty.
const char* firewall_word_text(std::span<const firewall_word> words, uint8_t value) {
    for (const firewall_word& w : words)
        if (w.value == value)
            return w.text;
    return "";
}

void firewall_rule_free(firewall_rule* rule) {
    util_secure_free(rule);
}

firewall_rule* firewall_rule_copy(const firewall_rule* rule) {
    firewall_rule* copy = util_record_new<firewall_rule>();
    copy->action = rule->action;
    copy->protocol = rule->protocol;
    copy->direction = rule->direction;
    copy->flag = rule->flag;
    copy->hosts = rule->hosts;
    copy->ports = rule->ports;
    return copy;
}

// Clearing after freeing leaves the vector without dangling pointers.
void firewall_rules_free(std::vector<firewall_rule*>& rules) {
    for (firewall_rule* rule : rules)
        firewall_rule_free(rule);
    rules.clear();
}

// Only the first host's prefix counts, so hosts must not be empty. Longer prefixes sort first: 32
// against 24 gives -8, so a comes before b.
int firewall_rule_prio_cmp(const firewall_rule* a, const firewall_rule* b) {
    int pa = a->hosts.front().prefix, pb = b->hosts.front().prefix;
    if (pa != pb)
        return pb - pa;
    // Block rules come first among rules of equal reach.
    return static_cast<int>(a->action) - static_cast<int>(b->action);
}

// The walk stops at the first line the sink refuses and returns false; it returns true when every
// line was taken.
bool firewall_for_each_set_fw_line(const std::vector<firewall_rule*>& rules,
                                   const std::function<bool(std::string_view line)>& sink) {
    char line[256];
    // Probed once per walk, at the first IPv6 host, not once per line.
    int ipv6 = -1;
    for (const firewall_rule* rule : rules) {
        const char* action = firewall_word_text(FW_ACTION_WORDS, rule->action);
        const char* direction = firewall_word_text(FW_DIR_WORDS, rule->direction);
        const char* flag = rule->flag ? "true" : "false";
        // Every protocol is an empty field.
        const char* protocol = rule->protocol == FW_PROTO_ANY
                                   ? ""
                                   : firewall_word_text(FW_PROTO_WORDS, rule->protocol);
        for (const firewall_host& host : rule->hosts) {
            // The family is told from a colon in the address text.
            bool v6 = host.address.find(':') != std::string::npos;
            if (!family_fits(rule, v6))
                continue;
            // os_has_ipv6 is asked only when an IPv6 host appears. Without IPv6, every IPv6 host
            // is skipped.
            if (v6 && ipv6 < 0)
                ipv6 = os_has_ipv6() ? 1 : 0;
            if (v6 && ipv6 == 0)
                continue;
            char suffix[8] = "";
            if (host.prefix != (v6 ? 128 : 32))
                std::snprintf(suffix, sizeof suffix, "/%u", host.prefix);
            uint8_t bytes[16];
            char canon[INET6_ADDRSTRLEN];
            int family = v6 ? AF_INET6 : AF_INET;
            // The round trip writes the address in canonical form, for example "fe80:0:0::1"
            // becomes "fe80::1". A host that does not parse is skipped without a line.
            if (inet_pton(family, host.address.c_str(), bytes) != 1 ||
                inet_ntop(family, bytes, canon, sizeof canon) == nullptr)
                continue;
            auto emit = [&](const char* low, const char* high) {
                // The fields are action;direction;flag;address[/prefix];protocol;low;high.
                int n = std::snprintf(line, sizeof line, "%s;%s;%s;%s%s;%s;%s;%s", action,
                                      direction, flag, canon, suffix, protocol, low, high);
                return sink(std::string_view(line, static_cast<size_t>(n)));
            };
            auto emit_range = [&](unsigned low, unsigned high) {
                char lo[8], hi[8];
                std::snprintf(lo, sizeof lo, "%u", low);
                std::snprintf(hi, sizeof hi, "%u", high);
                return emit(lo, hi);
            };
            // A rule without ports makes one line per host, with empty low and high fields.
            if (rule->ports.empty()) {
                if (!emit("", ""))
                    return false;
                continue;
            }
            for (const port_range& r : rule->ports) {
                if (!is_icmp(rule->protocol) || (r.low == 0 && r.high >= 255)) {
                    if (!emit_range(r.low, r.high))
                        return false;
                    continue;
                }
                for (unsigned t = r.low; t <= r.high; ++t)
                    if (!emit_range(t, t))
                        return false;
            }
        }
    }
    return true;
}

std::vector<std::string> generate_set_fw_rules(const std::vector<firewall_rule*>& rules) {
    std::vector<std::string> lines;
    (void)firewall_for_each_set_fw_line(rules, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    return lines;
}

// This count leaves out the family, IPv6 and address checks, so the walk may write fewer lines.
// Two TCP ranges on three hosts give (1+1)*3 = 6.
uint64_t firewall_rule_line_count(const firewall_rule* rule) {
    uint64_t per_host = rule->ports.empty() ? 1 : 0;
    for (const port_range& r : rule->ports)
        per_host += is_icmp(rule->protocol) ? icmp_range_lines(r) : 1;
    return per_host * rule->hosts.size();
}

bool write_set_fw_rules(const std::string& path, const std::vector<firewall_rule*>& rules,
                        std::string* error) {
    // The temporary file sits beside path, so the rename below stays within one directory.
    std::string tmp = path + ".XXXXXX";
    // mkostemp creates exclusively with mode 0600, so neither a planted link nor another file
    // of that name is ever written through.
    int fd = mkostemp(tmp.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    // The temporary file is removed on every failure path; the guard is dismissed only after the
    // rename.
    scope_guard remove_tmp([&] { unlink(tmp.c_str()); });
    FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        *error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    bool written = firewall_for_each_set_fw_line(rules, [file](std::string_view line) {
        return std::fwrite(line.data(), 1, line.size(), file) == line.size() &&
               std::fputc('\n', file) != EOF;
    });
    // errno is saved before fclose can change it. A close error is reported only when every write
    // succeeded.
    int write_errno = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        write_errno = errno;
    }
    if (!written) {
        *error = std::strerror(write_errno);
        return false;
    }
    // rename replaces path in one step, so a reader sees either the old file or the new one.
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    remove_tmp.dismiss();
    return true;
}
