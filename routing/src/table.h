// The longest-prefix-match route table. Internal to the routing library (and its tests); other
// code uses the plain functions of routing.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache.h"
#include "entry-array.h"
#include "route.h"
#include "routing.h"

// One address family of a route table: exact prefixes with their value lists, and the lookup
// structure built from them. Addr is uint32_t (IPv4) or RouteU128 (IPv6), host order.
//
// The lookup structure is a multibit trie read one address byte at a time after a first level
// indexed by the first 16 bits: 65536 entries, then nodes of 256 entries in a pool. An entry is
// either a child node (ROUTING_CHILD plus the node's offset in the pool) or a leaf naming the
// longest prefix that covers all of the entry's addresses (its entry id, 0 for none), so a walk
// ends at the first leaf. The first level is indexed by the address's first two bytes as the
// host loads them (see routing.h), which spares the lookup a byte swap.
//
// IPv4 lookups read a second first level and second nodes, kept in step with the first, made for
// speed (see routing.h for their entries):
//  - its leaves hold the value a lookup answers, not the prefix's id, which saves a read;
//  - its first level holds only offsets of nodes: a /16 without longer prefixes leads to the
//    shared node of the prefix that covers it, all 256 entries that prefix's leaf (one such node
//    per prefix of /16 or shorter, and one of "no route"). So every destination up to /24 is
//    answered by two reads with no test between them: whether a destination stops at the first
//    level is as good as random, and a mispredicted test costs more than a read from cache.
template <class Addr> class RouteHalf {
public:
    static constexpr unsigned kWidth = sizeof(Addr) * 8;
    static constexpr unsigned kBytes = sizeof(Addr);
    // Whether a half can keep the answers (IPv4 only: an IPv6 walk reads up to 15 levels, and
    // its cache answers most lookups).
    static constexpr bool kAnswers = sizeof(Addr) == 4;

    // answers: keep the answers for routing.h's lookup (ignored without kAnswers).
    explicit RouteHalf(bool answers);
    ~RouteHalf();
    RouteHalf(const RouteHalf&) = delete;
    RouteHalf& operator=(const RouteHalf&) = delete;

    // Both return whether the half changed. Prefix lengths above kWidth are ignored.
    bool insert(Addr addr, unsigned cidr, uint32_t value);
    bool remove(Addr addr, unsigned cidr, uint32_t value);
    void clear();

    // The entry id of the longest prefix that covers the destination in the kBytes bytes at dst
    // (network order), 0 for none.
    uint32_t walk(const uint8_t* dst) const noexcept {
        uint16_t top;
        std::memcpy(&top, dst, 2);
        uint32_t e = root_[top];
        // Nodes exist only above stored prefixes, so a walk never runs past the last byte.
        for (const uint8_t* p = dst + 2; e & ROUTING_CHILD; ++p)
            e = pool_.array(0)[std::size_t(e) - ROUTING_CHILD + *p];
        return e;
    }
    // What a lookup that ends at entry id answers; id 0 answers nothing.
    const RouteMatch& answer(uint32_t id) const noexcept { return answers_[id]; }

    // What routing.h's lookup reads (shared zeros without answers); they move when the half
    // changes.
    const uint32_t* answer_root() const noexcept { return answer_root_; }
    const uint32_t* answer_nodes() const noexcept { return answer_nodes_; }
    const uint32_t* values() const noexcept { return first_.data(); }

    // Calls f(addr, cidr) for every stored prefix, in no particular order.
    template <class F> void for_each_prefix(F f) const {
        for (const uint32_t id : index_) {
            if (id != 0)
                f(addrs_[id], answers_[id].cidr);
        }
    }

private:
    static constexpr unsigned kRootBits = 16;
    static constexpr uint32_t kRootSize = 1u << kRootBits;
    static constexpr uint32_t kNodeSize = 256;
    static constexpr uint32_t kNoNode = ~uint32_t{0};
    static constexpr std::size_t kNoSlot = ~std::size_t{0};

    bool answers() const noexcept { return keep_answers_; }
    uint32_t* ids() noexcept { return pool_.array(0); }
    std::size_t home_slot(Addr addr, unsigned cidr) const noexcept;
    std::size_t slot_of(Addr addr, unsigned cidr) const noexcept;
    uint32_t find(Addr addr, unsigned cidr) const noexcept;
    void index_add(uint32_t id);
    void index_place(uint32_t id) noexcept;
    void index_erase(std::size_t slot) noexcept;
    uint32_t new_id();
    uint32_t new_node(uint32_t fill);
    void free_node(uint32_t offset);
    uint32_t answer_leaf(uint32_t id) const noexcept;
    uint32_t entry_at(bool first_level, std::size_t at) const noexcept;
    void set_entry(bool first_level, std::size_t at, uint32_t e) noexcept;
    template <class F> void rewrite(bool first_level, std::size_t at, const F& f);
    void rewrite_range(unsigned level, std::size_t node, Addr addr, unsigned cidr, const auto& f);
    std::size_t node_above(Addr addr, unsigned cidr, std::size_t* path);
    void trie_insert(Addr addr, unsigned cidr, uint32_t id);
    void trie_remove(Addr addr, unsigned cidr, uint32_t id);
    void trie_refresh(Addr addr, unsigned cidr, uint32_t id);
    uint32_t shorter_cover(Addr addr, unsigned cidr) const;
    void reset();

    const bool keep_answers_;
    // The first levels: shared all-zero entries until the first prefix arrives.
    uint32_t* root_;
    uint32_t* answer_root_;
    // Nodes of kNodeSize entries, back to back; with answers, the answers' nodes at the same
    // offsets in a second array.
    EntryArrays pool_;
    const uint32_t* answer_nodes_; // the second array, or shared zeros without answers
    std::vector<uint32_t> free_nodes_;
    std::vector<uint32_t> shared_node_; // by entry id: offset of its shared node, or kNoNode
    // Prefix -> entry id: a hash table of ids with linear probing, 0 for an empty slot. A slot
    // holds no key of its own but reads it back by id from addrs_ and answers_[id].cidr, so a
    // prefix costs the index 5 to 10 bytes where unordered_map spent 40 on a node and a bucket.
    std::vector<uint32_t> index_;
    std::size_t indexed_ = 0;         // prefixes in index_
    std::vector<Addr> addrs_;         // by entry id, the prefix's address
    std::vector<RouteMatch> answers_; // by entry id, what a lookup answers; id 0 means "none"
    std::vector<uint32_t> first_;     // answers_[id].value alone, as the lookup reads it
    // By entry id, the values after the first in insertion order, for the few prefixes with
    // more than one: a list for each prefix would cost a heap block per prefix.
    std::unordered_map<uint32_t, std::vector<uint32_t>> more_values_;
    std::vector<uint32_t> free_ids_;
};

