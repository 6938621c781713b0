// Route table lookups and route minimisation through the plain-function interface.
//
// Tables are nested as deployments nest them: a few aggregates (/10-/15 for IPv4, /32-/40 for
// IPv6) inside a set of top-level blocks, networks of /16-/23 (/44-/56) inside the aggregates or
// the blocks, and most routes /24 (/48 and /64) inside those. Destination patterns:
//   hot      one flow: every lookup is a cache hit
//   flows8   8 flows in turn: cache hits on different entries
//   zipf1k   1000 flows, Zipf-distributed (s = 1): a mix of hits and misses
//   uniform  destinations spread uniformly over the routes: nearly every lookup misses the cache
//   nomatch  destinations inside the top-level blocks that no route covers: never cached
// Every iteration is one routing_table_lookup, so the time per iteration is the time per lookup.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "routing.h"

namespace {

struct Prefix {
    std::array<uint8_t, 16> addr{};
    unsigned len = 0;
    auto operator<=>(const Prefix&) const = default;
};

struct Family {
    bool v6;
    unsigned bytes;
    unsigned top_len;
    unsigned agg_lo, agg_hi, mid_lo, mid_hi;
    std::vector<unsigned> leaf_lens;
};

const Family kV4{false, 4, 8, 10, 15, 16, 23, {24}};
const Family kV6{true, 16, 32, 32, 40, 44, 56, {48, 48, 64}};

void set_bits_from(Prefix& p, unsigned from, unsigned to, std::mt19937_64& rng) {
    for (unsigned i = from; i < to; ++i) {
        if (rng() & 1)
            p.addr[i / 8] |= uint8_t(0x80u >> (i % 8));
    }
}

Prefix inside(const Prefix& outer, unsigned len, std::mt19937_64& rng) {
    Prefix p = outer;
    p.len = len;
    set_bits_from(p, outer.len, len, rng);
    return p;
}

std::string text_of(const Prefix& p, bool v6) {
    char buf[64];
    if (!v6) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u/%u", p.addr[0], p.addr[1], p.addr[2], p.addr[3],
                      p.len);
    } else {
        int n = 0;
        for (int g = 0; g < 8; ++g)
            n += std::snprintf(buf + n, sizeof buf - std::size_t(n), g ? ":%x" : "%x",
                               p.addr[2 * g] << 8 | p.addr[2 * g + 1]);
        std::snprintf(buf + n, sizeof buf - std::size_t(n), "/%u", p.len);
    }
    return buf;
}

// The top-level blocks: 64 IPv4 /8s, or 16 IPv6 /32s.
std::vector<Prefix> top_blocks(const Family& f) {
    std::vector<Prefix> tops;
    if (!f.v6) {
        for (unsigned i = 0; i < 64; ++i) {
            Prefix p;
            p.addr[0] = uint8_t(1 + i * 3); // spread over 1..190
            p.len = 8;
            tops.push_back(p);
        }
    } else {
        for (unsigned i = 0; i < 16; ++i) {
            Prefix p;
            p.addr[0] = 0x2a;
            p.addr[1] = uint8_t(i * 16);
            p.addr[2] = 0x0d;
            p.addr[3] = 0xb8;
            p.len = 32;
            tops.push_back(p);
        }
    }
    return tops;
}

std::vector<Prefix> make_routes(const Family& f, std::size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::vector<Prefix> tops = top_blocks(f);
    auto pick = [&rng](const std::vector<Prefix>& v) -> const Prefix& {
        return v[rng() % v.size()];
    };
    auto len_in = [&rng](unsigned lo, unsigned hi) { return lo + unsigned(rng() % (hi - lo + 1)); };

    std::set<Prefix> seen;
    std::vector<Prefix> aggs, mids, all;
    auto add = [&](const Prefix& p, std::vector<Prefix>* level) {
        if (seen.insert(p).second) {
            all.push_back(p);
            if (level)
                level->push_back(p);
        }
    };
    const std::size_t n_agg = std::max<std::size_t>(1, n / 50), n_mid = n * 28 / 100;
    while (aggs.size() < n_agg)
        add(inside(pick(tops), std::max(f.top_len, len_in(f.agg_lo, f.agg_hi)), rng), &aggs);
    while (mids.size() < n_mid) {
        const Prefix& outer = rng() % 2 ? pick(aggs) : pick(tops);
        add(inside(outer, std::max(outer.len, len_in(f.mid_lo, f.mid_hi)), rng), &mids);
    }
    while (all.size() < n) {
        const unsigned r = unsigned(rng() % 10);
        const Prefix& outer = r < 6 ? pick(mids) : r < 8 ? pick(aggs) : pick(tops);
        const unsigned len = f.leaf_lens[rng() % f.leaf_lens.size()];
        add(inside(outer, std::max(outer.len, len), rng), nullptr);
    }
    return all;
}

std::vector<uint8_t> packet(const Family& f, const std::array<uint8_t, 16>& dst) {
    std::vector<uint8_t> p(f.v6 ? 40 : 20, 0);
    p[0] = f.v6 ? 0x60 : 0x45;
    std::copy_n(dst.begin(), f.bytes, p.begin() + (f.v6 ? 24 : 16));
    return p;
}

struct Workload {
    std::unique_ptr<RoutingTable, decltype(&routing_table_free)> table{nullptr,
                                                                       &routing_table_free};
    std::vector<Prefix> routes;
    std::vector<std::vector<uint8_t>> matching; // 4096 destinations covered by some route
    std::vector<std::vector<uint8_t>> nomatch;  // 4096 destinations covered by none
};

