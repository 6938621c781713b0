// Route texts and minimisation input. The input is "other routes\nactive routes" (no newline:
// both lists are the same text). Checks, besides memory safety:
//  - a parsed route's canonical text reads back to the same route and is its own canonical text;
//  - IPv6 addresses are read as glibc's inet_pton reads them (both ways without a dotted part);
//  - a lookup at the network address of every stored prefix names the longest stored prefix that
//    covers it, with the value first inserted for it, and removing all empties the table;
//  - the minimised list is canonical, strictly sorted, a subset of the active routes, and its own
//    minimisation, and a minimiser run in small steps gives the same list.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../routing/src/table.h"
#include "fuzz_check.h"
#include "routing.h"

namespace {

std::vector<std::string> split(std::string_view list) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        pieces.emplace_back(
            list.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos)
            return pieces;
        start = comma + 1;
    }
}

void check_route_text(const std::string& text) {
    Route r;
    if (Route::parse(text, &r) == nullptr) {
        const std::string canonical = r.text();
        Route again;
        FUZZ_CHECK(Route::parse(canonical, &again) == nullptr);
        FUZZ_CHECK(again == r);
        FUZZ_CHECK(again.text() == canonical);
    }

    // The address alone, against the system's reader.
    const std::string addr = text.substr(0, text.find('/'));
    if (addr.find('\0') != std::string::npos)
        return;
    uint8_t sys[16];
    if (addr.find(':') != std::string::npos) {
        const bool sys_ok = inet_pton(AF_INET6, addr.c_str(), sys) == 1;
        Route host;
        const bool ours_ok = Route::parse(addr + "/128", &host) == nullptr;
        // glibc refuses leading zeros in a dotted tail; otherwise both read the same forms.
        if (addr.find('.') == std::string::npos)
            FUZZ_CHECK(sys_ok == ours_ok);
        if (sys_ok) {
            FUZZ_CHECK(ours_ok);
            FUZZ_CHECK(std::equal(host.ip.octets.begin(), host.ip.octets.end(), sys));
        }
    } else if (inet_pton(AF_INET, addr.c_str(), sys) == 1) {
        Route host;
        FUZZ_CHECK(Route::parse(addr + "/32", &host) == nullptr);
        FUZZ_CHECK(std::equal(sys, sys + 4, host.ip.octets.begin()));
    }
}

bool covers(const Route& r, const Route& host) {
    if (r.is_v6 != host.is_v6 || r.cidr > host.cidr)
        return false;
    for (unsigned i = 0; i < r.cidr; ++i) {
        const unsigned bit = 0x80u >> (i % 8);
        if ((r.ip.octets[i / 8] & bit) != (host.ip.octets[i / 8] & bit))
            return false;
    }
    return true;
}

// The route table of check_table, made at the first input and emptied after each, which leaves
// it as a new one.
RoutingTable* kept_table() {
    static RoutingTable* table = routing_table_create();
    return table;
}

