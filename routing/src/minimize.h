// Route minimisation (minimize.cpp). Internal to the routing library; other code uses
// routing_minimize or the routing_minimizer functions of routing.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "route.h"
#include "table.h"

// The active routes (comma-separated) that must be installed given the host's other routes
// (comma-separated): canonical texts in route order joined by ",". Invalid pieces, and prefix
// lengths above the family's width, are skipped.
std::string minimize_routes(std::string_view other, std::string_view active);

// The same minimisation in steps, so that a caller on an event loop can answer between them:
// each step reads, weighs or writes out at most the given number of routes, and each of the two
// sorts takes a step of its own. The result is the same as minimize_routes gives.
class RouteMinimizer {
public:
    RouteMinimizer(std::string_view other, std::string_view active);
    // True once the result is ready.
    bool step(std::size_t max_routes);
    bool done() const noexcept { return phase_ == Phase::done; }
    // The result, moved out; "" before done.
    std::string take_result();

private:
    enum class Phase { others, active, sort, choose, result, text, done };

    // The next piece of the list being read, or false once the list is through.
    bool next_piece(const std::string& list, std::string_view* piece);

    std::string other_;
    std::string active_;
    Phase phase_ = Phase::others;
    std::size_t pos_ = 0; // start of the next piece of the list being read
    bool list_done_ = false;
    RoutingTable others_{RoutingTable::Use::matches};
    RoutingTable chosen_{RoutingTable::Use::matches};
    std::vector<Route> routes_;
    std::size_t next_ = 0;    // next route to weigh, then to write out
    std::vector<Route> kept_; // the routes chosen, in the order they were
    std::string result_;
};
