// The route table: exact prefixes with their value lists, and the trie that answers lookups.
#include "table.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace {

constexpr uint32_t kRootEntries = 1u << 16;

// The first levels and the answers' nodes of every half without prefixes: all leaves "no
// route", all first-level entries the node at offset 0. Never written; not const, so that it
// takes no room in the program file and no memory until read.
alignas(64) uint32_t empty_root[kRootEntries];

uint32_t load_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t load_be64(const uint8_t* p) {
    return uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}

template <class Addr> Addr addr_of(const IpAddr& ip);
template <> uint32_t addr_of<uint32_t>(const IpAddr& ip) {
    return load_be32(ip.octets.data());
}
template <> RouteU128 addr_of<RouteU128>(const IpAddr& ip) {
    return RouteU128{load_be64(ip.octets.data())} << 64 | load_be64(ip.octets.data() + 8);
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

uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// The trie level that holds a prefix: 0 is the first level (lengths 0 to 16), level l > 0 the
// nodes read with address byte l + 1 (lengths 16 + 8 (l - 1) + 1 to 16 + 8 l).
unsigned level_of(unsigned cidr) {
    return cidr <= 16 ? 0 : (cidr - 17) / 8 + 1;
}

// The index of an address's entry at a level: at level 0 its first 16 bits (in address order),
// below that one address byte.
template <class Addr> unsigned index_at(Addr addr, unsigned level) {
    constexpr unsigned width = sizeof(Addr) * 8;
    if (level == 0)
        return unsigned(addr >> (width - 16));
    return unsigned(addr >> (width - 16 - 8 * level)) & 0xff;
}

// Where the first level keeps the entry of the first 16 address bits: at those two bytes as
// the host loads them.
unsigned root_slot(unsigned top16) {
    if constexpr (std::endian::native == std::endian::little)
        return (top16 >> 8) | (top16 & 0xff) << 8;
    else
        return top16;
}

} // namespace

// ---- One family of the table -----------------------------------------------------------------

// Where a prefix's probe starts; index_ is not empty.
template <class Addr>
std::size_t RouteHalf<Addr>::home_slot(Addr addr, unsigned cidr) const noexcept {
    uint64_t h = mix64(uint64_t(addr) ^ cidr);
    if constexpr (sizeof(Addr) > 8)
        h = mix64(h ^ uint64_t(addr >> 64));
    return std::size_t(h) & (index_.size() - 1);
}

// The slot that holds the prefix's id, kNoSlot if it is not stored. A probe always meets an
// empty slot in the end: index_add keeps the table at most 4/5 full.
template <class Addr>
std::size_t RouteHalf<Addr>::slot_of(Addr addr, unsigned cidr) const noexcept {
    if (index_.empty())
        return kNoSlot;
    const std::size_t mask = index_.size() - 1;
    for (std::size_t s = home_slot(addr, cidr);; s = (s + 1) & mask) {
        const uint32_t id = index_[s];
        if (id == 0)
            return kNoSlot;
        if (addrs_[id] == addr && answers_[id].cidr == cidr)
            return s;
    }
}

// The entry id of a stored prefix, 0 for one that is not stored.
template <class Addr> uint32_t RouteHalf<Addr>::find(Addr addr, unsigned cidr) const noexcept {
    const std::size_t s = slot_of(addr, cidr);
    return s == kNoSlot ? 0 : index_[s];
}

// Indexes a new prefix, whose address and length are already in addrs_ and answers_. Past 4/5
// full, probes grow long; the table then doubles.
template <class Addr> void RouteHalf<Addr>::index_add(uint32_t id) {
    if ((indexed_ + 1) * 5 > index_.size() * 4) {
        std::vector<uint32_t> old(std::max<std::size_t>(16, index_.size() * 2));
        old.swap(index_);
        for (const uint32_t moved : old) {
            if (moved != 0)
                index_place(moved);
        }
    }
    index_place(id);
    ++indexed_;
}

