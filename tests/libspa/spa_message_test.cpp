// Context set-up, the 94-byte message and its gateway-side decryption.
#include "spa_test_support.h"

#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <openssl/err.h>

using namespace spa_test;

namespace {

// Forty characters leave no room for a terminating NUL in the 40-byte name field, so this value is
// refused, while k39 is accepted.
const std::string k40(40, 'n');
const std::string k39(39, 'n');
// Key strings one character short of and one past the 64 hexadecimal characters that make 32
// bytes.
const std::string kKey63(63, 'a');
const std::string kKey65(65, 'a');
// Both keep the length at 64, so only the character at one end differs from kKeyHex: a 'g' in last
// place, or a space in first place.
const std::string kKeyNonHex = std::string(kKeyHex).substr(0, 63) + "g";
const std::string kKeyWithSpace = " " + std::string(kKeyHex).substr(1);

// One row of the set-up table, with the arguments passed to spa_setup after the fixed context name
// "site-a", and the single error line expected at level 0.
struct SetupCase {
    const char* label;
    uint8_t access_service;
    const char* mode;
    const char* psk_name;
    const char* key_hex;
    const char* expected_error; // null: accepted
};

// googletest uses this overload to print a parameter, so a failing case shows its label instead of
// a byte dump.
void PrintTo(const SetupCase& c, std::ostream* os) {
    *os << c.label;
}

class SetupTest : public testing::TestWithParam<SetupCase> {};

// Each case runs spa_setup with checks on and then compares only level-0 lines; a refusal must
// also be the only log line at any level.
TEST_P(SetupTest, RefusesWithTheFirstFailingCheckOnly) {
    const SetupCase& c = GetParam();
    log_clear();
    ERR_clear_error();
    spa_ctx* ctx = spa_setup(true, nullptr, capture_log, "site-a", c.access_service, c.mode,
                             c.psk_name, c.key_hex);
    std::vector<std::string> errors = log_texts_at(0);
    if (c.expected_error == nullptr) {
        EXPECT_NE(ctx, nullptr);
        EXPECT_TRUE(errors.empty()) << log_dump();
    } else {
        EXPECT_EQ(ctx, nullptr);
        ASSERT_EQ(errors.size(), 1u) << log_dump();
        EXPECT_EQ(errors[0], c.expected_error);
        // Counting every line, and not only errors, makes sure a refusal does not also emit trace
        // lines from later checks.
        EXPECT_EQ(log_lines().size(), 1u) << log_dump();
    }
    // Where no random engine exists the probe must not leave errors behind for the caller's
    // next TLS call to trip over.
    EXPECT_EQ(ERR_peek_error(), 0u);
    // The context may be null here after a refusal, so this also exercises spa_destroy_ctx on a
    // null pointer.
    spa_destroy_ctx(ctx);
}

// Services 1 to 4 pass and 0 and 5 fail, so the accepted range is bounded on both sides; modes are
// matched exactly, so "TCP" and the plain "udp" are refused. A name that is too long and a key of
// the wrong length get the same lines as their missing forms.
const SetupCase kSetupCases[] = {
    {"tcp", 2, "tcp", "psk", kKeyHex, nullptr},
    {"udp_tcp", 2, "udp-tcp", "psk", kKeyHex, nullptr},
    {"service1", 1, "tcp", "psk", kKeyHex, nullptr},
    {"service4", 4, "tcp", "psk", kKeyHex, nullptr},
    {"name39", 2, "tcp", k39.c_str(), kKeyHex, nullptr},
    {"service0", 0, "tcp", "psk", kKeyHex, "[site-a] spa_setup(): Unsupported access service 0"},
    {"service5", 5, "tcp", "psk", kKeyHex, "[site-a] spa_setup(): Unsupported access service 5"},
    {"no_mode", 2, nullptr, "psk", kKeyHex, "[site-a] spa_setup(): L4 protocol is empty"},
    {"empty_mode", 2, "", "psk", kKeyHex, "[site-a] spa_setup(): L4 protocol is empty"},
    {"none", 2, "none", "psk", kKeyHex, "[site-a] spa_setup(): Unsupported L4 protocol: none"},
    {"udp", 2, "udp", "psk", kKeyHex, "[site-a] spa_setup(): Unsupported L4 protocol: udp"},
    {"upper", 2, "TCP", "psk", kKeyHex, "[site-a] spa_setup(): Unsupported L4 protocol: TCP"},
    {"no_name", 2, "tcp", nullptr, kKeyHex, "[site-a] spa_setup(): psk's name is empty"},
    {"empty_name", 2, "tcp", "", kKeyHex, "[site-a] spa_setup(): psk's name is empty"},
    {"name40", 2, "tcp", k40.c_str(), kKeyHex, "[site-a] spa_setup(): psk's name is empty"},
    {"no_key", 2, "tcp", "psk", nullptr, "[site-a] spa_setup(): aes256_key_hexstr is empty"},
    {"key63", 2, "tcp", "psk", kKey63.c_str(), "[site-a] spa_setup(): aes256_key_hexstr is empty"},
    {"key65", 2, "tcp", "psk", kKey65.c_str(), "[site-a] spa_setup(): aes256_key_hexstr is empty"},
    // Characters other than hexadecimal digits decode by the digit rule, as the gateway's do.
    {"key_non_hex", 2, "tcp", "psk", kKeyNonHex.c_str(), nullptr},
    {"key_space", 2, "tcp", "psk", kKeyWithSpace.c_str(), nullptr},
    // Several faults at once: only the first check in order speaks.
    {"service_and_mode", 0, "udp", nullptr, nullptr,
     "[site-a] spa_setup(): Unsupported access service 0"},
    {"mode_and_name", 2, "none", "", "zz", "[site-a] spa_setup(): Unsupported L4 protocol: none"},
    {"name_and_key", 2, "tcp", k40.c_str(), "zz", "[site-a] spa_setup(): psk's name is empty"},
};

// The label becomes the test name suffix, so labels must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SetupTest, testing::ValuesIn(kSetupCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Only the exact string "udp-tcp" counts as hybrid: a change of case or a trailing space is enough
// to fail. A null context or a null mode gives false.
TEST(SpaSetup, HybridFlagFollowsTheMode) {
    EXPECT_TRUE(spa_is_hybrid(make_ctx("udp-tcp").get()));
    EXPECT_FALSE(spa_is_hybrid(make_ctx("tcp").get()));
    EXPECT_FALSE(spa_is_hybrid(nullptr));

    EXPECT_TRUE(spa_is_hybrid_mode("udp-tcp"));
    for (const char* mode : {"tcp", "UDP-TCP", "udp-tcp ", "udp", "none", ""}) {
        EXPECT_FALSE(spa_is_hybrid_mode(mode)) << mode;
    }
    EXPECT_FALSE(spa_is_hybrid_mode(nullptr));
}

// With the first argument false, none of the set-up checks run, so service 0, mode "bogus", a null
// name and a key "zz" still give a context. The context has no TLS socket, and spa_log still
// formats through the callback at the given level.
TEST(SpaSetup, BareContextSkipsEveryCheckAndServesLogging) {
    log_clear();
    spa_ctx* ctx = spa_setup(false, nullptr, capture_log, "gw", 0, "bogus", nullptr, "zz");
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(log_lines().empty()) << log_dump();
    EXPECT_FALSE(spa_is_hybrid(ctx));
    EXPECT_EQ(spa_get_tls_fd(ctx), -1);
    spa_log(ctx, 2, "[%s] %d", "gw", 7);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(log_lines()[0].level, 2);
    EXPECT_EQ(log_lines()[0].text, "[gw] 7");
    spa_destroy_ctx(ctx);
    spa_destroy_ctx(nullptr);
}

// The message is built with the upper-case key but decrypted with the lower-case one, so
// upper-case digits must decode to the same 32 bytes.
TEST(SpaSetup, UpperAndLowerCaseKeysAreTheSameKey) {
    std::string upper = kKeyHex;
    for (char& ch : upper) {
        ch = static_cast<char>(toupper(ch));
    }
    CtxPtr ctx = make_ctx("tcp", "psk", upper.c_str());
    ASSERT_TRUE(ctx);
    const uint8_t* m = spa_psk_message(ctx.get(), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(reference_decrypt(from_hex(kKeyHex), m).has_value());

    uint8_t a[32], b[32];
    ASSERT_TRUE(spa_aes256_hexstr_to_bytearray(upper.c_str(), a));
    ASSERT_TRUE(spa_aes256_hexstr_to_bytearray(kKeyHex, b));
    EXPECT_EQ(0, memcmp(a, b, 32));
    EXPECT_EQ(Bytes(a, a + 32), from_hex(kKeyHex));
}

// The output is filled with 0xEE first, so any write made before a refusal shows up in the final
// comparison.
TEST(SpaSetup, KeyDecoderRefusesAnythingButSixtyFourCharacters) {
    uint8_t out[32];
    memset(out, 0xEE, sizeof(out));
    for (const std::string& bad : {kKey63, kKey65, std::string()}) {
        EXPECT_FALSE(spa_aes256_hexstr_to_bytearray(bad.c_str(), out)) << bad;
    }
    EXPECT_FALSE(spa_aes256_hexstr_to_bytearray(nullptr, out));
    EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0xEE)); // untouched on refusal
}

