// Certificates, keys and PKCS#12 bundles made in-process with OpenSSL for tests: certificate
// authorities that issue client and server certificates, bundles of several kinds, and the texts
// that a "deploy" request carries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ossl.h"

namespace test {

using ::pkey_ptr;
using ::x509_ptr;

struct key_and_cert {
    pkey_ptr key;
    x509_ptr cert;
};

struct cert_options {
    std::string common_name = "test";
    // Server certificates get the serverAuth usage, the others clientAuth.
    bool server = false;
    // subjectAltName entries.
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
    // Validity, in seconds from now (negative: in the past).
    long not_before = -3600;
    long not_after = 30L * 24 * 3600;
    // Signature digest; SHA-512 as the gateways' certificates use.
    const EVP_MD* (*digest)() = EVP_sha512;
};

// A new RSA key.
[[nodiscard]] pkey_ptr make_rsa_key(int bits = 2048);

// A self-signed certificate authority with an RSA key.
class cert_authority {
public:
    explicit cert_authority(const std::string& name);
    [[nodiscard]] X509* cert() const { return self_.cert.get(); }
    [[nodiscard]] EVP_PKEY* key() const { return self_.key.get(); }
    // A certificate signed by this authority, for a new key, or for a copy of key when given
    // (RSA key generation dominates the fixtures' cost).
    [[nodiscard]] key_and_cert issue(const cert_options& opts, EVP_PKEY* key = nullptr) const;

private:
    key_and_cert self_;
    mutable long next_serial_ = 2;
};

[[nodiscard]] std::vector<unsigned char> der_of(X509* cert);
[[nodiscard]] std::string pem_of(X509* cert);
// The private key in unencrypted PEM.
[[nodiscard]] std::string pem_of(EVP_PKEY* key);
// Base64 without line breaks.
[[nodiscard]] std::string base64_of(const std::vector<unsigned char>& bytes);

enum class p12_algorithms {
    current, // the library's defaults (AES-256, PBKDF2, SHA-256 MAC)
    legacy,  // 3DES for the key, 40-bit RC2 for the certificate, SHA-1 MAC: older tools' choice
};

// DER of a PKCS#12 bundle; key or certificate may be null to leave it out.
[[nodiscard]] std::vector<unsigned char> pkcs12_der(EVP_PKEY* key, X509* cert,
                                                    const std::string& password,
                                                    p12_algorithms alg = p12_algorithms::current);

// The standard set, built once per process on first use.
struct cert_fixtures {
    cert_authority ca{"Corvale Test CA"};
    cert_authority other_ca{"Other Test CA"};
    key_and_cert client;       // issued by ca
    key_and_cert other_client; // issued by other_ca
    // A gateway certificate issued by ca for "gateway.test", "localhost", 127.0.0.1, ::1 and the
    // gateway's addresses in the network test bed, 10.91.1.1 and fd00:91:1::1.
    key_and_cert server;

    std::string ca_b64;                // "cacert" of a deploy request
    std::string client_p12_b64;        // "clientp12": client key and certificate, empty password
    std::string client_legacy_p12_b64; // the same bundle with legacy algorithms
    std::string other_ca_p12_b64;      // other_client's bundle, empty password
    std::string password_p12_b64;      // client's bundle protected by "secret"
    std::string no_key_p12_b64;        // client's certificate only
    std::string no_cert_p12_b64;       // client's key only
};
[[nodiscard]] const cert_fixtures& certs();

// Further certificates for tests against the test gateway, built on first use (so that tests that
// do not need them do not pay for them). They reuse the keys of certs().server and
// certs().client.
struct gateway_cert_fixtures {
    key_and_cert server_expired;    // by ca, the names of certs().server, expired a day ago
    key_and_cert server_wrong_ca;   // by other_ca, the names of certs().server
    key_and_cert server_dns_only;   // by ca, SAN DNS "gateway.test" only
    key_and_cert server_ip_only;    // by ca, SAN IP 10.91.1.1, 127.0.0.1 and ::1 only
    key_and_cert server_other_name; // by ca, SAN DNS "other.test" only
    key_and_cert client_expired;    // by ca, CN client.test, expired a day ago
    std::string client_expired_p12_b64;
};
[[nodiscard]] const gateway_cert_fixtures& gateway_certs();

// PEM files of every fixture in dir, named <what>.pem and <what>.key: ca, other-ca, server,
// server-expired, server-wrong-ca, server-dns-only, server-ip-only, server-other-name, client,
// client-expired, other-client. False when a file cannot be written.
bool write_pem_fixtures(const std::string& dir);

// Writes a text file (for PEM files handed to TLS code); false on failure.
bool write_file(const std::string& path, const std::string& text);

} // namespace test