template <class Addr> void RouteHalf<Addr>::index_place(uint32_t id) noexcept {
    const std::size_t mask = index_.size() - 1;
    std::size_t s = home_slot(addrs_[id], answers_[id].cidr);
    while (index_[s] != 0)
        s = (s + 1) & mask;
    index_[s] = id;
}

// Empties a slot without tombstones: every later id of the run whose probe passes the hole
// moves into it, and leaves its own slot as the next hole, so that no probe stops short.
template <class Addr> void RouteHalf<Addr>::index_erase(std::size_t slot) noexcept {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t next = (slot + 1) & mask; index_[next] != 0; next = (next + 1) & mask) {
        const uint32_t id = index_[next];
        const std::size_t home = home_slot(addrs_[id], answers_[id].cidr);
        if (((slot - home) & mask) < ((next - home) & mask)) {
            index_[slot] = id;
            slot = next;
        }
    }
    index_[slot] = 0;
    --indexed_;
}

template <class Addr>
RouteHalf<Addr>::RouteHalf(bool answers)
    : keep_answers_(kAnswers && answers), root_(empty_root), answer_root_(empty_root),
      pool_(keep_answers_ ? 2 : 1), answer_nodes_(empty_root) {
    clear();
}

template <class Addr> RouteHalf<Addr>::~RouteHalf() {
    reset();
}

// Back to the shared empty lookup structure; the prefixes are the caller's business.
template <class Addr> void RouteHalf<Addr>::reset() {
    if (root_ != empty_root)
        std::free(root_);
    if (answer_root_ != empty_root)
        std::free(answer_root_);
    root_ = empty_root;
    answer_root_ = empty_root;
    pool_.release();
    answer_nodes_ = empty_root;
    free_nodes_ = {};
    std::fill(shared_node_.begin(), shared_node_.end(), kNoNode);
}

template <class Addr> void RouteHalf<Addr>::clear() {
    reset();
    index_ = {};
    indexed_ = 0;
    addrs_.assign(1, Addr{0});
    answers_.assign(1, RouteMatch{});
    first_.assign(1, 0);
    shared_node_.assign(1, kNoNode);
    more_values_.clear();
    free_ids_.clear();
}

template <class Addr> uint32_t RouteHalf<Addr>::new_id() {
    if (!free_ids_.empty()) {
        const uint32_t id = free_ids_.back();
        free_ids_.pop_back();
        return id;
    }
    const uint32_t id = uint32_t(answers_.size());
    if (id >= ROUTING_ESCAPE)
        std::abort(); // 2^30 prefixes: far beyond any memory
    addrs_.emplace_back();
    answers_.emplace_back();
    first_.emplace_back();
    shared_node_.push_back(kNoNode);
    return id;
}

template <class Addr> bool RouteHalf<Addr>::insert(Addr addr, unsigned cidr, uint32_t value) {
    if (cidr > kWidth)
        return false;
    if (const uint32_t id = find(addr, cidr)) {
        if (first_[id] == value)
            return false;
        // Creates no empty list: a value not found goes into it.
        std::vector<uint32_t>& more = more_values_[id];
        if (std::find(more.begin(), more.end(), value) != more.end())
            return false;
        more.push_back(value);
        return true;
    }
    const uint32_t id = new_id();
    addrs_[id] = addr;
    answers_[id] = RouteMatch{cidr, value};
    first_[id] = value;
    index_add(id);
    trie_insert(addr, cidr, id);
    return true;
}

