// The back end's readings of its helpers' listings: the first byte picks the listing (route
// listing of either family, or the DNS server listing), the rest is the helper's output. Checks,
// besides memory safety: every route is of the family asked for, with a prefix within its width
// and a terminated interface name that is never a loopback one; every server text is one line
// of at most 250 characters.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "native.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0:
    case 1: {
        int family = data[0] % 3 == 0 ? AF_INET : AF_INET6;
        for (const os_route& r : native_parse_route_listing(family, text)) {
            FUZZ_CHECK(r.family == family);
            FUZZ_CHECK(r.prefix <= (family == AF_INET ? 32 : 128));
            FUZZ_CHECK(std::memchr(r.ifname, '\0', sizeof r.ifname) != nullptr);
            FUZZ_CHECK(r.ifname[0] != '\0' && std::strncmp(r.ifname, "lo", 2) != 0);
            FUZZ_CHECK(r.metric == 0);
        }
        break;
    }
    default:
        for (const std::string& server : native_parse_dns_listing(text)) {
            FUZZ_CHECK(server.size() <= 250);
            FUZZ_CHECK(server.find('\n') == std::string::npos);
        }
    }
    return 0;
}