Workload& workload(const Family& f, std::size_t n) {
    static std::map<std::pair<bool, std::size_t>, Workload> cache;
    Workload& w = cache[{f.v6, n}];
    if (w.table)
        return w;
    w.table.reset(routing_table_create());
    w.routes = make_routes(f, n, 1000 + n + (f.v6 ? 1 : 0));
    for (std::size_t i = 0; i < w.routes.size(); ++i)
        routing_table_insert(w.table.get(), text_of(w.routes[i], f.v6).c_str(),
                             uint32_t(1 + i % 997));
    std::mt19937_64 rng(n * 31 + 7);
    while (w.matching.size() < 4096) {
        Prefix p = w.routes[rng() % w.routes.size()];
        set_bits_from(p, p.len, f.bytes * 8, rng);
        w.matching.push_back(packet(f, p.addr));
    }
    const std::vector<Prefix> tops = top_blocks(f);
    for (std::size_t tries = 0; w.nomatch.size() < 4096 && tries < 10'000'000; ++tries) {
        Prefix p = tops[rng() % tops.size()];
        set_bits_from(p, p.len, f.bytes * 8, rng);
        std::vector<uint8_t> pk = packet(f, p.addr);
        if (routing_table_lookup(w.table.get(), pk.data(), uint32_t(pk.size())) == 0)
            w.nomatch.push_back(pk);
    }
    return w;
}

enum Pattern { kHot, kFlows8, kZipf1k, kUniform, kNoMatch };
const char* const kPatternNames[] = {"hot", "flows8", "zipf1k", "uniform", "nomatch"};

// The sequence of packets that one pattern looks up, cycled through.
std::vector<const std::vector<uint8_t>*> sequence(const Workload& w, Pattern pattern) {
    std::vector<const std::vector<uint8_t>*> seq;
    std::mt19937_64 rng(99);
    switch (pattern) {
    case kHot:
        seq.push_back(&w.matching[0]);
        break;
    case kFlows8:
        for (int i = 0; i < 8; ++i)
            seq.push_back(&w.matching[std::size_t(i)]);
        break;
    case kZipf1k: {
        std::vector<double> cdf;
        double sum = 0;
        for (int k = 1; k <= 1000; ++k)
            cdf.push_back(sum += 1.0 / k);
        std::uniform_real_distribution<double> u(0, sum);
        for (int i = 0; i < 65536; ++i) {
            std::size_t k =
                std::size_t(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
            seq.push_back(&w.matching[std::min<std::size_t>(k, 999)]);
        }
        break;
    }
    case kUniform:
        for (const auto& p : w.matching)
            seq.push_back(&p);
        break;
    case kNoMatch:
        for (const auto& p : w.nomatch)
            seq.push_back(&p);
        break;
    }
    return seq;
}

void bm_lookup(benchmark::State& state, const Family* f, std::size_t n, Pattern pattern) {
    Workload& w = workload(*f, n);
    if (pattern == kNoMatch && w.nomatch.size() < 4096) {
        state.SkipWithError("could not find destinations that match nothing");
        return;
    }
    const std::vector<const std::vector<uint8_t>*> seq = sequence(w, pattern);
    // Flatten so that the loop reads one pointer and the packet bytes.
    std::vector<const uint8_t*> ptrs;
    for (const auto* p : seq)
        ptrs.push_back(p->data());
    const std::size_t count = ptrs.size();
    const uint32_t len = f->v6 ? 40 : 20;
    RoutingTable* table = w.table.get();
    std::size_t i = 0;
    uint64_t hits = 0;
    for (auto _ : state) {
        uint32_t v = routing_table_lookup(table, ptrs[i], len);
        benchmark::DoNotOptimize(v);
        hits += v != 0;
        if (++i == count)
            i = 0;
    }
    state.counters["matched"] =
        benchmark::Counter(double(hits) / double(std::max<int64_t>(1, state.iterations())));
}

void bm_minimize(benchmark::State& state) {
    // 10k active routes of a deployment (IPv4 and IPv6), 1k other routes of the host, some of
    // which lie inside the active ones.
    std::string active, other;
    auto append = [](std::string& s, const std::string& t) {
        if (!s.empty())
            s += ',';
        s += t;
    };
    for (const Prefix& p : make_routes(kV4, 8000, 5))
        append(active, text_of(p, false));
    for (const Prefix& p : make_routes(kV6, 2000, 6))
        append(active, text_of(p, true));
    for (const Prefix& p : make_routes(kV4, 800, 7))
        append(other, text_of(p, false));
    for (const Prefix& p : make_routes(kV6, 200, 8))
        append(other, text_of(p, true));
    std::size_t kept = 0;
    for (auto _ : state) {
        char* out = routing_minimize(other.c_str(), active.c_str());
        kept = std::size_t(std::count(out, out + std::strlen(out), ',')) + (*out ? 1 : 0);
        routing_minimize_free(out);
    }
    state.counters["kept"] = double(kept);
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t v4_sizes[] = {100, 10'000, 100'000};
    for (std::size_t n : v4_sizes) {
        for (int p = kHot; p <= kNoMatch; ++p) {
            std::string name = "lookup_v4/" + std::to_string(n) + "/" + kPatternNames[p];
            benchmark::RegisterBenchmark(name.c_str(), bm_lookup, &kV4, n, Pattern(p));
        }
    }
    for (int p = kHot; p <= kNoMatch; ++p) {
        std::string name = std::string("lookup_v6/10000/") + kPatternNames[p];
        benchmark::RegisterBenchmark(name.c_str(), bm_lookup, &kV6, std::size_t{10'000},
                                     Pattern(p));
    }
    benchmark::RegisterBenchmark("minimize/10k_active/1k_other", bm_minimize)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
