// Route minimisation: which of the active routes must be installed, given the host's other
// routes. It sits above the route table, which it uses to find the routes that cover another.
#include "minimize.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace {

unsigned family_width(const Route& r) {
    return r.is_v6 ? 128 : 32;
}

std::optional<RouteMatch> match_route(RoutingTable& table, const Route& r) {
    return r.is_v6 ? table.match_ip6(r.ip.octets, 0)
                   : table.match_ip4(std::span<const uint8_t>(r.ip.octets).first(4), 0);
}

} // namespace

RouteMinimizer::RouteMinimizer(std::string_view other, std::string_view active)
    : other_(other), active_(active) {}

bool RouteMinimizer::next_piece(const std::string& list, std::string_view* piece) {
    if (list_done_)
        return false;
    std::string_view rest = std::string_view(list).substr(pos_);
    std::size_t comma = rest.find(',');
    *piece = rest.substr(0, comma);
    if (comma == std::string_view::npos)
        list_done_ = true;
    else
        pos_ += comma + 1;
    return true;
}

bool RouteMinimizer::step(std::size_t max_routes) {
    std::size_t budget = std::max<std::size_t>(max_routes, 1);
    std::string_view piece;
    switch (phase_) {
    case Phase::others:
        for (; budget > 0; --budget) {
            if (!next_piece(other_, &piece)) {
                phase_ = Phase::active;
                pos_ = 0;
                list_done_ = false;
                break;
            }
            Route r;
            if (!Route::parse(piece, &r))
                others_.insert(r, 1);
        }
        if (phase_ == Phase::others)
            return false;
        [[fallthrough]];
    case Phase::active:
        for (; budget > 0; --budget) {
            if (!next_piece(active_, &piece)) {
                phase_ = Phase::sort;
                std::string().swap(active_);
                break;
            }
            Route r;
            // A prefix longer than the family can never be installed; keep it out of the result.
            if (!Route::parse(piece, &r) && r.cidr <= family_width(r))
                routes_.push_back(r);
        }
        return false;
    case Phase::sort:
        std::stable_sort(routes_.begin(), routes_.end());
        phase_ = Phase::choose;
        return false;
    case Phase::choose:
        // Sorted by prefix length, so every chosen route that covers r is no longer than r. r is
        // needed unless a chosen route covers it and the host has nothing more specific there.
        for (; budget > 0 && next_ < routes_.size(); --budget) {
            const Route& r = routes_[next_++];
            std::optional<RouteMatch> k = match_route(chosen_, r);
            if (k) {
                std::optional<RouteMatch> o = match_route(others_, r);
                if (!o || o->cidr <= k->cidr)
                    continue;
            }
            chosen_.insert(r, 1);
            // The table holds each route once and as it was given; so does the result.
            kept_.push_back(r);
        }
        if (next_ == routes_.size()) {
            phase_ = Phase::result;
            std::vector<Route>().swap(routes_);
        }
        return false;
    case Phase::result:
        std::sort(kept_.begin(), kept_.end());
        kept_.erase(std::unique(kept_.begin(), kept_.end()), kept_.end());
        next_ = 0;
        phase_ = Phase::text;
        return false;
    case Phase::text:
        // The texts of a long result are written over several steps, like its weighing.
        for (; budget > 0 && next_ < kept_.size(); --budget) {
            if (!result_.empty())
                result_ += ',';
            result_ += kept_[next_++].text();
        }
        if (next_ < kept_.size())
            return false;
        std::vector<Route>().swap(kept_);
        phase_ = Phase::done;
        return true;
    case Phase::done:
        return true;
    }
    return true;
}

std::string RouteMinimizer::take_result() {
    return done() ? std::move(result_) : std::string();
}

std::string minimize_routes(std::string_view other, std::string_view active) {
    RouteMinimizer m(other, active);
    while (!m.step(SIZE_MAX)) {
    }
    return m.take_result();
}
