#include "in_checksum.h"

#include <bit>
#include <cstring>

#include "byte-order.h"

uint32_t in_checksum_add(uint32_t sum, const uint8_t* data, size_t length) {
    // Whole packets pass through here (segments cut from a super-packet, segments checked before
    // they are merged), so words are taken four bytes at a time in the machine's order into four
    // 64-bit accumulators that add independently and cannot overflow. The one's-complement sum of
    // byte-swapped words is the byte-swapped sum, so the folded result is turned to network order
    // once at the end.
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        uint32_t w[4];
        std::memcpy(w, data + i, sizeof w);
        a0 += w[0];
        a1 += w[1];
        a2 += w[2];
        a3 += w[3];
    }
    uint64_t acc = a0 + a1 + a2 + a3;
    for (; i + 2 <= length; i += 2) {
        uint16_t w;
        std::memcpy(&w, data + i, sizeof w);
        acc += w;
    }
    // An odd last byte is the high byte of a word padded with zero in network order, which is
    // the first byte of that word in memory.
    if (i < length) {
        uint16_t w = 0;
        std::memcpy(&w, data + i, 1);
        acc += w;
    }
    while (acc >> 16)
        acc = (acc & 0xFFFF) + (acc >> 16);
    auto word = static_cast<uint16_t>(acc);
    if constexpr (std::endian::native == std::endian::little)
        word = static_cast<uint16_t>(word << 8 | word >> 8);
    uint64_t total = uint64_t{sum} + word;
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
