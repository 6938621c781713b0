// Big-endian loads and stores: each width on the values at its edges, exactly its own bytes
// touched, and stores that refuse a value of another width.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte-order.h"

namespace {

using bytes = std::vector<uint8_t>;

// Whether store_beN takes a value of type T as it stands.
template <class T>
concept stores16 = requires(uint8_t* p, T v) {
    store_be16(p, v);
};
template <class T>
concept stores32 = requires(uint8_t* p, T v) {
    store_be32(p, v);
};
template <class T>
concept stores64 = requires(uint8_t* p, T v) {
    store_be64(p, v);
};

constexpr uint8_t GUARD = 0x5A;

struct row {
    const char* name;
    size_t width; // bytes
    uint64_t value;
    bytes wire;
};

const row rows[] = {
    {"16 zero", 2, 0, {0x00, 0x00}},
    {"16 low byte", 2, 0x00FF, {0x00, 0xFF}},
    {"16 high byte", 2, 0xFF00, {0xFF, 0x00}},
    {"16 order", 2, 0x0102, {0x01, 0x02}},
    {"16 top bit", 2, 0x8000, {0x80, 0x00}},
    {"16 largest", 2, 0xFFFF, {0xFF, 0xFF}},
    {"32 zero", 4, 0, {0x00, 0x00, 0x00, 0x00}},
    {"32 order", 4, 0x01020304, {0x01, 0x02, 0x03, 0x04}},
    {"32 top bit", 4, 0x80000000, {0x80, 0x00, 0x00, 0x00}},
    {"32 low byte", 4, 0x000000FF, {0x00, 0x00, 0x00, 0xFF}},
    {"32 largest", 4, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    {"64 zero", 8, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"64 order", 8, 0x0102030405060708, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    {"64 halves", 8, 0x00000001FFFFFFFF, {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"64 top bit", 8, 0x8000000000000000, {0x80, 0, 0, 0, 0, 0, 0, 0}},
    {"64 largest", 8, UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

uint64_t load(size_t width, const uint8_t* p) {
    return width == 2 ? load_be16(p) : width == 4 ? load_be32(p) : load_be64(p);
}

void store(size_t width, uint8_t* p, uint64_t v) {
    if (width == 2)
        store_be16(p, static_cast<uint16_t>(v));
    else if (width == 4)
        store_be32(p, static_cast<uint32_t>(v));
    else
        store_be64(p, v);
}

// A store writes its field's bytes and nothing on either side; a load gives the value back and
// reads nothing beyond the field (the guard bytes around it would show in the value).
TEST(ByteOrder, EachWidthAtItsEdgesTouchesOnlyItsBytes) {
    for (const row& r : rows) {
        ASSERT_EQ(r.wire.size(), r.width) << r.name;
        uint8_t buf[8 + 3];
        std::memset(buf, GUARD, sizeof buf);
        store(r.width, buf + 1, r.value);
        uint8_t want[8 + 3];
        std::memset(want, GUARD, sizeof want);
        std::memcpy(want + 1, r.wire.data(), r.wire.size());
        EXPECT_EQ(bytes(buf, buf + sizeof buf), bytes(want, want + sizeof want)) << r.name;
        EXPECT_EQ(load(r.width, buf + 1), r.value) << r.name;
        // Unaligned: one byte further on.
        std::memset(buf, GUARD, sizeof buf);
        std::memcpy(buf + 2, r.wire.data(), r.wire.size());
        EXPECT_EQ(load(r.width, buf + 2), r.value) << r.name;
    }
}

// A store takes a value of its own width only: a wider length would be cut silently, a narrower
// or signed one hides the same mistake, so the caller must convert where it knows the value fits.
TEST(ByteOrder, StoresTakeOnlyTheirOwnWidth) {
    EXPECT_TRUE(stores16<uint16_t>);
    EXPECT_FALSE(stores16<size_t>);
    EXPECT_FALSE(stores16<uint32_t>);
    EXPECT_FALSE(stores16<int>);
    EXPECT_FALSE(stores16<uint8_t>);
    EXPECT_TRUE(stores32<uint32_t>);
    EXPECT_FALSE(stores32<size_t>);
    EXPECT_FALSE(stores32<uint16_t>);
    EXPECT_FALSE(stores32<int>);
    EXPECT_TRUE(stores64<uint64_t>);
    EXPECT_FALSE(stores64<uint32_t>);
    EXPECT_FALSE(stores64<long long>);
}

// The fields can be built and read at compile time (wire constants, tables).
constexpr uint32_t round_trip32(uint32_t v) {
    uint8_t b[4] = {};
    store_be32(b, v);
    return load_be32(b);
}
static_assert(round_trip32(0xA1B2C3D4) == 0xA1B2C3D4);

} // namespace
