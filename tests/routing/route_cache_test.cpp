// The lookup cache against a plain list: which destinations it holds and in which order, through
// lookups that find or miss, runs of one flow, changes of either family and clears.
#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "route_packet.h"
#include "routing.h"
#include "table.h"

namespace {

// Least recently used first out, newest first: what the cache must hold.
struct LruModel {
    std::vector<IpAddr> order;

    void use(const IpAddr& ip) {
        auto it = std::find(order.begin(), order.end(), ip);
        if (it != order.end())
            order.erase(it);
        order.insert(order.begin(), ip);
        if (order.size() > 16)
            order.pop_back();
    }
};

IpAddr addr(const char* text) {
    Route r;
    EXPECT_EQ(Route::parse(text, &r), nullptr) << text;
    return r.ip;
}

std::vector<std::string> texts(const std::vector<IpAddr>& ips) {
    std::vector<std::string> out;
    for (const IpAddr& ip : ips)
        out.push_back(ip_addr_text(ip));
    return out;
}

class RouteCacheRandom : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RouteCacheRandom, HoldsTheMostRecentlyUsed) {
    std::mt19937_64 rng(GetParam());
    auto below = [&rng](std::size_t n) { return std::size_t(rng() % n); };
    std::unique_ptr<RoutingTable, decltype(&routing_table_free)> owner(routing_table_create(),
                                                                       &routing_table_free);
    RoutingTable& table = *owner;
    // The same routes, asked whether a lookup finds one: the lookup's answer cannot tell, as a
    // route may hold the value 0.
    RoutingTable shadow(RoutingTable::Use::matches);

    // Nested routes across the levels of the lookup structure, and destinations of which some
    // no route covers; more destinations than the cache holds.
    const std::vector<std::string> routes[2] = {
        {"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "10.1.2.128/25", "0.0.0.0/0"},
        {"fd00::/8", "fd00:1::/32", "fd00:1::/64", "fd00:1::80/121", "::/0"},
    };
    std::vector<IpAddr> flows[2];
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        const std::string v4[] = {"10.1.2." + std::to_string(100 + i), "10.1." + n + ".7",
                                  "10." + n + ".0.1", "11.0.0." + n};
        const std::string v6[] = {"fd00:1::" + std::to_string(100 + i), "fd00:1:0:" + n + "::7",
                                  "fd00:" + n + "::1", "fe00::" + n};
        flows[0].push_back(addr(v4[i % 4].c_str()));
        flows[1].push_back(addr(v6[i % 4].c_str()));
    }

    LruModel model[2];
    std::set<std::pair<std::string, uint32_t>> stored;
    auto check = [&](int step) {
        for (int f = 0; f < 2; ++f) {
            ASSERT_EQ(texts(table.cache_order(f == 1)), texts(model[f].order))
                << (f ? "IPv6" : "IPv4") << " at step " << step;
            ASSERT_EQ(table.cached(f == 1), model[f].order.size());
        }
    };
    auto match = [](RoutingTable& t, int f, const IpAddr& dst) {
        return f ? t.match_ip6(dst.octets, 0)
                 : t.match_ip4(std::span<const uint8_t>(dst.octets).first(4), 0);
    };
    auto look_up = [&](int f, const IpAddr& dst) {
        const std::optional<RouteMatch> want = match(shadow, f, dst);
        if (below(2) == 0) {
            const std::vector<uint8_t> p = packet_for(dst);
            ASSERT_EQ(routing_table_lookup(&table, p.data(), uint32_t(p.size())),
                      want ? want->value : 0u);
        } else {
            const std::optional<RouteMatch> m = match(table, f, dst);
            ASSERT_EQ(m.has_value(), want.has_value());
        }
        if (want)
            model[f].use(dst); // a lookup that finds nothing leaves no entry
    };

    int next_check = 0;
    for (int step = 0; step < 6000; ++step) {
        const std::size_t op = below(100);
        const int f = int(below(2));
        if (op < 80) {
            look_up(f, flows[f][below(flows[f].size())]);
        } else if (op < 83) {
            // One flow's run of packets, long enough to fill any record of pending lookups.
            const IpAddr& dst = flows[f][below(flows[f].size())];
            for (std::size_t n = 0, runs = 1 + below(400); n < runs; ++n)
                look_up(f, dst);
        } else if (op < 99) {
            // Inserts and removes; only those that change the table empty its family's cache.
            const std::string& route = routes[f][below(routes[f].size() - (below(8) ? 1 : 0))];
            // 0 and a value with the top bit set as well: both find a route all the same.
            static const uint32_t values[] = {1, 0, 0x80000001};
            const uint32_t value = values[below(3)];
            const bool present = stored.count({route, value}) != 0;
            if (op < 91) {
                routing_table_insert(&table, route.c_str(), value);
                shadow.insert(route, value);
                stored.insert({route, value});
            } else {
                routing_table_remove(&table, route.c_str(), value);
                shadow.remove(route, value);
                stored.erase({route, value});
            }
            if (present != (op < 91))
                model[f].order.clear();
        } else {
            routing_table_clear(&table);
            shadow.clear();
            stored.clear();
            model[0].order.clear();
            model[1].order.clear();
        }
        if (step == next_check) {
            check(step);
            if (HasFatalFailure())
                return;
            next_check = step + 1 + int(below(600));
        }
    }
    check(6000);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RouteCacheRandom, ::testing::Range<uint64_t>(1, 9));

TEST(RouteCache, EvictsTheLeastRecentlyUsed) {
    std::unique_ptr<RoutingTable, decltype(&routing_table_free)> owner(routing_table_create(),
                                                                       &routing_table_free);
    RoutingTable& table = *owner;
    // The same routes, asked whether a lookup finds one: the lookup's answer cannot tell, as a
    // route may hold the value 0.
    RoutingTable shadow(RoutingTable::Use::matches);
    routing_table_insert(&table, "10.0.0.0/8", 1);
    routing_table_insert(&table, "fd00::/8", 2);
    for (const char* prefix : {"10.0.0.", "fd00::"}) {
        const bool v6 = prefix[0] == 'f';
        auto use = [&](int i) {
            const std::vector<uint8_t> p = packet_for(addr((prefix + std::to_string(i)).c_str()));
            EXPECT_NE(routing_table_lookup(&table, p.data(), uint32_t(p.size())), 0u);
        };
        for (int i = 1; i <= 16; ++i)
            use(i);
        use(1); // 1 becomes the newest, 2 the oldest
        use(17);
        std::vector<std::string> order = texts(table.cache_order(v6));
        ASSERT_EQ(order.size(), 16u);
        EXPECT_EQ(order.front(), prefix + std::string("17"));
        EXPECT_EQ(order[1], prefix + std::string("1"));
        EXPECT_EQ(order.back(), prefix + std::string("3"));
        EXPECT_EQ(std::count(order.begin(), order.end(), prefix + std::string("2")), 0)
            << "the least recently used entry is the one dropped";
    }
}

} // namespace
