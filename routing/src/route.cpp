// Route text (parsing, canonical form, order), the route table and route minimisation.
#include "route.h"

#include <algorithm>
#include <bit>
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
        while (i < s.size() && is_digit(s[i]) && digits < 4) {
            value = value * 10 + unsigned(s[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        parts[n] = uint8_t(value);
    }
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
            if (end != n || count > 6 || !parse_ipv4(token, v4))
                return false;
            groups[count++] = uint16_t(v4[0] << 8 | v4[1]);
            groups[count++] = uint16_t(v4[2] << 8 | v4[3]);
            break;
        }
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
    if (gap >= 0 ? count >= 8 : count != 8)
        return false;
    uint16_t full[8] = {};
    if (gap < 0) {
        std::copy(groups, groups + 8, full);
    } else {
        std::copy(groups, groups + gap, full);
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

// ---- Addresses as numbers --------------------------------------------------------------------

uint32_t load_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t load_be64(const uint8_t* p) {
    return uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}

RouteU128 load_be128(const uint8_t* p) {
    return RouteU128{load_be64(p)} << 64 | load_be64(p + 8);
}

template <class Addr> Addr addr_of(const IpAddr& ip);
template <> uint32_t addr_of<uint32_t>(const IpAddr& ip) {
    return load_be32(ip.octets.data());
}
template <> RouteU128 addr_of<RouteU128>(const IpAddr& ip) {
    return load_be128(ip.octets.data());
}

template <class Addr> IpAddr ip_of(Addr addr) {
    IpAddr ip;
    ip.v6 = sizeof(Addr) == 16;
    for (std::size_t i = 0; i < sizeof(Addr); ++i)
        ip.octets[i] = uint8_t(addr >> (8 * (sizeof(Addr) - 1 - i)));
    return ip;
}

template <class Addr> Addr prefix_mask(unsigned cidr) {
    constexpr unsigned width = sizeof(Addr) * 8;
    return cidr == 0 ? Addr{0} : Addr(~Addr{0} << (width - cidr));
}

// ---- Trie ------------------------------------------------------------------------------------

// Each trie level consumes 6 address bits. The address is kept left-aligned in a word of which
// the top 6 bits are the current slot index; IPv4 uses a 64-bit word so the last level (bits
// 30..35) simply sees zeros past the address.
template <class Addr> struct TrieBits;
template <> struct TrieBits<uint32_t> {
    using Word = uint64_t;
    static Word word(uint32_t a) { return Word{a} << 32; }
};
template <> struct TrieBits<RouteU128> {
    using Word = RouteU128;
    static Word word(RouteU128 a) { return a; }
};

constexpr unsigned kStride = 6;
constexpr unsigned kSlots = 64;

template <class Addr> unsigned slot_at(Addr addr, unsigned level) {
    using Word = typename TrieBits<Addr>::Word;
    Word w = TrieBits<Addr>::word(addr) << (kStride * level);
    return unsigned(w >> (sizeof(Word) * 8 - kStride));
}

// The level that holds a prefix of this length: the one whose 6 bits contain its last bit.
unsigned level_of(unsigned cidr) {
    return cidr == 0 ? 0 : (cidr - 1) / kStride;
}

unsigned rank_below(uint64_t bits, unsigned slot) {
    return unsigned(std::popcount(bits & ((uint64_t{1} << slot) - 1)));
}
unsigned rank_through(uint64_t bits, unsigned slot) {
    return unsigned(std::popcount(bits & ((uint64_t{2} << slot) - 1)));
}

bool has_child(const RouteTrieNode& n, unsigned slot) {
    return (n.child_bits >> slot) & 1;
}

RouteTrieNode& child_at(RouteTrieNode& n, unsigned slot) {
    return n.children[rank_below(n.child_bits, slot)];
}

// The leaf value of every slot (0 for child slots).
void node_expand(const RouteTrieNode& n, uint32_t* values) {
    unsigned run = 0;
    uint32_t current = 0;
    for (unsigned i = 0; i < kSlots; ++i) {
        if (has_child(n, i)) {
            values[i] = 0;
            continue;
        }
        if ((n.leaf_bits >> i) & 1)
            current = n.leaves[run++];
        values[i] = current;
    }
}

// Stores the leaf values of the node's leaf slots as runs.
void node_set_leaves(RouteTrieNode& n, const uint32_t* values) {
    uint32_t runs[kSlots];
    unsigned count = 0;
    uint64_t bits = 0;
    for (unsigned i = 0; i < kSlots; ++i) {
        if (has_child(n, i))
            continue;
        if (count == 0 || values[i] != runs[count - 1]) {
            bits |= uint64_t{1} << i;
            runs[count++] = values[i];
        }
    }
    if (unsigned(std::popcount(n.leaf_bits)) != count || !n.leaves)
        n.leaves = count ? std::make_unique<uint32_t[]>(count) : nullptr;
    std::copy(runs, runs + count, n.leaves.get());
    n.leaf_bits = bits;
}

RouteTrieNode node_uniform(uint32_t value) {
    RouteTrieNode n;
    n.leaf_bits = 1;
    n.leaves = std::make_unique<uint32_t[]>(1);
    n.leaves[0] = value;
    return n;
}

uint32_t leaf_at(const RouteTrieNode& n, unsigned slot) {
    return n.leaves[rank_through(n.leaf_bits, slot) - 1];
}

// Turns a leaf slot into a child slot holding the given node.
void node_add_child(RouteTrieNode& n, unsigned slot, RouteTrieNode child) {
    uint32_t values[kSlots];
    node_expand(n, values);
    const unsigned count = unsigned(std::popcount(n.child_bits));
    const unsigned at = rank_below(n.child_bits, slot);
    auto children = std::make_unique<RouteTrieNode[]>(count + 1);
    for (unsigned i = 0; i < at; ++i)
        children[i] = std::move(n.children[i]);
    children[at] = std::move(child);
    for (unsigned i = at; i < count; ++i)
        children[i + 1] = std::move(n.children[i]);
    n.children = std::move(children);
    n.child_bits |= uint64_t{1} << slot;
    node_set_leaves(n, values);
}

// Turns a child slot back into a leaf slot with the given value, dropping the child.
void node_drop_child(RouteTrieNode& n, unsigned slot, uint32_t value) {
    uint32_t values[kSlots];
    node_expand(n, values);
    values[slot] = value;
    const unsigned count = unsigned(std::popcount(n.child_bits));
    const unsigned at = rank_below(n.child_bits, slot);
    std::unique_ptr<RouteTrieNode[]> children;
    if (count > 1) {
        children = std::make_unique<RouteTrieNode[]>(count - 1);
        for (unsigned i = 0; i < at; ++i)
            children[i] = std::move(n.children[i]);
        for (unsigned i = at + 1; i < count; ++i)
            children[i - 1] = std::move(n.children[i]);
    }
    n.children = std::move(children);
    n.child_bits &= ~(uint64_t{1} << slot);
    node_set_leaves(n, values);
}

// Rewrites every leaf value v of slots [lo, hi) and of the whole subtree below them to f(v).
template <class F> void node_rewrite(RouteTrieNode& n, unsigned lo, unsigned hi, const F& f) {
    uint32_t values[kSlots];
    node_expand(n, values);
    bool changed = false;
    for (unsigned i = lo; i < hi; ++i) {
        if (has_child(n, i)) {
            node_rewrite(child_at(n, i), 0, kSlots, f);
            continue;
        }
        uint32_t v = f(values[i]);
        if (v != values[i]) {
            values[i] = v;
            changed = true;
        }
    }
    if (changed)
        node_set_leaves(n, values);
}

uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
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
    if (first6_zero && g[6] == 0 && g[7] <= 1)
        return g[7] == 0 ? "::" : "::1";
    if (first6_zero || (first5_zero && g[5] == 0xffff)) {
        s = first6_zero ? "::" : "::ffff:";
        append_dotted(s, o + 12);
        return s;
    }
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

namespace {

unsigned family_width(const Route& r) {
    return r.is_v6 ? 128 : 32;
}

template <class F> void for_each_piece(std::string_view list, F f) {
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        f(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos)
            return;
        start = comma + 1;
    }
}

std::optional<RouteMatch> match_route(RoutingTable& table, const Route& r) {
    return r.is_v6 ? table.match_ip6(r.ip.octets, 0)
                   : table.match_ip4(std::span<const uint8_t>(r.ip.octets).first(4), 0);
}

} // namespace

std::string Route::minimize(std::string_view other, std::string_view active) {
    RoutingTable others;
    for_each_piece(other, [&](std::string_view piece) {
        Route r;
        if (!Route::parse(piece, &r))
            others.insert(r, 1);
    });

    std::vector<Route> routes;
    for_each_piece(active, [&](std::string_view piece) {
        Route r;
        // A prefix longer than the family can never be installed; keep it out of the result.
        if (!Route::parse(piece, &r) && r.cidr <= family_width(r))
            routes.push_back(r);
    });
    std::stable_sort(routes.begin(), routes.end());

    // Sorted by prefix length, so every chosen route that covers r is no longer than r. r is
    // needed unless a chosen route covers it and the host has nothing more specific there.
    RoutingTable chosen;
    for (const Route& r : routes) {
        std::optional<RouteMatch> k = match_route(chosen, r);
        if (k) {
            std::optional<RouteMatch> o = match_route(others, r);
            if (!o || o->cidr <= k->cidr)
                continue;
        }
        chosen.insert(r, 1);
    }

    std::vector<Route> result;
    for (const std::string& text : chosen.collect()) {
        Route r;
        if (!Route::parse(text, &r))
            result.push_back(r);
    }
    std::sort(result.begin(), result.end());
    std::string joined;
    for (const Route& r : result) {
        if (!joined.empty())
            joined += ',';
        joined += r.text();
    }
    return joined;
}

// ---- Lookup cache ----------------------------------------------------------------------------

namespace {

uint32_t cache_tag(uint32_t addr) {
    return addr;
}
uint32_t cache_tag(RouteU128 addr) {
    const uint64_t half = uint64_t(addr) ^ uint64_t(addr >> 64);
    return uint32_t(half) ^ uint32_t(half >> 32);
}

} // namespace

template <class Addr> const RouteMatch* RouteLruCache<Addr>::find(Addr addr) noexcept {
    if (count == 0)
        return nullptr;
    // A flow usually sends a run of packets: try the last hit first.
    if (keys[newest] == addr)
        return &results[newest];
    // The highest slot with the tag, written without an early exit so that it compiles to a few
    // vector compares. Live slots lie above stale ones, so a live match wins.
    const uint32_t tag = cache_tag(addr);
    int slot = -1;
    for (int i = 0; i < int(kCapacity); ++i)
        slot = tags[i] == tag ? i : slot;
    const int first_live = int(kCapacity - count);
    if (slot < first_live)
        return nullptr;
    if (keys[slot] != addr) {
        // Two addresses with one tag (IPv6 only): look at every live slot.
        slot = -1;
        for (int i = first_live; i < int(kCapacity); ++i) {
            if (keys[i] == addr)
                slot = i;
        }
        if (slot < 0)
            return nullptr;
    }
    touch(unsigned(slot));
    return &results[slot];
}

template <class Addr> void RouteLruCache<Addr>::touch(unsigned slot) noexcept {
    if (slot == newest)
        return;
    const unsigned n = newer[slot];
    const unsigned o = older[slot];
    older[n] = uint8_t(o);
    if (slot == oldest)
        oldest = n;
    else
        newer[o] = uint8_t(n);
    older[slot] = uint8_t(newest);
    newer[newest] = uint8_t(slot);
    newest = slot;
}

template <class Addr>
const RouteMatch* RouteLruCache<Addr>::put(Addr addr, const RouteMatch& result) noexcept {
    unsigned slot;
    if (count < kCapacity) {
        slot = kCapacity - 1 - count;
        if (count == 0) {
            newest = oldest = slot;
        } else {
            older[slot] = uint8_t(newest);
            newer[newest] = uint8_t(slot);
            newest = slot;
        }
        ++count;
    } else {
        slot = oldest;
        touch(slot);
    }
    tags[slot] = cache_tag(addr);
    keys[slot] = addr;
    results[slot] = result;
    return &results[slot];
}

// ---- One family of the table -----------------------------------------------------------------

template <class Addr>
std::size_t RouteHalf<Addr>::KeyHash::operator()(const Key& k) const noexcept {
    uint64_t h = mix64(uint64_t(k.addr) ^ k.cidr);
    if constexpr (sizeof(Addr) > 8)
        h = mix64(h ^ uint64_t(k.addr >> 64));
    return std::size_t(h);
}

template <class Addr> RouteHalf<Addr>::RouteHalf() {
    clear();
}

template <class Addr> void RouteHalf<Addr>::clear() {
    root_ = node_uniform(0);
    index_.clear();
    values_.assign(1, {});
    hot_.assign(1, RouteMatch{});
    free_ids_.clear();
    cache_.clear();
}

template <class Addr> bool RouteHalf<Addr>::insert(Addr addr, unsigned cidr, uint32_t value) {
    if (cidr > kWidth)
        return false;
    auto it = index_.find(Key{addr, uint8_t(cidr)});
    if (it != index_.end()) {
        std::vector<uint32_t>& list = values_[it->second];
        if (std::find(list.begin(), list.end(), value) != list.end())
            return false;
        list.push_back(value);
        cache_.clear();
        return true;
    }
    uint32_t id;
    if (!free_ids_.empty()) {
        id = free_ids_.back();
        free_ids_.pop_back();
    } else {
        id = uint32_t(hot_.size());
        hot_.emplace_back();
        values_.emplace_back();
    }
    values_[id].assign(1, value);
    hot_[id] = RouteMatch{cidr, value};
    index_.emplace(Key{addr, uint8_t(cidr)}, id);
    trie_insert(addr, cidr, id);
    cache_.clear();
    return true;
}

template <class Addr> bool RouteHalf<Addr>::remove(Addr addr, unsigned cidr, uint32_t value) {
    if (cidr > kWidth)
        return false;
    auto it = index_.find(Key{addr, uint8_t(cidr)});
    if (it == index_.end())
        return false;
    const uint32_t id = it->second;
    std::vector<uint32_t>& list = values_[id];
    auto pos = std::find(list.begin(), list.end(), value);
    if (pos == list.end())
        return false;
    list.erase(pos);
    if (list.empty()) {
        index_.erase(it);
        trie_remove(addr, cidr, id);
        hot_[id] = RouteMatch{};
        free_ids_.push_back(id);
    } else {
        hot_[id].value = list.front();
    }
    cache_.clear();
    return true;
}

template <class Addr> uint32_t RouteHalf<Addr>::walk(Addr addr) const noexcept {
    typename TrieBits<Addr>::Word w = TrieBits<Addr>::word(addr);
    constexpr unsigned top = sizeof(w) * 8 - kStride;
    const RouteTrieNode* n = &root_;
    for (;;) {
        const unsigned slot = unsigned(w >> top);
        const uint64_t bit = uint64_t{1} << slot;
        if (!(n->child_bits & bit))
            return n->leaves[std::popcount(n->leaf_bits & (bit | (bit - 1))) - 1];
        n = &n->children[std::popcount(n->child_bits & (bit - 1))];
        w <<= kStride;
    }
}

template <class Addr> const RouteMatch* RouteHalf<Addr>::find(Addr addr) noexcept {
    if (const RouteMatch* hit = cache_.find(addr))
        return hit;
    const uint32_t id = walk(addr);
    if (id == 0)
        return nullptr; // misses are not cached
    return cache_.put(addr, hot_[id]);
}

// Leaves are pushed: a slot's leaf names the longest prefix covering the slot, including those
// stored above it. A new prefix therefore takes over every slot in its range (at its own level
// and below) whose current prefix is shorter.
template <class Addr> void RouteHalf<Addr>::trie_insert(Addr addr, unsigned cidr, uint32_t id) {
    const unsigned level = level_of(cidr);
    RouteTrieNode* n = &root_;
    for (unsigned k = 0; k < level; ++k) {
        const unsigned slot = slot_at(addr, k);
        if (!has_child(*n, slot))
            node_add_child(*n, slot, node_uniform(leaf_at(*n, slot)));
        n = &child_at(*n, slot);
    }
    const unsigned lo = slot_at(addr, level);
    const unsigned span = 1u << (kStride * (level + 1) - cidr);
    node_rewrite(*n, lo, lo + span,
                 [&](uint32_t v) { return v == 0 || hot_[v].cidr < cidr ? id : v; });
}

// Every slot that named the removed prefix falls back to the longest shorter prefix covering it;
// that one covers the removed prefix's whole range, so it is the same for all of them. Nodes left
// with neither children nor prefixes of their own become a leaf of their parent again.
template <class Addr> void RouteHalf<Addr>::trie_remove(Addr addr, unsigned cidr, uint32_t id) {
    const uint32_t fallback = shorter_cover(addr, cidr);
    const unsigned level = level_of(cidr);
    RouteTrieNode* path[kWidth / kStride + 1];
    unsigned slots[kWidth / kStride + 1];
    RouteTrieNode* n = &root_;
    for (unsigned k = 0; k < level; ++k) {
        const unsigned slot = slot_at(addr, k);
        if (!has_child(*n, slot))
            return; // cannot happen while the prefix is stored
        path[k] = n;
        slots[k] = slot;
        n = &child_at(*n, slot);
    }
    path[level] = n;
    const unsigned lo = slot_at(addr, level);
    const unsigned span = 1u << (kStride * (level + 1) - cidr);
    node_rewrite(*n, lo, lo + span, [&](uint32_t v) { return v == id ? fallback : v; });
    for (unsigned k = level; k > 0; --k) {
        RouteTrieNode& node = *path[k];
        if (node.child_bits != 0 || node.leaf_bits != 1)
            break;
        node_drop_child(*path[k - 1], slots[k - 1], node.leaves[0]);
    }
}

template <class Addr> uint32_t RouteHalf<Addr>::shorter_cover(Addr addr, unsigned cidr) const {
    for (unsigned len = cidr; len-- > 0;) {
        auto it = index_.find(Key{Addr(addr & prefix_mask<Addr>(len)), uint8_t(len)});
        if (it != index_.end())
            return it->second;
    }
    return 0;
}

template class RouteHalf<uint32_t>;
template class RouteHalf<RouteU128>;

// ---- Route table -----------------------------------------------------------------------------

void RoutingTable::clear() {
    v4_.clear();
    v6_.clear();
}

void RoutingTable::insert(std::string_view route, uint32_t value) {
    Route r;
    if (!Route::parse(route, &r))
        insert(r, value);
}

void RoutingTable::remove(std::string_view route, uint32_t value) {
    Route r;
    if (!Route::parse(route, &r))
        remove(r, value);
}

void RoutingTable::insert(const Route& route, uint32_t value) {
    if (route.is_v6)
        v6_.insert(addr_of<RouteU128>(route.ip), route.cidr, value);
    else
        v4_.insert(addr_of<uint32_t>(route.ip), route.cidr, value);
}

void RoutingTable::remove(const Route& route, uint32_t value) {
    if (route.is_v6)
        v6_.remove(addr_of<RouteU128>(route.ip), route.cidr, value);
    else
        v4_.remove(addr_of<uint32_t>(route.ip), route.cidr, value);
}

std::optional<RouteMatch> RoutingTable::match_ip4(std::span<const uint8_t> buf,
                                                  std::size_t pos) noexcept {
    return v4_.match(load_be32(buf.data() + pos));
}

std::optional<RouteMatch> RoutingTable::match_ip6(std::span<const uint8_t> buf,
                                                  std::size_t pos) noexcept {
    return v6_.match(load_be128(buf.data() + pos));
}

const RouteMatch* RoutingTable::find_ip(const uint8_t* packet, uint32_t length) noexcept {
    if (length == 0 || packet == nullptr)
        return nullptr;
    switch (packet[0] >> 4) {
    case 4: // destination at bytes 16..19 of the IPv4 header
        return length >= 20 ? v4_.find(load_be32(packet + 16)) : nullptr;
    case 6: // destination at bytes 24..39 of the IPv6 header
        return length >= 40 ? v6_.find(load_be128(packet + 24)) : nullptr;
    default:
        return nullptr;
    }
}

std::optional<RouteMatch> RoutingTable::match_ip(const uint8_t* packet, uint32_t length) noexcept {
    const RouteMatch* m = find_ip(packet, length);
    return m ? std::optional<RouteMatch>(*m) : std::nullopt;
}

uint32_t RoutingTable::lookup(const uint8_t* packet, uint32_t length) noexcept {
    const RouteMatch* m = find_ip(packet, length);
    return m ? m->value : 0;
}

std::vector<std::string> RoutingTable::collect() const {
    std::vector<std::string> out;
    auto add = [&out](auto addr, unsigned cidr) {
        Route r;
        r.ip = ip_of(addr);
        r.is_v6 = r.ip.v6;
        r.cidr = uint8_t(cidr);
        out.push_back(r.text());
    };
    v4_.for_each_prefix(add);
    v6_.for_each_prefix(add);
    return out;
}
