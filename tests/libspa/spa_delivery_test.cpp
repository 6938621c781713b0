// The carriers of the SPA message: DNS knock, DTLS and TLS ClientHello knocks, TLS extension 67
// in a real handshake, and the knock thread sending into a throwaway network namespace.
#include "spa_test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace spa_test;
using namespace std::chrono_literals;

namespace {

// Appends the bytes in the order given, so the templates below read as the wire layout.
void append(Bytes& out, std::initializer_list<uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Writes v as two bytes, high byte first. Bits above the low 16 are dropped.
void append_u16(Bytes& out, unsigned v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// The signature_algorithms extension shared by both templates: hash 6..2, signature 1..3.
void append_sigalgs(Bytes& out) {
    // Hashes 6 down to 2, each with signatures 1 to 3, give 5 × 3 = 15 two-byte pairs: 30 bytes
    // after these six.
    append(out, {0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E});
    // The loop test fails once hash reaches 1, so the uint8_t never decrements past it and cannot
    // wrap.
    for (uint8_t hash = 6; hash >= 2; --hash) {
        for (uint8_t sig = 1; sig <= 3; ++sig) {
            append(out, {hash, sig});
        }
    }
}

// The DTLS template written out field by field; the 32 random bytes are left as zero and are
// not compared.
Bytes expected_dtls_template() {
    Bytes t;
    // The first three appends take 13 + 12 + 2 = 27 bytes, so the 32 zero bytes of random span
    // offsets 27 to 58. That is the free range the DTLS knock check passes.
    append(t, {0x16, 0xFE, 0xFD, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0x01, 0x09});
    append(t, {0x01, 0x00, 0x00, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFD});
    append(t, {0xFE, 0xFD});
    t.resize(t.size() + 32, 0);
    append(t, {0x00, 0x00, 0x00, 0x04, 0xC0, 0x30, 0x00, 0xFF, 0x01, 0x00, 0x00, 0xCF});
    append(t, {0x00, 0x0B, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02});
    append(t, {0x00, 0x0A, 0x00, 0x34, 0x00, 0x32});
    // Each of the 25 group numbers takes two bytes, 50 in all.
    for (unsigned g : {14, 13, 25, 11, 12, 24, 9, 10, 22, 23, 8,  6, 7,
                       20, 21, 4,  5,  18, 19, 1, 2,  3,  15, 16, 17}) {
        append_u16(t, g);
    }
    append(t, {0x00, 0x23, 0x00, 0x00});
    append_sigalgs(t);
    // The template ends after this header at 27 + 32 + 12 + 8 + 6 + 50 + 4 + 36 + 9 = 184 bytes.
    // That is the offset where the message begins in a DTLS knock.
    append(t, {0x00, 0x0F, 0x00, 0x01, 0x01, 0x00, 0x43, 0x00, 0x5E});
    return t;
}

// The TLS template; random (11..42) and host name (63..86) are left as zero.
Bytes expected_tls_template() {
    Bytes t;
    // 11 bytes come first, so the 32 random bytes fill offsets 11 to 42. The next 11 + 9 bytes
    // bring the 24 zeroed host-name bytes to offsets 63 to 86.
    append(t, {0x16, 0x03, 0x01, 0x01, 0x09, 0x01, 0x00, 0x01, 0x05, 0x03, 0x03});
    t.resize(t.size() + 32, 0);
    append(t, {0x00, 0x00, 0x04, 0xC0, 0x30, 0x00, 0xFF, 0x01, 0x00, 0x00, 0xD8});
    append(t, {0x00, 0x00, 0x00, 0x1D, 0x00, 0x1B, 0x00, 0x00, 0x18});
    t.resize(t.size() + 24, 0);
    append(t, {0x00, 0x0B, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02});
    append(t, {0x00, 0x0A, 0x00, 0x1C, 0x00, 0x1A});
    // 13 groups, two bytes each.
    for (unsigned g : {23, 25, 28, 27, 24, 26, 22, 14, 13, 11, 12, 9, 10}) {
        append_u16(t, g);
    }
    append(t, {0x00, 0x23, 0x00, 0x00});
    append_sigalgs(t);
    // This template totals 176 bytes, the offset of the message in a TLS knock.
    append(t, {0x00, 0x0F, 0x00, 0x01, 0x01, 0x00, 0x43, 0x00, 0x5E});
    return t;
}

// Compares a knock against its template outside the ranges the implementer fixes freely.
void expect_template(const Bytes& knock, const Bytes& expected,
                     std::initializer_list<std::pair<size_t, size_t>> free_ranges) {
    // A knock is longer than its template because the message follows. Only template bytes are
    // compared.
    ASSERT_GE(knock.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        bool free_byte = false;
        // Ranges are half-open, so {11, 43} frees offsets 11 through 42.
        for (auto [begin, end] : free_ranges) {
            free_byte = free_byte || (i >= begin && i < end);
        }
        if (!free_byte) {
            EXPECT_EQ(knock[i], expected[i]) << "offset " << i;
        }
    }
}

// The message in a knock decrypts under the test key, independently of the library's code.
void expect_valid_message(const uint8_t* message) {
    // The message is the 94 bytes that follow the given pointer, decrypted under the fixed test
    // key.
    std::optional<Bytes> plain = reference_decrypt(from_hex(kKeyHex), message);
    ASSERT_TRUE(plain) << "message does not decrypt: " << to_hex(message, 94);
    // Byte 24 of every plaintext must be 2.
    EXPECT_EQ((*plain)[24], 2);
}

std::string dns_digits(const Bytes& knock) {
    std::string digits;
    // Each of the first three labels puts a length byte and an 'x' before its 62 hex digits, so
    // the digits start at 14, 78 and 142. The fourth label adds 2 digits from 206. That makes 188
    // digits, which decode to 94 bytes.
    for (size_t off : {14u, 78u, 142u}) {
        digits.append(reinterpret_cast<const char*>(knock.data() + off), 62);
    }
    digits.append(reinterpret_cast<const char*>(knock.data() + 206), 2);
    return digits;
}

Bytes dns_knock(spa_ctx* ctx) {
    // The packet is always 213 bytes. It is copied into Bytes, and a failed encapsulation is
    // recorded and gives an empty result.
    Malloced<uint8_t> p(spa_over_dns_encapsulate(ctx));
    EXPECT_TRUE(p);
    return p ? Bytes(p.get(), p.get() + 213) : Bytes();
}

// --- DNS knock -------------------------------------------------------------------------------

TEST(SpaDnsKnock, LayoutCarriesTheMessageInFourLabels) {
    CtxPtr ctx = make_ctx("udp-tcp", "Alpha"); // message starts 01 41
    Bytes knock = dns_knock(ctx.get());
    ASSERT_EQ(knock.size(), 213u);
    EXPECT_EQ(Bytes(knock.begin(), knock.begin() + 12),
              from_hex("fafa00010001000000000000")); // id, flags, one question
    // Each of the first three labels takes a length byte plus 63 content bytes, so they start 64
    // apart: 12, 76, 140, then 204.
    const size_t label_offsets[] = {12, 76, 140, 204};
    const uint8_t label_lengths[] = {63, 63, 63, 3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(knock[label_offsets[i]], label_lengths[i]) << "label " << i + 1;
        EXPECT_EQ(knock[label_offsets[i] + 1], 'x') << "label " << i + 1;
    }
    // A zero length at 208 ends the name, and the last four bytes follow it.
    EXPECT_EQ(knock[208], 0);
    EXPECT_EQ(Bytes(knock.begin() + 209, knock.end()), from_hex("00010001")); // A, IN
    std::string digits = dns_digits(knock);
    // The digits must start with the message's first two bytes, and the first label shows them
    // right after its 'x'.
    EXPECT_EQ(digits.rfind("0141", 0), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(knock.data() + 13), 5), "x0141");
    // Only lowercase hex digits may appear.
    for (char c : digits) {
        EXPECT_TRUE(isdigit(c) || (c >= 'a' && c <= 'f')) << c;
    }
    Bytes message = from_hex(digits);
    ASSERT_EQ(message.size(), 94u);
    expect_valid_message(message.data());
}

TEST(SpaDnsKnock, DecapsulateGivesBackTheMessage) {
    CtxPtr ctx = make_ctx();
    Bytes knock = dns_knock(ctx.get());
    // A separate context, set up with only a name and the logger, decapsulates the knock.
    // spa_decrypt is then given the key explicitly.
    spa_ctx* gw = spa_setup(false, nullptr, capture_log, "gw", 0, nullptr, nullptr, nullptr);
    uint8_t* out = nullptr;
    ASSERT_EQ(spa_over_dns_decapsulate(gw, knock.data(), knock.size(), &out), 1);
    Malloced<uint8_t> message(out);
    // The returned 94 bytes equal the digits of the four labels decoded from hex.
    EXPECT_EQ(Bytes(out, out + 94), from_hex(dns_digits(knock)));
    // Decrypting the recovered message under the test key shows it arrived intact.
    Malloced<uint8_t> plain(spa_decrypt(gw, from_hex(kKeyHex).data(), out));
    EXPECT_TRUE(plain);
    spa_destroy_ctx(gw);
}

// One change to a valid knock, with the result decapsulate must give: 0 for a packet that is no
// knock, -1 for a knock with a broken label.
struct DecapCase {
    const char* label;
    std::function<void(Bytes&)> mutate;
    int expected;
    const char* line_prefix; // the one line at level 0 (or 3 for "not a knock")
};

void PrintTo(const DecapCase& c, std::ostream* os) {
    *os << c.label;
}

class SpaDnsDecapsulate : public testing::TestWithParam<DecapCase> {};

TEST_P(SpaDnsDecapsulate, ClassifiesAndReportsTheFirstFault) {
    const DecapCase& c = GetParam();
    CtxPtr ctx = make_ctx();
    Bytes knock = dns_knock(ctx.get());
    c.mutate(knock);
    log_clear();
    // out starts non-null, so the check below shows every failure resets it.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(spa_over_dns_decapsulate(ctx.get(), knock.data(), knock.size(), &out), c.expected);
    EXPECT_EQ(out, nullptr);
    // Rejections as "not a knock" log at level 3 and malformed knocks at level 0. Either way there
    // is exactly one line at that level, and none at any other.
    int level = c.expected == 0 ? 3 : 0;
    std::vector<std::string> lines = log_texts_at(level);
    ASSERT_EQ(lines.size(), 1u) << log_dump();
    EXPECT_EQ(lines[0].rfind(c.line_prefix, 0), 0u) << lines[0];
    EXPECT_EQ(log_lines().size(), 1u) << log_dump();
}

// The prefix shared by every malformed-knock line. The fault's own text follows it.
const char* const kInvalid = "[site-a] spa_over_dns_decapsulate(): Invalid SPA-DNS message: ";

// Wrong total size, header, type or class give 0. A bad label length, missing 'x' or missing
// terminator gives -1. 12, 76, 140 and 204 are the label length bytes, each 'x' sits one after,
// and 208 is the terminator.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpaDnsDecapsulate,
    testing::Values(
        DecapCase{"short", [](Bytes& k) { k.pop_back(); }, 0,
                  "[site-a] spa_over_dns_decapsulate(): Non SPA-DNS packet"},
        DecapCase{"long", [](Bytes& k) { k.push_back(0); }, 0,
                  "[site-a] spa_over_dns_decapsulate(): Non SPA-DNS packet"},
        DecapCase{"empty", [](Bytes& k) { k.clear(); }, 0,
                  "[site-a] spa_over_dns_decapsulate(): Non SPA-DNS packet"},
        DecapCase{"query_id", [](Bytes& k) { k[1] = 0xFB; }, 0,
                  "[site-a] spa_over_dns_decapsulate(): Non SPA-DNS packet"},
        DecapCase{"answer_count", [](Bytes& k) { k[7] = 1; }, 0,
                  "[site-a] spa_over_dns_decapsulate(): Non SPA-DNS packet"},
        DecapCase{"type", [](Bytes& k) { k[210] = 0x1C; }, 0,
                  "[site-a] spa_over_dns_decapsulate(): Non SPA-DNS packet"},
        DecapCase{"class", [](Bytes& k) { k[212] = 3; }, 0,
                  "[site-a] spa_over_dns_decapsulate(): Non SPA-DNS packet"},
        DecapCase{"label1_size", [](Bytes& k) { k[12] = 62; }, -1,
                  "[site-a] spa_over_dns_decapsulate(): Invalid SPA-DNS message: Label's 1 size "
                  "is not as expected: "},
        DecapCase{"label2_size", [](Bytes& k) { k[76] = 62; }, -1,
                  "[site-a] spa_over_dns_decapsulate(): Invalid SPA-DNS message: Label's 2 size "
                  "is not as expected: "},
        DecapCase{"label3_x", [](Bytes& k) { k[141] = 'y'; }, -1,
                  "[site-a] spa_over_dns_decapsulate(): Invalid SPA-DNS message: Label 3 does "
                  "not start with the character 'x': "},
        DecapCase{"label4_size", [](Bytes& k) { k[204] = 4; }, -1,
                  "[site-a] spa_over_dns_decapsulate(): Invalid SPA-DNS message: Label's 4 size "
                  "is not as expected: "},
        DecapCase{"label4_x", [](Bytes& k) { k[205] = 'X'; }, -1,
                  "[site-a] spa_over_dns_decapsulate(): Invalid SPA-DNS message: Label 4 does "
                  "not start with the character 'x': "},
        DecapCase{"terminator", [](Bytes& k) { k[208] = 1; }, -1,
                  "[site-a] spa_over_dns_decapsulate(): Invalid SPA-DNS message: Label 5 is not "
                  "a terminating label: "},
        // Two faults: label 1 is reported, not label 3.
        DecapCase{"first_fault_wins",
                  [](Bytes& k) {
                      // Label 1's 'x' and label 3's length are both broken. Labels are checked in
                      // order, so label 1 is reported.
                      k[13] = 'y';
                      k[140] = 1;
                  },
                  -1,
                  "[site-a] spa_over_dns_decapsulate(): Invalid SPA-DNS message: Label 1 does "
                  "not start with the character 'x': "}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SpaDnsKnock, MalformedLogQuotesThePacketFromTheFaultyLabelOn) {
    // Valid header and trailer, 'q' everywhere else, so the quoted part of the log is easy to
    // count.
    Bytes knock(213, 'q');
    std::memcpy(knock.data(), from_hex("fafa00010001000000000000").data(), 12);
    std::memcpy(knock.data() + 209, from_hex("00010001").data(), 4);
    knock[12] = 63;
    knock[13] = 'x';
    // 10 is also the newline byte. The log quotes from this byte through offset 208, which is 1 +
    // 132 bytes, hence a newline and 132 'q' as the expected tail.
    knock[76] = 10; // label 2 broken
    CtxPtr ctx = make_ctx();
    log_clear();
    // With out null the result is still -1, with the same single line.
    ASSERT_EQ(spa_over_dns_decapsulate(ctx.get(), knock.data(), knock.size(), nullptr), -1);
    std::vector<std::string> lines = log_texts_at(0);
    ASSERT_EQ(lines.size(), 1u);
    std::string expected_tail = std::string("\n") + std::string(132, 'q');
    EXPECT_EQ(lines[0],
              std::string(kInvalid) + "Label's 2 size is not as expected: " + expected_tail);
}

// --- TLS knock -------------------------------------------------------------------------------

TEST(SpaTlsKnock, TemplateIsAClientHelloThatOpenSslReads) {
    CtxPtr ctx = make_ctx();
    Malloced<uint8_t> p(spa_over_tls_encapsulate(ctx.get()));
    ASSERT_TRUE(p);
    // 270 bytes: the 176-byte template and the 94-byte message.
    ASSERT_EQ(spa_over_tls_message_size(), 270u);
    Bytes knock(p.get(), p.get() + 270);
    // Only the random at 11..42 and the host name at 63..86 may differ from the template.
    expect_template(knock, expected_tls_template(), {{11, 43}, {63, 87}});
    for (size_t i = 63; i < 87; ++i) {
        // The generated host name uses letters, digits, dots and hyphens only.
        EXPECT_TRUE(isalnum(knock[i]) || knock[i] == '.' || knock[i] == '-') << i;
    }
    expect_valid_message(knock.data() + 176);

    // An OpenSSL TLS server must parse the knock as one ClientHello, with the message as extension
    // 67.
    HelloCapture seen = feed_client_hello(knock, false);
    ASSERT_EQ(seen.hellos, 1);
    ASSERT_TRUE(seen.ext67[0]);
    EXPECT_EQ(*seen.ext67[0], Bytes(knock.begin() + 176, knock.end()));
    std::vector<int> types = seen.ext_types[0];
    std::sort(types.begin(), types.end());
    // OpenSSL 3 no longer knows heartbeat (15) and leaves it out of the list.
    EXPECT_EQ(types, (std::vector<int>{0, 10, 11, 13, 35, 67}));
    ASSERT_TRUE(seen.sni[0]);
    // The host name OpenSSL reads back is 29 bytes long.
    EXPECT_EQ(seen.sni[0]->size(), 29u);
}

// --- TLS extension 67 ------------------------------------------------------------------------

bool ssl_ok(SSL* s, int rc) {
    // rc > 0 is success. Otherwise want-read and want-write count as progress, since in-memory
    // handshakes wait on bytes the peer has not yet been handed.
    int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(s, rc);
    return err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

// A client-initiated renegotiation; an established server only sees it while reading.
bool renegotiate(SSL* client, SSL* server) {
    if (SSL_renegotiate(client) != 1) {
        return false;
    }
    // At most 50 rounds of client step, transfer, server read and transfer back. Any real error,
    // or a renegotiation still open after 50 rounds, is failure.
    for (int round = 0; round < 50; ++round) {
        int rc = SSL_do_handshake(client);
        if (!ssl_ok(client, rc)) {
            return false;
        }
        transfer(client, server);
        char buf[16];
        if (!ssl_ok(server, SSL_read(server, buf, sizeof(buf)))) {
            return false;
        }
        transfer(server, client);
        // Done only when the client's handshake call returned 1 and no renegotiation is still
        // pending.
        if (rc == 1 && SSL_renegotiate_pending(client) == 0) {
            return true;
        }
    }
    return false;
}

class SpaExtension : public testing::Test {
protected:
    // A client like the tunnel's: TLS 1.2, one suite, the extension registered for `type`.
    SslPtr make_client(unsigned type, spa_ctx* spa) {
        // Each call replaces the client context the fixture holds.
        client_ctx_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_max_proto_version(client_ctx_.get(), TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(client_ctx_.get(), "ECDHE-RSA-AES256-GCM-SHA384");
        // Only the add callback spa_ext_add_cb is registered, with no argument. The callback must
        // find its spa context through the SSL's ex data, set below.
        EXPECT_EQ(SSL_CTX_add_client_custom_ext(client_ctx_.get(), type, spa_ext_add_cb, nullptr,
                                                nullptr, nullptr, nullptr),
                  1);
        SslPtr client = make_mem_ssl(client_ctx_.get());
        SSL_set_connect_state(client.get());
        if (spa != nullptr) {
            // With spa null nothing is attached, which the next test uses to check the callback
            // leaves the extension out.
            EXPECT_EQ(SSL_set_ex_data(client.get(), spa_ssl_ex_data_index(), spa), 1);
        }
        return client;
    }
    SslPtr make_server() {
        // The server context records every ClientHello it receives into seen_.
        server_ctx_ = make_server_ctx(false, &seen_);
        SslPtr server = make_mem_ssl(server_ctx_.get());
        SSL_set_accept_state(server.get());
        return server;
    }

    HelloCapture seen_;
    SslCtxPtr client_ctx_;
    SslCtxPtr server_ctx_;
};

TEST_F(SpaExtension, EveryClientHelloCarriesAFreshMessage) {
    CtxPtr spa = make_ctx("tcp");
    SslPtr client = make_client(67, spa.get());
    SslPtr server = make_server();
    log_clear();
    ASSERT_TRUE(run_handshake(client.get(), server.get())) << log_dump();
    ASSERT_EQ(seen_.hellos, 1);
    ASSERT_TRUE(seen_.ext67[0]);
    // The extension body is exactly the 94-byte message.
    ASSERT_EQ(seen_.ext67[0]->size(), 94u);
    expect_valid_message(seen_.ext67[0]->data());
    EXPECT_TRUE(log_has("[site-a] spa_ext_add_cb()"));

    // A renegotiation brings another ClientHello and with it a new message.
    ASSERT_TRUE(renegotiate(client.get(), server.get()));
    ASSERT_EQ(seen_.hellos, 2);
    ASSERT_TRUE(seen_.ext67[1]);
    expect_valid_message(seen_.ext67[1]->data());
    // Each ClientHello carries a newly built message, so the two differ.
    EXPECT_NE(*seen_.ext67[0], *seen_.ext67[1]);
}

TEST_F(SpaExtension, LeftOutWithoutContextOrForAnotherType) {
    {
        // Without a spa context the handshake still completes, and no extension 67 is sent.
        SslPtr client = make_client(67, nullptr);
        SslPtr server = make_server();
        ASSERT_TRUE(run_handshake(client.get(), server.get()));
        EXPECT_FALSE(seen_.ext67.at(0));
    }
    {
        CtxPtr spa = make_ctx("tcp");
        // Registered for type 68 with a context attached, neither 68 nor 67 appears: the callback
        // adds data only for type 67.
        SslPtr client = make_client(68, spa.get());
        SslPtr server = make_server();
        ASSERT_TRUE(run_handshake(client.get(), server.get()));
        EXPECT_FALSE(seen_.ext68.at(0));
        EXPECT_FALSE(seen_.ext67.at(0));
    }
    const unsigned char* out = nullptr;
    size_t len = 0;
    int alert = 0;
    // Called directly with a null SSL, the callback returns 0, which OpenSSL's custom-extension
    // API reads as "leave the extension out".
    EXPECT_EQ(spa_ext_add_cb(nullptr, 67, &out, &len, &alert, nullptr), 0);
}

TEST_F(SpaExtension, MessageFailureAbortsTheHandshakeWithAlert40) {
    CtxPtr spa = make_ctx("tcp");
    SslPtr client = make_client(67, spa.get());
    SslPtr server = make_server();
    Bytes last_flight;
    {
        // The 16-byte random request fails, so the message cannot be built inside the add
        // callback.
        ScopedRandom random(ScopedRandom::failing_size(16)); // the plaintext's random part
        EXPECT_FALSE(run_handshake(client.get(), server.get(), &last_flight));
    }
    // Clears the thread's OpenSSL error queue so the failed handshake leaves nothing behind for
    // later tests.
    ERR_clear_error();
    // The server saw no ClientHello: the client stopped before sending one.
    EXPECT_EQ(seen_.hellos, 0);
    // The client's only output: one alert record, fatal, handshake_failure.
    ASSERT_EQ(last_flight.size(), 7u) << to_hex(last_flight);
    EXPECT_EQ(last_flight[0], 0x15);
    EXPECT_EQ(last_flight[5], 2);
    EXPECT_EQ(last_flight[6], 40);
}

TEST(SpaExtensionIndex, IsAllocatedOnceAndNotTheAppDataSlot) {
    // Index 0 is OpenSSL's application-data slot. The spa index must be positive, the same on
    // every call, and not handed out again by a fresh allocation.
    int index = spa_ssl_ex_data_index();
    EXPECT_GT(index, 0);
    EXPECT_EQ(spa_ssl_ex_data_index(), index);
    EXPECT_NE(SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr), index);
}

// --- TLS knock over TCP ----------------------------------------------------------------------

class TcpListener {
public:
    TcpListener() {
        // The zeroed address leaves port 0, so the kernel picks a free loopback port, read back
        // below with getsockname.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~TcpListener() { close(fd_); }
    uint16_t port() const { return port_; }
    // Everything one accepted connection sends until it closes or goes quiet.
    Bytes read_connection() {
        // Takes one connection. If accept fails, the result is empty.
        int conn = accept(fd_, nullptr, nullptr);
        Bytes got;
        if (conn < 0) {
            return got;
        }
        uint8_t buf[512];
        pollfd p{conn, POLLIN, 0};
        // Reads until the peer closes, recv fails, or 500 ms pass with no data.
        while (poll(&p, 1, 500) == 1) {
            ssize_t n = recv(conn, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buf, buf + n);
        }
        close(conn);
        return got;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST(SpaTcp, SendsTheTlsKnockAndLeavesTheSocketToTheCaller) {
    CtxPtr ctx = make_ctx("tcp");
    // Before any knock the context holds no TLS socket.
    EXPECT_EQ(spa_get_tls_fd(ctx.get()), -1);
    TcpListener listener;
    // spa_tcp connects to the listener and writes the TLS knock on that socket.
    ASSERT_TRUE(spa_tcp(ctx.get(), "127.0.0.1", listener.port())) << log_dump();
    int fd = spa_get_tls_fd(ctx.get());
    ASSERT_GE(fd, 0);
    Bytes got = listener.read_connection();
    // The listener receives exactly the 270-byte knock and nothing more.
    ASSERT_EQ(got.size(), 270u);
    HelloCapture seen = feed_client_hello(got, false);
    ASSERT_TRUE(seen.ext67.at(0));
    expect_valid_message(seen.ext67[0]->data());
    // The context leaves the descriptor open, and the caller must close it.
    EXPECT_NE(fcntl(fd, F_GETFD), -1); // still open after the context is done with it
    close(fd);
}

TEST(SpaTcp, FailuresReturnFalseAndLeaveNoSocket) {
    CtxPtr ctx = make_ctx("tcp");
    log_clear();
    // A host name is not an address: inet_pton rejects it before any connection is tried.
    EXPECT_FALSE(spa_tcp(ctx.get(), "gateway.example", 443));
    EXPECT_EQ(
        log_texts_at(0),
        std::vector<std::string>{"[site-a] spa_tcp(): inet_pton() failed for IP: gateway.example"});

    uint16_t closed_port;
    {
        TcpListener gone;
        closed_port = gone.port();
    }
    log_clear();
    EXPECT_FALSE(spa_tcp(ctx.get(), "127.0.0.1", closed_port));
    EXPECT_EQ(
        log_texts_at(0),
        std::vector<std::string>{"[site-a] Failed to connect SPA-TCP socket: Connection refused"});
    // A refused connection leaves the context without a socket.
    EXPECT_EQ(spa_get_tls_fd(ctx.get()), -1);

    // The message cannot be built: nothing is written and the result says so.
    TcpListener listener;
    {
        // With the message's random failing, the knock cannot be built. No socket is kept and the
        // listener gets no bytes.
        ScopedRandom random(ScopedRandom::failing_size(16));
        EXPECT_FALSE(spa_tcp(ctx.get(), "127.0.0.1", listener.port()));
    }
    EXPECT_EQ(spa_get_tls_fd(ctx.get()), -1);
    EXPECT_TRUE(listener.read_connection().empty());
}

// --- Knock thread ----------------------------------------------------------------------------

class SpaKnocks : public testing::Test {
protected:
    // Every knock test runs inside its own network namespace, so binding ports 53 and 443 and
    // sending to them stays private. The fixture stops early if the namespace could not be made.
    void SetUp() override {
        log_clear();
        ASSERT_TRUE(ns_.ok());
    }
    NetNamespace ns_;
};

// Collects up to n datagrams, waiting at most `each` for every one. The first timeout ends the
// collection early.
std::vector<Bytes> receive_n(UdpListener& l, size_t n, std::chrono::milliseconds each) {
    std::vector<Bytes> got;
    while (got.size() < n) {
        std::optional<Bytes> d = l.receive(each);
        if (!d) {
            break;
        }
        got.push_back(*d);
    }
    return got;
}

TEST_F(SpaKnocks, TlsTunnelKnocksWithDnsAndDtlsToFixedPorts) {
    // Listens on the fixed ports the knock thread sends to.
    UdpListener dns("127.0.0.1", 53);
    UdpListener dtls("127.0.0.1", 443);
    ASSERT_TRUE(dns.ok() && dtls.ok());
    CtxPtr ctx = make_ctx("udp-tcp");
    // The last argument false asks for DTLS knocks as well as DNS ones. The IPv6 case below passes
    // true and gets DNS knocks only.
    ASSERT_TRUE(spa_udp_start(ctx.get(), "127.0.0.1", false)) << log_dump();
    // Two of each show the thread repeats its passes.
    std::vector<Bytes> dns_knocks = receive_n(dns, 2, 3s);
    std::vector<Bytes> dtls_knocks = receive_n(dtls, 2, 3s);
    spa_udp_stop(ctx.get());
    ASSERT_EQ(dns_knocks.size(), 2u);
    ASSERT_EQ(dtls_knocks.size(), 2u);

    for (const Bytes& k : dns_knocks) {
        ASSERT_EQ(k.size(), 213u);
        uint8_t* out = nullptr;
        // Each DNS knock decapsulates to a message that decrypts.
        ASSERT_EQ(spa_over_dns_decapsulate(ctx.get(), k.data(), k.size(), &out), 1);
        Malloced<uint8_t> message(out);
        expect_valid_message(out);
    }
    for (const Bytes& k : dtls_knocks) {
        // 278 bytes: the 184-byte template and the 94-byte message.
        ASSERT_EQ(k.size(), 278u);
        // Only the random at 27..58 may differ from the template.
        expect_template(k, expected_dtls_template(), {{27, 59}});
        expect_valid_message(k.data() + 184);
        // true asks for a DTLS server, which must accept the knock as one ClientHello.
        HelloCapture seen = feed_client_hello(k, true);
        ASSERT_EQ(seen.hellos, 1) << "OpenSSL's DTLS server did not take the knock";
        ASSERT_TRUE(seen.ext67[0]);
        EXPECT_EQ(*seen.ext67[0], Bytes(k.begin() + 184, k.end()));
        std::vector<int> types = seen.ext_types[0];
        std::sort(types.begin(), types.end());
        EXPECT_EQ(types, (std::vector<int>{10, 11, 13, 35, 67})); // heartbeat unknown to OpenSSL 3
    }
    // Two DTLS knocks differ only in the message's IV, ciphertext and tag.
    EXPECT_EQ(Bytes(dtls_knocks[0].begin(), dtls_knocks[0].begin() + 225),
              Bytes(dtls_knocks[1].begin(), dtls_knocks[1].begin() + 225));
    // Equal first 225 bytes (184 + 41) mean even the 32 random bytes repeat between passes. Only
    // what follows byte 225 changes.
    EXPECT_NE(Bytes(dtls_knocks[0].begin() + 225, dtls_knocks[0].end()),
              Bytes(dtls_knocks[1].begin() + 225, dtls_knocks[1].end()));

    // Level 2 holds just the start and stop lines.
    EXPECT_EQ(log_texts_at(2),
              (std::vector<std::string>{"[site-a] Sending SPA-DNS/DTLS packets",
                                        "[site-a] Stopped sending SPA-DNS/DTLS packets"}));
    EXPECT_TRUE(log_has("[site-a] spa_udp_stop()"));
    EXPECT_TRUE(log_has("[site-a] spa_udp_thread(): Sending SPA data encapsulated in a DNS query"));
    EXPECT_TRUE(
        log_has("[site-a] spa_udp_thread(): Sending SPA data encapsulated in a DTLS ClientHello"));
    // Each write logs the byte count it returned: 213 for DNS, 278 for DTLS.
    EXPECT_TRUE(log_has("[site-a] spa_udp_thread(): spa_write() returned 213"));
    EXPECT_TRUE(log_has("[site-a] spa_udp_thread(): spa_write() returned 278"));
}

TEST_F(SpaKnocks, DtlsTunnelOverIpv6SendsOnlyDnsKnocks) {
    UdpListener dns("::1", 53);
    UdpListener dtls("::1", 443);
    ASSERT_TRUE(dns.ok() && dtls.ok());
    CtxPtr ctx = make_ctx("udp-tcp");
    // Over IPv6 with true, only DNS knocks go out; the DTLS listener hears nothing within 200 ms.
    ASSERT_TRUE(spa_udp_start(ctx.get(), "::1", true)) << log_dump();
    std::vector<Bytes> dns_knocks = receive_n(dns, 2, 3s);
    EXPECT_FALSE(dtls.receive(200ms));
    spa_udp_stop(ctx.get());
    ASSERT_EQ(dns_knocks.size(), 2u);
    EXPECT_EQ(dns_knocks[0].size(), 213u);
    EXPECT_FALSE(
        log_has("[site-a] spa_udp_thread(): Sending SPA data encapsulated in a DTLS ClientHello"));
}

TEST_F(SpaKnocks, FailedWritesAreOnlyLoggedAndKnockingGoesOn) {
    CtxPtr ctx = make_ctx("udp-tcp");
    // Nobody listens yet: the kernel's port-unreachable makes a later send fail.
    ASSERT_TRUE(spa_udp_start(ctx.get(), "127.0.0.1", true));
    // Polls the log every 20 ms, for up to 5 seconds, until a failed write appears.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!log_has("[site-a] spa_udp_thread(): spa_write() returned -1") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(log_has("[site-a] spa_udp_thread(): spa_write() returned -1")) << log_dump();
    // A listener opened after the failure must still get a knock, showing the thread kept running.
    UdpListener dns("127.0.0.1", 53);
    EXPECT_TRUE(dns.receive(3s)) << "knocking stopped after a failed write";
    spa_udp_stop(ctx.get());
}

TEST_F(SpaKnocks, StartRefusalsLeaveNothingRunning) {
    CtxPtr ctx = make_ctx("udp-tcp");
    // Stopping before any start logs nothing at all.
    spa_udp_stop(ctx.get()); // never started: nothing at all
    EXPECT_TRUE(log_lines().empty()) << log_dump();

    // An address inet_pton cannot parse refuses the start. The stop that follows logs nothing, as
    // no thread runs.
    EXPECT_FALSE(spa_udp_start(ctx.get(), "gateway.example", false));
    EXPECT_EQ(log_texts_at(0),
              std::vector<std::string>{
                  "[site-a] spa_udp_start(): inet_pton() failed for IP: gateway.example"});
    spa_udp_stop(ctx.get());
    EXPECT_FALSE(log_has("[site-a] spa_udp_stop()"));

    ASSERT_TRUE(spa_udp_start(ctx.get(), "127.0.0.1", false));
    log_clear();
    // A second start while one runs is refused with one level-0 line, and the first thread keeps
    // going until stopped.
    EXPECT_FALSE(spa_udp_start(ctx.get(), "127.0.0.1", false));
    EXPECT_EQ(log_texts_at(0).size(), 1u) << log_dump();
    spa_udp_stop(ctx.get());
    spa_udp_stop(ctx.get()); // second stop: nothing
}

TEST_F(SpaKnocks, DestroyStopsARunningThreadPromptly) {
    UdpListener dns("127.0.0.1", 53);
    // Created without CtxPtr because spa_destroy_ctx is called and timed below.
    spa_ctx* ctx = spa_setup(true, nullptr, capture_log, "site-b", 2, "udp-tcp", "psk", kKeyHex);
    ASSERT_TRUE(spa_udp_start(ctx, "127.0.0.1", true));
    // Waiting for the first knock and then 30 ms places the thread in its wait between passes.
    ASSERT_TRUE(dns.receive(3s));
    std::this_thread::sleep_for(30ms); // inside the wait that follows a pass
    auto begin = std::chrono::steady_clock::now();
    spa_destroy_ctx(ctx);
    auto took = std::chrono::steady_clock::now() - begin;
    // Destroying the context ends that wait and the thread within 500 ms, rather than letting the
    // wait run its full length.
    EXPECT_LT(took, 500ms);
    EXPECT_TRUE(log_has("[site-b] Stopped sending SPA-DNS/DTLS packets"));
}

// Written on the knock thread and read on the test thread, hence atomic.
std::atomic<int> g_hook_calls{0};
std::atomic<spa_ctx*> g_hook_ctx{nullptr};
std::atomic<bool> g_hook_on_other_thread{false};
// Set before any thread starts, so the hook reads it after the thread's creation and without a
// race.
std::thread::id g_test_thread;

// Counts each call and records the context it was given and whether it ran off the test thread.
void knock_hook(spa_ctx* ctx) {
    g_hook_calls++;
    g_hook_ctx = ctx;
    g_hook_on_other_thread = std::this_thread::get_id() != g_test_thread;
}

TEST_F(SpaKnocks, ThreadHookIsReplacedByEverySetup) {
    g_test_thread = std::this_thread::get_id();
    UdpListener dns("127.0.0.1", 53);
    // The hook passed here is installed for knock threads started afterwards.
    CtxPtr ctx(spa_setup(true, knock_hook, capture_log, "site-a", 2, "udp-tcp", "psk", kKeyHex));
    ASSERT_TRUE(spa_udp_start(ctx.get(), "127.0.0.1", true));
    ASSERT_TRUE(dns.receive(3s));
    spa_udp_stop(ctx.get());
    // One start gave exactly one call, made on the knock thread with the context it knocks for.
    EXPECT_EQ(g_hook_calls.load(), 1);
    EXPECT_EQ(g_hook_ctx.load(), ctx.get());
    EXPECT_TRUE(g_hook_on_other_thread.load());

    // A later set-up without a hook, even a refused one, removes it for every thread.
    EXPECT_EQ(spa_setup(true, nullptr, capture_log, "x", 0, nullptr, nullptr, nullptr), nullptr);
    ASSERT_TRUE(spa_udp_start(ctx.get(), "127.0.0.1", true));
    ASSERT_TRUE(dns.receive(3s));
    spa_udp_stop(ctx.get());
    // Still 1: the refused set-up removed the hook before the second start.
    EXPECT_EQ(g_hook_calls.load(), 1);
}

} // namespace
