// The route table: exact prefixes with their value lists, and the trie that answers lookups.
#include "table.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace {

constexpr uint32_t kRootEntries = 1u << 16;

// The first level of every half without prefixes: all leaves "no route". Never written; not
// const, so that it takes no room in the program file and no memory until read.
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

template <class Addr>
std::size_t RouteHalf<Addr>::KeyHash::operator()(const Key& k) const noexcept {
    uint64_t h = mix64(uint64_t(k.addr) ^ k.cidr);
    if constexpr (sizeof(Addr) > 8)
        h = mix64(h ^ uint64_t(k.addr >> 64));
    return std::size_t(h);
}

template <class Addr> RouteHalf<Addr>::RouteHalf() : root_(empty_root) {
    clear();
}

template <class Addr> RouteHalf<Addr>::~RouteHalf() {
    if (root_ != empty_root)
        std::free(root_);
}

template <class Addr> void RouteHalf<Addr>::clear() {
    if (root_ != empty_root)
        std::free(root_);
    root_ = empty_root;
    pool_ = {};
    free_nodes_ = {};
    index_.clear();
    values_.assign(1, {});
    answers_.assign(1, RouteMatch{});
    first_.assign(1, 0);
    free_ids_.clear();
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
        return true;
    }
    uint32_t id;
    if (!free_ids_.empty()) {
        id = free_ids_.back();
        free_ids_.pop_back();
    } else {
        id = uint32_t(answers_.size());
        if (id & ROUTING_CHILD)
            std::abort(); // 2^31 prefixes: far beyond any memory
        answers_.emplace_back();
        first_.emplace_back();
        values_.emplace_back();
    }
    values_[id].assign(1, value);
    answers_[id] = RouteMatch{cidr, value};
    first_[id] = value;
    index_.emplace(Key{addr, uint8_t(cidr)}, id);
    trie_insert(addr, cidr, id);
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
        answers_[id] = RouteMatch{};
        first_[id] = 0;
        free_ids_.push_back(id);
    } else {
        answers_[id].value = list.front();
        first_[id] = list.front();
    }
    return true;
}

// A node filled with one entry; returned as the entry that points to it.
template <class Addr> uint32_t RouteHalf<Addr>::new_node(uint32_t fill) {
    std::size_t offset;
    if (!free_nodes_.empty()) {
        offset = free_nodes_.back();
        free_nodes_.pop_back();
    } else {
        offset = pool_.size();
        if (offset + kNodeSize > ROUTING_CHILD)
            std::abort(); // 8 GiB of nodes
        pool_.resize(offset + kNodeSize);
    }
    std::fill_n(pool_.data() + offset, kNodeSize, fill);
    return uint32_t(offset) | ROUTING_CHILD;
}

template <class Addr> void RouteHalf<Addr>::free_node(uint32_t child) {
    free_nodes_.push_back(child - ROUTING_CHILD);
}

// Applies f to the entry if it is a leaf, else to every leaf of the node below it.
template <class Addr>
template <class F>
void RouteHalf<Addr>::rewrite(uint32_t& entry, const F& f) {
    if (!(entry & ROUTING_CHILD)) {
        entry = f(entry);
        return;
    }
    uint32_t* es = entries(entry);
    for (uint32_t i = 0; i < kNodeSize; ++i)
        rewrite(es[i], f);
}

// Rewrites the entries of the level that a prefix spans (level_entries: the node at that level
// below the root, unused for the root).
template <class Addr>
void RouteHalf<Addr>::rewrite_range(unsigned level, uint32_t* level_entries, Addr addr,
                                    unsigned cidr, const auto& f) {
    const unsigned start = index_at(addr, level);
    const unsigned span = 1u << (16 + 8 * level - cidr);
    for (unsigned i = start; i < start + span; ++i)
        rewrite(level == 0 ? root_[root_slot(i)] : level_entries[i], f);
}

// Leaves are pushed: a leaf names the longest prefix covering it, including those stored at the
// levels above. A new prefix therefore takes over every leaf in its range (at its own level and
// below) whose current prefix is shorter.
template <class Addr> void RouteHalf<Addr>::trie_insert(Addr addr, unsigned cidr, uint32_t id) {
    if (root_ == empty_root) {
        // calloc: a fresh mapping of this size comes zeroed without being written.
        root_ = static_cast<uint32_t*>(std::calloc(kRootSize, sizeof(uint32_t)));
        if (!root_)
            std::abort();
    }
    const unsigned level = level_of(cidr);
    uint32_t* level_entries = nullptr;
    for (unsigned k = 0; k < level; ++k) {
        uint32_t* e =
            k == 0 ? &root_[root_slot(index_at(addr, 0))] : &level_entries[index_at(addr, k)];
        if (!(*e & ROUTING_CHILD)) {
            const uint32_t leaf = *e;
            const std::ptrdiff_t at = k == 0 ? -1 : e - pool_.data();
            const uint32_t child = new_node(leaf); // may move the pool
            (k == 0 ? *e : pool_[std::size_t(at)]) = child;
            level_entries = entries(child);
        } else {
            level_entries = entries(*e);
        }
    }
    rewrite_range(level, level_entries, addr, cidr,
                  [&](uint32_t v) { return v == 0 || answers_[v].cidr < cidr ? id : v; });
}

// Every leaf that named the removed prefix falls back to the longest shorter prefix covering it;
// that one covers the removed prefix's whole range, so it is the same for all of them. A node
// left without prefixes of its own or below holds one leaf value throughout and becomes that
// leaf of its parent again.
template <class Addr> void RouteHalf<Addr>::trie_remove(Addr addr, unsigned cidr, uint32_t id) {
    const uint32_t fallback = shorter_cover(addr, cidr);
    const unsigned level = level_of(cidr);
    constexpr unsigned kLevels = (kWidth - 16) / 8 + 1;
    uint32_t* parent_entry[kLevels]; // the entry that points to the node of each level
    uint32_t* level_entries = nullptr;
    for (unsigned k = 0; k < level; ++k) {
        uint32_t* e =
            k == 0 ? &root_[root_slot(index_at(addr, 0))] : &level_entries[index_at(addr, k)];
        if (!(*e & ROUTING_CHILD))
            return; // cannot happen while the prefix is stored
        parent_entry[k + 1] = e;
        level_entries = entries(*e);
    }
    rewrite_range(level, level_entries, addr, cidr,
                  [&](uint32_t v) { return v == id ? fallback : v; });
    for (unsigned k = level; k > 0; --k) {
        const uint32_t child = *parent_entry[k];
        const uint32_t* es = entries(child);
        const uint32_t first = es[0];
        if ((first & ROUTING_CHILD) ||
            !std::all_of(es + 1, es + kNodeSize, [first](uint32_t e) { return e == first; }))
            break;
        *parent_entry[k] = first;
        free_node(child);
    }
    if (index_.empty()) {
        std::free(root_);
        root_ = empty_root;
        pool_ = {};
        free_nodes_ = {};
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

RoutingTable::RoutingTable() : RoutingTableIp4Path{} {
    ip4_changed();
}

void RoutingTable::ip4_changed() noexcept {
    ip4_root = v4_.root();
    ip4_nodes = v4_.nodes();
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
