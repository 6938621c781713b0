// Gateway-side reading of arbitrary datagrams: DNS knock decapsulation, then decryption and the
// message and plaintext accessors, with every log line formatted as a real callback would.
#include "spa.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The key of the seed corpus, so that seeded knocks reach a successful decryption.
constexpr uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                              0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                              0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

void format_log(int, const char* format, va_list args) {
    char buf[1024];
    vsnprintf(buf, sizeof(buf), format, args);
}

void read_message(const spa_ctx* ctx, const uint8_t* message) {
    (void)spa_protocol_version(message);
    if (const char* name = spa_psk_name(message)) {
        (void)std::strlen(name);
    }
    std::free(spa_tag_to_hexstr(message));
    if (uint8_t* plain = spa_decrypt(ctx, kKey, message)) {
        (void)spa_data_timestamp(plain);
        (void)spa_data_access_service(plain);
        std::free(plain);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static spa_ctx* ctx =
        spa_setup(false, nullptr, format_log, "fuzz-gateway", 0, nullptr, nullptr, nullptr);
    // An exact-size heap copy, so that any read past the datagram is caught.
    auto* packet = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    std::memcpy(packet, data, size);

    uint8_t* message = nullptr;
    if (spa_over_dns_decapsulate(ctx, packet, size, &message) == 1) {
        read_message(ctx, message);
        std::free(message);
    }
    // The datagram taken as a bare message, as a DTLS or TLS knock's payload would be.
    if (size == SPA_MESSAGE_SIZE) {
        read_message(ctx, packet);
    }
    std::free(packet);
    return 0;
}
