// The route table: exact prefixes with their value lists, and the trie that answers lookups.
#include "table.h"

#include <algorithm>

namespace {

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

template <class Addr> unsigned slot_at(Addr addr, unsigned level) {
    constexpr unsigned width = sizeof(Addr) * 8;
    if (level == 0)
        return unsigned(addr >> (width - 16));
    return unsigned(addr >> (width - 16 - 8 * level)) & 0xff;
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

template <class Addr> RouteHalf<Addr>::RouteHalf() {
    clear();
}

template <class Addr> void RouteHalf<Addr>::clear() {
    root_.reset();
    pool_ = {};
    free_nodes_ = {};
    index_.clear();
    values_.assign(1, {});
    answers_.assign(1, RouteMatch{});
    first_.assign(1, 0);
    free_ids_.clear();
    cache_.clear();
}

template <class Addr> void RouteHalf<Addr>::settle() noexcept {
    cache_.settle([this](uint32_t id) { return answers_[id]; });
}

template <class Addr> std::vector<IpAddr> RouteHalf<Addr>::cache_order() noexcept {
    settle();
    std::vector<IpAddr> out;
    cache_.for_each_newest_first([&out](const typename Cache::Key& key, const RouteMatch&) {
        IpAddr ip;
        ip.v6 = kBytes == 16;
        key.store(ip.octets.data());
        out.push_back(ip);
    });
    return out;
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
        id = uint32_t(answers_.size());
        answers_.emplace_back();
        first_.emplace_back();
        values_.emplace_back();
    }
    values_[id].assign(1, value);
    answers_[id] = RouteMatch{cidr, value};
    first_[id] = value;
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
        answers_[id] = RouteMatch{};
        first_[id] = 0;
        free_ids_.push_back(id);
    } else {
        answers_[id].value = list.front();
        first_[id] = list.front();
    }
    cache_.clear();
    return true;
}

template <class Addr> uint32_t RouteHalf<Addr>::new_node(uint32_t fill) {
    uint32_t node;
    if (!free_nodes_.empty()) {
        node = free_nodes_.back();
        free_nodes_.pop_back();
    } else {
        node = uint32_t(pool_.size() / kNodeSize);
        pool_.resize(pool_.size() + kNodeSize);
    }
    std::fill_n(entries(node), kNodeSize, fill);
    return node;
}

// Applies f to the leaves among count entries and to every leaf of the nodes below them.
template <class Addr>
template <class F>
void RouteHalf<Addr>::rewrite(uint32_t* entry, uint32_t count, const F& f) {
    for (uint32_t i = 0; i < count; ++i) {
        if (entry[i] & kChild)
            rewrite(entries(entry[i] & ~kChild), kNodeSize, f);
        else
            entry[i] = f(entry[i]);
    }
}

// Leaves are pushed: a leaf names the longest prefix covering it, including those stored at the
// levels above. A new prefix therefore takes over every leaf in its range (at its own level and
// below) whose current prefix is shorter.
template <class Addr> void RouteHalf<Addr>::trie_insert(Addr addr, unsigned cidr, uint32_t id) {
    if (!root_) {
        // calloc: a fresh mapping of this size comes zeroed without being written.
        root_.reset(static_cast<uint32_t*>(std::calloc(kRootSize, sizeof(uint32_t))));
        if (!root_)
            std::abort();
        pool_.assign(kNodeSize, 0); // node 0: the spare that branch-free walks read
    }
    const unsigned level = level_of(cidr);
    uint32_t* level_entries = root_.get();
    for (unsigned k = 0; k < level; ++k) {
        uint32_t& e = level_entries[slot_at(addr, k)];
        if (!(e & kChild)) {
            const uint32_t leaf = e;
            const std::ptrdiff_t at = &e - (k == 0 ? root_.get() : pool_.data());
            const uint32_t node = new_node(leaf); // may move the pool
            (k == 0 ? root_.get() : pool_.data())[at] = node | kChild;
            level_entries = entries(node);
        } else {
            level_entries = entries(e & ~kChild);
        }
    }
    const unsigned span = 1u << (16 + 8 * level - cidr);
    rewrite(level_entries + slot_at(addr, level), span,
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
    uint32_t nodes[kLevels];
    uint32_t* level_entries = root_.get();
    for (unsigned k = 0; k < level; ++k) {
        uint32_t& e = level_entries[slot_at(addr, k)];
        if (!(e & kChild))
            return; // cannot happen while the prefix is stored
        parent_entry[k + 1] = &e;
        nodes[k + 1] = e & ~kChild;
        level_entries = entries(nodes[k + 1]);
    }
    const unsigned span = 1u << (16 + 8 * level - cidr);
    rewrite(level_entries + slot_at(addr, level), span,
            [&](uint32_t v) { return v == id ? fallback : v; });
    for (unsigned k = level; k > 0; --k) {
        const uint32_t* es = entries(nodes[k]);
        const uint32_t first = es[0];
        if ((first & kChild) ||
            !std::all_of(es + 1, es + kNodeSize, [first](uint32_t e) { return e == first; }))
            break;
        *parent_entry[k] = first;
        free_nodes_.push_back(nodes[k]);
    }
    if (index_.empty()) {
        root_.reset();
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