template <class Addr> bool RouteHalf<Addr>::remove(Addr addr, unsigned cidr, uint32_t value) {
    if (cidr > kWidth)
        return false;
    const std::size_t slot = slot_of(addr, cidr);
    if (slot == kNoSlot)
        return false;
    const uint32_t id = index_[slot];
    const auto more = more_values_.find(id);
    if (first_[id] != value) {
        if (more == more_values_.end())
            return false;
        auto pos = std::find(more->second.begin(), more->second.end(), value);
        if (pos == more->second.end())
            return false;
        more->second.erase(pos);
        if (more->second.empty())
            more_values_.erase(more);
        return true;
    }
    if (more == more_values_.end()) { // the last value: the prefix goes
        index_erase(slot);
        trie_remove(addr, cidr, id);
        answers_[id] = RouteMatch{};
        first_[id] = 0;
        free_ids_.push_back(id);
        return true;
    }
    // The first value goes and the next takes its place, where lookups read it.
    const uint32_t next = more->second.front();
    more->second.erase(more->second.begin());
    if (more->second.empty())
        more_values_.erase(more);
    answers_[id].value = next;
    first_[id] = next;
    trie_refresh(addr, cidr, id);
    return true;
}

// A node filled with one leaf, and its answers' node; returned as the entry that points to it.
template <class Addr> uint32_t RouteHalf<Addr>::new_node(uint32_t fill) {
    std::size_t offset;
    if (!free_nodes_.empty()) {
        offset = free_nodes_.back();
        free_nodes_.pop_back();
    } else {
        offset = pool_.size();
        if (offset + kNodeSize > ROUTING_ESCAPE)
            std::abort(); // 4 GiB of nodes
        pool_.grow_to(offset + kNodeSize);
        if (answers())
            answer_nodes_ = pool_.array(1);
    }
    std::fill_n(ids() + offset, kNodeSize, fill);
    if (answers())
        std::fill_n(pool_.array(1) + offset, kNodeSize, answer_leaf(fill));
    return uint32_t(offset) | ROUTING_CHILD;
}

template <class Addr> void RouteHalf<Addr>::free_node(uint32_t offset) {
    free_nodes_.push_back(offset);
}

// The answers' leaf for a prefix: its first value, or an escape to the value list for a value
// that would read as a child or as "no route".
template <class Addr> uint32_t RouteHalf<Addr>::answer_leaf(uint32_t id) const noexcept {
    if (id == 0)
        return 0;
    const uint32_t v = first_[id];
    return v == 0 || (v & ROUTING_CHILD) ? ROUTING_CHILD | ROUTING_ESCAPE | id : v;
}

// An entry of the first level (at: a slot) or of a node (at: an offset in the pool).
template <class Addr>
uint32_t RouteHalf<Addr>::entry_at(bool first_level, std::size_t at) const noexcept {
    return first_level ? root_[at] : pool_.array(0)[at];
}

// Every change of an entry goes through here, which keeps the answers in step.
template <class Addr>
void RouteHalf<Addr>::set_entry(bool first_level, std::size_t at, uint32_t e) noexcept {
    if (first_level) {
        root_[at] = e;
        if (answers())
            answer_root_[at] = e & ROUTING_CHILD ? e - ROUTING_CHILD : shared_node_[e];
    } else {
        ids()[at] = e;
        if (answers())
            pool_.array(1)[at] = e & ROUTING_CHILD ? e : answer_leaf(e);
    }
}

// Applies f to the entry if it is a leaf, else to every leaf of the node below it.
template <class Addr>
template <class F>
void RouteHalf<Addr>::rewrite(bool first_level, std::size_t at, const F& f) {
    const uint32_t e = entry_at(first_level, at);
    if (!(e & ROUTING_CHILD)) {
        set_entry(first_level, at, f(e));
        return;
    }
    const std::size_t node = e - ROUTING_CHILD;
    for (uint32_t i = 0; i < kNodeSize; ++i)
        rewrite(false, node + i, f);
}

// Rewrites the entries of the level that a prefix spans (node: the offset of the node at that
// level on the prefix's path, unused for the first level).
template <class Addr>
void RouteHalf<Addr>::rewrite_range(unsigned level, std::size_t node, Addr addr, unsigned cidr,
                                    const auto& f) {
    const unsigned start = index_at(addr, level);
    const unsigned span = 1u << (16 + 8 * level - cidr);
    for (unsigned i = start; i < start + span; ++i)
        rewrite(level == 0, level == 0 ? root_slot(i) : node + i, f);
}

