// The deployment's certificates and key: base64 texts decoded, the CA certificate read, the
// client's PKCS#12 bundle opened (legacy algorithms included) and its certificate checked.
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "defs.h"
#include "deploy.h"
#include "log.h"
#include "loop-tls.h"
#include "ossl.h"
#include "records.h"

namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Base64 without line breaks, "=" only as the padding of the last group. The library's block
// decoder does the decoding; it takes "=" for a zero digit anywhere, so where the padding may
// stand is checked here and its bytes are taken off the result.
bool base64_decode(const char* text, wiped_bytes& out) {
    size_t n = std::strlen(text);
    if (n == 0 || n % 4 != 0 || n > INT_MAX)
        return false;
    size_t pad = text[n - 1] == '=' ? (text[n - 2] == '=' ? 2 : 1) : 0;
    if (std::memchr(text, '=', n - pad) != nullptr)
        return false;
    out.resize(n / 4 * 3);
    int got = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text),
                              static_cast<int>(n));
    if (got < 0 || static_cast<size_t>(got) != out.size()) {
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return false;
    }
    out.resize(out.size() - pad);
    return true;
}

// Bundles made by older tools use algorithms (RC2, 3DES) that only the legacy provider offers.
// They are opened in a library context of their own, with the default and legacy providers
// loaded into it once: loading the legacy provider into the process's context for each bundle
// would change what other threads fetch meanwhile. In FIPS mode the process's context (its
// FIPS provider) opens them, so that such bundles do not open there.
struct bundle_context_state {
    OSSL_LIB_CTX* ctx = nullptr;
    OSSL_PROVIDER* default_provider = nullptr;
    OSSL_PROVIDER* legacy_provider = nullptr;
};
bundle_context_state bundle_context_of_process;

// The providers go first: a provider still held is not torn down with its context, and the
// legacy provider's own child context would be left behind.
void free_bundle_context() {
    bundle_context_state& b = bundle_context_of_process;
    if (b.legacy_provider != nullptr)
        OSSL_PROVIDER_unload(b.legacy_provider);
    if (b.default_provider != nullptr)
        OSSL_PROVIDER_unload(b.default_provider);
    OSSL_LIB_CTX_free(b.ctx);
    b = bundle_context_state{};
}

OSSL_LIB_CTX* bundle_context() {
    static std::once_flag once;
    std::call_once(once, [] {
        bundle_context_state& b = bundle_context_of_process;
        b.ctx = OSSL_LIB_CTX_new();
        if (b.ctx != nullptr)
            b.default_provider = OSSL_PROVIDER_load(b.ctx, "default");
        if (b.default_provider != nullptr) {
            b.legacy_provider = OSSL_PROVIDER_load(b.ctx, "legacy");
            if (b.legacy_provider == nullptr)
                log_logf(LOG_LEVEL_WARN, "Failed to load the legacy crypto provider");
        }
        ERR_clear_error();
        if (b.default_provider == nullptr) {
            free_bundle_context();
            return;
        }
        // Keys and certificates made in it are gone by the library's own clean-up.
        OPENSSL_atexit(free_bundle_context);
    });
    return bundle_context_of_process.ctx;
}

// Makes the bundle context this thread's default while a bundle is opened; the functions that
// open it take no context of their own.
class bundle_context_scope {
public:
    bundle_context_scope() {
        OSSL_LIB_CTX* ctx = loop_fips_enabled() ? nullptr : bundle_context();
        if (ctx != nullptr) {
            previous_ = OSSL_LIB_CTX_set0_default(ctx);
            active_ = true;
        }
    }
    ~bundle_context_scope() {
        if (active_)
            OSSL_LIB_CTX_set0_default(previous_);
    }
    bundle_context_scope(const bundle_context_scope&) = delete;
    bundle_context_scope& operator=(const bundle_context_scope&) = delete;

private:
    OSSL_LIB_CTX* previous_ = nullptr;
    bool active_ = false;
};

} // namespace

bool deployment_base64_form(const char* text) {
    size_t n = 0;
    for (const char* p = text; *p != '\0'; ++p, ++n)
        if (!is_base64_char(*p))
            return false;
    return n % 4 == 0;
}

bool deployment_decode_ca_cert(deployment* dep, const char* text, deploy_refusal& why) {
    wiped_bytes der;
    ERR_clear_error();
    x509_ptr cert;
    if (base64_decode(text, der)) {
        const unsigned char* p = der.data();
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    }
    if (!cert) {
        ERR_clear_error();
        why = deployment_refusal(ERROR_CODE_SERVER_CERT, "Failed to decode CA certificate");
        return false;
    }
    dep->ca_cert = std::move(cert);
    return true;
}

bool deployment_decode_client_p12(deployment* dep, const char* text, deploy_refusal& why) {
    bundle_context_scope bundle_context_in_use;
    wiped_bytes der;
    pkcs12_ptr p12;
    ERR_clear_error();
    if (base64_decode(text, der)) {
        const unsigned char* p = der.data();
        p12.reset(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    }
    if (!p12) {
        ERR_clear_error();
        why = deployment_refusal(ERROR_CODE_CLIENT_CERT, "Failed to decode PKCS12");
        return false;
    }
    EVP_PKEY* key_raw = nullptr;
    X509* cert_raw = nullptr;
    STACK_OF(X509)* extra_raw = nullptr;
    ERR_clear_error();
    int ok = PKCS12_parse(p12.get(), "", &key_raw, &cert_raw, &extra_raw);
    pkey_ptr key(key_raw);
    x509_ptr cert(cert_raw);
    x509_stack_ptr extra(extra_raw);
    if (ok != 1) {
        ERR_clear_error();
        why = deployment_refusal(ERROR_CODE_CLIENT_CERT, "Failed to decrypt PKCS12");
        return false;
    }
    if (!key) {
        why = deployment_refusal(ERROR_CODE_CLIENT_CERT, "No client key found in PKCS12");
        return false;
    }
    if (!cert) {
        why = deployment_refusal(ERROR_CODE_CLIENT_CERT, "No client certificate found in PKCS12");
        return false;
    }
    // Only the signature: dates, extensions and chains are the gateway's business.
    ERR_clear_error();
    EVP_PKEY* ca_key = X509_get0_pubkey(dep->ca_cert.get());
    if (ca_key == nullptr || X509_verify(cert.get(), ca_key) != 1) {
        unsigned long err = ERR_peek_error();
        char text_buf[256] = "unknown";
        if (err != 0)
            ERR_error_string_n(err, text_buf, sizeof text_buf);
        const char* reason = err != 0 ? ERR_reason_error_string(err) : nullptr;
        log_logf(LOG_LEVEL_WARN, "Certificate validation failure - %s (%lx)", text_buf, err);
        why = deployment_refusal(ERROR_CODE_CLIENT_CERT, "Certificate validation failure - %s",
                                 reason != nullptr ? reason : "unknown");
        ERR_clear_error();
        return false;
    }
    dep->client_key = std::move(key);
    dep->client_cert = std::move(cert);
    return true;
}
