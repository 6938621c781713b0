// The longest-prefix-match route table. Internal to the routing library (and its tests); other
// code uses the plain functions of routing.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache.h"
#include "route.h"

// One address family of a route table: exact prefixes with their value lists, the lookup
// structure built from them, and the lookup cache. Addr is uint32_t (IPv4) or RouteU128 (IPv6),
// host order.
//
// The lookup structure is a multibit trie read one address byte at a time after a first level
// indexed by the first 16 bits: 65536 entries, then nodes of 256 entries. An entry is either a
// child node or a leaf naming the longest prefix that covers all of the entry's addresses (its
// entry id, 0 for none), so a walk ends at the first leaf: prefixes up to /16 are answered by one
// read, up to /24 by two. Nodes live in one pool and are found by index.
template <class Addr> class RouteHalf {
public:
    static constexpr unsigned kWidth = sizeof(Addr) * 8;
    static constexpr unsigned kBytes = sizeof(Addr);
    using Cache = RouteLruCache<kBytes>;

    RouteHalf();

    // Both return whether the half changed (and so its cache was emptied). Prefix lengths above
    // kWidth are ignored.
    bool insert(Addr addr, unsigned cidr, uint32_t value);
    bool remove(Addr addr, unsigned cidr, uint32_t value);

    // The result for the destination in the kBytes bytes at dst (network order), or nullptr when
    // no prefix covers it. The pointer is good until the next call on this half.
    const RouteMatch* find(const uint8_t* dst) noexcept {
        if constexpr (kBytes == 4) {
            const uint32_t id = lookup_id(dst);
            return id != 0 ? &answers_[id] : nullptr;
        } else {
            const typename Cache::Key key = Cache::Key::load(dst);
            if (const RouteMatch* hit = cache_.find(key))
                return hit;
            const uint32_t id = walk(dst);
            if (id == 0)
                return nullptr; // misses are not cached
            cache_.put(key, answers_[id]);
            return &answers_[id];
        }
    }
    // The value that a lookup of dst answers, 0 for none.
    uint32_t value(const uint8_t* dst) noexcept {
        if constexpr (kBytes == 4) {
            // lookup_id with the value read before the rare settle, which can then be a tail call.
            const uint32_t id = walk(dst);
            cache_.record(Cache::Key::load(dst), id);
            const uint32_t v = first_[id];
            // A call in tail position: the common path keeps no stack frame.
            if (cache_.log_full()) [[unlikely]]
                return settle_then(v);
            return v;
        } else {
            const RouteMatch* m = find(dst);
            return m ? m->value : 0;
        }
    }
    std::optional<RouteMatch> match(const uint8_t* dst) noexcept {
        const RouteMatch* m = find(dst);
        return m ? std::optional<RouteMatch>(*m) : std::nullopt;
    }
    void clear();

    // Calls f(addr, cidr) for every stored prefix, in no particular order.
    template <class F> void for_each_prefix(F f) const {
        for (const auto& [key, id] : index_)
            f(key.addr, key.cidr);
    }
    std::size_t cached() noexcept {
        settle();
        return cache_.size();
    }
    // The destinations held by the cache, most recently used first.
    std::vector<IpAddr> cache_order() noexcept;

private:
    static constexpr unsigned kRootBits = 16;
    static constexpr uint32_t kRootSize = 1u << kRootBits;
    static constexpr uint32_t kNodeSize = 256;
    static constexpr uint32_t kChild = 0x80000000u; // entry flag; the rest is the node index

    struct Key {
        Addr addr;
        uint8_t cidr;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct FreeDeleter {
        void operator()(uint32_t* p) const noexcept { std::free(p); }
    };

    uint32_t walk(const uint8_t* dst) const noexcept {
        if (!root_)
            return 0;
        uint32_t e = root_[uint32_t{dst[0]} << 8 | dst[1]];
        const uint32_t* pool = pool_.data();
        if constexpr (kBytes == 4) {
            // Two levels at most. Prefixes up to /24 end at the first or the second read, which
            // is made without a branch (from the spare node 0 where the first entry is a leaf);
            // longer ones are rare enough for a branch.
            const uint32_t child = 0 - (e >> 31); // all ones for a child entry
            const std::size_t at = std::size_t(e & ~kChild) * kNodeSize + dst[2];
            const uint32_t next = pool[at & (std::size_t(0) - (e >> 31))];
            e = (next & child) | (e & ~child);
            if (e & kChild) [[unlikely]]
                e = pool[std::size_t(e & ~kChild) * kNodeSize + dst[3]];
        } else {
            // Nodes exist only above stored prefixes, so a walk never runs past the last byte.
            for (const uint8_t* p = dst + 2; e & kChild; ++p)
                e = pool[std::size_t(e & ~kChild) * kNodeSize + *p];
        }
        return e;
    }
    // The entry id of the longest prefix covering dst (0 for none); the lookup is noted for the
    // cache. IPv4 only: there the walk is as cheap as a probe of the cache.
    uint32_t lookup_id(const uint8_t* dst) noexcept {
        const uint32_t id = walk(dst);
        cache_.record(Cache::Key::load(dst), id);
        if (cache_.log_full()) [[unlikely]]
            settle();
        return id;
    }
    void settle() noexcept;
    [[gnu::noinline]] uint32_t settle_then(uint32_t v) noexcept {
        settle();
        return v;
    }
    uint32_t* entries(uint32_t node) { return pool_.data() + std::size_t(node) * kNodeSize; }
    uint32_t new_node(uint32_t fill);
    template <class F> void rewrite(uint32_t* entry, uint32_t count, const F& f);
    void trie_insert(Addr addr, unsigned cidr, uint32_t id);
    void trie_remove(Addr addr, unsigned cidr, uint32_t id);
    uint32_t shorter_cover(Addr addr, unsigned cidr) const;

    std::unique_ptr<uint32_t[], FreeDeleter> root_; // allocated with the first prefix
    std::vector<uint32_t> pool_;                    // node i: entries [256 i, 256 i + 256)
    std::vector<uint32_t> free_nodes_;
    std::unordered_map<Key, uint32_t, KeyHash> index_; // prefix -> entry id (never 0)
    std::vector<std::vector<uint32_t>> values_;        // by entry id, in insertion order
    std::vector<RouteMatch> answers_; // by entry id, what a lookup answers; id 0 means "none"
    std::vector<uint32_t> first_;     // answers_[id].value alone: half the cache lines to read
    std::vector<uint32_t> free_ids_;
    Cache cache_;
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
    std::optional<RouteMatch> match_ip4(std::span<const uint8_t> buf, std::size_t pos) noexcept {
        return v4_.match(buf.data() + pos);
    }
    std::optional<RouteMatch> match_ip6(std::span<const uint8_t> buf, std::size_t pos) noexcept {
        return v6_.match(buf.data() + pos);
    }
    // The destination of an IP packet; absent for an empty, short or non-IP packet.
    std::optional<RouteMatch> match_ip(const uint8_t* packet, uint32_t length) noexcept {
        const RouteMatch* m = find_ip(packet, length);
        return m ? std::optional<RouteMatch>(*m) : std::nullopt;
    }
    // The same as a bare value, 0 when absent: the packet path.
    uint32_t lookup(const uint8_t* packet, uint32_t length) noexcept {
        // Shorter than an IPv4 header: no destination in either family.
        if (length < 20 || packet == nullptr)
            return 0;
        switch (packet[0] >> 4) {
        case 4:
            return v4_.value(packet + 16);
        case 6:
            return length >= 40 ? v6_.value(packet + 24) : 0;
        default:
            return 0;
        }
    }

    // Canonical text of every stored prefix, IPv4 first; values left out.
    std::vector<std::string> collect() const;

    // Number of results held in the lookup cache of one family.
    std::size_t cached(bool v6) noexcept { return v6 ? v6_.cached() : v4_.cached(); }
    std::vector<IpAddr> cache_order(bool v6) { return v6 ? v6_.cache_order() : v4_.cache_order(); }

private:
    const RouteMatch* find_ip(const uint8_t* packet, uint32_t length) noexcept {
        if (length == 0 || packet == nullptr)
            return nullptr;
        switch (packet[0] >> 4) {
        case 4: // destination at bytes 16..19 of the IPv4 header
            return length >= 20 ? v4_.find(packet + 16) : nullptr;
        case 6: // destination at bytes 24..39 of the IPv6 header
            return length >= 40 ? v6_.find(packet + 24) : nullptr;
        default:
            return nullptr;
        }
    }

    RouteHalf<uint32_t> v4_;
    RouteHalf<RouteU128> v6_;
};
