// The reader of the saved copy of explicit routes, which a later run trusts enough to build
// route deletions from. Checks, besides memory safety: every route read has an address of one
// family in its canonical text, a prefix from 1 to the family's width with no host bits, and an
// interface name of at most 15 harmless characters; and writing it back as a line reads the same.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "host-explicit-routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const saved_route& r : explicit_routes_parse_saved(text)) {
        int family = r.address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        unsigned width = family == AF_INET ? 32 : 128;
        uint8_t bytes[16] = {};
        FUZZ_CHECK(inet_pton(family, r.address.c_str(), bytes) == 1);
        char canon[INET6_ADDRSTRLEN];
        FUZZ_CHECK(inet_ntop(family, bytes, canon, sizeof canon) != nullptr);
        FUZZ_CHECK(r.address == canon);
        FUZZ_CHECK(r.prefix >= 1 && r.prefix <= width);
        for (unsigned bit = r.prefix; bit < width; ++bit)
            FUZZ_CHECK((bytes[bit / 8] & (0x80 >> (bit % 8))) == 0);
        FUZZ_CHECK(r.ifname.size() <= 15);
        FUZZ_CHECK(r.ifname.find_first_of(" \t\n|;/\\'\"$`\0", 0, 12) == std::string::npos);
        FUZZ_CHECK(r.ifname.empty() || r.ifname[0] != '-');
        std::string line =
            r.prefix == width ? r.address : r.address + "/" + std::to_string(r.prefix);
        line += "|" + r.ifname + "\n";
        saved_route again;
        FUZZ_CHECK(explicit_routes_parse_saved_line(line, &again));
        FUZZ_CHECK(again.address == r.address && again.prefix == r.prefix &&
                   again.ifname == r.ifname);
    }
    return 0;
}
