/*
 * Makes the RSA keys, X.509 certificates and PKCS#12 bundles the tests use, with OpenSSL.
 * cert_authority builds a self-signed CA and issues leaf certificates through make_cert, which
 * sets validity, subject, extensions and alternative names before signing. Encoders turn
 * certificates and keys into DER, PEM, base64 or PKCS#12; the legacy bundle form is built inside a
 * separate library context that holds the legacy provider. certs() and gateway_certs() each build
 * their set once, and the gateway set reuses the base set's keys and CAs. OpenSSL failures throw
 * std::runtime_error carrying the library's error text.
 */
#include "certs.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace test {

namespace {

struct bio_deleter {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using bio_ptr = std::unique_ptr<BIO, bio_deleter>;

struct pkcs12_deleter {
    void operator()(PKCS12* p) const noexcept { PKCS12_free(p); }
};
using pkcs12_ptr = std::unique_ptr<PKCS12, pkcs12_deleter>;

// Reads the oldest queued OpenSSL error into 256 bytes, cutting longer text, and throws it after
// the caller's step name.
[[noreturn]] void fail(const char* what) {
    char buf[256] = "";
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + buf);
}

// No config database is set, so values are literal text; issuer and subject in the context let
// values such as "hash" refer to them.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr)
        fail("X509V3_EXT_conf_nid");
    // The certificate keeps its own copy, so the local extension is freed; -1 appends it at the
    // end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for key, signed by signer_key; issuer null makes it self-signed.
x509_ptr make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* signer_key, long serial,
                   const cert_options& opts, bool ca) {
    x509_ptr cert(X509_new());
    if (!cert)
        fail("X509_new");
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Both bounds are seconds from now, so negative values make a certificate that has already
    // expired.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), opts.not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), opts.not_after);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(opts.common_name.c_str()), -1,
                               -1, 0);
    // With no issuer the certificate names itself as issuer, which makes it self-signed; extension
    // values then refer to the certificate itself.
    X509* iss = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
    if (ca) {
        add_extension(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), iss, NID_basic_constraints, "CA:FALSE");
        add_extension(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        // A leaf is marked for server or client use according to opts.server.
        add_extension(cert.get(), iss, NID_ext_key_usage,
                      opts.server ? "serverAuth" : "clientAuth");
    }
    add_extension(cert.get(), iss, NID_subject_key_identifier, "hash");
    // DNS names come before addresses in one list. For example, {"localhost"} and {"::1"} give
    // "DNS:localhost,IP:::1"; with no names, no extension is added.
    std::string san;
    for (const std::string& d : opts.dns_names)
        san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const std::string& ip : opts.ip_addresses)
        san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty())
        add_extension(cert.get(), iss, NID_subject_alt_name, san);
    // X509_sign returns 0 on failure; the digest comes from the options.
    if (X509_sign(cert.get(), signer_key, opts.digest()) == 0)
        fail("X509_sign");
    return cert;
}

// A memory BIO's data carries no terminator, so the length BIO_get_mem_data returns bounds the
// copy.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

// Building legacy bundles needs RC2 and 3DES from the legacy provider. They are built in a
// library context of their own, made this thread's default while a bundle is made, so that the
// process's own context stays as the service keeps it: without the legacy provider. The context
// goes at exit, before OpenSSL's own clean-up (registered earlier) runs.
class legacy_context {
public:
    // The default provider is loaded next to the legacy one so that ordinary algorithms stay
    // available inside this context.
    legacy_context() : ctx_(OSSL_LIB_CTX_new()) {
        default_ = ctx_ != nullptr ? OSSL_PROVIDER_load(ctx_, "default") : nullptr;
        legacy_ = ctx_ != nullptr ? OSSL_PROVIDER_load(ctx_, "legacy") : nullptr;
        if (default_ == nullptr || legacy_ == nullptr)
            fail("OSSL_PROVIDER_load");
    }
    // The providers go first: one still held is not torn down with the context.
    ~legacy_context() {
        OSSL_PROVIDER_unload(legacy_);
        OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(ctx_);
    }
    legacy_context(const legacy_context&) = delete;
    legacy_context& operator=(const legacy_context&) = delete;
    [[nodiscard]] OSSL_LIB_CTX* get() const { return ctx_; }

private:
    OSSL_LIB_CTX* ctx_;
    OSSL_PROVIDER* default_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
};

// A function-local static, built on the first legacy bundle and destroyed at exit in reverse order
// of construction.
OSSL_LIB_CTX* legacy_library_context() {
    static legacy_context ctx;
    return ctx.get();
}

