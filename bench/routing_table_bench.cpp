// Route table lookups through the plain-function interface, side by side with DPDK's rte_lpm and
// rte_lpm6 on the same input in the same run (when built with CORVALE_BENCH_DPDK), and route
// minimisation.
//
// Route sets are nested as deployments nest them: a few aggregates (/10-/15 for IPv4, /32-/40 for
// IPv6) inside a set of top-level blocks, networks of /16-/23 (/44-/56) inside the aggregates or
// the blocks, and most routes /24 (/48 and /64) inside those. Sets: 100, 10k and 100k IPv4
// prefixes, 10k IPv6 prefixes. Destination streams, 65536 packets each, cycled:
//   uniform  addresses drawn uniformly from the whole address space
//   inside   addresses inside routes drawn uniformly from the set
//   zipf1k   1000 flows inside the routes, Zipf-distributed (s = 1)
//   nomatch  addresses inside the top-level blocks that no route covers
// Everything is drawn from fixed seeds. Our side is timed as a caller sees it: one
// routing_table_lookup per packet; DPDK's with the destination read from the same packet and one
// rte_lpm_lookup (rte_lpm6_lookup). Both must give the same number of hits and the same sum of
// values on every stream, or the program fails. Build time covers parsing the route texts (ours)
// and adding binary prefixes (DPDK); memory is what each allocator hands out for the table.
//
// Options: --quick (fewer and shorter repetitions), --set NAME (only that route set, e.g.
// "IPv4 100k"; the minimisation run is then left out).
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "routing.h"

#ifdef CORVALE_BENCH_DPDK
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_lpm.h>
#include <rte_lpm6.h>
#include <rte_malloc.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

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

uint32_t value_of(std::size_t i) {
    return uint32_t(1 + i % 997); // nonzero, and within DPDK's next-hop width
}

// Packets back to back, each only as long as its header: the destination is all either side
// reads.
struct Tally {
    uint64_t hits = 0;
    uint64_t sum = 0;
    bool operator==(const Tally&) const = default;
    void add(uint32_t v) {
        hits += v != 0;
        sum += v;
    }
};

struct Stream {
    const char* name;
    std::vector<uint8_t> bytes;
    std::size_t count = 0;
    Tally expected; // from the reference
};

constexpr std::size_t kStreamLength = 65536;

std::size_t packet_len(const Family& f) {
    return f.v6 ? 40 : 20;
}
std::size_t dst_offset(const Family& f) {
    return f.v6 ? 24 : 16;
}

void append_packet(const Family& f, Stream& s, const std::array<uint8_t, 16>& dst,
                   uint32_t expected) {
    s.expected.add(expected);
    const std::size_t at = s.bytes.size();
    s.bytes.resize(at + packet_len(f), 0);
    s.bytes[at] = f.v6 ? 0x60 : 0x45;
    std::copy_n(dst.begin(), f.bytes, s.bytes.begin() + std::ptrdiff_t(at + dst_offset(f)));
    ++s.count;
}

// The longest of the set's prefixes that covers dst, by exact look-ups per prefix length: what
// both tables must answer.
class Reference {
public:
    explicit Reference(const std::vector<Prefix>& routes) {
        for (std::size_t i = 0; i < routes.size(); ++i)
            by_len_[routes[i].len].emplace(routes[i].addr, value_of(i));
        for (unsigned len = 129; len-- > 0;) {
            if (!by_len_[len].empty())
                lens_.push_back(len);
        }
    }
    uint32_t lookup(const std::array<uint8_t, 16>& dst) const {
        for (unsigned len : lens_) {
            std::array<uint8_t, 16> a{};
            std::copy_n(dst.begin(), len / 8, a.begin());
            if (len % 8)
                a[len / 8] = uint8_t(dst[len / 8] & (0xff00u >> (len % 8)));
            auto it = by_len_[len].find(a);
            if (it != by_len_[len].end())
                return it->second;
        }
        return 0;
    }

private:
    std::array<std::map<std::array<uint8_t, 16>, uint32_t>, 129> by_len_;
    std::vector<unsigned> lens_; // longest first
};

