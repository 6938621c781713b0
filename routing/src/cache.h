// The lookup caches of a route table: per family, the results of the 16 most recently used
// destinations that found a route. Internal to the routing library.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "route.h"

namespace route_cache {

inline constexpr unsigned kCapacity = 16;

// Bit i set where tags[i] equals tag, for 16 aligned tags.
inline uint32_t match(const uint32_t* tags, uint32_t tag) noexcept {
#if defined(__SSE2__)
    const __m128i probe = _mm_set1_epi32(int(tag));
    const __m128i* t = reinterpret_cast<const __m128i*>(tags);
    const __m128i a = _mm_cmpeq_epi32(_mm_load_si128(t), probe);
    const __m128i b = _mm_cmpeq_epi32(_mm_load_si128(t + 1), probe);
    const __m128i c = _mm_cmpeq_epi32(_mm_load_si128(t + 2), probe);
    const __m128i d = _mm_cmpeq_epi32(_mm_load_si128(t + 3), probe);
    // Saturating packs keep each lane's all-ones or zero, in slot order, one byte per slot.
    const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    return uint32_t(_mm_movemask_epi8(bytes));
#else
    uint32_t m = 0;
    for (unsigned i = 0; i < kCapacity; ++i)
        m |= uint32_t(tags[i] == tag) << i;
    return m;
#endif
}

} // namespace route_cache

// The IPv6 cache: a least-recently-used cache of 16 lookup results, keyed by the full
// destination address, probed before the walk (which for an IPv6 destination reads up to 15
// levels).
//
// The slots' 32-bit tags (a fold of the address) are compared with the probe all at once and
// the candidates compared whole; the recency order of the slots is one 64-bit word of 16
// four-bit slot numbers, so a hit or an eviction moves no entry, only a few bits of that word.
class Ip6LruCache {
public:
    static constexpr unsigned kCapacity = route_cache::kCapacity;

    // The destination as the cache compares it: its bytes in network order, loaded whole.
    struct Key {
        std::array<uint64_t, 2> words{};
        static Key load(const uint8_t* p) noexcept {
            Key k;
            std::memcpy(k.words.data(), p, 16);
            return k;
        }
        void store(uint8_t* p) const noexcept { std::memcpy(p, words.data(), 16); }
        uint32_t tag() const noexcept {
            const uint64_t x = words[0] ^ words[1];
            return uint32_t(x) ^ uint32_t(x >> 32);
        }
        bool operator==(const Key&) const = default;
    };

    // The cached result for key, made the most recently used; nullptr on a miss. The pointer is
    // good until the next put or clear.
    const RouteMatch* find(const Key& key) noexcept {
        const unsigned slot = probe(key);
        if (slot == kCapacity)
            return nullptr;
        promote(slot);
        return &results_[slot];
    }

    // Stores the result of a lookup that find has just missed, in an empty slot while there is
    // one, else in place of the least recently used; it becomes the most recently used.
    void put(const Key& key, const RouteMatch& result) noexcept {
        // Empty slots always hold the last ranks: a slot moves up only when it is hit or filled.
        const unsigned slot = unsigned(order_ >> 60);
        promote(slot);
        valid_ |= 1u << slot;
        set_tag(slot, key.tag());
        keys_[slot] = key;
        results_[slot] = result;
    }

    void clear() noexcept { valid_ = 0; }

    // The number of results held, and the keys newest first.
    unsigned size() const noexcept { return unsigned(std::popcount(valid_)); }
    template <class F> void for_each_newest_first(F f) const {
        for (unsigned rank = 0; rank < size(); ++rank)
            f(keys_[unsigned(order_ >> (4 * rank)) & 15]);
    }

private:
    static constexpr uint64_t kNibbleOnes = 0x1111111111111111ULL;

    // The slot that holds key, or kCapacity.
    unsigned probe(const Key& key) const noexcept {
        uint32_t hits = route_cache::match(tags_.data(), key.tag()) & valid_;
        // Two addresses may share a tag: skip slots whose whole key differs.
        while (hits != 0 && !(keys_[unsigned(std::countr_zero(hits))] == key))
            hits &= hits - 1;
        return unsigned(std::countr_zero(hits | 1u << kCapacity));
    }

