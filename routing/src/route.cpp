// Route text: parsing, canonical form, order.
#include "route.h"

#include <algorithm>
#include <cstdio>

namespace {

// ---- Route text ------------------------------------------------------------------------------

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Exactly four dot-separated decimal parts of one to three digits, each at most 255. Leading
// zeros are read as decimal: 010 is 10, never octal.
bool parse_ipv4(std::string_view s, uint8_t* out) {
    uint8_t parts[4];
    std::size_t i = 0;
    for (int n = 0; n < 4; ++n) {
        if (n > 0) {
            if (i >= s.size() || s[i] != '.')
                return false;
            ++i;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        // The bound lets a fourth digit be read so the check below rejects it, and keeps value
        // small: 1234 fails rather than reading as 123 and a stray 4.
        while (i < s.size() && is_digit(s[i]) && digits < 4) {
            value = value * 10 + unsigned(s[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        parts[n] = uint8_t(value);
    }
    // Trailing text fails the whole address: 1.2.3.4.5 is rejected.
    if (i != s.size())
        return false;
    std::copy(parts, parts + 4, out);
    return true;
}

// Groups of one to four hex digits separated by ':', at most one "::" standing for one or more
// zero groups, optionally a dotted IPv4 address as the last two groups.
bool parse_ipv6(std::string_view s, uint8_t* out) {
    uint16_t groups[8];
    int count = 0;
    int gap = -1; // index in groups where "::" stands
    std::size_t i = 0;
    const std::size_t n = s.size();
    // A leading :: is taken here because the loop below rejects an empty token; :: alone is the
    // all-zero address.
    if (n >= 2 && s[0] == ':' && s[1] == ':') {
        gap = 0;
        i = 2;
        if (i == n) {
            std::fill(out, out + 16, uint8_t{0});
            return true;
        }
    }
    for (;;) {
        std::size_t end = s.find(':', i);
        if (end == std::string_view::npos)
            end = n;
        std::string_view token = s.substr(i, end - i);
        if (token.empty())
            return false;
        if (token.find('.') != std::string_view::npos) {
            uint8_t v4[4];
            // A dotted tail must be the last token and takes two groups, so at most six groups may
            // precede it.
            if (end != n || count > 6 || !parse_ipv4(token, v4))
                return false;
            groups[count++] = uint16_t(v4[0] << 8 | v4[1]);
            groups[count++] = uint16_t(v4[2] << 8 | v4[3]);
            break;
        }
        // count is checked before the write, so a ninth group fails instead of overrunning groups.
        if (token.size() > 4 || count >= 8)
            return false;
        unsigned value = 0;
        for (char c : token) {
            int h = hex_value(c);
            if (h < 0)
                return false;
            value = value << 4 | unsigned(h);
        }
        groups[count++] = uint16_t(value);
        if (end == n)
            break;
        // A second colon marks the gap, which stands after the count groups read so far; a second
        // :: is rejected, as is a single trailing colon below.
        if (end + 1 < n && s[end + 1] == ':') {
            if (gap >= 0)
                return false;
            gap = count;
            i = end + 2;
            if (i == n)
                break;
        } else {
            i = end + 1;
            if (i == n)
                return false;
        }
    }
    // With a gap, :: must stand for at least one zero group, so at most seven groups are given;
    // without one, exactly eight.
    if (gap >= 0 ? count >= 8 : count != 8)
        return false;
    uint16_t full[8] = {};
    if (gap < 0) {
        std::copy(groups, groups + 8, full);
    } else {
        std::copy(groups, groups + gap, full);
        // The groups after the gap move to the end. For 1::2, groups is {1, 2} with gap 1, giving
        // full[0] = 1, full[7] = 2 and zeros between.
        std::copy(groups + gap, groups + count, full + 8 - (count - gap));
    }
    for (int g = 0; g < 8; ++g) {
        out[2 * g] = uint8_t(full[g] >> 8);
        out[2 * g + 1] = uint8_t(full[g]);
    }
    return true;
}

// An optional '+', then one or more decimal digits with a value of at most 255.
bool parse_cidr(std::string_view s, unsigned* out) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '+')
        ++i;
    if (i == s.size())
        return false;
    unsigned value = 0;
    for (; i < s.size(); ++i) {
        if (!is_digit(s[i]))
            return false;
        value = value * 10 + unsigned(s[i] - '0');
        if (value > 255)
            return false;
    }
    *out = value;
    return true;
}

void append_dotted(std::string& s, const uint8_t* o) {
    char buf[16];
    int len = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    s.append(buf, std::size_t(len));
}

} // namespace

// ---- Route -----------------------------------------------------------------------------------

std::string ip_addr_text(const IpAddr& ip) {
    std::string s;
    const uint8_t* o = ip.octets.data();
    if (!ip.v6) {
        append_dotted(s, o);
        return s;
    }
    uint16_t g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = uint16_t(o[2 * i] << 8 | o[2 * i + 1]);
    const bool first5_zero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
    const bool first6_zero = first5_zero && g[5] == 0;
    // Tested before the dotted forms below, which would otherwise print ::1 as ::0.0.0.1.
    if (first6_zero && g[6] == 0 && g[7] <= 1)
        return g[7] == 0 ? "::" : "::1";
    // Addresses with 96 zero bits, or 80 zero bits then ffff, print their last four bytes dotted,
    // as in ::ffff:10.0.0.1.
    if (first6_zero || (first5_zero && g[5] == 0xffff)) {
        s = first6_zero ? "::" : "::ffff:";
        append_dotted(s, o + 12);
        return s;
    }
    // best_len starting at 1 means only runs of two or more zero groups become ::, and the strict
    // comparison keeps the first of equal runs: 1:0:0:2:0:0:3:4 prints as 1::2:0:0:3:4.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0)
            ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            s += "::";
            i += best_len - 1;
            continue;
        }
        // No colon at the start or after ::; each group is lowercase hex without leading zeros.
        if (!s.empty() && s.back() != ':')
            s += ':';
        int len = std::snprintf(buf, sizeof buf, "%x", g[i]);
        s.append(buf, std::size_t(len));
    }
    return s;
}