// The gateway certificate's names: "gateway.test", "localhost", the loopback addresses and the
// gateway's addresses in the network test bed (10.91.1.1, fd00:91:1::1).
cert_options server_options() {
    cert_options o;
    o.common_name = "gateway.test";
    o.server = true;
    o.dns_names = {"gateway.test", "localhost"};
    o.ip_addresses = {"127.0.0.1", "::1", "10.91.1.1", "fd00:91:1::1"};
    return o;
}

} // namespace

// Throws instead of returning a null key.
pkey_ptr make_rsa_key(int bits) {
    pkey_ptr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!key)
        fail("EVP_RSA_gen");
    return key;
}

// A self-signed CA with serial 1 that expires 365 days from now (365 * 24 * 3600 seconds).
cert_authority::cert_authority(const std::string& name) {
    self_.key = make_rsa_key();
    cert_options opts;
    opts.common_name = name;
    opts.not_after = 365L * 24 * 3600;
    self_.cert = make_cert(self_.key.get(), nullptr, self_.key.get(), 1, opts, true);
}

// A caller's key is shared, not copied: its reference count is raised so that out.key can free it
// separately. Without a key, a new RSA key is made.
key_and_cert cert_authority::issue(const cert_options& opts, EVP_PKEY* key) const {
    key_and_cert out;
    if (key != nullptr) {
        EVP_PKEY_up_ref(key);
        out.key.reset(key);
    } else {
        out.key = make_rsa_key();
    }
    // Each issue takes the next serial, which this const method can raise only because
    // next_serial_ is mutable.
    out.cert = make_cert(out.key.get(), cert(), self_.key.get(), next_serial_++, opts, false);
    return out;
}

// The first call gives the size and the second writes the bytes; i2d moves the pointer it is
// given, so a copy is passed.
std::vector<unsigned char> der_of(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0)
        fail("i2d_X509");
    std::vector<unsigned char> out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

std::string pem_of(X509* cert) {
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(bio.get(), cert) != 1)
        fail("PEM_write_bio_X509");
    return bio_text(bio.get());
}

std::string pem_of(EVP_PKEY* key) {
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("PEM_write_bio_PrivateKey");
    return bio_text(bio.get());
}

std::string base64_of(const std::vector<unsigned char>& bytes) {
    // Base64 needs 4 characters per 3 bytes, rounded up, plus the terminator EVP_EncodeBlock
    // writes. For 5 bytes that is 4 * ((5 + 2) / 3) + 1 = 9, and the resize drops the terminator.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<unsigned char> pkcs12_der(EVP_PKEY* key, X509* cert, const std::string& password,
                                      p12_algorithms alg) {
    pkcs12_ptr p12;
    if (alg == p12_algorithms::legacy) {
        // The legacy context is the thread's default only while the bundle and its MAC are made.
        // It is restored before any throw, so later OpenSSL calls never see it.
        OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(legacy_library_context());
        p12.reset(PKCS12_create(password.c_str(), "client", key, cert, nullptr,
                                NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                NID_pbe_WithSHA1And40BitRC2_CBC, 0, -1, 0));
        bool mac =
            p12 && PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, 1, EVP_sha1()) == 1;
        OSSL_LIB_CTX_set0_default(previous);
        // A failed creation is reported by the check below; only a bundle that exists but lacks
        // its MAC fails here.
        if (p12 && !mac)
            fail("PKCS12_set_mac");
    } else {
        // Zeros let OpenSSL choose its current default algorithms and iteration counts.
        p12.reset(PKCS12_create(password.c_str(), "client", key, cert, nullptr, 0, 0, 0, 0, 0));
    }
    if (!p12)
        fail("PKCS12_create");
    int n = i2d_PKCS12(p12.get(), nullptr);
    if (n <= 0)
        fail("i2d_PKCS12");
    std::vector<unsigned char> out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_PKCS12(p12.get(), &p);
    return out;
}

