// The plain-function interface of the routing library over the C++ route table.
#include "routing.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "minimize.h"
#include "route.h"
#include "table.h"

namespace {

// Well-formed UTF-8 as the Unicode standard defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool utf8_valid(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // lo and hi bound the second byte only: by default the continuation range, raised for E0
        // and F0 to rule out overlong forms, lowered for ED to rule out surrogates and for F4 to
        // stay at or below U+10FFFF. ED A0 80 would be U+D800 and fails because A0 is above 9F.
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0)
                lo = 0xa0;
            else if (c == 0xed)
                hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0)
                lo = 0x90;
            else if (c == 0xf4)
                hi = 0x8f;
        } else {
            // Continuation bytes, C0, C1 and F5 to FF can never start a sequence.
            return false;
        }
        // The length test comes first, so a sequence cut off by the end of s is rejected before
        // any byte past the end is read.
        if (n - i < len || p[i + 1] < lo || p[i + 1] > hi)
            return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xbf)
                return false;
        }
        i += len;
    }
    return true;
}

// A route text the table may look at, or nullopt for one to ignore.
std::optional<std::string_view> route_text(const char* text) {
    if (text == nullptr)
        return std::nullopt;
    std::string_view s(text);
    if (!utf8_valid(s))
        return std::nullopt;
    return s;
}

char* copy_out(const std::string& s) {
    // Allocated with malloc because the caller releases it with routing_minimize_free, which calls
    // free; the copy includes the terminating NUL.
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out == nullptr)
        std::abort();
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// routing_table_lookup is defined in routing.h; this makes the library hold a copy of it for C
// callers (and any caller whose compiler did not inline it).
[[gnu::used]] uint32_t (*const lookup_for_c_callers)(RoutingTable*, const uint8_t*,
                                                     uint32_t) noexcept = &routing_table_lookup;

} // namespace

// taken makes the result available once: routing_minimizer_result sets it after moving the result
// out, and later calls return nullptr.
struct RoutingMinimizer {
    RouteMinimizer m;
    bool taken = false;
};

extern "C" {

RoutingTable* routing_table_create(void) noexcept {
    return new RoutingTable();
}

void routing_table_free(RoutingTable* table) noexcept {
    delete table;
}

void routing_table_clear(RoutingTable* table) noexcept {
    if (table != nullptr)
        table->clear();
}

void routing_table_insert(RoutingTable* table, const char* route, uint32_t value) noexcept {
    // An unreadable route or a null table makes the call do nothing, with no error reported.
    std::optional<std::string_view> text = route_text(route);
    if (table != nullptr && text)
        table->insert(*text, value);
}

void routing_table_remove(RoutingTable* table, const char* route, uint32_t value) noexcept {
    std::optional<std::string_view> text = route_text(route);
    if (table != nullptr && text)
        table->remove(*text, value);
}

uint32_t routing_table_lookup_other(RoutingTable* table, const uint8_t* packet,
                                    uint32_t length) noexcept {
    // Expects a non-null table: it is used directly.
    return table->lookup_other(packet, length);
}

void routing_table_fold_ip4_log(RoutingTable* table) noexcept {
    table->fold_ip4_log();
}

char* routing_minimize(const char* other_routes, const char* active_routes) noexcept {
    std::optional<std::string_view> active = route_text(active_routes);
    // Even the empty result is a fresh allocation, so the caller frees every result with
    // routing_minimize_free.
    if (!active)
        return copy_out(std::string());
    // Host routes that cannot be read are as good as none.
    std::string_view other = route_text(other_routes).value_or(std::string_view());
    return copy_out(minimize_routes(other, *active));
}

RoutingMinimizer* routing_minimizer_create(const char* other_routes,
                                           const char* active_routes) noexcept {
    // As routing_minimize: active routes that cannot be read leave nothing to install.
    std::optional<std::string_view> active = route_text(active_routes);
    // Other routes are read only when the active ones are; otherwise both lists are empty and the
    // minimizer ends with an empty result.
    std::string_view other =
        active ? route_text(other_routes).value_or(std::string_view()) : std::string_view();
    // RouteMinimizer keeps its own std::string copies of both lists, so the caller's strings need
    // not outlive this call.
    return new RoutingMinimizer{RouteMinimizer(other, active.value_or(std::string_view()))};
}

int routing_minimizer_step(RoutingMinimizer* minimizer, size_t max_routes) noexcept {
    return minimizer != nullptr && minimizer->m.step(max_routes) ? 1 : 0;
}

char* routing_minimizer_result(RoutingMinimizer* minimizer) noexcept {
    if (minimizer == nullptr || !minimizer->m.done() || minimizer->taken)
        return nullptr;
    minimizer->taken = true;
    return copy_out(minimizer->m.take_result());
}

void routing_minimizer_free(RoutingMinimizer* minimizer) noexcept {
    delete minimizer;
}

size_t routing_route_canon(const char* route, char* out, size_t size) noexcept {
    std::optional<std::string_view> text = route_text(route);
    Route r;
    if (!text || Route::parse(*text, &r) != nullptr || r.cidr > (r.is_v6 ? 128 : 32))
        return 0;
    const std::string canon = r.text();
    // size must include the terminating NUL; since a canonical text always holds at least a slash,
    // a return of 0 always means failure.
    if (out == nullptr || canon.size() + 1 > size)
        return 0;
    std::memcpy(out, canon.c_str(), canon.size() + 1);
    return canon.size();
}

void routing_minimize_free(char* routes) noexcept {
    // Frees the strings of routing_minimize and routing_minimizer_result alike, both from
    // copy_out; free of a null pointer does nothing.
    std::free(routes);
}

} // extern "C"
