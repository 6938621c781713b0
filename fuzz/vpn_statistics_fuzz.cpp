// A gateway's STATISTICS message: the decoding and the "server-stats" text made from whatever it
// decoded (names up to their field's end, counts of any size).
#include <cstddef>
#include <cstdint>
#include <string>

#include "vpn-statistics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gateway_stats st{};
    if (statistics_decode(data, size, st)) {
        std::string body = statistics_body("s1", st);
        if (body.empty())
            __builtin_trap();
    }
    return 0;
}
