#include "in_checksum.h"

#include <bit>
#include <cstring>

uint32_t in_checksum_add(uint32_t sum, const uint8_t* data, size_t length) {
    // Whole packets pass through here (segments cut from a super-packet), so words are taken
    // four bytes at a time in the machine's order into a 64-bit accumulator that cannot overflow.
    // The one's-complement sum of byte-swapped words is the byte-swapped sum, so the folded
    // result is turned to network order once at the end.
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint32_t a, b;
        std::memcpy(&a, data + i, 4);
        std::memcpy(&b, data + i + 4, 4);
        acc += a;
        acc += b;
    }
    for (; i + 2 <= length; i += 2) {
        uint16_t a;
        std::memcpy(&a, data + i, 2);
        acc += a;
    }
    uint64_t odd = i < length ? uint64_t{data[i]} << 8 : 0;
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    uint16_t folded = static_cast<uint16_t>(acc);
    if constexpr (std::endian::native == std::endian::little)
        folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
    uint64_t total = uint64_t{sum} + folded + odd;
    while (total >> 32)
        total = (total & 0xFFFFFFFFu) + (total >> 32);
    return static_cast<uint32_t>(total);
}

uint16_t in_checksum_finish(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint16_t in_checksum(const uint8_t* data, size_t length) {
    return in_checksum_finish(in_checksum_add(0, data, length));
}

uint16_t in6_upper_checksum(const uint8_t* packet, uint8_t next_header, size_t upper_length) {
    uint32_t sum = in_checksum_add(0, packet + 8, 32); // source and destination
    sum += static_cast<uint32_t>(upper_length >> 16) + static_cast<uint32_t>(upper_length & 0xFFFF);
    sum += next_header;
    return in_checksum_finish(in_checksum_add(sum, packet + 40, upper_length));
}

uint16_t in_checksum_adjust(uint16_t checksum, const uint8_t* old_bytes, const uint8_t* new_bytes,
                            size_t length) {
    // HC' = ~(~HC + ~m + m') for every changed word m -> m'.
    uint32_t sum = static_cast<uint16_t>(~checksum);
    for (size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<uint16_t>(~load_be16(old_bytes + i));
        sum += load_be16(new_bytes + i);
    }
    return in_checksum_finish(sum);
}