// Any character is a digit worth its low four bits, plus 9 from code 64 on: 'g' is worth 16 and
// carries into the high half, ' ' is worth 0. The set-up key is the decoder's.
TEST(SpaSetup, OtherCharactersDecodeByTheDigitRule) {
    // Worked case: in kKeyNonHex the 64th character, the low half of byte 31, is 'g', worth 16.
    // Byte 31 therefore becomes its high half plus 16, which carries into the upper nibble.
    Bytes plain = from_hex(kKeyHex);
    uint8_t out[32];
    ASSERT_TRUE(spa_aes256_hexstr_to_bytearray(kKeyNonHex.c_str(), out));
    Bytes expected = plain;
    expected[31] = static_cast<uint8_t>((plain[31] & 0xF0) + 16);
    EXPECT_EQ(Bytes(out, out + 32), expected);
    ASSERT_TRUE(spa_aes256_hexstr_to_bytearray(kKeyWithSpace.c_str(), out));
    expected = plain;
    // The space replaces the first character, the high half of byte 0, and is worth 0, so only the
    // low nibble of byte 0 survives.
    expected[0] = static_cast<uint8_t>(plain[0] & 0x0F);
    EXPECT_EQ(Bytes(out, out + 32), expected);

    // Set-up decodes the key the same way, so the message is decryptable only with the altered key
    // built above.
    CtxPtr ctx = make_ctx("tcp", "psk", kKeyWithSpace.c_str());
    ASSERT_TRUE(ctx);
    const uint8_t* m = spa_psk_message(ctx.get(), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(reference_decrypt(expected, m).has_value());
}

// --- Message ---------------------------------------------------------------------------------

// Computed once, outside this code, with Python's cryptography AESGCM and cross-checked with a
// separate program on OpenSSL's EVP interface: key kKeyHex, psk name "kat-psk-01", IV
// cafebabefacedbaddecaf888, plaintext 00112233445566778899aabbccddeeff | 0000000065a1b2c3 | 02,
// additional data = version | name (40 bytes) | IV.
constexpr const char* kKnownMessage =
    "01"                                                                               // version
    "6b61742d70736b2d3031000000000000000000000000000000000000000000000000000000000000" // name
    "cafebabefacedbaddecaf888"                                                         // IV
    "a736ca43ab13b70c1e07d0c01b25213f07ea20ce70ed88d432"                               // cipher
    "b55eb0895bb1a45baac2bf86c94bdb7d";                                                // tag
// The 25 plaintext bytes are 16 data bytes, an 8-byte timestamp and the service byte, in that
// order.
constexpr const char* kKnownPlain = "00112233445566778899aabbccddeeff0000000065a1b2c302";

TEST(SpaMessage, EncryptMatchesTheKnownAnswer) {
    CtxPtr ctx = make_ctx("tcp", "kat-psk-01");
    ASSERT_TRUE(ctx);
    Bytes plain = from_hex(kKnownPlain);
    // spa_encrypt receives a heap copy of the plaintext; the test does not free it after the call.
    auto* data = static_cast<uint8_t*>(malloc(plain.size()));
    memcpy(data, plain.data(), plain.size());
    const uint8_t* m = nullptr;
    {
        // The IV is the only random input of spa_encrypt.
        ScopedRandom random(ScopedRandom::sequence(from_hex("cafebabefacedbaddecaf888")));
        m = spa_encrypt(ctx.get(), data, 1);
    }
    ASSERT_NE(m, nullptr) << log_dump();
    // A match over all 94 bytes covers the version, the padded name, the IV, the ciphertext and
    // the tag at once.
    EXPECT_EQ(to_hex(m, 94), kKnownMessage);
}

TEST(SpaMessage, DecryptMatchesTheKnownAnswer) {
    Bytes message = from_hex(kKnownMessage);
    // The context is null here: decryption needs only the key and the message. The result is a
    // heap buffer that Malloced releases.
    Malloced<uint8_t> plain(spa_decrypt(nullptr, from_hex(kKeyHex).data(), message.data()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(to_hex(plain.get(), 25), kKnownPlain);
    EXPECT_EQ(spa_data_access_service(plain.get()), 2);
    uint64_t stored = spa_data_timestamp(plain.get());
    // memcmp compares the raw bytes in memory, so the accessor is shown to return the field
    // without converting its byte order.
    EXPECT_EQ(0, memcmp(&stored, from_hex("0000000065a1b2c3").data(), 8)); // still big-endian
}

TEST(SpaMessage, FreshMessagesFollowTheLayout) {
    CtxPtr ctx = make_ctx("tcp", "Alpha");
    ASSERT_TRUE(ctx);
    const uint8_t* first = spa_psk_message(ctx.get(), 0);
    ASSERT_NE(first, nullptr);
    Bytes a(first, first + 94);
    time_t before = time(nullptr);
    const uint8_t* second = spa_psk_message(ctx.get(), 0);
    ASSERT_NE(second, nullptr);
    // Each slot is a fixed buffer that is written again on every call, so the first message must
    // be copied before the second call.
    EXPECT_EQ(first, second); // same slot, rewritten
    Bytes b(second, second + 94);

    EXPECT_EQ(a[0], 1);
    Bytes name(a.begin() + 1, a.begin() + 41);
    Bytes expected_name = {'A', 'l', 'p', 'h', 'a'};
    expected_name.resize(40, 0);
    EXPECT_EQ(name, expected_name);
    // Version and name, the first 41 bytes, do not change between messages.
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 41, b.begin()));
    // IV, ciphertext and tag are all new for each message.
    for (size_t off : {41u, 53u, 78u}) {
        EXPECT_NE(Bytes(a.begin() + off, a.begin() + off + 12),
                  Bytes(b.begin() + off, b.begin() + off + 12))
            << off;
    }

    std::optional<Bytes> plain = reference_decrypt(from_hex(kKeyHex), b.data());
    ASSERT_TRUE(plain);
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) {
        // The timestamp is read big-endian from plaintext bytes 16 to 23 and must lie within 5
        // seconds of the clock read between the two messages.
        t = (t << 8) | (*plain)[16 + i];
    }
    EXPECT_NEAR(static_cast<double>(t), static_cast<double>(before), 5.0);
    EXPECT_EQ((*plain)[24], 2);

    EXPECT_TRUE(spa_protocol_version(b.data()));
    EXPECT_STREQ(spa_psk_name(b.data()), "Alpha");
    Malloced<char> tag(spa_tag_to_hexstr(b.data()));
    EXPECT_EQ(std::string(tag.get()), to_hex(b.data() + 78, 16));
    EXPECT_EQ(spa_message_size(), 94u);
}