void check_table(const std::vector<std::string>& pieces) {
    RoutingTable* table = kept_table();
    // Each stored route with the value of its first insertion, which lookups must name.
    std::vector<std::pair<Route, uint32_t>> stored;
    // Also 0 and values with the top bit set, which lookups answer by another way.
    auto value_of = [](std::size_t i) {
        return i % 9 == 7 ? 0u : i % 9 == 8 ? 0x80000000u + uint32_t(i) : uint32_t(i % 7 + 1);
    };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const uint32_t value = value_of(i);
        routing_table_insert(table, pieces[i].c_str(), value);
        // Non-ASCII text may be invalid UTF-8, which the table ignores: expect only ASCII ones.
        const bool ascii = std::all_of(pieces[i].begin(), pieces[i].end(),
                                       [](char c) { return uint8_t(c) < 0x80; });
        Route r;
        if (ascii && Route::parse(pieces[i], &r) == nullptr && r.cidr <= (r.is_v6 ? 128 : 32) &&
            std::none_of(stored.begin(), stored.end(),
                         [&r](const auto& s) { return s.first == r; }))
            stored.emplace_back(r, value);
    }
    // At the network address of every stored route, the longest stored route that covers it.
    for (const auto& [r, value] : stored) {
        Route host = r;
        host.cidr = uint8_t(r.is_v6 ? 128 : 32);
        const std::pair<Route, uint32_t>* best = nullptr;
        for (const auto& candidate : stored) {
            if (covers(candidate.first, host) && (!best || candidate.first.cidr > best->first.cidr))
                best = &candidate;
        }
        FUZZ_CHECK(best != nullptr);
        std::optional<RouteMatch> m =
            r.is_v6 ? table->match_ip6(r.ip.octets, 0) : table->match_ip4(r.ip.octets, 0);
        FUZZ_CHECK(m && m->cidr == best->first.cidr && m->value == best->second);
        uint8_t packet[40] = {uint8_t(r.is_v6 ? 0x60 : 0x45)};
        std::copy_n(r.ip.octets.begin(), r.is_v6 ? 16 : 4, packet + (r.is_v6 ? 24 : 16));
        FUZZ_CHECK(routing_table_lookup(table, packet, r.is_v6 ? 40 : 20) == best->second);
    }
    for (std::size_t i = 0; i < pieces.size(); ++i)
        routing_table_remove(table, pieces[i].c_str(), value_of(i));
    FUZZ_CHECK(table->collect().empty());
    routing_table_clear(table);
}

std::string minimize(const std::string& other, const std::string& active) {
    char* out = routing_minimize(other.c_str(), active.c_str());
    FUZZ_CHECK(out != nullptr);
    std::string s = out;
    routing_minimize_free(out);
    return s;
}

// The same minimisation in steps of at most max_routes routes.
std::string minimize_in_steps(const std::string& other, const std::string& active,
                              std::size_t max_routes) {
    RoutingMinimizer* m = routing_minimizer_create(other.c_str(), active.c_str());
    FUZZ_CHECK(m != nullptr);
    while (routing_minimizer_step(m, max_routes) == 0) {
    }
    char* out = routing_minimizer_result(m);
    FUZZ_CHECK(out != nullptr);
    routing_minimizer_free(m);
    std::string s = out;
    routing_minimize_free(out);
    return s;
}

void check_minimize(const std::string& other, const std::string& active) {
    const std::string result = minimize(other, active);
    FUZZ_CHECK(minimize_in_steps(other, active, 1 + active.size() % 7) == result);
    if (result.empty())
        return;
    std::vector<Route> actives;
    for (const std::string& piece : split(active)) {
        Route r;
        if (Route::parse(piece, &r) == nullptr)
            actives.push_back(r);
    }
    Route prev;
    bool first = true;
    for (const std::string& piece : split(result)) {
        Route r;
        FUZZ_CHECK(Route::parse(piece, &r) == nullptr);
        FUZZ_CHECK(r.text() == piece);
        FUZZ_CHECK(r.cidr <= (r.is_v6 ? 128 : 32));
        FUZZ_CHECK(first || prev < r);
        FUZZ_CHECK(std::find(actives.begin(), actives.end(), r) != actives.end());
        prev = r;
        first = false;
    }
    // A list that is its own minimisation was just minimised: the same call gives the same.
    FUZZ_CHECK(result == active || minimize(other, result) == result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    const std::string other = input.substr(0, nl);
    const std::string active = nl == std::string::npos ? other : input.substr(nl + 1);

    // The C interface reads NUL-terminated strings; what follows a NUL is not part of them.
    const std::string other_c = other.c_str();
    const std::string active_c = active.c_str();
    const std::vector<std::string> pieces = split(active_c);
    for (const std::string& piece : pieces)
        check_route_text(piece);
    check_table(pieces);
    check_minimize(other_c, active_c);
    return 0;
}
