// A reader over wire bytes: each read checks the bytes left, and the first short read fails the
// cursor, so a parser reads its fields in order and checks once whether they were all there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "byte-order.h"

struct byte_cursor {
    explicit byte_cursor(std::span<const uint8_t> bytes) : all(bytes) {}
    byte_cursor(const uint8_t* bytes, size_t len) : all(bytes, len) {}

    // After a short read every read fails: it consumes nothing and gives zero (or no bytes).
    [[nodiscard]] bool failed() const { return bad; }
    // Bytes read so far and bytes left.
    [[nodiscard]] size_t offset() const { return off; }
    [[nodiscard]] size_t left() const { return all.size() - off; }
    [[nodiscard]] bool at_end() const { return off == all.size(); }

    uint8_t get_u8() {
        std::span<const uint8_t> b = get_bytes(1);
        return b.empty() ? 0 : b[0];
    }
    uint16_t get_u16be() {
        std::span<const uint8_t> b = get_bytes(2);
        return b.empty() ? 0 : load_be16(b.data());
    }
    uint32_t get_u32be() {
        std::span<const uint8_t> b = get_bytes(4);
        return b.empty() ? 0 : load_be32(b.data());
    }
    uint64_t get_u64be() {
        std::span<const uint8_t> b = get_bytes(8);
        return b.empty() ? 0 : load_be64(b.data());
    }
    // The next n bytes, pointing into the input; empty when fewer are left.
    std::span<const uint8_t> get_bytes(size_t n) {
        if (bad || left() < n) {
            bad = true;
            return {};
        }
        std::span<const uint8_t> b = all.subspan(off, n);
        off += n;
        return b;
    }

private:
    std::span<const uint8_t> all;
    size_t off = 0;
    bool bad = false;
};
