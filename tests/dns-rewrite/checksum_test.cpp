// The Internet checksum against worked examples and against a plain word-by-word sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "byte-order.h"
#include "in_checksum.h"
#include "packets.h"

namespace {

uint16_t reference_checksum(const test::bytes& b) {
    return static_cast<uint16_t>(~test::ref_sum(b));
}

TEST(InChecksum, WorkedExamples) {
    // RFC 1071's own example: the words sum to 0xDDF2.
    const std::vector<uint8_t> rfc{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(in_checksum(rfc.data(), rfc.size()), 0x220D);
    // A real IPv4 header (checksum field zeroed) whose checksum is 0xB861.
    const std::vector<uint8_t> ip{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                  0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    EXPECT_EQ(in_checksum(ip.data(), ip.size()), 0xB861);
    // An odd length pads the last byte with zero.
    const std::vector<uint8_t> odd{0x12, 0x34, 0x56};
    EXPECT_EQ(in_checksum(odd.data(), odd.size()), reference_checksum(odd));
    EXPECT_EQ(in_checksum(nullptr, 0), 0xFFFF);
}

TEST(InChecksum, LongBuffersCarryCorrectly) {
    // All-0xFF words make every addition carry; 65535 bytes is the largest IP packet.
    for (size_t n : {2u, 3u, 1500u, 65535u}) {
        std::vector<uint8_t> b(n, 0xFF);
        EXPECT_EQ(in_checksum(b.data(), b.size()), reference_checksum(b)) << n;
    }
    std::vector<uint8_t> b(9000);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 37 + 11);
    EXPECT_EQ(in_checksum(b.data(), b.size()), reference_checksum(b));
}

// Every length up to a few hundred bytes at every alignment: the wide rounds, the word tails and
// the odd byte all meet the plain sum.
TEST(InChecksum, EveryLengthAndAlignmentMatchesThePlainSum) {
    std::vector<uint8_t> b(320 + 8);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 151 + 29) | ((i & 3) == 0 ? 0x80 : 0);
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t n = 0; n <= 320; ++n) {
            test::bytes part(b.begin() + static_cast<long>(offset),
                             b.begin() + static_cast<long>(offset + n));
            ASSERT_EQ(in_checksum(b.data() + offset, n), reference_checksum(part))
                << "length " << n << " offset " << offset;
        }
}

TEST(InChecksum, PartsInOrderEqualTheWhole) {
    std::vector<uint8_t> b(101);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 13 + 7);
    uint32_t sum = in_checksum_add(0, b.data(), 40);
    sum = in_checksum_add(sum, b.data() + 40, 61);
    EXPECT_EQ(in_checksum_finish(sum), reference_checksum(b));
}

TEST(InChecksum, AdjustMatchesRecomputation) {
    std::vector<uint8_t> ip{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                            0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    const struct {
        uint8_t to[4];
    } cases[] = {{{10, 1, 1, 1}}, {{0, 0, 0, 0}}, {{255, 255, 255, 255}}, {{192, 168, 0, 199}}};
    for (const auto& c : cases) {
        std::vector<uint8_t> p = ip;
        uint16_t before = in_checksum(p.data(), 20);
        store_be16(&p[10], before);
        uint8_t old[4] = {p[16], p[17], p[18], p[19]};
        std::copy(c.to, c.to + 4, &p[16]);
        uint16_t adjusted = in_checksum_adjust(before, old, c.to, 4);
        store_be16(&p[10], uint16_t{0});
        EXPECT_EQ(adjusted, in_checksum(p.data(), 20));
    }
}

TEST(InChecksum, Ipv6PseudoHeader) {
    // 2001:db8::1 -> 2001:db8::2, UDP 1234 -> 53, 4 payload bytes.
    std::vector<uint8_t> p(52, 0);
    p[0] = 0x60;
    p[5] = 12;
    p[6] = 17;
    p[7] = 64;
    const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::copy(src, src + 16, &p[8]);
    std::copy(src, src + 16, &p[24]);
    p[39] = 2;
    store_be16(&p[40], uint16_t{1234});
    store_be16(&p[42], uint16_t{53});
    store_be16(&p[44], uint16_t{12});
    p[48] = 0xAB;
    p[49] = 0xCD;
    p[50] = 0xEF;
    p[51] = 0x01;
    std::vector<uint8_t> pseudo(p.begin() + 8, p.begin() + 40);
    const uint8_t tail[] = {0, 0, 0, 12, 0, 0, 0, 17};
    pseudo.insert(pseudo.end(), tail, tail + 8);
    pseudo.insert(pseudo.end(), p.begin() + 40, p.end());
    EXPECT_EQ(in6_upper_checksum(p.data(), 17, 12), reference_checksum(pseudo));
}

} // namespace
