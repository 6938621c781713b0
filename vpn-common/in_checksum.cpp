#include "in_checksum.h"

uint32_t in_checksum_add(uint32_t sum, const uint8_t* data, size_t length) {
    // A 64-bit accumulator cannot overflow for any packet size, so folding waits until the end.
    uint64_t acc = sum;
    size_t i = 0;
    for (; i + 1 < length; i += 2)
        acc += load_be16(data + i);
    if (i < length)
        acc += uint32_t{data[i]} << 8;
    while (acc >> 32)
        acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
    return static_cast<uint32_t>(acc);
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