namespace {

// client and other_client share options but come from different CAs. Each client bundle changes
// one thing: legacy algorithms, a password, no key or no certificate, while other_ca_p12_b64 uses
// the other CA's client.
cert_fixtures make_fixtures() {
    cert_fixtures f;
    cert_options client;
    client.common_name = "client.test";
    f.client = f.ca.issue(client);
    f.other_client = f.other_ca.issue(client);
    f.server = f.ca.issue(server_options());

    EVP_PKEY* key = f.client.key.get();
    X509* cert = f.client.cert.get();
    f.ca_b64 = base64_of(der_of(f.ca.cert()));
    f.client_p12_b64 = base64_of(pkcs12_der(key, cert, ""));
    f.client_legacy_p12_b64 = base64_of(pkcs12_der(key, cert, "", p12_algorithms::legacy));
    f.other_ca_p12_b64 =
        base64_of(pkcs12_der(f.other_client.key.get(), f.other_client.cert.get(), ""));
    f.password_p12_b64 = base64_of(pkcs12_der(key, cert, "secret"));
    f.no_key_p12_b64 = base64_of(pkcs12_der(nullptr, cert, ""));
    f.no_cert_p12_b64 = base64_of(pkcs12_der(key, nullptr, ""));
    return f;
}

} // namespace

const cert_fixtures& certs() {
    // Built after OpenSSL has registered its exit handler, so released before OpenSSL is.
    static const cert_fixtures fixtures = make_fixtures();
    return fixtures;
}

namespace {

// Reuses the base server and client keys, so each certificate here differs from its base only in
// validity, issuing CA or names. The expired ones started ten days ago and ended one day ago.
gateway_cert_fixtures make_gateway_fixtures() {
    const cert_fixtures& base = certs();
    EVP_PKEY* server_key = base.server.key.get();
    EVP_PKEY* client_key = base.client.key.get();
    gateway_cert_fixtures f;
    cert_options expired = server_options();
    expired.not_before = -10L * 24 * 3600;
    expired.not_after = -24L * 3600;
    f.server_expired = base.ca.issue(expired, server_key);
    f.server_wrong_ca = base.other_ca.issue(server_options(), server_key);
    cert_options dns_only = server_options();
    dns_only.dns_names = {"gateway.test"};
    dns_only.ip_addresses.clear();
    f.server_dns_only = base.ca.issue(dns_only, server_key);
    cert_options ip_only = server_options();
    ip_only.dns_names.clear();
    // The base addresses in another order, with no DNS names.
    ip_only.ip_addresses = {"10.91.1.1", "fd00:91:1::1", "127.0.0.1", "::1"};
    f.server_ip_only = base.ca.issue(ip_only, server_key);
    cert_options other = server_options();
    other.common_name = "other.test";
    other.dns_names = {"other.test"};
    other.ip_addresses.clear();
    f.server_other_name = base.ca.issue(other, server_key);
    cert_options client;
    client.common_name = "client.test";
    client.not_before = -10L * 24 * 3600;
    client.not_after = -24L * 3600;
    f.client_expired = base.ca.issue(client, client_key);
    f.client_expired_p12_b64 =
        base64_of(pkcs12_der(f.client_expired.key.get(), f.client_expired.cert.get(), ""));
    return f;
}

} // namespace

const gateway_cert_fixtures& gateway_certs() {
    static const gateway_cert_fixtures fixtures = make_gateway_fixtures();
    return fixtures;
}

// Writes dir/name.pem and dir/name.key for each item and returns false at the first failed write,
// leaving the earlier files in place.
bool write_pem_fixtures(const std::string& dir) {
    const cert_fixtures& b = certs();
    const gateway_cert_fixtures& g = gateway_certs();
    struct item {
        const char* name;
        X509* cert;
        EVP_PKEY* key;
    };
    const item items[] = {
        {"ca", b.ca.cert(), b.ca.key()},
        {"other-ca", b.other_ca.cert(), b.other_ca.key()},
        {"server", b.server.cert.get(), b.server.key.get()},
        {"server-expired", g.server_expired.cert.get(), g.server_expired.key.get()},
        {"server-wrong-ca", g.server_wrong_ca.cert.get(), g.server_wrong_ca.key.get()},
        {"server-dns-only", g.server_dns_only.cert.get(), g.server_dns_only.key.get()},
        {"server-ip-only", g.server_ip_only.cert.get(), g.server_ip_only.key.get()},
        {"server-other-name", g.server_other_name.cert.get(), g.server_other_name.key.get()},
        {"client", b.client.cert.get(), b.client.key.get()},
        {"client-expired", g.client_expired.cert.get(), g.client_expired.key.get()},
        {"other-client", b.other_client.cert.get(), b.other_client.key.get()},
    };
    for (const item& i : items) {
        std::string base_path = dir + "/" + i.name;
        if (!write_file(base_path + ".pem", pem_of(i.cert)) ||
            !write_file(base_path + ".key", pem_of(i.key)))
            return false;
    }
    return true;
}

// Truncates any existing file; success is the stream state after the write, which is false if the
// path could not be opened.
bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

} // namespace test