// The offset of the node at the prefix's level on its path, and in path[k] (k = 1 .. level) the
// entry that points to the node of level k (a first-level slot for k = 1, else an offset in the
// pool). kNoNode if the path ends early.
template <class Addr>
std::size_t RouteHalf<Addr>::node_above(Addr addr, unsigned cidr, std::size_t* path) {
    const unsigned level = level_of(cidr);
    std::size_t node = 0;
    for (unsigned k = 0; k < level; ++k) {
        const std::size_t at = k == 0 ? root_slot(index_at(addr, 0)) : node + index_at(addr, k);
        const uint32_t e = entry_at(k == 0, at);
        if (!(e & ROUTING_CHILD))
            return kNoNode;
        path[k + 1] = at;
        node = e - ROUTING_CHILD;
    }
    return node;
}

// Leaves are pushed: a leaf names the longest prefix covering it, including those stored at the
// levels above. A new prefix therefore takes over every leaf in its range (at its own level and
// below) whose current prefix is shorter.
template <class Addr> void RouteHalf<Addr>::trie_insert(Addr addr, unsigned cidr, uint32_t id) {
    if (root_ == empty_root) {
        // calloc: a fresh mapping of this size comes zeroed without being written, every entry
        // a leaf of "no route".
        root_ = static_cast<uint32_t*>(std::calloc(kRootSize, sizeof(uint32_t)));
        if (!root_)
            std::abort();
        if (answers()) {
            // Zeros here lead to offset 0, the node of "no route".
            answer_root_ = static_cast<uint32_t*>(std::calloc(kRootSize, sizeof(uint32_t)));
            if (!answer_root_)
                std::abort();
            shared_node_[0] = new_node(0) - ROUTING_CHILD;
        }
    }
    const unsigned level = level_of(cidr);
    if (answers() && level == 0)
        shared_node_[id] = new_node(id) - ROUTING_CHILD;
    std::size_t node = 0;
    for (unsigned k = 0; k < level; ++k) {
        const std::size_t at = k == 0 ? root_slot(index_at(addr, 0)) : node + index_at(addr, k);
        if (!(entry_at(k == 0, at) & ROUTING_CHILD)) {
            const uint32_t child = new_node(entry_at(k == 0, at)); // may move the pools
            set_entry(k == 0, at, child);
        }
        node = entry_at(k == 0, at) - ROUTING_CHILD;
    }
    rewrite_range(level, node, addr, cidr,
                  [&](uint32_t v) { return v == 0 || answers_[v].cidr < cidr ? id : v; });
}

// Every leaf that named the removed prefix falls back to the longest shorter prefix covering it;
// that one covers the removed prefix's whole range, so it is the same for all of them. A node
// left without prefixes of its own or below holds one leaf value throughout and becomes that
// leaf of its parent again.
template <class Addr> void RouteHalf<Addr>::trie_remove(Addr addr, unsigned cidr, uint32_t id) {
    if (indexed_ == 0) {
        reset();
        return;
    }
    const uint32_t fallback = shorter_cover(addr, cidr);
    const unsigned level = level_of(cidr);
    constexpr unsigned kLevels = (kWidth - 16) / 8 + 1;
    std::size_t path[kLevels + 1];
    const std::size_t node = node_above(addr, cidr, path);
    if (level > 0 && node == kNoNode)
        return; // cannot happen while the prefix is stored
    rewrite_range(level, node, addr, cidr, [&](uint32_t v) { return v == id ? fallback : v; });
    for (unsigned k = level; k > 0; --k) {
        const uint32_t child = entry_at(k == 1, path[k]);
        const uint32_t* es = ids() + (child - ROUTING_CHILD);
        const uint32_t first = es[0];
        if ((first & ROUTING_CHILD) ||
            !std::all_of(es + 1, es + kNodeSize, [first](uint32_t e) { return e == first; }))
            break;
        set_entry(k == 1, path[k], first);
        free_node(child - ROUTING_CHILD);
    }
    if (answers() && level == 0) {
        // No first-level entry names the prefix any more.
        free_node(shared_node_[id]);
        shared_node_[id] = kNoNode;
    }
}