std::vector<Stream> make_streams(const Family& f, const std::vector<Prefix>& routes,
                                 uint64_t seed) {
    std::mt19937_64 rng(seed);
    const Reference ref(routes);
    std::vector<Stream> streams(4);
    streams[0].name = "uniform";
    streams[1].name = "inside";
    streams[2].name = "zipf1k";
    streams[3].name = "nomatch";
    for (std::size_t i = 0; i < kStreamLength; ++i) {
        Prefix p;
        set_bits_from(p, 0, f.bytes * 8, rng);
        append_packet(f, streams[0], p.addr, ref.lookup(p.addr));
    }
    std::vector<std::array<uint8_t, 16>> flows;
    for (std::size_t i = 0; i < kStreamLength; ++i) {
        Prefix p = routes[rng() % routes.size()];
        set_bits_from(p, p.len, f.bytes * 8, rng);
        append_packet(f, streams[1], p.addr, ref.lookup(p.addr));
        if (flows.size() < 1000)
            flows.push_back(p.addr);
    }
    std::vector<double> cdf;
    double sum = 0;
    for (int k = 1; k <= 1000; ++k)
        cdf.push_back(sum += 1.0 / k);
    std::uniform_real_distribution<double> u(0, sum);
    for (std::size_t i = 0; i < kStreamLength; ++i) {
        const std::size_t k =
            std::size_t(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
        const std::array<uint8_t, 16>& dst = flows[std::min<std::size_t>(k, 999)];
        append_packet(f, streams[2], dst, ref.lookup(dst));
    }
    const std::vector<Prefix> tops = top_blocks(f);
    for (std::size_t tries = 0; streams[3].count < kStreamLength && tries < 10'000'000; ++tries) {
        Prefix p = tops[rng() % tops.size()];
        set_bits_from(p, p.len, f.bytes * 8, rng);
        if (ref.lookup(p.addr) == 0)
            append_packet(f, streams[3], p.addr, 0);
    }
    return streams;
}

// One pass over a stream with a lookup of one packet; returns hits and the sum of the values.
template <class Lookup> Tally pass(const Family& f, const Stream& s, Lookup lookup) {
    Tally t;
    const uint8_t* p = s.bytes.data();
    const std::size_t step = packet_len(f);
    for (std::size_t i = 0; i < s.count; ++i, p += step) {
        t.add(lookup(p));
    }
    return t;
}

struct Timing {
    double ns = INFINITY; // best time per lookup over the repetitions
    Tally tally;
};

struct Options {
    int reps = 7;
    double min_ms = 40;
};

// Times passes over the stream until at least min_ms have gone, as one repetition.
template <class Lookup>
void time_reps(const Family& f, const Stream& s, Lookup lookup, const Options& o, Timing& t) {
    t.tally = pass(f, s, lookup); // warms the caches and checks the answers
    std::size_t passes = 0;
    const Clock::time_point start = Clock::now();
    Clock::duration elapsed{};
    do {
        Tally x = pass(f, s, lookup);
        asm volatile("" : : "r"(x.sum) : "memory");
        ++passes;
        elapsed = Clock::now() - start;
    } while (elapsed < std::chrono::duration<double, std::milli>(o.min_ms));
    const double ns =
        std::chrono::duration<double, std::nano>(elapsed).count() / double(passes * s.count);
    t.ns = std::min(t.ns, ns);
}

// Bytes that malloc has handed out (small blocks and mappings).
std::size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

constexpr int kBuilds = 3;

struct Ours {
    std::unique_ptr<RoutingTable, decltype(&routing_table_free)> table{nullptr,
                                                                       &routing_table_free};
    double build_ms = 0;
    std::size_t bytes = 0;

    // Builds the table kBuilds times and keeps the last; the build time is the best of them.
    Ours(const Family& f, const std::vector<Prefix>& routes) {
        std::vector<std::string> texts;
        for (const Prefix& p : routes)
            texts.push_back(text_of(p, f.v6));
        build_ms = INFINITY;
        for (int b = 0; b < kBuilds; ++b) {
            table.reset();
            const std::size_t before = heap_in_use();
            const Clock::time_point t0 = Clock::now();
            table.reset(routing_table_create());
            for (std::size_t i = 0; i < texts.size(); ++i)
                routing_table_insert(table.get(), texts[i].c_str(), value_of(i));
            build_ms = std::min(build_ms, ms_since(t0));
            bytes = heap_in_use() - before;
        }
    }
};

#ifdef CORVALE_BENCH_DPDK
std::size_t dpdk_heap_in_use() {
    struct rte_malloc_socket_stats st {};
    std::size_t total = 0;
    for (unsigned s = 0; s < rte_socket_count(); ++s) {
        if (rte_malloc_get_socket_stats(rte_socket_id_by_idx(s), &st) == 0)
            total += st.heap_allocsz_bytes;
    }
    return total;
}

struct Dpdk {
    struct rte_lpm* lpm = nullptr;
    struct rte_lpm6* lpm6 = nullptr;
    double build_ms = 0;
    std::size_t bytes = 0;

    Dpdk(const Family& f, const std::vector<Prefix>& routes) {
        // The groups of the second level are sized up front: start small, double until all fit.
        uint32_t tbl8s = 1024;
        while (!build(f, routes, tbl8s)) {
            release();
            tbl8s *= 2;
            if (tbl8s > (1u << 22)) {
                std::fprintf(stderr, "DPDK: cannot build the table\n");
                std::exit(1);
            }
        }
        release();
        build_ms = INFINITY;
        for (int b = 0; b < kBuilds; ++b) {
            release();
            const std::size_t before = dpdk_heap_in_use();
            const Clock::time_point t0 = Clock::now();
            if (!build(f, routes, tbl8s))
                std::exit(1);
            build_ms = std::min(build_ms, ms_since(t0));
            bytes = dpdk_heap_in_use() - before;
        }
    }
    ~Dpdk() { release(); }
    Dpdk(const Dpdk&) = delete;
    Dpdk& operator=(const Dpdk&) = delete;

    bool build(const Family& f, const std::vector<Prefix>& routes, uint32_t tbl8s) {
        const uint32_t rules = uint32_t(routes.size() + 16);
        if (!f.v6) {
            struct rte_lpm_config c {
                rules, tbl8s, 0
            };
            lpm = rte_lpm_create("bench_lpm", int(rte_socket_id()), &c);
            if (lpm == nullptr)
                return false;
            for (std::size_t i = 0; i < routes.size(); ++i) {
                const auto& a = routes[i].addr;
                const uint32_t ip =
                    uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
                if (rte_lpm_add(lpm, ip, uint8_t(routes[i].len), value_of(i)) != 0)
                    return false;
            }
        } else {
            struct rte_lpm6_config c {
                rules, tbl8s, 0
            };
            lpm6 = rte_lpm6_create("bench_lpm6", int(rte_socket_id()), &c);
            if (lpm6 == nullptr)
                return false;
            for (std::size_t i = 0; i < routes.size(); ++i) {
                if (rte_lpm6_add(lpm6, routes[i].addr.data(), uint8_t(routes[i].len),
                                 value_of(i)) != 0)
                    return false;
            }
        }
        return true;
    }
    void release() {
        rte_lpm_free(lpm);
        rte_lpm6_free(lpm6);
        lpm = nullptr;
        lpm6 = nullptr;
    }
};

// EAL on the core this process runs on, without huge pages, devices or shared files.
bool dpdk_start(const char* prog) {
    static char core[16];
    std::snprintf(core, sizeof core, "%d", std::max(0, sched_getcpu()));
    static std::string name = prog;
    char* args[] = {name.data(),
                    const_cast<char*>("--no-huge"),
                    const_cast<char*>("--no-pci"),
                    const_cast<char*>("--no-shconf"),
                    const_cast<char*>("--no-telemetry"),
                    const_cast<char*>("-m"),
                    const_cast<char*>("1024"),
                    const_cast<char*>("--log-level=error"),
                    const_cast<char*>("-l"),
                    core};
    if (rte_eal_init(int(std::size(args)), args) < 0) {
        std::fprintf(stderr, "DPDK: EAL set-up failed: %s\n", rte_strerror(rte_errno));
        return false;
    }
    return true;
}
#endif

} // namespace

