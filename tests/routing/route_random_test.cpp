// Seeded random tables and route lists checked against plain linear-scan models.
#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "route_packet.h"
#include "routing.h"
#include "table.h"

namespace {

// Address width in bits for the route's family: 32 for IPv4, 128 for IPv6. A cidr above it marks a
// route that the model, like the table, refuses to hold.
unsigned width_of(const Route& r) {
    return r.is_v6 ? 128 : 32;
}

// Bit i counted from the most significant bit of the first octet. For example, i = 9 reads
// octets[1] shifted right by 6, which is the second-highest bit of the second octet.
bool bit_at(const IpAddr& ip, unsigned i) {
    return (ip.octets[i / 8] >> (7 - i % 8)) & 1;
}

// Families must agree, so an IPv4 route never covers an IPv6 destination, mapped or not. A cidr of
// 0 runs no iterations and covers every address of its family.
bool covers(const Route& r, const IpAddr& dst) {
    if (r.is_v6 != dst.v6)
        return false;
    for (unsigned i = 0; i < r.cidr; ++i) {
        if (bit_at(r.ip, i) != bit_at(dst, i))
            return false;
    }
    return true;
}

void clear_host_bits(Route& r) {
    const unsigned bits = width_of(r);
    for (unsigned i = r.cidr; i < bits; ++i)
        r.ip.octets[i / 8] &= uint8_t(~(0x80u >> (i % 8)));
}

// The longest route of the list that covers dst, or nullptr.
template <class T, class Get>
const T* longest_cover(const std::vector<T>& list, const IpAddr& dst, Get get) {
    // Only a strictly longer cidr replaces best, so among equal lengths the earliest item in the
    // list wins.
    const T* best = nullptr;
    for (const T& item : list) {
        const Route& r = get(item);
        if (covers(r, dst) && (!best || r.cidr > get(*best).cidr))
            best = &item;
    }
    return best;
}

// The table as a plain list of prefixes with their value lists.
struct TableModel {
    // Values are kept in insertion order; the front one is the answer a lookup must give.
    struct Entry {
        Route route;
        std::vector<uint32_t> values;
    };
    std::vector<Entry> entries;

    Entry* find(const Route& r) {
        for (Entry& e : entries) {
            if (e.route == r)
                return &e;
        }
        return nullptr;
    }
    // Over-width routes are dropped, matching the table's expected refusal. A value already in the
    // list is not appended again, so it keeps its original place.
    void insert(const Route& r, uint32_t v) {
        if (r.cidr > width_of(r))
            return;
        if (Entry* e = find(r)) {
            if (std::find(e->values.begin(), e->values.end(), v) == e->values.end())
                e->values.push_back(v);
        } else {
            entries.push_back({r, {v}});
        }
    }
    // A missing route or value is a no-op. When the last value goes, the entry goes too, at an
    // index computed from find's pointer.
    void remove(const Route& r, uint32_t v) {
        Entry* e = find(r);
        if (!e)
            return;
        auto it = std::find(e->values.begin(), e->values.end(), v);
        if (it == e->values.end())
            return;
        e->values.erase(it);
        if (e->values.empty())
            entries.erase(entries.begin() + (e - entries.data()));
    }
    // Gives the cidr and the first value of the longest covering entry, so value 0 can be told
    // apart from no match.
    std::optional<RouteMatch> match(const IpAddr& dst) const {
        const Entry* e =
            longest_cover(entries, dst, [](const Entry& x) -> const Route& { return x.route; });
        if (!e)
            return std::nullopt;
        return RouteMatch{e->route.cidr, e->values.front()};
    }
    // Sorted because the order of the table's collect is its own and cannot be compared directly.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const Entry& e : entries)
            out.push_back(e.route.text());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Routes drawn from a few nested regions, with prefix lengths around the lookup structure's level
// boundaries (16 bits, then every 8) and at the ends of the family, so that prefixes nest,
// collide, split nodes and merge them again.
class RouteSource {
public:
    explicit RouteSource(uint64_t seed) : rng_(seed) {}

