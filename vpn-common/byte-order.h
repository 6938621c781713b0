// Big-endian (network order) fields in wire bytes: the one place where the service and the DNS
// filter turn 16-, 32- and 64-bit values into bytes and back, so that no caller depends on the
// machine's byte order. The caller has checked that the field's bytes are there (byte_cursor does
// that for a parser that reads its fields in order); these touch exactly the field's bytes.
//
// A store takes a value of exactly its field's width: a wider one (a size_t length, an int sum)
// would be cut silently, so it does not compile, and the caller converts it where it has shown
// that the value fits.
#pragma once

#include <concepts>
#include <cstdint>

[[nodiscard]] constexpr uint16_t load_be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

[[nodiscard]] constexpr uint32_t load_be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

[[nodiscard]] constexpr uint64_t load_be64(const uint8_t* p) {
    return uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}

template <std::same_as<uint16_t> T> constexpr void store_be16(uint8_t* p, T v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

template <std::same_as<uint32_t> T> constexpr void store_be32(uint8_t* p, T v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

template <std::same_as<uint64_t> T> constexpr void store_be64(uint8_t* p, T v) {
    store_be32(p, static_cast<uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<uint32_t>(v));
}
