// The Internet checksum (RFC 1071) of IP, UDP and ICMP headers, and its incremental update
// (RFC 1624). Words are read big-endian; results are host-order values to be stored big-endian
// (store_be16 of byte-order.h), so callers never depend on the machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// Adds data to a running one's-complement sum; an odd last byte is padded with a zero byte.
// Start with 0; feed the parts in order (only the last part may have an odd length).
[[nodiscard]] uint32_t in_checksum_add(uint32_t sum, const uint8_t* data, size_t length);

// Folds a running sum to 16 bits and complements it: the value of the checksum field.
[[nodiscard]] uint16_t in_checksum_finish(uint32_t sum);

// The checksum of one buffer whose checksum field is 0 (an IPv4 header, an ICMP message).
[[nodiscard]] uint16_t in_checksum(const uint8_t* data, size_t length);

// The checksum of the upper-layer message of an IPv6 packet whose fixed 40-byte header is
// followed directly by it (UDP, ICMPv6): pseudo-header of source, destination, upper-layer
// length and next header, then the length bytes from offset 40. The checksum field must be 0.
[[nodiscard]] uint16_t in6_upper_checksum(const uint8_t* packet, uint8_t next_header,
                                          size_t upper_length);

// A checksum updated for a field that changed from old_bytes to new_bytes (length even):
// no pass over the rest of what it covers.
[[nodiscard]] uint16_t in_checksum_adjust(uint16_t checksum, const uint8_t* old_bytes,
                                          const uint8_t* new_bytes, size_t length);