// What any lookup behind a call costs at least: an external function that only reads the
// destination (kept out of line so that the compiler cannot fold it into the loop).
extern "C" [[gnu::noinline]] uint32_t routing_bench_floor(const void* table, const uint8_t* p,
                                                          uint32_t length) {
    if (table == nullptr || length < 20)
        return 0;
    asm volatile("" : : "r"(p) : "memory");
    return p[0] == 0 ? 1 : 0;
}

namespace {

struct RouteSetShape {
    const char* name;
    const Family* f;
    std::size_t n;
};

bool run_set(const RouteSetShape& shape, const Options& o, bool dpdk) {
    const Family& f = *shape.f;
    const std::vector<Prefix> routes = make_routes(f, shape.n, 1000 + shape.n + (f.v6 ? 1 : 0));
    const std::vector<Stream> streams = make_streams(f, routes, shape.n * 31 + 7);
    Ours ours(f, routes);
    RoutingTable* table = ours.table.get();
    const uint32_t len = uint32_t(packet_len(f));
    auto our_lookup = [table, len](const uint8_t* p) {
        return routing_table_lookup(table, p, len);
    };
    bool agree = true;

#ifdef CORVALE_BENCH_DPDK
    std::unique_ptr<Dpdk> theirs;
    if (dpdk)
        theirs = std::make_unique<Dpdk>(f, routes);
    std::printf("%-12s build %8.2f ms  %9.1f B/prefix", shape.name, ours.build_ms,
                double(ours.bytes) / double(routes.size()));
    if (theirs)
        std::printf("  | DPDK build %8.2f ms  %9.1f B/prefix  | build ratio %.2f", theirs->build_ms,
                    double(theirs->bytes) / double(routes.size()),
                    ours.build_ms / theirs->build_ms);
    std::printf("\n");
#else
    (void)dpdk;
    std::printf("%-12s build %8.2f ms  %9.1f B/prefix\n", shape.name, ours.build_ms,
                double(ours.bytes) / double(routes.size()));
#endif

    for (const Stream& s : streams) {
        Timing mine, other, floor;
        bool have_other = false;
        auto floor_lookup = [table, len](const uint8_t* p) {
            return routing_bench_floor(table, p, len);
        };
        for (int r = 0; r < o.reps; ++r) {
            time_reps(f, s, our_lookup, o, mine);
            time_reps(f, s, floor_lookup, o, floor);
#ifdef CORVALE_BENCH_DPDK
            if (theirs) {
                have_other = true;
                if (!f.v6) {
                    const struct rte_lpm* lpm = theirs->lpm;
                    auto lookup = [lpm](const uint8_t* p) {
                        uint32_t ip;
                        std::memcpy(&ip, p + 16, 4);
                        uint32_t hop = 0;
                        return rte_lpm_lookup(lpm, __builtin_bswap32(ip), &hop) == 0 ? hop : 0;
                    };
                    time_reps(f, s, lookup, o, other);
                } else {
                    const struct rte_lpm6* lpm6 = theirs->lpm6;
                    auto lookup = [lpm6](const uint8_t* p) {
                        uint32_t hop = 0;
                        return rte_lpm6_lookup(lpm6, p + 24, &hop) == 0 ? hop : 0;
                    };
                    time_reps(f, s, lookup, o, other);
                }
            }
#endif
        }
        std::printf("  %-8s ours %7.2f ns  (call %5.2f)", s.name, mine.ns, floor.ns);
        if (have_other)
            std::printf("  DPDK %7.2f ns  ratio %5.2f", other.ns, mine.ns / other.ns);
        auto check = [&](const char* who, const Tally& t) {
            if (t == s.expected)
                return;
            agree = false;
            std::printf("  WRONG ANSWERS from %s: %llu hits, sum %llu; expected %llu, %llu", who,
                        (unsigned long long)t.hits, (unsigned long long)t.sum,
                        (unsigned long long)s.expected.hits, (unsigned long long)s.expected.sum);
        };
        check("ours", mine.tally);
        if (have_other)
            check("DPDK", other.tally);
        std::printf("  hits %5.1f%%\n", 100.0 * double(mine.tally.hits) / double(s.count));
        std::fflush(stdout);
    }
    return agree;
}

void run_minimize(const Options& o) {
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
    double best = INFINITY;
    std::size_t kept = 0;
    for (int r = 0; r < o.reps; ++r) {
        const Clock::time_point t0 = Clock::now();
        char* out = routing_minimize(other.c_str(), active.c_str());
        best = std::min(best, ms_since(t0));
        kept = std::size_t(std::count(out, out + std::strlen(out), ',')) + (*out ? 1 : 0);
        routing_minimize_free(out);
    }
    std::printf("minimise 10k active routes against 1k other routes: %.2f ms (%zu kept)\n", best,
                kept);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    const char* only = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            o.reps = 2;
            o.min_ms = 10;
        } else if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--set NAME]\n", argv[0]);
            return 2;
        }
    }
    bool dpdk = false;
#ifdef CORVALE_BENCH_DPDK
    dpdk = dpdk_start(argv[0]);
    if (!dpdk)
        return 1;
#else
    std::printf("(built without DPDK: our figures only)\n");
#endif
    const RouteSetShape sets[] = {
        {"IPv4 100", &kV4, 100},
        {"IPv4 10k", &kV4, 10'000},
        {"IPv4 100k", &kV4, 100'000},
        {"IPv6 10k", &kV6, 10'000},
    };
    bool agree = true;
    for (const RouteSetShape& s : sets) {
        if (only == nullptr || std::strcmp(only, s.name) == 0)
            agree = run_set(s, o, dpdk) && agree;
    }
    if (only == nullptr)
        run_minimize(o);
#ifdef CORVALE_BENCH_DPDK
    rte_eal_cleanup();
#endif
    if (!agree) {
        std::fprintf(stderr, "a table gave wrong answers\n");
        return 1;
    }
    return 0;
}
