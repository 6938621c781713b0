// The test gateway's parsers of what a client sends: records (packets, long control messages),
// FRAGMENT pieces, zlib payloads and DTLS ClientHellos. The first byte picks the parser; the rest
// is split into records at 0xFF 0xFE marks, so that one input can drive a reassembly.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    gw::byte_view in(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        size_t control = 0;
        gw::record_reader reader({[&](gw::byte_view m) { control += m.size(); },
                                  [&](std::span<uint8_t> p) { (void)gw::describe_packet(p); },
                                  nullptr, nullptr});
        std::vector<uint8_t> record;
        for (size_t i = 0; i < in.size(); ++i) {
            if (i + 1 < in.size() && in[i] == 0xFF && in[i + 1] == 0xFE) {
                reader.feed(record);
                record.clear();
                ++i;
                continue;
            }
            record.push_back(in[i]);
        }
        reader.feed(record);
        break;
    }
    case 1: {
        gw::fragment_collector f;
        size_t pos = 0;
        while (pos < in.size()) {
            size_t n = std::min<size_t>(in[pos] + 4u, in.size() - pos);
            (void)f.add(in.subspan(pos, n));
            pos += n;
        }
        break;
    }
    case 2:
        (void)gw::zlib_inflate(in, 1 << 20);
        break;
    default: {
        std::vector<uint8_t> copy(in.begin(), in.end());
        (void)gw::parse_dtls_client_hello(copy);
        (void)gw::make_echo_reply(copy);
        break;
    }
    }
    return 0;
}
