// Route text, the longest-prefix-match route table and route minimisation. Internal to the
// routing library (and its tests); other code uses the plain functions of routing.h.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The three ways a route text can be wrong, checked in this order.
inline constexpr const char* kRouteBadSubnet = "bad subnet in route";
inline constexpr const char* kRouteBadCidr = "bad cidr in route";
inline constexpr const char* kRouteBadHostBits = "bad route (ip&mask != ip)";

__extension__ typedef unsigned __int128 RouteU128;

// An IPv4 or IPv6 address in network byte order; IPv4 uses the first four octets, the others
// stay zero, so comparing octets compares the addresses as unsigned numbers.
struct IpAddr {
    bool v6 = false;
    std::array<uint8_t, 16> octets{};

    auto operator<=>(const IpAddr&) const = default;
};

// The canonical text of an address: dotted decimal for IPv4; for IPv6 "::", "::1", "::a.b.c.d"
// when the first six groups are zero, "::ffff:a.b.c.d" for mapped addresses, otherwise lower-case
// groups with the first longest run of two or more zero groups written "::".
std::string ip_addr_text(const IpAddr& ip);

// One IP network. Members are compared in declaration order, which is the route order: IPv4
// before IPv6, shorter prefixes first, then lower addresses first.
struct Route {
    bool is_v6 = false;
    uint8_t cidr = 0; // 0..255; may exceed the family's width
    IpAddr ip;        // no bit beyond the first cidr bits is set

    auto operator<=>(const Route&) const = default;

    // Parses "address/prefix". No '/' means a host route; IPv4 addresses with fewer than three
    // dots are padded with ".0". Returns nullptr and sets *out, or returns one of the kRoute*
    // error texts and leaves *out default.
    [[nodiscard]] static const char* parse(std::string_view text, Route* out);

    // The canonical route text: canonical address, "/", prefix length in decimal.
    std::string text() const;

    // The active routes (comma-separated) that must be installed given the host's other routes
    // (comma-separated): canonical texts in route order joined by ",". Invalid pieces, and
    // prefix lengths above the family's width, are skipped.
    static std::string minimize(std::string_view other, std::string_view active);
};

struct RouteMatch {
    uint32_t cidr = 0;  // prefix length of the longest matching prefix
    uint32_t value = 0; // first (oldest) value of its list
};

// A node of the multibit trie: 64 slots for the next 6 address bits. Each slot is either a child
// node or a leaf that names the entry of the longest prefix covering the slot (0: none). Leaves
// are stored once per run of equal values among the leaf slots; children are stored in slot
// order. Both are found by counting set bits below the slot.
struct RouteTrieNode {
    uint64_t child_bits = 0; // slot i is a child
    uint64_t leaf_bits = 0;  // a leaf slot where a new run of leaf values starts
    std::unique_ptr<RouteTrieNode[]> children;
    std::unique_ptr<uint32_t[]> leaves;
};

// Results of the most recent lookups of full destination addresses, least recently used dropped.
// Live slots are [kCapacity - count, kCapacity): filling from the top keeps stale slots below
// the live ones, which the tag scan relies on. A doubly linked list orders the live slots by
// recency, so a hit and an eviction are constant work.
template <class Addr> struct RouteLruCache {
    static constexpr unsigned kCapacity = 16;

    std::array<uint32_t, kCapacity> tags{}; // a 32-bit fold of each key, scanned first
    std::array<Addr, kCapacity> keys{};
    std::array<RouteMatch, kCapacity> results{};
    std::array<uint8_t, kCapacity> newer{}; // next slot towards the most recent
    std::array<uint8_t, kCapacity> older{}; // next slot towards the least recent
    unsigned count = 0;
    unsigned newest = 0;
    unsigned oldest = 0;

    const RouteMatch* find(Addr addr) noexcept;
    const RouteMatch* put(Addr addr, const RouteMatch& result) noexcept;
    void clear() noexcept { count = 0; }

private:
    void touch(unsigned slot) noexcept;
};

// One address family of a route table: exact prefixes with their value lists, the trie built
// from them, and the lookup cache. Addr is uint32_t (IPv4) or RouteU128 (IPv6), host order.
template <class Addr> class RouteHalf {
public:
    static constexpr unsigned kWidth = sizeof(Addr) * 8;

    RouteHalf();

    // Both return whether the half changed (and so its cache was emptied). Prefix lengths above
    // kWidth are ignored.
    bool insert(Addr addr, unsigned cidr, uint32_t value);
    bool remove(Addr addr, unsigned cidr, uint32_t value);

    // The result for addr, or nullptr when no prefix covers it. The pointer is good until the
    // next call on this half.
    const RouteMatch* find(Addr addr) noexcept;
    std::optional<RouteMatch> match(Addr addr) noexcept {
        const RouteMatch* m = find(addr);
        return m ? std::optional<RouteMatch>(*m) : std::nullopt;
    }
    void clear();

    // Calls f(addr, cidr) for every stored prefix, in no particular order.
    template <class F> void for_each_prefix(F f) const {
        for (const auto& [key, id] : index_)
            f(key.addr, key.cidr);
    }
    std::size_t cached() const noexcept { return cache_.count; }

private:
    struct Key {
        Addr addr;
        uint8_t cidr;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    uint32_t walk(Addr addr) const noexcept;
    void trie_insert(Addr addr, unsigned cidr, uint32_t id);
    void trie_remove(Addr addr, unsigned cidr, uint32_t id);
    uint32_t shorter_cover(Addr addr, unsigned cidr) const;

    RouteTrieNode root_;
    std::unordered_map<Key, uint32_t, KeyHash> index_; // prefix -> entry id (never 0)
    std::vector<std::vector<uint32_t>> values_;        // by entry id, in insertion order
    std::vector<RouteMatch> hot_; // by entry id, what a lookup answers; id 0 means "none"
    std::vector<uint32_t> free_ids_;
    RouteLruCache<Addr> cache_;
};

// Longest-prefix-match table of IPv4 and IPv6 prefixes to lists of 32-bit values.
struct RoutingTable {
    void clear();

    // Route texts are parsed with Route::parse; invalid ones change nothing.
    void insert(std::string_view route, uint32_t value);
    void remove(std::string_view route, uint32_t value);
    void insert(const Route& route, uint32_t value);
    void remove(const Route& route, uint32_t value);

    // The address in the 4 (16) bytes of buf at pos, network byte order; the caller guarantees
    // that they are there.
    std::optional<RouteMatch> match_ip4(std::span<const uint8_t> buf, std::size_t pos) noexcept;
    std::optional<RouteMatch> match_ip6(std::span<const uint8_t> buf, std::size_t pos) noexcept;
    // The destination of an IP packet; absent for an empty, short or non-IP packet.
    std::optional<RouteMatch> match_ip(const uint8_t* packet, uint32_t length) noexcept;
    // The same as a bare value, 0 when absent: the packet path.
    uint32_t lookup(const uint8_t* packet, uint32_t length) noexcept;

    // Canonical text of every stored prefix, IPv4 first; values left out.
    std::vector<std::string> collect() const;

    // Number of results held in the lookup cache of one family.
    std::size_t cached(bool v6) const noexcept { return v6 ? v6_.cached() : v4_.cached(); }

private:
    const RouteMatch* find_ip(const uint8_t* packet, uint32_t length) noexcept;

    RouteHalf<uint32_t> v4_;
    RouteHalf<RouteU128> v6_;
};