    // A tag is written with a store as wide as the probe's loads: the next probe then takes it
    // straight from the store instead of waiting for it to reach the cache.
    void set_tag(unsigned slot, uint32_t tag) noexcept {
#if defined(__SSE2__)
        __m128i* t = reinterpret_cast<__m128i*>(tags_.data()) + slot / 4;
        const __m128i lane =
            _mm_cmpeq_epi32(_mm_set_epi32(3, 2, 1, 0), _mm_set1_epi32(int(slot % 4)));
        const __m128i v = _mm_load_si128(t);
        _mm_store_si128(t, _mm_or_si128(_mm_andnot_si128(lane, v),
                                        _mm_and_si128(lane, _mm_set1_epi32(int(tag)))));
#else
        tags_[slot] = tag;
#endif
    }

    // Moves the slot to rank 0, shifting the ranks before it up by one; for the slot at the last
    // rank that is a rotation of the whole order.
    void promote(unsigned slot) noexcept {
        // The order is a permutation of 0..15, so exactly one nibble equals slot; the lowest
        // nibble flagged by the zero-nibble test is that one (a false flag only lies above it).
        const uint64_t x = order_ ^ (kNibbleOnes * slot);
        const uint64_t zero = (x - kNibbleOnes) & ~x & (kNibbleOnes << 3);
        const unsigned shift = unsigned(std::countr_zero(zero)) - 3; // 4 * rank
        const uint64_t through = ~uint64_t{0} >> (60 - shift);       // ranks 0..rank
        order_ = (order_ & ~through) | (order_ & (through >> 4)) << 4 | slot;
    }

    alignas(64) std::array<uint32_t, kCapacity> tags_{};
    std::array<RouteMatch, kCapacity> results_{};
    std::array<Key, kCapacity> keys_{};
    uint64_t order_ = 0xfedcba9876543210ULL; // nibble r: the slot at recency rank r, 0 the newest
    uint32_t valid_ = 0;                     // bit i: slot i holds a result
};

// The IPv4 cache. An IPv4 walk (two or three reads) costs no more than a probe of a cache, so
// IPv4 lookups always walk, and the cache is kept without slowing them down: each lookup only
// notes its destination in a log when it found a route, and fold() later brings the cache to
// exactly the state that probing and filling it on each logged lookup would have left. That works
// because a least-recently-used cache that takes in every key it is asked for (and is emptied
// whenever an answer could change) always holds the most recently used distinct keys, newest
// first, whatever its history: so only the last 16 distinct logged destinations that found a
// route count, and the entries held before the log fill the ranks behind them. Noting a lookup
// is a store and an add, while probing and updating slots is a chain of dependent steps that the
// next lookup would have to wait for.
class Ip4LookupCache {
public:
    static constexpr unsigned kCapacity = route_cache::kCapacity;

    // Folds in n logged lookups that found a route, oldest first: their destinations (network
    // order as loaded).
    void fold(const uint32_t* dst, uint32_t n) noexcept {
        alignas(16) std::array<uint32_t, kCapacity> keys{};
        unsigned count = 0;
        for (uint32_t i = n; i-- > 0 && count < kCapacity;) {
            const uint32_t key = dst[i];
            // A flow's run of packets, then any newer use of the destination.
            if (count > 0 && (key == keys[count - 1] ||
                              (route_cache::match(keys.data(), key) & ((1u << count) - 1)) != 0))
                continue;
            keys[count++] = key;
        }
        // Entries held before, newest first, behind the logged ones.
        for (unsigned r = 0; r < count_ && count < kCapacity; ++r) {
            if ((route_cache::match(keys.data(), keys_[r]) & ((1u << count) - 1)) != 0)
                continue;
            keys[count++] = keys_[r];
        }
        keys_ = keys;
        count_ = count;
    }

    void clear() noexcept { count_ = 0; }

    // The number of results held; rank 0 is the most recently used.
    unsigned size() const noexcept { return count_; }
    uint32_t key(unsigned rank) const noexcept { return keys_[rank]; }

private:
    alignas(16) std::array<uint32_t, kCapacity> keys_{}; // newest first
    unsigned count_ = 0;
};