// Slots 0 to 2 are valid and separate: writing slots 1 and 2 leaves slot 0 as it was. Slots 3 and
// -1 are refused, each with one error line, which gives the count of 2.
TEST(SpaMessage, SlotsAreIndependent) {
    CtxPtr ctx = make_ctx();
    const uint8_t* s0 = spa_psk_message(ctx.get(), 0);
    Bytes copy(s0, s0 + 94);
    const uint8_t* s1 = spa_psk_message(ctx.get(), 1);
    const uint8_t* s2 = spa_psk_message(ctx.get(), 2);
    ASSERT_TRUE(s0 && s1 && s2);
    EXPECT_NE(s0, s1);
    EXPECT_NE(s1, s2);
    EXPECT_EQ(Bytes(s0, s0 + 94), copy);
    log_clear();
    EXPECT_EQ(spa_psk_message(ctx.get(), 3), nullptr);
    EXPECT_EQ(spa_psk_message(ctx.get(), -1), nullptr);
    EXPECT_EQ(log_texts_at(0).size(), 2u);
}

// All 752 bits are flipped one at a time. Version, name and IV are authenticated as additional
// data and the rest is ciphertext or tag, so every flip must fail the check.
TEST(SpaMessage, AnyFlippedBitOrWrongKeyFailsDecryption) {
    CtxPtr ctx = make_ctx();
    const uint8_t* m = spa_psk_message(ctx.get(), 0);
    ASSERT_NE(m, nullptr);
    Bytes message(m, m + 94);
    Bytes key = from_hex(kKeyHex);
    Malloced<uint8_t> ok(spa_decrypt(ctx.get(), key.data(), message.data()));
    ASSERT_TRUE(ok);

    int accepted = 0;
    for (size_t bit = 0; bit < 94 * 8; ++bit) {
        Bytes tampered = message;
        tampered[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        Malloced<uint8_t> plain(spa_decrypt(ctx.get(), key.data(), tampered.data()));
        if (plain) {
            ++accepted;
            ADD_FAILURE() << "flipped bit " << bit << " accepted";
        }
    }
    EXPECT_EQ(accepted, 0);

    // Bits 0, 37, 74 and so on up to 222 give seven keys, each one bit away from the right key.
    for (size_t bit = 0; bit < 256; bit += 37) {
        Bytes wrong = key;
        wrong[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(Malloced<uint8_t>(spa_decrypt(ctx.get(), wrong.data(), message.data())));
    }
    log_clear();
    Bytes wrong(32, 0);
    EXPECT_FALSE(Malloced<uint8_t>(spa_decrypt(ctx.get(), wrong.data(), message.data())));
    // A refused decryption logs exactly this one error line and leaves nothing in OpenSSL's error
    // queue.
    EXPECT_EQ(log_texts_at(0),
              std::vector<std::string>{
                  "[site-a] spa_decrypt(): Failed to decrypt/authenticate the data"});
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// failing_size fails only a request of that exact size. A request of 16 bytes breaks the random
// data step, and one of 12 breaks the IV step; each must log its own prefix and give no message.
TEST(SpaMessage, RandomFailureIsReportedAndYieldsNoMessage) {
    CtxPtr ctx = make_ctx();
    ASSERT_TRUE(ctx);
    struct Case {
        int failing_size;
        const char* line_prefix;
    };
    for (Case c : {Case{16, "[site-a] spa_init_data(): Failed to generate the random data: "},
                   Case{12, "[site-a] spa_encrypt(): Failed to generate the IV: "}}) {
        log_clear();
        ScopedRandom random(ScopedRandom::failing_size(c.failing_size));
        EXPECT_EQ(spa_psk_message(ctx.get(), 0), nullptr);
        std::vector<std::string> errors = log_texts_at(0);
        ASSERT_EQ(errors.size(), 1u) << log_dump();
        EXPECT_EQ(errors[0].rfind(c.line_prefix, 0), 0u) << errors[0];
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// The name is returned only when a NUL falls inside its 40 bytes. Only version 1 is accepted, and
// a null message also gives false.
TEST(SpaMessage, GatewayAccessorsStayWithinTheMessage) {
    Bytes message = from_hex(kKnownMessage);
    EXPECT_STREQ(spa_psk_name(message.data()), "kat-psk-01");
    // A name field without its NUL must not be read past its 40 bytes.
    std::fill(message.begin() + 1, message.begin() + 41, 'n');
    EXPECT_EQ(spa_psk_name(message.data()), nullptr);
    message[0] = 2;
    EXPECT_FALSE(spa_protocol_version(message.data()));
    EXPECT_FALSE(spa_protocol_version(nullptr));
}

// Every level-3 trace must begin with the context name given at set-up, here "site-z".
TEST(SpaMessage, TraceLinesNameTheContext) {
    CtxPtr ctx = make_ctx("tcp", "psk", kKeyHex, "site-z");
    log_clear();
    ASSERT_NE(spa_psk_message(ctx.get(), 0), nullptr);
    std::vector<std::string> traces = log_texts_at(3);
    ASSERT_FALSE(traces.empty());
    for (const std::string& line : traces) {
        EXPECT_EQ(line.rfind("[site-z] ", 0), 0u) << line;
    }
    EXPECT_TRUE(log_has("[site-z] spa_encrypt(): Setting the psk's name: \"psk\""));
    EXPECT_TRUE(log_has("[site-z] spa_init_data(): Setting the service to access: 0x02"));
    EXPECT_TRUE(log_has("[site-z] spa_encrypt(): Setting the protocol's version: 0x01"));
}

} // namespace