    // One route in three is IPv6. Repeated entries in firsts and lens weight the draw toward a few
    // regions. Lengths 33 and 40 in IPv4, and 129 and 200 in IPv6, exceed the width and must be
    // ignored everywhere.
    Route route() {
        Route r;
        r.is_v6 = rng_() % 3 == 0;
        r.ip.v6 = r.is_v6;
        if (!r.is_v6) {
            static const uint8_t firsts[] = {10, 10, 10, 172, 192, 0, 255, 100};
            r.ip.octets[0] = firsts[rng_() % 8];
            for (int i = 1; i < 4; ++i)
                r.ip.octets[i] = small_byte();
            static const uint8_t lens[] = {0,  1,  2,  5,  6,  7,  8,  9,  11, 12, 13, 15, 16, 17,
                                           18, 19, 20, 23, 24, 25, 29, 30, 31, 32, 32, 33, 40};
            r.cidr = lens[rng_() % sizeof lens];
        } else {
            static const uint16_t firsts[] = {0x2001, 0x2001, 0xfd00, 0x0000, 0xffff, 0xfe80};
            uint16_t g0 = firsts[rng_() % 6];
            r.ip.octets[0] = uint8_t(g0 >> 8);
            r.ip.octets[1] = uint8_t(g0);
            if (g0 == 0x2001) {
                r.ip.octets[2] = 0x0d;
                r.ip.octets[3] = 0xb8;
            }
            for (int i = 4; i < 16; ++i)
                r.ip.octets[i] = rng_() % 3 ? 0 : small_byte();
            // Octets 10 and 11 set to 0xff with zeros before give addresses in ::ffff:0:0/96,
            // which must stay apart from IPv4 routes.
            if (g0 == 0 && rng_() % 2) { // mapped addresses
                r.ip.octets[10] = r.ip.octets[11] = 0xff;
            }
            static const uint8_t lens[] = {
                0,  1,  5,  6,  7,  12, 16, 17,  24,  31,  32,  33,  40,  41,  47,  48,  49,  56,
                60, 63, 64, 65, 72, 88, 96, 104, 112, 113, 120, 121, 126, 127, 128, 128, 129, 200};
            r.cidr = lens[rng_() % sizeof lens];
        }
        // Canonical form, so r.text() always parses back to r; destination() adds host bits
        // afterwards where a test wants them.
        clear_host_bits(r);
        return r;
    }

    // A destination inside r (often at its edges), or just outside it.
    IpAddr destination(const Route& r) {
        IpAddr ip = r.ip;
        const unsigned bits = width_of(r);
        switch (rng_() % 4) {
        case 0: // the network address itself
            break;
        case 1: // last address of the range
            // The min keeps an over-width cidr from starting the loop past the width; the loop
            // then does nothing and the address stays as it was.
            for (unsigned i = std::min<unsigned>(r.cidr, bits); i < bits; ++i)
                ip.octets[i / 8] |= uint8_t(0x80u >> (i % 8));
            break;
        case 2: // random host bits
            for (unsigned i = std::min<unsigned>(r.cidr, bits); i < bits; ++i) {
                if (rng_() % 2)
                    ip.octets[i / 8] |= uint8_t(0x80u >> (i % 8));
            }
            break;
        default: // the last prefix bit flipped: just outside
            // A cidr of 0 has no prefix bit to flip, and an over-width cidr is skipped too; both
            // leave the network address unchanged.
            if (r.cidr > 0 && r.cidr <= bits) {
                unsigned i = r.cidr - 1;
                ip.octets[i / 8] ^= uint8_t(0x80u >> (i % 8));
            }
            break;
        }
        return ip;
    }