// Longest-prefix-match table of IPv4 and IPv6 prefixes to lists of 32-bit values.
//
// Its start is what routing.h's lookup reads: the IPv4 answers and value list, and the log
// of IPv4 lookups, kept in step with v4_ after every change. The IPv4 lookup cache is brought up
// to date from that log (cache.h says why that is exact); the IPv6 one on every lookup.
struct RoutingTable : RoutingTableIp4Path {
    // What the table is for: routing.h's lookups of packets (and everything else), or only the
    // match_* functions, which spares it the IPv4 answers and their upkeep (routing.h's lookup
    // of an IPv4 packet then answers 0).
    enum class Use { packets, matches };

    explicit RoutingTable(Use use = Use::packets);
    RoutingTable(const RoutingTable&) = delete;
    RoutingTable& operator=(const RoutingTable&) = delete;

    void clear();

    // Route texts are parsed with Route::parse; invalid ones change nothing.
    void insert(std::string_view route, uint32_t value);
    void remove(std::string_view route, uint32_t value);
    void insert(const Route& route, uint32_t value);
    void remove(const Route& route, uint32_t value);

    // The address in the 4 (16) bytes of buf at pos, network byte order; the caller guarantees
    // that they are there.
    std::optional<RouteMatch> match_ip4(std::span<const uint8_t> buf, std::size_t pos) noexcept {
        const uint8_t* dst = buf.data() + pos;
        const uint32_t id = v4_.walk(dst);
        record_ip4(dst, id);
        return id != 0 ? std::optional<RouteMatch>(v4_.answer(id)) : std::nullopt;
    }
    std::optional<RouteMatch> match_ip6(std::span<const uint8_t> buf, std::size_t pos) noexcept {
        const RouteMatch* m = find_ip6(buf.data() + pos);
        return m ? std::optional<RouteMatch>(*m) : std::nullopt;
    }
    // The destination of an IP packet; absent for an empty, short or non-IP packet.
    std::optional<RouteMatch> match_ip(const uint8_t* packet, uint32_t length) noexcept;

    // routing_table_lookup's work outside the IPv4 path: the packet is at least 20 bytes long.
    uint32_t lookup_other(const uint8_t* packet, uint32_t length) noexcept {
        if ((packet[0] >> 4) != 6 || length < 40)
            return 0;
        const RouteMatch* m = find_ip6(packet + 24);
        return m ? m->value : 0;
    }
    // Folds the logged IPv4 lookups into the IPv4 cache.
    void fold_ip4_log() noexcept {
        v4_cache_.fold(ip4_log, ip4_logged);
        ip4_logged = 0;
    }

    // Canonical text of every stored prefix, IPv4 first; values left out.
    std::vector<std::string> collect() const;

    // Number of results held in the lookup cache of one family, and the destinations held,
    // most recently used first.
    std::size_t cached(bool v6) noexcept;
    std::vector<IpAddr> cache_order(bool v6);

private:
    // As routing.h's lookup notes a lookup.
    void record_ip4(const uint8_t* dst, uint32_t id) noexcept {
        if (id == 0)
            return;
        std::memcpy(&ip4_log[ip4_logged], dst, 4);
        if (++ip4_logged == ROUTING_IP4_LOG)
            fold_ip4_log();
    }
    const RouteMatch* find_ip6(const uint8_t* dst) noexcept {
        const Ip6LruCache::Key key = Ip6LruCache::Key::load(dst);
        if (const RouteMatch* hit = v6_cache_.find(key))
            return hit;
        const uint32_t id = v6_.walk(dst);
        if (id == 0)
            return nullptr; // misses are not cached
        v6_cache_.put(key, v6_.answer(id));
        return &v6_.answer(id);
    }
    // After every change of the IPv4 half: publish its arrays and empty its cache.
    void ip4_changed() noexcept;

    RouteHalf<uint32_t> v4_;
    RouteHalf<RouteU128> v6_;
    Ip4LookupCache v4_cache_;
    Ip6LruCache v6_cache_;
};