// The prefix's first value changed: its leaves among the answers follow.
template <class Addr> void RouteHalf<Addr>::trie_refresh(Addr addr, unsigned cidr, uint32_t id) {
    if (answers()) {
        constexpr unsigned kLevels = (kWidth - 16) / 8 + 1;
        std::size_t path[kLevels + 1];
        const unsigned level = level_of(cidr);
        const std::size_t node = node_above(addr, cidr, path);
        if (level > 0 && node == kNoNode)
            return; // cannot happen while the prefix is stored
        rewrite_range(level, node, addr, cidr, [](uint32_t v) { return v; });
        if (level == 0)
            std::fill_n(pool_.array(1) + shared_node_[id], kNodeSize, answer_leaf(id));
    }
}

template <class Addr> uint32_t RouteHalf<Addr>::shorter_cover(Addr addr, unsigned cidr) const {
    for (unsigned len = cidr; len-- > 0;) {
        if (const uint32_t id = find(Addr(addr & prefix_mask<Addr>(len)), len))
            return id;
    }
    return 0;
}

template class RouteHalf<uint32_t>;
template class RouteHalf<RouteU128>;

// ---- Route table -----------------------------------------------------------------------------

RoutingTable::RoutingTable(Use use) : RoutingTableIp4Path{}, v4_(use == Use::packets), v6_(false) {
    ip4_changed();
}

void RoutingTable::ip4_changed() noexcept {
    ip4_root = v4_.answer_root();
    ip4_nodes = v4_.answer_nodes();
    ip4_values = v4_.values();
    ip4_logged = 0;
    v4_cache_.clear();
}

void RoutingTable::clear() {
    v4_.clear();
    v6_.clear();
    v6_cache_.clear();
    ip4_changed();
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
    if (route.is_v6) {
        if (v6_.insert(addr_of<RouteU128>(route.ip), route.cidr, value))
            v6_cache_.clear();
    } else if (v4_.insert(addr_of<uint32_t>(route.ip), route.cidr, value)) {
        ip4_changed();
    }
}

void RoutingTable::remove(const Route& route, uint32_t value) {
    if (route.is_v6) {
        if (v6_.remove(addr_of<RouteU128>(route.ip), route.cidr, value))
            v6_cache_.clear();
    } else if (v4_.remove(addr_of<uint32_t>(route.ip), route.cidr, value)) {
        ip4_changed();
    }
}

std::optional<RouteMatch> RoutingTable::match_ip(const uint8_t* packet, uint32_t length) noexcept {
    if (length == 0 || packet == nullptr)
        return std::nullopt;
    switch (packet[0] >> 4) {
    case 4: // destination at bytes 16..19 of the IPv4 header
        if (length < 20)
            return std::nullopt;
        return match_ip4(std::span<const uint8_t>(packet, length), 16);
    case 6: // destination at bytes 24..39 of the IPv6 header
        if (length < 40)
            return std::nullopt;
        return match_ip6(std::span<const uint8_t>(packet, length), 24);
    default:
        return std::nullopt;
    }
}

std::size_t RoutingTable::cached(bool v6) noexcept {
    if (v6)
        return v6_cache_.size();
    fold_ip4_log();
    return v4_cache_.size();
}

std::vector<IpAddr> RoutingTable::cache_order(bool v6) {
    std::vector<IpAddr> out;
    if (v6) {
        v6_cache_.for_each_newest_first([&out](const Ip6LruCache::Key& key) {
            IpAddr ip;
            ip.v6 = true;
            key.store(ip.octets.data());
            out.push_back(ip);
        });
        return out;
    }
    fold_ip4_log();
    for (unsigned rank = 0; rank < v4_cache_.size(); ++rank) {
        IpAddr ip;
        const uint32_t key = v4_cache_.key(rank);
        std::memcpy(ip.octets.data(), &key, 4);
        out.push_back(ip);
    }
    return out;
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