    // Mostly small values, so that lists hold several; also 0 and values with the top bits set,
    // which the lookup's answers cannot hold as they are.
    static constexpr uint32_t kValues[] = {1, 2, 3, 4, 1, 2, 0, 0x7fffffff, 0x80000000, 0xffffffff};
    uint32_t value() { return kValues[rng_() % std::size(kValues)]; }
    unsigned below(unsigned n) { return unsigned(rng_() % n); }
    std::mt19937_64& rng() { return rng_; }

private:
    // Weighted toward 0 and the edge bytes, so that drawn routes and destinations collide often.
    uint8_t small_byte() {
        static const uint8_t bytes[] = {0, 0, 1, 2, 3, 64, 128, 255};
        return bytes[rng_() % 8];
    }
    std::mt19937_64 rng_;
};

class RouteRandom : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RouteRandom, TableMatchesLinearScan) {
    RouteSource src(GetParam());
    std::unique_ptr<RoutingTable, decltype(&routing_table_free)> owner(routing_table_create(),
                                                                       &routing_table_free);
    RoutingTable* table = owner.get();
    TableModel model;
    std::vector<Route> used;    // routes inserted so far, to remove again
    std::vector<IpAddr> recent; // destinations seen lately, so the cache gets hits
    // Checks both interfaces. The packet lookup answers 0 on a miss, while match_ip also reports
    // the cidr, which tells a miss apart from a stored value of 0.
    auto check = [&](const IpAddr& dst) {
        std::vector<uint8_t> p = packet_for(dst);
        std::optional<RouteMatch> want = model.match(dst);
        ASSERT_EQ(routing_table_lookup(table, p.data(), uint32_t(p.size())),
                  want ? want->value : 0u)
            << ip_addr_text(dst);
        std::optional<RouteMatch> got = table->match_ip(p.data(), uint32_t(p.size()));
        ASSERT_EQ(bool(got), bool(want));
        if (got) {
            ASSERT_EQ(got->cidr, want->cidr) << ip_addr_text(dst);
            ASSERT_EQ(got->value, want->value);
        }
    };

    // Per step: 45 in 100 insert (always while nothing was inserted), 40 remove, 13 insert a noisy
    // text, 1 clears, and op 99 changes nothing.
    for (int step = 0; step < 4000; ++step) {
        const unsigned op = src.below(100);
        if (op < 45 || used.empty()) {
            Route r = src.route();
            uint32_t v = src.value();
            routing_table_insert(table, r.text().c_str(), v);
            model.insert(r, v);
            used.push_back(r);
        } else if (op < 85) {
            // The value is drawn afresh, so it is often not stored, and the remove must then
            // change nothing.
            Route r = used[src.below(unsigned(used.size()))];
            uint32_t v = src.value();
            routing_table_remove(table, r.text().c_str(), v);
            model.remove(r, v);
        } else if (op < 98) {
            // A text with host bits set, or in a padded form: must act as the model says.
            Route r = src.route();
            IpAddr noisy = src.destination(r);
            Route parsed;
            std::string text = ip_addr_text(noisy) + "/" + std::to_string(r.cidr);
            uint32_t v = src.value();
            routing_table_insert(table, text.c_str(), v);
            // A text the parser rejects, such as one with host bits set, reaches the table but not
            // the model, so the table must ignore it as well.
            if (!Route::parse(text, &parsed)) {
                model.insert(parsed, v);
                used.push_back(parsed);
            }
        } else if (op == 98) {
            // used is kept, so later removes of cleared routes must find nothing.
            routing_table_clear(table);
            model.entries.clear();
        }
        for (int n = 0; n < 6; ++n) {
            IpAddr dst;
            // Half of the six lookups repeat a recent destination so that cached answers get
            // checked against the model.
            if (!recent.empty() && src.below(2) == 0) {
                dst = recent[src.below(unsigned(recent.size()))];
            } else {
                // One in three destinations comes from a fresh route, which is often covered by no
                // stored route or only by a shorter one.
                dst = src.destination(src.below(3) == 0 || used.empty()
                                          ? src.route()
                                          : used[src.below(unsigned(used.size()))]);
                // Capped at 24 entries; once full, a random slot is replaced.
                if (recent.size() < 24)
                    recent.push_back(dst);
                else
                    recent[src.below(24)] = dst;
            }
            check(dst);
            if (HasFatalFailure())
                return;
        }
        // Step 0 is checked too, since 0 % 250 is 0.
        if (step % 250 == 0) {
            std::vector<std::string> texts = table->collect();
            std::sort(texts.begin(), texts.end());
            ASSERT_EQ(texts, model.texts()) << "step " << step;
        }
    }

