// Controller texts and DNS-server entries from deploy requests. Checks, besides memory safety:
//  - a split controller text has its host inside the text, a port of -1 or 1 to 65535, and a
//    scheme only when the text holds "://";
//  - a DNS-server entry splits into an address and a domain that put together give the text back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "deploy-text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string copy = text.c_str(); // up to the first NUL, as a C text arrives
    size_t len = copy.size();
    char* scheme = nullptr;
    char* host = nullptr;
    int port = 0;
    if (parse_host_spec(copy.data(), &scheme, &host, &port)) {
        FUZZ_CHECK(host >= copy.data() && host <= copy.data() + len);
        FUZZ_CHECK(port == -1 || (port >= 1 && port <= 65535));
        FUZZ_CHECK(scheme == nullptr || (scheme == copy.data() && text.find("://") != text.npos));
    }
    std::string address, domain;
    bool split = deployment_dns_server_entry_split(text, address, domain);
    FUZZ_CHECK(split ? address + "." + domain == text : (address == text && domain.empty()));
    return 0;
}
