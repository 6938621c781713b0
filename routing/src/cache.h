// The lookup cache of one address family: the results of the 16 most recently used destinations.
// Internal to the routing library.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "route.h"

// A least-recently-used cache of 16 lookup results, keyed by the full destination address.
//
// The slots' 32-bit tags are compared with the probe all at once; the recency order of the slots
// is one 64-bit word of 16 four-bit slot numbers, so a hit or an eviction moves no entry, only a
// few bits of that word. Tags are the keys themselves for IPv4 and a fold of the address for
// IPv6, whose candidates are then compared whole.
//
// A caller whose own answer costs no more than a probe (an IPv4 walk: one or two reads) need not
// wait for the cache on every lookup: record() notes each lookup's destination and answer, and
// settle() later brings the slots to exactly the state that probing and filling them on each
// lookup that found a route would have left. That works because an LRU cache that takes in every
// key it is asked for always holds the most recently used distinct keys, newest first: so only
// the last 16 distinct recorded destinations count, replayed oldest first. Recording is a store
// and an add per lookup, while probing and updating the slots is a chain of dependent steps that
// the next lookup would have to wait for.
template <unsigned Bytes> class RouteLruCache {
public:
    static constexpr unsigned kCapacity = 16;
    static_assert(Bytes == 4 || Bytes == 16);

    // The destination as the cache compares it: its bytes in network order, loaded whole.
    struct Key {
        std::array<uint64_t, Bytes / 8 + (Bytes < 8)> words{};
        static Key load(const uint8_t* p) noexcept {
            Key k;
            std::memcpy(k.words.data(), p, Bytes);
            return k;
        }
        void store(uint8_t* p) const noexcept { std::memcpy(p, words.data(), Bytes); }
        uint32_t tag() const noexcept {
            if constexpr (Bytes == 4) {
                return uint32_t(words[0]);
            } else {
                const uint64_t x = words[0] ^ words[1];
                return uint32_t(x) ^ uint32_t(x >> 32);
            }
        }
        bool operator==(const Key&) const = default;
    };

    // The cached result for key, made the most recently used; nullptr on a miss. The pointer is
    // good until the next put or clear. Not to be mixed with record() before a settle().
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
        if constexpr (Bytes != 4)
            keys_[slot] = key;
        results_[slot] = result;
    }

    // Notes a lookup of key (IPv4 keys only) with its answer: the entry id of the route found,
    // 0 for none. Its slot in the log depends on nothing that the lookup computed, so the next
    // lookup's reads never wait for this store.
    void record(const Key& key, uint32_t id) noexcept {
        if constexpr (Bytes == 4)
            log_[logged_++] = uint64_t{id} << 32 | key.tag();
    }
    bool log_full() const noexcept { return logged_ == kLogSize; }

    // Applies the recorded lookups; result_of(id) gives the answer for a recorded entry id.
    template <class ResultOf> void settle(const ResultOf& result_of) noexcept {
        if constexpr (Bytes == 4) {
            // The newest distinct keys that found a route, newest first, with their answers;
            // older ones would be evicted anyway.
            alignas(16) std::array<uint32_t, kCapacity> newest{};
            std::array<uint32_t, kCapacity> ids{};
            unsigned count = 0;
            uint64_t previous = 0;
            for (uint32_t i = logged_; i-- > 0 && count < kCapacity;) {
                const uint64_t entry = log_[i];
                if (entry == previous || (entry >> 32) == 0)
                    continue; // a flow's run of packets, or a lookup that found nothing
                previous = entry;
                const uint32_t tag = uint32_t(entry);
                if ((match(newest.data(), tag) & ((1u << count) - 1)) == 0) {
                    ids[count] = uint32_t(entry >> 32);
                    newest[count++] = tag;
                }
            }
            while (count-- > 0) {
                Key key;
                key.words[0] = newest[count];
                if (!find(key))
                    put(key, result_of(ids[count]));
            }
            logged_ = 0;
        } else {
            (void)result_of;
        }
    }

    void clear() noexcept {
        valid_ = 0;
        if constexpr (Bytes == 4)
            logged_ = 0;
    }

    // The number of results held, and the keys newest first. Call settle() first.
    unsigned size() const noexcept { return unsigned(std::popcount(valid_)); }
    template <class F> void for_each_newest_first(F f) const {
        for (unsigned rank = 0; rank < size(); ++rank) {
            const unsigned slot = unsigned(order_ >> (4 * rank)) & 15;
            if constexpr (Bytes == 4) {
                Key key;
                key.words[0] = tags_[slot];
                f(key, results_[slot]);
            } else {
                f(keys_[slot], results_[slot]);
            }
        }
    }

private:
    static constexpr uint64_t kNibbleOnes = 0x1111111111111111ULL;
    static constexpr uint32_t kLogSize = 256;

    // Bit i set where tags[i] equals tag, for 16 aligned tags.
    static uint32_t match(const uint32_t* tags, uint32_t tag) noexcept {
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

    // The slot that holds key, or kCapacity.
    unsigned probe(const Key& key) const noexcept {
        uint32_t hits = match(tags_.data(), key.tag()) & valid_;
        if constexpr (Bytes != 4) {
            // Two addresses may share a tag: skip slots whose whole key differs.
            while (hits != 0 && !(keys_[unsigned(std::countr_zero(hits))] == key))
                hits &= hits - 1;
        }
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
    std::array<Key, (Bytes == 4 ? 0 : kCapacity)> keys_{};
    uint64_t order_ = 0xfedcba9876543210ULL; // nibble r: the slot at recency rank r, 0 the newest
    uint32_t valid_ = 0;                     // bit i: slot i holds a result
    // Recorded lookups not applied yet (IPv4).
    uint32_t logged_ = 0;
    std::array<uint64_t, (Bytes == 4 ? kLogSize : 0)> log_{}; // entry id << 32 | key
};