const char* Route::parse(std::string_view text, Route* out) {
    *out = Route{};
    std::string t(text);
    // A missing prefix means a host route of the family's full width.
    if (t.find('/') == std::string::npos)
        t += t.find(':') != std::string::npos ? "/128" : "/32";
    const std::size_t slash = t.find('/');
    std::string addr = t.substr(0, slash);
    std::string_view rest = std::string_view(t).substr(slash + 1);
    std::string_view prefix = rest.substr(0, rest.find('/'));

    Route r;
    r.is_v6 = addr.find(':') != std::string::npos;
    if (!r.is_v6) {
        while (std::count(addr.begin(), addr.end(), '.') < 3)
            addr += ".0";
    }
    r.ip.v6 = r.is_v6;
    if (!(r.is_v6 ? parse_ipv6(addr, r.ip.octets.data()) : parse_ipv4(addr, r.ip.octets.data())))
        return kRouteBadSubnet;
    unsigned cidr = 0;
    if (!parse_cidr(prefix, &cidr))
        return kRouteBadCidr;
    r.cidr = uint8_t(cidr);
    const unsigned bytes = r.is_v6 ? 16 : 4;
    for (unsigned i = 0; i < bytes; ++i) {
        unsigned keep = cidr >= 8 * (i + 1) ? 8 : cidr <= 8 * i ? 0 : cidr - 8 * i;
        uint8_t mask = uint8_t(0xff00u >> keep);
        if (r.ip.octets[i] & ~mask)
            return kRouteBadHostBits;
    }
    *out = r;
    return nullptr;
}

std::string Route::text() const {
    return ip_addr_text(ip) + "/" + std::to_string(cidr);
}
