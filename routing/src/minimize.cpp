// Route minimisation: which of the active routes must be installed, given the host's other
// routes. It sits above the route table, which it uses to find the routes that cover another.
#include "minimize.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "route.h"
#include "table.h"

namespace {

unsigned family_width(const Route& r) {
    return r.is_v6 ? 128 : 32;
}

template <class F> void for_each_piece(std::string_view list, F f) {
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        f(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos)
            return;
        start = comma + 1;
    }
}

std::optional<RouteMatch> match_route(RoutingTable& table, const Route& r) {
    return r.is_v6 ? table.match_ip6(r.ip.octets, 0)
                   : table.match_ip4(std::span<const uint8_t>(r.ip.octets).first(4), 0);
}

} // namespace

std::string minimize_routes(std::string_view other, std::string_view active) {
    RoutingTable others(RoutingTable::Use::matches);
    for_each_piece(other, [&](std::string_view piece) {
        Route r;
        if (!Route::parse(piece, &r))
            others.insert(r, 1);
    });

    std::vector<Route> routes;
    for_each_piece(active, [&](std::string_view piece) {
        Route r;
        // A prefix longer than the family can never be installed; keep it out of the result.
        if (!Route::parse(piece, &r) && r.cidr <= family_width(r))
            routes.push_back(r);
    });
    std::stable_sort(routes.begin(), routes.end());

    // Sorted by prefix length, so every chosen route that covers r is no longer than r. r is
    // needed unless a chosen route covers it and the host has nothing more specific there.
    RoutingTable chosen(RoutingTable::Use::matches);
    for (const Route& r : routes) {
        std::optional<RouteMatch> k = match_route(chosen, r);
        if (k) {
            std::optional<RouteMatch> o = match_route(others, r);
            if (!o || o->cidr <= k->cidr)
                continue;
        }
        chosen.insert(r, 1);
    }

    std::vector<Route> result;
    for (const std::string& text : chosen.collect()) {
        Route r;
        if (!Route::parse(text, &r))
            result.push_back(r);
    }
    std::sort(result.begin(), result.end());
    std::string joined;
    for (const Route& r : result) {
        if (!joined.empty())
            joined += ',';
        joined += r.text();
    }
    return joined;
}
