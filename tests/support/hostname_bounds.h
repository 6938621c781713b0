// Search domains at the bounds of what DNS carries. The deploy request and the set_dns helper
// must judge each of them alike: a name the request accepts and the helper refuses would make
// every application of the settings fail.
#pragma once

#include <string>
#include <vector>

namespace test {

struct hostname_bound {
    std::string name;
    // Null when the name is accepted, else the deploy request's reason.
    const char* refusal;
};

inline std::vector<hostname_bound> hostname_bounds() {
    const std::string l63(63, 'a');
    const std::string l64(64, 'b');
    // Four labels and their dots: 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters.
    const std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'c');
    const char* name = "name longer than 253 characters";
    const char* label = "label longer than 63 characters";
    return {
        {n253, nullptr},
        // One final dot is not counted.
        {n253 + ".", nullptr},
        {n253 + "c", name},
        {n253 + "c.", name},
        {n253 + "..", name},
        {l63 + ".corp", nullptr},
        {"corp." + l63 + ".", nullptr},
        {l64 + ".corp", label},
        {"corp." + l64 + ".", label},
    };
}

// The same name as the domain of a per-domain server entry.
inline std::string hostname_bound_server_entry(const std::string& name) {
    return "dns.server.10.0.0.53." + name;
}

} // namespace test
