// Pieces of the transport set-up that stand on their own: the version block, the datagram
// filter's controls, certificate names and fingerprints, and what is logged of a gateway
// certificate that fails its check.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "tunnel_test.h"

namespace {

TEST(Transport, ClientVersionIsReadFromTheBuildText) {
    struct version_case {
        const char* text;
        uint16_t major, minor, patch;
        uint32_t build;
    };
    const version_case cases[] = {
        {"5.1.0-7-release", 5, 1, 0, 7},
        {"2.3", 2, 3, 0, 0},
        {"1.0.0-1-release", 1, 0, 0, 1},
        {"65535.2.1-4000000000", 65535, 2, 1, 4000000000u},
    };
    for (const version_case& c : cases) {
        vpn_set_client_version(c.text);
        const magic_ext& m = vpn_client_version();
        EXPECT_EQ(m.protocol, 1) << c.text;
        EXPECT_EQ(ntohs(m.major), c.major) << c.text;
        EXPECT_EQ(ntohs(m.minor), c.minor) << c.text;
        EXPECT_EQ(ntohs(m.patch), c.patch) << c.text;
        EXPECT_EQ(ntohl(m.build), c.build) << c.text;
    }
    vpn_set_client_version(CORVALE_VERSION);
}

TEST(Transport, DatagramFilterAnswersOnlyWhatItKnows) {
    BIO* b = BIO_new(vpn_dtls_bio_filter_methods());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_DGRAM_QUERY_MTU, 0, nullptr), 512);
    EXPECT_EQ(BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr), 1);
    for (int other : {BIO_CTRL_PENDING, BIO_CTRL_WPENDING, BIO_CTRL_DGRAM_GET_PEER,
                      BIO_CTRL_DGRAM_GET_MTU_OVERHEAD, BIO_CTRL_RESET})
        EXPECT_EQ(BIO_ctrl(b, other, 0, nullptr), 0) << other;
    // Without a tunnel (or a socket) a datagram is dropped and counts as written.
    EXPECT_EQ(BIO_write(b, "abcd", 4), 4);
    BIO_free(b);
}

// The DTLS engine's input: the datagram its tunnel holds, taken whole by one read (a reader
// with less room loses the rest, as at a datagram socket), then nothing until the next.
TEST(Transport, DatagramSourceGivesItsDatagramToOneRead) {
    vpn* v = util_record_new<vpn>();
    BIO* b = BIO_new(vpn_dtls_bio_source_methods());
    ASSERT_NE(b, nullptr);
    BIO_set_app_data(b, v);
    char out[8];
    EXPECT_EQ(BIO_read(b, out, sizeof out), -1);
    EXPECT_TRUE(BIO_should_retry(b));
    const uint8_t datagram[5] = {1, 2, 3, 4, 5};
    v->dgram_in = datagram;
    v->dgram_in_len = sizeof datagram;
    EXPECT_EQ(BIO_ctrl_pending(b), 5u);
    ASSERT_EQ(BIO_read(b, out, 3), 3);
    EXPECT_EQ(std::memcmp(out, datagram, 3), 0);
    EXPECT_EQ(BIO_ctrl_pending(b), 0u);
    EXPECT_EQ(BIO_read(b, out, sizeof out), -1);
    EXPECT_TRUE(BIO_should_retry(b));
    EXPECT_EQ(BIO_write(b, "abcd", 4), -2) << "a source takes nothing";
    BIO_free(b);
    util_secure_free(v);
}

TEST(Transport, CertificateNamesAndFingerprints) {
    const test::cert_fixtures& f = test::certs();
    EXPECT_EQ(cert_extract_name(f.server.cert.get(), false), "CN=gateway.test");
    EXPECT_EQ(cert_extract_name(f.server.cert.get(), true), "CN=Corvale Test CA");
    EXPECT_EQ(cert_extract_name(nullptr, false), "");
    std::string fp = get_certificate_fingerprint(f.ca.cert());
    ASSERT_EQ(fp.size(), 95u);
    unsigned char md[32];
    unsigned len = 0;
    ASSERT_EQ(X509_digest(f.ca.cert(), EVP_sha256(), md, &len), 1);
    std::string want;
    char pair[4];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(pair, sizeof pair, i + 1 < len ? "%02x:" : "%02x", md[i]);
        want += pair;
    }
    EXPECT_EQ(fp, want);
    EXPECT_EQ(get_certificate_fingerprint(nullptr), "*ERROR*");
}

class CertInfo : public test::tunnel_test {};

TEST_F(CertInfo, FailedGatewayCertificateIsDescribedInTheLog) {
    const test::cert_fixtures& f = test::certs();
    test::cert_options o;
    o.server = true;
    o.dns_names = {"gateway.test"};
    o.ip_addresses = {"127.0.0.1", "::1"};
    o.not_after = -10;
    test::key_and_cert expired = f.ca.issue(o);
    test::peer_options po;
    po.cert = expired.cert.get();
    po.key = expired.key.get();
    connect(po);
    ASSERT_TRUE(v->flags & VPN_FLAG_CLOSING);
    for (const char* line :
         {"[s1] Server certificate DN: CN=test",
          "[s1] Server certificate issuer: CN=Corvale Test CA",
          "[s1] Server certificate SAN.DNS: gateway.test",
          "[s1] Server certificate SAN.IP: 127.0.0.1", "[s1] Server certificate SAN.IP: ::1",
          "[s1] Client DN: CN=client.test"})
        EXPECT_NE(log_text().find(line), std::string::npos) << line << "\n" << log_text();
}

class SslSetup : public test::tunnel_test {};

// A set-up step that the TLS library refuses leaves the library's reasons in the log, before the
// close with the step's error text: here a client key that is not the certificate's.
TEST_F(SslSetup, RefusedStepLogsTheLibraryReason) {
    EVP_PKEY* other = test::certs().server.key.get();
    EVP_PKEY_up_ref(other);
    dep->client_key.reset(other);
    site_check(s);
    EXPECT_EQ(s->reason, "Failed to connect: Failed to add private key");
    std::string log = log_text();
    size_t reason = log.find("[s1] error:");
    ASSERT_NE(reason, std::string::npos) << log;
    EXPECT_NE(log.substr(reason, log.find('\n', reason) - reason).find("key values mismatch"),
              std::string::npos)
        << log;
    EXPECT_LT(reason, log.find("Closing (Failed to connect: Failed to add private key)")) << log;
    EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is left empty";
}

} // namespace