    // Take everything out again, value by value: the table must end up empty.
    std::shuffle(used.begin(), used.end(), src.rng());
    // used may hold the same route several times; repeated removes must be no-ops.
    for (const Route& r : used) {
        for (uint32_t v : RouteSource::kValues) {
            routing_table_remove(table, r.text().c_str(), v);
            model.remove(r, v);
        }
        check(src.destination(r));
    }
    EXPECT_TRUE(model.entries.empty());
    EXPECT_TRUE(table->collect().empty());
    // After every value is gone, each destination drawn from the routes must miss.
    for (const Route& r : used) {
        std::vector<uint8_t> p = packet_for(src.destination(r));
        EXPECT_EQ(routing_table_lookup(table, p.data(), uint32_t(p.size())), 0u);
    }
}

// Minimisation as a plain loop over lists.
std::string model_minimize(const std::vector<std::string>& other,
                           const std::vector<std::string>& active) {
    // Invalid and over-width texts are dropped from both lists before anything else.
    std::vector<Route> others, routes, chosen;
    for (const std::string& t : other) {
        Route r;
        if (!Route::parse(t, &r) && r.cidr <= width_of(r))
            others.push_back(r);
    }
    for (const std::string& t : active) {
        Route r;
        if (!Route::parse(t, &r) && r.cidr <= width_of(r))
            routes.push_back(r);
    }
    std::stable_sort(routes.begin(), routes.end());
    auto self = [](const Route& r) -> const Route& { return r; };
    for (const Route& r : routes) {
        const Route* k = longest_cover(chosen, r.ip, self);
        if (k) {
            const Route* o = longest_cover(others, r.ip, self);
            if (!o || o->cidr <= k->cidr)
                continue;
        }
        chosen.push_back(r);
    }
    // The set removes duplicates and gives the output in Route's order, joined by commas.
    std::set<Route> result(chosen.begin(), chosen.end());
    std::string out;
    for (const Route& r : result)
        out += (out.empty() ? "" : ",") + r.text();
    return out;
}

std::string join(const std::vector<std::string>& pieces) {
    std::string s;
    for (std::size_t i = 0; i < pieces.size(); ++i)
        s += (i ? "," : "") + pieces[i];
    return s;
}

// Unlike the helper in the minimisation test, this assumes a non-null result.
std::string minimize(const std::string& other, const std::string& active) {
    char* out = routing_minimize(other.c_str(), active.c_str());
    std::string s = out;
    routing_minimize_free(out);
    return s;
}

TEST_P(RouteRandom, MinimizeMatchesLinearScan) {
    // The scaled seed keeps these routes from repeating the table test's stream for the same
    // parameter.
    RouteSource src(GetParam() * 7919);
    for (int round = 0; round < 60; ++round) {
        std::vector<std::string> other, active;
        const unsigned n_other = src.below(12), n_active = src.below(40);
        for (unsigned i = 0; i < n_other; ++i)
            other.push_back(src.route().text());
        for (unsigned i = 0; i < n_active; ++i) {
            // Of every 12 draws, one is an empty piece, one a noisy text, one a repeat of an
            // earlier piece, and the rest canonical routes.
            switch (src.below(12)) {
            case 0:
                active.push_back("");
                break;
            case 1: { // not canonical: host bits or a padded form
                Route r = src.route();
                active.push_back(ip_addr_text(src.destination(r)) + "/" + std::to_string(r.cidr));
                break;
            }
            case 2: // the same route again
                if (!active.empty()) {
                    active.push_back(active[src.below(unsigned(active.size()))]);
                    break;
                }
                // With nothing to repeat yet, a plain route is drawn instead.
                [[fallthrough]];
            default:
                active.push_back(src.route().text());
            }
        }
        const std::string want = model_minimize(other, active);
        const std::string got = minimize(join(other), join(active));
        ASSERT_EQ(got, want) << "other '" << join(other) << "' active '" << join(active) << "'";

        // Neither input order matters, and the result is its own minimisation.
        std::shuffle(other.begin(), other.end(), src.rng());
        std::shuffle(active.begin(), active.end(), src.rng());
        // The result must not depend on the order of either input, and minimising it again against
        // the same host routes must return it unchanged.
        EXPECT_EQ(minimize(join(other), join(active)), want);
        EXPECT_EQ(minimize(join(other), want), want);
    }
}

// Seeds 1 through 16, since the range excludes its end.
INSTANTIATE_TEST_SUITE_P(Seeds, RouteRandom, ::testing::Range<uint64_t>(1, 17));

} // namespace
